/*
 * Runs the jobs that look up saved tracks again and write back what was found. A run reads the
 * stored rows and owed look-ups, picks its tracks, looks them up and organises them through the
 * model's steps, then compares the result with the rows and saves the differences. The steps pass
 * their work on through members, so their order matters. Settled and incomplete paths gather along
 * the way and decide at the save which owed look-ups are cleared. Checks after the waits throw
 * once the job is no longer the current one, which skips the steps still to come.
 */
#include "library/pipeline/WholeLibraryJob.h"
#include "library/pipeline/LibraryStoreAccess.h"
#include "library/pipeline/LookupSteps.h"
#include "library/pipeline/PipelineJobs.h"
#include "library/pipeline/SavedEdits.h"
#include "library/pipeline/TrackSaveRule.h"

#include <QHash>

namespace vireo {

// ---- what the jobs share ----------------------------------------------------------------

WholeLibraryJob::WholeLibraryJob(LibraryScannerViewModel& model, std::shared_ptr<LibraryJob> job, QString folder)
    : m_model(model), m_job(std::move(job)), m_folder(std::move(folder))
{
}

void WholeLibraryJob::ensureCurrent() const
{
    // The model is tested first because the job may no longer have one, and `isCurrent` is called
    // through it.
    if (!m_job->model || !m_job->model->isCurrent(m_job))
        throw JobCancelledError();
}

QCoro::Task<void> WholeLibraryJob::readStored()
{
    auto store = co_await m_model.store();
    ensureCurrent();
    // The rows as stored: the job changes them by what it finds, never by an edit.
    auto reading = [](LibraryDatabase& db) {
        // Both loads sit in one piece of store work, so the owed look-ups belong to the same read
        // as the rows.
        return std::make_pair(db.loadLibrarySnapshot(LibraryDatabase::Edits::Left), db.loadPendingLookups());
    };
    std::pair<LibrarySnapshot, QList<LocalTrack>> stored = co_await store->run(reading);
    ensureCurrent();
    m_stored = std::move(stored.first);
    m_owedRows = std::move(stored.second);
}

QCoro::Task<QList<LocalTrack>> WholeLibraryJob::takeUpOwedLookups(QList<LocalTrack> library, QList<LocalTrack> owed)
{
    const QList<LocalTrack> read = std::move(library);
    QSet<QString> inLibrary;
    for (const LocalTrack& t : read)
        inLibrary.insert(t.url);
    QList<LocalTrack> toEnrich;
    // An owed track whose path has left the library is neither looked up nor settled here.
    for (const LocalTrack& t : std::as_const(owed)) {
        if (inLibrary.contains(t.url))
            toEnrich.append(t);
    }
    if (toEnrich.isEmpty()) {
        ensureCurrent();
        co_return read;
    }
    QSet<QString> incomplete;
    const QList<LocalTrack> enriched = co_await m_model.steps().enrichTracks(m_job, toEnrich, false, {}, &incomplete);
    ensureCurrent();
    QList<TrackLookup> lookups;
    lookups.reserve(enriched.size());
    // Start and result are paired by position, so this relies on `enrichTracks` keeping the order
    // it was given. The double bound stops at the shorter list.
    for (qsizetype i = 0; i < enriched.size() && i < toEnrich.size(); ++i) {
        lookups.append({toEnrich[i], enriched[i]});
        if (!incomplete.contains(enriched[i].url))
            m_settled.append(enriched[i].url); // a track a service failed stays owed
    }
    co_return withFoundFields(read, lookups);
}

QCoro::Task<void> WholeLibraryJob::saveAndShow(QList<LocalTrack> read, QList<LocalTrack> startedFrom,
                                               QList<LocalTrack> result, QString reason)
{
    // Done this late because organising can still add incomplete paths after a track was counted
    // as settled. If a and b are settled and b turns out incomplete, only a's owed row is removed.
    m_settled.removeIf([this](const QString& path) { return m_incomplete.contains(path); });
    // Each track's change over the job, against the row it read: the store takes a field only
    // where the row still holds what was read.
    auto finding = [read = std::move(read), startedFrom = std::move(startedFrom), result = std::move(result),
                    stored = m_stored.tracks] {
        return foundAgainstRows(stored, withJobResult(read, startedFrom, result));
    };
    LibraryDatabase::TrackRowChanges changes;
    // The comparison goes over the whole library, so it runs on a worker. The lambda owns its
    // lists and touches no member of the job.
    changes.found = co_await onWorker(std::move(finding));
    const QString why = reason;
    ensureCurrent();
    auto store = co_await m_model.store();
    ensureCurrent();
    PendingLookupsChange owed;
    owed.remove = m_settled;
    // The settled paths travel with the changes in the same store work, so an owed look-up is not
    // cleared ahead of saving what it found.
    auto work = [changes = std::move(changes), root = m_folder, why, owed](LibraryDatabase& db) mutable {
        saveTrackRowsWithBackup(db, changes, root, why, owed);
    };
    co_await store->run(std::move(work));
    ensureCurrent();
    // Reloading after the write shows what the store holds, which may differ from this job's
    // result where a row changed meanwhile.
    co_await m_model.reloadLibraryFor(m_job);
    ensureCurrent();
    m_model.endJob(m_job, true);
}

void WholeLibraryJob::endWithNothingToSave()
{
    m_model.endJob(m_job, true);
}

// ---- first-run polish -------------------------------------------------------------------

PolishJob::PolishJob(LibraryScannerViewModel& model, std::shared_ptr<LibraryJob> job, QString folder)
    : WholeLibraryJob(model, std::move(job), std::move(folder))
{
}

QCoro::Task<void> PolishJob::run()
{
    co_await readStored();
    // Look-ups a scan still owes are taken up first; the polish then fills what is left.
    m_library = co_await takeUpOwedLookups(m_stored.tracks, m_owedRows);
    if (!selectTracksWithGaps()) {
        endWithNothingToSave();
        co_return;
    }
    co_await lookUpSelected();
    co_await organisePolished();
    m_model.showStage(QStringLiteral("Saving polished library"));
    // The library serves as both read and start, yet the owed look-ups' finds are not lost: the
    // last comparison is with the stored rows. If a stored album is empty and an owed look-up made
    // it "X", "X" still counts as a find.
    co_await saveAndShow(m_library, m_library, m_organised, QStringLiteral("first-run-polish"));
}

bool PolishJob::selectTracksWithGaps()
{
    for (const LocalTrack& t : std::as_const(m_library)) {
        if (trackHasMetadataGap(t))
            m_selected.append(t);
    }
    // Settled look-ups are reason enough to go on without any gap: their finds must be saved and
    // their owed rows removed.
    return !m_selected.isEmpty() || !m_settled.isEmpty();
}

QCoro::Task<void> PolishJob::lookUpSelected()
{
    m_model.updateProgress(0, m_selected.size(), QStringLiteral("Cleaning up missing metadata"));
    QList<LocalTrack> enriched;
    if (!m_selected.isEmpty())
        enriched = co_await m_model.steps().enrichTracks(m_job, m_selected, true);
    ensureCurrent();
    QHash<QString, LocalTrack> byPath;
    for (const LocalTrack& t : std::as_const(enriched))
        byPath.insert(t.url, t);
    QList<LocalTrack> polished;
    polished.reserve(m_library.size());
    for (const LocalTrack& t : std::as_const(m_library)) {
        // Tracks that were not selected, or came back without a result, pass through unchanged, so
        // the polished list keeps the library's length and order.
        const auto found = byPath.constFind(t.url);
        polished.append(found == byPath.cend() ? t : mergePolishedTrack(t, *found));
    }
    m_polished = std::move(polished);
}

QCoro::Task<void> PolishJob::organisePolished()
{
    m_model.showStage(QStringLiteral("Organizing polished library"));
    // Albums a service failed: their owed tracks stay owed.
    m_organised = co_await m_model.steps().organizeTracks(m_job, m_polished, &m_incomplete);
    ensureCurrent();
}

// ---- metadata refresh -------------------------------------------------------------------

RefreshJob::RefreshJob(LibraryScannerViewModel& model, std::shared_ptr<LibraryJob> job, QString folder,
                       QSet<QString> paths, LibraryScannerViewModel::RefreshKind kind)
    : WholeLibraryJob(model, std::move(job), std::move(folder))
    , m_paths(std::move(paths))
    , m_artistJob(kind == LibraryScannerViewModel::RefreshKind::Artist)
{
}

QCoro::Task<void> RefreshJob::run()
{
    co_await readStored();
    if (!selectRefreshed()) {
        endWithNothingToSave();
        co_return;
    }
    co_await lookUpSelected();
    co_await takeUpOthersOwed();
    co_await organiseRefreshed();
    // The start is the selected list, with an album's artwork already blanked. If the row has
    // artwork P and the look-up finds Q, Q is saved; if it finds none, blank equals blank and P
    // stays.
    co_await saveAndShow(m_library, m_selected, m_organised, reason());
}

bool RefreshJob::selectRefreshed()
{
    for (const LocalTrack& t : std::as_const(m_stored.tracks)) {
        if (m_paths.contains(t.url))
            m_selected.append(t);
    }
    if (m_selected.isEmpty())
        return false;
    // The first selected track names the whole group in the progress message.
    const QString name = (m_artistJob ? m_selected.first().artist : m_selected.first().album).trimmed();
    m_model.setProgressMessage(name.isEmpty() ? (m_artistJob ? QStringLiteral("Refreshing metadata for selected artist")
                                                             : QStringLiteral("Refreshing metadata for selected album"))
                                              : QStringLiteral("Refreshing metadata for ") + name);
    // An album's artwork is looked up anew.
    if (!m_artistJob) {
        // Only the selected copies are blanked; `m_stored` keeps the artwork, which the save later
        // compares with.
        for (LocalTrack& t : m_selected)
            t.albumArtURL.reset();
    }
    return true;
}

QCoro::Task<void> RefreshJob::lookUpSelected()
{
    const QList<LocalTrack> enriched = co_await m_model.steps().enrichTracks(m_job, m_selected, true, {}, &m_incomplete);
    ensureCurrent();
    for (const LocalTrack& t : enriched)
        m_refreshed.insert(t.url, t);
}

QCoro::Task<void> RefreshJob::takeUpOthersOwed()
{
    // Look-ups a scan still owes for other tracks are taken up too.
    QList<LocalTrack> owed;
    // Tracks just refreshed are left out, so they are not looked up twice. This needs
    // `lookUpSelected` to have filled `m_refreshed` first.
    for (const LocalTrack& t : std::as_const(m_owedRows)) {
        if (!m_refreshed.contains(t.url))
            owed.append(t);
    }
    m_library = co_await takeUpOwedLookups(m_stored.tracks, owed);
    // Settled here even if the refresh was incomplete; `saveAndShow` takes those paths out again.
    for (const LocalTrack& t : std::as_const(m_owedRows)) {
        if (m_refreshed.contains(t.url))
            m_settled.append(t.url); // refreshed now
    }
}

QCoro::Task<void> RefreshJob::organiseRefreshed()
{
    QList<LocalTrack> merged;
    merged.reserve(m_library.size());
    // The refreshed track replaces the library's whole, blank artwork included, so organising sees
    // the album as still lacking it.
    for (const LocalTrack& t : std::as_const(m_library))
        merged.append(m_refreshed.value(t.url, t));
    // Organised as refreshed (an album's artwork looked up anew), saved by what was found: a
    // refreshed track keeps what it had where nothing new was found.
    m_organised = co_await m_model.steps().organizeTracks(m_job, merged, &m_incomplete);
    ensureCurrent();
}

QString RefreshJob::reason() const
{
    return m_artistJob ? QStringLiteral("refresh-metadata-artist") : QStringLiteral("refresh-artwork-album");
}

} // namespace vireo
