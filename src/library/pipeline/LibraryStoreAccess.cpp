/*
 * Opens the library database on a serial executor and supplies the larger writes that take the
 * open database by reference. The saves undo a failure in two ways: the small one relies on its
 * transaction rolling back, while the whole-library one commits first, checks afterwards and goes
 * back to a backup plus copies of the side data read before the write. SQLite's exceptions leave
 * these functions as DatabaseError, and other exceptions pass through unchanged. Choosing a backup
 * only reads: it compares decoded backup files with the current content and leaves the restoring
 * to its caller.
 */
#include "library/pipeline/LibraryStoreAccess.h"
#include "library/store/StoreErrors.h"
#include "platform/AppPaths.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Transaction.h>

#include <QFile>
#include <QFileInfo>

namespace vireo {

namespace {

DatabaseError databaseError(const SQLite::Exception& e)
{
    // Both codes are kept because the extended one is finer: SQLITE_BUSY is 5, while
    // SQLITE_BUSY_SNAPSHOT is 517, which is 5 + 2 * 256.
    return DatabaseError(QString::fromUtf8(e.what()), e.getErrorCode(), e.getExtendedErrorCode());
}

// Runs store work, turning SQLite's exceptions into the store's own error type.
template <typename F>
auto translated(F&& work)
{
    try {
        return work();
    } catch (const SQLite::Exception& e) {
        throw databaseError(e);
    }
}

// Only the fields compared here decide. An absent list of artist names or absent collections count
// as empty ones, so a backup lacking them still equals a library that has none.
bool sameLibraryContent(const MetadataBackupPayload& a, const MetadataBackupPayload& b)
{
    using Names = QList<BackupArtistNameOverrideRecord>;
    return a.selectedFolderPath == b.selectedFolderPath && a.settings == b.settings && a.tracks == b.tracks
        && a.trackOverrides == b.trackOverrides && a.albumOverrides == b.albumOverrides
        && a.artistNameOverrides.value_or(Names()) == b.artistNameOverrides.value_or(Names())
        && a.collectionsJSON.value_or(QString()) == b.collectionsJSON.value_or(QString());
}

} // namespace

BackupToRestore chooseBackupToRestore(LibraryDatabase& db, const QStringList& newestFirst)
{
    BackupToRestore choice;
    // Without candidates the answer is NoneDiffers, and the database is not read.
    if (newestFirst.isEmpty())
        return choice;
    const MetadataBackupPayload current = translated([&] { return db.readMetadataBackupPayload(QString(), true); });
    for (const QString& path : newestFirst) {
        QFile file(path);
        // A file that cannot be opened or decoded ends the search at once; older backups are not
        // tried in its place.
        if (!file.open(QIODevice::ReadOnly))
            return {BackupToRestore::Chosen, path};
        MetadataBackupPayload stored;
        try {
            stored = decodeMetadataBackup(file.readAll());
        } catch (...) {
            return {BackupToRestore::Chosen, path};
        }
        if (sameLibraryContent(stored, current))
            continue;
        // With backups A (same as now), B (no tracks) and C (other tracks), A is skipped, B sets
        // OnlyEmptyDiffers and C is returned as Chosen. Without C the result stays
        // OnlyEmptyDiffers with no path. When the current library has no tracks either, B itself
        // can be chosen.
        if (stored.tracks.isEmpty() && !current.tracks.isEmpty()) {
            choice.outcome = BackupToRestore::OnlyEmptyDiffers;
            continue;
        }
        return {BackupToRestore::Chosen, path};
    }
    return choice;
}

// The path is made absolute first, and the backup folder is derived from that member, so
// m_databasePath must stay declared before m_backupDirectory. For "/music/lib.db" the backups go
// to "/music/MetadataBackups".
LibraryStoreAccess::LibraryStoreAccess(const QString& databasePath)
    : m_databasePath(QFileInfo(databasePath).absoluteFilePath())
    , m_backupDirectory(QFileInfo(m_databasePath).absolutePath() + QStringLiteral("/MetadataBackups"))
{
}

LibraryStoreAccess::~LibraryStoreAccess() = default;

QCoro::Task<std::shared_ptr<LibraryStoreAccess>> LibraryStoreAccess::open(QString databasePath)
{
    // The constructor is private, so std::make_shared could not call it. This shared_ptr lives in
    // the coroutine's frame and keeps the raw pointer below valid until the executor has finished.
    std::shared_ptr<LibraryStoreAccess> access(new LibraryStoreAccess(databasePath));
    LibraryStoreAccess* raw = access.get();
    co_await access->m_executor.run([raw] {
        // The folders come first because SQLite creates a missing database file but not a missing
        // directory.
        AppPaths::ensureDir(QFileInfo(raw->m_databasePath).absolutePath());
        AppPaths::ensureDir(raw->m_backupDirectory);
        // Caught here instead of through translated() so that the message can name the path. The
        // object is handed out only after m_db is set, which run() relies on when it dereferences
        // it.
        try {
            raw->m_db = std::make_unique<LibraryDatabase>(raw->m_databasePath, raw->m_backupDirectory);
        } catch (const SQLite::Exception& e) {
            throw DatabaseError(QStringLiteral("Cannot open the library database \"%1\": %2")
                                    .arg(raw->m_databasePath, QString::fromUtf8(e.what())),
                                e.getErrorCode(), e.getExtendedErrorCode());
        }
    });
    co_return access;
}

void saveFoundTrackRows(LibraryDatabase& db, LibraryDatabase::TrackRowChanges& changes, const QStringList& settled,
                        const std::optional<QString>& scanRoot, const std::function<void()>& extraCheck)
{
    translated([&] {
        // IMMEDIATE takes the write lock at the start, so a database locked by another writer
        // fails here and not between two writes. Leaving the scope without commit() rolls
        // everything back.
        SQLite::Transaction transaction(db.connection(), SQLite::TransactionBehavior::IMMEDIATE);
        db.writeTrackRows(changes);
        db.removePendingLookups(settled);
        if (scanRoot)
            db.storeScanTimes(*scanRoot);
        // This must stay before the commit: an exception from it is what makes the transaction
        // roll back.
        if (extraCheck)
            extraCheck();
        transaction.commit();
    });
}

void saveTrackRowsWithBackup(LibraryDatabase& db, LibraryDatabase::TrackRowChanges& changes, const QString& folder,
                             const QString& reason, const PendingLookupsChange& pending,
                             const std::function<void()>& extraCheck, bool asScan, const QString& backupTaken)
{
    // Taken outside the try block, so a failed backup leaves the function without starting a
    // restore.
    const QString backup =
        backupTaken.isEmpty() ? translated([&] { return db.createMetadataBackup(reason, true); }) : backupTaken;
    // Each copy is read only when this save may change that data. In the handler below an empty
    // optional therefore means "not touched, leave it alone", which differs from a copy that holds
    // an empty list.
    std::optional<QList<LocalTrack>> pendingBefore;
    std::optional<QStringList> tagReadsBefore;
    std::optional<FileStamps> stampsBefore;
    std::optional<QHash<QString, LocalTrack>> readsBefore;
    try {
        translated([&] {
            if (!pending.isEmpty())
                pendingBefore = db.loadPendingLookups();
            if (pending.tagReadsReplaceWith)
                tagReadsBefore = db.loadPendingTagReads();
            if (pending.fileStamps)
                stampsBefore = db.loadFileStamps();
            if (!changes.added.isEmpty() || !changes.readAgain.isEmpty() || !changes.removed.isEmpty())
                readsBefore = db.loadFileReads();
            SQLite::Transaction transaction(db.connection(), SQLite::TransactionBehavior::IMMEDIATE);
            if (asScan) {
                db.storeLibraryFolder(folder);
                db.storeScanTimes(folder);
            }
            db.writeTrackRows(changes);
            if (pending.replaceWith)
                db.replacePendingLookups(*pending.replaceWith);
            db.removePendingLookups(pending.remove);
            if (pending.tagReadsReplaceWith)
                db.replacePendingTagReads(*pending.tagReadsReplaceWith);
            if (pending.fileStamps)
                db.recordFileStamps(*pending.fileStamps);
            transaction.commit();
            // The check reads what was committed, so the transaction can no longer undo a failure;
            // from here on only the restore in the handler can.
            db.verifyMetadataIntegrity();
            if (extraCheck)
                extraCheck();
        });
    } catch (...) {
        try {
            translated([&] {
                db.restoreMetadataBackup(backup);
                if (pendingBefore)
                    db.replacePendingLookups(*pendingBefore);
                if (tagReadsBefore)
                    db.replacePendingTagReads(*tagReadsBefore);
                // Stamps or reads of files whose new reads are not stored would hide the change.
                if (stampsBefore)
                    db.replaceFileStamps(*stampsBefore);
                if (readsBefore)
                    db.replaceFileReads(*readsBefore);
            });
        } catch (...) {
            // the write's or the check's error is the one to report
        }
        // The inner handler has ended by now, so this rethrows the outer exception even when the
        // restore failed too.
        throw;
    }
}

void saveAlbumOverrideRows(LibraryDatabase& db, const AlbumOverrideChange& change, const QStringList& trackPaths)
{
    // No transaction is opened here; storing all or nothing is left to saveAlbumEdit, and only the
    // error type is changed.
    translated([&] { db.saveAlbumEdit(change, trackPaths); });
}

void saveArtistOverrideRows(LibraryDatabase& db, const QString& artistKey, const QString& name,
                            const QStringList& trackPaths)
{
    translated([&] { db.renameArtist(artistKey, name, trackPaths); });
}

} // namespace vireo
