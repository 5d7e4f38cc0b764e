#pragma once
#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace vireo {

// JSON records of the library API. Keys equal the field names, absent optionals are left out
// (never null), documents are pretty-printed with sorted keys. Readers fail on a missing, null
// or mistyped required key and ignore unknown keys.

struct LibraryTrack {
    QString title;
    QString artist;
    QString album;
    std::optional<qint64> albumYear;
    std::optional<qint64> discNumber;
    std::optional<qint64> discTotal;
    std::optional<qint64> trackNumber;
    std::optional<QString> albumArtURL;
    QString folder;
    QString fileExtension;
    std::optional<qint64> fileSize;
    std::optional<qint64> durationSeconds;
    QString path;
    std::optional<QString> streamURL;
    friend bool operator==(const LibraryTrack&, const LibraryTrack&) = default;
};

struct LibraryAlbumGroup {
    QString id;
    QString artistID;
    QString artist;
    QString album;
    std::optional<qint64> albumYear;
    std::optional<QString> albumArtURL;
    QStringList trackPaths;
    friend bool operator==(const LibraryAlbumGroup&, const LibraryAlbumGroup&) = default;
};

struct LibraryAlbumTagCollection {
    QString id;
    QString name;
    QStringList albumIDs;
    friend bool operator==(const LibraryAlbumTagCollection&, const LibraryAlbumTagCollection&) = default;
};

struct LibraryTrackPlaylist {
    QString id;
    QString name;
    QStringList trackPaths;
    friend bool operator==(const LibraryTrackPlaylist&, const LibraryTrackPlaylist&) = default;
};

struct LibraryCollectionsPayload {
    QList<LibraryAlbumTagCollection> tags;
    QList<LibraryTrackPlaylist> playlists;
    friend bool operator==(const LibraryCollectionsPayload&, const LibraryCollectionsPayload&) = default;
};

// The collections file as the server reads it (only its two lists).
struct StoredUserCollectionsPayload {
    std::optional<QList<LibraryAlbumTagCollection>> tags;
    std::optional<QList<LibraryTrackPlaylist>> playlists;
};

struct LibraryPayload {
    QString libraryName;
    std::optional<QString> selectedFolder;
    std::optional<QString> lastScanCompletedAt;
    qint64 trackCount = 0;
    QList<LibraryTrack> tracks;
    QList<LibraryAlbumGroup> albumGroups;
    QStringList recentDiscoveryAlbumIDs;
    LibraryCollectionsPayload collections;
};

struct LibraryVersionPayload {
    std::optional<QString> lastScanCompletedAt;
    qint64 trackCount = 0;
};

struct ListeningHistoryEvent {
    QString id;
    QString eventType;
    QString trackPath;
    QString title;
    QString artist;
    QString album;
    QString albumID;
    std::optional<qint64> albumYear;
    std::optional<qint64> discNumber;
    std::optional<qint64> discTotal;
    std::optional<qint64> trackNumber;
    std::optional<double> positionSeconds;
    std::optional<qint64> durationSeconds;
    std::optional<QString> source;
    QString occurredAt;
    friend bool operator==(const ListeningHistoryEvent&, const ListeningHistoryEvent&) = default;
};

struct ListeningHistoryEventRequest {
    QString eventType;
    QString trackPath;
    std::optional<double> positionSeconds;
    std::optional<qint64> durationSeconds;
    std::optional<QString> source;
    std::optional<QString> occurredAt;
};

struct ListeningHistoryAlbumSummary {
    QString albumID;
    QString artist;
    QString album;
    std::optional<qint64> albumYear;
    std::optional<QString> lastPlayedAt;
    qint64 playCount = 0;
    qint64 completedTrackCount = 0;
    friend bool operator==(const ListeningHistoryAlbumSummary&, const ListeningHistoryAlbumSummary&) = default;
};

struct ListeningHistoryResumeAlbum {
    QString albumID;
    QString artist;
    QString album;
    std::optional<qint64> albumYear;
    QString trackPath;
    QString title;
    double positionSeconds = 0;
    QString updatedAt;
    friend bool operator==(const ListeningHistoryResumeAlbum&, const ListeningHistoryResumeAlbum&) = default;
};

struct ListeningHistoryPayload {
    QList<ListeningHistoryEvent> recentEvents;     // newest first
    QList<ListeningHistoryAlbumSummary> albumSummaries;
    std::optional<ListeningHistoryResumeAlbum> resumeAlbum;
};

// The main window's form of an album summary.
struct LocalListeningHistoryAlbumSummary {
    QString albumID;
    std::optional<QString> lastPlayedAt;
    qint64 playCount = 0;
    qint64 completedTrackCount = 0;
    friend bool operator==(const LocalListeningHistoryAlbumSummary&, const LocalListeningHistoryAlbumSummary&) = default;
};

QJsonObject toJson(const LibraryTrack& value);
QJsonObject toJson(const LibraryAlbumGroup& value);
QJsonObject toJson(const LibraryAlbumTagCollection& value);
QJsonObject toJson(const LibraryTrackPlaylist& value);
QJsonObject toJson(const LibraryCollectionsPayload& value);
QJsonObject toJson(const LibraryPayload& value);
QJsonObject toJson(const LibraryVersionPayload& value);
QJsonObject toJson(const ListeningHistoryEvent& value);
QJsonObject toJson(const ListeningHistoryAlbumSummary& value);
QJsonObject toJson(const ListeningHistoryResumeAlbum& value);
QJsonObject toJson(const ListeningHistoryPayload& value);

std::optional<LibraryAlbumTagCollection> tagCollectionFromJson(const QJsonValue& value);
std::optional<LibraryTrackPlaylist> trackPlaylistFromJson(const QJsonValue& value);
std::optional<StoredUserCollectionsPayload> storedCollectionsFromJson(const QByteArray& bytes);
std::optional<ListeningHistoryEvent> historyEventFromJson(const QJsonValue& value);
std::optional<ListeningHistoryEventRequest> historyEventRequestFromJson(const QByteArray& bytes);

// The /library document written straight to bytes (same layout and key order as encodeJson of
// toJson, much faster for large libraries).
QByteArray encodeLibraryPayload(const LibraryPayload& payload);
// The same document with its tracks made one at a time: `nextTrack` fills in the next one and
// returns false when there are no more (payload.tracks is not read), so a large library is never
// held as client records. `trackCount` sizes the buffer.
QByteArray encodeLibraryPayload(const LibraryPayload& payload, qsizetype trackCount,
                                const std::function<bool(LibraryTrack&)>& nextTrack);

// Pretty-printed UTF-8 document with sorted keys.
QByteArray encodeJson(const QJsonObject& object);
QByteArray encodeJson(const QJsonArray& array);

} // namespace vireo
