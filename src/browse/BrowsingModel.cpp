#include "BrowsingModel.h"

#include "browse/Collation.h"
#include "browse/DashboardFigures.h"
#include "browse/PathUtils.h"
#include "browse/PlayQueues.h"
#include "library/pipeline/RecentDiscovery.h"
#include "platform/UserDefaults.h"

#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>

namespace vireo {

namespace {
QStringList albumIDs(const QList<DiscoverAlbum>& albums)
{
    QStringList ids;
    ids.reserve(albums.size());
    for (const DiscoverAlbum& a : albums)
        ids.append(a.id);
    return ids;
}

ArtistGroup emptyAllArtistsGroup()
{
    return ArtistGroup{QLatin1String(kAllArtistsKey), QStringLiteral("All"), {}};
}

QString plural(qsizetype n, const char* noun)
{
    return QString::number(n) + QLatin1Char(' ') + QLatin1String(noun) + (n == 1 ? QString() : QStringLiteral("s"));
}
} // namespace

BrowsingModel::BrowsingModel(UserDefaults* defaults, QObject* parent)
    : QObject(parent)
    , m_defaults(defaults ? defaults : &UserDefaults::instance())
    , m_collections(new UserCollectionsStore(m_defaults, true, this))
    , m_engine(&m_cache)
    , m_statsGeneration(std::make_shared<std::atomic<quint64>>(0))
{
    m_allArtistsGroup = emptyAllArtistsGroup();
    m_allArtistsSignature = groupingSignature({m_allArtistsGroup});

    m_searchDebounce.setSingleShot(true);
    m_searchDebounce.setTimerType(Qt::PreciseTimer); // a coarse timer may fire up to 5% early
    m_searchDebounce.setInterval(kSearchDebounceMs);
    connect(&m_searchDebounce, &QTimer::timeout, this, [this] {
        const QString text = m_pendingSearchText;
        setDebouncedSearchText(text);
        refreshLibraryCaches();
        if (!text.trimmed().isEmpty())
            setSelectedArtistKey(QLatin1String(kAllArtistsKey)); // a search lands on the all-artists page
    });
    m_regroupTimer.setSingleShot(true);
    m_regroupTimer.setInterval(kRegroupDelayMs);
    connect(&m_regroupTimer, &QTimer::timeout, this, [this] {
        setDebouncedSearchText(m_searchText);
        refreshLibraryCaches();
    });

    m_statsPool.setMaxThreadCount(1);
    m_statsPool.setThreadPriority(QThread::LowPriority);

    connect(m_collections, &UserCollectionsStore::errorMessageChanged, this, &BrowsingModel::errorMessageChanged);
    connect(m_defaults, &UserDefaults::changed, this, &BrowsingModel::handleDiscoveryDataChange);
}

BrowsingModel::~BrowsingModel()
{
    m_statsGeneration->fetch_add(1);
    m_statsPool.waitForDone();
}

// ---- window events ---------------------------------------------------------------------------

void BrowsingModel::handleMainWindowAppear()
{
    decodeAlbumPlayHistory();
    decodeRecentDiscoveryAlbumIDs();
    m_collections->reload();
    rebuildTracksByPath();
    scheduleRegroup();
    scheduleDashboardStatsRefresh();
}

void BrowsingModel::replaceTracks(const QList<LocalTrack>& tracks)
{
    m_tracks = tracks;
    m_fullStale = true;
    rebuildTracksByPath();
}

void BrowsingModel::handleTracksPublished(const QList<LocalTrack>& tracks)
{
    replaceTracks(tracks);
    scheduleRegroup();
    scheduleDashboardStatsRefresh();
}

void BrowsingModel::handleMainWindowDisappear()
{
    m_searchDebounce.stop();
    m_regroupTimer.stop();
    m_statsGeneration->fetch_add(1);
}

// ---- state -----------------------------------------------------------------------------------

void BrowsingModel::setSearchText(const QString& text)
{
    if (m_searchText == text)
        return;
    m_searchText = text;
    emit searchTextChanged();
    scheduleSearchDebounce(text);
}

void BrowsingModel::setDebouncedSearchText(const QString& text)
{
    if (m_debouncedSearchText == text)
        return;
    m_debouncedSearchText = text;
    emit debouncedSearchTextChanged();
}

void BrowsingModel::clearSearchTexts()
{
    m_searchDebounce.stop();
    m_pendingSearchText.clear();
    if (!m_searchText.isEmpty()) {
        m_searchText.clear();
        emit searchTextChanged();
    }
    setDebouncedSearchText(QString());
}

void BrowsingModel::setSelectedArtistKey(const QString& key)
{
    if (m_selectedArtistKey == key)
        return;
    m_selectedArtistKey = key;
    emit selectedArtistKeyChanged();
    if (m_albumBackTagContext && m_albumBackTagContext->artistKey != key)
        setAlbumBackTagContext(std::nullopt);
}

void BrowsingModel::setAlbumBackTagContext(const std::optional<AlbumBackTagContext>& context)
{
    if (m_albumBackTagContext == context)
        return;
    m_albumBackTagContext = context;
    emit albumBackTagContextChanged();
}

void BrowsingModel::setSelectedDiscoverTab(DiscoverTab tab)
{
    if (m_selectedDiscoverTab == tab)
        return;
    m_selectedDiscoverTab = tab;
    emit selectedDiscoverTabChanged();
}

void BrowsingModel::setPendingAlbumScrollTarget(const QString& key)
{
    if (m_pendingAlbumScrollTarget == key)
        return;
    m_pendingAlbumScrollTarget = key;
    emit pendingAlbumScrollTargetChanged();
}

QString BrowsingModel::errorMessage() const
{
    return m_collections->errorMessage();
}

QList<DiscoverAlbum> BrowsingModel::discoverShelf(DiscoverTab tab) const
{
    switch (tab) {
    case DiscoverTab::recentlyAdded: return m_recentlyAdded;
    case DiscoverTab::recentlyPlayed: return m_recentlyPlayed;
    case DiscoverTab::rediscover: return m_rediscover;
    }
    return {};
}

// ---- regrouping ------------------------------------------------------------------------------

void BrowsingModel::ensureFullGrouping()
{
    if (m_fullStale || !m_engine.isValid()) {
        m_cache.trimIfLarge();
        m_engine.update(m_tracks);
        m_fullStale = false;
    }
}

QList<ArtistGroup> BrowsingModel::fullGroupedTracks()
{
    ensureFullGrouping();
    return m_engine.groups();
}

void BrowsingModel::refreshLibraryCaches()
{
    const QString q = m_debouncedSearchText.trimmed();
    ensureFullGrouping();

    QList<ArtistGroup> groups;
    GroupingSignature signature;
    if (q.isEmpty()) {
        groups = m_engine.groups();
        signature = m_engine.signature();
    } else {
        groups = groupTracksForBrowser(m_tracks, q, &m_cache);
        signature = groupingSignature(groups);
    }

    if (signature != m_groupedSignature) {
        m_groupedTracks = groups;
        m_groupedSignature = signature;
        emit groupedTracksChanged();

        GroupingSignature allSignature;
        ArtistGroup all;
        if (q.isEmpty()) {
            all = m_engine.allArtistsGroup(&allSignature);
        } else {
            all = makeAllArtistsGroup(groups);
            allSignature = groupingSignature({all});
        }
        if (allSignature != m_allArtistsSignature) {
            m_allArtistsGroup = all;
            m_allArtistsSignature = allSignature;
            emit allArtistsGroupChanged();
        }

        const QList<ArtistSidebarSection> sections = buildArtistSidebarSections(groups, &m_cache);
        const QStringList sectionsSignature = sidebarSectionsSignature(sections);
        if (sectionsSignature != m_sectionsSignature) {
            m_sections = sections;
            m_sectionsSignature = sectionsSignature;
            emit artistSidebarSectionsChanged();
        }
    }

    rebuildDiscoverShelves(m_engine.groups());
    emit libraryCachesRefreshed();
}

void BrowsingModel::clearSearchAndRegroup()
{
    clearSearchTexts();
    refreshLibraryCaches();
}

void BrowsingModel::scheduleRegroup()
{
    m_searchDebounce.stop();
    m_regroupTimer.start();
}

void BrowsingModel::scheduleSearchDebounce(const QString& text)
{
    // A posted regroup still runs; only the previous debounce is dropped.
    m_pendingSearchText = text;
    m_searchDebounce.start();
}

void BrowsingModel::scheduleDashboardStatsRefresh()
{
    const quint64 generation = m_statsGeneration->fetch_add(1) + 1;
    auto shared = m_statsGeneration;
    const QList<LocalTrack> tracks = m_tracks;
    QtConcurrent::run(&m_statsPool, [tracks, generation, shared]() -> std::optional<DashboardStats> {
        if (shared->load() != generation)
            return std::nullopt;
        DashboardStats stats = computeDashboardStats(tracks);
        if (shared->load() != generation)
            return std::nullopt;
        return stats;
    }).then(this, [this, generation](std::optional<DashboardStats> stats) {
        if (stats && m_statsGeneration->load() == generation)
            applyDashboardStats(*stats);
    });
}

void BrowsingModel::applyDashboardStats(const DashboardStats& stats)
{
    if (stats == m_dashboardStats)
        return;
    m_dashboardStats = stats;
    emit dashboardStatsChanged();
    emit dashboardCountersChanged(stats.albumCount, stats.missingArtworkAlbumCount, stats.incompleteMetadataTrackCount);
}

// ---- discovery -------------------------------------------------------------------------------

void BrowsingModel::rebuildDiscoverShelves(const QList<ArtistGroup>& groups)
{
    const DiscoverShelves shelves = computeDiscoverShelves(groups, m_discoverInputs, &m_cache);
    setDiscoverShelfIfChanged(shelves.recentlyAdded, DiscoverTab::recentlyAdded);
    setDiscoverShelfIfChanged(shelves.recentlyPlayed, DiscoverTab::recentlyPlayed);
    setDiscoverShelfIfChanged(shelves.rediscover, DiscoverTab::rediscover);
}

void BrowsingModel::setDiscoverShelfIfChanged(const QList<DiscoverAlbum>& albums, DiscoverTab tab)
{
    QList<DiscoverAlbum>* cache = nullptr;
    switch (tab) {
    case DiscoverTab::recentlyAdded: cache = &m_recentlyAdded; break;
    case DiscoverTab::recentlyPlayed: cache = &m_recentlyPlayed; break;
    case DiscoverTab::rediscover: cache = &m_rediscover; break;
    }
    if (albumIDs(*cache) == albumIDs(albums))
        return;
    *cache = albums;
    switch (tab) {
    case DiscoverTab::recentlyAdded: emit recentlyAddedDiscoverAlbumsChanged(); break;
    case DiscoverTab::recentlyPlayed: emit recentlyPlayedDiscoverAlbumsChanged(); break;
    case DiscoverTab::rediscover: emit rediscoverAlbumsChanged(); break;
    }
}

void BrowsingModel::rebuildShelvesFromBestGrouping()
{
    rebuildDiscoverShelves(m_engine.isValid() && !m_engine.groups().isEmpty() ? m_engine.groups() : m_groupedTracks);
}

void BrowsingModel::setListeningHistoryLastPlayed(const QHash<QString, std::optional<QString>>& lastPlayedByAlbumID)
{
    m_discoverInputs.listeningLastPlayedByAlbumID = lastPlayedByAlbumID;
    rebuildShelvesFromBestGrouping();
}

void BrowsingModel::decodeAlbumPlayHistory()
{
    const QString text = m_defaults->string(QLatin1String(kAlbumPlayHistoryDefaultsKey)).value_or(QStringLiteral("{}"));
    if (const auto history = vireo::decodeAlbumPlayHistory(text)) {
        m_discoverInputs.albumPlayHistory = *history;
        rebuildShelvesFromBestGrouping();
    } else {
        m_discoverInputs.albumPlayHistory.clear();
    }
}

void BrowsingModel::decodeRecentDiscoveryAlbumIDs()
{
    m_discoverInputs.recentDiscoveryAlbumIDs = readRecentDiscoveryAlbumIDs(*m_defaults);
}

void BrowsingModel::handleDiscoveryDataChange(const QString& key)
{
    if (key == QLatin1String(kRecentDiscoveryAlbumIDsKey)) {
        decodeRecentDiscoveryAlbumIDs();
        rebuildShelvesFromBestGrouping();
    } else if (key == QLatin1String(kAlbumPlayHistoryDefaultsKey)) {
        decodeAlbumPlayHistory();
        rebuildShelvesFromBestGrouping();
    }
}

bool BrowsingModel::recordAlbumPlay(const QString& albumID)
{
    if (albumID.isEmpty())
        return false;
    m_discoverInputs.albumPlayHistory.insert(albumID, formatISO8601Date(QDateTime::currentDateTimeUtc()));
    m_defaults->setValue(QLatin1String(kAlbumPlayHistoryDefaultsKey), encodeAlbumPlayHistory(m_discoverInputs.albumPlayHistory));
    return true;
}

QString BrowsingModel::discoverAlbumCaption(const DiscoverAlbum& album) const
{
    return vireo::discoverAlbumCaption(album, m_discoverInputs);
}

// ---- play queues -----------------------------------------------------------------------------

void BrowsingModel::rebuildTracksByPath()
{
    m_tracksByPath = makeTracksByPath(m_tracks);
}

std::optional<LocalTrack> BrowsingModel::trackForPath(const QString& path) const
{
    return vireo::trackForPath(path, m_tracksByPath);
}

QList<LocalTrack> BrowsingModel::resolvedPlaylistTracks(const TrackPlaylist& playlist) const
{
    return vireo::resolvedPlaylistTracks(playlist.trackPaths, m_tracksByPath, m_tracks);
}

// ---- collections -----------------------------------------------------------------------------

QList<TaggedAlbumItem> BrowsingModel::taggedAlbumItems(const QStringList& ids)
{
    const QSet<QString> wanted(ids.begin(), ids.end());
    QList<TaggedAlbumItem> items;
    for (const ArtistGroup& group : fullGroupedTracks()) {
        const bool all = group.key == QLatin1String(kAllArtistsKey);
        for (const AlbumGroup& album : group.albums) {
            const QString id = all ? album.key : group.key + QLatin1Char('|') + album.key;
            if (wanted.contains(id))
                items.append(TaggedAlbumItem{id, id, group.key, group.artist, album});
        }
    }
    std::stable_sort(items.begin(), items.end(), [](const TaggedAlbumItem& a, const TaggedAlbumItem& b) {
        if (const int c = localizedCaseInsensitiveCompare(a.artistName, b.artistName))
            return c < 0;
        return localizedCaseInsensitiveCompare(a.album.album, b.album.album) < 0;
    });
    return items;
}

CollectionSearchResult BrowsingModel::tagSearchResult(const AlbumTagCollection& tag)
{
    const QList<TaggedAlbumItem> items = taggedAlbumItems(tag.albumIDs);
    qsizetype songs = 0;
    for (const TaggedAlbumItem& item : items)
        songs += item.album.tracks.size();
    return CollectionSearchResult{QStringLiteral("tag:") + tag.id, tag.name,
                                  plural(items.size(), "album") + QStringLiteral(", ") + plural(songs, "song"),
                                  QStringLiteral("tag.fill"), QStringLiteral("__tag__") + tag.id};
}

QList<CollectionSearchResult> BrowsingModel::collectionSearchResults(const QString& searchText)
{
    const QString q = searchText.trimmed();
    QList<CollectionSearchResult> results;
    if (q.isEmpty())
        return results;
    for (const AlbumTagCollection& tag : m_collections->albumTags()) {
        if (localizedCaseInsensitiveContains(tag.name, q))
            results.append(tagSearchResult(tag));
    }
    for (const TrackPlaylist& playlist : m_collections->playlists()) {
        if (!localizedCaseInsensitiveContains(playlist.name, q))
            continue;
        results.append(CollectionSearchResult{QStringLiteral("playlist:") + playlist.id, playlist.name,
                                              plural(resolvedPlaylistTracks(playlist).size(), "song"),
                                              QStringLiteral("music.note.list"), QStringLiteral("__playlist__") + playlist.id});
    }
    std::stable_sort(results.begin(), results.end(), [](const CollectionSearchResult& a, const CollectionSearchResult& b) {
        if (const int c = localizedCaseInsensitiveCompare(a.name, b.name))
            return c < 0;
        return a.id < b.id;
    });
    return results;
}

void BrowsingModel::openTaggedAlbum(const TaggedAlbumItem& item, const QString& tagID, const QString& tagName)
{
    if (!m_searchText.isEmpty() || !m_debouncedSearchText.isEmpty())
        clearSearchAndRegroup();
    setAlbumBackTagContext(AlbumBackTagContext{tagID, tagName, item.artistKey});
    setPendingAlbumScrollTarget(item.album.key);
    setSelectedArtistKey(item.artistKey);
}

void BrowsingModel::deleteAlbumTag(const QString& tagID)
{
    m_collections->deleteAlbumTag(tagID);
    if (m_selectedArtistKey == QStringLiteral("__tag__") + tagID)
        setSelectedArtistKey(QStringLiteral("__tags__"));
}

void BrowsingModel::deletePlaylist(const QString& playlistID)
{
    m_collections->deletePlaylist(playlistID);
    if (m_selectedArtistKey == QStringLiteral("__playlist__") + playlistID)
        setSelectedArtistKey(QStringLiteral("__playlists__"));
}

void BrowsingModel::appendTrackToPlaylist(const LocalTrack& track, const QString& playlistID)
{
    if (m_collections->appendTrackToPlaylist(track, playlistID))
        setSelectedArtistKey(QStringLiteral("__playlist__") + playlistID);
}

void BrowsingModel::movePlaylistTrackAnimated(const QString& draggedPath, const QString& targetPath, const QString& playlistID)
{
    m_collections->movePlaylistTrackByPaths(draggedPath, targetPath, playlistID);
}

PlaylistTrackDropDelegate BrowsingModel::dropDelegate(const QString& targetPath, const QString& playlistID)
{
    PlaylistTrackDropDelegate delegate;
    delegate.targetPath = targetPath;
    delegate.draggedPath = &m_draggingPlaylistTrackPath;
    delegate.move = [this, playlistID](const QString& dragged, const QString& target) {
        movePlaylistTrackAnimated(dragged, target, playlistID);
    };
    return delegate;
}

} // namespace vireo
