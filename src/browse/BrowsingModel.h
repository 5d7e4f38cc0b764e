#pragma once
#include <array>
#include "browse/BrowseGrouping.h"
#include "browse/BrowseGroupingEngine.h"
#include "browse/BrowseTypes.h"
#include "browse/CollectionTypes.h"
#include "browse/Discovery.h"
#include "browse/PlayQueues.h"
#include "browse/UserCollectionsStore.h"

#include <QFuture>
#include <QHash>
#include <QObject>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <memory>
#include <optional>

namespace vireo {

class UserDefaults;

// What the main window derives from the library's tracks: the artist/album groupings (full
// and searched), the all-artists group, the sidebar letter sections, the discovery shelves,
// the dashboard figures, the path map for playlists and the desktop album play history; it
// also owns the user's tags and playlists (collections()). Main thread only.
//
// A regroup after new tracks runs as soon as the event loop is free; typing is debounced by
// 180 ms; both share one slot (a regroup drops a pending debounce). The grouping work of these
// scheduled refreshes runs on one serial worker thread; the main thread only compares
// signatures and replaces what changed. A newer request makes an older result be dropped
// (the newest always wins). refreshLibraryCaches() and fullGroupedTracks() stay synchronous
// for callers that need the result at once. Shown lists are replaced only when their signature
// changed. The dashboard figures are computed on a worker thread too, newest result winning.
class BrowsingModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    Q_PROPERTY(QString debouncedSearchText READ debouncedSearchText NOTIFY debouncedSearchTextChanged)
    Q_PROPERTY(QString selectedArtistKey READ selectedArtistKey WRITE setSelectedArtistKey NOTIFY selectedArtistKeyChanged)
    Q_PROPERTY(QList<vireo::ArtistGroup> groupedTracks READ groupedTracks NOTIFY groupedTracksChanged)
    Q_PROPERTY(vireo::ArtistGroup allArtistsGroup READ allArtistsGroup NOTIFY allArtistsGroupChanged)
    Q_PROPERTY(QList<vireo::ArtistSidebarSection> artistSidebarSections READ artistSidebarSections NOTIFY artistSidebarSectionsChanged)
    Q_PROPERTY(QList<vireo::DiscoverAlbum> recentlyAddedDiscoverAlbums READ recentlyAddedDiscoverAlbums NOTIFY recentlyAddedDiscoverAlbumsChanged)
    Q_PROPERTY(QList<vireo::DiscoverAlbum> recentlyPlayedDiscoverAlbums READ recentlyPlayedDiscoverAlbums NOTIFY recentlyPlayedDiscoverAlbumsChanged)
    Q_PROPERTY(QList<vireo::DiscoverAlbum> rediscoverAlbums READ rediscoverAlbums NOTIFY rediscoverAlbumsChanged)
    Q_PROPERTY(vireo::DiscoverTab selectedDiscoverTab READ selectedDiscoverTab WRITE setSelectedDiscoverTab NOTIFY selectedDiscoverTabChanged)
    Q_PROPERTY(vireo::DashboardStats dashboardStats READ dashboardStats NOTIFY dashboardStatsChanged)
    Q_PROPERTY(QString pendingAlbumScrollTarget READ pendingAlbumScrollTarget WRITE setPendingAlbumScrollTarget NOTIFY pendingAlbumScrollTargetChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
public:
    static constexpr int kSearchDebounceMs = 180;
    static constexpr int kRegroupDelayMs = 0;

    explicit BrowsingModel(UserDefaults* defaults = nullptr, QObject* parent = nullptr);
    ~BrowsingModel() override;

    UserCollectionsStore* collections() const { return m_collections; }

    // ---- window events ----
    // First show: play history, recent-discovery list, collections, path map, regroup, figures.
    void handleMainWindowAppear();
    // New tracks from the library model: path map, regroup, figures.
    void handleTracksPublished(const QList<LocalTrack>& tracks);
    // Same state change without scheduling anything (callers regroup themselves).
    void replaceTracks(const QList<LocalTrack>& tracks);
    // The window is gone: both task slots are cancelled.
    void handleMainWindowDisappear();

    // ---- state ----
    const QList<LocalTrack>& tracks() const { return m_tracks; }
    QString searchText() const { return m_searchText; }
    void setSearchText(const QString& text);
    QString debouncedSearchText() const { return m_debouncedSearchText; }
    QString selectedArtistKey() const { return m_selectedArtistKey; }
    void setSelectedArtistKey(const QString& key);
    // Empties both search texts at once and drops a pending search (callers rebuild the caches).
    void clearSearchTexts();
    QList<ArtistGroup> groupedTracks() const { return m_groupedTracks; }
    // The unfiltered grouping (brought up to date first when tracks changed).
    QList<ArtistGroup> fullGroupedTracks();
    ArtistGroup allArtistsGroup() const { return m_allArtistsGroup; }
    QList<ArtistSidebarSection> artistSidebarSections() const { return m_sections; }
    QList<DiscoverAlbum> recentlyAddedDiscoverAlbums() const { return m_recentlyAdded; }
    QList<DiscoverAlbum> recentlyPlayedDiscoverAlbums() const { return m_recentlyPlayed; }
    QList<DiscoverAlbum> rediscoverAlbums() const { return m_rediscover; }
    QList<DiscoverAlbum> discoverShelf(DiscoverTab tab) const;
    DiscoverTab selectedDiscoverTab() const { return m_selectedDiscoverTab; }
    void setSelectedDiscoverTab(DiscoverTab tab);
    DashboardStats dashboardStats() const { return m_dashboardStats; }
    std::optional<AlbumBackTagContext> albumBackTagContext() const { return m_albumBackTagContext; }
    QString pendingAlbumScrollTarget() const { return m_pendingAlbumScrollTarget; }
    void setPendingAlbumScrollTarget(const QString& key);
    std::optional<QString>& draggingPlaylistTrackPath() { return m_draggingPlaylistTrackPath; }
    QString errorMessage() const;

    // Both search texts emptied (a pending debounce dropped) and the groups rebuilt at once.
    void clearSearchAndRegroup();
    void clearAlbumBackTagContext() { setAlbumBackTagContext(std::nullopt); }

    // ---- regrouping ----
    // Brings every cache up to date before returning (a refresh still on the worker is
    // superseded and done here instead).
    void refreshLibraryCaches();
    // Whether a scheduled refresh has been handed to the worker and is not yet published.
    bool isRefreshPending() const { return m_pending.has_value(); }
    void scheduleRegroup();
    void scheduleSearchDebounce(const QString& text);
    void scheduleDashboardStatsRefresh();
    void applyDashboardStats(const DashboardStats& stats);

    // ---- discovery ----
    void rebuildDiscoverShelves(const QList<ArtistGroup>& groups);
    void setListeningHistoryLastPlayed(const QHash<QString, std::optional<QString>>& lastPlayedByAlbumID);
    const DiscoverInputs& discoverInputs() const { return m_discoverInputs; }
    QHash<QString, QString> albumPlayHistory() const { return m_discoverInputs.albumPlayHistory; }
    QStringList recentDiscoveryAlbumIDs() const { return m_discoverInputs.recentDiscoveryAlbumIDs; }
    void decodeAlbumPlayHistory();
    void decodeRecentDiscoveryAlbumIDs();
    // Records "now" as the album's last desktop play and persists the history.
    bool recordAlbumPlay(const QString& albumID);
    // Albums whose IDs an edit changed keep their desktop play times (old ID -> new ID; the
    // later time wins where the new ID has one).
    void carryAlbumPlayHistory(const QHash<QString, QString>& carried);
    QString albumSubtitle(const DiscoverAlbum& album) const { return vireo::albumSubtitle(album); }
    QString discoverAlbumCaption(const DiscoverAlbum& album) const;

    // ---- play queues ----
    void rebuildTracksByPath();
    std::optional<LocalTrack> trackForPath(const QString& path) const;
    QList<LocalTrack> resolvedPlaylistTracks(const TrackPlaylist& playlist) const;

    // ---- collections tied to the browsing state ----
    QList<TaggedAlbumItem> taggedAlbumItems(const QStringList& albumIDs);
    CollectionSearchResult tagSearchResult(const AlbumTagCollection& tag);
    // Tag and playlist hits for a search text, sorted by name then id.
    QList<CollectionSearchResult> collectionSearchResults(const QString& searchText);
    void openTaggedAlbum(const TaggedAlbumItem& item, const QString& tagID, const QString& tagName);
    void deleteAlbumTag(const QString& tagID);
    void deletePlaylist(const QString& playlistID);
    void appendTrackToPlaylist(const LocalTrack& track, const QString& playlistID);
    // The playlist page's move action for a dragged row.
    void movePlaylistTrackAnimated(const QString& draggedPath, const QString& targetPath, const QString& playlistID);
    // A drop target bound to this model's dragged path and move action.
    PlaylistTrackDropDelegate dropDelegate(const QString& targetPath, const QString& playlistID);

signals:
    void searchTextChanged();
    void debouncedSearchTextChanged();
    void selectedArtistKeyChanged();
    void groupedTracksChanged();
    void allArtistsGroupChanged();
    void artistSidebarSectionsChanged();
    void recentlyAddedDiscoverAlbumsChanged();
    void recentlyPlayedDiscoverAlbumsChanged();
    void rediscoverAlbumsChanged();
    void selectedDiscoverTabChanged();
    void dashboardStatsChanged();
    // The window passes these to the server's dashboard counters.
    void dashboardCountersChanged(qint64 albumCount, qint64 missingArtworkAlbumCount, qint64 incompleteMetadataTrackCount);
    void albumBackTagContextChanged();
    void pendingAlbumScrollTargetChanged();
    void errorMessageChanged();
    // After every refreshLibraryCaches (tests and tools wait on it).
    void libraryCachesRefreshed();

private:
    struct RegroupCore;
    struct RegroupRequest;
    struct RegroupResult;
    struct PendingRefresh {
        QString text;           // the search text the refresh groups for
        bool selectAllArtists;  // a search lands on the all-artists page when published
    };

    RegroupRequest makeRegroupRequest(const QString& text, bool selectAllArtists);
    static std::shared_ptr<RegroupResult> computeRegroup(RegroupCore& core, const RegroupRequest& request,
                                                       const std::atomic<quint64>* newest);
    void startRefresh(const QString& text, bool selectAllArtists);
    void publishRefresh(const RegroupRequest& request, std::shared_ptr<RegroupResult> result);
    void ensureFullGrouping();
    void setDebouncedSearchText(const QString& text);
    void setDiscoverShelfIfChanged(const QList<DiscoverAlbum>& albums, DiscoverTab tab);
    // What each album's card on the shelf shows: ID, name, artist, caption, picture, song count.
    QList<QStringList> discoverCards(const QList<DiscoverAlbum>& albums, DiscoverTab tab) const;
    void handleDiscoveryDataChange(const QString& key);
    void rebuildShelvesFromBestGrouping();
    void setAlbumBackTagContext(const std::optional<AlbumBackTagContext>& context);

    UserDefaults* m_defaults;
    UserCollectionsStore* m_collections;
    BrowseKeyCache m_cache; // main-thread lookups (discovery shelves rebuilt here)

    // The grouping engine and its key cache, used by the worker and by the synchronous paths
    // under the core's lock.
    std::shared_ptr<RegroupCore> m_core;
    QThreadPool m_regroupPool;
    std::shared_ptr<std::atomic<quint64>> m_regroupGeneration; // newest request; older ones are dropped
    std::optional<PendingRefresh> m_pending;
    quint64 m_tracksVersion = 1;   // bumped by every replaceTracks
    quint64 m_fullVersion = 0;     // tracks version m_fullGroups was made from
    quint64 m_discoverVersion = 0; // bumped whenever the shelves' inputs change
    QList<ArtistGroup> m_fullGroups;

    QList<LocalTrack> m_tracks;
    QString m_searchText;
    QString m_debouncedSearchText;
    QString m_selectedArtistKey = QStringLiteral("__discover__");
    QList<ArtistGroup> m_groupedTracks;
    GroupingSignature m_groupedSignature;
    ArtistGroup m_allArtistsGroup;
    GroupingSignature m_allArtistsSignature;
    QList<ArtistSidebarSection> m_sections;
    QStringList m_sectionsSignature;
    QList<DiscoverAlbum> m_recentlyAdded;
    QList<DiscoverAlbum> m_recentlyPlayed;
    QList<DiscoverAlbum> m_rediscover;
    std::array<QList<QStringList>, 3> m_shownDiscoverCards; // by DiscoverTab, as last announced
    DiscoverTab m_selectedDiscoverTab = DiscoverTab::recentlyAdded;
    DiscoverInputs m_discoverInputs;
    DashboardStats m_dashboardStats;
    std::optional<AlbumBackTagContext> m_albumBackTagContext;
    QString m_pendingAlbumScrollTarget;
    std::optional<QString> m_draggingPlaylistTrackPath;
    // The path map, built off the main thread after each change of the tracks.
    const TracksByPath& tracksByPath() const;
    void adoptTracksByPath(TracksByPath map) const;
    mutable TracksByPath m_tracksByPath;
    mutable QFuture<TracksByPath> m_tracksByPathFuture;
    mutable bool m_tracksByPathReady = true;
    quint64 m_tracksByPathRequest = 0;

    // The shared task slot: the debounce timer, and a posted regroup that runs even when a
    // later debounce replaced it.
    QTimer m_searchDebounce;
    QString m_pendingSearchText;
    QTimer m_regroupTimer;

    QThreadPool m_statsPool;
    std::shared_ptr<std::atomic<quint64>> m_statsGeneration;
};

} // namespace vireo
