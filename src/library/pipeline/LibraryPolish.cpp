/*
 * Fills metadata gaps across the stored library as one job: look-ups still owed are settled first,
 * the tracks that still lack something are enriched, and the whole list is organised and saved
 * together with the paths now settled. Every wait before the save is followed by ensureCurrent,
 * which throws once the job is cancelled or replaced, so a superseded run saves nothing.
 */
#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/pipeline/LibraryStoreAccess.h"
#include "library/pipeline/PipelineJobs.h"
#include "library/pipeline/AlbumOrganization.h"
#include "library/pipeline/SavedEdits.h"
#include "library/pipeline/TrackSaveRule.h"
#include "platform/Errors.h"

#include <QHash>
#include <QPointer>

namespace vireo {

// ---- first-run polish -------------------------------------------------------------------

QCoro::Task<void> LibraryScannerViewModel::runFirstRunPolish(JobPtr job, QString folder)
{
    QPointer<LibraryScannerViewModel> self(this);
    std::exception_ptr error;
    try {
        auto store = co_await this->store();
        ensureCurrent(job);
        auto reading = [](LibraryDatabase& db) { return std::make_pair(db.loadLibrarySnapshot(), db.loadPendingLookups()); };
        // Both loads share one store run, so the owed look-ups match the tracks read beside them.
        const std::pair<LibrarySnapshot, QList<LocalTrack>> stored = co_await store->run(reading);
        ensureCurrent(job);
        // Look-ups a scan still owes are taken up first; the polish then fills what is left.
        const std::pair<QList<LocalTrack>, QStringList> takenUp = co_await takeUpOwedLookups(job, stored.first.tracks, stored.second);
        ensureCurrent(job);
        const QList<LocalTrack>& library = takenUp.first;
        QStringList done = takenUp.second;
        QList<LocalTrack> selected;
        for (const LocalTrack& t : library) {
            // Judged after the owed look-ups, so a track they completed is not asked about again.
            if (trackHasMetadataGap(t))
                selected.append(t);
        }
        // Settled look-ups alone are worth a save: with no gaps left but three paths done, the job
        // goes on.
        if (selected.isEmpty() && done.isEmpty()) {
            endJob(job, true);
            co_return;
        }
        updateProgress(0, selected.size(), QStringLiteral("Cleaning up missing metadata"));
        QList<LocalTrack> enriched;
        if (!selected.isEmpty())
            enriched = co_await enrichTracksFor(job, selected, true);
        ensureCurrent(job);
        QHash<QString, LocalTrack> byPath;
        for (const LocalTrack& t : enriched)
            byPath.insert(t.url, t);
        QList<LocalTrack> polished;
        polished.reserve(library.size());
        for (const LocalTrack& t : library) {
            const auto found = byPath.constFind(t.url);
            polished.append(found == byPath.cend() ? t : mergePolishedTrack(t, *found));
        }
        showStage(QStringLiteral("Organizing polished library"));
        QSet<QString> incomplete; // albums a service failed: their owed tracks stay owed
        QList<LocalTrack> organised = co_await organizeTracksFor(job, polished, &incomplete);
        ensureCurrent(job);
        // With a and b done and b incomplete, only a is handed to the save as settled.
        done.removeIf([&](const QString& path) { return incomplete.contains(path); });
        showStage(QStringLiteral("Saving polished library"));
        co_await saveAndShow(job, withJobResult(library, library, organised), folder, QStringLiteral("first-run-polish"), done);
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    // The destructor clears job->model before it cancels, while self is still set; a job resumed
    // from there must not touch the model.
    if (self && job->model)
        endFailedJob(job, error);
}

} // namespace vireo
