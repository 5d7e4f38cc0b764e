/*
 * Runs a scan and deals with how it stops. runScan drives a ScanJob and turns an exception into
 * the job's end, while runCancelCleanup waits for a cancelled job to end and then shows the stored
 * library again. Either may resume after the model is gone or a newer job has begun, so both check
 * for that before touching shared state.
 */
#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/pipeline/LibraryStoreAccess.h"
#include "library/pipeline/PipelineJobs.h"
#include "library/pipeline/ScanJob.h"
#include "library/pipeline/AlbumOrganization.h"
#include "library/pipeline/RecentDiscovery.h"
#include "library/store/TrackRowRule.h"
#include "library/scan/LibraryOrder.h"
#include "library/scan/LibraryScanner.h"
#include "library/scan/TagProbe.h"
#include "metadata/AlbumArtCacheService.h"
#include "platform/AppPaths.h"
#include "platform/Errors.h"
#include "platform/Logging.h"
#include "platform/ReleaseOffThread.h"
#include "platform/UserDefaults.h"

#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <algorithm>
#include <mutex>
#include <tuple>
#include <utility>

namespace vireo {

// ---- scan cancel ------------------------------------------------------------------------

QCoro::Task<void> LibraryScannerViewModel::runCancelCleanup(JobPtr job)
{
    QPointer<LibraryScannerViewModel> self(this);
    // Let the cancelled job stop first, so nothing it does lands after the reload.
    if (job && !job->hasEnded())
        co_await nextSignal(job.get(), &LibraryJob::ended);
    if (!self)
        co_return;
    std::exception_ptr error;
    // A job begun during the wait owns the library shown and the scanning state, so the cleanup
    // leaves both to it.
    if (!m_activeJob) {
        try {
            auto store = co_await this->store();
            co_await store->run([](LibraryDatabase& db) { db.saveScanCheckpoint(std::nullopt); });
            // Asked again, since a job may have started while the store cleared the checkpoint.
            if (self && !m_activeJob)
                co_await reloadLibraryFromStore();
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (!self)
        co_return;
    if (error) {
        const QString description = describeException(error);
        qCCritical(lcLibrary).noquote() << QStringLiteral("Failed to restore library after scan cancel: %1").arg(description);
        setErrorMessage(description);
    }
    // The cancelled scan ended without clearing the scanning flag, so it is cleared here, once the
    // reload is over.
    if (!m_activeJob) {
        setIsScanning(false);
        updateProgress(0, 0, QString::fromLatin1(kIdleProgressMessage));
    }
}

// ---- scan run ----------------------------------------------------------------------------

QCoro::Task<void> LibraryScannerViewModel::runScan(JobPtr job, QString folder, bool fullRescan, bool forceEnumeration,
                                                   QSet<QString> seenChanged)
{
    QPointer<LibraryScannerViewModel> self(this);
    std::exception_ptr error;
    try {
        ScanJob scan(*this, job, folder, fullRescan, forceEnumeration, seenChanged);
        co_await scan.run();
        if (self) {
            // Dropped only after success: a failed or cancelled scan leaves these paths for the
            // next scan of the same folder. Paths added since this run began stay too.
            for (const QString& path : std::as_const(seenChanged))
                m_filesSeenChanged.remove(path); // read and saved
        }
        co_return;
    } catch (...) {
        error = std::current_exception();
    }

    if (!self || !job->model)
        co_return;
    // An error from a job already replaced counts as a cancel and is not shown. Passing false
    // leaves the scanning flag to the newer job or the cancel cleanup.
    if (isCancellation(error) || !isCurrent(job)) {
        qCInfo(lcLibrary) << "Scan canceled";
        endJob(job, false);
        co_return;
    }
    const QString description = describeException(error);
    qCCritical(lcLibrary).noquote() << QStringLiteral("Scan failed: %1").arg(description);
    setErrorMessage(description);
    endJob(job, true);
}

} // namespace vireo
