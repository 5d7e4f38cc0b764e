#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/pipeline/LibraryStoreAccess.h"
#include "library/pipeline/PipelineJobs.h"
#include "library/pipeline/AlbumOrganization.h"
#include "library/pipeline/SavedEdits.h"
#include "library/scan/EmbeddedArtwork.h"
#include "library/scan/LibraryOrder.h"
#include "metadata/AlbumArtCacheService.h"
#include "metadata/ArtworkKey.h"

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QTimer>

namespace vireo {

namespace {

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

// ---- save -------------------------------------------------------------------------------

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

} // namespace vireo
