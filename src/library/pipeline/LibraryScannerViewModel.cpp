#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/pipeline/AlbumOrganization.h"
#include "library/pipeline/AlbumOverrideArtwork.h"
#include "library/pipeline/FolderWatcher.h"
#include "library/pipeline/LibraryStoreAccess.h"
#include "library/pipeline/PipelineJobs.h"
#include "library/pipeline/RecentDiscovery.h"
#include "library/pipeline/SavedEdits.h"
#include "library/scan/EmbeddedArtwork.h"
#include "library/scan/LibraryOrder.h"
#include "library/scan/LibraryScanner.h"
#include "library/store/NameKeys.h"
#include "metadata/AlbumArtCacheService.h"
#include "metadata/ArtworkKey.h"
#include "platform/Errors.h"
#include "platform/Logging.h"
#include "platform/UserDefaults.h"

#include <QFileInfo>
#include <QHash>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>
#include <algorithm>

namespace vireo {

// ---- jobs -------------------------------------------------------------------------------

LibraryJob::LibraryJob(quint64 jobId, Kind jobKind, LibraryScannerViewModel* owner)
    : id(jobId), kind(jobKind), model(owner), token(std::make_shared<CancelToken>())
{
}

void LibraryJob::cancel()
{
    if (m_cancelled)
        return;
    m_cancelled = true;
    scanCancellation.cancel();
    token->cancel();
}

void LibraryJob::markEnded()
{
    if (m_ended)
        return;
    m_ended = true;
    emit ended();
}

namespace {

const QString kUnknownArtistText = QString::fromLatin1(kUnknownArtist);
const QString kUnknownAlbumText = QString::fromLatin1(kUnknownAlbum);

bool isCancellation(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const JobCancelledError&) {
        return true;
    } catch (const ScanCancelledError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// A whole decimal number as typed: optional sign, digits, nothing else; blank means none.
struct ParsedNumber {
    bool valid = false;
    std::optional<qint64> value;
};

ParsedNumber parseWholeNumber(const QString& text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return {true, std::nullopt};
    static const QRegularExpression re(QStringLiteral("^[+-]?[0-9]+$"));
    if (!re.match(t).hasMatch())
        return {};
    bool ok = false;
    const qint64 v = t.toLongLong(&ok);
    if (!ok)
        return {};
    return {true, v};
}

bool inYearRange(qint64 year)
{
    return year >= 1900 && year <= 2100;
}

// The child of the enrichment runner: embedded artwork first, then the web lookup raced
// against the time limit. Never fails.
QCoro::Task<LocalTrack> enrichTrackTask(LocalTrack track, std::optional<EnrichmentHint> hint,
                                        MusicBrainzMetadataService service, std::shared_ptr<AlbumArtCacheService> cache,
                                        CancelTokenPtr jobToken, int timeLimitMs)
{
    LocalTrack working = track;
    if (!working.albumArtURL) {
        const std::optional<QByteArray> bytes = co_await readEmbeddedArtwork(working.url);
        if (bytes && !bytes->isEmpty() && cache) {
            const QString key = QStringLiteral("embedded-") + artworkKeyNumber(QStringLiteral("embedded-") + working.url);
            const std::optional<QString> stored = co_await cache->storeArtworkData(*bytes, key);
            if (stored)
                working.albumArtURL = AlbumArtCacheService::referenceForKey(*stored);
        }
    }
    if (isCancelled(jobToken))
        co_return working;

    auto lookupToken = std::make_shared<CancelToken>();
    auto signal = std::make_unique<PipelineSignal>();
    auto result = std::make_shared<std::optional<LocalTrack>>();
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, lookupToken.get(), &CancelToken::cancel);
    QMetaObject::Connection jobLink;
    if (jobToken)
        jobLink = QObject::connect(jobToken.get(), &CancelToken::cancelled, lookupToken.get(), &CancelToken::cancel);
    QObject::connect(lookupToken.get(), &CancelToken::cancelled, signal.get(), &PipelineSignal::fired);
    timer.start(timeLimitMs);
    PipelineSignal* sig = signal.get();
    QCoro::connect(service.enrichTrack(working, hint, lookupToken), sig, [result, sig](LocalTrack enriched) {
        *result = std::move(enriched);
        emit sig->fired();
    });
    if (!*result && !lookupToken->isCancelled())
        co_await nextSignal(sig, &PipelineSignal::fired);
    timer.stop();
    if (jobLink)
        QObject::disconnect(jobLink);
    if (*result && !lookupToken->isCancelled())
        co_return **result;
    lookupToken->cancel(); // the timer won: stop the lookup, keep the track as it was
    co_return working;
}

} // namespace

// ---- construction -----------------------------------------------------------------------

LibraryScannerViewModel::LibraryScannerViewModel(QObject* parent) : LibraryScannerViewModel(Options{}, parent) {}

LibraryScannerViewModel::LibraryScannerViewModel(Options options, QObject* parent)
    : QObject(parent), m_options(std::move(options))
{
    m_progressMessage = QString::fromLatin1(kIdleProgressMessage);
    m_librarySelectionPrompt = QString::fromLatin1(kDefaultSelectionPrompt);

    m_session = m_options.session ? m_options.session : new QNetworkAccessManager(this);
    if (m_options.metadataService)
        m_metadataService = std::make_unique<MusicBrainzMetadataService>(*m_options.metadataService);
    else
        m_metadataService = std::make_unique<MusicBrainzMetadataService>(
            makeMetadataService(m_session, std::make_shared<AlbumArtCacheService>(m_session)));
    m_artCache = std::make_shared<AlbumArtCacheService>(m_session);

    m_watcher = new FolderWatcher(this);
    connect(m_watcher, &FolderWatcher::changed, this, &LibraryScannerViewModel::handleFolderEvent);
    m_debouncedRescan.setSingleShot(true);
    connect(&m_debouncedRescan, &QTimer::timeout, this, [this] {
        if (m_selectedFolder)
            startScan(*m_selectedFolder, false, true);
    });

    m_storeSlot = new StoreSlot(this);
    const QString databasePath = m_options.databasePath.isEmpty() ? defaultDatabaseURL() : m_options.databasePath;
    QPointer<StoreSlot> slot = m_storeSlot;
    auto openStore = [](QString path, QPointer<StoreSlot> target) -> QCoro::Task<void> {
        std::shared_ptr<LibraryStoreAccess> store;
        std::exception_ptr error;
        try {
            store = co_await LibraryStoreAccess::open(path);
        } catch (...) {
            error = std::current_exception();
        }
        if (target)
            target->settle(std::move(store), error);
    };
    QCoro::connect(openStore(databasePath, slot), this, [] {});
    QCoro::connect(loadPersistedLibrary(), this, [] {});
}

LibraryScannerViewModel::~LibraryScannerViewModel()
{
    // Work resumed by the cancellation below must find the model gone already.
    JobPtr job = std::move(m_activeJob);
    if (job) {
        job->model = nullptr;
        job->cancel();
    }
    m_watcher->stop();
}

int LibraryScannerViewModel::watchedFolderDescriptor() const
{
    return m_watcher->descriptor();
}

QCoro::Task<std::shared_ptr<LibraryStoreAccess>> LibraryScannerViewModel::store()
{
    QPointer<StoreSlot> slot = m_storeSlot;
    if (!slot->settled)
        co_await nextSignal(slot.data(), &StoreSlot::didSettle);
    if (!slot)
        throw JobCancelledError();
    if (slot->error)
        std::rethrow_exception(slot->error);
    std::shared_ptr<LibraryStoreAccess> store = slot->store; // co_return would move from the member
    co_return store;
}

// ---- published fields -------------------------------------------------------------------

void LibraryScannerViewModel::setTracks(QList<LocalTrack> tracks)
{
    m_tracks = std::move(tracks);
    emit tracksChanged();
}

void LibraryScannerViewModel::setSelectedFolder(std::optional<QString> folder)
{
    if (m_selectedFolder == folder)
        return;
    m_selectedFolder = std::move(folder);
    emit selectedFolderChanged();
}

void LibraryScannerViewModel::setIsScanning(bool value)
{
    if (m_isScanning == value)
        return;
    m_isScanning = value;
    emit isScanningChanged();
}

void LibraryScannerViewModel::setIsLoadingLibrary(bool value)
{
    if (m_isLoadingLibrary == value)
        return;
    m_isLoadingLibrary = value;
    emit isLoadingLibraryChanged();
}

void LibraryScannerViewModel::setLastScanCompletedAt(std::optional<QDateTime> value)
{
    if (m_lastScanCompletedAt == value)
        return;
    m_lastScanCompletedAt = std::move(value);
    emit lastScanCompletedAtChanged();
}

void LibraryScannerViewModel::setProgressCurrent(qint64 value)
{
    if (m_progressCurrent == value)
        return;
    m_progressCurrent = value;
    emit metadataProgressCurrentChanged();
}

void LibraryScannerViewModel::setProgressTotal(qint64 value)
{
    if (m_progressTotal == value)
        return;
    m_progressTotal = value;
    emit metadataProgressTotalChanged();
}

void LibraryScannerViewModel::setProgressMessage(const QString& message)
{
    if (m_progressMessage == message)
        return;
    m_progressMessage = message;
    emit scanProgressMessageChanged();
}

void LibraryScannerViewModel::setCompletedScanID(qint64 value)
{
    if (m_completedScanID == value)
        return;
    m_completedScanID = value;
    emit completedScanIDChanged();
}

void LibraryScannerViewModel::setErrorMessage(std::optional<QString> message)
{
    // Announced on every failure, also when the text repeats, so the window shows it again.
    if (!message && !m_errorMessage)
        return;
    m_errorMessage = std::move(message);
    emit errorMessageChanged();
}

void LibraryScannerViewModel::setRequiresLibrarySelection(bool value)
{
    if (m_requiresLibrarySelection == value)
        return;
    m_requiresLibrarySelection = value;
    emit requiresLibrarySelectionChanged();
}

void LibraryScannerViewModel::setLibrarySelectionPrompt(const QString& prompt)
{
    if (m_librarySelectionPrompt == prompt)
        return;
    m_librarySelectionPrompt = prompt;
    emit librarySelectionPromptChanged();
}

void LibraryScannerViewModel::updateProgress(qint64 current, qint64 total, const QString& message)
{
    setProgressMessage(message);
    setProgressCurrent(current < 0 ? 0 : current);
    setProgressTotal(total < 0 ? 0 : total);
}

// ---- job slot ---------------------------------------------------------------------------

LibraryScannerViewModel::JobPtr LibraryScannerViewModel::beginJob(int kind)
{
    auto job = std::make_shared<LibraryJob>(++m_jobCounter, LibraryJob::Kind(kind), this);
    m_activeJob = job;
    return job;
}

bool LibraryScannerViewModel::isCurrent(const JobPtr& job) const
{
    return job && m_activeJob == job && !job->isCancelled();
}

bool LibraryScannerViewModel::mayReport(const JobPtr& job) const
{
    return !job || isCurrent(job);
}

void LibraryScannerViewModel::ensureCurrent(const JobPtr& job) const
{
    if (!job->model || !isCurrent(job))
        throw JobCancelledError();
}

void LibraryScannerViewModel::endJob(const JobPtr& job, bool clearScanning)
{
    const bool wasCurrent = isCurrent(job);
    job->markEnded();
    if (m_activeJob == job)
        m_activeJob.reset();
    if (wasCurrent && clearScanning)
        setIsScanning(false);
}

// ---- folder choice, scan start and cancel -----------------------------------------------

void LibraryScannerViewModel::chooseLibraryFolder()
{
    if (!m_folderChooser) {
        qCWarning(lcLibrary) << "No folder chooser is available";
        return;
    }
    FolderChooser::Request request;
    request.message = QStringLiteral("Choose a folder containing music files.");
    request.prompt = QStringLiteral("Scan Folder");
    QPointer<LibraryScannerViewModel> self(this);
    m_folderChooser->chooseFolder(request, [self](std::optional<QString> folder) {
        if (!self || !folder || folder->isEmpty())
            return;
        self->setRequiresLibrarySelection(false);
        self->setLibrarySelectionPrompt(QString::fromLatin1(kDefaultSelectionPrompt));
        self->startScan(*folder, false, false);
    });
}

void LibraryScannerViewModel::rescanLibrary()
{
    if (m_selectedFolder)
        startScan(*m_selectedFolder, false, true);
    else
        chooseLibraryFolder();
}

void LibraryScannerViewModel::startScan(const QString& folder, bool fullRescan, bool forceEnumeration)
{
    // The previous job (scan, refresh or polish) stops at its next step, saving nothing more.
    if (m_activeJob)
        m_activeJob->cancel();
    JobPtr job = beginJob(LibraryJob::Scan);
    setIsScanning(true);
    setProgressMessage(QStringLiteral("Preparing library scan"));
    setProgressCurrent(0);
    setProgressTotal(0);
    setSelectedFolder(folder);
    setRequiresLibrarySelection(false);
    setLibrarySelectionPrompt(QString::fromLatin1(kDefaultSelectionPrompt));
    setErrorMessage(std::nullopt);
    startWatchingFolder(folder);
    QCoro::connect(runScan(job, folder, fullRescan, forceEnumeration), this, [] {});
}

void LibraryScannerViewModel::cancelScan()
{
    if (!m_isScanning)
        return;
    JobPtr job = m_activeJob;
    if (job)
        job->cancel();
    setProgressMessage(QStringLiteral("Canceling scan"));
    setProgressCurrent(0);
    setProgressTotal(0);
    QCoro::connect(runCancelCleanup(job), this, [] {});
}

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
            QList<LocalTrack> sorted = snapshot.tracks;
            sortTracksInLibraryOrder(sorted);
            const bool hasGap = std::any_of(sorted.cbegin(), sorted.cend(), [](const LocalTrack& t) {
                return t.artist == kUnknownArtistText || t.album == kUnknownAlbumText || !t.albumArtURL;
            });
            if (!hasGap) {
                setLastScanCompletedAt(snapshot.lastScanCompletedAt);
                showStage(QStringLiteral("Organizing albums"));
                QList<LocalTrack> organised = co_await organizeTracksFor(job, sorted);
                ensureCurrent(job);
                setTracks(std::move(organised));
                ++m_publishGeneration;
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
        const QList<LocalTrack> merged = mergeSavedEdits(scanned, saved.tracks);
        QList<LocalTrack> newTracks;
        for (const LocalTrack& t : merged) {
            if (!savedPaths.contains(t.url))
                newTracks.append(t);
        }
        if (!newTracks.isEmpty())
            updateProgress(0, newTracks.size(), QStringLiteral("Enriching new music"));
        const QList<LocalTrack> enrichedNew = co_await enrichTracksFor(job, newTracks, false);
        ensureCurrent(job);
        recordRecentDiscoveryAlbums(enrichedNew, UserDefaults::instance());

        QHash<QString, LocalTrack> enrichedByPath;
        for (const LocalTrack& t : enrichedNew)
            enrichedByPath.insert(t.url, t);
        QList<LocalTrack> combined;
        combined.reserve(merged.size());
        for (const LocalTrack& t : merged)
            combined.append(enrichedByPath.value(t.url, t));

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

QCoro::Task<void> LibraryScannerViewModel::saveLibrary(JobPtr job, QList<LocalTrack> tracks, QString folder,
                                                       QString reason)
{
    ensureCurrent(job);
    auto store = co_await this->store();
    ensureCurrent(job);
    // Parameters are copied into locals before a lambda captures them: GCC 12 may otherwise
    // capture the caller's argument instead of the coroutine's own copy.
    const QList<LocalTrack> toSave = tracks;
    const QString root = folder;
    const QString why = reason;
    auto work = [toSave, root, why](LibraryDatabase& db) { saveLibraryWithBackup(db, toSave, root, why); };
    co_await store->run(work);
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
    ++m_publishGeneration;
    setCompletedScanID(m_completedScanID + 1);
    if (walked)
        qCInfo(lcLibrary).noquote() << QStringLiteral("Scan completed: %1 track(s)").arg(count);
    endJob(job, true);
}

// ---- reload, enrichment, organisation ---------------------------------------------------

QCoro::Task<void> LibraryScannerViewModel::reloadLibraryFromStore()
{
    co_await reloadLibraryFor(nullptr);
}

QCoro::Task<void> LibraryScannerViewModel::reloadLibraryFor(JobPtr job)
{
    QPointer<LibraryScannerViewModel> self(this);
    auto store = co_await this->store();
    const LibrarySnapshot snapshot = co_await store->run([](LibraryDatabase& db) { return db.loadLibrarySnapshot(); });
    if (!self)
        throw JobCancelledError();
    if (job)
        ensureCurrent(job);
    setSelectedFolder(snapshot.selectedFolder);
    setLastScanCompletedAt(snapshot.lastScanCompletedAt);
    QList<LocalTrack> organised = co_await organizeTracksFor(job, snapshot.tracks);
    if (!self)
        throw JobCancelledError();
    if (job)
        ensureCurrent(job);
    setTracks(std::move(organised));
    setRequiresLibrarySelection(!m_selectedFolder);
    if (!m_selectedFolder)
        setLibrarySelectionPrompt(QString::fromLatin1(kDefaultSelectionPrompt));
}

QCoro::Task<QList<LocalTrack>> LibraryScannerViewModel::enrichTracks(QList<LocalTrack> tracks, bool force)
{
    co_return co_await enrichTracksFor(nullptr, std::move(tracks), force);
}

QCoro::Task<QList<LocalTrack>> LibraryScannerViewModel::organizeTracks(QList<LocalTrack> tracks)
{
    co_return co_await organizeTracksFor(nullptr, std::move(tracks));
}

QCoro::Task<QList<LocalTrack>> LibraryScannerViewModel::enrichTracksFor(JobPtr job, QList<LocalTrack> tracks, bool force)
{
    if (tracks.isEmpty())
        co_return tracks;
    QList<qsizetype> selected;
    for (qsizetype i = 0; i < tracks.size(); ++i) {
        if (force || trackHasMetadataGap(tracks[i]))
            selected.append(i);
    }
    if (selected.isEmpty())
        co_return tracks;

    QPointer<LibraryScannerViewModel> self(this);
    const QList<LocalTrack> input = tracks; // the lambdas below use this copy, not the parameter
    if (mayReport(job)) {
        setProgressTotal(selected.size());
        setProgressCurrent(0);
    }
    const QHash<qsizetype, EnrichmentHint> hints = groupTracksForEnrichment(tracks);
    QList<LocalTrack> results = tracks;
    const MusicBrainzMetadataService service = *m_metadataService;
    const std::shared_ptr<AlbumArtCacheService> cache = m_artCache;
    const CancelTokenPtr token = job ? job->token : CancelTokenPtr();
    const int limitMs = m_options.enrichmentTimeLimitMs;

    std::function<QCoro::Task<LocalTrack>(qsizetype)> start = [&](qsizetype n) {
        const qsizetype index = selected[n];
        std::optional<EnrichmentHint> hint;
        const auto found = hints.constFind(index);
        if (found != hints.cend())
            hint = *found;
        return enrichTrackTask(input[index], hint, service, cache, token, limitMs);
    };
    std::function<void(qsizetype, LocalTrack)> finished = [&](qsizetype n, LocalTrack track) {
        results[selected[n]] = std::move(track);
        if (self && mayReport(job))
            setProgressCurrent(m_progressCurrent + 1);
    };
    std::function<bool()> stop = [&] { return !self || (job && job->isCancelled()); };
    co_await runBounded<LocalTrack>(selected.size(), m_options.enrichmentsInFlight, start, finished, stop);
    co_return results;
}

QCoro::Task<QList<LocalTrack>> LibraryScannerViewModel::organizeTracksFor(JobPtr job, QList<LocalTrack> tracks)
{
    QList<LocalTrack> list = fillMissingMetadataFromGroups(tracks);
    list = unifyAlbumDisplayNames(list);
    list = co_await resolveAlbumReleaseYears(job, std::move(list));
    list = co_await checkITunesArtwork(job, std::move(list));
    list = unifyAlbumArtwork(list);
    sortTracksInLibraryOrder(list);
    co_return list;
}

QCoro::Task<QList<LocalTrack>> LibraryScannerViewModel::resolveAlbumReleaseYears(JobPtr job, QList<LocalTrack> tracks)
{
    QHash<QString, CountMap<qint64>> yearsSeen;
    QList<QString> keys;
    keys.reserve(tracks.size());
    for (const LocalTrack& t : tracks) {
        const QString key = albumGroupKey(t);
        keys.append(key);
        if (!key.isEmpty() && t.albumYear && inYearRange(*t.albumYear))
            yearsSeen[key].add(*t.albumYear);
    }
    QHash<QString, qint64> albumYear;
    for (auto it = yearsSeen.cbegin(); it != yearsSeen.cend(); ++it) {
        if (auto year = dominantYear(*it))
            albumYear.insert(it.key(), *year);
    }
    struct Lookup {
        QString key;
        QString artist;
        QString album;
    };
    QList<Lookup> queue;
    QSet<QString> queued;
    for (qsizetype i = 0; i < tracks.size(); ++i) {
        const QString& key = keys[i];
        if (key.isEmpty() || tracks[i].albumYear || queued.contains(key))
            continue;
        queued.insert(key);
        queue.append({key, tracks[i].artist, tracks[i].album});
    }

    if (!queue.isEmpty()) {
        QPointer<LibraryScannerViewModel> self(this);
        const QString message = QStringLiteral("Resolving album release years");
        if (mayReport(job))
            updateProgress(0, queue.size(), message);
        QList<Lookup> lookups;
        for (const Lookup& entry : queue) {
            if (!albumYear.contains(entry.key))
                lookups.append(entry);
        }
        const MusicBrainzMetadataService service = *m_metadataService;
        const CancelTokenPtr token = job ? job->token : CancelTokenPtr();
        qint64 done = 0;
        const qint64 total = queue.size();
        std::function<QCoro::Task<std::optional<qint64>>(qsizetype)> start = [&](qsizetype n) {
            return service.lookupMusicBrainzReleaseYear(lookups[n].artist, lookups[n].album, token);
        };
        std::function<void(qsizetype, std::optional<qint64>)> finished = [&](qsizetype n, std::optional<qint64> year) {
            ++done;
            if (self && mayReport(job))
                updateProgress(done, total, message);
            if (year && inYearRange(*year))
                albumYear.insert(lookups[n].key, *year);
        };
        std::function<bool()> stop = [&] { return !self || (job && job->isCancelled()); };
        co_await runBounded<std::optional<qint64>>(lookups.size(), m_options.albumLookupsInFlight, start, finished, stop);
    }

    for (qsizetype i = 0; i < tracks.size(); ++i) {
        if (tracks[i].albumYear || keys[i].isEmpty())
            continue;
        const auto found = albumYear.constFind(keys[i]);
        if (found != albumYear.cend())
            tracks[i].albumYear = *found;
    }
    co_return tracks;
}

QCoro::Task<QList<LocalTrack>> LibraryScannerViewModel::checkITunesArtwork(JobPtr job, QList<LocalTrack> tracks)
{
    if (tracks.isEmpty())
        co_return tracks;
    struct Request {
        QString key;
        QString artist;
        QString album;
    };
    QList<QString> keys;
    keys.reserve(tracks.size());
    QSet<QString> userArtwork; // albums whose artwork the user chose keep it
    for (const LocalTrack& t : tracks) {
        const QString key = albumGroupKey(t);
        keys.append(key);
        if (!key.isEmpty() && isUserArtworkReference(t.albumArtURL))
            userArtwork.insert(key);
    }
    QList<Request> requests;
    QSet<QString> recorded;
    for (qsizetype i = 0; i < tracks.size(); ++i) {
        const QString& key = keys[i];
        if (key.isEmpty() || recorded.contains(key) || userArtwork.contains(key))
            continue;
        recorded.insert(key);
        requests.append({key, tracks[i].artist, tracks[i].album});
    }

    QPointer<LibraryScannerViewModel> self(this);
    const QString message = QStringLiteral("Checking iTunes artwork");
    const qint64 total = requests.size();
    if (mayReport(job))
        updateProgress(0, total, message);
    QHash<QString, QString> artwork;
    const MusicBrainzMetadataService service = *m_metadataService;
    const CancelTokenPtr token = job ? job->token : CancelTokenPtr();
    qint64 done = 0;
    std::function<QCoro::Task<std::optional<QString>>(qsizetype)> start = [&](qsizetype n) {
        return service.lookupITunesArtwork(requests[n].artist, requests[n].album, token);
    };
    std::function<void(qsizetype, std::optional<QString>)> finished = [&](qsizetype n, std::optional<QString> ref) {
        ++done;
        if (self && mayReport(job))
            updateProgress(done, total, message);
        if (ref && !ref->trimmed().isEmpty())
            artwork.insert(requests[n].key, *ref);
    };
    std::function<bool()> stop = [&] { return !self || (job && job->isCancelled()); };
    co_await runBounded<std::optional<QString>>(requests.size(), m_options.albumLookupsInFlight, start, finished, stop);

    if (artwork.isEmpty())
        co_return tracks;
    for (qsizetype i = 0; i < tracks.size(); ++i) {
        const auto found = artwork.constFind(keys[i]);
        if (found == artwork.cend())
            continue;
        if (!tracks[i].albumArtURL || *tracks[i].albumArtURL != *found)
            tracks[i].albumArtURL = *found;
    }
    co_return tracks;
}

// ---- manual edits and restore -----------------------------------------------------------

QCoro::Task<void> LibraryScannerViewModel::saveTrackOverride(LocalTrack track, std::optional<QString> artist,
                                                             std::optional<QString> album, std::optional<QString> title,
                                                             std::optional<QString> trackNumber)
{
    QPointer<LibraryScannerViewModel> self(this);
    std::exception_ptr error;
    try {
        auto store = co_await this->store();
        if (!self)
            co_return;
        TrackOverrideChange change;
        change.path = track.url;
        change.artist = artist;
        change.album = album;
        change.title = title;
        if (trackNumber) {
            const ParsedNumber parsed = parseWholeNumber(*trackNumber);
            if (!parsed.valid || (parsed.value && *parsed.value < 1)) {
                setErrorMessage(QStringLiteral("Track number must be a positive number."));
                co_return;
            }
            change.trackNumberGiven = true;
            change.trackNumber = parsed.value;
        }
        auto work = [change](LibraryDatabase& db) {
            db.createMetadataBackup(QStringLiteral("track-override"), true);
            db.setTrackOverride(change);
            db.createMetadataBackup(QStringLiteral("track-override-saved"), false);
        };
        co_await store->run(work);
        if (!self)
            co_return;
        co_await reloadLibraryFromStore();
    } catch (...) {
        error = std::current_exception();
    }
    if (self && error && !isCancellation(error))
        setErrorMessage(describeException(error));
}

QCoro::Task<void> LibraryScannerViewModel::saveAlbumOverride(AlbumOverrideEdit edit)
{
    QPointer<LibraryScannerViewModel> self(this);
    std::exception_ptr error;
    try {
        auto store = co_await this->store();
        if (!self)
            co_return;
        AlbumOverrideChange change;
        change.artist = normalizedArtistKey(edit.artistKey);
        change.album = normalizedAlbumKey(edit.albumKey);
        change.albumName = edit.albumName;
        if (edit.releaseYear) {
            const ParsedNumber parsed = parseWholeNumber(*edit.releaseYear);
            if (!parsed.valid || (parsed.value && !inYearRange(*parsed.value))) {
                setErrorMessage(QStringLiteral("Release year must be a valid year."));
                co_return;
            }
            change.yearGiven = true;
            change.year = parsed.value;
        }
        if (edit.clearArtOverride) {
            change.artURLGiven = true;
            change.artURL = QString();
        } else if (edit.artOverrideSourceURL) {
            change.artURLGiven = true;
            change.artURL = storeAlbumOverrideArtwork(*edit.artOverrideSourceURL, edit.artist, edit.album);
        } else if (edit.artOverrideRemoteURL) {
            change.artURLGiven = true;
            change.artURL = co_await downloadAlbumOverrideArtwork(m_session, *edit.artOverrideRemoteURL, edit.artist,
                                                                  edit.album);
            if (!self)
                co_return;
        }
        const QStringList paths = edit.trackPaths;
        auto work = [change, paths](LibraryDatabase& db) {
            db.createMetadataBackup(QStringLiteral("album-override"), true);
            saveAlbumOverrideRows(db, change, paths);
            db.createMetadataBackup(QStringLiteral("album-override-saved"), false);
        };
        co_await store->run(work);
        if (!self)
            co_return;
        co_await reloadLibraryFromStore();
    } catch (...) {
        error = std::current_exception();
    }
    if (self && error && !isCancellation(error))
        setErrorMessage(describeException(error));
}

QCoro::Task<void> LibraryScannerViewModel::saveArtistNameOverride(QString artistName, QString artistKey,
                                                                  QStringList trackPaths)
{
    const QString name = artistName.trimmed();
    if (name.isEmpty()) {
        setErrorMessage(QStringLiteral("Artist name cannot be empty."));
        co_return;
    }
    QPointer<LibraryScannerViewModel> self(this);
    std::exception_ptr error;
    try {
        auto store = co_await this->store();
        if (!self)
            co_return;
        const QString key = artistKey;
        const QStringList paths = trackPaths;
        auto work = [name, key, paths](LibraryDatabase& db) {
            db.createMetadataBackup(QStringLiteral("artist-override"), true);
            saveArtistOverrideRows(db, key, name, paths);
            db.createMetadataBackup(QStringLiteral("artist-override-saved"), false);
        };
        co_await store->run(work);
        if (!self)
            co_return;
        co_await reloadLibraryFromStore();
    } catch (...) {
        error = std::current_exception();
    }
    if (self && error && !isCancellation(error))
        setErrorMessage(describeException(error));
}

QCoro::Task<void> LibraryScannerViewModel::restoreLatestMetadataBackup()
{
    QPointer<LibraryScannerViewModel> self(this);
    std::exception_ptr error;
    try {
        auto store = co_await this->store();
        const QStringList backups = co_await store->run([](LibraryDatabase& db) { return db.listMetadataBackups(); });
        if (!self)
            co_return;
        if (backups.isEmpty()) {
            setErrorMessage(QStringLiteral("No metadata backup is available yet."));
            co_return;
        }
        auto work = [backups](LibraryDatabase& db) {
            // Chosen before the safety backup, so that one is never the backup restored.
            const QString chosen = chooseBackupToRestore(db, backups);
            db.createMetadataBackup(QStringLiteral("pre-restore-safety"), true);
            db.restoreMetadataBackup(chosen);
        };
        co_await store->run(work);
        if (!self)
            co_return;
        co_await reloadLibraryFromStore();
    } catch (...) {
        error = std::current_exception();
    }
    if (self && error && !isCancellation(error))
        setErrorMessage(describeException(error));
}

// ---- refreshes and polish ---------------------------------------------------------------

void LibraryScannerViewModel::refreshArtistMetadata(const QStringList& trackPaths)
{
    runMetadataRefresh(trackPaths, RefreshKind::Artist);
}

void LibraryScannerViewModel::refreshAlbumMetadata(const QStringList& trackPaths)
{
    runMetadataRefresh(trackPaths, RefreshKind::Album);
}

void LibraryScannerViewModel::runMetadataRefresh(const QStringList& trackPaths, RefreshKind kind)
{
    if (trackPaths.isEmpty())
        return;
    if (!m_selectedFolder) {
        setRequiresLibrarySelection(true);
        setLibrarySelectionPrompt(QString::fromLatin1(kDefaultSelectionPrompt));
        return;
    }
    if (m_activeJob) {
        setErrorMessage(QString::fromLatin1(kJobBusyMessage));
        return;
    }
    JobPtr job = beginJob(kind == RefreshKind::Artist ? LibraryJob::ArtistRefresh : LibraryJob::AlbumRefresh);
    setIsScanning(true);
    setProgressCurrent(0);
    setProgressTotal(0);
    setProgressMessage(QString::fromLatin1(kIdleProgressMessage));
    setErrorMessage(std::nullopt);
    const QSet<QString> paths(trackPaths.cbegin(), trackPaths.cend());
    QCoro::connect(runRefreshJob(job, paths, *m_selectedFolder, kind), this, [] {});
}

QCoro::Task<void> LibraryScannerViewModel::runRefreshJob(JobPtr job, QSet<QString> paths, QString folder, RefreshKind kind)
{
    QPointer<LibraryScannerViewModel> self(this);
    std::exception_ptr error;
    try {
        auto store = co_await this->store();
        ensureCurrent(job);
        const LibrarySnapshot snapshot = co_await store->run([](LibraryDatabase& db) { return db.loadLibrarySnapshot(); });
        ensureCurrent(job);
        QList<LocalTrack> selected;
        for (const LocalTrack& t : snapshot.tracks) {
            if (paths.contains(t.url))
                selected.append(t);
        }
        if (selected.isEmpty()) {
            endJob(job, true);
            co_return;
        }
        const bool artistJob = kind == RefreshKind::Artist;
        const QString name = (artistJob ? selected.first().artist : selected.first().album).trimmed();
        setProgressMessage(name.isEmpty()
                               ? (artistJob ? QStringLiteral("Refreshing metadata for selected artist")
                                            : QStringLiteral("Refreshing metadata for selected album"))
                               : QStringLiteral("Refreshing metadata for ") + name);
        if (!artistJob) {
            for (LocalTrack& t : selected)
                t.albumArtURL.reset();
        }
        const QList<LocalTrack> enriched = co_await enrichTracksFor(job, selected, true);
        ensureCurrent(job);
        QHash<QString, LocalTrack> byPath;
        for (const LocalTrack& t : enriched)
            byPath.insert(t.url, t);
        QList<LocalTrack> merged;
        merged.reserve(snapshot.tracks.size());
        for (const LocalTrack& t : snapshot.tracks)
            merged.append(byPath.value(t.url, t));
        QList<LocalTrack> organised = co_await organizeTracksFor(job, merged);
        ensureCurrent(job);
        const QString reason = artistJob ? QStringLiteral("refresh-metadata-artist") : QStringLiteral("refresh-artwork-album");
        co_await saveLibrary(job, organised, folder, reason);
        ensureCurrent(job);
        co_await reloadLibraryFor(job);
        ensureCurrent(job);
        ++m_publishGeneration;
        endJob(job, true);
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    if (!self || !job->model)
        co_return;
    if (isCancellation(error) || !isCurrent(job)) {
        endJob(job, false);
        co_return;
    }
    setErrorMessage(describeException(error));
    endJob(job, true);
}

void LibraryScannerViewModel::startFirstRunPolish()
{
    if (!m_selectedFolder) {
        setRequiresLibrarySelection(true);
        setLibrarySelectionPrompt(QString::fromLatin1(kDefaultSelectionPrompt));
        return;
    }
    if (m_activeJob) {
        setErrorMessage(QString::fromLatin1(kJobBusyMessage));
        return;
    }
    JobPtr job = beginJob(LibraryJob::Polish);
    setIsScanning(true);
    updateProgress(0, 0, QStringLiteral("Cleaning up missing metadata"));
    setErrorMessage(std::nullopt);
    QCoro::connect(runFirstRunPolish(job, *m_selectedFolder), this, [] {});
}

QCoro::Task<void> LibraryScannerViewModel::runFirstRunPolish(JobPtr job, QString folder)
{
    QPointer<LibraryScannerViewModel> self(this);
    std::exception_ptr error;
    try {
        auto store = co_await this->store();
        ensureCurrent(job);
        const LibrarySnapshot snapshot = co_await store->run([](LibraryDatabase& db) { return db.loadLibrarySnapshot(); });
        ensureCurrent(job);
        QList<LocalTrack> selected;
        for (const LocalTrack& t : snapshot.tracks) {
            if (trackHasMetadataGap(t))
                selected.append(t);
        }
        if (selected.isEmpty()) {
            endJob(job, true);
            co_return;
        }
        updateProgress(0, selected.size(), QStringLiteral("Cleaning up missing metadata"));
        const QList<LocalTrack> enriched = co_await enrichTracksFor(job, selected, true);
        ensureCurrent(job);
        QHash<QString, LocalTrack> byPath;
        for (const LocalTrack& t : enriched)
            byPath.insert(t.url, t);
        QList<LocalTrack> polished;
        polished.reserve(snapshot.tracks.size());
        for (const LocalTrack& t : snapshot.tracks) {
            const auto found = byPath.constFind(t.url);
            polished.append(found == byPath.cend() ? t : mergePolishedTrack(t, *found));
        }
        showStage(QStringLiteral("Organizing polished library"));
        QList<LocalTrack> organised = co_await organizeTracksFor(job, polished);
        ensureCurrent(job);
        showStage(QStringLiteral("Saving polished library"));
        co_await saveLibrary(job, organised, folder, QStringLiteral("first-run-polish"));
        ensureCurrent(job);
        co_await reloadLibraryFor(job);
        ensureCurrent(job);
        ++m_publishGeneration;
        endJob(job, true);
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    if (!self || !job->model)
        co_return;
    if (isCancellation(error) || !isCurrent(job)) {
        endJob(job, false);
        co_return;
    }
    setErrorMessage(describeException(error));
    endJob(job, true);
}

// ---- launch load and folder watching ----------------------------------------------------

QCoro::Task<void> LibraryScannerViewModel::loadPersistedLibrary()
{
    QPointer<LibraryScannerViewModel> self(this);
    const quint64 jobsAtStart = m_jobCounter;
    // A job started meanwhile owns what is shown; the load then only ends its own state.
    auto superseded = [&] { return !self || m_jobCounter != jobsAtStart; };
    std::exception_ptr error;
    try {
        auto store = co_await this->store();
        const LibrarySnapshot snapshot = co_await store->run([](LibraryDatabase& db) { return db.loadLibrarySnapshot(); });
        if (!self)
            co_return;
        if (snapshot.selectedFolder && !superseded()) {
            const QFileInfo info(*snapshot.selectedFolder);
            if (!info.exists() || !info.isDir()) {
                co_await store->run([](LibraryDatabase& db) { db.clearLibrarySelection(); });
                if (!self)
                    co_return;
                if (!superseded()) {
                    setSelectedFolder(std::nullopt);
                    setTracks({});
                    setRequiresLibrarySelection(true);
                    setLibrarySelectionPrompt(QString::fromLatin1(kMissingFolderPrompt));
                }
                setIsLoadingLibrary(false);
                co_return;
            }
        }
        if (!superseded()) {
            setSelectedFolder(snapshot.selectedFolder);
            setLastScanCompletedAt(snapshot.lastScanCompletedAt);
        }
        QList<LocalTrack> organised = co_await organizeTracksFor(nullptr, snapshot.tracks);
        if (!self)
            co_return;
        if (!superseded()) {
            setTracks(std::move(organised));
            if (m_selectedFolder) {
                setRequiresLibrarySelection(false);
                startWatchingFolder(*m_selectedFolder);
            } else {
                setRequiresLibrarySelection(true);
                setLibrarySelectionPrompt(QString::fromLatin1(kDefaultSelectionPrompt));
            }
        }
        setIsLoadingLibrary(false);
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    const QString description = describeException(error);
    qCCritical(lcLibrary).noquote() << QStringLiteral("Failed to load persisted library: %1").arg(description);
    setErrorMessage(description);
    setIsLoadingLibrary(false);
}

void LibraryScannerViewModel::startWatchingFolder(const QString& folder)
{
    stopWatchingFolder();
    if (!m_watcher->start(folder))
        qCCritical(lcLibrary).noquote() << QStringLiteral("Failed to watch folder: %1").arg(folder);
}

void LibraryScannerViewModel::stopWatchingFolder()
{
    m_watcher->stop();
    m_debouncedRescan.stop();
}

void LibraryScannerViewModel::handleFolderEvent()
{
    qCInfo(lcLibrary) << "File watcher detected changes";
    scheduleDebouncedRescan();
}

void LibraryScannerViewModel::scheduleDebouncedRescan()
{
    m_debouncedRescan.start(m_options.folderRescanDebounceMs);
}

} // namespace vireo
