#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/pipeline/LibraryStoreAccess.h"
#include "library/pipeline/PipelineJobs.h"
#include "platform/Errors.h"

#include <QPointer>

namespace vireo {

namespace {
// A restore that fails, refuses or finds nothing to restore is not a failed scan.
const QString kBackupNotRestoredTitle = QStringLiteral("Backup Not Restored");
} // namespace

// ---- restore ----------------------------------------------------------------------------

QCoro::Task<void> LibraryScannerViewModel::restoreLatestMetadataBackup()
{
    QPointer<LibraryScannerViewModel> self(this);
    // A scan, the polish or a refresh ending after the restore would save over what it brought
    // back: whoever asks (a button, a shortcut, a test) waits for the job first.
    if (m_activeJob) {
        setErrorMessage(QString::fromLatin1(kJobBusyMessage), kBackupNotRestoredTitle);
        co_return;
    }
    bool lookupsStopped = false;
    bool restored = false;
    std::exception_ptr error;
    auto notRestored = [this](BackupToRestore::Outcome outcome) {
        if (outcome == BackupToRestore::NoneDiffers) {
            setErrorMessage(QStringLiteral("Every metadata backup matches the library as it is now, so there is nothing to restore."),
                            kBackupNotRestoredTitle);
        } else if (outcome == BackupToRestore::OnlyEmptyDiffers) {
            setErrorMessage(QStringLiteral("The only metadata backups that differ from the library hold no songs. "
                                           "Restoring one would empty your library, so nothing was restored."),
                            kBackupNotRestoredTitle);
        }
    };
    // The look-ups' saves wait until the restore knows whether it restores anything, so that one
    // queued meanwhile neither writes under a restore that goes ahead nor is lost to one that
    // restores nothing.
    const std::shared_ptr<std::atomic<bool>> held = m_lookupJob ? m_lookupJob->savesHeld : nullptr;
    if (held)
        held->store(true);
    struct Release {
        std::shared_ptr<std::atomic<bool>> held;
        ~Release()
        {
            if (held)
                held->store(false);
        }
    } release{held};
    try {
        auto store = co_await this->store();
        const QStringList backups = co_await store->run([](LibraryDatabase& db) { return db.listMetadataBackups(); });
        if (!self)
            co_return;
        if (backups.isEmpty()) {
            setErrorMessage(QStringLiteral("No metadata backup is available yet."), kBackupNotRestoredTitle);
            co_return;
        }
        // A restore that would restore nothing stops nothing: the look-ups go on undisturbed.
        auto choosing = [backups](LibraryDatabase& db) { return chooseBackupToRestore(db, backups).outcome; };
        const BackupToRestore::Outcome likely = co_await store->run(choosing);
        if (!self)
            co_return;
        if (likely != BackupToRestore::Chosen) {
            notRestored(likely);
            co_return;
        }
        // The look-ups stop before the restore's work: a save of theirs still queued then writes
        // nothing, and one under way ends first (the store runs one at a time). A scan whose
        // look-ups they were ends when they are taken up again and end.
        lookupsStopped = bool(m_lookupJob);
        m_holdLookingUp = lookupsStopped;
        stopBackgroundLookups(StopFor::TakingUpAgain);
        auto work = [backups](LibraryDatabase& db) {
            // Chosen again (a save of the look-ups may have ended meanwhile), and before the
            // safety backup, so that one is never the backup restored.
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
        if (restored)
            co_await reloadLibraryFromStore();
        else
            notRestored(outcome);
    } catch (...) {
        error = std::current_exception();
    }
    if (self && error && !isCancellation(error))
        setErrorMessage(describeException(error),
                        restored ? QStringLiteral("Library Not Reloaded") : kBackupNotRestoredTitle);
    if (self)
        co_await resumeStoppedLookups(lookupsStopped, restored);
}

} // namespace vireo
