/*
 * Puts one SQLite library database behind coroutine calls. A store comes from open() or
 * openBlocking(), which construct it and then have the executor's thread create m_db, so callers
 * receive it only once the database is open. After that each operation hands a lambda to
 * runOnExecutor, which queues it, runs it against m_db and translates SQLite's exceptions.
 * Arguments travel by value into the lambda, because it runs later and on another thread than the
 * caller's.
 */
#include "LocalLibraryStore.h"

#include "library/store/LibraryDatabase.h"
#include "platform/AppPaths.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <QDir>
#include <QFileInfo>

#include <atomic>

namespace vireo {

QString defaultDatabaseURL()
{
    return AppPaths::appDataPath(QStringLiteral("Library.sqlite"));
}

QString collectionsFileURL()
{
    return AppPaths::appDataPath(QStringLiteral("Collections.json"));
}

namespace {
// Numbering starts at 1, so a default LibraryChangeMarker, whose connection is 0, never equals one
// read from a store. Two stores on the same file get different numbers too, which keeps their
// markers from being compared as if they shared a connection.
std::atomic<quint64> nextStoreInstance{1};

DatabaseError toDatabaseError(const SQLite::Exception& e, const QString& context = {})
{
    const QString message = QString::fromUtf8(e.what());
    return DatabaseError(context.isEmpty() ? message : context + message, e.getErrorCode(), e.getExtendedErrorCode());
}
} // namespace

// Only SQLite::Exception is translated; other errors reach the co_await unchanged. The queued
// lambda holds a bare `this`, hence the rule that the store must outlive the awaited work. The
// return type is deduced, so this definition has to stay ahead of the members that call it.
template <typename F>
auto LocalLibraryStore::runOnExecutor(F work)
{
    return m_executor.run([this, work = std::move(work)]() mutable {
        // Dereferences m_db, so the open step must have succeeded before. Declared outside the
        // try, it stays alive until the work has returned or its error has been translated.
        LibraryDatabase::CommitCounting counting(*m_db);
        try {
            return work();
        } catch (const SQLite::Exception& e) {
            throw toDatabaseError(e);
        }
    });
}

// The path is made absolute once, so a later change of the working directory does not move the
// store. The backup folder is derived from m_databasePath, which must therefore stay declared
// before it: "/data/Library.sqlite" gives "/data/MetadataBackups".
LocalLibraryStore::LocalLibraryStore(const QString& databasePath)
    : m_databasePath(QFileInfo(databasePath).absoluteFilePath())
    , m_backupDirectory(QFileInfo(m_databasePath).absolutePath() + QStringLiteral("/MetadataBackups"))
    , m_instance(nextStoreInstance.fetch_add(1))
{
}

// Defaulted here because deleting m_db needs the complete LibraryDatabase type, which the header
// only declares.
LocalLibraryStore::~LocalLibraryStore() = default;

void LocalLibraryStore::openOnExecutorThread()
{
    // SQLite can create the database file but not its folder, so the folders come first.
    AppPaths::ensureDir(QFileInfo(m_databasePath).absolutePath());
    AppPaths::ensureDir(m_backupDirectory);
    try {
        m_db = std::make_unique<LibraryDatabase>(m_databasePath, m_backupDirectory);
    } catch (const SQLite::Exception& e) {
        throw toDatabaseError(e, QStringLiteral("Cannot open the library database \"%1\": ").arg(m_databasePath));
    }
}

// The shared_ptr in the coroutine's frame keeps `raw` valid while the executor works. If opening
// throws, the error leaves at the co_await and the caller gets no store.
QCoro::Task<std::shared_ptr<LocalLibraryStore>> LocalLibraryStore::open(QString databasePath)
{
    std::shared_ptr<LocalLibraryStore> store(new LocalLibraryStore(databasePath));
    LocalLibraryStore* raw = store.get();
    co_await store->m_executor.run([raw] { raw->openOnExecutorThread(); });
    co_return store;
}

std::shared_ptr<LocalLibraryStore> LocalLibraryStore::openBlocking(const QString& databasePath)
{
    std::shared_ptr<LocalLibraryStore> store(new LocalLibraryStore(databasePath));
    LocalLibraryStore* raw = store.get();
    store->m_executor.runBlocking([raw] { raw->openOnExecutorThread(); });
    return store;
}

QCoro::Task<LibrarySnapshot> LocalLibraryStore::loadLibrarySnapshot()
{
    return runOnExecutor([this] { return m_db->loadLibrarySnapshot(); });
}

QCoro::Task<LibraryChangeMarker> LocalLibraryStore::changeMarker()
{
    return runOnExecutor([this] {
        LibraryChangeMarker marker;
        marker.connection = m_instance;
        SQLite::Database& db = m_db->connection();
        // Its own statement, outside any transaction: it takes a fresh look at the file.
        SQLite::Statement version(db, "PRAGMA data_version");
        if (version.executeStep())
            marker.dataVersion = version.getColumn(0).getInt64();
        // A running total over the connection's life. A write here that changes 3 rows moves it
        // from, say, 10 to 13 while dataVersion stays put, so the two fields together cover both
        // sources of change.
        marker.ownChanges = sqlite3_total_changes64(db.getHandle());
        return marker;
    });
}

QCoro::Task<void> LocalLibraryStore::setTrackOverride(TrackOverrideChange change)
{
    return runOnExecutor([this, change = std::move(change)] { m_db->setTrackOverride(change); });
}

QCoro::Task<void> LocalLibraryStore::setAlbumOverride(AlbumOverrideChange change)
{
    return runOnExecutor([this, change = std::move(change)] { m_db->setAlbumOverride(change); });
}

QCoro::Task<void> LocalLibraryStore::setArtistOverrideForTracks(QStringList paths, QString artist)
{
    return runOnExecutor([this, paths = std::move(paths), artist = std::move(artist)] {
        m_db->setArtistOverrideForTracks(paths, artist);
    });
}

QCoro::Task<void> LocalLibraryStore::setAlbumOverrideForTracks(QStringList paths, QString album)
{
    return runOnExecutor([this, paths = std::move(paths), album = std::move(album)] {
        m_db->setAlbumOverrideForTracks(paths, album);
    });
}

QCoro::Task<void> LocalLibraryStore::setArtistNameOverride(QString artist, QString name)
{
    return runOnExecutor([this, artist = std::move(artist), name = std::move(name)] {
        m_db->setArtistNameOverride(artist, name);
    });
}

QCoro::Task<void> LocalLibraryStore::replaceScannedTracks(QString rootFolder, QList<LocalTrack> tracks)
{
    return runOnExecutor([this, rootFolder = std::move(rootFolder), tracks = std::move(tracks)] {
        m_db->replaceScannedTracks(rootFolder, tracks);
    });
}

QCoro::Task<void> LocalLibraryStore::saveScanCheckpoint(std::optional<QString> path)
{
    return runOnExecutor([this, path = std::move(path)] { m_db->saveScanCheckpoint(path); });
}

// The lambda's own return type decides what the task yields, so a check has to return its bool.
QCoro::Task<bool> LocalLibraryStore::hasLibraryRootChanged(QString rootFolder)
{
    return runOnExecutor([this, rootFolder = std::move(rootFolder)] { return m_db->hasLibraryRootChanged(rootFolder); });
}

QCoro::Task<bool> LocalLibraryStore::hasMissingTrackFiles(QString rootFolder)
{
    return runOnExecutor([this, rootFolder = std::move(rootFolder)] { return m_db->hasMissingTrackFiles(rootFolder); });
}

QCoro::Task<void> LocalLibraryStore::clearLibrarySelection()
{
    return runOnExecutor([this] { m_db->clearLibrarySelection(); });
}

QCoro::Task<void> LocalLibraryStore::verifyMetadataIntegrity()
{
    return runOnExecutor([this] { m_db->verifyMetadataIntegrity(); });
}

QCoro::Task<QString> LocalLibraryStore::createMetadataBackup(QString reason, bool automatic)
{
    return runOnExecutor([this, reason = std::move(reason), automatic] {
        return m_db->createMetadataBackup(reason, automatic);
    });
}

QCoro::Task<QStringList> LocalLibraryStore::listMetadataBackups()
{
    return runOnExecutor([this] { return m_db->listMetadataBackups(); });
}

QCoro::Task<void> LocalLibraryStore::pruneMetadataBackups()
{
    return runOnExecutor([this] { m_db->pruneMetadataBackups(); });
}

// Runs on the same serial executor as the rest, so no other operation of this store can fall in
// the middle of a restore.
QCoro::Task<void> LocalLibraryStore::restoreMetadataBackup(QString backupPath)
{
    return runOnExecutor([this, backupPath = std::move(backupPath)] { m_db->restoreMetadataBackup(backupPath); });
}

} // namespace vireo
