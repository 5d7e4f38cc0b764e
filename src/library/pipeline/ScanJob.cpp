#include "library/pipeline/ScanJob.h"
#include "library/pipeline/AlbumOrganization.h"
#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/pipeline/LibraryStoreAccess.h"
#include "library/pipeline/PipelineJobs.h"
#include "library/scan/LibraryOrder.h"
#include "library/scan/TagProbe.h"
#include "library/store/TrackRowRule.h"
#include "metadata/AlbumArtCacheService.h"
#include "platform/Errors.h"
#include "platform/Logging.h"
#include "platform/ReleaseOffThread.h"

#include <QFileInfo>
#include <QPointer>
#include <SQLiteCpp/Transaction.h>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <mutex>
#include <tuple>
#include <utility>

namespace vireo {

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

// What a first scan has read and not yet saved, and whether its batches may still be shown (not
// once the scan's own result is on its way).
struct ReadSoFar {
    QPointer<LibraryScannerViewModel> model;
    std::shared_ptr<LibraryJob> job;
    QString folder;
    QList<LocalTrack> waiting;
    // Every batch saved so far as stored: shown with the next one without reading the whole
    // library back.
    QList<LocalTrack> saved;
    bool saving = false;
    bool open = true;
    // Written and read on the store's thread only: the backup taken before the first batch.
    std::shared_ptr<QString> backup = std::make_shared<QString>();
};

ScanJob::ScanJob(LibraryScannerViewModel& model, std::shared_ptr<LibraryJob> job, QString folder, bool fullRescan,
                 bool forceEnumeration, QSet<QString> seenChanged)
    : m_model(model)
    , m_job(std::move(job))
    , m_folder(std::move(folder))
    , m_fullRescan(fullRescan)
    , m_forceEnumeration(forceEnumeration)
    , m_seenChanged(std::move(seenChanged))
{
}

ScanJob::~ScanJob()
{
    // Freeing a large library's lists holds the window's thread for several ms: a worker does.
    releaseOffThread(std::make_tuple(std::move(m_rows), std::move(m_owed), std::move(m_lastReads),
                                     std::move(m_handedAsSaved), std::move(m_scanned), std::move(m_stamps)));
}

void ScanJob::ensureCurrent() const
{
    m_model.ensureCurrent(m_job);
}

QCoro::Task<void> ScanJob::run()
{
    m_store = co_await m_model.store();
    ensureCurrent();
    co_await readSaved();
    const bool walking = co_await needsWalk();
    if (!walking) {
        co_await showSaved();
        co_return;
    }
    co_await walk();
    const std::shared_ptr<LookupPlan> plan = co_await planChanges();
    co_await m_model.publishLocalLibrary(m_job, plan);
}

QCoro::Task<void> ScanJob::readSaved()
{
    m_model.showStage(QStringLiteral("Checking saved library"));
    auto reading = [](LibraryDatabase& db) {
        // The rows as stored: a scan changes them by what its files changed, never by an edit.
        return std::make_tuple(db.loadLibrarySnapshot(LibraryDatabase::Edits::Left).tracks, db.loadPendingLookups(),
                               db.loadPendingTagReads(), db.loadFileStamps());
    };
    auto stored = co_await m_store->run(reading);
    ensureCurrent();
    m_rows = std::move(std::get<0>(stored));
    for (const LocalTrack& t : std::as_const(std::get<1>(stored)))
        m_owed.insert(t.url, t);
    // Files an earlier scan could not read within the time limit: read again like new files.
    const QStringList tagReadsOwed = std::get<2>(stored);
    m_tagReadsOwed = QSet<QString>(tagReadsOwed.cbegin(), tagReadsOwed.cend());
    m_stamps = std::move(std::get<3>(stored));
}

QCoro::Task<bool> ScanJob::needsWalk()
{
    if (m_fullRescan)
        co_return true; // every file is read again
    m_model.showStage(QStringLiteral("Checking for library changes"));
    const QString root = m_folder;
    auto rootCheck = [root](LibraryDatabase& db) { return db.hasLibraryRootChanged(root); };
    const bool rootChanged = co_await m_store->run(std::move(rootCheck));
    ensureCurrent();
    auto missingCheck = [root](LibraryDatabase& db) { return db.hasMissingTrackFiles(root); };
    const bool filesMissing = co_await m_store->run(std::move(missingCheck));
    ensureCurrent();
    if (!m_forceEnumeration && !rootChanged && !filesMissing && m_tagReadsOwed.isEmpty() && m_seenChanged.isEmpty())
        co_return false;
    for (const LocalTrack& t : std::as_const(m_rows)) {
        if (!m_tagReadsOwed.contains(t.url))
            m_handedAsSaved.insert(t.url);
    }
    co_return true;
}

QCoro::Task<void> ScanJob::showSaved()
{
    static const QString unknownArtist = QString::fromLatin1(kUnknownArtist);
    static const QString unknownAlbum = QString::fromLatin1(kUnknownAlbum);
    qCInfo(lcLibrary) << "Skipping library enumeration; folder unchanged at root level";
    m_model.showStage(QStringLiteral("Loading saved library"));
    // Shown with the edits; the look-ups read the rows themselves.
    auto loading = [](LibraryDatabase& db) { return db.loadLibrarySnapshot(); };
    const LibrarySnapshot snapshot = co_await m_store->run(std::move(loading));
    ensureCurrent();
    auto inOrder = [tracks = snapshot.tracks]() mutable {
        sortTracksInLibraryOrder(tracks);
        return tracks;
    };
    const QList<LocalTrack> sorted = co_await onWorker(std::move(inOrder));
    ensureCurrent();
    const bool hasGap = std::any_of(sorted.cbegin(), sorted.cend(), [](const LocalTrack& t) {
        return t.artist == unknownArtist || t.album == unknownAlbum || !t.albumArtURL;
    });
    // The saved library is shown at once; the look-ups (and, for gaps, the enrichment and its
    // save) follow in the background.
    m_model.setLastScanCompletedAt(snapshot.lastScanCompletedAt);
    m_model.showStage(QStringLiteral("Organizing albums"));
    auto withoutLookups = [sorted] { return organizeWithoutLookups(sorted); };
    QList<LocalTrack> shown = co_await onWorker(std::move(withoutLookups));
    ensureCurrent();
    m_model.setTracks(std::move(shown));
    m_model.setShownScanID(m_model.m_shownScanID + 1);
    m_model.endJob(m_job, true);
    if (!hasGap) {
        m_model.startLookupsOverSaved(sorted, true); // also takes up look-ups still owed
        co_return;
    }
    qCInfo(lcLibrary) << "Running metadata enrichment on cached library snapshot";
    auto plan = std::make_shared<LookupPlan>();
    plan->folder = m_folder;
    plan->enrichSaved = true;
    plan->reason = QStringLiteral("auto-enrichment");
    plan->toEnrich = sorted;
    m_model.startScanLookups(plan);
}

QCoro::Task<void> ScanJob::walk()
{
    qCInfo(lcLibrary).noquote() << QStringLiteral("Starting incremental scan for %1").arg(m_folder);
    LibraryScanner::ScanOptions options;
    options.checkpointInterval = 200;
    for (const LocalTrack& t : std::as_const(m_rows)) {
        if (m_handedAsSaved.contains(t.url))
            options.existingTracksByPath.insert(t.url, t);
    }
    // Files changed under their paths are read again; what the walk finds is saved with it.
    m_facts = std::make_shared<LibraryScanner::FileFacts>();
    options.facts = m_facts;
    options.savedStamps = m_stamps;
    options.readAgainAnyway = m_seenChanged;
    m_walkArtwork = std::make_shared<WalkArtwork>();
    const std::shared_ptr<AlbumArtCacheService> cache = m_model.m_artCache;
    options.embeddedArtwork = [artwork = m_walkArtwork, cache](const QString& path, const std::optional<QByteArray>& bytes) {
        return artwork->keep(cache, path, bytes);
    };
    m_unread = std::make_shared<QStringList>(); // appended to on the scanning thread only
    options.readPassedLimit = [unread = m_unread](const QString& path) { unread->append(path); };
    if (m_rows.isEmpty() && !m_fullRescan) {
        m_readSoFar = std::make_shared<ReadSoFar>();
        m_readSoFar->model = &m_model;
        m_readSoFar->job = m_job;
        m_readSoFar->folder = m_folder;
        options.readSoFarFirstMs = m_model.m_options.firstScanShowsAfterMs;
        options.readSoFarEveryMs = m_model.m_options.firstScanShowsEveryMs;
        // Called on the scanning thread: the batch goes to the event loop's thread.
        options.readSoFar = [state = std::weak_ptr<ReadSoFar>(m_readSoFar), jobObject = m_job.get()](QList<LocalTrack> batch) {
            QMetaObject::invokeMethod(
                jobObject,
                [state, batch = std::move(batch)]() mutable {
                    if (auto held = state.lock()) {
                        held->waiting.append(std::move(batch));
                        if (!held->saving)
                            QCoro::connect(saveReadSoFar(held), held->job.get(), [] {});
                    }
                },
                Qt::QueuedConnection);
        };
    }
    options.probeHelper = m_model.m_options.probeHelper;
    options.probeTimeLimitMs = m_model.m_options.probeTimeLimitMs;
    // Called on the scanning thread: hand each report to the event-loop thread; reports of a job
    // that is no longer current are dropped there.
    LibraryJob* jobObject = m_job.get();
    std::weak_ptr<LibraryJob> weakJob = m_job;
    LibraryScanner::ProgressHook progress = [jobObject, weakJob](qint64 current, qint64 total, const QString& message) {
        if (!weakJob.lock())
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
    m_scanned = co_await LibraryScanner::scan(m_folder, options, {}, progress, m_job->scanCancellation);
    // The walk has read its files: the helpers' template and the covers kept to name their
    // copies would only add to what the library's publication holds at its peak (a late read
    // starts a template again).
    (void)QtConcurrent::run(releaseTagProbeTemplates);
    AlbumArtCacheService::forgetRecentPictures();
    releaseOffThread(std::move(options));
    ensureCurrent();
    if (!QFileInfo(m_folder).isDir())
        throw VireoError(QStringLiteral("The music folder \"%1\" is no longer available.").arg(m_folder));
}

QCoro::Task<void> ScanJob::saveReadSoFar(std::shared_ptr<ReadSoFar> state)
{
    state->saving = true;
    auto stillShown = [&] {
        return state->open && state->model && state->model->isCurrent(state->job);
    };
    try {
        while (!state->waiting.isEmpty() && stillShown()) {
            auto store = co_await state->model->store();
            if (!stillShown())
                break;
            // The rows as stored stay with the scan (moved in and back: appending to a copy still
            // shared would copy every row saved so far); the edits are laid over a copy each time,
            // so an edit made meanwhile shows, and one taken back goes.
            auto saving = [batch = std::exchange(state->waiting, {}), stored = std::exchange(state->saved, {}),
                           folder = state->folder,
                           backup = state->backup](LibraryDatabase& db) mutable {
                // The library as it was before the scan wrote anything, as a scan's save keeps it.
                if (backup->isEmpty())
                    *backup = db.createMetadataBackup(QStringLiteral("incremental-rescan"), true);
                SQLite::Transaction transaction(db.connection(), SQLite::TransactionBehavior::IMMEDIATE);
                db.storeLibraryFolder(folder);
                LibraryDatabase::TrackRowChanges changes;
                changes.added = std::move(batch);
                db.writeTrackRows(changes);
                transaction.commit();
                stored.append(std::move(changes.added));
                QList<LocalTrack> laid = stored;
                db.layEditsOver(laid);
                return std::make_pair(std::move(stored), std::move(laid));
            };
            auto [stored, laid] = co_await store->run(std::move(saving));
            state->saved = std::move(stored);
            if (!stillShown())
                break;
            auto organising = [tracks = std::move(laid)]() mutable {
                sortTracksInLibraryOrder(tracks);
                return organizeWithoutLookups(tracks);
            };
            QList<LocalTrack> shown = co_await onWorker(std::move(organising));
            if (!stillShown())
                break;
            state->model->setSelectedFolder(state->folder);
            state->model->setTracks(std::move(shown));
            state->model->showScanAsItReads();
        }
    } catch (...) {
        // A batch that could not be saved is saved with the scan's result (which reports it).
    }
    state->saving = false;
}

QCoro::Task<std::shared_ptr<LookupPlan>> ScanJob::planChanges()
{
    if (m_readSoFar)
        m_readSoFar->open = false; // the scan's own result is shown next
    m_model.updateProgress(m_scanned.size(), m_scanned.size(), QStringLiteral("Merging saved edits"));
    // What each file said when it was last read: only a walk that read files needs it.
    auto readsLoading = [](LibraryDatabase& db) { return db.loadFileReads(); };
    m_lastReads = co_await m_store->run(std::move(readsLoading));
    ensureCurrent();
    // Over a large library the plan's lists are dear to build: a worker makes them.
    auto planning = [scanned = std::exchange(m_scanned, {}), rows = std::exchange(m_rows, {}),
                     found = m_walkArtwork->referenceByPath, handed = std::exchange(m_handedAsSaved, {}),
                     owed = std::exchange(m_owed, {}), facts = m_facts, savedStamps = std::exchange(m_stamps, {}),
                     lastReads = std::exchange(m_lastReads, {})] {
        auto plan = std::make_shared<LookupPlan>();
        // Read again because they changed: each field their tags changed stands.
        QSet<QString> readAgain = facts->readAgain;
        for (auto it = facts->stamps.cbegin(); it != facts->stamps.cend(); ++it) {
            const auto kept = savedStamps.constFind(it.key());
            if (kept != savedStamps.cend() && kept->stamp && kept->stamp != it->stamp)
                readAgain.insert(it.key());
        }
        QHash<QString, const LocalTrack*> savedByPath;
        savedByPath.reserve(rows.size());
        for (const LocalTrack& t : rows)
            savedByPath.insert(t.url, &t);
        LibraryDatabase::TrackRowChanges& changes = plan->fileChanges;
        plan->rows.reserve(scanned.size());
        QSet<QString> present;
        present.reserve(scanned.size());
        for (const LocalTrack& t : scanned) {
            present.insert(t.url);
            const LocalTrack* saved = savedByPath.value(t.url);
            if (!saved) {
                changes.added.append(t);
                plan->rows.append(t);
                plan->toEnrich.append(t);
                continue;
            }
            LocalTrack row = *saved;
            const bool owedNow = owed.contains(t.url);
            // Read by this walk: a file not handed to it as saved (a full rescan reads all).
            if (!handed.contains(t.url) || readAgain.contains(t.url)) {
                LocalTrack now = t;
                if (!now.albumArtURL)
                    now.albumArtURL = found.value(t.url); // what the file carries now
                const auto last = lastReads.constFind(t.url);
                const bool tagsChanged = takeFileChanges(row, last == lastReads.cend() ? nullptr : &*last, now);
                changes.readAgain.append(std::move(now));
                if (tagsChanged)
                    plan->toEnrich.append(row); // owed again, from what the file says now
                else if (owedNow)
                    plan->toEnrich.append(owed.value(t.url));
            } else if (owedNow) {
                plan->toEnrich.append(owed.value(t.url)); // looked up as it stood before, as if never cut short
            }
            plan->rows.append(std::move(row));
        }
        for (const LocalTrack& t : rows) {
            if (!present.contains(t.url))
                changes.removed.append(t.url);
        }
        for (auto it = found.cbegin(); it != found.cend(); ++it)
            plan->artworkRead.insert(it.key());
        plan->fileStamps = facts->stamps;
        plan->readAgain = std::move(readAgain);
        // The walk's lists are freed here, on the worker.
        return plan;
    };
    std::shared_ptr<LookupPlan> plan = co_await onWorker(std::move(planning));
    releaseOffThread(std::exchange(m_walkArtwork, {}));
    ensureCurrent();
    plan->folder = m_folder;
    plan->walked = true;
    if (m_readSoFar)
        plan->backupTaken = m_readSoFar->backup;
    plan->tagReadsOwed = *m_unread;
    plan->reason = m_fullRescan ? QStringLiteral("full-rescan") : QStringLiteral("incremental-rescan");
    co_return plan;
}

} // namespace vireo
