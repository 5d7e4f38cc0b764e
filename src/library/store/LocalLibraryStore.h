#pragma once
#include "library/store/LocalTrack.h"
#include "library/store/MetadataBackup.h"
#include "library/store/StoreErrors.h"
#include "platform/SerialExecutor.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace vireo {

class LibraryDatabase;

// "Library.sqlite" in the application data folder (a path; nothing is created).
QString defaultDatabaseURL();

// "Collections.json" in the application data folder (a path; nothing is created or checked).
QString collectionsFileURL();

// Content modification time of a folder in seconds since 1970. Throws VireoError when the
// folder cannot be read (for one, when it does not exist).
std::optional<double> rootFolderModificationTime(const QString& folderPath);

// Changes to the override row of one track. Texts: absent keeps the stored value, present is
// trimmed and empty clears. The track number is only touched when `trackNumberGiven`; then an
// absent number clears it.
struct TrackOverrideChange {
    QString path;
    std::optional<QString> artist;
    std::optional<QString> album;
    std::optional<QString> title;
    bool trackNumberGiven = false;
    std::optional<qint64> trackNumber;
};

// Changes to the override row of one album, found by the names it is known by (keys are
// derived from them). Same rules as TrackOverrideChange.
struct AlbumOverrideChange {
    QString artist;
    QString album;
    std::optional<QString> albumName;
    bool yearGiven = false;
    std::optional<qint64> year;
    bool artURLGiven = false;
    std::optional<QString> artURL;
};

// Where a connection's view of the database stands. Equal markers from one store mean nothing
// was committed in between, neither by another connection nor by this one.
struct LibraryChangeMarker {
    quint64 connection = 0;   // this store instance, unique in the process
    qint64 dataVersion = 0;   // PRAGMA data_version: moves on other connections' commits
    qint64 ownChanges = 0;    // rows this connection changed; data_version misses those
    friend bool operator==(const LibraryChangeMarker&, const LibraryChangeMarker&) = default;
};

// The library database. Every operation runs on the store's own serial executor, one at a
// time, as one SQLite transaction, so callers never block their thread on SQLite. Failures are
// rethrown at the co_await: DatabaseError (SQLite's message), LocalLibraryStoreError (the
// integrity check) or VireoError (files and folders, backup decoding).
//
// Hold it in a shared_ptr and keep it for as long as any awaited operation may run.
class LocalLibraryStore {
public:
    // Creates the database's folder and "MetadataBackups" next to it, opens the connection
    // (with a busy time-out, so the other store's work waits instead of failing) and runs the
    // migrations. Throws on failure; nothing stored is changed then.
    static QCoro::Task<std::shared_ptr<LocalLibraryStore>> open(QString databasePath = defaultDatabaseURL());
    // The same, blocking the calling thread (start-up paths and tools).
    static std::shared_ptr<LocalLibraryStore> openBlocking(const QString& databasePath = defaultDatabaseURL());

    ~LocalLibraryStore();
    LocalLibraryStore(const LocalLibraryStore&) = delete;
    LocalLibraryStore& operator=(const LocalLibraryStore&) = delete;

    const QString& databasePath() const { return m_databasePath; }
    const QString& backupDirectory() const { return m_backupDirectory; }

    // Snapshot: settings facts, every track in query order, overrides applied.
    QCoro::Task<LibrarySnapshot> loadLibrarySnapshot();
    // A cheap marker of the database as this connection sees it now. A snapshot loaded after
    // reading a marker is at least as new as the database was then; while later markers equal
    // it, that snapshot is still current.
    QCoro::Task<LibraryChangeMarker> changeMarker();

    // Override writes (each one write transaction).
    QCoro::Task<void> setTrackOverride(TrackOverrideChange change);
    QCoro::Task<void> setAlbumOverride(AlbumOverrideChange change);
    QCoro::Task<void> setArtistOverrideForTracks(QStringList paths, QString artist);
    QCoro::Task<void> setAlbumOverrideForTracks(QStringList paths, QString album);
    QCoro::Task<void> setArtistNameOverride(QString artist, QString name);

    // Scan results, change detection and integrity.
    QCoro::Task<void> replaceScannedTracks(QString rootFolder, QList<LocalTrack> tracks);
    QCoro::Task<void> saveScanCheckpoint(std::optional<QString> path);
    QCoro::Task<bool> hasLibraryRootChanged(QString rootFolder);
    QCoro::Task<bool> hasMissingTrackFiles(QString rootFolder);
    QCoro::Task<void> clearLibrarySelection();
    QCoro::Task<void> verifyMetadataIntegrity();

    // Metadata backups in backupDirectory(). Results are file paths.
    QCoro::Task<QString> createMetadataBackup(QString reason, bool automatic);
    QCoro::Task<QStringList> listMetadataBackups();   // newest first
    QCoro::Task<void> pruneMetadataBackups();         // keeps 30 automatic and 50 manual
    QCoro::Task<void> restoreMetadataBackup(QString backupPath);

private:
    explicit LocalLibraryStore(const QString& databasePath);
    void openOnExecutorThread();

    template <typename F>
    auto runOnExecutor(F work);

    QString m_databasePath;
    QString m_backupDirectory;
    quint64 m_instance = 0;
    std::unique_ptr<LibraryDatabase> m_db;  // used on the executor's thread only
    SerialExecutor m_executor;              // last: finishes queued work before m_db goes
};

} // namespace vireo
