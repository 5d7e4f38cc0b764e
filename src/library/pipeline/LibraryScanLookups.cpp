#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/pipeline/AlbumOrganization.h"
#include "library/pipeline/LibraryStoreAccess.h"
#include "library/pipeline/LookupSteps.h"
#include "library/pipeline/PipelineJobs.h"
#include "library/pipeline/RecentDiscovery.h"
#include "library/pipeline/SavedEdits.h"
#include "library/pipeline/LookupsJob.h"
#include "library/pipeline/TrackSaveRule.h"
#include "library/scan/EmbeddedArtwork.h"
#include "library/scan/LibraryScanner.h"
#include "metadata/AlbumArtCacheService.h"
#include "metadata/ArtworkKey.h"
#include "platform/Errors.h"
#include "platform/Logging.h"
#include "platform/ReleaseOffThread.h"
#include "platform/UserDefaults.h"

#include <QPointer>
#include <QSet>
#include <functional>

namespace vireo {

// The walk's local steps: embedded artwork of the new tracks, their albums first in the recent
// discoveries, the organise steps without look-ups, the save behind the scan's backup (with the
// look-ups it still owes) and the publication; then the look-ups start in the background.
QCoro::Task<void> LibraryScannerViewModel::publishLocalLibrary(JobPtr job, std::shared_ptr<LookupPlan> plan)
{
    const std::shared_ptr<LookupPlan> p = plan;
    QList<LocalTrack> newWithArt = co_await m_steps->storeEmbeddedArtwork(job, p->toEnrich, p->artworkRead);
    ensureCurrent(job);

    UserDefaults& defaults = UserDefaults::instance();
    const QString discoveryKey = QString::fromLatin1(kRecentDiscoveryAlbumIDsKey);
    const QVariant before = defaults.value(discoveryKey);
    p->discoveryBefore = before;
    showStage(QStringLiteral("Organizing albums and artwork"));
    std::pair<QStringList, QList<LibraryDatabase::FoundTrackFields>> parts;
    {
        // The rows take of the owed tracks only what their files gave (embedded artwork): an owed
        // track's start is where its look-up asks from, not a value to save. The organisation
        // is a find like any other, laid over the rows the walk leaves.
        auto local = [rows = p->rows, owed = p->toEnrich, newWithArt] {
            QList<TrackLookup> fromFiles;
            fromFiles.reserve(newWithArt.size());
            for (qsizetype i = 0; i < newWithArt.size() && i < owed.size(); ++i)
                fromFiles.append({owed.at(i), newWithArt.at(i)});
            const QList<LocalTrack> organised = organizeWithoutLookups(withFoundFields(rows, fromFiles));
            return std::make_pair(discoveryAlbumIDs(newWithArt), foundAgainstRows(rows, organised));
        };
        parts = co_await onWorker(std::move(local));
    }
    ensureCurrent(job);
    releaseOffThread(std::exchange(p->toEnrich, newWithArt)); // the look-ups read no file again
    recordRecentDiscoveryAlbumIDs(parts.first, defaults);

    showStage(QStringLiteral("Saving library"));
    auto store = co_await this->store();
    ensureCurrent(job);
    co_await store->run([](LibraryDatabase& db) { db.saveScanCheckpoint(std::nullopt); });
    ensureCurrent(job);
    {
        const QString root = p->folder;
        const QString why = p->reason;
        // The look-ups still owed are saved with the library, so none is lost if they are cut
        // short; so are the files whose tags are still owed.
        PendingLookupsChange owed;
        owed.replaceWith = p->toEnrich;
        owed.tagReadsReplaceWith = p->tagReadsOwed;
        if (p->walked)
            owed.fileStamps = std::exchange(p->fileStamps, {});
        LibraryDatabase::TrackRowChanges changes = std::exchange(p->fileChanges, {});
        changes.found = std::move(parts.second);
        auto work = [changes = std::move(changes), root, why, owed, taken = p->backupTaken](LibraryDatabase& db) mutable {
            saveTrackRowsWithBackup(db, changes, root, why, owed, {}, true, taken ? *taken : QString());
        };
        co_await store->run(std::move(work));
    }
    ensureCurrent(job);
    // The look-ups start from what the store now holds: the walk's lists are done with, and over
    // a large library they are much of the scan's memory.
    releaseOffThread(std::move(newWithArt));
    releaseOffThread(std::exchange(p->rows, {}));
    releaseOffThread(std::exchange(p->toEnrich, {}));

    LibrarySnapshot snapshot = co_await store->run([](LibraryDatabase& db) { return db.loadLibrarySnapshot(); });
    ensureCurrent(job);
    showStage(QStringLiteral("Refreshing library view"));
    setLastScanCompletedAt(snapshot.lastScanCompletedAt);
    auto saved = std::make_shared<const QList<LocalTrack>>(std::exchange(snapshot.tracks, {}));
    QList<LocalTrack> organised;
    {
        auto shown = [saved] { return organizeWithoutLookups(*saved); };
        organised = co_await onWorker(shown);
    }
    releaseOffThread(std::move(saved));
    ensureCurrent(job);
    const qsizetype count = organised.size();
    setTracks(std::move(organised));
    setShownScanID(m_shownScanID + 1);
    // The scan completes when its look-ups end ("Scan completed").
    qCInfo(lcLibrary).noquote() << QStringLiteral("Library shown after the scan's local steps: %1 track(s)").arg(count);
    endJob(job, true);
    startScanLookups(p);
}

void LibraryScannerViewModel::startScanLookups(std::shared_ptr<LookupPlan> plan)
{
    stopBackgroundLookups();
    auto job = std::make_shared<LibraryJob>(0, LibraryJob::BackgroundLookups, this);
    job->webSession->setJobName(QStringLiteral("the look-ups after scan %1").arg(m_jobCounter));
    m_lookupJob = job;
    m_lookupsFinishScan = plan->endsScan;
    m_lookupsScanWalked = plan->walked;
    updateLookingUp();
    QCoro::connect(runScanLookups(job, std::move(plan)), this, [] {});
}

// What a scan used to do between its walk and its save, now over the library already shown (see
// LookupsJob). Any job or publication after it (scan, edit, reload, restore) stops it, and so
// does cancelScan; what was saved before stays, and so do the pending rows.
QCoro::Task<void> LibraryScannerViewModel::runScanLookups(JobPtr job, std::shared_ptr<LookupPlan> plan)
{
    QPointer<LibraryScannerViewModel> self(this);
    std::exception_ptr error;
    try {
        LookupsJob lookups(*this, job, std::move(plan));
        LookupsJob::Result saved = co_await lookups.run();
        publishScanLookups(job, std::move(saved.library), saved.sameAsShown, saved.lastScanCompletedAt);
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    if (!self || isCancellation(error) || m_lookupJob != job)
        co_return; // stopped: what was saved before stays (and the stop logged its requests)
    co_await endFailedScanLookups(job, error);
}

void LibraryScannerViewModel::publishScanLookups(const JobPtr& job, QList<LocalTrack> library, bool sameAsShown,
                                                 std::optional<QDateTime> lastScanCompletedAt)
{
    // Like a scan's end, the last stage text stays.
    const bool endsScan = m_lookupsFinishScan;
    const bool walked = std::exchange(m_lookupsScanWalked, false);
    m_lookupJob.reset();
    updateLookingUp();
    logWebRequests(job);
    setLastScanCompletedAt(lastScanCompletedAt);
    if (!sameAsShown)
        setTracks(std::move(library));
    else
        releaseOffThread(std::move(library));
    if (endsScan)
        finishScan(ScanEnd::Completed, m_tracks.size(), walked);
}

QCoro::Task<void> LibraryScannerViewModel::endFailedScanLookups(JobPtr job, std::exception_ptr error)
{
    QPointer<LibraryScannerViewModel> self(this);
    // The save failed: its own backup was restored, so the store holds the library as saved
    // before this save (with any edit made meanwhile). That is shown and counted before the error
    // is, and the scan ends as failed: nothing offers it as complete over the error's alert.
    const QString description = describeException(error);
    const bool endsScan = m_lookupsFinishScan;
    // Look-ups taken up after a launch or a reload are no scan of their own.
    qCCritical(lcLibrary).noquote() << (endsScan ? QStringLiteral("Scan failed: %1")
                                                 : QStringLiteral("Saving the web look-ups failed: %1"))
                                           .arg(description);
    m_lookupJob.reset();
    updateLookingUp();
    m_lookupsScanWalked = false;
    m_lookupSaveFailed = true; // not tried again by every reload; the next scan or launch does
    logWebRequests(job);
    if (!m_activeJob) {
        updateProgress(0, 0, QString::fromLatin1(kIdleProgressMessage));
        try {
            co_await reloadLibraryFromStore();
        } catch (...) {
            // the save's error is the one shown
        }
        if (!self)
            co_return;
    }
    setErrorMessage(description + QStringLiteral("\n\nYour library is kept as it was last saved, with your edits; "
                                                 "the web look-ups still owed are taken up again at the next launch or scan."));
    if (endsScan)
        finishScan(ScanEnd::Failed, m_tracks.size(), false);
}

} // namespace vireo
