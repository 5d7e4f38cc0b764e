#include "EmbeddedArtwork.h"

#include "library/scan/CoverlessFiles.h"
#include "library/scan/TagProbe.h"

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

namespace vireo {

std::optional<QByteArray> readEmbeddedArtworkBlocking(const QString& filePath)
{
    // A file read before and found without a picture is not opened again until it changes.
    const std::optional<CoverlessFiles::Stamp> stamp = CoverlessFiles::stampOf(filePath);
    if (stamp && CoverlessFiles::isKnown(filePath, *stamp))
        return std::nullopt;
    bool answered = false;
    std::optional<QByteArray> artwork = readEmbeddedArtworkBounded(filePath, {}, &answered);
    if (stamp && answered && (!artwork || artwork->isEmpty()))
        CoverlessFiles::note(filePath, *stamp);
    return artwork;
}

QCoro::Task<std::optional<QByteArray>> readEmbeddedArtwork(QString filePath)
{
    QFuture<std::optional<QByteArray>> future = QtConcurrent::run(
        [path = std::move(filePath)] { return readEmbeddedArtworkBlocking(path); });
    co_return co_await future;
}

} // namespace vireo
