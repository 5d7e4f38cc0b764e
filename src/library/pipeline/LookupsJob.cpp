#include "library/pipeline/LookupsJob.h"
#include "library/pipeline/AlbumOrganization.h"
#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/pipeline/LibraryStoreAccess.h"
#include "library/pipeline/LookupSteps.h"
#include "library/pipeline/PipelineJobs.h"
#include "library/pipeline/RecentDiscovery.h"
#include "library/pipeline/SavedEdits.h"
#include "library/pipeline/TrackSaveRule.h"
#include "library/scan/LibraryScanner.h"
#include "metadata/AlbumArtCacheService.h"
#include "metadata/RequestPacer.h"
#include "platform/AppPaths.h"
#include "platform/Errors.h"
#include "platform/Logging.h"
#include "platform/ReleaseOffThread.h"
#include "platform/UserDefaults.h"

#include <SQLiteCpp/Transaction.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QIODevice>
#include <QSet>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

namespace vireo {

// The stored rows of the library as the look-ups' job read them, and then as it wrote them, with
// the job's backup. Two threads touch it, never at once: the store's thread while one of the job's
// reads or saves runs there, and the event-loop thread, where the job runs, between them (a
// re-read file's start, the backup written ahead, the release at the end); the job awaits each
// read and save before it touches it again. The worker that writes the backup ahead gets the
// library read for it (prepareBackup), nothing of this. Whichever thread drops the last reference
// (the job's, or the store's just after a read or a save) removes a backup left unnamed.
struct LookupRows {
    QHash<QString, LocalTrack> read;
    bool backedUp = false; // the job's first save that writes takes the backup
    QString preparedBackup; // the backup, written ahead under a temporary name (see prepareBackup)

    ~LookupRows()
    {
        if (!preparedBackup.isEmpty())
            QFile::remove(preparedBackup + QStringLiteral(".part"));
    }
};

// The files whose reads a scan gave up, read once more: the tracks of those read in full, and
// the files still owed.
struct TagReadsAgain {
    QList<LocalTrack> read;
    QStringList stillOwed;
};

// One save of the look-ups, run on the store's thread: only the fields they found for the
// tracks they took up, and only where the store still holds what the job read, so an edit, a
// restore or a scan made since stands. The job's first save that writes takes the backup
// ("auto-enrichment"); its later ones stand behind it. Look-ups that change nothing (owed tracks
// a failing service left as they were, say) write no backup and only settle their owed rows.
struct LookupSave {
    QList<LocalTrack> from;          // the tracks as the look-ups took them
    QList<LocalTrack> found;         // what they made of them, in the same order
    QString root;
    QStringList settled;             // paths no longer owed
    bool asScan = false;
    // Set: the files whose tags were owed were read again; `filesRead` holds those read in full
    // (saved as files read again, field by field against their last read, like a scan's), and
    // these are the files still owed.
    std::optional<QStringList> tagReadsOwed;
    QList<LocalTrack> filesRead;
    std::shared_ptr<LookupRows> rows;
    ScanCancellation stopped;
    std::shared_ptr<std::atomic<bool>> held;
    LibraryScannerViewModel::Options::LookupSaveHooks hooks;

    enum Outcome { Saved, Stopped, Held };
    // Stopped when a cancel or a newer job came while the save waited its turn, Held while a
    // restore decides: either way nothing is written.
    Outcome operator()(LibraryDatabase& db) const
    {
        struct Ending {
            const std::function<void()>& finished;
            ~Ending()
            {
                if (finished)
                    finished();
            }
        } ending{hooks.finished};
        if (hooks.starting)
            hooks.starting();
        if (stopped.isCancelled())
            return Stopped;
        if (held && held->load())
            return Held;
        QList<LibraryDatabase::FoundTrackFields> wanted;
        for (qsizetype i = 0; i < found.size() && i < from.size(); ++i) {
            if (from[i] == found[i])
                continue;
            const auto read = rows->read.constFind(found[i].url);
            if (read != rows->read.cend())
                wanted.append({*read, from[i], found[i]});
        }
        const bool changes = !filesRead.isEmpty() || !db.foundTrackRows(wanted).isEmpty();
        // A file read in full is looked up with its tags, not with the names its path gave.
        auto settleTagReads = [&] {
            if (!tagReadsOwed)
                return;
            QList<LocalTrack> pending = db.loadPendingLookups();
            for (const LocalTrack& t : filesRead) {
                const auto same = std::find_if(pending.begin(), pending.end(), [&](const LocalTrack& p) { return p.url == t.url; });
                if (same != pending.end())
                    *same = t;
                else
                    pending.append(t);
            }
            db.replacePendingLookups(pending);
            db.replacePendingTagReads(*tagReadsOwed);
        };
        if (changes && !rows->backedUp) {
            const QString ahead = std::exchange(rows->preparedBackup, {});
            if (ahead.isEmpty()
                || ::rename(QFile::encodeName(ahead + QStringLiteral(".part")).constData(),
                            QFile::encodeName(ahead).constData())
                    != 0) {
                if (!ahead.isEmpty())
                    QFile::remove(ahead + QStringLiteral(".part"));
                db.createMetadataBackup(QStringLiteral("auto-enrichment"), true);
            } else {
                db.pruneMetadataBackups();
            }
            rows->backedUp = true;
        }
        auto alongside = [&] {
            settleTagReads();
            if (changes && hooks.check)
                hooks.check();
        };
        LibraryDatabase::TrackRowChanges write;
        write.found = std::move(wanted);
        write.readAgain = filesRead;
        saveFoundTrackRows(db, write, settled, changes && asScan ? std::optional<QString>(root) : std::nullopt,
                           alongside);
        for (const LibraryDatabase::FoundTrackFields& f : std::as_const(write.found))
            rows->read.insert(f.read.url, f.read);
        if (!filesRead.isEmpty()) {
            // The rows of the files read again are what the look-ups that follow start from.
            const QHash<QString, LocalTrack> stored = db.loadTrackRows();
            for (const LocalTrack& t : filesRead)
                rows->read.insert(t.url, stored.value(t.url, t));
        }
        return Saved;
    }
};

namespace {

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

// The look-ups read the library three times in one go (library, rows, owed rows), and once more
// at their end; over a large library each read is a full copy of its texts. Equal texts are made
// to share one copy (the library on screen's, or the first read's), so the job holds them about
// once.
void shareText(QString& mine, const QString& theirs)
{
    if (!mine.isSharedWith(theirs) && mine == theirs)
        mine = theirs;
}

void shareText(std::optional<QString>& mine, const std::optional<QString>& theirs)
{
    if (mine && theirs)
        shareText(*mine, *theirs);
}

QString& pathOf(LocalTrack& t)
{
    return t.url;
}

template <class Record>
void shareTextsWith(Record& r, const QHash<QString, const LocalTrack*>& library)
{
    const LocalTrack* like = library.value(pathOf(r));
    if (!like)
        return;
    shareText(pathOf(r), like->url);
    shareText(r.title, like->title);
    shareText(r.artist, like->artist);
    shareText(r.album, like->album);
    shareText(r.folder, like->folder);
    shareText(r.fileExtension, like->fileExtension);
    shareText(r.albumArtURL, like->albumArtURL);
}

QHash<QString, const LocalTrack*> tracksByPath(const QList<LocalTrack>& library)
{
    QHash<QString, const LocalTrack*> byPath;
    byPath.reserve(library.size());
    for (const LocalTrack& t : library)
        byPath.insert(t.url, &t);
    return byPath;
}

template <class Records>
void shareLibraryTexts(Records& records, const QHash<QString, const LocalTrack*>& library)
{
    for (auto& r : records)
        shareTextsWith(r, library);
}

// Writes the job's backup ahead, off the store's thread, under a temporary name that is not
// listed; the save that needs it only gives it its name. Gives the backup's path.
QString writeBackupAhead(MetadataBackupPayload payload, const QString& folder)
{
    payload.createdAt = QDateTime::currentDateTimeUtc();
    payload.collectionsJSON = readCollectionsText(); // as it is now, changed meanwhile or not
    const QString path = QDir(folder).filePath(metadataBackupFileName(true));
    AppPaths::writeFileAtomically(path + QStringLiteral(".part"), [&payload](QIODevice& file) { writeMetadataBackup(payload, file); });
    return path;
}

// How long, and how many, owed rows of albums that found nothing may wait for a save (so no
// save holds the store long for them).
constexpr qint64 kSettleEveryMs = 3000;
constexpr qsizetype kSettleAtMost = 1000;

// The places of the tracks in batches of one album group each (in order of first appearance),
// so that what the look-ups found is saved album by album.
QList<QList<qsizetype>> inAlbumBatches(const QList<LocalTrack>& tracks)
{
    QList<QList<qsizetype>> batches;
    QHash<QString, qsizetype> batchOf;
    for (qsizetype i = 0; i < tracks.size(); ++i) {
        QString key = enrichmentGroupKey(tracks[i]);
        if (key.isEmpty())
            key = QStringLiteral("folder|") + tracks[i].folder;
        const auto found = batchOf.constFind(key);
        if (found != batchOf.cend()) {
            batches[*found].append(i);
        } else {
            batchOf.insert(key, batches.size());
            batches.append(QList<qsizetype>{i});
        }
    }
    return batches;
}

// "A", "A and B", "A, B and C".
QString joinedNames(const QStringList& names)
{
    if (names.size() < 2)
        return names.value(0);
    return names.mid(0, names.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") + names.last();
}

QString restingMessage(const QStringList& services, std::chrono::milliseconds left)
{
    const qint64 seconds = std::max<qint64>(1, std::chrono::ceil<std::chrono::seconds>(left).count());
    const QString when = seconds < 60 ? QStringLiteral("in %1 s").arg(seconds)
                                      : QStringLiteral("in %1 min").arg((seconds + 59) / 60);
    return QStringLiteral("%1 %2 not answering; asking again %3")
        .arg(joinedNames(services), services.size() == 1 ? QStringLiteral("is") : QStringLiteral("are"), when);
}

// How long a rest for these services would take from now.
std::chrono::milliseconds restAhead(const QStringList& services)
{
    std::chrono::milliseconds longest = serviceBackoff().firstRest();
    for (const QString& service : services)
        longest = std::max(longest, serviceBackoff().restLeft(service));
    return longest;
}

// Waits until none of the services rests any more, and at least the first rest (a single failure
// starts no rest of its own, but the next round should not follow on its heels), saying so as it
// goes. Ends at once once stopped.
QCoro::Task<void> waitOutRest(QStringList services, std::function<bool()> stopped,
                              std::function<void(const QString&)> show)
{
    using namespace std::chrono;
    const auto start = steady_clock::now();
    const milliseconds least = serviceBackoff().firstRest();
    for (;;) {
        milliseconds left = least - duration_cast<milliseconds>(steady_clock::now() - start);
        for (const QString& service : services)
            left = std::max(left, serviceBackoff().restLeft(service));
        if (left.count() <= 0 || stopped())
            co_return;
        show(restingMessage(services, left));
        co_await QCoro::sleepFor(std::min(left, milliseconds(250)));
    }
}

// The files whose reads the scan gave up (held past the other files, or past the time limit),
// read once more now that the library is shown, with a scan's bounds for each read. Gives the
// tracks of the files read in full and the files still owed (the others, gone ones included:
// the next scan settles those), in the order they were owed.
QCoro::Task<TagReadsAgain> readOwedTagsAgain(QString folder, QStringList owedPaths, LibraryScanner::ScanOptions options,
                                             std::shared_ptr<AlbumArtCacheService> cache, ScanCancellation stop)
{
    const QSet<QString> owed(owedPaths.cbegin(), owedPaths.cend());
    options.checkpointInterval = 0;
    options.readAgainPastLimit = false; // given up twice already
    options.readOnly = owed; // every other file is left out unread
    options.embeddedArtwork = [cache](const QString& path, const std::optional<QByteArray>& bytes) {
        return keepReadArtwork(cache, path, bytes);
    };
    auto passed = std::make_shared<QSet<QString>>(); // added to on the scanning thread only
    options.readPassedLimit = [passed](const QString& path) { passed->insert(path); };
    const QList<LocalTrack> scanned = co_await LibraryScanner::scan(folder, options, {}, {}, stop);
    TagReadsAgain outcome;
    for (const LocalTrack& t : scanned) {
        if (owed.contains(t.url) && !passed->contains(t.url))
            outcome.read.append(t);
    }
    QSet<QString> readInFull;
    for (const LocalTrack& t : std::as_const(outcome.read))
        readInFull.insert(t.url);
    for (const QString& path : std::as_const(owedPaths)) {
        if (!readInFull.contains(path))
            outcome.stillOwed.append(path);
    }
    co_return outcome;
}


// The rows as stored (no edit laid over them: the look-ups read and write rows only), the same
// rows by path (kept in `rows`) and the owed rows in one read. The first read shares its texts
// with the library on screen (`shown`: equal wherever no edit changed them), and each read after
// it shares with the first, so over a large library the job adds little beyond its own records.
std::pair<LibrarySnapshot, QList<LocalTrack>> readForLookups(LibraryDatabase& db, LookupRows& rows,
                                                             const QList<LocalTrack>& shown)
{
    SQLite::Transaction together(db.connection(), SQLite::TransactionBehavior::DEFERRED);
    auto read = std::make_pair(db.loadLibrarySnapshot(LibraryDatabase::Edits::Left), QList<LocalTrack>());
    shareLibraryTexts(read.first.tracks, tracksByPath(shown));
    const QHash<QString, const LocalTrack*> library = tracksByPath(read.first.tracks);
    rows.read = db.loadTrackRows();
    shareLibraryTexts(rows.read, library);
    read.second = db.loadPendingLookups();
    shareLibraryTexts(read.second, library);
    together.commit();
    return read;
}

// What a round changed, each track against the library as read.
struct TrackChanges {
    QList<LocalTrack> from;
    QList<LocalTrack> found;
};

} // namespace

// One round of a job's look-ups. It keeps one record per track it looks up: what it started
// from (an owed track's stored start, else the library's track) and what it found. Its album
// saves and its last save change a track only by that record (withFoundFields), so a field the
// round did not find is never written, whatever an earlier job saved.
class LookupRound {
public:
    explicit LookupRound(LookupsJob& lookups)
        : m_lookupsJob(lookups), m_model(*lookups.m_model), m_job(lookups.m_job), m_plan(*lookups.m_plan)
    {
    }

    // Reads what the store holds and makes the record: the owed tracks still in the library (for
    // a polish, the whole library with them in place; when retrying, only those).
    QCoro::Task<void> takeOwedRows(std::optional<QSet<QString>> retrying);
    // Looks the tracks up album by album, each album's record filled as it ends and saved (but
    // the last, saved with the organisation), so an edit, a quit or a crash loses at most one
    // album's look-ups.
    QCoro::Task<void> lookUpByAlbum();
    // The library with what the round found, organised (per-album look-ups), and what differs
    // from each track's start saved, with the owed rows the round settled.
    QCoro::Task<void> organiseAndSave();

    // The tracks as the round found them, in its order.
    QList<LocalTrack> found() const { return recorded(&TrackLookup::found); }
    // Tracks a service failed (or time cut short): they stay owed, and a later round asks again.
    const QSet<QString>& incomplete() const { return m_incomplete; }

private:
    using Album = QList<qsizetype>; // the album's tracks, as places in the record

    // ---- the steps of takeOwedRows, lookUpByAlbum and organiseAndSave ----
    QCoro::Task<void> makeRecord(QList<LocalTrack> pending, std::optional<QSet<QString>> retrying);
    // The record's albums, in order of first appearance; also notes the owed paths and shows how
    // many tracks have gaps.
    QCoro::Task<QList<Album>> groupByAlbum();
    QCoro::Task<void> lookUpAlbum(const Album& album);
    QCoro::Task<void> saveAlbum(const Album& album);
    // Once nothing can be found any more: the albums left, looked up in one step (each finds
    // nothing, as it would alone), their owed rows settled with the last save.
    QCoro::Task<void> settleTheRest(QList<Album> albums);
    QCoro::Task<QList<LocalTrack>> organiseWithFound();
    QCoro::Task<TrackChanges> changesFromRead(QList<LocalTrack> organised);
    // The owed rows the last save settles: those of albums that found nothing and were not saved
    // yet, and every other owed track no service failed.
    QStringList settledOwedRows();
    QCoro::Task<void> saveChanges(TrackChanges changes, QStringList settled);

    void check() const { m_lookupsJob.check(); }
    // Every service the job asked could not be reached, the main two among them.
    bool nothingReachable() const
    {
        const LookupSession& session = *m_job->webSession;
        if (!session.isUnreachable(QStringLiteral("MusicBrainz")) || !session.isUnreachable(QStringLiteral("iTunes")))
            return false;
        const QHash<QString, int> sent = session.sentRequests();
        for (auto it = sent.cbegin(); it != sent.cend(); ++it) {
            if (!session.isUnreachable(it.key()))
                return false;
        }
        return true;
    }
    // One side of the record (where the tracks started, or what was found), of one album or of all.
    QList<LocalTrack> recorded(LocalTrack TrackLookup::*side, const Album* album = nullptr) const
    {
        QList<LocalTrack> out;
        if (!album) {
            out.reserve(m_tracks.size());
            for (const TrackLookup& t : m_tracks)
                out.append(t.*side);
            return out;
        }
        out.reserve(album->size());
        for (qsizetype i : *album)
            out.append(m_tracks[i].*side);
        return out;
    }

    LookupsJob& m_lookupsJob;
    LibraryScannerViewModel& m_model;
    const std::shared_ptr<LibraryJob> m_job;
    const LookupPlan& m_plan;
    QList<LocalTrack> m_base;    // the library as read, edits laid over it
    QList<LocalTrack> m_owed;    // the owed tracks still in it, as they stood before any look-up
    QSet<QString> m_owedPaths;   // their paths
    QList<TrackLookup> m_tracks; // the record: the tracks the round looks up
    // Owed rows of albums whose own look-ups ended, not saved yet: settled by the last save
    // whatever its album look-ups find; and the owed rows the album saves removed.
    QStringList m_settled;
    QSet<QString> m_removed;
    QSet<QString> m_incomplete;
    QElapsedTimer m_sinceSave;
};

QCoro::Task<void> LookupRound::takeOwedRows(std::optional<QSet<QString>> retrying)
{
    std::optional<QSet<QString>> only = std::move(retrying);
    std::pair<LibrarySnapshot, QList<LocalTrack>> stored = co_await m_lookupsJob.readStored();
    m_base = std::move(stored.first.tracks);
    co_await makeRecord(std::move(stored.second), std::move(only));
}

QCoro::Task<void> LookupRound::makeRecord(QList<LocalTrack> pending, std::optional<QSet<QString>> retrying)
{
    QList<LocalTrack> owedRows = std::move(pending);
    std::optional<QSet<QString>> only = std::move(retrying);
    // Over a large library this is worker work.
    auto planning = [base = m_base, pending = std::move(owedRows), enrichSaved = m_plan.enrichSaved, retrying = only] {
        QSet<QString> inLibrary;
        for (const LocalTrack& t : base)
            inLibrary.insert(t.url);
        // Sized once and found by position: at 10,000 tracks the record is 5 MiB, and growing it
        // step by step, or a second copy of every owed track by path, raised a launch's peak.
        QList<LocalTrack> owed;
        owed.reserve(pending.size());
        QHash<QString, qsizetype> owedByPath;
        for (const LocalTrack& t : pending) {
            if (inLibrary.contains(t.url) && !owedByPath.contains(t.url)) {
                owedByPath.insert(t.url, owed.size());
                owed.append(t);
            }
        }
        QList<TrackLookup> tracks;
        if (enrichSaved) {
            tracks.reserve(retrying ? std::min(retrying->size(), base.size()) : base.size());
            for (const LocalTrack& t : base) {
                if (!retrying || retrying->contains(t.url)) {
                    const auto at = owedByPath.constFind(t.url);
                    const LocalTrack& start = at == owedByPath.constEnd() ? t : owed.at(*at);
                    tracks.append({start, start});
                }
            }
        } else {
            tracks.reserve(owed.size());
            for (const LocalTrack& t : owed)
                tracks.append({t, t});
        }
        return std::make_pair(owed, tracks);
    };
    std::pair<QList<LocalTrack>, QList<TrackLookup>> planned = co_await onWorker(std::move(planning));
    check();
    m_owed = std::move(planned.first);
    m_tracks = std::move(planned.second);
}

QCoro::Task<void> LookupRound::lookUpByAlbum()
{
    if (m_tracks.isEmpty())
        co_return;
    const QList<Album> albums = co_await groupByAlbum();
    m_sinceSave.start();
    EventLoopShare share; // albums a service known to be unreachable ends at once
    for (qsizetype a = 0; a < albums.size(); ++a) {
        co_await share.turn();
        check();
        if (a > 0 && nothingReachable()) {
            co_await settleTheRest(albums.mid(a));
            co_return;
        }
        co_await lookUpAlbum(albums[a]);
        if (a + 1 < albums.size())
            co_await saveAlbum(albums[a]);
    }
}

QCoro::Task<QList<LookupRound::Album>> LookupRound::groupByAlbum()
{
    // The owed paths too: over a large library, a set of them is worker work.
    auto grouping = [all = recorded(&TrackLookup::from), owed = m_owed] {
        const auto gaps = std::count_if(all.cbegin(), all.cend(), [](const LocalTrack& t) { return trackHasMetadataGap(t); });
        QSet<QString> paths;
        paths.reserve(owed.size());
        for (const LocalTrack& t : owed)
            paths.insert(t.url);
        return std::make_tuple(inAlbumBatches(all), qint64(gaps), std::move(paths));
    };
    std::tuple<QList<Album>, qint64, QSet<QString>> grouped = co_await onWorker(std::move(grouping));
    check();
    m_owedPaths = std::move(std::get<2>(grouped));
    m_lookupsJob.report(0, std::get<1>(grouped),
                        m_plan.enrichSaved ? QStringLiteral("Polishing missing metadata") : QStringLiteral("Enriching new music"));
    co_return std::move(std::get<0>(grouped));
}

QCoro::Task<void> LookupRound::lookUpAlbum(const Album& album)
{
    const QList<LocalTrack> starts = recorded(&TrackLookup::from, &album);
    const QList<LocalTrack> found =
        co_await m_model.steps().enrichTracks(m_job, starts, false, m_plan.artworkRead, &m_incomplete, false);
    check();
    for (qsizetype k = 0; k < album.size() && k < found.size(); ++k)
        m_tracks[album[k]].found = found[k];
}

QCoro::Task<void> LookupRound::saveAlbum(const Album& album)
{
    LookupSave albumSave = m_lookupsJob.newSave();
    albumSave.from = recorded(&TrackLookup::from, &album);
    albumSave.found = recorded(&TrackLookup::found, &album);
    albumSave.asScan = false; // the scan's times go with the last save
    for (const LocalTrack& t : std::as_const(albumSave.found)) {
        if (m_owedPaths.contains(t.url) && !m_incomplete.contains(t.url))
            albumSave.settled.append(t.url);
    }
    // An album the look-ups could not help (a service down, nothing found) has nothing to save; a
    // save per such album would only keep the store busy. The owed rows of albums that found
    // nothing go with the next save (at the latest after a few seconds): cut short before it,
    // they are only looked up again.
    const bool foundNothing = albumSave.found == albumSave.from;
    if (foundNothing) {
        m_settled += std::exchange(albumSave.settled, {});
        if (m_settled.isEmpty() || (m_sinceSave.elapsed() < kSettleEveryMs && m_settled.size() < kSettleAtMost))
            co_return;
    }
    albumSave.settled = std::exchange(m_settled, {}) + albumSave.settled;
    if (!foundNothing)
        co_await m_lookupsJob.prepareBackup();
    const bool saved = co_await m_lookupsJob.save(albumSave);
    if (!saved)
        throw JobCancelledError();
    check();
    m_sinceSave.restart();
    for (const QString& path : std::as_const(albumSave.settled))
        m_removed.insert(path);
}

QCoro::Task<void> LookupRound::settleTheRest(QList<Album> albums)
{
    Album rest;
    for (const Album& album : std::as_const(albums))
        rest += album;
    // Over a large library the copies of what is left, and the record filled in, are worker work.
    auto gathering = [tracks = m_tracks, rest] {
        QList<LocalTrack> starts;
        starts.reserve(rest.size());
        for (qsizetype i : rest)
            starts.append(tracks[i].from);
        return starts;
    };
    const QList<LocalTrack> starts = co_await onWorker(std::move(gathering));
    check();
    const QList<LocalTrack> found =
        co_await m_model.steps().enrichTracks(m_job, starts, false, m_plan.artworkRead, &m_incomplete, false);
    check();
    auto recording = [tracks = std::exchange(m_tracks, {}), rest, found, owed = m_owedPaths,
                      incomplete = m_incomplete]() mutable {
        QStringList settled;
        for (qsizetype k = 0; k < rest.size() && k < found.size(); ++k) {
            tracks[rest[k]].found = found[k];
            if (owed.contains(found[k].url) && !incomplete.contains(found[k].url))
                settled.append(found[k].url);
        }
        return std::make_pair(std::move(tracks), std::move(settled));
    };
    std::pair<QList<TrackLookup>, QStringList> recorded = co_await onWorker(std::move(recording));
    check();
    m_tracks = std::move(recorded.first);
    m_settled += recorded.second;
}

QCoro::Task<void> LookupRound::organiseAndSave()
{
    const QList<LocalTrack> organised = co_await organiseWithFound();
    TrackChanges changes = co_await changesFromRead(organised);
    co_await saveChanges(std::move(changes), settledOwedRows());
}

QCoro::Task<QList<LocalTrack>> LookupRound::organiseWithFound()
{
    auto combining = [base = m_base, tracks = m_tracks] { return withFoundFields(base, tracks); };
    const QList<LocalTrack> combined = co_await onWorker(std::move(combining));
    check();
    m_lookupsJob.report(0, 0, m_plan.walked ? QStringLiteral("Organizing albums and artwork") : QStringLiteral("Organizing albums"));
    QList<LocalTrack> organised = co_await m_model.steps().organizeTracks(m_job, combined, &m_incomplete);
    check();
    co_return organised;
}

QCoro::Task<TrackChanges> LookupRound::changesFromRead(QList<LocalTrack> organised)
{
    const QList<LocalTrack> result = std::move(organised);
    // Each track against the library as read: what the look-ups found is laid over it, so only
    // that and what the organisation found differ (the store sets it against the rows).
    auto differs = [result, base = m_base] {
        QHash<QString, const LocalTrack*> byPath;
        for (const LocalTrack& t : base)
            byPath.insert(t.url, &t);
        TrackChanges changes;
        for (const LocalTrack& t : result) {
            const LocalTrack* before = byPath.value(t.url);
            if (before && !(*before == t)) {
                changes.from.append(*before);
                changes.found.append(t);
            }
        }
        return changes;
    };
    TrackChanges changes = co_await onWorker(std::move(differs));
    check();
    co_return changes;
}

QStringList LookupRound::settledOwedRows()
{
    QStringList settled = m_settled;
    for (const QString& path : std::as_const(m_settled))
        m_removed.insert(path);
    for (const LocalTrack& t : std::as_const(m_owed)) {
        if (!m_incomplete.contains(t.url) && !m_removed.contains(t.url))
            settled.append(t.url);
    }
    return settled;
}

QCoro::Task<void> LookupRound::saveChanges(TrackChanges changes, QStringList settled)
{
    LookupSave work = m_lookupsJob.newSave();
    work.from = std::move(changes.from);
    work.found = std::move(changes.found);
    work.settled = std::move(settled);
    const bool changed = !work.from.isEmpty();
    if (!changed && work.settled.isEmpty())
        co_return;
    if (changed) {
        m_lookupsJob.report(0, 0, QStringLiteral("Saving library"));
        // Behind a backup taken right here (edits and collection changes made meanwhile are in
        // it), unless an album save of this job took it already.
        co_await m_lookupsJob.prepareBackup();
    }
    const bool saved = co_await m_lookupsJob.save(work);
    if (!saved)
        throw JobCancelledError();
    check();
}

// ---- the job ----------------------------------------------------------------------------

LookupsJob::LookupsJob(LibraryScannerViewModel& model, std::shared_ptr<LibraryJob> job,
                               std::shared_ptr<LookupPlan> plan)
    : m_model(&model), m_job(std::move(job)), m_plan(std::move(plan))
{
}

LookupsJob::~LookupsJob() = default;

QCoro::Task<LookupsJob::Result> LookupsJob::run()
{
    co_await takeStore();
    for (bool another = true; another;) {
        const QSet<QString> incomplete = co_await lookUpRound();
        const QStringList failing = m_job->webSession->takeFailedServices();
        if (incomplete.isEmpty() || failing.isEmpty())
            another = co_await joinFilesReadAgain();
        else
            another = co_await restBeforeRetrying(failing, incomplete);
    }
    co_await readWhatWasSaved();
    Result shown = co_await organiseForShowing();
    releaseWhatIsDone();
    co_return shown;
}

QCoro::Task<void> LookupsJob::takeStore()
{
    std::shared_ptr<LibraryStoreAccess> store = co_await m_model->store();
    check();
    m_store = std::move(store);
    // The look-ups start from what the store holds, so the same saved library and the same
    // pending rows give the same result, however often they were cut short before.
    m_rows = std::make_shared<LookupRows>();
    m_backupFolder = m_store->backupDirectory();
}

QCoro::Task<QSet<QString>> LookupsJob::lookUpRound()
{
    LookupRound round(*this);
    co_await round.takeOwedRows(m_retrying);
    co_await round.lookUpByAlbum();
    co_await updateDiscover(round.found());
    co_await round.organiseAndSave();
    co_return round.incomplete();
}

QCoro::Task<void> LookupsJob::updateDiscover(QList<LocalTrack> found)
{
    m_named = m_retrying ? replacedByPath(m_named, found) : found;
    if (!m_plan->walked || !m_plan->discoveryBefore)
        co_return;
    // Written once, and only if it changes: every write rebuilds the Discover shelves.
    auto naming = [named = m_named] { return discoveryAlbumIDs(named); };
    const QStringList albumIDs = co_await onWorker(std::move(naming));
    check();
    const QVariant before = *m_plan->discoveryBefore;
    UserDefaults& defaults = UserDefaults::instance();
    const QString key = QString::fromLatin1(kRecentDiscoveryAlbumIDsKey);
    QVariant after = before;
    if (!albumIDs.isEmpty()) {
        const QStringList earlier = before.isValid() ? decodeRecentDiscoveryAlbumIDs(before.toString()) : QStringList();
        after = recentDiscoveryText(albumIDs, earlier);
    }
    if (defaults.value(key) != after) {
        if (after.isValid())
            defaults.setValue(key, after);
        else
            defaults.remove(key);
    }
}

QCoro::Task<bool> LookupsJob::joinFilesReadAgain()
{
    // Read again once the others are looked up, so a file that holds its read again keeps no
    // look-up waiting.
    if (m_owedFilesRead || !m_plan->walked || m_plan->tagReadsOwed.isEmpty())
        co_return false;
    m_owedFilesRead = true;
    const std::pair<LibrarySnapshot, QList<LocalTrack>> now = co_await readStored();
    TagReadsAgain again = co_await readOwedFilesAgain();
    const QSet<QString> joined = co_await saveFilesReadAgain(now.first.tracks, std::move(again));
    if (joined.isEmpty())
        co_return false;
    m_retrying = joined;
    co_return true;
}

QCoro::Task<TagReadsAgain> LookupsJob::readOwedFilesAgain()
{
    LibraryScanner::ScanOptions options;
    options.probeHelper = m_model->m_options.probeHelper;
    options.probeTimeLimitMs = m_model->m_options.probeTimeLimitMs;
    TagReadsAgain again;
    again.stillOwed = m_plan->tagReadsOwed;
    try {
        again = co_await readOwedTagsAgain(m_plan->folder, m_plan->tagReadsOwed, options, m_model->m_artCache,
                                           m_job->scanCancellation);
    } catch (...) {
        if (isCancellation(std::current_exception()))
            throw;
        // The folder could not be walked again: the next scan reads them.
    }
    check();
    co_return again;
}

QCoro::Task<QSet<QString>> LookupsJob::saveFilesReadAgain(QList<LocalTrack> library, TagReadsAgain again)
{
    const QList<LocalTrack> shown = std::move(library);
    LookupSave joining = newSave();
    joining.tagReadsOwed = again.stillOwed;
    QHash<QString, LocalTrack> readByPath;
    for (const LocalTrack& t : std::as_const(again.read))
        readByPath.insert(t.url, t);
    QSet<QString> joined; // those still in the library
    for (const LocalTrack& t : shown) {
        const auto read = readByPath.constFind(t.url);
        if (read == readByPath.cend())
            continue;
        joining.filesRead.append(*read);
        joined.insert(t.url);
    }
    if (!joining.filesRead.isEmpty())
        co_await prepareBackup();
    const bool saved = co_await save(joining);
    if (!saved || overtaken())
        throw JobCancelledError();
    co_return joined;
}

bool LookupsJob::mayRestFor(const QStringList& failing) const
{
    const LibraryScannerViewModel::Options& options = m_model->m_options;
    return m_rests < options.lookupRestsAtMost && m_rested + restAhead(failing) <= options.lookupRestTimeAtMost;
}

QCoro::Task<bool> LookupsJob::restBeforeRetrying(QStringList failing, QSet<QString> incomplete)
{
    if (!mayRestFor(failing)) {
        m_putOff = failing;
        co_return false;
    }
    ++m_rests;
    QElapsedTimer clock;
    clock.start();
    auto stopped = [this] { return overtaken(); };
    auto show = [this](const QString& message) { report(0, 0, message); };
    co_await waitOutRest(failing, stopped, show);
    m_rested += std::chrono::milliseconds(clock.elapsed());
    check();
    m_retrying = std::move(incomplete);
    co_return true;
}

QCoro::Task<void> LookupsJob::readWhatWasSaved()
{
    check();
    // Shares its texts with the library on screen, which it equals but for what the look-ups
    // found: over a large library a fresh copy beside the job's own raised the scan's peak.
    auto ending = [shown = m_model->m_tracks](LibraryDatabase& db) {
        std::pair<LibrarySnapshot, qsizetype> end(db.loadLibrarySnapshot(), db.loadPendingLookups().size());
        shareLibraryTexts(end.first.tracks, tracksByPath(shown));
        return end;
    };
    std::pair<LibrarySnapshot, qsizetype> end = co_await m_store->run(ending);
    check();
    m_saved = std::move(end.first);
    const qsizetype owed = end.second;
    // What the services that could not be reached (or kept failing) still owe.
    QStringList unreached = m_putOff + m_job->webSession->unreachableServices();
    unreached.removeDuplicates();
    unreached.sort();
    if (owed > 0 && !unreached.isEmpty()) {
        qCInfo(lcLibrary).noquote() << QStringLiteral("Web look-ups put off: %1 could not be reached; %2 track(s) "
                                                      "are looked up again at the next launch or scan")
                                           .arg(joinedNames(unreached))
                                           .arg(owed);
        m_model->setLookupsPutOff(LibraryScannerViewModel::LookupsPutOff{unreached, owed});
    } else {
        m_model->setLookupsPutOff(std::nullopt);
    }
}

QCoro::Task<LookupsJob::Result> LookupsJob::organiseForShowing()
{
    report(0, 0, QStringLiteral("Refreshing library view"));
    // Shown as saved: what the look-ups found is in the store by now, and nothing they did not
    // save is shown.
    Result result;
    {
        auto organising = [saved = m_saved->tracks] { return organizeWithoutLookups(saved); };
        result.library = co_await onWorker(std::move(organising));
    }
    check();
    {
        // Moved in, so the worker drops the copies (no temporary in the co_await).
        auto unchanged = [shown = m_model->m_tracks, organised = result.library] { return shown == organised; };
        result.sameAsShown = co_await onWorker(std::move(unchanged));
    }
    check();
    result.lastScanCompletedAt = m_saved->lastScanCompletedAt;
    co_return result;
}

void LookupsJob::releaseWhatIsDone()
{
    releaseOffThread(std::exchange(m_plan->rows, {}));
    releaseOffThread(std::exchange(m_plan->toEnrich, {}));
    releaseOffThread(std::exchange(m_plan->artworkRead, {}));
    releaseOffThread(std::exchange(m_rows->read, {}));
    releaseOffThread(std::exchange(m_named, {}));
    releaseOffThread(std::exchange(m_saved, std::nullopt));
}

QCoro::Task<std::pair<LibrarySnapshot, QList<LocalTrack>>> LookupsJob::readStored()
{
    check();
    auto reading = [rows = m_rows, shown = m_model->m_tracks](LibraryDatabase& db) {
        return readForLookups(db, *rows, shown);
    };
    std::pair<LibrarySnapshot, QList<LocalTrack>> stored = co_await m_store->run(reading);
    check();
    co_return stored;
}

QCoro::Task<void> LookupsJob::prepareBackup()
{
    if (m_rows->backedUp || !m_rows->preparedBackup.isEmpty())
        co_return;
    // Read only now that a save will write: the library does not change under the look-ups (an
    // edit, a restore or a scan stops them first), so this is the library before the job's first
    // write, and look-ups that save nothing (every service unreachable) never hold a copy for it.
    auto reading = [](LibraryDatabase& db) {
        return std::optional<MetadataBackupPayload>(db.readMetadataBackupPayload(QStringLiteral("auto-enrichment"), true));
    };
    std::optional<MetadataBackupPayload> read;
    try {
        read = co_await m_store->run(reading);
    } catch (...) {
        if (isCancellation(std::current_exception()))
            throw;
    }
    check();
    if (!read)
        co_return; // the save takes the backup itself, and reports its failure
    auto writing = [content = std::move(*read), folder = m_backupFolder] {
        try {
            return writeBackupAhead(content, folder);
        } catch (...) {
            return QString(); // the save takes the backup itself, and reports its failure
        }
    };
    m_rows->preparedBackup = co_await onWorker(std::move(writing));
}

LookupSave LookupsJob::newSave() const
{
    LookupSave saving;
    saving.root = m_plan->folder;
    saving.rows = m_rows;
    saving.stopped = m_job->scanCancellation;
    saving.hooks = m_model->m_options.lookupSaveHooks;
    saving.held = m_job->savesHeld;
    // Only a scan sets the last scan's time: its own save did, unless it skipped the walk and
    // these look-ups are what it saves.
    saving.asScan = m_plan->endsScan && !m_plan->walked && m_plan->enrichSaved;
    return saving;
}

QCoro::Task<bool> LookupsJob::save(LookupSave work)
{
    const std::shared_ptr<LibraryStoreAccess> store = m_store;
    for (;;) {
        const LookupSave::Outcome outcome = co_await store->run(work);
        if (outcome != LookupSave::Held)
            co_return outcome == LookupSave::Saved && !overtaken();
        while (work.held->load() && !overtaken())
            co_await QCoro::sleepFor(std::chrono::milliseconds(20));
        if (overtaken())
            co_return false;
    }
}

bool LookupsJob::overtaken() const
{
    return !m_model || m_job->isCancelled() || m_model->m_lookupJob != m_job;
}

void LookupsJob::check() const
{
    if (overtaken())
        throw JobCancelledError();
}

void LookupsJob::report(qint64 current, qint64 total, const QString& message) const
{
    if (m_model && m_model->mayReport(m_job))
        m_model->updateProgress(current, total, message);
}

} // namespace vireo
