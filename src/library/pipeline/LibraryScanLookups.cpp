#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/pipeline/AlbumOrganization.h"
#include "library/pipeline/LibraryStoreAccess.h"
#include "library/pipeline/PipelineJobs.h"
#include "library/pipeline/RecentDiscovery.h"
#include "library/pipeline/SavedEdits.h"
#include "library/pipeline/TrackSaveRule.h"
#include "library/scan/EmbeddedArtwork.h"
#include "library/scan/LibraryScanner.h"
#include "metadata/AlbumArtCacheService.h"
#include "metadata/ArtworkKey.h"
#include "metadata/RequestPacer.h"
#include "platform/Errors.h"
#include "platform/AppPaths.h"
#include "platform/Logging.h"
#include "platform/ReleaseOffThread.h"
#include "platform/UserDefaults.h"

#include <SQLiteCpp/Transaction.h>

#include <QElapsedTimer>
#include <QIODevice>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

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

// The stored rows of the library as the look-ups' job read them, and then as it wrote them;
// shared by the reads and saves of one job. Used on the store's thread while one of them runs
// and on the job's own thread between them (a re-read file's start), never both at once: the
// job awaits each read and save before it looks again.
struct LookupRows {
    QHash<QString, LocalTrack> read;
    bool backedUp = false; // the job's first save that writes takes the backup
    // The library as the job read it, for its backup: the library does not change under the
    // look-ups (an edit, a restore or a scan stops them first).
    std::optional<MetadataBackupPayload> backupContent;
    QString preparedBackup; // the backup, written ahead under a temporary name (see prepareBackup)

    ~LookupRows()
    {
        if (!preparedBackup.isEmpty())
            QFile::remove(preparedBackup + QStringLiteral(".part"));
    }
};

// The look-ups read the library three or four times in one go (library, rows, owed rows, the
// backup's records); over a large library each read is a full copy of its texts. Equal texts are
// made to share the library's copy, so the job holds them about once.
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

QString& pathOf(BackupTrackRecord& r)
{
    return r.path;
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

void shareLibraryTexts(MetadataBackupPayload& backup, const QHash<QString, const LocalTrack*>& library)
{
    shareLibraryTexts(backup.tracks, library);
    if (backup.pendingLookups)
        shareLibraryTexts(*backup.pendingLookups, library);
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

// One save of the look-ups, run on the store's thread: only the fields they found for the
// tracks they took up, and only where the store still holds what the job read, so an edit, a
// restore or a scan made since stands. The job's first save that writes takes the backup
// ("auto-enrichment"); its later ones stand behind it. Look-ups that change nothing (owed tracks
// a failing service left as they were, say) write no backup and only settle their owed rows.
struct LookupSave {
    QList<LocalTrack> from;          // the tracks as the look-ups took them
    QList<LocalTrack> found;         // what they made of them, in the same order
    QString root;
    QStringList done;                // paths no longer owed
    bool asScan = false;
    // Set: the files whose tags were owed were read again; `found` holds those read in full, and
    // these are the files still owed.
    std::optional<QStringList> tagReadsOwed;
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
        const QList<LocalTrack> changed = db.foundTrackRows(wanted);
        // A file read in full is looked up with its tags, not with the names its path gave.
        auto settleTagReads = [&] {
            if (!tagReadsOwed)
                return;
            QList<LocalTrack> pending = db.loadPendingLookups();
            for (const LocalTrack& t : found) {
                const auto same = std::find_if(pending.begin(), pending.end(), [&](const LocalTrack& p) { return p.url == t.url; });
                if (same != pending.end())
                    *same = t;
                else
                    pending.append(t);
            }
            db.replacePendingLookups(pending);
            db.replacePendingTagReads(*tagReadsOwed);
        };
        if (changed.isEmpty()) {
            SQLite::Transaction transaction(db.connection(), SQLite::TransactionBehavior::IMMEDIATE);
            db.removePendingLookups(done);
            settleTagReads();
            transaction.commit();
        } else {
            if (!rows->backedUp) {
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
                if (hooks.check)
                    hooks.check();
            };
            saveFoundTrackRows(db, changed, done, asScan ? std::optional<QString>(root) : std::nullopt, alongside);
        }
        for (const LibraryDatabase::FoundTrackFields& f : wanted)
            rows->read.insert(f.read.url, f.read);
        return Saved;
    }
};

// How long, and how many, owed rows of albums that found nothing may wait for a save (so no
// save holds the store long for them).
constexpr qint64 kSettleEveryMs = 3000;
constexpr qsizetype kSettleAtMost = 1000;

// The tracks in batches of one album group each (in order of first appearance), so that what
// the look-ups found is saved album by album.
QList<QList<LocalTrack>> inAlbumBatches(const QList<LocalTrack>& tracks)
{
    QList<QList<LocalTrack>> batches;
    QHash<QString, qsizetype> batchOf;
    for (const LocalTrack& t : tracks) {
        QString key = enrichmentGroupKey(t);
        if (key.isEmpty())
            key = QStringLiteral("folder|") + t.folder;
        const auto found = batchOf.constFind(key);
        if (found != batchOf.cend()) {
            batches[*found].append(t);
        } else {
            batchOf.insert(key, batches.size());
            batches.append({t});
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

// A service that keeps failing gets a few rests, and a few minutes of them in all; past either,
// what it owes is put off to the next launch or scan.
struct RestBudget {
    int restsAtMost;
    std::chrono::milliseconds timeAtMost;
    int rests = 0;
    std::chrono::milliseconds rested{0};

    bool allowsRestFor(const QStringList& failing) const
    {
        return rests < restsAtMost && rested + restAhead(failing) <= timeAtMost;
    }
    QCoro::Task<void> waitOut(QStringList failing, std::function<bool()> stopped, std::function<void(const QString&)> show)
    {
        ++rests;
        QElapsedTimer clock;
        clock.start();
        co_await waitOutRest(std::move(failing), std::move(stopped), std::move(show));
        rested += std::chrono::milliseconds(clock.elapsed());
    }
};

// The files whose reads the scan gave up (held past the other files, or past the time limit),
// read once more now that the library is shown, with a scan's bounds for each read. Gives the
// tracks of the files read in full and the files still owed (the others, gone ones included:
// the next scan settles those), in the order they were owed.
struct TagReadsAgain {
    QList<LocalTrack> read;
    QStringList stillOwed;
};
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

// The albums as the look-ups named them, in place of those the scan's local steps put first in
// the recent discoveries. Written once, and only if it changes: every write rebuilds the Discover
// shelves.
QCoro::Task<void> recordDiscoveredAlbums(QList<LocalTrack> named, QVariant before, std::function<bool()> overtaken)
{
    auto naming = [named = std::move(named)] { return discoveryAlbumIDs(named); };
    const QStringList albumIDs = co_await onWorker(std::move(naming));
    if (overtaken())
        throw JobCancelledError();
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
// discoveries, the organise steps without look-ups, the save behind the scan's backup (with the
// look-ups it still owes) and the publication; then the look-ups start in the background.
QCoro::Task<void> LibraryScannerViewModel::publishLocalLibrary(JobPtr job, std::shared_ptr<ScanLookupPlan> plan)
{
    const std::shared_ptr<ScanLookupPlan> p = plan;
    QList<LocalTrack> newWithArt = co_await storeEmbeddedArtworkFor(job, p->toEnrich, p->artworkRead);
    ensureCurrent(job);
    // The library saved takes of the owed tracks only what their files gave (embedded artwork):
    // an owed track's start is where its look-up asks from, not a value to save.
    QList<TrackLookup> fromFiles;
    fromFiles.reserve(newWithArt.size());
    for (qsizetype i = 0; i < newWithArt.size() && i < p->toEnrich.size(); ++i)
        fromFiles.append({p->toEnrich[i], newWithArt[i]});
    p->toEnrich = newWithArt; // the look-ups read no file again

    UserDefaults& defaults = UserDefaults::instance();
    const QString discoveryKey = QString::fromLatin1(kRecentDiscoveryAlbumIDsKey);
    const QVariant before = defaults.value(discoveryKey);
    p->discoveryBefore = before;
    showStage(QStringLiteral("Organizing albums and artwork"));
    std::pair<QStringList, QList<LocalTrack>> parts;
    {
        auto local = [merged = p->merged, newWithArt, fromFiles = std::move(fromFiles)] {
            const QList<LocalTrack> all = withFoundFields(merged, fromFiles);
            return std::make_pair(discoveryAlbumIDs(newWithArt), organizeWithoutLookups(all));
        };
        parts = co_await onWorker(local);
    }
    ensureCurrent(job);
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
        auto work = [toSave = std::exchange(parts.second, {}), root, why, owed](LibraryDatabase& db) {
            saveLibraryWithBackup(db, toSave, root, why, owed);
        };
        co_await store->run(work);
    }
    ensureCurrent(job);
    // The look-ups start from what the store now holds: the walk's lists are done with, and over
    // a large library they are much of the scan's memory.
    releaseOffThread(std::move(newWithArt));
    releaseOffThread(std::exchange(p->merged, {}));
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
    setCompletedScanID(m_completedScanID + 1);
    // The scan completes when its look-ups end ("Scan completed").
    qCInfo(lcLibrary).noquote() << QStringLiteral("Library shown after the scan's local steps: %1 track(s)").arg(count);
    endJob(job, true);
    startScanLookups(p);
}

void LibraryScannerViewModel::startScanLookups(std::shared_ptr<ScanLookupPlan> plan)
{
    stopLaunchOrganise();
    auto job = std::make_shared<LibraryJob>(0, LibraryJob::LaunchOrganise, this);
    job->webSession->setJobName(QStringLiteral("the look-ups after scan %1").arg(m_jobCounter));
    m_lookupJob = job;
    m_lookupsFinishScan = plan->endsScan;
    m_lookupsScanWalked = plan->walked;
    updateLookingUp();
    QCoro::connect(runScanLookups(job, std::move(plan)), this, [] {});
}

// What the rounds of one look-up job share: the store, the job's rows, and its saves.
struct LookupJobParts {
    std::shared_ptr<LibraryStoreAccess> store;
    std::shared_ptr<LookupRows> rows;
    LookupSave saving; // the fields every save of the job shares
    std::function<bool()> overtaken;
    // Reads the library (edits laid over it), the rows as stored and the owed rows in one go.
    std::function<std::pair<LibrarySnapshot, QList<LocalTrack>>(LibraryDatabase&)> reading;
    std::function<QCoro::Task<void>()> prepareBackup;
    std::function<QCoro::Task<bool>(LookupSave)> save; // false: stopped, nothing written
};

// One round of a job's look-ups. It keeps one record per track it looks up: what it started
// from (an owed track's stored start, else the library's track) and what it found. Its album
// saves and its last save change a track only by that record (withFoundFields), so a field the
// round did not find is never written, whatever an earlier job saved.
class ScanLookupRound {
public:
    using JobPtr = std::shared_ptr<LibraryJob>;
    ScanLookupRound(LibraryScannerViewModel& model, JobPtr job, const ScanLookupPlan& plan, LookupJobParts& parts)
        : m_model(model), m_job(std::move(job)), m_plan(plan), m_parts(parts)
    {
    }

    // Reads what the store holds and makes the record: the owed tracks still in the library (for
    // a polish, the whole library with them in place; when retrying, only those).
    QCoro::Task<void> plan(std::optional<QSet<QString>> retrying);
    // Looks the tracks up album by album, each album saved as it ends but the last (saved with
    // the organisation), so an edit, a quit or a crash loses at most one album's look-ups.
    QCoro::Task<void> lookUpByAlbum();
    // The library with what the round found, organised (per-album look-ups), and what differs
    // from each track's start saved, with the owed rows the round settled.
    QCoro::Task<void> organiseAndSave();

    // The tracks as the round found them, in its order.
    QList<LocalTrack> found() const
    {
        QList<LocalTrack> out;
        out.reserve(m_tracks.size());
        for (const TrackLookup& t : m_tracks)
            out.append(t.found);
        return out;
    }
    // Tracks a service failed (or time cut short): they stay owed, and a later round asks again.
    const QSet<QString>& incomplete() const { return m_incomplete; }

private:
    void check() const
    {
        if (m_parts.overtaken())
            throw JobCancelledError();
    }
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
    QList<LocalTrack> startedFrom() const
    {
        QList<LocalTrack> out;
        out.reserve(m_tracks.size());
        for (const TrackLookup& t : m_tracks)
            out.append(t.from);
        return out;
    }

    LibraryScannerViewModel& m_model;
    const JobPtr m_job;
    const ScanLookupPlan& m_plan;
    LookupJobParts& m_parts;
    QList<LocalTrack> m_base;    // the library as read, edits laid over it
    QList<LocalTrack> m_owed;    // the owed tracks still in it, as they stood before any look-up
    QList<TrackLookup> m_tracks; // the tracks the round looks up
    // Owed rows of albums whose own look-ups ended, not saved yet: settled by the last save
    // whatever its album look-ups find; and the owed rows the album saves removed.
    QStringList m_settled;
    QSet<QString> m_removed;
    QSet<QString> m_incomplete;
};

QCoro::Task<void> ScanLookupRound::plan(std::optional<QSet<QString>> retrying)
{
    std::pair<LibrarySnapshot, QList<LocalTrack>> stored = co_await m_parts.store->run(m_parts.reading);
    check();
    m_base = std::move(stored.first.tracks);
    // Over a large library this is worker work.
    auto planning = [base = m_base, pending = std::move(stored.second), enrichSaved = m_plan.enrichSaved, retrying] {
        QSet<QString> inLibrary;
        for (const LocalTrack& t : base)
            inLibrary.insert(t.url);
        QList<LocalTrack> owed;
        QHash<QString, LocalTrack> owedByPath;
        for (const LocalTrack& t : pending) {
            if (inLibrary.contains(t.url) && !owedByPath.contains(t.url)) {
                owed.append(t);
                owedByPath.insert(t.url, t);
            }
        }
        QList<TrackLookup> tracks;
        if (enrichSaved) {
            for (const LocalTrack& t : base) {
                if (!retrying || retrying->contains(t.url)) {
                    const LocalTrack start = owedByPath.value(t.url, t);
                    tracks.append({start, start});
                }
            }
        } else {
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

QCoro::Task<void> ScanLookupRound::lookUpByAlbum()
{
    if (m_tracks.isEmpty())
        co_return;
    // The owed paths too: over a large library, a set of them is worker work.
    auto batching = [all = startedFrom(), owed = m_owed] {
        const auto gaps = std::count_if(all.cbegin(), all.cend(), [](const LocalTrack& t) { return trackHasMetadataGap(t); });
        QSet<QString> paths;
        paths.reserve(owed.size());
        for (const LocalTrack& t : owed)
            paths.insert(t.url);
        return std::make_tuple(inAlbumBatches(all), qint64(gaps), std::move(paths));
    };
    const std::tuple<QList<QList<LocalTrack>>, qint64, QSet<QString>> batched = co_await onWorker(batching);
    check();
    const QList<QList<LocalTrack>>& batches = std::get<0>(batched);
    if (m_model.mayReport(m_job))
        m_model.updateProgress(0, std::get<1>(batched),
                               m_plan.enrichSaved ? QStringLiteral("Polishing missing metadata") : QStringLiteral("Enriching new music"));
    const QSet<QString>& owedPaths = std::get<2>(batched);
    QList<LocalTrack> found;
    QElapsedTimer sinceSave;
    sinceSave.start();
    EventLoopShare share; // albums a service known to be unreachable ends at once
    for (qsizetype b = 0; b < batches.size(); ++b) {
        co_await share.turn();
        check();
        if (b > 0 && nothingReachable()) {
            // Nothing more can be found in this job: what is left settles in one step, as the
            // albums one by one would (each found nothing), with the last save. Over a large
            // library the copies of what is left are worker work.
            auto gathering = [batches, b] {
                QList<LocalTrack> rest;
                for (qsizetype r = b; r < batches.size(); ++r)
                    rest += batches[r];
                return rest;
            };
            const QList<LocalTrack> rest = co_await onWorker(std::move(gathering));
            check();
            const QList<LocalTrack> left =
                co_await m_model.enrichTracksFor(m_job, rest, false, m_plan.artworkRead, &m_incomplete, false);
            check();
            auto settling = [found, left, owedPaths, incomplete = m_incomplete] {
                QList<LocalTrack> all = found;
                all += left;
                QStringList settled;
                for (const LocalTrack& t : left) {
                    if (owedPaths.contains(t.url) && !incomplete.contains(t.url))
                        settled.append(t.url);
                }
                return std::make_pair(std::move(all), std::move(settled));
            };
            std::pair<QList<LocalTrack>, QStringList> settled = co_await onWorker(std::move(settling));
            check();
            found = std::move(settled.first);
            m_settled += settled.second;
            break;
        }
        const QList<LocalTrack> batch =
            co_await m_model.enrichTracksFor(m_job, batches[b], false, m_plan.artworkRead, &m_incomplete, false);
        check();
        found += batch;
        if (b + 1 == batches.size())
            break;
        LookupSave batchSave = m_parts.saving;
        batchSave.from = batches[b]; // the tracks' starts, from the record
        batchSave.found = batch;
        batchSave.asScan = false; // the scan's times go with the last save
        for (const LocalTrack& t : batch) {
            if (owedPaths.contains(t.url) && !m_incomplete.contains(t.url))
                batchSave.done.append(t.url);
        }
        // An album the look-ups could not help (a service down, nothing found) has nothing to
        // save; a save per such album would only keep the store busy. The owed rows of albums that
        // found nothing go with the next save (at the latest after a few seconds): cut short
        // before it, they are only looked up again.
        if (batch == batches[b]) {
            m_settled += std::exchange(batchSave.done, {});
            if (m_settled.isEmpty() || (sinceSave.elapsed() < kSettleEveryMs && m_settled.size() < kSettleAtMost))
                continue;
        }
        batchSave.done = std::exchange(m_settled, {}) + batchSave.done;
        if (batch != batches[b])
            co_await m_parts.prepareBackup();
        const bool saved = co_await m_parts.save(batchSave);
        if (!saved)
            throw JobCancelledError();
        check();
        sinceSave.restart();
        for (const QString& path : std::as_const(batchSave.done))
            m_removed.insert(path);
    }
    // Over a large library this holds the window's thread for several ms.
    auto recording = [tracks = m_tracks, found] {
        QList<TrackLookup> out = tracks;
        QHash<QString, qsizetype> at;
        for (qsizetype i = 0; i < out.size(); ++i)
            at.insert(out[i].from.url, i);
        for (const LocalTrack& t : found) {
            const auto i = at.constFind(t.url);
            if (i != at.cend())
                out[*i].found = t;
        }
        return out;
    };
    m_tracks = co_await onWorker(std::move(recording));
    check();
}

QCoro::Task<void> ScanLookupRound::organiseAndSave()
{
    auto combining = [base = m_base, tracks = m_tracks] { return withFoundFields(base, tracks); };
    const QList<LocalTrack> combined = co_await onWorker(std::move(combining));
    check();
    if (m_model.mayReport(m_job))
        m_model.showStage(m_plan.walked ? QStringLiteral("Organizing albums and artwork") : QStringLiteral("Organizing albums"));
    const QList<LocalTrack> organised = co_await m_model.organizeTracksFor(m_job, combined, &m_incomplete);
    check();

    // Each track against the library as read: what the look-ups found is laid over it above, so
    // only that and what the organisation found differ (the store sets it against the rows).
    auto differs = [organised, base = m_base] {
        QHash<QString, const LocalTrack*> byPath;
        for (const LocalTrack& t : base)
            byPath.insert(t.url, &t);
        std::pair<QList<LocalTrack>, QList<LocalTrack>> fromAndFound;
        for (const LocalTrack& t : organised) {
            const LocalTrack* before = byPath.value(t.url);
            if (before && !(*before == t)) {
                fromAndFound.first.append(*before);
                fromAndFound.second.append(t);
            }
        }
        return fromAndFound;
    };
    const std::pair<QList<LocalTrack>, QList<LocalTrack>> differences = co_await onWorker(std::move(differs));
    check();
    const bool changed = !differences.first.isEmpty();
    QStringList done = m_settled;
    for (const QString& path : std::as_const(m_settled))
        m_removed.insert(path);
    for (const LocalTrack& t : std::as_const(m_owed)) {
        if (!m_incomplete.contains(t.url) && !m_removed.contains(t.url))
            done.append(t.url);
    }
    if (!changed && done.isEmpty())
        co_return;
    if (changed && m_model.mayReport(m_job))
        m_model.showStage(QStringLiteral("Saving library"));
    // Behind a backup taken right here (edits and collection changes made meanwhile are in it),
    // unless an album save of this job took it already.
    if (changed)
        co_await m_parts.prepareBackup();
    LookupSave work = m_parts.saving;
    work.from = differences.first;
    work.found = differences.second;
    work.done = done;
    const bool saved = co_await m_parts.save(work);
    if (!saved)
        throw JobCancelledError();
    check();
}

// What a scan used to do between its walk and its save, now over the library already shown:
// enrichment of the tracks the scan owes (kept in the store as pending look-ups, so the look-ups
// of a scan cut short are taken up here by the next load, reload or scan), their albums in the
// recent discoveries, the organisation with its per-album look-ups, the save behind a backup of
// its own and the publication. Any job or publication after it (scan, edit, reload, restore)
// stops it, and so does cancelScan; what was saved before stays, and so do the pending rows.
// The job goes in rounds (ScanLookupRound): a round that a service failed is followed, once the
// service's rest is over, by another over what is still owed, a few times at most.
QCoro::Task<void> LibraryScannerViewModel::runScanLookups(JobPtr job, std::shared_ptr<ScanLookupPlan> plan)
{
    QPointer<LibraryScannerViewModel> self(this);
    const JobPtr lookupJob = job;
    const std::shared_ptr<ScanLookupPlan> p = plan;
    auto overtaken = [&] { return !self || lookupJob->isCancelled() || m_lookupJob != lookupJob; };
    std::exception_ptr error;
    try {
        auto store = co_await this->store();
        if (overtaken())
            throw JobCancelledError();
        LookupJobParts parts;
        parts.store = store;
        parts.overtaken = overtaken;
        // The look-ups start from what the store holds, so the same saved library and the same
        // pending rows give the same result, however often they were cut short before.
        auto jobRows = std::make_shared<LookupRows>();
        parts.rows = jobRows;
        parts.reading = [jobRows](LibraryDatabase& db) {
            SQLite::Transaction together(db.connection(), SQLite::TransactionBehavior::DEFERRED);
            // Each read after the first shares its texts with the first as it comes, so the job
            // never holds more than two copies of the library's texts.
            auto read = std::make_pair(db.loadLibrarySnapshot(), QList<LocalTrack>());
            const QHash<QString, const LocalTrack*> library = tracksByPath(read.first.tracks);
            jobRows->read = db.loadTrackRows();
            shareLibraryTexts(jobRows->read, library);
            // The backup shows the library before the job's first write, whichever round makes it.
            if (!jobRows->backedUp && jobRows->preparedBackup.isEmpty()) {
                jobRows->backupContent = db.readMetadataBackupPayload(QStringLiteral("auto-enrichment"), true);
                shareLibraryTexts(*jobRows->backupContent, library);
            }
            read.second = db.loadPendingLookups();
            shareLibraryTexts(read.second, library);
            together.commit();
            return read;
        };
        // The job's backup, written ahead before the first save that may change the library, so
        // that save holds the store only to name it.
        const QString backupFolder = store->backupDirectory();
        parts.prepareBackup = [jobRows, backupFolder]() -> QCoro::Task<void> {
            if (jobRows->backedUp || !jobRows->preparedBackup.isEmpty() || !jobRows->backupContent)
                co_return;
            auto writing = [content = *std::exchange(jobRows->backupContent, std::nullopt), backupFolder] {
                try {
                    return writeBackupAhead(content, backupFolder);
                } catch (...) {
                    return QString(); // the save takes the backup itself, and reports its failure
                }
            };
            jobRows->preparedBackup = co_await onWorker(writing);
        };
        LookupSave& saving = parts.saving;
        saving.root = p->folder;
        saving.rows = jobRows;
        saving.stopped = lookupJob->scanCancellation;
        saving.hooks = m_options.lookupSaveHooks;
        saving.held = lookupJob->savesHeld;
        // Only a scan sets the last scan's time: its own save did, unless it skipped the walk
        // and these look-ups are what it saves.
        saving.asScan = p->endsScan && !p->walked && p->enrichSaved;
        // A save held for a restore is made again once the restore has decided (one that goes
        // ahead stops the job).
        parts.save = [store, overtaken](LookupSave work) -> QCoro::Task<bool> {
            for (;;) {
                const LookupSave::Outcome outcome = co_await store->run(work);
                if (outcome != LookupSave::Held)
                    co_return outcome == LookupSave::Saved && !overtaken();
                while (work.held->load() && !overtaken())
                    co_await QCoro::sleepFor(std::chrono::milliseconds(20));
                if (overtaken())
                    co_return false;
            }
        };
        // The tracks as the enrichment named them, over all rounds (for the recent discoveries).
        QList<LocalTrack> namedSoFar;
        std::optional<QSet<QString>> retrying;
        // Files whose tags the walk still owes join the library in this run once read (below).
        bool owedTagsRead = !p->walked || p->tagReadsOwed.isEmpty();
        RestBudget rests{m_options.lookupRestsAtMost, m_options.lookupRestTimeAtMost};
        QStringList putOff;
        for (;;) {
            ScanLookupRound round(*this, lookupJob, *p, parts);
            co_await round.plan(retrying);
            co_await round.lookUpByAlbum();
            const QList<LocalTrack> enriched = round.found();
            namedSoFar = retrying ? replacedByPath(namedSoFar, enriched) : enriched;
            if (p->walked && p->discoveryBefore) {
                co_await recordDiscoveredAlbums(namedSoFar, *p->discoveryBefore, overtaken);
            }
            co_await round.organiseAndSave();
            const QStringList failing = lookupJob->webSession->takeFailedServices();
            if (round.incomplete().isEmpty() || failing.isEmpty()) {
                if (owedTagsRead)
                    break;
                // The files whose tags the walk still owes, read again now that the others are
                // looked up (so a file that holds its read again keeps no look-up waiting); the
                // tracks read in full are looked up in one more round.
                owedTagsRead = true;
                const std::pair<LibrarySnapshot, QList<LocalTrack>> now = co_await store->run(parts.reading);
                if (overtaken())
                    throw JobCancelledError();
                const QList<LocalTrack> library = now.first.tracks;
                LibraryScanner::ScanOptions options;
                options.probeHelper = m_options.probeHelper;
                options.probeTimeLimitMs = m_options.probeTimeLimitMs;
                TagReadsAgain again;
                again.stillOwed = p->tagReadsOwed;
                try {
                    again = co_await readOwedTagsAgain(p->folder, p->tagReadsOwed, options, m_artCache,
                                                       lookupJob->scanCancellation);
                } catch (...) {
                    if (isCancellation(std::current_exception()))
                        throw;
                    // The folder could not be walked again: the next scan reads them.
                }
                if (overtaken())
                    throw JobCancelledError();
                LookupSave joining = saving;
                joining.tagReadsOwed = again.stillOwed;
                QHash<QString, LocalTrack> readByPath;
                for (const LocalTrack& t : std::as_const(again.read))
                    readByPath.insert(t.url, t);
                QSet<QString> joined; // those still in the library
                for (const LocalTrack& t : library) {
                    const auto read = readByPath.constFind(t.url);
                    if (read == readByPath.cend())
                        continue;
                    // From the stored row, not the library as shown (with its edits laid over it).
                    joining.from.append(jobRows->read.value(t.url, t));
                    joining.found.append(*read);
                    joined.insert(t.url);
                }
                if (!joining.found.isEmpty())
                    co_await parts.prepareBackup();
                const bool saved = co_await parts.save(joining);
                if (!saved || overtaken())
                    throw JobCancelledError();
                if (joined.isEmpty())
                    break;
                retrying = joined;
                continue;
            }
            if (!rests.allowsRestFor(failing)) {
                putOff = failing;
                break;
            }
            auto show = [&](const QString& message) {
                if (mayReport(lookupJob))
                    updateProgress(0, 0, message);
            };
            co_await rests.waitOut(failing, overtaken, show);
            if (overtaken())
                throw JobCancelledError();
            retrying = round.incomplete();
        }
        auto ending = [](LibraryDatabase& db) { return std::make_pair(db.loadLibrarySnapshot(), db.loadPendingLookups().size()); };
        std::pair<LibrarySnapshot, qsizetype> end = co_await store->run(ending);
        if (overtaken())
            throw JobCancelledError();
        LibrarySnapshot snapshot = std::move(end.first);
        // What the services that could not be reached (or kept failing) still owe.
        QStringList unreached = putOff + lookupJob->webSession->unreachableServices();
        unreached.removeDuplicates();
        unreached.sort();
        if (end.second > 0 && !unreached.isEmpty()) {
            qCInfo(lcLibrary).noquote() << QStringLiteral("Web look-ups put off: %1 could not be reached; %2 track(s) "
                                                          "are looked up again at the next launch or scan")
                                               .arg(joinedNames(unreached))
                                               .arg(end.second);
            m_lookupsPutOff = LookupsPutOff{unreached, end.second};
        } else {
            m_lookupsPutOff.reset();
        }
        if (mayReport(lookupJob))
            showStage(QStringLiteral("Refreshing library view"));
        // The same look-ups again: the job's session answers them without asking the services.
        QList<LocalTrack> finalTracks = co_await organizeTracksFor(lookupJob, snapshot.tracks);
        if (overtaken())
            throw JobCancelledError();
        bool same = false;
        {
            // Moved in, so the worker drops the copies (no temporary in the co_await).
            auto unchanged = [shown = m_tracks, result = finalTracks] { return shown == result; };
            same = co_await onWorker(std::move(unchanged));
        }
        if (overtaken())
            throw JobCancelledError();
        // The plan's lists, the job's rows and its backup's copy, and the reloaded library hold the
        // last references to many of the library's records.
        releaseOffThread(std::exchange(p->merged, {}));
        releaseOffThread(std::exchange(p->toEnrich, {}));
        releaseOffThread(std::exchange(p->artworkRead, {}));
        releaseOffThread(std::exchange(jobRows->read, {}));
        releaseOffThread(std::exchange(jobRows->backupContent, std::nullopt));
        releaseOffThread(std::exchange(namedSoFar, {}));
        const std::optional<QDateTime> lastScanCompletedAt = snapshot.lastScanCompletedAt;
        releaseOffThread(std::move(snapshot));
        // Like a scan's end, the last stage text stays.
        const bool endsScan = m_lookupsFinishScan;
        const bool walked = std::exchange(m_lookupsScanWalked, false);
        m_lookupJob.reset();
        updateLookingUp();
        logWebRequests(lookupJob);
        setLastScanCompletedAt(lastScanCompletedAt);
        if (!same)
            setTracks(std::move(finalTracks));
        else
            releaseOffThread(std::move(finalTracks));
        if (endsScan)
            finishScan(ScanEnd::Completed, m_tracks.size(), walked);
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    if (!self || isCancellation(error) || m_lookupJob != lookupJob)
        co_return; // stopped: what was saved before stays (and the stop logged its requests)
    // The save failed: its own backup was restored, so the store holds the library as saved
    // before this save (with any edit made meanwhile). That is shown and counted before the error
    // is, and the scan ends as failed: nothing offers it as complete over the error's alert.
    const QString description = describeException(error);
    qCCritical(lcLibrary).noquote() << QStringLiteral("Scan failed: %1").arg(description);
    const bool endsScan = m_lookupsFinishScan;
    m_lookupJob.reset();
    updateLookingUp();
    m_lookupsScanWalked = false;
    m_lookupSaveFailed = true; // not tried again by every reload; the next scan or launch does
    logWebRequests(lookupJob);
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
