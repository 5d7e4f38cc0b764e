/*
 * Carries the shared parts of a library job: its one-way cancelled and ended states, the sorting
 * of errors into cancellations and real failures, and the caching of artwork found while tags are
 * read. Cancelling a job reaches both the folder scan and the holders of its token.
 */
#include "library/pipeline/PipelineJobs.h"
#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/scan/LibraryScanner.h"
#include "metadata/AlbumArtCacheService.h"
#include "metadata/ArtworkKey.h"

namespace vireo {

std::optional<QString> keepReadArtwork(const std::shared_ptr<AlbumArtCacheService>& cache, const QString& path,
                                       const std::optional<QByteArray>& bytes)
{
    if (!bytes || bytes->isEmpty() || !cache)
        return std::nullopt;
    // The prefix goes into the number's input as well as in front of the result; changing either
    // yields another key than the one the enrichment uses.
    const QString key = QStringLiteral("embedded-") + artworkKeyNumber(QStringLiteral("embedded-") + path);
    // The key comes from the path: a file read again (replaced, retagged) points it at the
    // picture it carries now. The same picture in many files is kept once.
    if (!AlbumArtCacheService::pointShared(cache->cacheDirectory(), key, *bytes))
        return std::nullopt;
    return AlbumArtCacheService::referenceForKey(key);
}

LibraryJob::LibraryJob(quint64 jobId, Kind jobKind, LibraryScannerViewModel* owner)
    : id(jobId)
    , kind(jobKind)
    , model(owner)
    , token(std::make_shared<CancelToken>())
    , webSession(std::make_shared<LookupSession>(jobKind == BackgroundLookups ? QStringLiteral("the look-ups after loading the library")
                                                                         : QStringLiteral("library job %1").arg(jobId)))
{
}

void LibraryJob::cancel()
{
    if (m_cancelled)
        return;
    m_cancelled = true;
    scanCancellation.cancel();
    token->cancel();
}

void LibraryJob::markEnded()
{
    if (m_ended)
        return;
    // Set before the signal, so a slot that asks hasEnded() sees true and a nested markEnded()
    // does not emit again.
    m_ended = true;
    emit ended();
}

bool isCancellation(const std::exception_ptr& error)
{
    try {
        // An exception_ptr cannot be inspected, so it is thrown again and caught by type; error
        // must not be null.
        std::rethrow_exception(error);
    } catch (const JobCancelledError&) {
        return true;
    } catch (const ScanCancelledError&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace vireo
