/*
 * Keeps what the library browser shows in step with the track list, the search text and the play
 * history. A refresh copies its inputs into a request, groups them on a one-thread pool and
 * publishes the result on the main thread, where signature comparisons decide which signals fire.
 * Generation counters drop work that a newer request has replaced; version counters tell whether
 * groups and shelves match the current tracks and history. Callers that need the result at once
 * take a synchronous path through the same engine, under its lock. Tag, playlist and path lookups
 * draw on the same tracks.
 */
#include "BrowsingModel.h"

#include "browse/Collation.h"
#include "browse/DashboardFigures.h"
#include "browse/PathUtils.h"
#include "browse/PlayQueues.h"
#include "library/pipeline/RecentDiscovery.h"
#include "platform/ReleaseOffThread.h"
#include "platform/UserDefaults.h"
#include "platform/WhenFinished.h"

#include <QMutex>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>

namespace vireo {

// The grouping engine keeps the unfiltered grouping across publications; it and its key cache
// are only touched under the lock (by the worker, or by a synchronous caller on the main thread).
struct BrowsingModel::RegroupCore {
    QMutex mutex;
    BrowseKeyCache cache;
    // Declared after the cache because it is built with a pointer to it: members are constructed
    // in this order and destroyed in reverse, so the cache outlives the engine.
    BrowseGroupingEngine engine{&cache};
    quint64 tracksVersion = 0; // tracks version the engine was last brought up to date with
};

// Everything a refresh reads, copied on the main thread (lists share their data, so copying is
// cheap and the worker never reads the model's own members).
struct BrowsingModel::RegroupRequest {
    quint64 generation = 0;
    QList<LocalTrack> tracks;
    quint64 tracksVersion = 0;
    QString text; // as typed; trimmed for grouping
    bool selectAllArtists = false;
    DiscoverInputs discover;
    quint64 discoverVersion = 0;
    // What is shown now: the worker compares against it.
    GroupingSignature shownSignature;
    GroupingSignature shownAllSignature;
    QStringList shownSectionsSignature;
};

// What computeRegroup hands to publishRefresh: the unfiltered grouping in full, and in groups the
// one for the request's text. While groupsChanged is false, the all-artists group and the sections
// are left empty and must not replace what is shown.
struct BrowsingModel::RegroupResult {
    QList<ArtistGroup> full;
    QList<ArtistGroup> groups;
    GroupingSignature signature;
    bool groupsChanged = false;
    ArtistGroup all;
    GroupingSignature allSignature;
    bool allChanged = false;
    QList<ArtistSidebarSection> sections;
    QStringList sectionsSignature;
    bool sectionsChanged = false;
    DiscoverShelves shelves;
};

namespace {
ArtistGroup emptyAllArtistsGroup()
{
    return ArtistGroup{QLatin1String(kAllArtistsKey), QStringLiteral("All"), {}};
}

// Adds an "s" to the noun for every count but 1, so plural(1, "album") gives "1 album" and
// plural(0, "song") gives "0 songs". The noun therefore needs a regular plural.
QString plural(qsizetype n, const char* noun)
{
    return QString::number(n) + QLatin1Char(' ') + QLatin1String(noun) + (n == 1 ? QString() : QStringLiteral("s"));
}
} // namespace

BrowsingModel::BrowsingModel(UserDefaults* defaults, QObject* parent)
    : QObject(parent)
    , m_defaults(defaults ? defaults : &UserDefaults::instance())
    , m_collections(new UserCollectionsStore(m_defaults, true, this))
    , m_core(std::make_shared<RegroupCore>())
    , m_regroupGeneration(std::make_shared<std::atomic<quint64>>(0))
    , m_statsGeneration(std::make_shared<std::atomic<quint64>>(0))
{
    m_allArtistsGroup = emptyAllArtistsGroup();
    // The signature is taken from the placeholder itself, so the first refresh compares its
    // all-artists group with what is really on show.
    m_allArtistsSignature = groupingSignature({m_allArtistsGroup});

    m_searchDebounce.setSingleShot(true);
    m_searchDebounce.setTimerType(Qt::PreciseTimer); // a coarse timer may fire up to 5% early
    m_searchDebounce.setInterval(kSearchDebounceMs);
    connect(&m_searchDebounce, &QTimer::timeout, this, [this] {
        const QString text = m_pendingSearchText;
        startRefresh(text, !text.trimmed().isEmpty()); // a search lands on the all-artists page
    });
    m_regroupTimer.setSingleShot(true);
    m_regroupTimer.setInterval(kRegroupDelayMs);
    // Reads the text as typed when the timer fires, not when it was started, so a search whose
    // debounce scheduleRegroup stopped is still grouped for here.
    connect(&m_regroupTimer, &QTimer::timeout, this, [this] { startRefresh(m_searchText, false); });

    // One worker: refreshes run in request order, and a superseded one is skipped or dropped.
    m_regroupPool.setMaxThreadCount(1);
    // A negative timeout keeps the worker thread alive between refreshes instead of ending it
    // after an idle period.
    m_regroupPool.setExpiryTimeout(-1);

    // The dashboard figures get a pool of their own, so counting them never holds up a regroup,
    // and a low priority so they give way to more urgent threads.
    m_statsPool.setMaxThreadCount(1);
    m_statsPool.setThreadPriority(QThread::LowPriority);

    connect(m_collections, &UserCollectionsStore::errorMessageChanged, this, &BrowsingModel::errorMessageChanged);
    connect(m_defaults, &UserDefaults::changed, this, &BrowsingModel::handleDiscoveryDataChange);
}

BrowsingModel::~BrowsingModel()
{
    // Raising both generations first makes queued and running tasks give up at their next check,
    // which keeps the two waits below short. After the waits no task of either pool is left
    // running.
    m_regroupGeneration->fetch_add(1);
    m_statsGeneration->fetch_add(1);
    m_regroupPool.waitForDone();
    m_statsPool.waitForDone();
}

// ---- window events ---------------------------------------------------------------------------

void BrowsingModel::handleMainWindowAppear()
{
    // Both discovery inputs are read before the regroup is scheduled. The request is only put
    // together when the timer fires, so it carries them.
    decodeAlbumPlayHistory();
    decodeRecentDiscoveryAlbumIDs();
    m_collections->reload();
    rebuildTracksByPath();
    scheduleRegroup();
    scheduleDashboardStatsRefresh();
}

void BrowsingModel::replaceTracks(const QList<LocalTrack>& tracks)
{
    // Destroying a large list means freeing the strings of thousands of tracks, so that is moved
    // off the calling thread; a list of up to 1000 tracks is freed in place. Nothing here starts a
    // refresh: handleTracksPublished adds that, and other callers have to do it themselves.
    QList<LocalTrack> previous = std::exchange(m_tracks, tracks);
    if (previous.size() > 1000)
        releaseOffThread(std::move(previous));
    ++m_tracksVersion; // the unfiltered grouping is rebuilt by the next refresh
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
    // Pending timers are cancelled and a running dashboard count is made stale. A regroup that has
    // already started is not superseded here and may still publish.
    m_searchDebounce.stop();
    m_regroupTimer.stop();
    m_statsGeneration->fetch_add(1);
}

// ---- state -----------------------------------------------------------------------------------

void BrowsingModel::setSearchText(const QString& text)
{
    // Setting the same text again must not restart the debounce, or the pending search would be
    // put off each time.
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
    // The debounce goes first, so no old search can start after the texts are cleared. The groups
    // on show are only regrouped here when a filtered refresh is pending; clearSearchAndRegroup
    // covers the other case.
    m_searchDebounce.stop();
    m_pendingSearchText.clear();
    if (!m_searchText.isEmpty()) {
        m_searchText.clear();
        emit searchTextChanged();
    }
    setDebouncedSearchText(QString());
    // A refresh under way groups for the old text: it is replaced by an unfiltered one.
    if (m_pending && !m_pending->text.isEmpty())
        startRefresh(QString(), false);
}

void BrowsingModel::setSelectedArtistKey(const QString& key)
{
    if (m_selectedArtistKey == key)
        return;
    m_selectedArtistKey = key;
    // A choice made while a search is still being grouped outranks the search's landing page.
    if (m_pending)
        m_pending->selectAllArtists = false;
    emit selectedArtistKeyChanged();
    // The way back to a tag belongs to one artist's page, so selecting any other key drops it. A
    // context that names the new key stays.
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
    // Equal versions mean m_fullGroups already reflects m_tracks, so repeated calls return without
    // touching the lock.
    if (m_fullVersion == m_tracksVersion)
        return;
    // This can block while the worker is grouping. The engine may already be at the right version
    // by the time the lock is taken, hence the second version test inside it.
    QMutexLocker lock(&m_core->mutex);
    if (m_core->tracksVersion != m_tracksVersion || !m_core->engine.isValid()) {
        m_core->cache.trimIfLarge();
        m_core->engine.update(m_tracks);
        m_core->tracksVersion = m_tracksVersion;
    }
    m_fullGroups = m_core->engine.groups();
    m_fullVersion = m_tracksVersion;
}

QList<ArtistGroup> BrowsingModel::fullGroupedTracks()
{
    ensureFullGrouping();
    return m_fullGroups;
}

BrowsingModel::RegroupRequest BrowsingModel::makeRegroupRequest(const QString& text, bool selectAllArtists)
{
    RegroupRequest request;
    // fetch_add returns the old value, so with the counter at 4 this request and the counter both
    // become 5, and work numbered 4 no longer matches. Making a request therefore obliges the
    // caller to run it, since whatever it replaced will not publish.
    request.generation = m_regroupGeneration->fetch_add(1) + 1; // drops whatever is under way
    request.tracks = m_tracks;
    request.tracksVersion = m_tracksVersion;
    request.text = text;
    request.selectAllArtists = selectAllArtists;
    request.discover = m_discoverInputs;
    request.discoverVersion = m_discoverVersion;
    // These stay true until the result is published: only publishRefresh changes what is shown,
    // and another publication would need a newer request, which would supersede this one.
    request.shownSignature = m_groupedSignature;
    request.shownAllSignature = m_allArtistsSignature;
    request.shownSectionsSignature = m_sectionsSignature;
    return request;
}

// The pure part of a refresh: steps that only read the request and the core. Returns nothing
// when a newer request has superseded this one (checked between the costly steps).
std::shared_ptr<BrowsingModel::RegroupResult> BrowsingModel::computeRegroup(RegroupCore& core, const RegroupRequest& request,
                                                                          const std::atomic<quint64>* newest)
{
    // A null counter switches the check off. The synchronous caller passes null, so it always gets
    // a result, while the worker may get none.
    auto superseded = [&] { return newest && newest->load() != request.generation; };
    if (superseded())
        return nullptr;
    QMutexLocker lock(&core.mutex);
    if (superseded())
        return nullptr;
    // The test is for a different version rather than an older one, because the engine may have
    // been moved ahead by a synchronous caller since this request was made. The cache is trimmed
    // before the update, so the keys that the update computes are kept for the steps that follow.
    if (core.tracksVersion != request.tracksVersion || !core.engine.isValid()) {
        core.cache.trimIfLarge();
        core.engine.update(request.tracks);
        core.tracksVersion = request.tracksVersion;
    }

    auto out = std::make_shared<RegroupResult>();
    RegroupResult& result = *out;
    result.full = core.engine.groups();
    const QString q = request.text.trimmed();
    if (q.isEmpty()) {
        result.groups = result.full;
        result.signature = core.engine.signature();
    } else {
        if (superseded())
            return nullptr;
        // The engine only holds the unfiltered grouping, so a search groups the matching tracks
        // from scratch. It still gains from the shared key cache, which the engine update has just
        // filled or reused.
        result.groups = groupTracksForBrowser(request.tracks, q, &core.cache);
        result.signature = groupingSignature(result.groups);
    }

    // Unchanged groups skip the all-artists group and the sidebar altogether, as both are derived
    // from the groups alone. Changed groups need not change either of them, which is why each has
    // its own signature and flag.
    result.groupsChanged = result.signature != request.shownSignature;
    if (result.groupsChanged) {
        if (q.isEmpty()) {
            result.all = core.engine.allArtistsGroup(&result.allSignature);
        } else {
            result.all = makeAllArtistsGroup(result.groups);
            result.allSignature = groupingSignature({result.all});
        }
        result.allChanged = result.allSignature != request.shownAllSignature;
        result.sections = buildArtistSidebarSections(result.groups, &core.cache);
        result.sectionsSignature = sidebarSectionsSignature(result.sections);
        result.sectionsChanged = result.sectionsSignature != request.shownSectionsSignature;
    }
    if (superseded())
        return nullptr;
    // Shelves are built from the full grouping, so a search never removes albums from the Discover
    // page. They are computed even when the groups are unchanged, since the play history may
    // differ.
    result.shelves = computeDiscoverShelves(result.full, request.discover, &core.cache);
    return out;
}

// Main thread: only assignments and notifications. Every value is stored before the first
// signal, so a handler never sees new groups beside an old all-artists group or text.
void BrowsingModel::publishRefresh(const RegroupRequest& request, std::shared_ptr<RegroupResult> resultPointer)
{
    const RegroupResult& result = *resultPointer;
    // What the new values replace, freed off the main thread together with the result.
    struct Replaced {
        std::shared_ptr<RegroupResult> result;
        QList<ArtistGroup> full;
        QList<ArtistGroup> groups;
        GroupingSignature signature;
        ArtistGroup all;
        GroupingSignature allSignature;
        QList<ArtistSidebarSection> sections;
    } replaced;

    // Cleared before any signal goes out, so a handler that starts a refresh or changes the
    // selection does not find this finished one still listed as under way.
    m_pending.reset();
    // ensureFullGrouping may have stored a newer grouping while this request was running. If it
    // stored version 7 and this result was made for version 6, the newer groups stay.
    if (request.tracksVersion >= m_fullVersion) {
        replaced.full = std::exchange(m_fullGroups, result.full);
        m_fullVersion = request.tracksVersion;
    }
    const bool textChanged = m_debouncedSearchText != request.text;
    m_debouncedSearchText = request.text;
    bool allChanged = false;
    bool sectionsChanged = false;
    if (result.groupsChanged) {
        replaced.groups = std::exchange(m_groupedTracks, result.groups);
        replaced.signature = std::exchange(m_groupedSignature, result.signature);
        if (result.allChanged) {
            replaced.all = std::exchange(m_allArtistsGroup, result.all);
            replaced.allSignature = std::exchange(m_allArtistsSignature, result.allSignature);
            allChanged = true;
        }
        if (result.sectionsChanged) {
            replaced.sections = std::exchange(m_sections, result.sections);
            m_sectionsSignature = result.sectionsSignature;
            sectionsChanged = true;
        }
    }

    if (textChanged)
        emit debouncedSearchTextChanged();
    if (result.groupsChanged)
        emit groupedTracksChanged();
    if (allChanged)
        emit allArtistsGroupChanged();
    if (sectionsChanged)
        emit artistSidebarSectionsChanged();

    // The shelves were computed from the inputs copied into the request. If those were at version
    // 4 and a play has since raised the version to 5, the computed shelves are stale and are built
    // again here from the current inputs.
    if (request.discoverVersion == m_discoverVersion) {
        setDiscoverShelfIfChanged(result.shelves.recentlyAdded, DiscoverTab::recentlyAdded);
        setDiscoverShelfIfChanged(result.shelves.recentlyPlayed, DiscoverTab::recentlyPlayed);
        setDiscoverShelfIfChanged(result.shelves.rediscover, DiscoverTab::rediscover);
    } else {
        rebuildDiscoverShelves(m_fullGroups); // play history changed meanwhile
    }
    if (request.selectAllArtists)
        setSelectedArtistKey(QLatin1String(kAllArtistsKey));
    // The result is still read through a reference up to this point. Once it is handed over it may
    // be freed at any moment, so nothing below may use it.
    replaced.result = std::move(resultPointer);
    releaseOffThread(std::move(replaced));
    emit libraryCachesRefreshed();
}

void BrowsingModel::startRefresh(const QString& text, bool selectAllArtists)
{
    // A search still being grouped keeps its landing page when a regroup for the same text
    // replaces it.
    if (m_pending && m_pending->selectAllArtists && m_pending->text == text)
        selectAllArtists = true;
    const RegroupRequest request = makeRegroupRequest(text, selectAllArtists);
    m_pending = PendingRefresh{text, selectAllArtists};
    // The task holds shared pointers to the core and the counter and a copy of the request, so it
    // never reaches into the model itself.
    auto core = m_core;
    auto newest = m_regroupGeneration;
    auto regroup = QtConcurrent::run(&m_regroupPool,
                                     [core, newest, request]() { return computeRegroup(*core, request, newest.get()); });
    whenFinished(regroup, this, [this, request](QFuture<std::shared_ptr<RegroupResult>> future) mutable {
        std::shared_ptr<RegroupResult> result = future.takeResult();
        // The generation is compared once more because a newer request may have been made between
        // the worker's last check and this callback. A missing result means the worker gave up
        // early.
        if (result && request.generation == m_regroupGeneration->load())
            publishRefresh(request, std::move(result));
        else
            releaseOffThread(std::move(result));
        // The request may hold the last reference to what was shown before.
        releaseOffThread(std::move(request));
    });
}

void BrowsingModel::refreshLibraryCaches()
{
    // A refresh under way is done here instead, with its text and landing page.
    const PendingRefresh pending = m_pending.value_or(PendingRefresh{m_debouncedSearchText, false});
    RegroupRequest request = makeRegroupRequest(pending.text, pending.selectAllArtists);
    // Making the request has already raised the generation, so a worker that holds the lock stops
    // at its next check and this call waits no longer than that. The result cannot be null because
    // no counter is passed, and publishRefresh relies on that.
    publishRefresh(request, computeRegroup(*m_core, request, nullptr));
    releaseOffThread(std::move(request));
}

void BrowsingModel::clearSearchAndRegroup()
{
    // Clearing comes first: refreshLibraryCaches takes its text from the pending refresh or the
    // debounced text, and both are empty by then, so the result is unfiltered. A worker refresh
    // that the clearing started is replaced by the synchronous one.
    clearSearchTexts();
    refreshLibraryCaches();
}

void BrowsingModel::scheduleRegroup()
{
    // The coming regroup reads the current search text anyway, so leaving the debounce running
    // would group the same text twice. Calling this again restarts the delay, which merges a burst
    // of library changes into one refresh.
    m_searchDebounce.stop();
    m_regroupTimer.start();
}

void BrowsingModel::scheduleSearchDebounce(const QString& text)
{
    // A posted regroup still runs; only the previous debounce is dropped.
    m_pendingSearchText = text;
    // Starting a running timer resets it, so a run of keystrokes leads to a single refresh for the
    // last text.
    m_searchDebounce.start();
}

void BrowsingModel::scheduleDashboardStatsRefresh()
{
    // Each call outdates the one before it. A count still waiting in the queue ends at its first
    // check without doing any work.
    const quint64 generation = m_statsGeneration->fetch_add(1) + 1;
    auto shared = m_statsGeneration;
    const QList<LocalTrack> tracks = m_tracks;
    auto figures = QtConcurrent::run(&m_statsPool, [tracks, generation, shared]() -> std::optional<DashboardStats> {
        if (shared->load() != generation)
            return std::nullopt;
        DashboardStats stats = computeDashboardStats(tracks);
        if (shared->load() != generation)
            return std::nullopt;
        return stats;
    });
    whenFinished(figures, this, [this, generation](QFuture<std::optional<DashboardStats>> future) {
        const std::optional<DashboardStats> stats = future.result();
        // Tested again on arrival, because a new schedule or the window's disappearance may have
        // raised the generation after the task's own last check.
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
    // Uses the model's own key cache, not the one in the core, which may only be touched under the
    // lock. The shelves can thus be rebuilt while the worker is grouping.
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
    // The shelf always holds its albums as they are now (what a card plays); the pages hear of it
    // only when a card would show something else, so a regroup that changes nothing on a card
    // rebuilds no shelf.
    QList<QStringList> cards = discoverCards(albums, tab);
    // Indexed by the enumerator's value, so the container needs one slot for each tab, in the
    // order of the enum.
    QList<QStringList>& shown = m_shownDiscoverCards.at(size_t(tab));
    *cache = albums;
    if (cards == shown)
        return;
    // Stored before the signal, so a handler that leads back here with the same albums finds them
    // already shown and sends no second signal.
    shown = std::move(cards);
    switch (tab) {
    case DiscoverTab::recentlyAdded: emit recentlyAddedDiscoverAlbumsChanged(); break;
    case DiscoverTab::recentlyPlayed: emit recentlyPlayedDiscoverAlbumsChanged(); break;
    case DiscoverTab::rediscover: emit rediscoverAlbumsChanged(); break;
    }
}

QList<QStringList> BrowsingModel::discoverCards(const QList<DiscoverAlbum>& albums, DiscoverTab tab) const
{
    QList<QStringList> cards;
    cards.reserve(albums.size());
    for (const DiscoverAlbum& album : albums) {
        // The picture is the first one among the album's tracks, else the first track's.
        QString artwork;
        for (const LocalTrack& track : album.album.tracks) {
            if (track.albumArtURL && !track.albumArtURL->isEmpty()) {
                artwork = *track.albumArtURL;
                break;
            }
        }
        if (artwork.isEmpty() && !album.album.tracks.isEmpty())
            artwork = album.album.tracks.first().albumArtURL.value_or(QString());
        // The caption is part of the comparison because it can change while the albums stay the
        // same: outside the recently added shelf it is made from the discovery inputs. Anything
        // new that a card displays has to join this list, or its changes would go unnoticed.
        const QString caption = tab == DiscoverTab::recentlyAdded ? albumSubtitle(album) : discoverAlbumCaption(album);
        cards.append({album.id, album.album.album, album.artistName, caption, artwork,
                      QString::number(album.album.tracks.size())});
    }
    return cards;
}

void BrowsingModel::rebuildShelvesFromBestGrouping()
{
    // Takes whatever grouping is at hand and does not call ensureFullGrouping, so a change of
    // history never waits for the lock or a regroup. The shown groups, possibly filtered, only
    // serve until a full grouping exists.
    rebuildDiscoverShelves(!m_fullGroups.isEmpty() ? m_fullGroups : m_groupedTracks);
}

void BrowsingModel::setListeningHistoryLastPlayed(const QHash<QString, std::optional<QString>>& lastPlayedByAlbumID)
{
    m_discoverInputs.listeningLastPlayedByAlbumID = lastPlayedByAlbumID;
    // The raised version tells publishRefresh that shelves computed from earlier inputs are out of
    // date.
    ++m_discoverVersion;
    rebuildShelvesFromBestGrouping();
}

void BrowsingModel::decodeAlbumPlayHistory()
{
    // An absent setting is read as an empty JSON object, which is the same as having no plays.
    const QString text = m_defaults->string(QLatin1String(kAlbumPlayHistoryDefaultsKey)).value_or(QStringLiteral("{}"));
    ++m_discoverVersion;
    if (const auto history = vireo::decodeAlbumPlayHistory(text)) {
        m_discoverInputs.albumPlayHistory = *history;
        rebuildShelvesFromBestGrouping();
    } else {
        // Text that cannot be decoded counts as no history. The shelves are not rebuilt in this
        // branch; handleDiscoveryDataChange does that after the call, and the window's appearance
        // schedules a regroup.
        m_discoverInputs.albumPlayHistory.clear();
    }
}

void BrowsingModel::decodeRecentDiscoveryAlbumIDs()
{
    m_discoverInputs.recentDiscoveryAlbumIDs = readRecentDiscoveryAlbumIDs(*m_defaults);
    ++m_discoverVersion;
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
    // A later play of the same album replaces its earlier time, so the history holds one entry per
    // album. Times are stored as UTC text.
    m_discoverInputs.albumPlayHistory.insert(albumID, formatISO8601Date(QDateTime::currentDateTimeUtc()));
    ++m_discoverVersion;
    // Written after the map is updated, so decoding the setting again in handleDiscoveryDataChange
    // yields the same plays. The shelves are not rebuilt by this method itself.
    m_defaults->setValue(QLatin1String(kAlbumPlayHistoryDefaultsKey), encodeAlbumPlayHistory(m_discoverInputs.albumPlayHistory));
    return true;
}

void BrowsingModel::carryAlbumPlayHistory(const QHash<QString, QString>& carried)
{
    // Moves plays from old album IDs (the keys of carried) to new ones (its values). IDs without a
    // recorded play are skipped, and an ID mapped to itself is removed and put back unchanged.
    QHash<QString, QString>& history = m_discoverInputs.albumPlayHistory;
    bool changed = false;
    for (auto it = carried.cbegin(); it != carried.cend(); ++it) {
        const auto from = history.constFind(it.key());
        if (from == history.cend())
            continue;
        // Copied before the erase, which destroys the entry that the iterator points to. The
        // lookup of the new ID also has to come after it, since erasing may move other entries.
        const QString when = *from;
        history.erase(from);
        const std::optional<QDateTime> played = parseISO8601Date(when);
        const auto existing = history.constFind(it.value());
        const std::optional<QDateTime> other = existing == history.cend() ? std::nullopt : parseISO8601Date(*existing);
        // When both IDs have a play, the later one wins: 10:00 carried onto an entry of 09:00
        // replaces it, and the reverse leaves 10:00 in place. A time that cannot be parsed never
        // replaces an existing entry, but is carried over as it stands when the new ID has none.
        if (existing == history.cend() || (played && (!other || *played > *other)))
            history.insert(it.value(), when);
        // Set even when the existing entry was kept, because the old ID has been removed and that
        // must be saved too.
        changed = true;
    }
    if (!changed)
        return;
    ++m_discoverVersion;
    m_defaults->setValue(QLatin1String(kAlbumPlayHistoryDefaultsKey), encodeAlbumPlayHistory(history));
}

QString BrowsingModel::discoverAlbumCaption(const DiscoverAlbum& album) const
{
    return vireo::discoverAlbumCaption(album, m_discoverInputs);
}

// ---- play queues -----------------------------------------------------------------------------

void BrowsingModel::rebuildTracksByPath()
{
    // Built on a pool thread; a lookup before it is ready waits for it.
    const quint64 request = ++m_tracksByPathRequest;
    // The task works on its own copy of the list and touches no member, so it can safely run on
    // past a later replacement of the tracks.
    const QList<LocalTrack> tracks = m_tracks;
    m_tracksByPathReady = false;
    m_tracksByPathFuture = QtConcurrent::run([tracks] { return makeTracksByPath(tracks); });
    whenFinished(m_tracksByPathFuture, this, [this, request](QFuture<TracksByPath> future) {
        // The number rejects an index built for an earlier track list. The flag covers a lookup
        // that has already taken this result: taking moves it out of the future, so it can be done
        // only once.
        if (request == m_tracksByPathRequest && !m_tracksByPathReady)
            adoptTracksByPath(future.takeResult());
    });
}

void BrowsingModel::adoptTracksByPath(TracksByPath map) const
{
    TracksByPath previous = std::exchange(m_tracksByPath, std::move(map));
    m_tracksByPathReady = true;
    if (previous.positions.size() > 1000)
        releaseOffThread(std::move(previous));
}

const TracksByPath& BrowsingModel::tracksByPath() const
{
    if (!m_tracksByPathReady) {
        // Blocks the caller until the index is built, so a lookup never sees the index of an
        // earlier track list. The returned reference shows new contents after the next rebuild and
        // should not be kept.
        m_tracksByPathFuture.waitForFinished();
        adoptTracksByPath(m_tracksByPathFuture.takeResult());
    }
    return m_tracksByPath;
}

std::optional<LocalTrack> BrowsingModel::trackForPath(const QString& path) const
{
    return vireo::trackForPath(path, tracksByPath());
}

QList<LocalTrack> BrowsingModel::resolvedPlaylistTracks(const TrackPlaylist& playlist) const
{
    // The index and the list passed here belong together, since replaceTracks swaps the list and
    // restarts the index build in the same call.
    return vireo::resolvedPlaylistTracks(playlist.trackPaths, tracksByPath(), m_tracks);
}

// ---- collections -----------------------------------------------------------------------------

QList<TaggedAlbumItem> BrowsingModel::taggedAlbumItems(const QStringList& ids)
{
    // Repeated IDs collapse in the set, and an ID whose album has left the library yields no item.
    // The full grouping is searched, so an active search hides nothing.
    const QSet<QString> wanted(ids.begin(), ids.end());
    QList<TaggedAlbumItem> items;
    for (const ArtistGroup& group : fullGroupedTracks()) {
        const bool all = group.key == QLatin1String(kAllArtistsKey);
        for (const AlbumGroup& album : group.albums) {
            // Ordinary groups store only the album key, so the ID is put together here: artist key
            // "abba" and album key "arrival" give "abba|arrival". In the all-artists group the key
            // already is the ID.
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
    // Counts the albums found in the library rather than the stored IDs, so a tag with three IDs
    // of which one no longer exists reads "2 albums".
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
        // The IDs settle equal names, which puts a playlist before a tag of the same name, as
        // "playlist:" sorts before "tag:".
        return a.id < b.id;
    });
    return results;
}

void BrowsingModel::openTaggedAlbum(const TaggedAlbumItem& item, const QString& tagID, const QString& tagName)
{
    // The clearing regroups synchronously, so the unfiltered albums are in place before one of
    // them is made the scroll target. Both texts are tested because the debounced one can lag
    // behind the typed one.
    if (!m_searchText.isEmpty() || !m_debouncedSearchText.isEmpty())
        clearSearchAndRegroup();
    // The context and scroll target are set before the selection, so a handler of
    // selectedArtistKeyChanged finds both ready. The context names the same artist key and so
    // survives the selection.
    setAlbumBackTagContext(AlbumBackTagContext{tagID, tagName, item.artistKey});
    setPendingAlbumScrollTarget(item.album.key);
    setSelectedArtistKey(item.artistKey);
}

void BrowsingModel::deleteAlbumTag(const QString& tagID)
{
    m_collections->deleteAlbumTag(tagID);
    // A deleted tag has no page left to show, so its selection falls back to the tag list. The
    // prefix must match the selection key built in tagSearchResult.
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
    // The playlist is opened only when the store reports success; otherwise the current page
    // stays.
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
    // Every delegate points at the same member, so all drop targets see the one track being
    // dragged. Because of this pointer and the captured model, a delegate must not outlive the
    // model.
    delegate.draggedPath = &m_draggingPlaylistTrackPath;
    delegate.move = [this, playlistID](const QString& dragged, const QString& target) {
        movePlaylistTrackAnimated(dragged, target, playlistID);
    };
    return delegate;
}

} // namespace vireo
