#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <optional>

class QIODevice;

namespace vireo {

// One `tracks` row. JSON keys are the column names.
struct BackupTrackRecord {
    QString path;
    QString title;
    QString artist;
    QString album;
    std::optional<qint64> albumYear;
    std::optional<qint64> discNumber;
    std::optional<qint64> discTotal;
    std::optional<qint64> trackNumber;
    QString folder;
    QString fileExtension;
    std::optional<qint64> fileSize;
    std::optional<qint64> durationSeconds;
    std::optional<QString> albumArtURL;

    friend bool operator==(const BackupTrackRecord&, const BackupTrackRecord&) = default;
};

// One `track_overrides` row.
struct BackupTrackOverrideRecord {
    QString path;
    std::optional<QString> artistOverride;
    std::optional<QString> albumOverride;
    std::optional<QString> titleOverride;
    std::optional<qint64> trackNumberOverride;

    friend bool operator==(const BackupTrackOverrideRecord&, const BackupTrackOverrideRecord&) = default;
};

// One `album_overrides` row.
struct BackupAlbumOverrideRecord {
    QString artistKey;
    QString albumKey;
    std::optional<QString> albumNameOverride;
    std::optional<qint64> albumYearOverride;
    std::optional<QString> albumArtURLOverride;

    friend bool operator==(const BackupAlbumOverrideRecord&, const BackupAlbumOverrideRecord&) = default;
};

// One `artist_name_overrides` row.
struct BackupArtistNameOverrideRecord {
    QString artistKey;
    QString artistNameOverride;

    friend bool operator==(const BackupArtistNameOverrideRecord&, const BackupArtistNameOverrideRecord&) = default;
};

// The whole metadata state: the five library tables and the collections file's text.
struct MetadataBackupPayload {
    qint64 schemaVersion = 1;
    QDateTime createdAt;                        // written as milliseconds since 1970
    QString reason;
    bool automatic = false;
    std::optional<QString> selectedFolderPath;
    QMap<QString, QString> settings;
    QList<BackupTrackRecord> tracks;
    QList<BackupTrackOverrideRecord> trackOverrides;
    QList<BackupAlbumOverrideRecord> albumOverrides;
    std::optional<QList<BackupArtistNameOverrideRecord>> artistNameOverrides;  // absent means none
    std::optional<QString> collectionsJSON;
    // The tracks still owed their web look-ups when the backup was taken (the `pending_lookups`
    // rows), so a restore owes them again; absent in older backups.
    std::optional<QList<BackupTrackRecord>> pendingLookups;

    friend bool operator==(const MetadataBackupPayload&, const MetadataBackupPayload&) = default;
};

QJsonObject toJson(const BackupTrackRecord& record);
QJsonObject toJson(const BackupTrackOverrideRecord& record);
QJsonObject toJson(const BackupAlbumOverrideRecord& record);
QJsonObject toJson(const BackupArtistNameOverrideRecord& record);
QJsonObject toJson(const MetadataBackupPayload& payload);

// UTF-8 JSON, pretty-printed, keys sorted, absent values left out, written to out in pieces as it
// is made, so a large library's is never whole in memory. A failed write is the device's to report.
void writeMetadataBackup(const MetadataBackupPayload& payload, QIODevice& out);

// Strict reading: a missing required key, a null where a value is required or a value of the
// wrong JSON type rejects the whole document with a VireoError naming the offending key.
// Unknown keys are ignored.
MetadataBackupPayload decodeMetadataBackup(const QByteArray& json);

} // namespace vireo
