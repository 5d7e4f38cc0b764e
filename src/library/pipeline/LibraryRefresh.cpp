/*
 * Looks up metadata anew for the stored tracks of one artist or album and saves the outcome with
 * the whole library. The enriched tracks, keyed by path, are laid over the list that the owed
 * look-ups leave, and the merged list is organised as one. Two collections follow the owed
 * look-ups: done gathers paths settled here, incomplete those a service failed, and the save
 * receives the first without the second.
 */
#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/pipeline/LibraryStoreAccess.h"
#include "library/pipeline/PipelineJobs.h"
#include "library/pipeline/SavedEdits.h"
#include "library/pipeline/TrackSaveRule.h"
#include "platform/Errors.h"

#include <QHash>
#include <QPointer>

namespace vireo {

// ---- metadata refresh -------------------------------------------------------------------

QCoro::Task<void> LibraryScannerViewModel::runRefreshJob(JobPtr job, QSet<QString> paths, QString folder, RefreshKind kind)
{
    QPointer<LibraryScannerViewModel> self(this);
    std::exception_ptr error;
    try {
        auto store = co_await this->store();
        ensureCurrent(job);
        auto reading = [](LibraryDatabase& db) { return std::make_pair(db.loadLibrarySnapshot(), db.loadPendingLookups()); };
        const std::pair<LibrarySnapshot, QList<LocalTrack>> stored = co_await store->run(reading);
        ensureCurrent(job);
        const LibrarySnapshot& snapshot = stored.first;
        QList<LocalTrack> selected;
        for (const LocalTrack& t : snapshot.tracks) {
            if (paths.contains(t.url))
                selected.append(t);
        }
        // Paths the store does not hold select nothing; the job then ends normally without a save,
        // and first() below can rely on a track being there.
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
        // Only the copies in selected lose their artwork; the snapshot keeps its own. An artist
        // refresh leaves artwork as it is.
        if (!artistJob) {
            for (LocalTrack& t : selected)
                t.albumArtURL.reset();
        }
        QSet<QString> incomplete;
        const QList<LocalTrack> enriched = co_await enrichTracksFor(job, selected, true, {}, &incomplete);
        ensureCurrent(job);
        QHash<QString, LocalTrack> byPath;
        for (const LocalTrack& t : enriched)
            byPath.insert(t.url, t);
        // Look-ups a scan still owes for other tracks are taken up too.
        QList<LocalTrack> owed;
        // Tracks enriched above are left out, or they would be looked up twice. With five owed and
        // two of them refreshed, three are taken up here and the other two join done below.
        for (const LocalTrack& t : stored.second) {
            if (!byPath.contains(t.url))
                owed.append(t);
        }
        const std::pair<QList<LocalTrack>, QStringList> takenUp = co_await takeUpOwedLookups(job, snapshot.tracks, owed);
        ensureCurrent(job);
        const QList<LocalTrack>& library = takenUp.first;
        QList<LocalTrack> merged;
        merged.reserve(library.size());
        // Walks the library, not the enriched tracks, so order and length stay and a track outside
        // the refresh passes through unchanged.
        for (const LocalTrack& t : library)
            merged.append(byPath.value(t.url, t));
        QStringList done = takenUp.second;
        for (const LocalTrack& t : stored.second) {
            if (byPath.contains(t.url))
                done.append(t.url); // refreshed now
        }
        // Organised as refreshed (an album's artwork looked up anew), saved by what was found: a
        // refreshed track keeps what it had where nothing new was found.
        QList<LocalTrack> organised = co_await organizeTracksFor(job, merged, &incomplete);
        ensureCurrent(job);
        // Filtered last, because both the enrichment and the organising add to incomplete.
        done.removeIf([&](const QString& path) { return incomplete.contains(path); });
        const QString reason = artistJob ? QStringLiteral("refresh-metadata-artist") : QStringLiteral("refresh-artwork-album");
        co_await saveAndShow(job, withJobResult(library, selected, organised), folder, reason, done);
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    if (self && job->model)
        endFailedJob(job, error);
}

} // namespace vireo
