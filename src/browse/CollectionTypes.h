#pragma once
#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

namespace vireo {

// A named set of albums. `albumIDs` hold album IDs without the all-artists prefix; after
// normalisation they are unique and in ascending code-point order.
struct AlbumTagCollection {
    QString id; // lower-case UUID text, unique among tags
    QString name;
    QStringList albumIDs;

    friend bool operator==(const AlbumTagCollection&, const AlbumTagCollection&) = default;
};

// A named, ordered list of songs by standardised absolute file path, without duplicates.
struct TrackPlaylist {
    QString id; // lower-case UUID text, unique among playlists
    QString name;
    QStringList trackPaths;

    friend bool operator==(const TrackPlaylist&, const TrackPlaylist&) = default;
};

// The document "Collections.json".
struct UserCollectionsPayload {
    qint64 schemaVersion = 1;
    QDateTime updatedAt; // time of the last save (UTC)
    QList<AlbumTagCollection> tags;
    QList<TrackPlaylist> playlists;

    friend bool operator==(const UserCollectionsPayload&, const UserCollectionsPayload&) = default;
};

// The part of a payload that change detection compares.
struct UserCollectionsIdentity {
    QList<AlbumTagCollection> tags;
    QList<TrackPlaylist> playlists;

    friend bool operator==(const UserCollectionsIdentity&, const UserCollectionsIdentity&) = default;
};

// User-defaults keys of the mirror.
inline constexpr const char* kAlbumTagsDefaultsKey = "mac.collections.albumTags";
inline constexpr const char* kPlaylistsDefaultsKey = "mac.collections.playlists";

} // namespace vireo

Q_DECLARE_METATYPE(vireo::AlbumTagCollection)
Q_DECLARE_METATYPE(vireo::TrackPlaylist)
Q_DECLARE_METATYPE(vireo::UserCollectionsPayload)
