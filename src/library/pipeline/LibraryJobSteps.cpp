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

// ---- reload, enrichment, organisation ---------------------------------------------------

QCoro::Task<void> LibraryScannerViewModel::reloadLibraryFromStore()
{
    // After an edit or a restore the user waits to see it: the saved library is shown once the
    // steps without web look-ups have run, and the per-album look-ups (minutes on a large
    // library) follow in the background, as at launch.
    QPointer<LibraryScannerViewModel> self(this);
    auto store = co_await this->store();
    const LibrarySnapshot snapshot = co_await store->run([](LibraryDatabase& db) { return db.loadLibrarySnapshot(); });
    if (!self)
        throw JobCancelledError();
    setSelectedFolder(snapshot.selectedFolder);
    setLastScanCompletedAt(snapshot.lastScanCompletedAt);
    const QList<LocalTrack> saved = snapshot.tracks;
    auto withoutLookups = [saved] { return organizeWithoutLookups(saved); };
    QList<LocalTrack> shown = co_await onWorker(withoutLookups);
    if (!self)
        throw JobCancelledError();
    setTracks(std::move(shown));
    setRequiresLibrarySelection(!m_selectedFolder);
    if (!m_selectedFolder)
        setLibrarySelectionPrompt(QString::fromLatin1(kDefaultSelectionPrompt));
    if (!m_activeJob)
        startLookupsOverSaved(saved);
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
    // What the job saved, shown as saved: no look-up of its own, whose finds are not stored.
    auto withoutLookups = [saved = snapshot.tracks] { return organizeWithoutLookups(saved); };
    QList<LocalTrack> organised = co_await onWorker(std::move(withoutLookups));
    if (!self)
        throw JobCancelledError();
    if (job)
        ensureCurrent(job);
    setTracks(std::move(organised));
    setRequiresLibrarySelection(!m_selectedFolder);
    if (!m_selectedFolder)
        setLibrarySelectionPrompt(QString::fromLatin1(kDefaultSelectionPrompt));
}

} // namespace vireo
