#include "EmbeddedArtwork.h"

#include "library/scan/TagProbe.h"

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

namespace vireo {

std::optional<QByteArray> readEmbeddedArtworkBlocking(const QString& filePath)
{
    return readEmbeddedArtworkBounded(filePath);
}

QCoro::Task<std::optional<QByteArray>> readEmbeddedArtwork(QString filePath)
{
    QFuture<std::optional<QByteArray>> future = QtConcurrent::run(
        [path = std::move(filePath)] { return readEmbeddedArtworkBlocking(path); });
    co_return co_await future;
}

} // namespace vireo
