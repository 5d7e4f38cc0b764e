#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/pipeline/LibraryStoreAccess.h"
#include "library/pipeline/PipelineJobs.h"
#include "library/pipeline/AlbumOrganization.h"
#include "library/pipeline/RecentDiscovery.h"
#include "library/pipeline/SavedEdits.h"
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

namespace {

const QString kUnknownArtistText = QString::fromLatin1(kUnknownArtist);
const QString kUnknownAlbumText = QString::fromLatin1(kUnknownAlbum);

// The embedded artwork the walk read with the tags: kept in the artwork cache under the key the
// enrichment uses, and the files noted so that nothing reads them again.
struct WalkArtwork {
    std::mutex mutex;
    QHash<QString, std::optional<QString>> referenceByPath; // none: the file has no artwork

    std::optional<QString> keep(const std::shared_ptr<AlbumArtCacheService>& cache, const QString& path,
                                const std::optional<QByteArray>& bytes)
    {
        const std::optional<QString> reference = keepReadArtwork(cache, path, bytes);
        std::lock_guard lock(mutex);
        referenceByPath.insert(path, reference);
        return reference;
    }
};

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

QCoro::Task<void> LibraryScannerViewModel::runScan(JobPtr job, QString folder, bool fullRescan, bool forceEnumeration,
                                                   QSet<QString> seenChanged)
{
    QPointer<LibraryScannerViewModel> self(this);
    std::exception_ptr error;
    try {
        auto store = co_await this->store();
        ensureCurrent(job);
        showStage(QStringLiteral("Checking saved library"));
        auto reading = [](LibraryDatabase& db) {
            return std::make_tuple(db.loadLibrarySnapshot(), db.loadPendingLookups(), db.loadPendingTagReads(),
                                   db.loadFileStamps());
        };
        std::tuple<LibrarySnapshot, QList<LocalTrack>, QStringList, FileStamps> stored = co_await store->run(reading);
        ensureCurrent(job);
        const LibrarySnapshot& saved = std::get<0>(stored);
        // Tracks whose look-ups an earlier scan still owes, as they stood before them.
        QHash<QString, LocalTrack> owed;
        for (const LocalTrack& t : std::get<1>(stored))
            owed.insert(t.url, t);
        // Files an earlier scan could not read within the time limit: read again like new files,
        // and nothing of their saved rows (only what their paths said) is laid over the new read.
        const QStringList tagReadsOwedList = std::get<2>(stored);
        const QSet<QString> tagReadsOwed(tagReadsOwedList.cbegin(), tagReadsOwedList.cend());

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
            if (!forceEnumeration && !rootChanged && !filesMissing && tagReadsOwed.isEmpty() && seenChanged.isEmpty()) {
                walk = false;
            } else {
                for (const LocalTrack& t : saved.tracks) {
                    if (tagReadsOwed.contains(t.url))
                        continue;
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
            // The saved library is shown at once; the look-ups (and, for gaps, the enrichment and
            // its save) follow in the background.
            setLastScanCompletedAt(snapshot.lastScanCompletedAt);
            showStage(QStringLiteral("Organizing albums"));
            auto withoutLookups = [sorted] { return organizeWithoutLookups(sorted); };
            QList<LocalTrack> shown = co_await onWorker(withoutLookups);
            ensureCurrent(job);
            setTracks(std::move(shown));
            setCompletedScanID(m_completedScanID + 1);
            endJob(job, true);
            if (!hasGap) {
                startLookupsOverSaved(sorted, true); // also takes up look-ups still owed
                co_return;
            }
            qCInfo(lcLibrary) << "Running metadata enrichment on cached library snapshot";
            auto plan = std::make_shared<ScanLookupPlan>();
            plan->folder = folder;
            plan->enrichSaved = true;
            plan->reason = QStringLiteral("auto-enrichment");
            plan->merged = sorted;
            plan->toEnrich = sorted;
            startScanLookups(plan);
            co_return;
        }

        qCInfo(lcLibrary).noquote() << QStringLiteral("Starting incremental scan for %1").arg(folder);
        LibraryScanner::ScanOptions options;
        options.checkpointInterval = 200;
        options.existingTracksByPath = existingTracksByPath;
        // Files changed under their paths are read again; what the walk finds is saved with it.
        options.facts = std::make_shared<LibraryScanner::FileFacts>();
        options.savedStamps = std::get<3>(stored);
        options.readAgainAnyway = seenChanged;
        const std::shared_ptr<LibraryScanner::FileFacts> facts = options.facts;
        auto walkArtwork = std::make_shared<WalkArtwork>();
        const std::shared_ptr<AlbumArtCacheService> cache = m_artCache;
        options.embeddedArtwork = [walkArtwork, cache](const QString& path, const std::optional<QByteArray>& bytes) {
            return walkArtwork->keep(cache, path, bytes);
        };
        auto unread = std::make_shared<QStringList>(); // appended to on the scanning thread only
        options.readPassedLimit = [unread](const QString& path) { unread->append(path); };
        options.probeHelper = m_options.probeHelper;
        options.probeTimeLimitMs = m_options.probeTimeLimitMs;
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
        // The walk has read its files: the helpers' template and the covers kept to name their
        // copies would only add to what the library's publication holds at its peak (a late read
        // starts a template again).
        (void)QtConcurrent::run(releaseTagProbeTemplates);
        AlbumArtCacheService::forgetRecentPictures();
        ensureCurrent(job);
        if (!QFileInfo(folder).isDir())
            throw VireoError(QStringLiteral("The music folder \"%1\" is no longer available.").arg(folder));

        updateProgress(scanned.size(), scanned.size(), QStringLiteral("Merging saved edits"));
        QList<LocalTrack> savedTracks = saved.tracks;
        QHash<QString, std::optional<QString>> found = walkArtwork->referenceByPath;
        // The local steps are saved and shown first; the web look-ups follow in the background.
        // The plan is made on a worker: over a large library its lists are dear to build.
        auto planning = [scanned, savedTracks, found, savedPaths, owed, tagReadsOwed, facts,
                         savedStamps = std::get<3>(stored)] {
            auto plan = std::make_shared<ScanLookupPlan>();
            // Read again because they changed (a full rescan reads every file): their tags stand.
            QSet<QString> readAgain = facts->readAgain;
            for (auto it = facts->stamps.cbegin(); it != facts->stamps.cend(); ++it) {
                const auto kept = savedStamps.constFind(it.key());
                if (kept != savedStamps.cend() && kept->stamp && kept->stamp != it->stamp)
                    readAgain.insert(it.key());
            }
            QList<LocalTrack> kept = savedTracks;
            if (!tagReadsOwed.isEmpty() || !readAgain.isEmpty())
                kept.removeIf([&](const LocalTrack& t) { return tagReadsOwed.contains(t.url) || readAgain.contains(t.url); });
            plan->merged = mergeSavedEdits(scanned, kept);
            // A saved track without artwork (a full rescan) takes what its file carries now.
            for (LocalTrack& t : plan->merged) {
                if (!t.albumArtURL)
                    t.albumArtURL = found.value(t.url);
            }
            for (const LocalTrack& t : std::as_const(plan->merged)) {
                if (!savedPaths.contains(t.url))
                    plan->toEnrich.append(t);
                else if (owed.contains(t.url) && readAgain.contains(t.url))
                    plan->toEnrich.append(t); // still owed, from what the file says now
                else if (owed.contains(t.url))
                    plan->toEnrich.append(owed.value(t.url)); // looked up as it stood before, as if never cut short
            }
            for (auto it = found.cbegin(); it != found.cend(); ++it)
                plan->artworkRead.insert(it.key());
            plan->fileStamps = facts->stamps;
            plan->readAgain = std::move(readAgain);
            return plan;
        };
        const std::shared_ptr<ScanLookupPlan> plan = co_await onWorker(std::move(planning));
        // The walk's lists are done with: freeing a large library's worth of them holds the
        // window's thread for several ms, so a worker frees them.
        releaseOffThread(std::make_tuple(std::move(scanned), std::move(savedTracks), std::move(found), std::move(owed),
                                         std::move(existingTracksByPath), std::move(savedPaths), std::move(stored),
                                         std::move(options), std::move(walkArtwork)));
        ensureCurrent(job);
        plan->folder = folder;
        plan->walked = true;
        plan->tagReadsOwed = *unread;
        plan->reason = fullRescan ? QStringLiteral("full-rescan") : QStringLiteral("incremental-rescan");
        co_await publishLocalLibrary(job, plan);
        if (self) {
            for (const QString& path : std::as_const(seenChanged))
                m_filesSeenChanged.remove(path); // read and saved
        }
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

} // namespace vireo
