#include "ui/panels/PanelsController.h"

#include "browse/BrowsingModel.h"
#include "library/pipeline/LibraryScannerViewModel.h"

namespace vireo {

PanelsController::PanelsController(LibraryScannerViewModel* library, BrowsingModel* browsing,
                                   LocalHTTPServerService* server, UserDefaults* defaults, QObject* parent)
    : QObject(parent), m_library(library), m_browsing(browsing)
{
    m_host = new SidePanelHost(this);
    m_artworkOptions = new ArtworkOptionsModel(this);
    m_artworkOptions->useLibraryModel(library);
    m_trackEditor = new TrackEditorModel(m_host, library, this);
    m_albumEditor = new AlbumEditorModel(m_host, library, m_artworkOptions, this);
    m_artworkFixer = new ArtworkFixerModel(m_host, library, m_artworkOptions, this);
    m_artistEditor = new ArtistEditorModel(m_host, library, this);
    m_collectionCreator = new CollectionCreatorModel(m_host, browsing, this);
    m_tagPage = new TagPageModel(browsing, this);
    m_playlistPage = new PlaylistPageModel(browsing, this);
    m_tagsOverview = new CollectionsOverviewModel(QStringLiteral("albumTag"), browsing, m_collectionCreator, this);
    m_playlistsOverview = new CollectionsOverviewModel(QStringLiteral("playlist"), browsing, m_collectionCreator, this);
    m_preferences = new PreferencesModel(m_host, library, server, defaults, this);
    m_pairing = new PairingSectionModel(server, this);
    m_polishWizard = new PolishWizardModel(library, defaults, this);
}

void PanelsController::setPlayback(const PagePlayback& playback)
{
    m_tagPage->setPlayback(playback);
    m_playlistPage->setPlayback(playback);
}

std::optional<std::pair<ArtistGroup, AlbumGroup>> PanelsController::findAlbum(const QString& artistKey,
                                                                               const QString& albumKey) const
{
    QList<ArtistGroup> groups = m_browsing->groupedTracks();
    groups.prepend(m_browsing->allArtistsGroup());
    for (const ArtistGroup& g : groups) {
        if (g.key != artistKey)
            continue;
        for (const AlbumGroup& a : g.albums)
            if (a.key == albumKey)
                return std::make_pair(g, a);
    }
    for (const ArtistGroup& g : m_browsing->fullGroupedTracks()) {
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

bool PanelsController::openArtistEditor(const QString& artistKey)
{
    for (const ArtistGroup& g : m_browsing->fullGroupedTracks())
        if (g.key == artistKey) {
            m_artistEditor->open(g);
            return true;
        }
    return false;
}

} // namespace vireo
