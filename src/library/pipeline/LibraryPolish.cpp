#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/pipeline/LibraryStoreAccess.h"
#include "library/pipeline/PipelineJobs.h"
#include "library/pipeline/AlbumOrganization.h"
#include "library/pipeline/SavedEdits.h"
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
        endJob(job, true);
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    if (self && job->model)
        endFailedJob(job, error);
}

} // namespace vireo
