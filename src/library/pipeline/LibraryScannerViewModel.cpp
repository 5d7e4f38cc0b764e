#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/pipeline/AlbumOrganization.h"
#include "library/pipeline/FolderWatcher.h"
#include "library/pipeline/LibraryStoreAccess.h"
#include "library/pipeline/LookupSteps.h"
#include "library/pipeline/PipelineJobs.h"
#include "library/pipeline/TrackSaveRule.h"
#include "library/pipeline/WholeLibraryJob.h"
#include "library/scan/LibraryScanner.h"
#include "library/scan/TagProbe.h"
#include "metadata/AlbumArtCacheService.h"
#include "platform/Errors.h"
#include "platform/HeapRelease.h"
#include "platform/Logging.h"
#include "platform/ReleaseOffThread.h"
#include "platform/RepeatedLogLine.h"

#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <utility>

namespace vireo {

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
    LookupSteps::Progress progress;
    progress.mayReport = [this](const JobPtr& job) { return mayReport(job); };
    progress.update = [this](qint64 current, qint64 total, const QString& message) {
        updateProgress(current, total, message);
    };
    progress.begin = [this](qint64 total) {
        setProgressTotal(total);
        setProgressCurrent(0);
    };
    progress.step = [this] { setProgressCurrent(m_progressCurrent + 1); };
    m_steps = std::make_unique<LookupSteps>(
        this, m_metadataService.get(), m_artCache,
        LookupSteps::Bounds{m_options.enrichmentsInFlight, m_options.enrichmentTimeLimitMs, m_options.albumLookupsInFlight},
        std::move(progress));

    m_watcher = new FolderWatcher(this);
    connect(m_watcher, &FolderWatcher::changed, this, &LibraryScannerViewModel::handleFolderEvent);
    // A burst that goes on (a sync client rewriting the folder) still says so once a minute.
    m_folderChangesLog = std::make_unique<RepeatedLogLine>(60000, RepeatedLogLine::First::Counted, [](qint64 events, bool) {
        qCInfo(lcLibrary).noquote() << QStringLiteral("File watcher detected changes (%1 %2)")
                                           .arg(events)
                                           .arg(events == 1 ? QStringLiteral("event") : QStringLiteral("events"));
    });
    m_debouncedRescan.setSingleShot(true);
    connect(&m_debouncedRescan, &QTimer::timeout, this, [this] {
        m_folderChangesLog->flush();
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
    for (JobPtr job : {std::move(m_activeJob), std::move(m_lookupJob)}) {
        if (job) {
            job->model = nullptr;
            job->cancel();
        }
    }
    m_watcher->stop();
    m_folderChangesLog->flush();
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
    ++m_tracksGeneration;
    // The list replaced may be the last copy of a large library: freed on a worker.
    releaseOffThread(std::exchange(m_tracks, std::move(tracks)));
    // Whatever publishes is newer than the look-ups in the background: they would only overwrite it.
    // (Stopped after the list is in place, so a scan they cut short ends with this library.)
    stopBackgroundLookups();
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
    const bool wasShowing = m_showsScanAsItReads;
    m_showsScanAsItReads = false; // each scan starts behind its progress
    emit isScanningChanged();
    if (wasShowing)
        emit showsScanAsItReadsChanged();
}

void LibraryScannerViewModel::showScanAsItReads()
{
    if (!m_isScanning || m_showsScanAsItReads)
        return;
    m_showsScanAsItReads = true;
    emit showsScanAsItReadsChanged();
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

void LibraryScannerViewModel::setShownScanID(qint64 value)
{
    if (m_shownScanID == value)
        return;
    m_shownScanID = value;
    emit shownScanIDChanged();
}

void LibraryScannerViewModel::setErrorMessage(std::optional<QString> message, std::optional<QString> title)
{
    // Announced on every failure, also when the text repeats, so the window shows it again.
    if (!message && !m_errorMessage)
        return;
    m_errorMessage = std::move(message);
    m_errorTitle = m_errorMessage ? std::move(title) : std::nullopt;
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

void LibraryScannerViewModel::updateLookingUp()
{
    const bool value = bool(m_lookupJob) || m_holdLookingUp || m_lookingAtFolder;
    const bool wasFinishing = isFinishingScan();
    if (!m_lookupJob)
        m_lookupsFinishScan = false;
    if (m_isLookingUp == value && wasFinishing == isFinishingScan())
        return;
    const bool ended = m_isLookingUp && !value;
    m_isLookingUp = value;
    emit isLookingUpChanged();
    if (ended)
        releaseHeapWhenWorkEnds();
}

void LibraryScannerViewModel::releaseHeapWhenWorkEnds()
{
    QTimer::singleShot(kReleaseAfterScanMs, this, [this] {
        if (!m_activeJob && !m_lookupJob) {
            releaseStoreCache();
            releaseFreedHeapWhenIdle(this);
        }
    });
}

void LibraryScannerViewModel::releaseStoreCache()
{
    // Queued behind whatever the store is doing; the heap release after it waits a second at least.
    if (m_storeSlot && m_storeSlot->settled && m_storeSlot->store) {
        std::shared_ptr<LibraryStoreAccess> store = m_storeSlot->store;
        QCoro::connect(store->run([](LibraryDatabase& db) { db.releaseCachedPages(); }), this, [store] {});
    }
}

void LibraryScannerViewModel::finishScan(ScanEnd end, qsizetype trackCount, bool walked)
{
    m_lastScanFailed = end == ScanEnd::Failed;
    // The unchanged-folder path logs no completion; a failure is logged where it happens.
    if (walked && end != ScanEnd::Failed) {
        if (end == ScanEnd::Completed)
            qCInfo(lcLibrary).noquote() << QStringLiteral("Scan completed: %1 track(s)").arg(trackCount);
        else
            qCInfo(lcLibrary).noquote()
                << QStringLiteral("Scan completed with its web look-ups cut short (they are taken up again later): "
                                  "%1 track(s)")
                       .arg(trackCount);
    }
    ++m_finishedScanID;
    emit finishedScanIDChanged();
    // What the scan read is in the library now: the helpers' template and the heap pages the
    // scan's many records freed go back to the system once the window has taken the result in
    // (the next read starts a template again), with the covers kept to name their copies; the
    // pages once a core is free.
    QTimer::singleShot(kReleaseAfterScanMs, this, [this] {
        (void)QtConcurrent::run(releaseTagProbeTemplates);
        AlbumArtCacheService::forgetRecentPictures();
        releaseStoreCache();
        releaseFreedHeapWhenIdle(this);
    });
}

void LibraryScannerViewModel::logWebRequests(const JobPtr& job) const
{
    if (!job || !job->webSession)
        return;
    const LookupSession& session = *job->webSession;
    if (session.sentRequests().isEmpty() && session.sharedAnswers().isEmpty())
        return;
    qCInfo(lcLibrary).noquote() << QStringLiteral("Web requests of %1: %2").arg(session.jobName(), session.summary());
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
    stopBackgroundLookups(kind == LibraryJob::Scan ? StopFor::NewerScan : StopFor::Other); // the job publishes a newer library
    // A scan left to end with look-ups taken up again ends here: this job goes first.
    if (const std::optional<bool> walked = std::exchange(m_scanEndsLater, std::nullopt); walked && kind != LibraryJob::Scan)
        finishScan(ScanEnd::CutShort, m_tracks.size(), *walked);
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
    if (job && job->kind == LibraryJob::BackgroundLookups)
        return job == m_lookupJob && !job->isCancelled() && !m_activeJob;
    return !job || isCurrent(job);
}

void LibraryScannerViewModel::ensureCurrent(const JobPtr& job) const
{
    if (!job->model || !isCurrent(job))
        throw JobCancelledError();
}

void LibraryScannerViewModel::endFailedJob(const JobPtr& job, std::exception_ptr error)
{
    if (isCancellation(error) || !isCurrent(job)) {
        endJob(job, false);
        return;
    }
    setErrorMessage(describeException(error));
    endJob(job, true);
}

void LibraryScannerViewModel::endJob(const JobPtr& job, bool clearScanning)
{
    const bool wasCurrent = isCurrent(job);
    if (!job->hasEnded())
        logWebRequests(job);
    job->markEnded();
    if (m_activeJob == job) {
        m_activeJob.reset();
        releaseHeapWhenWorkEnds();
    }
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
    // A new choice starts beside the library chosen before.
    request.startFolder = m_selectedFolder.value_or(QString());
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
    m_lookupSaveFailed = false;
    setIsScanning(true);
    setProgressMessage(QStringLiteral("Preparing library scan"));
    setProgressCurrent(0);
    setProgressTotal(0);
    setSelectedFolder(folder);
    setRequiresLibrarySelection(false);
    setLibrarySelectionPrompt(QString::fromLatin1(kDefaultSelectionPrompt));
    setErrorMessage(std::nullopt);
    startWatchingFolder(folder);
    m_filesSeenChanged.unite(m_watcher->takeChangedFiles());
    QCoro::connect(runScan(job, folder, fullRescan, forceEnumeration, m_filesSeenChanged), this, [] {});
}

void LibraryScannerViewModel::cancelScan()
{
    if (!m_isScanning) {
        // Only look-ups in the background: they stop, and the library shown (and saved) stays.
        if (m_lookupJob && !m_activeJob) {
            stopBackgroundLookups();
            updateProgress(0, 0, QString::fromLatin1(kIdleProgressMessage));
        }
        return;
    }
    JobPtr job = m_activeJob;
    if (job)
        job->cancel();
    setProgressMessage(QStringLiteral("Canceling scan"));
    setProgressCurrent(0);
    setProgressTotal(0);
    QCoro::connect(runCancelCleanup(job), this, [] {});
}

// ---- refresh and polish entry points ----------------------------------------------------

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
    QCoro::connect(runWholeLibraryJob(job, std::make_unique<RefreshJob>(*this, job, *m_selectedFolder, paths, kind)), this,
                   [] {});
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
    QCoro::connect(runWholeLibraryJob(job, std::make_unique<PolishJob>(*this, job, *m_selectedFolder)), this, [] {});
}

QCoro::Task<void> LibraryScannerViewModel::runWholeLibraryJob(JobPtr job, std::unique_ptr<WholeLibraryJob> work)
{
    QPointer<LibraryScannerViewModel> self(this);
    std::exception_ptr error;
    try {
        co_await work->run();
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    if (self && job->model)
        endFailedJob(job, error);
}

// ---- launch load and folder watching ----------------------------------------------------

QCoro::Task<void> LibraryScannerViewModel::loadPersistedLibrary()
{
    QPointer<LibraryScannerViewModel> self(this);
    const quint64 jobsAtStart = m_jobCounter;
    const quint64 publishedAtStart = m_tracksGeneration;
    // A job or publication meanwhile owns what is shown; the load then only ends its own state.
    auto superseded = [&] { return !self || m_jobCounter != jobsAtStart || m_tracksGeneration != publishedAtStart; };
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
        // The saved tracks were organised when they were saved: they are shown as soon as the
        // steps without web look-ups have run (off this thread). The per-album look-ups, which
        // take minutes on a large library, follow in the background.
        const QList<LocalTrack> saved = snapshot.tracks;
        auto withoutLookups = [saved] { return organizeWithoutLookups(saved); };
        QList<LocalTrack> shown = co_await onWorker(withoutLookups);
        if (!self)
            co_return;
        if (!superseded()) {
            setTracks(std::move(shown));
            if (m_selectedFolder) {
                setRequiresLibrarySelection(false);
                startWatchingFolder(*m_selectedFolder);
            } else {
                setRequiresLibrarySelection(true);
                setLibrarySelectionPrompt(QString::fromLatin1(kDefaultSelectionPrompt));
            }
            setIsLoadingLibrary(false);
            if (m_selectedFolder && m_options.followFolderAtLaunch)
                QCoro::connect(followChangesSinceLastRun(saved), this, [] {});
            else
                startLookupsOverSaved(saved);
            co_return;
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

QCoro::Task<void> LibraryScannerViewModel::followChangesSinceLastRun(QList<LocalTrack> saved)
{
    QPointer<LibraryScannerViewModel> self(this);
    const QString folder = m_selectedFolder.value_or(QString());
    const quint64 jobsAtStart = m_jobCounter;
    const quint64 publishedAtStart = m_tracksGeneration;
    // A job or a publication meanwhile (a scan, an edit's reload) took the library over, with
    // its own look-ups.
    auto overtaken = [&] {
        return !self || m_jobCounter != jobsAtStart || m_tracksGeneration != publishedAtStart || m_selectedFolder != folder;
    };
    // The strip shows the look-ups that follow from the start.
    m_lookingAtFolder = true;
    updateLookingUp();
    bool changed = false;
    try {
        auto store = co_await this->store();
        auto reading = [](LibraryDatabase& db) {
            return std::make_tuple(db.loadTrackPaths(), db.loadFileStamps(), !db.loadPendingTagReads().isEmpty());
        };
        std::tuple<QSet<QString>, FileStamps, bool> stored = co_await store->run(std::move(reading));
        changed = std::get<2>(stored); // files whose tags are still owed
        if (!overtaken() && !changed) {
            auto looking = [folder, stored = std::move(stored)] {
                return LibraryScanner::hasChangedFiles(folder, std::get<0>(stored), std::get<1>(stored));
            };
            changed = co_await onWorker(std::move(looking));
        }
    } catch (...) {
        changed = false; // the look-ups go on; the next scan finds what changed
    }
    if (!self)
        co_return;
    m_lookingAtFolder = false;
    if (overtaken()) {
        updateLookingUp();
        co_return;
    }
    if (changed) {
        qCInfo(lcLibrary) << "Files changed while Vireo was closed; reading them again";
        startScan(folder, false, true);
    } else {
        startLookupsOverSaved(std::move(saved));
    }
    updateLookingUp();
}

void LibraryScannerViewModel::startLookupsOverSaved(QList<LocalTrack> saved, bool endsScan)
{
    stopBackgroundLookups();
    if (saved.isEmpty()) {
        if (endsScan)
            finishScan(ScanEnd::Completed, 0, false);
        return;
    }
    auto job = std::make_shared<LibraryJob>(0, LibraryJob::BackgroundLookups, this);
    m_lookupJob = job;
    m_lookupsFinishScan = endsScan;
    m_lookupsScanWalked = false;
    if (const std::optional<bool> walked = std::exchange(m_scanEndsLater, std::nullopt)) {
        m_lookupsFinishScan = true;
        m_lookupsScanWalked = *walked;
    }
    updateLookingUp();
    QCoro::connect(runLookupsOverSaved(job, std::move(saved)), this, [] {});
}

void LibraryScannerViewModel::stopBackgroundLookups(StopFor why)
{
    const bool endedScan = m_lookupJob && m_lookupsFinishScan;
    const bool walked = std::exchange(m_lookupsScanWalked, false) && endedScan;
    if (JobPtr job = std::move(m_lookupJob)) {
        job->cancel();
        logWebRequests(job);
    }
    updateLookingUp();
    if (!endedScan)
        return;
    // Taken up again: the scan ends with the look-ups that follow. Cut short: it ends here with
    // what it saved (its look-ups stay owed in the store). A newer scan ends in its own turn.
    if (why == StopFor::TakingUpAgain)
        m_scanEndsLater = walked;
    else if (why == StopFor::Other)
        finishScan(ScanEnd::CutShort, m_tracks.size(), walked);
}

void LibraryScannerViewModel::endLookups(const JobPtr& job, std::optional<QList<LocalTrack>> publish)
{
    if (m_lookupJob != job)
        return;
    const bool endsScan = m_lookupsFinishScan;
    const bool walked = std::exchange(m_lookupsScanWalked, false);
    m_lookupJob.reset();
    m_lookupsPutOff.reset(); // these owed nothing
    updateLookingUp();
    logWebRequests(job);
    // Their progress texts were only reported while no job ran; leave the idle state behind.
    if (!m_activeJob)
        updateProgress(0, 0, QString::fromLatin1(kIdleProgressMessage));
    if (publish)
        setTracks(std::move(*publish));
    if (endsScan)
        finishScan(ScanEnd::Completed, m_tracks.size(), walked);
}

QCoro::Task<void> LibraryScannerViewModel::runLookupsOverSaved(JobPtr job, QList<LocalTrack> saved)
{
    QPointer<LibraryScannerViewModel> self(this);
    const JobPtr lookups = job; // the lambda below reads this copy, not the parameter
    // Overtaken: a job began or tracks were published since (both stop these look-ups).
    auto overtaken = [&] { return !self || lookups->isCancelled() || m_lookupJob != lookups; };
    const QList<LocalTrack> input = saved;
    // Look-ups a scan still owes (cut short by a cancel, an edit, a quit, a crash or an
    // unreachable service) are taken up here, and what they find is saved.
    bool owed = false;
    try {
        auto store = co_await this->store();
        const QList<LocalTrack> pending = co_await store->run([](LibraryDatabase& db) { return db.loadPendingLookups(); });
        QSet<QString> paths;
        for (const LocalTrack& t : input)
            paths.insert(t.url);
        owed = std::any_of(pending.cbegin(), pending.cend(), [&](const LocalTrack& t) { return paths.contains(t.url); });
    } catch (...) {
        // The store failed (the load reported a failure to open it): the look-ups end here, so
        // the strip goes and a scan they finish ends as a whole.
        if (!overtaken())
            endLookups(lookups);
        co_return;
    }
    if (overtaken())
        co_return;
    if (owed && m_selectedFolder && !m_lookupSaveFailed) {
        auto plan = std::make_shared<LookupPlan>();
        plan->folder = *m_selectedFolder;
        plan->endsScan = m_lookupsFinishScan;
        co_await runScanLookups(lookups, plan);
        co_return;
    }
    if (m_lookupSaveFailed) {
        endLookups(lookups); // what the store holds is shown; the next scan or launch tries again
        co_return;
    }
    // The per-album look-ups over the rows as stored; what they find is saved like any job's
    // find, and only what was saved is shown.
    std::exception_ptr error;
    std::optional<QList<LocalTrack>> publish;
    try {
        auto store = co_await this->store();
        LibrarySnapshot stored = co_await store->run(
            [](LibraryDatabase& db) { return db.loadLibrarySnapshot(LibraryDatabase::Edits::Left); });
        if (overtaken())
            co_return;
        const QList<LocalTrack> organised = co_await m_steps->organizeTracks(lookups, stored.tracks);
        if (overtaken())
            co_return;
        auto finding = [rows = std::move(stored.tracks), organised] { return foundAgainstRows(rows, organised); };
        LibraryDatabase::TrackRowChanges changes;
        changes.found = co_await onWorker(std::move(finding));
        if (overtaken())
            co_return;
        if (!changes.found.isEmpty()) {
            auto saving = [changes = std::move(changes), root = m_selectedFolder.value_or(QString()),
                           check = m_options.lookupSaveHooks.check](LibraryDatabase& db) mutable {
                saveTrackRowsWithBackup(db, changes, root, QStringLiteral("auto-enrichment"), {}, check);
                return db.loadLibrarySnapshot();
            };
            const LibrarySnapshot saved = co_await store->run(std::move(saving));
            if (overtaken())
                co_return;
            auto showing = [tracks = saved.tracks, shown = m_tracks]() -> std::optional<QList<LocalTrack>> {
                QList<LocalTrack> organisedSaved = organizeWithoutLookups(tracks);
                if (organisedSaved == shown)
                    return std::nullopt; // most launches find nothing new: not published again
                return organisedSaved;
            };
            publish = co_await onWorker(std::move(showing));
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (overtaken())
        co_return;
    if (error && !isCancellation(error)) {
        // The store holds, and the window shows, the library as saved before these look-ups.
        const QString description = describeException(error);
        qCCritical(lcLibrary).noquote() << QStringLiteral("Saving the web look-ups failed: %1").arg(description);
        m_lookupSaveFailed = true;
        setErrorMessage(description + QStringLiteral("\n\nYour library is kept as it was last saved, with your edits; "
                                                     "the web look-ups are tried again at the next launch or scan."));
    }
    endLookups(lookups, std::move(publish));
}

void LibraryScannerViewModel::startWatchingFolder(const QString& folder)
{
    if (m_watcher->isWatching() && m_watcher->path() == folder) {
        // Still followed: the scan about to start covers what the pending rescan would have
        // read, and watching a large tree afresh would cost a walk of its folders.
        m_debouncedRescan.stop();
        m_folderChangesLog->flush();
        return;
    }
    stopWatchingFolder();
    m_filesSeenChanged.clear();
    if (!m_watcher->start(folder))
        qCCritical(lcLibrary).noquote() << QStringLiteral("Failed to watch folder: %1").arg(folder);
}

void LibraryScannerViewModel::stopWatchingFolder()
{
    m_watcher->stop();
    m_debouncedRescan.stop();
    m_folderChangesLog->flush();
}

void LibraryScannerViewModel::handleFolderEvent(int events)
{
    // Counted, and written once the burst is over: one line per event filled disks.
    m_folderChangesLog->note(events);
    scheduleDebouncedRescan();
}

void LibraryScannerViewModel::scheduleDebouncedRescan()
{
    m_debouncedRescan.start(m_options.folderRescanDebounceMs);
}

} // namespace vireo
