#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/pipeline/AlbumOrganization.h"
#include "library/pipeline/LibraryStoreAccess.h"
#include "library/pipeline/PipelineJobs.h"
#include "library/pipeline/RecentDiscovery.h"
#include "library/scan/EmbeddedArtwork.h"
#include "metadata/AlbumArtCacheService.h"
#include "metadata/ArtworkKey.h"
#include "platform/Errors.h"
#include "platform/Logging.h"
#include "platform/UserDefaults.h"

#include <QHash>
#include <QPointer>
#include <QSet>

namespace vireo {

namespace {

// Embedded artwork into the cache, for a track without artwork (the same key the enrichment uses).
QCoro::Task<LocalTrack> withEmbeddedArtwork(LocalTrack track, std::shared_ptr<AlbumArtCacheService> cache)
{
    LocalTrack working = track;
    if (working.albumArtURL || !cache)
        co_return working;
    const std::optional<QByteArray> bytes = co_await readEmbeddedArtwork(working.url);
    if (bytes && !bytes->isEmpty()) {
        const QString key = QStringLiteral("embedded-") + artworkKeyNumber(QStringLiteral("embedded-") + working.url);
        const std::optional<QString> stored = co_await cache->storeArtworkData(*bytes, key);
        if (stored)
            working.albumArtURL = AlbumArtCacheService::referenceForKey(*stored);
    }
    co_return working;
}

QList<LocalTrack> replacedByPath(const QList<LocalTrack>& all, const QList<LocalTrack>& replacements)
{
    QHash<QString, LocalTrack> byPath;
    for (const LocalTrack& t : replacements)
        byPath.insert(t.url, t);
    QList<LocalTrack> out;
    out.reserve(all.size());
    for (const LocalTrack& t : all)
        out.append(byPath.value(t.url, t));
    return out;
}

} // namespace

QCoro::Task<QList<LocalTrack>> LibraryScannerViewModel::storeEmbeddedArtworkFor(JobPtr job, QList<LocalTrack> tracks,
                                                                                QSet<QString> alreadyRead)
{
    QPointer<LibraryScannerViewModel> self(this);
    QList<LocalTrack> results = tracks;
    QList<qsizetype> selected;
    for (qsizetype i = 0; i < tracks.size(); ++i) {
        if (!tracks[i].albumArtURL && !alreadyRead.contains(tracks[i].url))
            selected.append(i);
    }
    if (selected.isEmpty())
        co_return results;
    const QList<LocalTrack> input = tracks;
    const std::shared_ptr<AlbumArtCacheService> cache = m_artCache;
    std::function<QCoro::Task<LocalTrack>(qsizetype)> start = [&](qsizetype n) {
        return withEmbeddedArtwork(input[selected[n]], cache);
    };
    std::function<void(qsizetype, LocalTrack)> finished = [&](qsizetype n, LocalTrack track) {
        results[selected[n]] = std::move(track);
    };
    std::function<bool()> stop = [&] { return !self || (job && job->isCancelled()); };
    co_await runBounded<LocalTrack>(selected.size(), m_options.enrichmentsInFlight, start, finished, stop);
    if (!self || (job && job->isCancelled()))
        throw JobCancelledError();
    co_return results;
}

// The walk's local steps: embedded artwork of the new tracks, their albums first in the recent
// discoveries, the organise steps without look-ups, the save behind the scan's one backup and the
// publication; then the look-ups start in the background.
QCoro::Task<void> LibraryScannerViewModel::publishLocalLibrary(JobPtr job, std::shared_ptr<ScanLookupPlan> plan)
{
    const std::shared_ptr<ScanLookupPlan> p = plan;
    QSet<QString> newPaths;
    for (const LocalTrack& t : std::as_const(p->toEnrich))
        newPaths.insert(t.url);
    const QList<LocalTrack> newTracks = p->toEnrich;
    const QList<LocalTrack> newWithArt = co_await storeEmbeddedArtworkFor(job, newTracks, p->artworkRead);
    ensureCurrent(job);
    p->toEnrich = newWithArt; // the look-ups read no file again

    UserDefaults& defaults = UserDefaults::instance();
    const QString discoveryKey = QString::fromLatin1(kRecentDiscoveryAlbumIDsKey);
    const QVariant before = defaults.value(discoveryKey);
    p->discoveryBefore = before;
    const QList<LocalTrack> merged = p->merged;
    auto local = [merged, newWithArt] {
        const QList<LocalTrack> all = replacedByPath(merged, newWithArt);
        return std::make_pair(discoveryAlbumIDs(newWithArt), organizeWithoutLookups(all));
    };
    showStage(QStringLiteral("Organizing albums and artwork"));
    const std::pair<QStringList, QList<LocalTrack>> parts = co_await onWorker(local);
    ensureCurrent(job);
    recordRecentDiscoveryAlbumIDs(parts.first, defaults);

    showStage(QStringLiteral("Saving library"));
    auto store = co_await this->store();
    ensureCurrent(job);
    co_await store->run([](LibraryDatabase& db) { db.saveScanCheckpoint(std::nullopt); });
    ensureCurrent(job);
    const QList<LocalTrack> toSave = parts.second;
    const QString root = p->folder;
    const QString why = p->reason;
    auto work = [toSave, root, why](LibraryDatabase& db) { return saveLibraryWithNewBackup(db, toSave, root, why); };
    p->backup = co_await store->run(work);
    p->savedLocally = toSave;
    ensureCurrent(job);

    const LibrarySnapshot snapshot = co_await store->run([](LibraryDatabase& db) { return db.loadLibrarySnapshot(); });
    ensureCurrent(job);
    showStage(QStringLiteral("Refreshing library view"));
    setLastScanCompletedAt(snapshot.lastScanCompletedAt);
    const QList<LocalTrack> saved = snapshot.tracks;
    auto shown = [saved] { return organizeWithoutLookups(saved); };
    QList<LocalTrack> organised = co_await onWorker(shown);
    ensureCurrent(job);
    const qsizetype count = organised.size();
    setTracks(std::move(organised));
    setCompletedScanID(m_completedScanID + 1);
    qCInfo(lcLibrary).noquote() << QStringLiteral("Scan completed: %1 track(s)").arg(count);
    endJob(job, true);
    startScanLookups(p);
}

void LibraryScannerViewModel::startScanLookups(std::shared_ptr<ScanLookupPlan> plan)
{
    auto job = std::make_shared<LibraryJob>(0, LibraryJob::LaunchOrganise, this);
    job->lookups->setJobName(QStringLiteral("the look-ups after scan %1").arg(m_jobCounter));
    m_launchOrganise = job;
    updateLookingUp();
    QCoro::connect(runScanLookups(job, std::move(plan)), this, [] {});
}

// What a scan used to do between its walk and its save, now over the library already shown:
// enrichment of the new tracks, their albums in the recent discoveries, the organisation with
// its per-album look-ups, the save (behind the scan's backup) and the publication. Any job or
// publication after it (scan, edit, reload, restore) stops it, and so does cancelScan; what was
// saved before stays.
QCoro::Task<void> LibraryScannerViewModel::runScanLookups(JobPtr job, std::shared_ptr<ScanLookupPlan> plan)
{
    QPointer<LibraryScannerViewModel> self(this);
    const JobPtr lookups = job;
    const std::shared_ptr<ScanLookupPlan> p = plan;
    auto overtaken = [&] { return !self || lookups->isCancelled() || m_launchOrganise != lookups; };
    std::exception_ptr error;
    try {
        QList<LocalTrack> enriched = p->toEnrich;
        if (!enriched.isEmpty()) {
            if (mayReport(lookups))
                updateProgress(0, enriched.size(),
                               p->walked ? QStringLiteral("Enriching new music") : QStringLiteral("Polishing missing metadata"));
            enriched = co_await enrichTracksFor(lookups, enriched, false, p->artworkRead);
            if (overtaken())
                throw JobCancelledError();
        }
        if (p->walked && p->discoveryBefore) {
            // The albums as the enrichment named them, in place of those the local steps put first.
            UserDefaults& defaults = UserDefaults::instance();
            const QString key = QString::fromLatin1(kRecentDiscoveryAlbumIDsKey);
            if (p->discoveryBefore->isValid())
                defaults.setValue(key, *p->discoveryBefore);
            else
                defaults.remove(key);
            recordRecentDiscoveryAlbumIDs(discoveryAlbumIDs(enriched), defaults);
        }
        const QList<LocalTrack> merged = p->merged;
        const QList<LocalTrack> fresh = enriched;
        auto combining = [merged, fresh] { return replacedByPath(merged, fresh); };
        const QList<LocalTrack> combined = co_await onWorker(combining);
        if (overtaken())
            throw JobCancelledError();
        if (mayReport(lookups))
            showStage(p->walked ? QStringLiteral("Organizing albums and artwork") : QStringLiteral("Organizing albums"));
        const QList<LocalTrack> organised = co_await organizeTracksFor(lookups, combined);
        if (overtaken())
            throw JobCancelledError();

        auto store = co_await this->store();
        if (overtaken())
            throw JobCancelledError();
        const QList<LocalTrack> already = p->savedLocally;
        auto differs = [organised, already] { return organised != already; };
        bool changed = true;
        if (!p->backup.isEmpty())
            changed = co_await onWorker(differs);
        if (overtaken())
            throw JobCancelledError();
        if (changed) {
            if (mayReport(lookups))
                showStage(QStringLiteral("Saving library"));
            const QString root = p->folder;
            const QString backup = p->backup;
            const QString why = p->reason;
            auto work = [organised, root, backup, why](LibraryDatabase& db) {
                if (backup.isEmpty())
                    saveLibraryWithBackup(db, organised, root, why);
                else
                    saveLibraryBehindBackup(db, organised, root, backup);
            };
            co_await store->run(work);
            if (overtaken())
                throw JobCancelledError();
        }
        const LibrarySnapshot snapshot =
            co_await store->run([](LibraryDatabase& db) { return db.loadLibrarySnapshot(); });
        if (overtaken())
            throw JobCancelledError();
        if (mayReport(lookups))
            showStage(QStringLiteral("Refreshing library view"));
        // The same look-ups again: the job's session answers them without asking the services.
        QList<LocalTrack> finalTracks = co_await organizeTracksFor(lookups, snapshot.tracks);
        if (overtaken())
            throw JobCancelledError();
        const QList<LocalTrack> shown = m_tracks;
        const QList<LocalTrack> result = finalTracks;
        auto unchanged = [shown, result] { return shown == result; };
        const bool same = co_await onWorker(unchanged);
        if (overtaken())
            throw JobCancelledError();
        // Like a scan's end, the last stage text stays.
        m_launchOrganise.reset();
        updateLookingUp();
        logWebRequests(lookups);
        setLastScanCompletedAt(snapshot.lastScanCompletedAt);
        if (!same)
            setTracks(std::move(finalTracks));
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    if (!self || isCancellation(error) || m_launchOrganise != lookups)
        co_return; // stopped: what was saved before stays (and the stop logged its requests)
    // The save failed: the library is back as it was before the scan; show that.
    const QString description = describeException(error);
    qCCritical(lcLibrary).noquote() << QStringLiteral("Scan failed: %1").arg(description);
    m_launchOrganise.reset();
    updateLookingUp();
    logWebRequests(lookups);
    if (!m_activeJob)
        updateProgress(0, 0, QString::fromLatin1(kIdleProgressMessage));
    setErrorMessage(description);
    if (m_activeJob)
        co_return;
    try {
        co_await reloadLibraryFromStore();
    } catch (...) {
        // the save's error is the one shown
    }
}

} // namespace vireo
