/*
 * Completes track metadata from artwork embedded in the files and from web look-ups, one step at a
 * time over a whole list. The steps share a pattern: choose what to look up, run the look-ups with
 * a bound on how many are in flight, then lay the results back by index, so the tracks keep their
 * order until organizeTracks sorts them at its end. Long passes over the list go to a worker
 * thread. The owner is watched through a QPointer, and checks after the waits turn a vanished
 * owner or a cancelled job into JobCancelledError. A look-up that fails is not thrown but noted in
 * the caller's `incomplete` set, by track URL.
 */
#include "library/pipeline/LookupSteps.h"
#include "library/pipeline/AlbumOrganization.h"
#include "library/pipeline/PipelineJobs.h"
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

// Track lists up to this long (an album or so) are chosen and grouped for enrichment on the
// calling thread: a hop to a worker and back costs more on a busy machine.
constexpr qsizetype kPickedAtOnce = 64;

// One track as a lookup left it; not complete when a service failed it or time ran out, so that
// it is looked up again later.
struct LookedUp {
    LocalTrack track;
    bool complete = true;
};

// Embedded artwork into the cache, for a track without artwork (the same key the enrichment uses).
QCoro::Task<LocalTrack> withEmbeddedArtwork(LocalTrack track, std::shared_ptr<AlbumArtCacheService> cache)
{
    // Every way out returns a usable track: when artwork is present already, there is no cache,
    // the file holds no picture or storing fails, the track comes back as it came in.
    LocalTrack working = track;
    if (working.albumArtURL || !cache)
        co_return working;
    const std::optional<QByteArray> bytes = co_await readEmbeddedArtwork(working.url);
    if (bytes && !bytes->isEmpty()) {
        // The prefix is used twice, in front of the key and inside the text the number is made
        // from. Changing either one would give the same file a different key from the
        // enrichment's.
        const QString key = QStringLiteral("embedded-") + artworkKeyNumber(QStringLiteral("embedded-") + working.url);
        const std::optional<QString> stored = co_await cache->storeArtworkData(*bytes, key);
        if (stored)
            working.albumArtURL = AlbumArtCacheService::referenceForKey(*stored);
    }
    co_return working;
}

// The child of the enrichment runner: embedded artwork first (unless it was read already), then
// the web lookup raced against the time limit. Never fails.
QCoro::Task<LookedUp> enrichTrackTask(LocalTrack track, std::optional<EnrichmentHint> hint,
                                        MusicBrainzMetadataService service, std::shared_ptr<AlbumArtCacheService> cache,
                                        CancelTokenPtr jobToken, int timeLimitMs, bool readEmbedded)
{
    LocalTrack working = std::move(track);
    if (readEmbedded)
        working = co_await withEmbeddedArtwork(std::move(working), cache);
    // Cancelled while the file was read: the embedded artwork just found is kept, but the track
    // counts as incomplete because no web look-up ran.
    if (isCancelled(jobToken))
        co_return LookedUp{working, false};

    // The look-up gets its own token, so that the time limit stops this track only. Both the timer
    // and the job's cancellation end in this token, which in turn fires the signal awaited below.
    auto lookupToken = std::make_shared<CancelToken>();
    auto signal = std::make_unique<PipelineSignal>();
    // Shared with the continuation below, which writes the enriched track here before it fires the
    // signal.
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
    // The look-up may have finished already, or the token may have been cancelled. The signal
    // would then have fired before anyone waited for it, and waiting now could last forever.
    if (!*result && !lookupToken->isCancelled())
        co_await nextSignal(sig, &PipelineSignal::fired);
    timer.stop();
    if (jobLink)
        QObject::disconnect(jobLink);
    // A cancelled token outranks a result that arrived as well. A result whose token is marked
    // incomplete is still used, but the track is reported for another look-up.
    if (*result && !lookupToken->isCancelled())
        co_return LookedUp{**result, !lookupToken->isIncomplete()};
    lookupToken->cancel(); // the timer won: stop the lookup, keep the track as it was
    co_return LookedUp{working, false};
}

// A token of its own for one lookup, cancelled with the job's, so that a failure it meets is
// told apart from those of the others.
CancelTokenPtr lookupTokenFor(const CancelTokenPtr& jobToken)
{
    auto token = std::make_shared<CancelToken>();
    if (jobToken) {
        // An earlier cancellation has to be copied by hand, since a connection made now only hears
        // signals sent later.
        if (jobToken->isCancelled())
            token->cancel();
        else
            QObject::connect(jobToken.get(), &CancelToken::cancelled, token.get(), &CancelToken::cancel);
    }
    return token;
}

// The tracks of the albums whose look-ups were incomplete.
void addTracksOfAlbums(QSet<QString>* paths, const QSet<QString>& albumKeys, const QList<QString>& keys,
                       const QList<LocalTrack>& tracks)
{
    // A null set means the caller does not want the report.
    if (!paths || albumKeys.isEmpty())
        return;
    // keys[i] belongs to tracks[i]. Every track of a failed album is added, including those that
    // lacked nothing themselves, because the look-up was made for the album as a whole.
    for (qsizetype i = 0; i < tracks.size() && i < keys.size(); ++i) {
        if (albumKeys.contains(keys[i]))
            paths->insert(tracks[i].url);
    }
}

// One album's look-up: its group key and the names it is looked up by.
struct AlbumLookup {
    QString key;
    QString artist;
    QString album;
};

// What the release-year step looks up and what it already knows, worked out off the GUI thread.
struct YearPlan {
    QList<QString> keys;             // albumGroupKey per track
    QHash<QString, qint64> albumYear; // dominant saved year per album
    QList<AlbumLookup> queue;        // albums with a track lacking a year, first track's names
};

// The artwork step's counterpart of YearPlan: one key per track in list order, and one request per
// album that may be looked up.
struct ArtworkPlan {
    QList<QString> keys;
    QList<AlbumLookup> requests;
};

QList<LocalTrack> unifiedInLibraryOrder(const QList<LocalTrack>& tracks)
{
    QList<LocalTrack> out = unifyAlbumArtwork(tracks);
    sortTracksInLibraryOrder(out);
    return out;
}

// After each wait: a model that is gone, or a job that was cancelled meanwhile, ends the step.
void stopIfGone(const QPointer<QObject>& self, const std::shared_ptr<LibraryJob>& job)
{
    // Work without a job cannot be cancelled; it ends early only when the owner is gone.
    if (!self || (job && job->isCancelled()))
        throw JobCancelledError();
}

} // namespace

// Returns the service by value. A job with a web session gets one bound to that session, so the
// look-ups of all its steps share it; otherwise the plain service is used.
MusicBrainzMetadataService LookupSteps::serviceFor(const JobPtr& job) const
{
    if (!job || !job->webSession)
        return *m_service;
    return m_service->withLookupSession(job->webSession);
}

// Runs in four stages: pick the tracks, group the whole list for hints, look up the picked ones,
// and put the results in place. With `force` every track is picked, otherwise only those with a
// metadata gap. `artworkRead` holds the URLs whose embedded artwork is not to be read again.
QCoro::Task<QList<LocalTrack>> LookupSteps::enrichTracks(JobPtr job, QList<LocalTrack> tracks, bool force,
                                                                        QSet<QString> artworkRead, QSet<QString>* incomplete,
                                                                        bool ownProgress)
{
    if (tracks.isEmpty())
        co_return tracks;
    QPointer<QObject> self = m_owner;
    const QList<LocalTrack> input = tracks; // the lambdas below use this copy, not the parameter
    // Picks positions instead of tracks, so that each result can later go back to exactly where it
    // came from.
    auto selecting = [input, force] {
        QList<qsizetype> picked;
        for (qsizetype i = 0; i < input.size(); ++i) {
            if (force || trackHasMetadataGap(input[i]))
                picked.append(i);
        }
        return picked;
    };
    QList<qsizetype> selected;
    // A list of 64 tracks is still handled right here, one of 65 goes to the worker; the grouping
    // and the placing below follow the same limit.
    if (input.size() <= kPickedAtOnce)
        selected = selecting();
    else
        selected = co_await onWorker(selecting);
    stopIfGone(self, job);
    if (selected.isEmpty())
        co_return tracks;
    // A caller that passes false for ownProgress keeps its own count from being restarted here;
    // the steps below are still reported.
    if (ownProgress && m_progress.mayReport(job)) {
        m_progress.begin(selected.size());
    }
    // Groups the whole input and not just the picked tracks, so the hints are keyed by position in
    // the full list.
    auto grouping = [input] { return groupTracksForEnrichment(input); };
    QHash<qsizetype, EnrichmentHint> hints;
    if (input.size() <= kPickedAtOnce)
        hints = grouping();
    else
        hints = co_await onWorker(grouping);
    stopIfGone(self, job);
    // What the look-ups found, put in place at the end: writing into a copy of a large library
    // here would copy it on the window's thread.
    QHash<qsizetype, LocalTrack> replaced;
    const MusicBrainzMetadataService service = serviceFor(job);
    const std::shared_ptr<AlbumArtCacheService> cache = m_cache;
    const CancelTokenPtr token = job ? job->token : CancelTokenPtr();
    const int limitMs = m_bounds.enrichmentTimeLimitMs;

    // Here n counts within `selected`, not within the list: with selected = {2, 5}, n = 1 means
    // track 5. The lambdas capture this frame's locals by reference, which holds because
    // runBounded is awaited in the same frame.
    std::function<QCoro::Task<LookedUp>(qsizetype)> start = [&](qsizetype n) {
        const qsizetype index = selected[n];
        std::optional<EnrichmentHint> hint;
        const auto found = hints.constFind(index);
        if (found != hints.cend())
            hint = *found;
        return enrichTrackTask(input[index], hint, service, cache, token, limitMs, !artworkRead.contains(input[index].url));
    };
    QSet<QString> looked;
    std::function<void(qsizetype, LookedUp)> finished = [&](qsizetype n, LookedUp done) {
        if (incomplete && !done.complete)
            incomplete->insert(done.track.url);
        // Noted by the input's URL, so that the pass below can tell the tracks that ran from those
        // that never got a turn.
        looked.insert(input[selected[n]].url);
        replaced.insert(selected[n], std::move(done.track));
        if (self && m_progress.mayReport(job))
            m_progress.step();
    };
    std::function<bool()> stop = [&] { return !self || (job && job->isCancelled()); };
    // No cancellation check follows this wait. A run that was stopped returns the tracks finished
    // so far in place and leaves the others as they were; `incomplete` tells them apart.
    co_await runBounded<LookedUp>(selected.size(), m_bounds.enrichmentsInFlight, start, finished, stop);
    if (incomplete) {
        for (const qsizetype index : selected) {
            if (!looked.contains(input[index].url))
                incomplete->insert(input[index].url); // never started: stopped before its turn
        }
    }
    // Takes over `tracks`, which must not be used afterwards. `input` still shares the same data,
    // so the first write copies the list, and for a large library that happens on the worker. The
    // explicit move in the return is needed because a captured variable is otherwise copied out;
    // the lambda can therefore run only once.
    auto placing = [results = std::move(tracks), replaced = std::move(replaced)]() mutable {
        for (auto it = replaced.begin(); it != replaced.end(); ++it)
            results[it.key()] = std::move(it.value());
        return std::move(results);
    };
    if (input.size() <= kPickedAtOnce)
        co_return placing();
    co_return co_await onWorker(std::move(placing));
}

// The order matters: gaps are filled and album names unified first, because the two look-up steps
// derive their album keys and search names from that list. Unifying the artwork has to wait until
// the iTunes step has changed it, and the sort comes last.
QCoro::Task<QList<LocalTrack>> LookupSteps::organizeTracks(JobPtr job, QList<LocalTrack> tracks,
                                                                          QSet<QString>* incomplete)
{
    QPointer<QObject> self = m_owner;
    const QList<LocalTrack> input = tracks;
    // The steps without look-ups take long on a large library: they run on a worker thread.
    auto before = [input] { return unifyAlbumDisplayNames(fillMissingMetadataFromGroups(input)); };
    QList<LocalTrack> list = co_await onWorker(before);
    stopIfGone(self, job);
    list = co_await resolveAlbumReleaseYears(job, std::move(list), incomplete);
    stopIfGone(self, job);
    list = co_await checkITunesArtwork(job, std::move(list), incomplete);
    stopIfGone(self, job);
    const QList<LocalTrack> looked = list;
    auto after = [looked] { return unifiedInLibraryOrder(looked); };
    list = co_await onWorker(after);
    stopIfGone(self, job);
    co_return list;
}

// Fills missing album years, preferring a year that tracks of the same album already carry and
// asking MusicBrainz only for albums without one. Years already present on a track are never
// changed.
QCoro::Task<QList<LocalTrack>> LookupSteps::resolveAlbumReleaseYears(JobPtr job, QList<LocalTrack> tracks,
                                                                                 QSet<QString>* incomplete)
{
    QPointer<QObject> self = m_owner;
    const QList<LocalTrack> input = tracks;
    auto plan = [input] {
        YearPlan p;
        p.keys.reserve(input.size());
        QHash<QString, CountMap<qint64>> yearsSeen;
        for (const LocalTrack& t : input) {
            const QString key = albumGroupKey(t);
            p.keys.append(key);
            // Tracks without a group key and years out of range have no say in the album's year.
            if (!key.isEmpty() && t.albumYear && inYearRange(*t.albumYear))
                yearsSeen[key].add(*t.albumYear);
        }
        for (auto it = yearsSeen.cbegin(); it != yearsSeen.cend(); ++it) {
            if (auto year = dominantYear(*it))
                p.albumYear.insert(it.key(), *year);
        }
        QSet<QString> queued;
        for (qsizetype i = 0; i < input.size(); ++i) {
            const QString& key = p.keys[i];
            // An album is queued once, at its first track lacking a year. If tracks 0, 1 and 2
            // share a key and only track 0 has a year, track 1 queues the album under its own
            // names and track 2 is skipped.
            if (key.isEmpty() || input[i].albumYear || queued.contains(key))
                continue;
            queued.insert(key);
            p.queue.append({key, input[i].artist, input[i].album});
        }
        return p;
    };
    YearPlan planned = co_await onWorker(plan);
    stopIfGone(self, job);
    if (planned.queue.isEmpty())
        co_return tracks; // nothing to fill: the step leaves every track as it was

    const QString message = QStringLiteral("Resolving album release years");
    if (m_progress.mayReport(job))
        m_progress.update(0, planned.queue.size(), message);
    // Albums whose year is known from their own tracks need no request. They still count in the
    // queue, since an empty queue ends the step above and their other tracks would then stay
    // without the year.
    QList<AlbumLookup> lookups;
    for (const AlbumLookup& entry : std::as_const(planned.queue)) {
        if (!planned.albumYear.contains(entry.key))
            lookups.append(entry);
    }
    const MusicBrainzMetadataService service = serviceFor(job);
    const CancelTokenPtr token = job ? job->token : CancelTokenPtr();
    qint64 done = 0;
    const qint64 total = planned.queue.size();
    // A reference into the plan: the years found by `finished` join the saved ones, and the copy
    // taken for `apply` below contains both.
    QHash<QString, qint64>& albumYear = planned.albumYear;
    // Sized up front so that each look-up can write its own slot, whatever order they finish in.
    QList<CancelTokenPtr> tokens(lookups.size());
    QSet<QString> failedAlbums;
    std::function<QCoro::Task<std::optional<qint64>>(qsizetype)> start = [&](qsizetype n) {
        tokens[n] = lookupTokenFor(token);
        return service.lookupMusicBrainzReleaseYear(lookups[n].artist, lookups[n].album, tokens[n]);
    };
    std::function<void(qsizetype, std::optional<qint64>)> finished = [&](qsizetype n, std::optional<qint64> year) {
        // The failure mark is on the token, so it has to be read before the slot is cleared.
        if (tokens[n]->isIncomplete())
            failedAlbums.insert(lookups[n].key);
        tokens[n].reset();
        ++done;
        if (self && m_progress.mayReport(job))
            m_progress.update(done, total, message);
        // A year out of range is dropped like a missing one, and the album's tracks stay without a
        // year. That alone does not mark the album as failed.
        if (year && inYearRange(*year))
            albumYear.insert(lookups[n].key, *year);
    };
    std::function<bool()> stop = [&] { return !self || (job && job->isCancelled()); };
    co_await runBounded<std::optional<qint64>>(lookups.size(), m_bounds.albumLookupsInFlight, start, finished, stop);
    stopIfGone(self, job);
    addTracksOfAlbums(incomplete, failedAlbums, planned.keys, input);

    // The worker gets copies of its own, so it shares no variables with this coroutine.
    const QList<QString> keys = planned.keys;
    const QHash<QString, qint64> years = planned.albumYear;
    auto apply = [input, keys, years] {
        QList<LocalTrack> out = input;
        for (qsizetype i = 0; i < out.size(); ++i) {
            // Tracks without a group key are passed over, since they cannot be tied to any album.
            if (out[i].albumYear || keys[i].isEmpty())
                continue;
            const auto found = years.constFind(keys[i]);
            if (found != years.cend())
                out[i].albumYear = *found;
        }
        return out;
    };
    QList<LocalTrack> out = co_await onWorker(apply);
    stopIfGone(self, job);
    co_return out;
}

// Asks iTunes once per album, even when its tracks have artwork, and lets a reference that is
// found replace what they carry. Albums with artwork chosen by the user are left out entirely.
QCoro::Task<QList<LocalTrack>> LookupSteps::checkITunesArtwork(JobPtr job, QList<LocalTrack> tracks,
                                                                           QSet<QString>* incomplete)
{
    if (tracks.isEmpty())
        co_return tracks;
    QPointer<QObject> self = m_owner;
    const QList<LocalTrack> input = tracks;
    auto plan = [input] {
        ArtworkPlan p;
        p.keys.reserve(input.size());
        // Collected in a full pass before any request is made, because the user's artwork may sit
        // on a later track. If only the third track of an album has it, the first must not queue
        // that album.
        QSet<QString> userArtwork; // albums whose artwork the user chose keep it
        for (const LocalTrack& t : input) {
            const QString key = albumGroupKey(t);
            p.keys.append(key);
            if (!key.isEmpty() && isUserArtworkReference(t.albumArtURL))
                userArtwork.insert(key);
        }
        QSet<QString> recorded;
        for (qsizetype i = 0; i < input.size(); ++i) {
            const QString& key = p.keys[i];
            if (key.isEmpty() || recorded.contains(key) || userArtwork.contains(key))
                continue;
            // The album's first track in the list supplies the artist and album names for the
            // search.
            recorded.insert(key);
            p.requests.append({key, input[i].artist, input[i].album});
        }
        return p;
    };
    const ArtworkPlan planned = co_await onWorker(plan);
    stopIfGone(self, job);
    const QList<AlbumLookup>& requests = planned.requests;

    const QString message = QStringLiteral("Checking iTunes artwork");
    const qint64 total = requests.size();
    if (m_progress.mayReport(job))
        m_progress.update(0, total, message);
    QHash<QString, QString> artwork;
    const MusicBrainzMetadataService service = serviceFor(job);
    const CancelTokenPtr token = job ? job->token : CancelTokenPtr();
    qint64 done = 0;
    QList<CancelTokenPtr> tokens(requests.size());
    QSet<QString> failedAlbums;
    std::function<QCoro::Task<std::optional<QString>>(qsizetype)> start = [&](qsizetype n) {
        tokens[n] = lookupTokenFor(token);
        return service.lookupITunesArtwork(requests[n].artist, requests[n].album, tokens[n]);
    };
    std::function<void(qsizetype, std::optional<QString>)> finished = [&](qsizetype n, std::optional<QString> ref) {
        // Failure and result are judged separately: a failed look-up marks the album for another
        // try, while a look-up that simply found nothing leaves no trace.
        if (tokens[n]->isIncomplete())
            failedAlbums.insert(requests[n].key);
        tokens[n].reset();
        ++done;
        if (self && m_progress.mayReport(job))
            m_progress.update(done, total, message);
        // A blank reference counts as nothing found; storing it would overwrite artwork the tracks
        // already have.
        if (ref && !ref->trimmed().isEmpty())
            artwork.insert(requests[n].key, *ref);
    };
    std::function<bool()> stop = [&] { return !self || (job && job->isCancelled()); };
    co_await runBounded<std::optional<QString>>(requests.size(), m_bounds.albumLookupsInFlight, start, finished, stop);
    stopIfGone(self, job);
    addTracksOfAlbums(incomplete, failedAlbums, planned.keys, input);

    if (artwork.isEmpty())
        co_return tracks;
    const QList<QString> keys = planned.keys;
    const QHash<QString, QString> found = artwork;
    auto apply = [input, keys, found] {
        QList<LocalTrack> out = input;
        for (qsizetype i = 0; i < out.size(); ++i) {
            // Tracks without a key and those of albums kept for the user's artwork find no entry
            // here, as no request was made for them.
            const auto ref = found.constFind(keys[i]);
            if (ref == found.cend())
                continue;
            if (!out[i].albumArtURL || *out[i].albumArtURL != *ref)
                out[i].albumArtURL = *ref;
        }
        return out;
    };
    QList<LocalTrack> out = co_await onWorker(apply);
    stopIfGone(self, job);
    co_return out;
}


// Reads embedded artwork for tracks that have none, without any web look-up. Files in
// `alreadyRead` are skipped, so a file known to hold no picture is not opened again. There is no
// incomplete report: a track whose picture cannot be read or stored just stays without one.
QCoro::Task<QList<LocalTrack>> LookupSteps::storeEmbeddedArtwork(JobPtr job, QList<LocalTrack> tracks,
                                                                                QSet<QString> alreadyRead)
{
    QPointer<QObject> self = m_owner;
    // Over a large library even a look at every track holds the window's thread for tens of ms:
    // the choice and the copy with the pictures found are made on a worker.
    auto choosing = [tracks, alreadyRead = std::move(alreadyRead)] {
        QList<qsizetype> chosen;
        for (qsizetype i = 0; i < tracks.size(); ++i) {
            const LocalTrack& t = tracks.at(i);
            if (!t.albumArtURL && !alreadyRead.contains(t.url))
                chosen.append(i);
        }
        return chosen;
    };
    const QList<qsizetype> selected = co_await onWorker(std::move(choosing));
    if (!self || (job && job->isCancelled()))
        throw JobCancelledError();
    if (selected.isEmpty())
        co_return tracks;
    const QList<LocalTrack> input = tracks;
    const std::shared_ptr<AlbumArtCacheService> cache = m_cache;
    // Results arrive in the order the reads finish, so each is stored with its position in the
    // list. With tracks 3 and 8 chosen, 8 may come first and still lands at 8.
    QList<std::pair<qsizetype, LocalTrack>> read;
    read.reserve(selected.size());
    std::function<QCoro::Task<LocalTrack>(qsizetype)> start = [&](qsizetype n) {
        return withEmbeddedArtwork(input.at(selected.at(n)), cache);
    };
    std::function<void(qsizetype, LocalTrack)> finished = [&](qsizetype n, LocalTrack track) {
        read.append({selected.at(n), std::move(track)});
    };
    std::function<bool()> stop = [&] { return !self || (job && job->isCancelled()); };
    co_await runBounded<LocalTrack>(selected.size(), m_bounds.enrichmentsInFlight, start, finished, stop);
    // Unlike enrichTracks, a stop here throws, and the tracks read so far are not returned;
    // pictures already stored stay in the cache.
    if (!self || (job && job->isCancelled()))
        throw JobCancelledError();
    // Empties `tracks` and `read` into the lambda. `input` keeps sharing the old list, so the copy
    // that the first write causes is made on the worker and not on this thread.
    auto laying = [tracks = std::move(tracks), read = std::move(read)]() mutable {
        for (auto& [index, track] : read)
            tracks[index] = std::move(track);
        return std::move(tracks);
    };
    co_return co_await onWorker(std::move(laying));
}


// The service is kept as a plain pointer that is not owned here and is dereferenced by the look-up
// steps, so it must outlive this object. The cache may be null; embedded artwork is then not read.
LookupSteps::LookupSteps(QObject* owner, const MusicBrainzMetadataService* service,
                         std::shared_ptr<AlbumArtCacheService> cache, Bounds bounds, Progress progress)
    : m_owner(owner), m_service(service), m_cache(std::move(cache)), m_bounds(bounds), m_progress(std::move(progress))
{
}

} // namespace vireo
