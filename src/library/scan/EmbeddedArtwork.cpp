/*
 * Answers for a file's embedded picture from the record of coverless files where it can, and
 * otherwise reads the file and adds to that record.
 */
#include "EmbeddedArtwork.h"

#include "library/scan/TagProbe.h"
#include "library/store/FileStamps.h"
#include "library/store/LocalLibraryStore.h"

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

namespace vireo {

std::optional<QByteArray> readEmbeddedArtworkBlocking(const QString& filePath)
{
    // A file read before and found without a picture is not opened again until it changes.
    const QString database = defaultDatabaseURL();
    // Taken before the read, so a file rewritten meanwhile no longer matches the stamp noted for
    // it.
    const std::optional<FileStamp> stamp = fileStampOf(filePath);
    if (stamp && CoverlessFiles::isKnown(database, filePath, *stamp))
        return std::nullopt;
    bool answered = false;
    std::optional<QByteArray> artwork = readEmbeddedArtworkBounded(filePath, {}, &answered);
    if (stamp && answered && (!artwork || artwork->isEmpty()))
        CoverlessFiles::note(database, filePath, *stamp);
    return artwork;
}

QCoro::Task<std::optional<QByteArray>> readEmbeddedArtwork(QString filePath)
{
    // The lambda owns the path, so the worker needs nothing from the suspended coroutine.
    QFuture<std::optional<QByteArray>> future = QtConcurrent::run(
        [path = std::move(filePath)] { return readEmbeddedArtworkBlocking(path); });
    co_return co_await future;
}

} // namespace vireo
