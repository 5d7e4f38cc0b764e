/*
 * Backs four side-panel editors: for a track, an album, an album's artwork and an artist. Opening
 * one fills a draft from library data, stores it in the ContentView and then activates the panel;
 * the models keep no draft of their own but read it back from the view and store changed copies.
 * Saving takes what it needs out of the draft, closes the panel, which empties the draft, and
 * leaves the library's asynchronous save to end in saveFinished. The album editor also owns staged
 * artwork copies, and a serial number ties file picks and stagings still under way to the draft
 * they began with.
 */
#include "ui/panels/EditorModels.h"

#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/store/NameKeys.h"
#include "ui/panels/ArtworkOptions.h"
#include "ui/panels/ArtworkStaging.h"
#include "ui/panels/PanelText.h"
#include "ui/window/ContentView.h"
#include "ui/window/QuickFolderChooser.h"

#include <QCoroTask>
#include <QFileInfo>

#include <utility>

namespace vireo {

// Gives the separate artist and album keys that an edit is stored under. On the all-artists page,
// key "a|b|c" with songs of artist key "a|b" becomes {"a|b", "c"}; splitting at the first bar
// would wrongly give {"a", "b|c"}.
AlbumEditKeys albumEditKeys(const QString& pageArtistKey, const AlbumGroup& album)
{
    if (pageArtistKey != QLatin1String(kAllArtistsKey))
        return {pageArtistKey, album.key};
    // The composite key is "<artist key>|<album key>"; the artist key of the album's songs
    // tells where it splits even when a name holds a "|".
    if (!album.tracks.isEmpty()) {
        const QString artistKey = normalizedArtistKey(album.tracks.first().artist, NameKeyVariant::Browsing);
        const QString prefix = artistKey + QLatin1Char('|');
        // The prefix ends in the bar, so artist key "ab" can't match "abc|x", and mid() skips the
        // bar along with the artist.
        if (album.key.startsWith(prefix))
            return {artistKey, album.key.mid(prefix.size())};
    }
    // Reached when the album has no songs or its first song's artist key doesn't start the
    // composite key. The first bar is then the best guess.
    const qsizetype bar = album.key.indexOf(QLatin1Char('|'));
    // Nothing to split: both keys go back as they came, the artist key still being the all-artists
    // one.
    if (bar < 0)
        return {pageArtistKey, album.key};
    return {album.key.left(bar), album.key.mid(bar + 1)};
}

// ---------------------------------------------------------------- track editor

const std::optional<TrackEditDraft>& TrackEditorModel::draft() const { return m_view->trackEditDraft(); }
// The draft() accessors give a reference, not a snapshot. Closing the panel empties the draft, so
// code that needs values afterwards copies them before closeSidePanel().
const std::optional<AlbumEditDraft>& AlbumEditorModel::draft() const { return m_view->albumEditDraft(); }
const std::optional<ArtworkFixDraft>& ArtworkFixerModel::draft() const { return m_view->artworkFixDraft(); }
const std::optional<ArtistEditDraft>& ArtistEditorModel::draft() const { return m_view->artistEditDraft(); }

TrackEditorModel::TrackEditorModel(ContentView* view, LibraryScannerViewModel* library, QObject* parent)
    : QObject(parent), m_view(view), m_library(library)
{
    // One view signal serves the drafts of all the editors, so draftChanged can also fire here
    // when another editor's draft changed.
    connect(view, &ContentView::draftsChanged, this, &TrackEditorModel::draftChanged);
}

// Text fields write a copy of the window's draft back (nothing without a draft).
#define VIREO_DRAFT_SETTER(Class, setter, field, store)                                                                \
    void Class::setter(const QString& v)                                                                               \
    {                                                                                                                  \
        auto d = draft();                                                                                              \
        if (!d || d->field == v)                                                                                       \
            return;                                                                                                    \
        d->field = v;                                                                                                  \
        m_view->store(d);                                                                                              \
    }

// In these setters auto makes d a copy, so the view's draft changes only through its own setter.
// Returning on an equal value ends the loop in which a field writes back the text it was just
// given.
VIREO_DRAFT_SETTER(TrackEditorModel, setArtist, artist, setTrackEditDraft)
VIREO_DRAFT_SETTER(TrackEditorModel, setAlbum, album, setTrackEditDraft)
VIREO_DRAFT_SETTER(TrackEditorModel, setTitle, title, setTrackEditDraft)
VIREO_DRAFT_SETTER(TrackEditorModel, setTrackNumber, trackNumber, setTrackEditDraft)

void TrackEditorModel::open(const LocalTrack& track)
{
    TrackEditDraft d;
    d.track = track;
    // Each field is kept twice: the editable text and the value at opening, which save() compares
    // it with.
    d.artist = d.originalArtist = track.artist;
    d.album = d.originalAlbum = track.album;
    d.title = d.originalTitle = track.title;
    // A missing track number becomes empty text on both sides, so leaving it alone doesn't count
    // as an edit.
    d.trackNumber = d.originalTrackNumber = track.trackNumber ? QString::number(*track.trackNumber) : QString();
    // The draft goes in before the panel is activated, so the panel never shows up without its
    // contents.
    m_view->setTrackEditDraft(d);
    m_view->setActivePanel(SidePanel::editTrack);
}

// Opens the editor for the first library track with exactly this path. Returns false, with draft
// and panel untouched, when there is no library or no such track.
bool TrackEditorModel::openPath(const QString& path)
{
    if (!m_library)
        return false;
    for (const LocalTrack& t : m_library->tracks()) {
        if (t.path() == path) {
            open(t);
            return true;
        }
    }
    return false;
}

void TrackEditorModel::save()
{
    if (!draft() || !m_library)
        return;
    const TrackEditDraft d = *draft();
    const auto artist = changedFieldValue(d.originalArtist, d.artist);
    const auto album = changedFieldValue(d.originalAlbum, d.album);
    const auto title = changedFieldValue(d.originalTitle, d.title);
    const auto number = changedFieldValue(d.originalTrackNumber, d.trackNumber);
    m_view->closeSidePanel();
    // With this as context, the callback is dropped if the model is destroyed before the save
    // ends. saveFinished tells that the save is over, not that it succeeded.
    QCoro::connect(m_library->saveTrackOverride(d.track, artist, album, title, number), this,
                   [this] { emit saveFinished(); });
}

void TrackEditorModel::cancel()
{
    m_view->closeSidePanel();
}

// ---------------------------------------------------------------- album editor

AlbumEditorModel::AlbumEditorModel(ContentView* view, LibraryScannerViewModel* library, ArtworkOptionsModel* options,
                                   QObject* parent)
    : QObject(parent), m_view(view), m_library(library), m_options(options)
{
    // Copies a session that ended without closing the panel (a crash) left behind.
    removeAllStagedArtwork();
    // Also runs when another editor's draft changes while no album is open. The lists are empty by
    // then, so only the serial grows, which does no harm because it is only compared for equality.
    connect(view, &ContentView::draftsChanged, this, [this] {
        if (!draft()) {
            ++m_draftSerial; // a staging still running belongs to the closed draft
            removeStagedArtwork(std::exchange(m_stagedCopies, {}));
            m_stagedFrom.clear();
        }
        emit draftChanged();
    });
}

VIREO_DRAFT_SETTER(AlbumEditorModel, setAlbumName, albumName, setAlbumEditDraft)
VIREO_DRAFT_SETTER(AlbumEditorModel, setReleaseYear, releaseYear, setAlbumEditDraft)

QString AlbumEditorModel::artworkCaption() const
{
    if (!draft())
        return {};
    // The staged copy has its own path, so the caption looks up the name of the file the user
    // picked and falls back to the copy's name.
    if (draft()->artOverrideSourceURL)
        return m_stagedFrom.value(*draft()->artOverrideSourceURL, QFileInfo(*draft()->artOverrideSourceURL).fileName());
    if (draft()->artOverrideRemoteURL)
        return *draft()->artOverrideRemoteURL;
    if (draft()->currentAlbumArtURL)
        return QStringLiteral("Using current artwork");
    return QStringLiteral("No artwork override selected");
}

bool AlbumEditorModel::showsClearButton() const
{
    // Counts only a pick made in this draft; artwork the album already has doesn't bring up the
    // button.
    return draft() && (draft()->artOverrideSourceURL || draft()->artOverrideRemoteURL);
}

QString AlbumEditorModel::selectedRemoteURL() const
{
    return draft() && draft()->artOverrideRemoteURL ? *draft()->artOverrideRemoteURL : QString();
}

void AlbumEditorModel::setDropTargeted(bool v)
{
    // Repeated drag events with the same state emit nothing.
    if (v == m_dropTargeted)
        return;
    m_dropTargeted = v;
    emit isDropTargetedChanged();
}

QString AlbumEditorModel::chooserNameFilter() const
{
    return chooserArtworkNameFilter();
}

void AlbumEditorModel::open(const QString& artistKey, const QString& artistName, const AlbumGroup& group)
{
    // The first song's artist and album names win over the group's; an album without songs falls
    // back to the names passed in.
    const LocalTrack* first = group.tracks.isEmpty() ? nullptr : &group.tracks.first();
    const AlbumEditKeys keys = albumEditKeys(artistKey, group);
    AlbumEditDraft d;
    d.artistKey = keys.artistKey;
    d.albumKey = keys.albumKey;
    d.artist = first ? first->artist : artistName;
    d.album = first ? first->album : group.album;
    // Needs d.artist and d.album set above. Without a library the search list is empty and only
    // the group's songs are passed along.
    d.trackPaths = tracksForAlbum(m_library ? m_library->tracks() : QList<LocalTrack>{}, d.artist, d.album, group.tracks);
    d.albumName = d.originalAlbumName = d.album;
    d.releaseYear = d.originalReleaseYear = group.albumYear ? QString::number(*group.albumYear) : QString();
    if (first)
        d.currentAlbumArtURL = first->albumArtURL;
    // Opening a second album over an open one never empties the draft, so the handler in the
    // constructor doesn't count up. Without this step a staging begun for the first album would
    // land in the second.
    ++m_draftSerial;
    m_view->setAlbumEditDraft(d);
    m_options->beginLoading(d.artist, d.album);
    m_view->setActivePanel(SidePanel::editAlbum);
}

void AlbumEditorModel::selectOption(const QString& optionID)
{
    const auto option = m_options->optionWithID(optionID);
    auto d = draft();
    // The option may be gone from the list by the time it is clicked.
    if (!d || !option || !isShowableArtworkOption(*option))
        return;
    // A local copy and a remote URL exclude each other, and picking either takes back an earlier
    // clear. A staged copy dropped here stays on disk until the draft closes.
    d->artOverrideSourceURL.reset();
    d->artOverrideRemoteURL = option->fullsizeURL.toString();
    d->clearArtOverride = false;
    m_view->setAlbumEditDraft(d);
}

void AlbumEditorModel::chooseImage()
{
    if (!draft())
        return;
    // A chooser that is a direct child of the view is preferred. Otherwise the model makes one on
    // first use, owns it and reuses it.
    auto* chooser = m_view->findChild<ImageFileChooser*>(QString(), Qt::FindDirectChildrenOnly);
    if (!chooser) {
        if (!m_ownChooser)
            m_ownChooser = new ImageFileChooser(this);
        chooser = m_ownChooser;
    }
    // If the chooser is opened at serial 4 and the panel closed meanwhile, the serial is 5 when
    // the answer comes and the path is ignored. The QPointer covers a chooser owned by the view
    // that outlives this model.
    const quint64 serial = m_draftSerial;
    chooser->chooseImage(QStringLiteral("Choose Artwork"), chooserArtworkExtensions(), chooserArtworkMimeTypes(),
                         [self = QPointer<AlbumEditorModel>(this), serial](std::optional<QString> path) {
                             // Only for the album it was asked for.
                             if (!self || !path || serial != self->m_draftSerial)
                                 return;
                             self->chooseFile(QUrl::fromLocalFile(*path));
                         });
}

void AlbumEditorModel::chooseFile(const QUrl& fileURL)
{
    if (!draft() || fileURL.isEmpty())
        return;
    const auto file = chosenArtworkFile(fileURL);
    if (!file) {
        if (m_library)
            m_library->reportError(QLatin1String(kArtworkStagingFailedMessage), QLatin1String(kArtworkNotUsedTitle));
        // The empty string marks failure, so whoever waits for the signal isn't left hanging.
        emit stagingFinished(QString());
        return;
    }
    stage(*file);
}

bool AlbumEditorModel::dropURLs(const QList<QUrl>& urls)
{
    const QUrl* first = nullptr;
    for (const QUrl& url : urls) {
        if (url.isLocalFile() && url.host().isEmpty()) {
            first = &url;
            break;
        }
    }
    if (!first)
        return false;
    // Unlike chooseFile(), an unusable file is passed over without an error message. The drop
    // still counts as taken, since it held a local file.
    if (const auto file = droppedArtworkFile(*first); file && draft())
        stage(*file);
    return true;
}

void AlbumEditorModel::stage(const QString& sourcePath)
{
    const quint64 serial = m_draftSerial;
    const QString sourceName = QFileInfo(sourcePath).fileName();
    QCoro::connect(stageAlbumArtworkFile(sourcePath), this, [this, serial, sourceName](StagedArtwork staged) {
        if (!staged) {
            if (m_library)
                m_library->reportError(staged.failure, QLatin1String(kArtworkNotUsedTitle));
            emit stagingFinished(QString());
            return;
        }
        // The copy only joins the draft it was made for; any other is not needed.
        auto d = draft();
        // Two stagings for the same draft both pass this test; the one that finishes last becomes
        // the pick, and the earlier copy waits in m_stagedCopies for the close.
        if (d && serial == m_draftSerial) {
            m_stagedCopies.append(*staged);
            // Must come before setAlbumEditDraft(): the change signal makes the caption be read
            // again, and that needs this name.
            m_stagedFrom.insert(*staged, sourceName);
            d->artOverrideSourceURL = *staged;
            d->artOverrideRemoteURL.reset();
            d->clearArtOverride = false;
            m_view->setAlbumEditDraft(d);
        } else {
            // This copy was never added to m_stagedCopies, so nothing else would delete it.
            removeStagedArtwork({*staged});
        }
        emit stagingFinished(*staged);
    });
}

void AlbumEditorModel::clearArtwork()
{
    auto d = draft();
    if (!d)
        return;
    d->artOverrideSourceURL.reset();
    d->artOverrideRemoteURL.reset();
    // With both picks reset, this flag is what tells a wish to remove the artwork from a draft
    // whose artwork wasn't touched.
    d->clearArtOverride = true;
    m_view->setAlbumEditDraft(d);
}

void AlbumEditorModel::refreshMetadata()
{
    if (!draft())
        return;
    const QStringList paths = draft()->trackPaths;
    m_view->closeSidePanel();
    if (m_library)
        m_library->refreshAlbumMetadata(paths);
}

bool AlbumEditorModel::save()
{
    // On false the panel stays open with its draft. True means only that the save was started.
    if (!draft() || !m_library || !canSave())
        return false;
    const AlbumEditDraft d = *draft();
    LibraryScannerViewModel::AlbumOverrideEdit edit;
    edit.artist = d.artist;
    edit.album = d.album;
    edit.artistKey = d.artistKey;
    edit.albumKey = d.albumKey;
    edit.trackPaths = d.trackPaths;
    edit.albumName = changedFieldValue(d.originalAlbumName, d.albumName);
    edit.releaseYear = changedFieldValue(d.originalReleaseYear, d.releaseYear);
    edit.artOverrideSourceURL = d.artOverrideSourceURL;
    if (d.artOverrideRemoteURL)
        edit.artOverrideRemoteURL = QUrl(*d.artOverrideRemoteURL);
    edit.clearArtOverride = d.clearArtOverride;
    // The copy the save reads stays until the save is over; closing removes the others.
    QStringList handedOn;
    // Must happen before the panel closes, as closing deletes whatever m_stagedCopies still lists.
    // With copies A and B staged and B picked, A goes at the close and B once the save is over. A
    // path this model didn't stage is never handed on, so it isn't deleted.
    if (d.artOverrideSourceURL && !d.clearArtOverride && m_stagedCopies.removeAll(*d.artOverrideSourceURL) > 0)
        handedOn.append(*d.artOverrideSourceURL);
    m_view->closeSidePanel();
    QCoro::connect(m_library->saveAlbumOverride(edit), this, [this, handedOn] {
        removeStagedArtwork(handedOn);
        emit saveFinished();
    });
    return true;
}

void AlbumEditorModel::cancel()
{
    m_view->closeSidePanel();
}

// ---------------------------------------------------------------- artwork fixer

ArtworkFixerModel::ArtworkFixerModel(ContentView* view, LibraryScannerViewModel* library,
                                     ArtworkOptionsModel* options, QObject* parent)
    : QObject(parent), m_view(view), m_library(library), m_options(options)
{
    connect(view, &ContentView::draftsChanged, this, &ArtworkFixerModel::draftChanged);
}

QString ArtworkFixerModel::currentArtworkReference() const
{
    return draft() ? draft()->currentAlbumArtURL.value_or(QString()) : QString();
}

QString ArtworkFixerModel::selectedRemoteURL() const
{
    return draft() && draft()->selectedRemoteArtworkURL ? *draft()->selectedRemoteArtworkURL : QString();
}

// Fills the draft as the album editor does, but needs no serial: picks here are remote URLs set at
// once, with no file to stage.
void ArtworkFixerModel::open(const QString& artistKey, const QString& artistName, const AlbumGroup& group)
{
    const LocalTrack* first = group.tracks.isEmpty() ? nullptr : &group.tracks.first();
    const AlbumEditKeys keys = albumEditKeys(artistKey, group);
    ArtworkFixDraft d;
    d.artistKey = keys.artistKey;
    d.albumKey = keys.albumKey;
    d.artist = first ? first->artist : artistName;
    d.album = first ? first->album : group.album;
    d.trackPaths = tracksForAlbum(m_library ? m_library->tracks() : QList<LocalTrack>{}, d.artist, d.album, group.tracks);
    if (first)
        d.currentAlbumArtURL = first->albumArtURL;
    m_view->setArtworkFixDraft(d);
    m_options->beginLoading(d.artist, d.album);
    m_view->setActivePanel(SidePanel::fixArtwork);
}

void ArtworkFixerModel::selectOption(const QString& optionID)
{
    const auto option = m_options->optionWithID(optionID);
    auto d = draft();
    if (!d || !option || !isShowableArtworkOption(*option))
        return;
    d->selectedRemoteArtworkURL = option->fullsizeURL.toString();
    m_view->setArtworkFixDraft(d);
}

void ArtworkFixerModel::apply()
{
    if (!draft() || !draft()->selectedRemoteArtworkURL || !m_library)
        return;
    const ArtworkFixDraft d = *draft();
    const QUrl remote(*d.selectedRemoteArtworkURL);
    // A refused URL leaves the panel open and emits nothing.
    if (!isHttpURL(remote))
        return;
    // Album name and release year are not filled in, so this edit carries artwork only.
    LibraryScannerViewModel::AlbumOverrideEdit edit;
    edit.artist = d.artist;
    edit.album = d.album;
    edit.artistKey = d.artistKey;
    edit.albumKey = d.albumKey;
    edit.trackPaths = d.trackPaths;
    edit.artOverrideRemoteURL = remote;
    m_view->closeSidePanel();
    QCoro::connect(m_library->saveAlbumOverride(edit), this, [this] { emit saveFinished(); });
}

void ArtworkFixerModel::cancel()
{
    m_view->closeSidePanel();
}

// ---------------------------------------------------------------- artist editor

ArtistEditorModel::ArtistEditorModel(ContentView* view, LibraryScannerViewModel* library, QObject* parent)
    : QObject(parent), m_view(view), m_library(library)
{
    connect(view, &ContentView::draftsChanged, this, &ArtistEditorModel::draftChanged);
}

VIREO_DRAFT_SETTER(ArtistEditorModel, setArtistName, artistName, setArtistEditDraft)

void ArtistEditorModel::open(const ArtistGroup& group)
{
    ArtistEditDraft d;
    d.artistKey = group.key;
    // The first song's spelling of the artist wins over the group's name. Only the first album is
    // looked at, so if that one has no songs the group's name stays.
    QString name = group.artist;
    if (!group.albums.isEmpty() && !group.albums.first().tracks.isEmpty())
        name = group.albums.first().tracks.first().artist;
    d.originalArtistName = d.artistName = name;
    // Collects the songs of all the artist's albums, since the new name is saved for every one of
    // them.
    for (const AlbumGroup& album : group.albums)
        for (const LocalTrack& t : album.tracks)
            d.trackPaths << t.path();
    m_view->setArtistEditDraft(d);
    m_view->setActivePanel(SidePanel::editArtist);
}

bool ArtistEditorModel::save()
{
    if (!draft() || !m_library)
        return false;
    // " Ann " is saved as "Ann", and a name of spaces only counts as empty. That case is reported
    // with the panel left open, so the user can correct it.
    const QString name = draft()->artistName.trimmed();
    if (name.isEmpty()) {
        m_library->reportError(QLatin1String(kEmptyNameMessage), QLatin1String(kNotSavedTitle));
        return false;
    }
    const QString key = draft()->artistKey;
    const QStringList paths = draft()->trackPaths;
    m_view->closeSidePanel();
    QCoro::connect(m_library->saveArtistNameOverride(name, key, paths), this, [this] { emit saveFinished(); });
    return true;
}

void ArtistEditorModel::cancel()
{
    m_view->closeSidePanel();
}

} // namespace vireo
