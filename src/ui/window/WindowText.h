#pragma once
#include "browse/BrowseTypes.h"
#include "browse/CollectionTypes.h"
#include "server/LocalHTTPServerService.h"

#include <QDateTime>
#include <QList>
#include <QLocale>
#include <QString>
#include <optional>

namespace vireo {

// ---- selection keys ----
inline constexpr const char* kHomeKey = "__home__";
inline constexpr const char* kDiscoverKey = "__discover__";
inline constexpr const char* kTagsKey = "__tags__";
inline constexpr const char* kPlaylistsKey = "__playlists__";
inline constexpr const char* kTagKeyPrefix = "__tag__";
inline constexpr const char* kPlaylistKeyPrefix = "__playlist__";

QString tagSelectionKey(const QString& tagID);
// Keys of fixed pages, tags and playlists, which a regroup never replaces.
bool isReservedSelectionKey(const QString& key);
// The repaired selection: unchanged, "__discover__" for none, or the first group's key for an
// artist key that no group has. An empty text stands for none.
QString validSelectionKey(const QString& key, const QList<ArtistGroup>& groups);

// ---- page router ----
enum class DetailPage { search, home, discover, allArtists, tags, playlists, tag, playlist, artist, noArtist };
QString detailPageName(DetailPage page);

bool hasActiveSearch(const QString& searchText, const QString& debouncedSearchText);
std::optional<AlbumTagCollection> selectedAlbumTag(const QString& key, const QList<AlbumTagCollection>& tags);
std::optional<TrackPlaylist> selectedPlaylist(const QString& key, const QList<TrackPlaylist>& playlists);
// The group with that key, else the first group; none only without groups.
std::optional<ArtistGroup> selectedArtistGroup(const QString& key, const QList<ArtistGroup>& groups);

struct DetailRouteInputs {
    QString searchText;
    QString debouncedSearchText;
    QString selectedArtistKey;
    const QList<AlbumTagCollection>* albumTags = nullptr;
    const QList<TrackPlaylist>* playlists = nullptr;
    const QList<ArtistGroup>* groups = nullptr;
};
DetailPage resolveDetailPage(const DetailRouteInputs& inputs);

// ---- durations and counts ----
// "m:ss" below an hour, "h:mm:ss" from an hour on.
QString formatDurationText(qint64 seconds);
// A song row's length: "m:ss" with unbounded minutes; "--:--" when unknown or below 1 s.
QString trackDurationText(std::optional<qint64> seconds);
// "12 songs • 1999 • 47:05" (year and total only when known).
QString albumDetailLine(const AlbumGroup& album);
// "1 album, 12 songs".
QString artistCountsLine(qint64 albums, qint64 songs);
// A tagged album's line under its name: "<artist> • 12 songs • 1999 • 47:05".
QString taggedAlbumDetailLine(const QString& artistName, const AlbumGroup& album);
// A song menu's row for a playlist: "Add to <name>", or "In <name> ✓" when the song is in it.
QString playlistMenuTitle(const QString& playlistName, bool holdsTheSong);
// The artist page's way back to the tag it was opened from: "Back to <tag>".
QString backToTagTitle(const QString& tagName);
// Sections of an album's songs: one headerless "single" or one headed section per disc.
QList<TrackDiscSection> makeDiscSections(const QList<LocalTrack>& tracks);
// The album ID an artist page card uses for tags and play history.
QString artistPageAlbumID(const QString& groupKey, const QString& albumKey);
// A number with the locale's digit grouping.
QString localeGrouped(qint64 value, const QLocale& locale = QLocale());

// ---- onboarding ----
QString libraryFolderRequiredDescription(const QString& prompt);

// ---- home dashboard ----
struct DashboardInputs {
    std::optional<QString> selectedFolder;
    bool hasBaseURL = false;
    bool cloudStreamingEnabled = true;
    CloudTunnelStatus tunnelStatus = CloudTunnelStatus::disconnected;
    qint64 connectedDeviceCount = 0;
    qint64 activeListenerCount = 0;
    std::optional<QDateTime> lastScanCompletedAt;
    bool isScanning = false;
    QString scanProgressMessage;
    qint64 trackCount = 0;
    DashboardStats stats;
    QString libraryName;
};

struct HealthSummary {
    bool isHealthy = false;
    QString message;
};

// Accents are named; the view maps them to its palette ("teal", "orange", "red", "grey").
struct StatusCardInfo {
    QString title;
    QString value;
    QString detail;
    QString systemImage;
    QString accent;
};

struct HealthRowInfo {
    QString label;
    QString value;
    bool isGood = false;
};

QString cloudTunnelStatusLabel(CloudTunnelStatus status);
QString cloudStatusAccent(CloudTunnelStatus status);
HealthSummary libraryHealthSummary(const DashboardInputs& inputs);
QString libraryDisplayName(const QString& libraryName);
QString lastScanText(const std::optional<QDateTime>& when, const QDateTime& now = QDateTime::currentDateTime(),
                     const QLocale& locale = QLocale());
QList<StatusCardInfo> dashboardStatusCards(const DashboardInputs& inputs,
                                           const QDateTime& now = QDateTime::currentDateTime(),
                                           const QLocale& locale = QLocale());
QList<HealthRowInfo> connectionHealthRows(const DashboardInputs& inputs, const QLocale& locale = QLocale());

// ---- Discover page ----
struct DiscoverShelfInfo {
    DiscoverTab tab;
    QString eyebrow;
    QString title;
    QString emptyMessage;
};
QList<DiscoverShelfInfo> discoverShelfInfos();
// The common width of the page's blocks for the shelves' album counts and the detail width.
double discoverShelfWidth(const QList<qsizetype>& albumCounts, double detailWidth);

} // namespace vireo
