#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/pipeline/LibraryStoreAccess.h"
#include "library/pipeline/PipelineJobs.h"
#include "library/pipeline/AlbumOrganization.h"
#include "library/pipeline/RecentDiscovery.h"
#include "library/pipeline/SavedEdits.h"
#include "library/scan/LibraryOrder.h"
#include "library/scan/LibraryScanner.h"
#include "platform/Errors.h"
#include "platform/Logging.h"
#include "platform/UserDefaults.h"

#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <algorithm>
#include <utility>

namespace vireo {

namespace {

const QString kUnknownArtistText = QString::fromLatin1(kUnknownArtist);
const QString kUnknownAlbumText = QString::fromLatin1(kUnknownAlbum);

} // namespace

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
    if (!m_activeJob) {
        try {
            auto store = co_await this->store();
            co_await store->run([](LibraryDatabase& db) { db.saveScanCheckpoint(std::nullopt); });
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
    if (!m_activeJob) {
        setIsScanning(false);
        updateProgress(0, 0, QString::fromLatin1(kIdleProgressMessage));
    }
}

// ---- scan run ---------------------------------------------------------------------------

QCoro::Task<void> LibraryScannerViewModel::runScan(JobPtr job, QString folder, bool fullRescan, bool forceEnumeration)
{
    QPointer<LibraryScannerViewModel> self(this);
    std::exception_ptr error;
    try {
        auto store = co_await this->store();
        ensureCurrent(job);
        showStage(QStringLiteral("Checking saved library"));
        const LibrarySnapshot saved = co_await store->run([](LibraryDatabase& db) { return db.loadLibrarySnapshot(); });
        ensureCurrent(job);

        QHash<QString, LocalTrack> existingTracksByPath;
        QSet<QString> savedPaths;
        bool walk = true;
        if (!fullRescan) {
            showStage(QStringLiteral("Checking for library changes"));
            const QString root = folder;
            auto rootCheck = [root](LibraryDatabase& db) { return db.hasLibraryRootChanged(root); };
            const bool rootChanged = co_await store->run(rootCheck);
            ensureCurrent(job);
            auto missingCheck = [root](LibraryDatabase& db) { return db.hasMissingTrackFiles(root); };
            const bool filesMissing = co_await store->run(missingCheck);
            ensureCurrent(job);
            if (!forceEnumeration && !rootChanged && !filesMissing) {
                walk = false;
            } else {
                for (const LocalTrack& t : saved.tracks) {
                    existingTracksByPath.insert(t.url, t);
                    savedPaths.insert(t.url);
                }
            }
        }

        if (!walk) {
            qCInfo(lcLibrary) << "Skipping library enumeration; folder unchanged at root level";
            showStage(QStringLiteral("Loading saved library"));
            const LibrarySnapshot snapshot = co_await store->run([](LibraryDatabase& db) { return db.loadLibrarySnapshot(); });
            ensureCurrent(job);
            const QList<LocalTrack> savedTracks = snapshot.tracks;
            auto inOrder = [savedTracks] {
                QList<LocalTrack> list = savedTracks;
                sortTracksInLibraryOrder(list);
                return list;
            };
            const QList<LocalTrack> sorted = co_await onWorker(inOrder);
            ensureCurrent(job);
            const bool hasGap = std::any_of(sorted.cbegin(), sorted.cend(), [](const LocalTrack& t) {
                return t.artist == kUnknownArtistText || t.album == kUnknownAlbumText || !t.albumArtURL;
            });
            if (!hasGap) {
                setLastScanCompletedAt(snapshot.lastScanCompletedAt);
                showStage(QStringLiteral("Organizing albums"));
                QList<LocalTrack> organised = co_await organizeTracksFor(job, sorted);
                ensureCurrent(job);
                setTracks(std::move(organised));
                setCompletedScanID(m_completedScanID + 1);
                endJob(job, true);
                co_return;
            }
            qCInfo(lcLibrary) << "Running metadata enrichment on cached library snapshot";
            showStage(QStringLiteral("Polishing missing metadata"));
            QList<LocalTrack> enriched = co_await enrichTracksFor(job, sorted, false);
            ensureCurrent(job);
            showStage(QStringLiteral("Organizing albums"));
            QList<LocalTrack> organised = co_await organizeTracksFor(job, enriched);
            ensureCurrent(job);
            showStage(QStringLiteral("Saving library"));
            co_await saveLibrary(job, organised, folder, QStringLiteral("auto-enrichment"));
            co_await publishAfterSaving(job, false);
            co_return;
        }

        qCInfo(lcLibrary).noquote() << QStringLiteral("Starting incremental scan for %1").arg(folder);
        LibraryScanner::ScanOptions options;
        options.checkpointInterval = 200;
        options.existingTracksByPath = existingTracksByPath;
        // Called on the scanning thread: hand each report to the event-loop thread; reports of a
        // job that is no longer current are dropped there.
        LibraryJob* jobObject = job.get();
        std::weak_ptr<LibraryJob> weakJob = job;
        LibraryScanner::ProgressHook progress = [jobObject, weakJob](qint64 current, qint64 total, const QString& message) {
            auto held = weakJob.lock();
            if (!held)
                return;
            QMetaObject::invokeMethod(
                jobObject,
                [weakJob, current, total, message] {
                    auto j = weakJob.lock();
                    if (j && j->model && j->model->isCurrent(j))
                        j->model->updateProgress(current, total, message);
                },
                Qt::QueuedConnection);
        };
        QList<LocalTrack> scanned =
            co_await LibraryScanner::scan(folder, options, {}, progress, job->scanCancellation);
        ensureCurrent(job);
        if (!QFileInfo(folder).isDir())
            throw VireoError(QStringLiteral("The music folder \"%1\" is no longer available.").arg(folder));

        updateProgress(scanned.size(), scanned.size(), QStringLiteral("Merging saved edits"));
        const QList<LocalTrack> savedTracks = saved.tracks;
        auto merging = [scanned, savedTracks] { return mergeSavedEdits(scanned, savedTracks); };
        const QList<LocalTrack> merged = co_await onWorker(merging);
        ensureCurrent(job);
        QList<LocalTrack> newTracks;
        for (const LocalTrack& t : merged) {
            if (!savedPaths.contains(t.url))
                newTracks.append(t);
        }
        if (!newTracks.isEmpty())
            updateProgress(0, newTracks.size(), QStringLiteral("Enriching new music"));
        const QList<LocalTrack> enrichedNew = co_await enrichTracksFor(job, newTracks, false);
        ensureCurrent(job);
        // The album keys of thousands of new tracks take a while: worked out off this thread,
        // with the merge of the enriched tracks into the library.
        auto combining = [enrichedNew, merged] {
            QHash<QString, LocalTrack> enrichedByPath;
            for (const LocalTrack& t : enrichedNew)
                enrichedByPath.insert(t.url, t);
            QList<LocalTrack> all;
            all.reserve(merged.size());
            for (const LocalTrack& t : merged)
                all.append(enrichedByPath.value(t.url, t));
            return std::make_pair(discoveryAlbumIDs(enrichedNew), all);
        };
        const std::pair<QStringList, QList<LocalTrack>> parts = co_await onWorker(combining);
        ensureCurrent(job);
        recordRecentDiscoveryAlbumIDs(parts.first, UserDefaults::instance());
        const QList<LocalTrack>& combined = parts.second;

        showStage(QStringLiteral("Organizing albums and artwork"));
        QList<LocalTrack> organised = co_await organizeTracksFor(job, combined);
        ensureCurrent(job);
        showStage(QStringLiteral("Saving library"));
        co_await store->run([](LibraryDatabase& db) { db.saveScanCheckpoint(std::nullopt); });
        ensureCurrent(job);
        // Built outside the co_await: GCC 12 destroys temporaries of a conditional there twice.
        const QString reason = fullRescan ? QStringLiteral("full-rescan") : QStringLiteral("incremental-rescan");
        co_await saveLibrary(job, organised, folder, reason);
        co_await publishAfterSaving(job, true);
        co_return;
    } catch (...) {
        error = std::current_exception();
    }

    if (!self || !job->model)
        co_return;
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

QCoro::Task<void> LibraryScannerViewModel::publishAfterSaving(JobPtr job, bool walked)
{
    // A job superseded after its save stops here: the newer job publishes.
    ensureCurrent(job);
    auto store = co_await this->store();
    const LibrarySnapshot snapshot = co_await store->run([](LibraryDatabase& db) { return db.loadLibrarySnapshot(); });
    ensureCurrent(job);
    showStage(QStringLiteral("Refreshing library view"));
    setLastScanCompletedAt(snapshot.lastScanCompletedAt);
    QList<LocalTrack> organised = co_await organizeTracksFor(job, snapshot.tracks);
    ensureCurrent(job);
    const qsizetype count = organised.size();
    setTracks(std::move(organised));
    setCompletedScanID(m_completedScanID + 1);
    if (walked)
        qCInfo(lcLibrary).noquote() << QStringLiteral("Scan completed: %1 track(s)").arg(count);
    endJob(job, true);
}

} // namespace vireo
