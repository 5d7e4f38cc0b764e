/*
 * Stands between the main window's QML and the services: library, browsing, server and player
 * state goes out as texts, maps and lists, and the user's actions come back in as calls. Selection
 * and search live in the browsing model, and the page to show is worked out from them on each
 * request. The object itself keeps the side panel, its drafts and the summary for the polish
 * sheet, and announces their changes by signals. The library and the browsing model are required,
 * while the server and the player may be null and are tested before use.
 */
#include "ContentView.h"
#include "ContentViewSupport.h"

#include "browse/BrowsingModel.h"
#include "browse/DashboardFigures.h"
#include "browse/PathUtils.h"
#include "browse/PlayQueues.h"
#include "browse/UserCollectionsStore.h"
#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/store/NameKeys.h"
#include "platform/AppNotifications.h"
#include "platform/MappedPages.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "platform/WhenFinished.h"
#include "playback/NowPlayingBarModel.h"
#include "server/LocalHTTPServerService.h"
#include "server/api/LibraryApiHandler.h"
#include "ui/window/WindowModels.h"

#include <QFile>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <QUrl>
#include <cmath>

namespace vireo {

namespace {
// The album-art reference the views resolve ("cache:" key, file path or web address).
QString albumArtworkSource(const AlbumGroup& album)
{
    // The text is empty in two cases: no track of the album is chosen for its art, or the chosen
    // track has no art reference.
    const std::optional<LocalTrack> track = albumArtworkTrack(album);
    return track ? track->albumArtURL.value_or(QString()) : QString();
}

QStringList trackPathsOf(const ArtistGroup& group)
{
    // Paths follow the group's album order and cover the whole artist. The artist editor and the
    // metadata refresh both use this list, so they act on the same tracks.
    QStringList paths;
    for (const AlbumGroup& album : group.albums) {
        for (const LocalTrack& track : album.tracks)
            paths.append(track.path());
    }
    return paths;
}
} // namespace

QStringList contentViewGroupKeys(const QList<ArtistGroup>& groups)
{
    // The keys keep the order of the groups, so two such lists are equal only if the same keys
    // stand in the same places.
    QStringList keys;
    keys.reserve(groups.size());
    for (const ArtistGroup& group : groups)
        keys.append(group.key);
    return keys;
}


ContentView::ContentView(Services services, QObject* parent)
    : QObject(parent)
    , m_library(services.library)
    , m_browsing(services.browsing)
    , m_server(services.server)
    , m_history(services.history)
    , m_player(services.player)
    , m_defaults(services.defaults ? services.defaults : &UserDefaults::instance())
    , m_installStreamURLProvider(services.installStreamURLProvider)
    , m_sidebarModel(new SidebarModel(this))
    , m_artistPageModel(new ArtistPageModel(this))
{
    // Tested in debug builds only. The code below uses both pointers without a further check, so
    // the caller has to supply them.
    Q_ASSERT(m_library && m_browsing);
    m_sidebarModel->setArtworkResolver([](const ArtistGroup& group) {
        return group.albums.isEmpty() ? QString() : albumArtworkSource(group.albums.first());
    });
    m_artistPageModel->setArtworkResolver(&albumArtworkSource);
    readSettings(false);
    wireLibrary();
    wireBrowsing();
    wireServer();
    connect(m_defaults, &UserDefaults::changed, this, &ContentView::handleDefaultsChanged);
    // The first fill is done by hand. Groups that the browsing model made before the connections
    // above existed were announced to nobody here.
    m_sidebarModel->setSections(m_browsing->artistSidebarSections());
    m_groupKeys = contentViewGroupKeys(m_browsing->groupedTracks());
    updateArtistPage();
    // The player may hold the callback longer than this view lives. The QPointer turns null when
    // the view is destroyed, and a start that comes later is then ignored. Without a history there
    // is nowhere to record a start, so no callback is registered.
    if (m_player && m_history)
        m_playerRecordsStarts = m_player->followStarts(
            [view = QPointer<ContentView>(this)](const LocalTrack& track) {
                if (view)
                    view->recordStartedTrack(track);
            });
}

ContentView::~ContentView() = default;

UserCollectionsStore* ContentView::collections() const
{
    return m_browsing->collections();
}

QObject* ContentView::libraryObject() const { return m_library; }
QObject* ContentView::browsingObject() const { return m_browsing; }
QObject* ContentView::serverObject() const { return m_server; }
QObject* ContentView::collectionsObject() const { return collections(); }
QObject* ContentView::sidebarModelObject() const { return m_sidebarModel; }
QObject* ContentView::artistPageModelObject() const { return m_artistPageModel; }

void ContentView::presentLibraryPolishWizardIfNeeded()
{
    // A scan that failed to save is not complete: its error's alert is what the user sees.
    if (m_library->lastScanFailed())
        return;
    const std::optional<QString> folder = m_library->selectedFolder();
    // No sheet is offered without a folder, for a folder whose path equals
    // m_polishShownFolderPath, or while the library has no tracks to count.
    if (!folder || folder->isEmpty() || *folder == m_polishShownFolderPath || m_library->tracks().isEmpty())
        return;
    // Over a large library the counts take a while: they are made on a worker, and the sheet is
    // offered when they come, unless the folder was answered or changed meanwhile.
    const QList<LocalTrack> tracks = m_library->tracks();
    const QString folderPath = *folder;
    // Read here and not in the callback, so that the put-off look-ups belong to the same moment as
    // the counted tracks. If there are none, a default value is used.
    const LibraryScannerViewModel::LookupsPutOff putOff = m_library->lookupsPutOff().value_or(LibraryScannerViewModel::LookupsPutOff());
    ++m_polishSummariesPending;
    // The lambda holds its own copy of the list, which shares its data until one side writes. The
    // library can therefore replace its tracks while the worker counts.
    auto figures = QtConcurrent::run([tracks] { return computeDashboardStats(tracks); });
    whenFinished(figures, this, [this, folderPath, count = tracks.size(), putOff](QFuture<DashboardStats> future) {
        const DashboardStats stats = future.result();
        // Lowered before the checks that follow, so that a result which is then thrown away no
        // longer counts as pending.
        --m_polishSummariesPending;
        // The selected folder is compared as an optional: one that was cleared in the meantime
        // differs from every path, and the result is dropped as for a changed folder.
        if (folderPath == m_polishShownFolderPath || m_library->selectedFolder() != folderPath || m_library->lastScanFailed())
            return;
        m_polishSummary = LibraryPolishSummary{QUuid::createUuid(), folderPath, count, stats.albumCount,
                                               stats.missingArtworkAlbumCount, stats.incompleteMetadataTrackCount,
                                               putOff.services, putOff.owedTracks};
        emit libraryPolishSummaryChanged();
    });
}

QVariantMap ContentView::libraryPolishSummaryMap() const
{
    // An empty map stands for no sheet. The put-off look-ups held in the summary are not passed on
    // in this map.
    if (!m_polishSummary)
        return {};
    const LibraryPolishSummary& s = *m_polishSummary;
    return {{QStringLiteral("id"), s.id.toString(QUuid::WithoutBraces)},
            {QStringLiteral("folderPath"), s.folderPath},
            {QStringLiteral("trackCount"), s.trackCount},
            {QStringLiteral("albumCount"), s.albumCount},
            {QStringLiteral("missingArtworkAlbumCount"), s.missingArtworkAlbumCount},
            {QStringLiteral("incompleteMetadataTrackCount"), s.incompleteMetadataTrackCount}};
}

void ContentView::polishWizardPolish()
{
    // The three answers to the sheet all drop the summary, and each does nothing without one. If
    // the sheet reports its closing after a button was used, that second answer has no effect.
    if (!m_polishSummary)
        return;
    // The path is taken from the summary, so it has to be stored before the reset below.
    setLibraryPolishWizardShownFolderPath(m_polishSummary->folderPath);
    m_polishSummary.reset();
    emit libraryPolishSummaryChanged();
    // Started last, when the summary is gone and its change announced, so anything the polish sets
    // off already finds the sheet answered.
    m_library->startFirstRunPolish();
}

void ContentView::polishWizardDismiss()
{
    if (!m_polishSummary)
        return;
    setLibraryPolishWizardShownFolderPath(m_polishSummary->folderPath);
    m_polishSummary.reset();
    emit libraryPolishSummaryChanged();
}

void ContentView::polishWizardClosed()
{
    if (!m_polishSummary)
        return;
    // Closing the sheet is an answer too: the folder is not offered the wizard again.
    setLibraryPolishWizardShownFolderPath(m_polishSummary->folderPath);
    m_polishSummary.reset();
    emit libraryPolishSummaryChanged();
}

std::optional<QUrl> ContentView::makeLocalStreamURL(const LocalTrack& track) const
{
    // Without a server there is no address to stream from, which the caller sees as an empty
    // optional.
    return m_server ? m_server->desktopStreamURL(track) : std::nullopt;
}

// ---- content area ----------------------------------------------------------------------------

QString ContentView::contentState() const
{
    // The first match wins, so the order counts: loading is tested before the track list, or a
    // library still being read would pass for an empty one. In a scan with showsScanAsItReads()
    // true, 0 tracks give "scanning" and a single track already gives "browser".
    if (m_library->isLoadingLibrary())
        return QStringLiteral("loading");
    if (m_library->requiresLibrarySelection())
        return QStringLiteral("folderRequired");
    // A first scan shows the library as it reads it, under its progress strip.
    if (m_library->isScanning() && !(m_library->showsScanAsItReads() && !m_library->tracks().isEmpty()))
        return QStringLiteral("scanning");
    if (m_library->tracks().isEmpty())
        return QStringLiteral("empty");
    return QStringLiteral("browser");
}

QString ContentView::folderRequiredDescription() const
{
    return libraryFolderRequiredDescription(m_library->librarySelectionPrompt());
}

bool ContentView::scannerErrorAlertIsPresented() const
{
    return m_library->errorMessage().has_value();
}

void ContentView::setScannerErrorAlertIsPresented(bool presented)
{
    // Only false has an effect, as the alert is present for as long as the library holds an error
    // message. Passing true cannot raise one.
    if (!presented)
        m_library->clearErrorMessage();
}

QString ContentView::scannerErrorMessage() const
{
    return m_library->errorMessage().value_or(QStringLiteral("Vireo could not scan that folder."));
}

QString ContentView::scannerErrorTitle() const
{
    return m_library->errorTitle().value_or(QStringLiteral("Library Scan Failed"));
}

void ContentView::requestLibraryFolder()
{
    m_library->chooseLibraryFolder();
}

void ContentView::cancelScanAction()
{
    m_library->cancelScan();
}

bool ContentView::hasCurrentTrack() const
{
    return m_player && m_player->currentTrack().has_value();
}

QString ContentView::currentTrackID() const
{
    if (!m_player)
        return {};
    const std::optional<LocalTrack> track = m_player->currentTrack();
    return track ? track->id() : QString();
}

void ContentView::notifyPlayerStateChanged()
{
    emit playerStateChanged();
}

// ---- search and navigation -------------------------------------------------------------------

QString ContentView::searchText() const { return m_browsing->searchText(); }
void ContentView::setSearchText(const QString& text) { m_browsing->setSearchText(text); }
QString ContentView::debouncedSearchText() const { return m_browsing->debouncedSearchText(); }
QString ContentView::selectedArtistKey() const { return m_browsing->selectedArtistKey(); }
void ContentView::setSelectedArtistKey(const QString& key) { m_browsing->setSelectedArtistKey(key); }
QString ContentView::pendingAlbumScrollTarget() const { return m_browsing->pendingAlbumScrollTarget(); }

void ContentView::clearSearchAndRegroup()
{
    // Both texts are tested because they can differ: the field may be empty while the debounced
    // text still holds the old query. With both empty the regrouping is saved.
    if (!m_browsing->searchText().isEmpty() || !m_browsing->debouncedSearchText().isEmpty())
        m_browsing->clearSearchAndRegroup();
}

void ContentView::selectSidebarKey(const QString& key)
{
    // A choice in the sidebar ends the search before the selection is set; selectArtistRow makes
    // the same selection but leaves the search alone.
    clearSearchAndRegroup();
    m_browsing->setSelectedArtistKey(key);
}

void ContentView::selectArtistRow(const QString& groupKey)
{
    m_browsing->setSelectedArtistKey(groupKey);
}

void ContentView::clearSearchField()
{
    // Regroups without testing for a search first, unlike the private path through
    // clearSearchAndRegroup() of this class.
    m_browsing->clearSearchAndRegroup();
}

void ContentView::clearSearchOnEscape()
{
    // Escape without a search must not cost a regrouping, and clearSearchField has no such test
    // itself.
    if (m_browsing->searchText().isEmpty() && m_browsing->debouncedSearchText().isEmpty())
        return;
    clearSearchField();
}

void ContentView::togglePreferencesPanel()
{
    // Closing goes through closeSidePanel, which also drops the drafts. Opening replaces whatever
    // panel was shown and leaves the drafts as they are.
    if (m_activePanel == SidePanel::settings)
        closeSidePanel();
    else
        setActivePanel(SidePanel::settings);
}

void ContentView::openCollectionSearchResult(const QString& resultID)
{
    // The id is looked up among the results of the current query, so this has to happen before
    // clearSearchField takes the query away. The match is copied because the list lives only as
    // long as the loop. An id that is no longer among the results changes nothing.
    std::optional<CollectionSearchResult> chosen;
    for (const CollectionSearchResult& result : collectionSearchResults()) {
        if (result.id == resultID) {
            chosen = result;
            break;
        }
    }
    if (!chosen)
        return;
    clearSearchField();
    m_browsing->setSelectedArtistKey(chosen->selectionKey);
    setActivePanel(std::nullopt);
}

void ContentView::backToTagAction()
{
    if (const auto context = m_browsing->albumBackTagContext())
        m_browsing->setSelectedArtistKey(tagSelectionKey(context->tagID));
}

void ContentView::revealNowPlayingArtist()
{
    if (!m_player)
        return;
    const std::optional<LocalTrack> track = m_player->currentTrack();
    if (!track)
        return;
    // Group keys are compared with the artist's name normalised in the Browsing variant; a key
    // made in another variant might match no group. If no group matches, selection and search stay
    // as they were.
    const QString key = normalizedArtistKey(track->artist, NameKeyVariant::Browsing);
    for (const ArtistGroup& group : m_browsing->groupedTracks()) {
        if (group.key == key) {
            m_browsing->setSelectedArtistKey(key);
            clearSearchAndRegroup();
            return;
        }
    }
}

void ContentView::selectNowPlayingArtist()
{
    // With a collapsed player the first call only opens it and returns. The artist is revealed by
    // the next call, when the player is no longer collapsed.
    if (m_player && m_player->isPlayerCollapsed()) {
        m_player->setPlayerCollapsed(false);
        emit playerStateChanged();
        return;
    }
    revealNowPlayingArtist();
}

void ContentView::clearPendingAlbumScrollTarget()
{
    m_browsing->setPendingAlbumScrollTarget(QString());
}

DetailPage ContentView::detailPageKind() const
{
    // The inputs hold pointers to these three lists, so the lists are kept in locals that live
    // until resolveDetailPage returns. Pointing at the returned temporaries would leave the
    // pointers dangling.
    const QList<AlbumTagCollection> tags = collections()->albumTags();
    const QList<TrackPlaylist> playlists = collections()->playlists();
    const QList<ArtistGroup> groups = m_browsing->groupedTracks();
    DetailRouteInputs in;
    in.searchText = m_browsing->searchText();
    in.debouncedSearchText = m_browsing->debouncedSearchText();
    in.selectedArtistKey = m_browsing->selectedArtistKey();
    in.albumTags = &tags;
    in.playlists = &playlists;
    in.groups = &groups;
    return resolveDetailPage(in);
}

QString ContentView::shownCollectionID() const
{
    const QString key = m_browsing->selectedArtistKey();
    // The look-ups are dereferenced directly, so resolveDetailPage has to answer tag or playlist
    // only for a key that finds one in the same lists.
    switch (detailPageKind()) {
    case DetailPage::tag: return selectedAlbumTag(key, collections()->albumTags())->id;
    case DetailPage::playlist: return selectedPlaylist(key, collections()->playlists())->id;
    default: return {};
    }
}

std::optional<ArtistGroup> ContentView::shownArtistGroup() const
{
    // Search and all artists both show the combined group. Pages that are not about artists, such
    // as a tag or a playlist, have no group, and updateArtistPage then gives the model an empty
    // one.
    switch (detailPageKind()) {
    case DetailPage::search:
    case DetailPage::allArtists: return m_browsing->allArtistsGroup();
    case DetailPage::artist: return selectedArtistGroup(m_browsing->selectedArtistKey(), m_browsing->groupedTracks());
    default: return std::nullopt;
    }
}

QString ContentView::shownArtistKey() const
{
    const std::optional<ArtistGroup> group = shownArtistGroup();
    return group ? group->key : QString();
}

void ContentView::updateArtistPage()
{
    // Only a different group (or new groups) resets the page's cards.
    const std::optional<ArtistGroup> group = shownArtistGroup();
    const QString key = group ? group->key : QString();
    // A null m_shownPageGroupKey means that nothing counts as shown, which forces a fill even for
    // an unchanged key. The model's own key is compared too, in case it holds another group than
    // the one noted here.
    if (!m_shownPageGroupKey.isNull() && key == m_shownPageGroupKey && key == m_artistPageModel->groupKey())
        return;
    // A page without a group has a null key, which is noted as an empty text that is not null.
    // QString treats the two as equal, but isNull() tells them apart, so the next call for such a
    // page can return early.
    m_shownPageGroupKey = key.isNull() ? QStringLiteral("") : key;
    m_artistPageModel->setGroup(group.value_or(ArtistGroup{}));
}

QList<CollectionSearchResult> ContentView::collectionSearchResults() const
{
    // Results follow the debounced text, so they may trail behind what the field shows.
    return m_browsing->collectionSearchResults(m_browsing->debouncedSearchText());
}

QVariantList ContentView::collectionSearchResultsList() const
{
    QVariantList out;
    for (const CollectionSearchResult& r : collectionSearchResults())
        out.append(QVariantMap{{QStringLiteral("id"), r.id},
                               {QStringLiteral("name"), r.name},
                               {QStringLiteral("subtitle"), r.subtitle},
                               {QStringLiteral("systemImage"), r.systemImage},
                               {QStringLiteral("selectionKey"), r.selectionKey}});
    return out;
}

bool ContentView::searchHasAlbums() const
{
    // The search page shows the all-artists group, as shownArtistGroup decides, so it is this
    // group's albums that count.
    return !m_browsing->allArtistsGroup().albums.isEmpty();
}

QVariantMap ContentView::backToTag() const
{
    const auto context = m_browsing->albumBackTagContext();
    const std::optional<ArtistGroup> group = shownArtistGroup();
    // The way back belongs to one artist's page. On the page of another artist, or on one without
    // a group, the context does not match and the empty map means that there is nothing to go back
    // to.
    if (!context || !group || context->artistKey != group->key)
        return {};
    return {{QStringLiteral("tagID"), context->tagID}, {QStringLiteral("tagName"), context->tagName},
            {QStringLiteral("title"), backToTagTitle(context->tagName)}};
}

// ---- side panel host -------------------------------------------------------------------------

void ContentView::setActivePanel(std::optional<SidePanel> panel)
{
    // Setting the panel that is already shown sends no signal. The drafts are not touched here;
    // closeSidePanel is what clears them together with the panel.
    if (m_activePanel == panel)
        return;
    m_activePanel = panel;
    emit activePanelChanged();
}

// The draft setters signal on every call, without comparing, and do not open a panel. A caller
// that wants the editor shown sets the panel itself, as openArtistEditor does.
void ContentView::setTrackEditDraft(std::optional<TrackEditDraft> draft) { m_trackEditDraft = std::move(draft); emit draftsChanged(); }
void ContentView::setAlbumEditDraft(std::optional<AlbumEditDraft> draft) { m_albumEditDraft = std::move(draft); emit draftsChanged(); }
void ContentView::setArtistEditDraft(std::optional<ArtistEditDraft> draft) { m_artistEditDraft = std::move(draft); emit draftsChanged(); }
void ContentView::setArtworkFixDraft(std::optional<ArtworkFixDraft> draft) { m_artworkFixDraft = std::move(draft); emit draftsChanged(); }

void ContentView::closeSidePanel()
{
    setActivePanel(std::nullopt);
    // Noted before the resets, after which it would be false in every case. The drafts' signal is
    // sent only if there was one, while collectionDraftChanged below goes out each time.
    const bool hadDraft = m_trackEditDraft || m_albumEditDraft || m_artistEditDraft || m_artworkFixDraft;
    m_trackEditDraft.reset();
    m_albumEditDraft.reset();
    m_artistEditDraft.reset();
    m_artworkFixDraft.reset();
    if (hadDraft)
        emit draftsChanged();
    m_collectionDraftKind.reset();
    m_collectionRenameID.reset();
    m_newCollectionName.clear();
    // The album or track that waits for a new collection is forgotten as well. Otherwise it would
    // still be waiting when a later, unrelated collection is begun.
    m_pendingAlbumIDForNewTag.reset();
    m_pendingTrackPathForNewPlaylist.reset();
    emit collectionDraftChanged();
}

void ContentView::beginNewCollectionDraft(const QString& kind)
{
    beginCollectionDraft(kind, QString(), QString());
}

void ContentView::beginCollectionDraft(const QString& kind, const QString& renameID, const QString& name)
{
    // The kind is read first, so an unknown name leaves the current draft and panel as they are.
    const std::optional<CollectionDraftKind> parsed = collectionDraftKindFromName(kind);
    if (!parsed)
        return;
    m_collectionDraftKind = parsed;
    // An empty id means a new collection and not a renaming; beginNewCollectionDraft passes two
    // empty texts for this.
    m_collectionRenameID = renameID.isEmpty() ? std::nullopt : std::optional<QString>(renameID);
    m_newCollectionName = name;
    emit collectionDraftChanged();
    // The panel comes last, so that it opens on a draft that is already filled in.
    setActivePanel(SidePanel::createCollection);
}

void ContentView::setNewCollectionName(const QString& name)
{
    // Stops the echo when a text field writes back the name it has just received.
    if (name == m_newCollectionName)
        return;
    m_newCollectionName = name;
    emit collectionDraftChanged();
}

void ContentView::setPendingSettingsScrollTargetText(const QString& target)
{
    // QML passes an empty text for no target; it is kept as an empty optional, so clearing twice
    // signals once at most.
    const std::optional<QString> value = target.isEmpty() ? std::nullopt : std::optional<QString>(target);
    if (value == m_pendingSettingsScrollTarget)
        return;
    m_pendingSettingsScrollTarget = value;
    emit pendingSettingsScrollTargetChanged();
}

void ContentView::openArtistEditor(const QString& groupKey)
{
    std::optional<ArtistGroup> group;
    for (const ArtistGroup& g : m_browsing->groupedTracks()) {
        if (g.key == groupKey) {
            group = g;
            break;
        }
    }
    if (!group)
        return;
    // The group's name is only the fallback. If the first album has a track, the artist is taken
    // from there, so the editor starts from the name as a track carries it.
    QString name = group->artist;
    if (!group->albums.isEmpty() && !group->albums.first().tracks.isEmpty())
        name = group->albums.first().tracks.first().artist;
    setArtistEditDraft(ArtistEditDraft{group->key, name, name, trackPathsOf(*group)});
    setActivePanel(SidePanel::editArtist);
}

void ContentView::refreshArtistMetadataAction(const QString& groupKey)
{
    // The refresh covers every track of the artist, and an unknown key does nothing.
    for (const ArtistGroup& group : m_browsing->groupedTracks()) {
        if (group.key == groupKey) {
            m_library->refreshArtistMetadata(trackPathsOf(group));
            return;
        }
    }
}

void ContentView::newPlaylistFromTrack(const QString& trackPath)
{
    // Set before the draft begins, because beginCollectionDraft already signals and opens the
    // panel, and the waiting track should be known by then.
    m_pendingTrackPathForNewPlaylist = stringByStandardizingPath(trackPath);
    beginNewCollectionDraft(QStringLiteral("playlist"));
}

QVariantList ContentView::trackPlaylistMenu(const QString& trackPath) const
{
    QVariantList items;
    // Both sides are standardised before the comparison, so two spellings of one path count as the
    // same track. A playlist that already has the track stays in the menu, but disabled.
    const QString wanted = stringByStandardizingPath(trackPath);
    for (const TrackPlaylist& playlist : collections()->playlists()) {
        bool contains = false;
        for (const QString& path : playlist.trackPaths) {
            if (stringByStandardizingPath(path) == wanted) {
                contains = true;
                break;
            }
        }
        items.append(QVariantMap{
            {QStringLiteral("id"), playlist.id},
            {QStringLiteral("title"), playlistMenuTitle(playlist.name, contains)},
            {QStringLiteral("enabled"), !contains}});
    }
    return items;
}

void ContentView::appendTrackToPlaylist(const QString& trackPath, const QString& playlistID)
{
    // The path is turned back into a track first; one that the browsing model does not know is
    // ignored.
    if (const std::optional<LocalTrack> track = m_browsing->trackForPath(trackPath))
        m_browsing->appendTrackToPlaylist(*track, playlistID);
}

void ContentView::startNewTagForAlbum(const QString& albumID)
{
    // The album waits here while the tag is being named, in the same way as the track in
    // newPlaylistFromTrack.
    m_pendingAlbumIDForNewTag = albumID;
    beginNewCollectionDraft(QStringLiteral("albumTag"));
}

void ContentView::addAlbumToTag(const QString& albumID, const QString& tagID)
{
    collections()->addAlbumToTag(albumID, tagID);
}

QVariantList ContentView::albumTagMenu() const
{
    QVariantList items;
    for (const AlbumTagCollection& tag : collections()->albumTags())
        items.append(QVariantMap{{QStringLiteral("id"), tag.id}, {QStringLiteral("name"), tag.name}});
    return items;
}

void ContentView::openAlbumEditorRequested(const QString& albumKey)
{
    // The caller gives only the album's key. Group and artist are taken from the artist page
    // model, so the album has to be one of the page shown there.
    emit albumEditorRequested(m_artistPageModel->groupKey(), m_artistPageModel->artist(), albumKey);
}

void ContentView::openArtworkFixRequested(const QString& albumKey)
{
    emit artworkFixRequested(m_artistPageModel->groupKey(), m_artistPageModel->artist(), albumKey);
}

bool ContentView::hasResource(const QString& url) const
{
    const QUrl parsed(url);
    // QFile wants the path with a leading colon and no scheme: "qrc:/a/b.svg" has the path
    // "/a/b.svg" and is looked up as ":/a/b.svg". An address with another scheme gives false, even
    // if the file exists.
    return parsed.scheme() == QLatin1String("qrc") && QFile::exists(QLatin1Char(':') + parsed.path());
}

void ContentView::openTrackEditorRequested(const QString& trackPath)
{
    emit trackEditorRequested(trackPath);
}

// ---- home dashboard --------------------------------------------------------------------------

DashboardInputs ContentView::dashboardInputs() const
{
    DashboardInputs in;
    in.selectedFolder = m_library->selectedFolder();
    // Without a server these fields keep the defaults of DashboardInputs. Every call collects the
    // values afresh, so the status cards and the health rows each reflect the moment they were
    // asked for.
    if (m_server) {
        in.hasBaseURL = !m_server->baseURL().isEmpty();
        in.tunnelStatus = m_server->cloudTunnelStatus();
        in.connectedDeviceCount = m_server->connectedDeviceCount();
        in.activeListenerCount = m_server->activeListenerCount();
    }
    in.cloudStreamingEnabled = m_cloudStreamingEnabled;
    in.lastScanCompletedAt = m_library->lastScanCompletedAt();
    // A scan goes on while its web look-ups run after the library is shown.
    in.isScanning = m_library->isScanning() || m_library->isFinishingScan();
    in.scanProgressMessage = m_library->scanProgressMessage();
    in.trackCount = m_library->tracks().size();
    in.stats = m_browsing->dashboardStats();
    in.libraryName = m_libraryName;
    return in;
}

QVariantList ContentView::dashboardStatusCardList() const
{
    QVariantList out;
    for (const StatusCardInfo& card : dashboardStatusCards(dashboardInputs()))
        out.append(QVariantMap{{QStringLiteral("title"), card.title},
                               {QStringLiteral("value"), card.value},
                               {QStringLiteral("detail"), card.detail},
                               {QStringLiteral("systemImage"), card.systemImage},
                               {QStringLiteral("accent"), card.accent}});
    return out;
}

QVariantList ContentView::connectionHealthRowList() const
{
    QVariantList out;
    for (const HealthRowInfo& row : connectionHealthRows(dashboardInputs()))
        out.append(QVariantMap{{QStringLiteral("label"), row.label},
                               {QStringLiteral("value"), row.value},
                               {QStringLiteral("isGood"), row.isGood}});
    return out;
}

// ---- Discover page ---------------------------------------------------------------------------

QVariantList ContentView::discoverShelvesList() const
{
    QVariantList shelves;
    // A shelf without albums stays in the list with a count of 0, next to the message to show in
    // its place.
    for (const DiscoverShelfInfo& info : discoverShelfInfos()) {
        QVariantList albums;
        for (const DiscoverAlbum& album : m_browsing->discoverShelf(info.tab)) {
            // Recently added albums carry the album subtitle as caption, the other shelves the
            // Discover caption.
            const QString caption = info.tab == DiscoverTab::recentlyAdded ? m_browsing->albumSubtitle(album)
                                                                            : m_browsing->discoverAlbumCaption(album);
            albums.append(QVariantMap{{QStringLiteral("id"), album.id},
                                      {QStringLiteral("album"), album.album.album},
                                      {QStringLiteral("artistName"), album.artistName},
                                      {QStringLiteral("caption"), caption},
                                      {QStringLiteral("artwork"), albumArtworkSource(album.album)},
                                      {QStringLiteral("hasTracks"), !album.album.tracks.isEmpty()}});
        }
        shelves.append(QVariantMap{{QStringLiteral("tab"), discoverTabRawValue(info.tab)},
                                   {QStringLiteral("eyebrow"), info.eyebrow},
                                   {QStringLiteral("title"), info.title},
                                   {QStringLiteral("emptyMessage"), info.emptyMessage},
                                   {QStringLiteral("count"), int(albums.size())},
                                   {QStringLiteral("albums"), albums}});
    }
    return shelves;
}

QString ContentView::selectedDiscoverTabName() const
{
    return discoverTabRawValue(m_browsing->selectedDiscoverTab());
}

void ContentView::setSelectedDiscoverTabName(const QString& name)
{
    // A name that is no tab leaves the selection unchanged.
    if (const std::optional<DiscoverTab> tab = discoverTabFromRawValue(name))
        m_browsing->setSelectedDiscoverTab(*tab);
}

double ContentView::discoverShelfWidthFor(double detailWidth) const
{
    // The counts of all shelves go into one calculation, so the width does not depend on the
    // selected tab.
    QList<qsizetype> counts;
    for (DiscoverTab tab : allDiscoverTabs())
        counts.append(m_browsing->discoverShelf(tab).size());
    return discoverShelfWidth(counts, detailWidth);
}

std::optional<DiscoverAlbum> ContentView::discoverAlbum(const QString& albumID) const
{
    // An album may stand on several shelves; the first match in tab order is returned, as a copy.
    for (DiscoverTab tab : allDiscoverTabs()) {
        for (const DiscoverAlbum& album : m_browsing->discoverShelf(tab)) {
            if (album.id == albumID)
                return album;
        }
    }
    return std::nullopt;
}

void ContentView::openDiscoverAlbum(const QString& albumID)
{
    const std::optional<DiscoverAlbum> album = discoverAlbum(albumID);
    if (!album)
        return;
    // The album is looked up before this, and an unknown id changes nothing. The scroll target is
    // set before the selection, so whatever reacts to the new artist finds it in place. The tag
    // context is cleared since the album was not reached through a tag.
    clearSearchAndRegroup();
    m_browsing->clearAlbumBackTagContext();
    m_browsing->setPendingAlbumScrollTarget(album->album.key);
    m_browsing->setSelectedArtistKey(album->artistKey);
}

// Runs the release on a worker thread. Dropping the returned QFuture neither waits for the work
// nor cancels it, so the caller goes on at once.
void ContentView::graphicsWarmedUp()
{
    (void)QtConcurrent::run(releaseShaderCompilerPages);
}

} // namespace vireo
