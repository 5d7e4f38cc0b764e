#pragma once
#include "library/store/LocalTrack.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <optional>

namespace vireo {

// Key of the synthetic group whose page lists every album of the library.
inline constexpr const char* kAllArtistsKey = "__all_artists__";
// Prefix that album IDs formed on the all-artists page carry; stripped before storing.
inline constexpr const char* kAllArtistsAlbumIDPrefix = "__all_artists__|";

// One album of an artist in the browser.
struct AlbumGroup {
    // Inside an ordinary artist group: the album key. Inside the all-artists group: the album
    // ID (artist key, "|", album key).
    QString key;
    QString album;                              // display name
    std::optional<qint64> albumYear;            // largest year among the tracks
    std::optional<qint64> totalDurationSeconds; // absent when unknown or below 1
    QList<LocalTrack> tracks;                   // library order

    friend bool operator==(const AlbumGroup&, const AlbumGroup&) = default;
};

// One artist of the browser; "__all_artists__" / "All" for the synthetic group.
struct ArtistGroup {
    QString key;
    QString artist; // display name
    QList<AlbumGroup> albums;

    friend bool operator==(const ArtistGroup&, const ArtistGroup&) = default;
};

// One disc block of an album page.
struct TrackDiscSection {
    QString id;    // "disc-<n>" or "single"
    QString title; // "Disc <n>" or empty
    bool shouldShowHeader = false;
    QList<LocalTrack> tracks;

    friend bool operator==(const TrackDiscSection&, const TrackDiscSection&) = default;
};

// One letter block of the artist sidebar.
struct ArtistSidebarSection {
    QString letter; // "A".."Z" or "#"
    QList<ArtistGroup> artists;

    friend bool operator==(const ArtistSidebarSection&, const ArtistSidebarSection&) = default;
};

// The three shelves of the Discover page, in display order.
enum class DiscoverTab { recentlyAdded, recentlyPlayed, rediscover };

// "recentlyAdded", "recentlyPlayed", "rediscover".
QString discoverTabRawValue(DiscoverTab tab);
std::optional<DiscoverTab> discoverTabFromRawValue(const QString& raw);
QList<DiscoverTab> allDiscoverTabs();

// One album card of a discovery shelf.
struct DiscoverAlbum {
    QString id;        // artist key, "|", album key
    QString artistKey;
    QString artistName;
    AlbumGroup album;

    friend bool operator==(const DiscoverAlbum&, const DiscoverAlbum&) = default;
};

// The home dashboard's figures; all 0 before the first computation.
struct DashboardStats {
    qint64 albumCount = 0;
    qint64 missingArtworkAlbumCount = 0;
    qint64 incompleteMetadataTrackCount = 0;

    friend bool operator==(const DashboardStats&, const DashboardStats&) = default;
};

// One album shown on a tag's page.
struct TaggedAlbumItem {
    QString id;      // album ID
    QString albumID; // same album ID
    QString artistKey;
    QString artistName;
    AlbumGroup album;

    friend bool operator==(const TaggedAlbumItem&, const TaggedAlbumItem&) = default;
};

// One tag or playlist hit of the window's search.
struct CollectionSearchResult {
    QString id;
    QString name;
    QString subtitle;
    QString systemImage;
    QString selectionKey;

    friend bool operator==(const CollectionSearchResult&, const CollectionSearchResult&) = default;
};

// The tag page an album was opened from.
struct AlbumBackTagContext {
    QString tagID;
    QString tagName;
    QString artistKey;

    friend bool operator==(const AlbumBackTagContext&, const AlbumBackTagContext&) = default;
};

} // namespace vireo

Q_DECLARE_METATYPE(vireo::AlbumGroup)
Q_DECLARE_METATYPE(vireo::ArtistGroup)
Q_DECLARE_METATYPE(vireo::ArtistSidebarSection)
Q_DECLARE_METATYPE(vireo::DiscoverTab)
Q_DECLARE_METATYPE(vireo::DiscoverAlbum)
Q_DECLARE_METATYPE(vireo::DashboardStats)
Q_DECLARE_METATYPE(vireo::AlbumBackTagContext)
