// The window's reactions: wiring to the library, browsing model and server, the settings it
// follows, appearing and disappearing, and the app-wide commands it carries out.
#include "ContentView.h"
#include "ContentViewSupport.h"

#include "browse/BrowsingModel.h"
#include "browse/UserCollectionsStore.h"
#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/pipeline/RecentDiscovery.h"
#include "platform/AppNotifications.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "server/LocalHTTPServerService.h"
#include "server/api/ApiText.h"
#include "server/api/LibraryApiHandler.h"
#include "ui/window/WindowModels.h"

#include <QPointer>
#include <QTimer>
#include <cmath>

namespace vireo {

namespace {
// These texts are the names the values are stored under, shared by the reading, the reacting and
// the setters below. Changing one makes a value saved under the old name read as absent, and the
// fallback takes its place.
constexpr const char* kPrefersDarkModeKey = "vireo_prefers_dark_mode";
constexpr const char* kEnableMiniPlayerKey = "vireo_enable_mini_player";
constexpr const char* kMiniPlayerPositionKey = "vireo_mini_player_position";
constexpr const char* kCloudStreamingEnabledKey = "mac.cloud.streamingEnabled";
constexpr const char* kCloudBaseURLKey = "mac.cloud.baseURL";
constexpr const char* kLibraryNameKey = "mac.library.name";
constexpr const char* kPolishShownFolderKey = "mac.libraryPolishWizardShownFolderPath";
constexpr const char* kSettingsQRCodeTarget = "settings_qr_code";

} // namespace

// ---- wiring ----------------------------------------------------------------------------------

void ContentView::wireLibrary()
{
    LibraryScannerViewModel* lib = m_library;
    connect(lib, &LibraryScannerViewModel::tracksChanged, this, &ContentView::handleTracksPublished);
    connect(lib, &LibraryScannerViewModel::editReloaded, this, &ContentView::carryEditedAlbumIDs);
    connect(lib, &LibraryScannerViewModel::isLoadingLibraryChanged, this, [this] {
        // The publication just before built the map from this very list (a shared copy): with
        // 50,000 tracks building it again would hold the event loop for nothing.
        if (!m_library->isLoadingLibrary() && !m_browsing->tracks().isSharedWith(m_library->tracks()))
            m_browsing->rebuildTracksByPath();
        // Sent when loading starts as well as when it ends, whether or not the path map had to be
        // rebuilt.
        emit contentStateChanged();
    });
    // Offered once the whole scan has ended, its web look-ups included, with the counts after them.
    connect(lib, &LibraryScannerViewModel::finishedScanIDChanged, this, [this] {
        // An ID below 1 stands for no finished scan, so a change back to 0 offers nothing.
        if (m_library->finishedScanID() >= 1)
            presentLibraryPolishWizardIfNeeded();
    });
    // A braced list like this compiles only while its signals share one pointer type. A signal
    // with other parameters needs a connect of its own.
    for (auto signal : {&LibraryScannerViewModel::isScanningChanged, &LibraryScannerViewModel::showsScanAsItReadsChanged,
                        &LibraryScannerViewModel::requiresLibrarySelectionChanged,
                        &LibraryScannerViewModel::librarySelectionPromptChanged})
        connect(lib, signal, this, &ContentView::contentStateChanged);
    connect(lib, &LibraryScannerViewModel::errorMessageChanged, this, &ContentView::scannerErrorChanged);
    // isScanningChanged is in this list and the one above, because both the content state and the
    // dashboard depend on it.
    for (auto signal : {&LibraryScannerViewModel::selectedFolderChanged, &LibraryScannerViewModel::lastScanCompletedAtChanged,
                        &LibraryScannerViewModel::isScanningChanged, &LibraryScannerViewModel::scanProgressMessageChanged,
                        &LibraryScannerViewModel::isLookingUpChanged})
        connect(lib, signal, this, &ContentView::dashboardChanged);
}

void ContentView::wireBrowsing()
{
    BrowsingModel* b = m_browsing;
    connect(b, &BrowsingModel::groupedTracksChanged, this, [this] {
        const QStringList keys = contentViewGroupKeys(m_browsing->groupedTracks());
        // The keys are compared in order, so new tracks inside the same groups leave the selection
        // alone. The new keys are stored first, because repairing the selection can set off the
        // selectedArtistKeyChanged handler below before this one has finished.
        if (keys != m_groupKeys) {
            m_groupKeys = keys;
            ensureValidSelection();
        }
        // The selected key can be the same as before while the tracks behind it differ, so the key
        // alone would not show that the page is stale.
        m_shownPageGroupKey.clear(); // the groups are new: the page is rebuilt
        // Here and in the handlers below the page is updated before detailPageChanged goes out, so
        // whoever reads it in answer to the signal gets the new one.
        updateArtistPage();
        emit detailPageChanged();
    });
    connect(b, &BrowsingModel::allArtistsGroupChanged, this, [this] {
        m_shownPageGroupKey.clear();
        updateArtistPage();
        emit detailPageChanged();
    });
    // The sidebar's rows are built in a turn of their own: with the new page in the same turn,
    // a new library would hold the window up for both at once.
    auto* sidebarRefresh = new QTimer(this);
    // Starting a running timer again only restarts it, so several section changes in one turn end
    // in a single setSections. The sections are read when the timer fires, which makes them the
    // latest.
    sidebarRefresh->setSingleShot(true);
    sidebarRefresh->setInterval(0);
    connect(sidebarRefresh, &QTimer::timeout, this, [this] { m_sidebarModel->setSections(m_browsing->artistSidebarSections()); });
    // QTimer::start is overloaded; the empty qOverload picks the form without arguments, which
    // keeps the zero interval set above.
    connect(b, &BrowsingModel::artistSidebarSectionsChanged, sidebarRefresh, qOverload<>(&QTimer::start));
    connect(b, &BrowsingModel::searchTextChanged, this, [this] {
        emit searchTextChanged();
        updateArtistPage();
        emit detailPageChanged();
    });
    connect(b, &BrowsingModel::debouncedSearchTextChanged, this, [this] {
        emit debouncedSearchTextChanged();
        updateArtistPage();
        emit detailPageChanged();
    });
    connect(b, &BrowsingModel::selectedArtistKeyChanged, this, [this] {
        emit selectedArtistKeyChanged();
        updateArtistPage();
        emit detailPageChanged();
    });
    // When several shelves change together, noteDiscoverShelvesChanged gathers the calls into one
    // queued message.
    for (auto signal : {&BrowsingModel::recentlyAddedDiscoverAlbumsChanged, &BrowsingModel::recentlyPlayedDiscoverAlbumsChanged,
                        &BrowsingModel::rediscoverAlbumsChanged})
        connect(b, signal, this, &ContentView::noteDiscoverShelvesChanged);
    connect(b, &BrowsingModel::selectedDiscoverTabChanged, this, &ContentView::selectedDiscoverTabChanged);
    connect(b, &BrowsingModel::dashboardStatsChanged, this, &ContentView::dashboardChanged);
    connect(b, &BrowsingModel::pendingAlbumScrollTargetChanged, this, &ContentView::pendingAlbumScrollTargetChanged);
    connect(b, &BrowsingModel::albumBackTagContextChanged, this, &ContentView::detailPageChanged);
    connect(b->collections(), &UserCollectionsStore::albumTagsChanged, this, &ContentView::detailPageChanged);
    connect(b->collections(), &UserCollectionsStore::playlistsChanged, this, &ContentView::detailPageChanged);
}

void ContentView::wireServer()
{
    // The window also works without a server, which is why each use of m_server in this file is
    // guarded.
    if (!m_server)
        return;
    // The counters go from the model straight to the server; the window only makes the connection.
    connect(m_browsing, &BrowsingModel::dashboardCountersChanged, m_server, &LocalHTTPServerService::updateDashboardCounters);
    for (auto signal : {&LocalHTTPServerService::baseURLChanged, &LocalHTTPServerService::cloudTunnelStatusChanged,
                        &LocalHTTPServerService::connectedDeviceCountChanged,
                        &LocalHTTPServerService::activeListenerCountChanged})
        connect(m_server, signal, this, &ContentView::dashboardChanged);
}

void ContentView::handleTracksPublished()
{
    // The model takes the new list first, since the refreshed summaries are then handed to that
    // same model. The two signals go last, so listeners read state that is already up to date.
    m_browsing->handleTracksPublished(m_library->tracks());
    refreshListeningHistorySummaries();
    emit contentStateChanged();
    emit dashboardChanged();
}

// ---- settings --------------------------------------------------------------------------------

void ContentView::readSettings(bool react)
{
    // With react set, each key goes through handleDefaultsChanged, which signals only what differs
    // from the fields. Without it the fields are filled silently below, and neither signals nor
    // server calls follow.
    for (const char* key : {kPrefersDarkModeKey, kEnableMiniPlayerKey, kMiniPlayerPositionKey, kCloudStreamingEnabledKey,
                            kCloudBaseURLKey, kLibraryNameKey, kPolishShownFolderKey}) {
        if (react)
            handleDefaultsChanged(QLatin1String(key));
    }
    if (react)
        return;
    // The fallbacks here must match those in handleDefaultsChanged. If dark mode fell back to
    // false here and to true there, a key that was never stored would be announced as a change the
    // first time it was checked.
    m_prefersDarkMode = m_defaults->boolValue(QLatin1String(kPrefersDarkModeKey), true);
    m_enableMiniPlayer = m_defaults->boolValue(QLatin1String(kEnableMiniPlayerKey), false);
    m_miniPlayerPosition = m_defaults->string(QLatin1String(kMiniPlayerPositionKey)).value_or(QStringLiteral("top_right"));
    m_cloudStreamingEnabled = m_defaults->boolValue(QLatin1String(kCloudStreamingEnabledKey), true);
    // Read through the server's own helper here and in handleDefaultsChanged, so the two values
    // compared there are made the same way.
    m_cloudBaseURL = LocalHTTPServerService::cloudBaseURL(*m_defaults);
    m_libraryName = m_defaults->string(QLatin1String(kLibraryNameKey)).value_or(QStringLiteral("My Library"));
    m_polishShownFolderPath = m_defaults->string(QLatin1String(kPolishShownFolderKey)).value_or(QString());
}

void ContentView::handleDefaultsChanged(const QString& key)
{
    // Each branch reads the stored value again, compares it with the field and stores it before
    // signalling, so listeners see the new value. An unchanged value stops there, which makes
    // repeated calls for a key harmless to the server. Keys not listed here are ignored.
    if (key == QLatin1String(kPrefersDarkModeKey)) {
        const bool value = m_defaults->boolValue(key, true);
        if (value != m_prefersDarkMode) {
            m_prefersDarkMode = value;
            emit prefersDarkModeChanged();
        }
    } else if (key == QLatin1String(kEnableMiniPlayerKey)) {
        const bool value = m_defaults->boolValue(key, false);
        if (value != m_enableMiniPlayer) {
            m_enableMiniPlayer = value;
            emit enableMiniPlayerChanged();
        }
    } else if (key == QLatin1String(kMiniPlayerPositionKey)) {
        const QString value = m_defaults->string(key).value_or(QStringLiteral("top_right"));
        if (value != m_miniPlayerPosition) {
            m_miniPlayerPosition = value;
            emit miniPlayerPositionChanged();
        }
    } else if (key == QLatin1String(kCloudStreamingEnabledKey)) {
        const bool value = m_defaults->boolValue(key, true);
        if (value != m_cloudStreamingEnabled) {
            m_cloudStreamingEnabled = value;
            emit cloudStreamingEnabledChanged();
            emit dashboardChanged();
            // The server is told after the field and signals are up to date. Pairing credentials
            // are asked for only when streaming was turned on, not when it was turned off.
            if (m_server) {
                m_server->applyCloudStreamingSetting();
                if (value)
                    m_server->ensurePairingCredentials(true);
            }
        }
    } else if (key == QLatin1String(kCloudBaseURLKey)) {
        const QString value = LocalHTTPServerService::cloudBaseURL(*m_defaults);
        if (value != m_cloudBaseURL) {
            m_cloudBaseURL = value;
            emit cloudBaseURLChanged();
            if (m_server)
                m_server->applyCloudStreamingSetting();
        }
    } else if (key == QLatin1String(kLibraryNameKey)) {
        const QString value = m_defaults->string(key).value_or(QStringLiteral("My Library"));
        if (value != m_libraryName) {
            m_libraryName = value;
            emit libraryNameChanged();
            emit dashboardChanged();
            // The name also travels the other way: handleMainWindowAppear writes the server's name
            // into the settings. The comparison above ends that circle once both sides agree.
            if (m_server)
                m_server->setLibraryName(value);
        }
    } else if (key == QLatin1String(kPolishShownFolderKey)) {
        const QString value = m_defaults->string(key).value_or(QString());
        if (value != m_polishShownFolderPath) {
            m_polishShownFolderPath = value;
            emit libraryPolishWizardShownFolderPathChanged();
        }
    }
}

// The setters write to the store and leave the fields alone. Field, signal and server call follow
// in handleDefaultsChanged, so a change made here takes the same path as one made elsewhere.
// Setting a field here as well would make that comparison find nothing new and skip the rest.
void ContentView::setPrefersDarkMode(bool value) { m_defaults->setValue(QLatin1String(kPrefersDarkModeKey), value); }
void ContentView::setEnableMiniPlayer(bool value) { m_defaults->setValue(QLatin1String(kEnableMiniPlayerKey), value); }
void ContentView::setMiniPlayerPosition(const QString& value) { m_defaults->setValue(QLatin1String(kMiniPlayerPositionKey), value); }
void ContentView::setCloudStreamingEnabled(bool value) { m_defaults->setValue(QLatin1String(kCloudStreamingEnabledKey), value); }
void ContentView::setCloudBaseURL(const QString& value) { m_defaults->setValue(QLatin1String(kCloudBaseURLKey), value); }
void ContentView::setLibraryName(const QString& value) { m_defaults->setValue(QLatin1String(kLibraryNameKey), value); }
void ContentView::setLibraryPolishWizardShownFolderPath(const QString& value)
{
    m_defaults->setValue(QLatin1String(kPolishShownFolderKey), value);
}

// ---- lifecycle -------------------------------------------------------------------------------

void ContentView::handleMainWindowAppear()
{
    // This checks against the groups known now. If replacing the tracks below gives other group
    // keys, the groupedTracksChanged handler checks the selection again.
    ensureValidSelection();
    setActivePanel(std::nullopt);
    // Play history, recent discoveries, collections, path map, regroup and figures.
    m_browsing->replaceTracks(m_library->tracks());
    m_browsing->handleMainWindowAppear();
    refreshListeningHistorySummaries();
    if (m_server)
        setLibraryName(m_server->libraryName());
    // With m_installStreamURLProvider off, the player keeps the source it already has;
    // installContentView asks for that.
    if (m_player && m_installStreamURLProvider) {
        // The player may hold this function longer than the window lives. The guarded pointer then
        // yields no URL instead of calling into a destroyed view.
        QPointer<ContentView> self(this);
        m_player->setStreamURLProvider([self](const LocalTrack& track) -> std::optional<QUrl> {
            return self ? self->makeLocalStreamURL(track) : std::nullopt;
        });
    }
}

void ContentView::handleMainWindowDisappear()
{
    m_browsing->handleMainWindowDisappear();
}

void ContentView::ensureValidSelection()
{
    const QString current = m_browsing->selectedArtistKey();
    const QString repaired = validSelectionKey(current, m_browsing->groupedTracks());
    // Writing only a repaired key keeps a valid selection from being set again.
    if (repaired != current)
        m_browsing->setSelectedArtistKey(repaired);
}

void ContentView::carryEditedAlbumIDs(const QList<LocalTrack>& before)
{
    // The IDs the play history and the listening history are kept under.
    const QHash<QString, QString> carried = carriedAlbumIDs(before, m_library->tracks(), albumIDForTrack);
    // An edit that leaves every album ID as it was touches neither history.
    if (carried.isEmpty())
        return;
    m_browsing->carryAlbumPlayHistory(carried);
    if (m_history) {
        m_history->historyStore().carryAlbumIDs(carried);
        // The summaries in hand still carry the old IDs. They are read again only after the store
        // has been carried over, or the old IDs would come straight back.
        refreshListeningHistorySummaries();
    }
}

bool ContentView::refreshListeningHistorySummaries()
{
    // The result tells whether the summaries changed; without a history there is nothing to
    // compare, so it is false.
    if (!m_history)
        return false;
    QHash<QString, LocalListeningHistoryAlbumSummary> map;
    for (const LocalListeningHistoryAlbumSummary& summary : m_history->listeningHistoryAlbumSummaries(m_library->tracks())) {
        // Inserting into a QHash replaces the value already there, so without this check the
        // oldest would win. For A played in March, B, then A played in January, the March summary
        // of A is kept.
        if (!map.contains(summary.albumID)) // summaries come newest first: keep the first of an ID
            map.insert(summary.albumID, summary);
    }
    // Stopping here spares the shelves a rebuild each time tracks are published without any change
    // in the listening history.
    if (map == m_summaries)
        return false;
    m_summaries = map;
    QHash<QString, std::optional<QString>> lastPlayed;
    for (auto it = m_summaries.cbegin(); it != m_summaries.cend(); ++it)
        lastPlayed.insert(it.key(), it.value().lastPlayedAt);
    m_browsing->setListeningHistoryLastPlayed(lastPlayed); // rebuilds the shelves
    // The shelves may hold the same albums as before while only a caption differs, so this is
    // noted even if the model reports no shelf change.
    noteDiscoverShelvesChanged();                          // captions follow the summaries
    return true;
}

void ContentView::refreshDiscoverShelves()
{
    // The shelves are built from the full groups when there are any, and from the current groups
    // otherwise.
    const QList<ArtistGroup> full = m_browsing->fullGroupedTracks();
    m_browsing->rebuildDiscoverShelves(full.isEmpty() ? m_browsing->groupedTracks() : full);
}

void ContentView::noteDiscoverShelvesChanged()
{
    // The exchange sets the flag and returns its old value, so only the first call in a row queues
    // the message. Three shelf signals and one summary refresh in the same turn make four calls,
    // one queued function and at most one discoverShelvesChanged.
    if (std::exchange(m_discoverShelvesToTell, true))
        return;
    // With this view as the context, Qt drops the queued call if the view is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the shelves are read, so a change noted from here on queues another
            // message instead of being lost.
            m_discoverShelvesToTell = false;
            QVariantList shelves = discoverShelvesList();
            if (shelves == m_toldDiscoverShelves)
                return;
            // Remembered before the signal, so the next comparison is against what listeners were
            // last told.
            m_toldDiscoverShelves = std::move(shelves);
            emit discoverShelvesChanged();
        },
        Qt::QueuedConnection);
}

// ---- app-wide notifications ------------------------------------------------------------------

void ContentView::observePreferenceNotifications(NotificationCenter& centre)
{
    centre.addObserver(AppNotification::OpenPreferences, this, [this](const QVariantMap&) { handleOpenPreferences(); });
    centre.addObserver(AppNotification::OpenPreferencesShowQRCode, this,
                       [this](const QVariantMap&) { handleOpenPreferencesShowQRCode(); });
}

void ContentView::handleOpenPreferences()
{
    setActivePanel(SidePanel::settings);
}

void ContentView::handleOpenPreferencesShowQRCode()
{
    setActivePanel(SidePanel::settings);
    // Without a server the panel still opens and the scroll target is still set.
    if (m_server)
        m_server->ensurePairingCredentials(true);
    setPendingSettingsScrollTargetText(QLatin1String(kSettingsQRCodeTarget));
}

void ContentView::handlePlaybackPrevious()
{
    if (m_player)
        m_player->previousTrack();
}

void ContentView::handlePlaybackTogglePlayPause()
{
    if (!m_player)
        return;
    if (m_player->isPlaying())
        m_player->pause();
    else
        m_player->resume();
}

void ContentView::handlePlaybackNext()
{
    if (!m_player)
        return;
    const qsizetype size = m_player->queue().size();
    // An empty queue has to leave here, because the wrap below would otherwise ask for index 0 of
    // nothing.
    if (size == 0)
        return;
    int next = m_player->currentIndex() + 1;
    // Past the end it wraps to the start: in a queue of 3, index 2 gives 3 and so 0. An index of
    // -1 gives 0 directly, and anything lower is brought to 0 as well.
    if (next >= size || next < 0)
        next = 0;
    m_player->playIndex(next);
}

void ContentView::handlePlaybackSeekRatio(const QVariantMap& userInfo)
{
    if (!m_player)
        return;
    const QVariant value = userInfo.value(QStringLiteral("ratio"));
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::LongLong:
        break;
    default:
        return; // missing, text, boolean: ignored
    }
    double ratio = value.toDouble();
    // NaN is dealt with first, since its comparisons are all false and clamp would hand it back
    // unchanged. It counts as 1.0, the end; 1.7 also becomes 1 and -0.2 becomes 0.
    ratio = std::isnan(ratio) ? 1.0 : std::clamp(ratio, 0.0, 1.0);
    double duration = m_player->totalDurationSeconds();
    // Written as a negation so that NaN is caught along with zero and negative lengths. The seek
    // then goes to 0; with a length of 240 seconds, a ratio of 0.25 goes to 60.
    if (!(duration > 0))
        duration = 0;
    m_player->seekToSeconds(ratio * duration);
}

void ContentView::handleRescanLibraryRequested()
{
    // With no folder selected there is nothing to scan, so the request turns into choosing one.
    if (const std::optional<QString> folder = m_library->selectedFolder())
        m_library->startScan(*folder, false, true);
    else
        m_library->chooseLibraryFolder();
}

} // namespace vireo
