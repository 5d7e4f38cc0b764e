#pragma once
#include "library/store/LibraryDatabase.h"
#include "library/store/LocalLibraryStore.h"
#include "library/store/StoreErrors.h"
#include "platform/SerialExecutor.h"

#include <SQLiteCpp/Exception.h>

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <memory>
#include <type_traits>

namespace vireo {

// The library model's connection to the library database: the store's synchronous core on a
// serial executor of its own. Besides single store operations it runs composite work in one
// uninterrupted stretch (the guarded save, an edit's two override writes in one transaction),
// which the one-operation-per-call store interface cannot.
class LibraryStoreAccess {
public:
    // Creates the database's folder and its "MetadataBackups" folder, opens the database and runs
    // the migrations, off the calling thread. Throws the opening error.
    static QCoro::Task<std::shared_ptr<LibraryStoreAccess>> open(QString databasePath = defaultDatabaseURL());

    ~LibraryStoreAccess();
    LibraryStoreAccess(const LibraryStoreAccess&) = delete;
    LibraryStoreAccess& operator=(const LibraryStoreAccess&) = delete;

    const QString& databasePath() const { return m_databasePath; }
    const QString& backupDirectory() const { return m_backupDirectory; }

    // Runs work(database) on the executor, after everything submitted before it; the result or
    // the exception comes back at the co_await. Keep the shared_ptr alive while awaiting.
    template <typename F>
    auto run(F work) -> QCoro::Task<std::invoke_result_t<F, LibraryDatabase&>>
    {
        return m_executor.run([this, work = std::move(work)]() mutable {
            LibraryDatabase::CommitCounting counting(*m_db);
            try {
                return work(*m_db);
            } catch (const SQLite::Exception& e) {
                throw DatabaseError(QString::fromUtf8(e.what()), e.getErrorCode(), e.getExtendedErrorCode());
            }
        });
    }

private:
    explicit LibraryStoreAccess(const QString& databasePath);

    QString m_databasePath;
    QString m_backupDirectory;
    std::unique_ptr<LibraryDatabase> m_db;
    SerialExecutor m_executor; // last: finishes queued work before m_db goes
};

// What a whole-library save does to the tracks still awaiting their look-ups, in the same
// transaction as the tracks: replaced by a new list, and/or some removed. A scan's save also
// replaces the files whose tags are still owed.
struct PendingLookupsChange {
    std::optional<QList<LocalTrack>> replaceWith;
    QStringList remove;
    std::optional<QStringList> tagReadsReplaceWith;
    // What a scan found of its files (LibraryDatabase::recordFileStamps).
    std::optional<FileStamps> fileStamps;
    bool isEmpty() const { return !replaceWith && remove.isEmpty() && !tagReadsReplaceWith && !fileStamps; }
};

// The save of a job that may change many rows (a scan's local steps, the polish, a refresh),
// behind an automatic backup: backup, LibraryDatabase::writeTrackRows, integrity check, back to
// back; when the write or the check fails, the backup is restored (a restore failure is
// dropped), the pending look-ups, tag reads, file stamps and file reads are put back as they
// were, and the write's or check's error is thrown. A backup failure throws before anything is
// written. `extraCheck` runs as part of the check (tests make it throw).
// asScan: the save of a scan, which also stores the library folder, its completion time and the
// root folder's modification time; no other job records a scan.
// backupTaken: the backup the job already took before its first write (a first scan saves what
// it reads as it goes); none is taken again, and a failure restores that one.
void saveTrackRowsWithBackup(LibraryDatabase& db, LibraryDatabase::TrackRowChanges& changes, const QString& folder,
                             const QString& reason, const PendingLookupsChange& pending = {},
                             const std::function<void()>& extraCheck = {}, bool asScan = false,
                             const QString& backupTaken = {});

// The look-ups' save of what they found (LibraryDatabase::writeTrackRows, `changes.found`), the
// owed rows they settled and, for the look-ups a scan saves as its own result, the scan's times
// (scanRoot), in one transaction with `extraCheck` (tests make it throw), rolled back whole when
// either fails. It writes a few rows, so it holds the store briefly: no check of the whole
// database, which a save of the whole library runs.
void saveFoundTrackRows(LibraryDatabase& db, LibraryDatabase::TrackRowChanges& changes, const QStringList& settled,
                        const std::optional<QString>& scanRoot, const std::function<void()>& extraCheck = {});

// An album edit's override rows and, when a new name is given, the per-track album overrides,
// written in one transaction: either all are stored or none (LibraryDatabase::saveAlbumEdit).
void saveAlbumOverrideRows(LibraryDatabase& db, const AlbumOverrideChange& change, const QStringList& trackPaths);

// An artist edit's name override and per-track artist overrides in one transaction.
void saveArtistOverrideRows(LibraryDatabase& db, const QString& artistKey, const QString& name,
                            const QStringList& trackPaths);

// The backup a restore brings back: the newest one whose library content differs from the
// current content (so a restore right after an edit undoes it, although the edit's own "after"
// backup is newer). A backup without songs never replaces a library that has some (the one
// taken before the first scan would empty it). A backup that cannot be read is chosen, so the
// restore reports why.
struct BackupToRestore {
    enum Outcome { Chosen, NoneDiffers, OnlyEmptyDiffers };
    Outcome outcome = NoneDiffers;
    QString path; // set when Chosen
};
BackupToRestore chooseBackupToRestore(LibraryDatabase& db, const QStringList& newestFirst);

} // namespace vireo
