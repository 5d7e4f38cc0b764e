/*
 * Builds the panel and page models of one window and wires them to its content view. Requests to
 * edit an album, fix artwork or edit a track arrive as signals with plain keys or a path; album
 * requests are resolved to a group and album through findAlbum before an editor opens. The tag and
 * playlist pages share one set of playback hooks, which start queues on the window's player and
 * may record starts in the history.
 */
#include "ui/panels/PanelsController.h"

#include "browse/BrowsingModel.h"
#include "library/pipeline/LibraryScannerViewModel.h"
#include "server/api/LibraryApiHandler.h"
#include "ui/window/ContentView.h"
#include "ui/window/WindowPlayer.h"

namespace vireo {

PanelsController::PanelsController(ContentView* view, LibraryApiHandler* history, QObject* parent)
    : QObject(parent), m_view(view)
{
    LibraryScannerViewModel* library = view->library();
    // Made before the album editor and the artwork fixer, which both take this one options model
    // and so share its state.
    m_artworkOptions = new ArtworkOptionsModel(this);
    m_artworkOptions->useLibraryModel(library);
    m_trackEditor = new TrackEditorModel(view, library, this);
    m_albumEditor = new AlbumEditorModel(view, library, m_artworkOptions, this);
    m_artworkFixer = new ArtworkFixerModel(view, library, m_artworkOptions, this);
    m_artistEditor = new ArtistEditorModel(view, library, this);
    m_collectionCreator = new CollectionCreatorModel(view, this);
    m_tagPage = new TagPageModel(view->browsing(), this);
    m_playlistPage = new PlaylistPageModel(view->browsing(), this);
    m_tagsOverview = new CollectionsOverviewModel(QStringLiteral("albumTag"), view, this);
    m_playlistsOverview = new CollectionsOverviewModel(QStringLiteral("playlist"), view, this);
    m_preferences = new PreferencesModel(view, this);
    m_pairing = new PairingSectionModel(view->server(), this);
    m_polishWizard = new PolishWizardModel(view, this);

    // playQueue stays unset without a player, and recordStarted stays unset without a history or
    // when the player reports its starts itself.
    PagePlayback playback;
    WindowPlayer* player = view->player();
    // Asked for after the play: recorded once the player really starts it. A player that tells
    // of every start has the window record them all.
    if (history && !view->playerRecordsStarts())
        playback.recordStarted = [history, player](const LocalTrack& track, double position) {
            // The start may be reported after the history handler is destroyed, so the callback
            // holds a QPointer and then drops the event; track and position are copied for the
            // same delay.
            const auto record = [history = QPointer<LibraryApiHandler>(history), track, position] {
                if (history)
                    history->recordDesktopPlaybackEvent(track, position);
            };
            // Without a player there is no start to wait for, so the event is recorded at once.
            if (player)
                player->onceStarted(record);
            else
                record();
        };
    if (player)
        playback.playQueue = [player](const QList<LocalTrack>& queue, int index) { player->playQueue(queue, index); };
    setPlayback(playback);
    // The window's pages ask for the editors by key; the panels find the album in the group
    // the page shows (the "All" group on the all-artists and search pages).
    connect(view, &ContentView::albumEditorRequested, this,
            [this](const QString& groupKey, const QString&, const QString& albumKey) { openAlbumEditor(groupKey, albumKey); });
    connect(view, &ContentView::artworkFixRequested, this,
            [this](const QString& groupKey, const QString&, const QString& albumKey) { openArtworkFix(groupKey, albumKey); });
    connect(view, &ContentView::trackEditorRequested, this, [this](const QString& path) { openTrackEditor(path); });
    // Set once by hand, as the signal connected below brings only later changes.
    m_playlistPage->setCurrentTrackID(view->currentTrackID());
    connect(view, &ContentView::playerStateChanged, this,
            [this] { m_playlistPage->setCurrentTrackID(m_view->currentTrackID()); });
}

QObject* PanelsController::viewObject() const
{
    return m_view;
}

void PanelsController::setPlayback(const PagePlayback& playback)
{
    m_tagPage->setPlayback(playback);
    m_playlistPage->setPlayback(playback);
}

std::optional<std::pair<ArtistGroup, AlbumGroup>> PanelsController::findAlbum(const QString& artistKey,
                                                                               const QString& albumKey) const
{
    BrowsingModel* browsing = m_view->browsing();
    QList<ArtistGroup> groups = browsing->groupedTracks();
    // The first match wins, so the order matters: the all-artists group, then the grouped tracks,
    // then the full grouping as a fallback.
    groups.prepend(browsing->allArtistsGroup());
    groups += browsing->fullGroupedTracks();
    for (const ArtistGroup& g : groups) {
        // A group with the right key but without the album does not end the search, since a later
        // list may hold the same key with that album.
        if (g.key != artistKey)
            continue;
        for (const AlbumGroup& a : g.albums)
            if (a.key == albumKey)
                return std::make_pair(g, a);
    }
    return std::nullopt;
}

bool PanelsController::openAlbumEditor(const QString& artistKey, const QString& albumKey)
{
    // An unknown key pair returns false and leaves the editor's draft as it was.
    const auto found = findAlbum(artistKey, albumKey);
    if (!found)
        return false;
    m_albumEditor->open(found->first.key, found->first.artist, found->second);
    return true;
}

bool PanelsController::openArtworkFix(const QString& artistKey, const QString& albumKey)
{
    const auto found = findAlbum(artistKey, albumKey);
    if (!found)
        return false;
    m_artworkFixer->open(found->first.key, found->first.artist, found->second);
    return true;
}

} // namespace vireo
