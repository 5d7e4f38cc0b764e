#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/pipeline/LibraryStoreAccess.h"
#include "library/pipeline/PipelineJobs.h"
#include "library/pipeline/SavedEdits.h"
#include "platform/Errors.h"

#include <QPointer>

namespace vireo {

namespace {
// A restore that refuses, or finds nothing to do, is not a failed scan.
const QString kBackupNotRestoredTitle = QStringLiteral("Backup Not Restored");
} // namespace

// ---- restore ----------------------------------------------------------------------------

QCoro::Task<void> LibraryScannerViewModel::restoreLatestMetadataBackup()
{
    QPointer<LibraryScannerViewModel> self(this);
    // The look-ups stop before anything else: a save of theirs still queued then writes nothing,
    // and one under way ends before the restore's own work (the store runs one at a time).
    const bool lookupsStopped = bool(m_launchOrganise);
    m_holdLookingUp = lookupsStopped;
    stopLaunchOrganise();
    bool restored = false;
    std::exception_ptr error;
    try {
        auto store = co_await this->store();
        const QStringList backups = co_await store->run([](LibraryDatabase& db) { return db.listMetadataBackups(); });
        if (!self)
            co_return;
        if (backups.isEmpty()) {
            setErrorMessage(QStringLiteral("No metadata backup is available yet."));
        } else {
            auto work = [backups](LibraryDatabase& db) {
                // Chosen before the safety backup, so that one is never the backup restored.
                const BackupToRestore chosen = chooseBackupToRestore(db, backups);
                if (chosen.outcome != BackupToRestore::Chosen)
                    return chosen.outcome;
                db.createMetadataBackup(QStringLiteral("pre-restore-safety"), true);
                db.restoreMetadataBackup(chosen.path);
                return chosen.outcome;
            };
            const BackupToRestore::Outcome outcome = co_await store->run(work);
            if (!self)
                co_return;
            restored = outcome == BackupToRestore::Chosen;
            if (outcome == BackupToRestore::NoneDiffers) {
                setErrorMessage(QStringLiteral("Every metadata backup matches the library as it is now, so there is nothing to restore."),
                                kBackupNotRestoredTitle);
            } else if (outcome == BackupToRestore::OnlyEmptyDiffers) {
                setErrorMessage(QStringLiteral("The only metadata backups that differ from the library hold no songs. "
                                               "Restoring one would empty your library, so nothing was restored."),
                                kBackupNotRestoredTitle);
            } else {
                co_await reloadLibraryFromStore();
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (self && error && !isCancellation(error))
        setErrorMessage(describeException(error));
    if (self)
        co_await resumeStoppedLookups(lookupsStopped, restored);
}

} // namespace vireo
