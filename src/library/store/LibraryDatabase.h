#pragma once
#include "library/store/LocalLibraryStore.h"

#include <memory>

namespace SQLite { class Database; }

namespace vireo {

// The store's synchronous core: one SQLite connection and the operations on it. Not
// thread-safe; LocalLibraryStore runs it on its serial executor and turns SQLite's exceptions
// (SQLite::Exception) into DatabaseError.
//
// Each operation runs as one transaction; called while the caller holds a transaction open on
// connection(), it runs as a savepoint inside it instead, so several operations can commit
// together.
class LibraryDatabase {
public:
    // Opens (creating the file when missing) with a busy time-out and runs the migrations.
    LibraryDatabase(const QString& databasePath, const QString& backupDirectory);
    ~LibraryDatabase();

    SQLite::Database& connection() { return *m_db; }

    LibrarySnapshot loadLibrarySnapshot();

    void setTrackOverride(const TrackOverrideChange& change);
    void setAlbumOverride(const AlbumOverrideChange& change);
    void setArtistOverrideForTracks(const QStringList& paths, const QString& artist);
    void setAlbumOverrideForTracks(const QStringList& paths, const QString& album);
    void setArtistNameOverride(const QString& artist, const QString& name);

    void replaceScannedTracks(const QString& rootFolder, const QList<LocalTrack>& tracks);
    void saveScanCheckpoint(const std::optional<QString>& path);
    bool hasLibraryRootChanged(const QString& rootFolder);
    bool hasMissingTrackFiles(const QString& rootFolder);
    void clearLibrarySelection();
    void verifyMetadataIntegrity();

    MetadataBackupPayload readMetadataBackupPayload(const QString& reason, bool automatic);
    void replaceAllMetadata(const MetadataBackupPayload& payload);
    QString createMetadataBackup(const QString& reason, bool automatic);
    QStringList listMetadataBackups();
    void pruneMetadataBackups();
    void restoreMetadataBackup(const QString& backupPath);

    static constexpr int kBusyTimeoutMs = 5000;
    static constexpr int kAutomaticBackupsKept = 30;
    static constexpr int kManualBackupsKept = 50;

private:
    std::unique_ptr<SQLite::Database> m_db;
    QString m_backupDirectory;
};

} // namespace vireo
