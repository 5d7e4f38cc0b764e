#include "library/pipeline/AlbumOverrideArtwork.h"
#include "library/store/NameKeys.h"
#include "metadata/ArtworkKey.h"
#include "platform/AppPaths.h"
#include "platform/Errors.h"

#include "metadata/WebRequest.h"
#include "platform/SerialExecutor.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QSaveFile>

namespace vireo {

namespace {
constexpr int kDownloadTimeoutMs = 60000;
constexpr qint64 kCopyChunk = 1 << 20;

// Override pictures are read, checked and written here, one at a time, off the GUI thread.
SerialExecutor& artworkFileWork()
{
    static SerialExecutor executor;
    return executor;
}

bool readerDecodes(QImageReader& reader)
{
    reader.setDecideFormatFromContent(true);
    if (!reader.canRead())
        return false;
    // Only whether it decodes matters: a large picture is read scaled down where the format can.
    const QSize size = reader.size();
    if (size.isValid() && (size.width() > 512 || size.height() > 512))
        reader.setScaledSize(size.scaled(512, 512, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    return !reader.read().isNull();
}

QString notAnImageMessage()
{
    return QStringLiteral("The chosen artwork file is not a picture Vireo can open, so the album keeps its "
                          "current artwork.");
}

QString overridePath(const QString& artist, const QString& album, const QString& extension)
{
    const QString dir = AppPaths::ensureDir(albumOverridesDirectory());
    return QFileInfo(dir + QLatin1Char('/') + albumOverrideFileName(artist, album, extension)).absoluteFilePath();
}

QString writeOverrideFile(const QByteArray& bytes, const QString& artist, const QString& album,
                          const QString& extension)
{
    const QString path = overridePath(artist, album, extension);
    // Written beside the old file and renamed over it, so a failed write keeps the old picture.
    AppPaths::writeFileAtomically(path, bytes);
    return path;
}
} // namespace

bool decodesAsImage(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return false;
    QImageReader reader(&buffer);
    return readerDecodes(reader);
}

bool fileDecodesAsImage(const QString& path)
{
    QImageReader reader(path);
    return readerDecodes(reader);
}

QString albumOverridesDirectory()
{
    return AppPaths::appDataPath(QStringLiteral("AlbumOverrides"));
}

QString albumOverrideFileName(const QString& artist, const QString& album, const QString& extension)
{
    const QString id = normalizedArtistKey(artist) + QLatin1Char('|') + normalizedAlbumKey(album);
    return QStringLiteral("album-override-") + artworkKeyNumber(id) + QLatin1Char('.') + extension;
}

QString storeAlbumOverrideArtwork(const QString& sourcePath, const QString& artist, const QString& album)
{
    QFile source(sourcePath);
    if (!QFileInfo(sourcePath).isFile() || !source.open(QIODevice::ReadOnly))
        throw VireoError(QStringLiteral("Cannot read the image \"%1\": %2").arg(sourcePath, source.errorString()));
    if (!fileDecodesAsImage(sourcePath))
        throw VireoError(notAnImageMessage());
    QString extension = QFileInfo(sourcePath).suffix().toLower();
    if (extension.isEmpty())
        extension = QStringLiteral("jpg");
    const QString path = overridePath(artist, album, extension);

    // Copied in pieces beside the old file and renamed over it: memory stays flat, and a failed
    // copy keeps the old picture.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        throw VireoError(QStringLiteral("Cannot write \"%1\": %2").arg(path, out.errorString()));
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QByteArray buffer(kCopyChunk, Qt::Uninitialized);
    for (;;) {
        const qint64 n = source.read(buffer.data(), kCopyChunk);
        if (n < 0) {
            const QString why = source.errorString();
            out.cancelWriting();
            throw VireoError(QStringLiteral("Cannot read the image \"%1\": %2").arg(sourcePath, why));
        }
        if (n == 0)
            break;
        if (out.write(buffer.constData(), n) != n) {
            const QString why = out.errorString();
            out.cancelWriting();
            throw VireoError(QStringLiteral("Cannot write \"%1\": %2").arg(path, why));
        }
    }
    if (!out.commit())
        throw VireoError(QStringLiteral("Cannot write \"%1\": %2").arg(path, out.errorString()));
    return path;
}

QCoro::Task<QString> storeAlbumOverrideArtworkInBackground(QString sourcePath, QString artist, QString album)
{
    auto work = artworkFileWork().run(
        [sourcePath, artist, album] { return storeAlbumOverrideArtwork(sourcePath, artist, album); });
    co_return co_await std::move(work);
}

QCoro::Task<QString> downloadAlbumOverrideArtwork(QNetworkAccessManager* session, QUrl url, QString artist,
                                                  QString album)
{
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        throw VireoError(QStringLiteral("The artwork address \"%1\" is not a web address.").arg(url.toString()));
    if (!session)
        throw VireoError(QStringLiteral("The artwork could not be downloaded: no network session."));

    // No headers of our own; a reply that breaks off or passes the picture limit is a failure, so
    // the album's earlier picture stays.
    auto fetch = sendGet(session, url, {}, kDownloadTimeoutMs, {}, kImageBodyLimit);
    const HttpResult answer = co_await std::move(fetch);
    if (!answer.isResponse())
        throw VireoError(QStringLiteral("The artwork download from %1 failed: %2").arg(url.toString(), answer.failure));
    if (!answer.isSuccess())
        throw VireoError(QStringLiteral("The artwork download from %1 failed: the server answered with status %2.")
                             .arg(url.toString())
                             .arg(answer.status));
    const QByteArray body = answer.body;
    if (body.isEmpty())
        throw VireoError(QStringLiteral("The artwork download from %1 returned no image data.").arg(url.toString()));

    const QString contentType = QString::fromLatin1(answer.contentType).toLower();
    QString extension = QStringLiteral("jpg");
    if (contentType.contains(QLatin1String("png")))
        extension = QStringLiteral("png");
    else if (contentType.contains(QLatin1String("webp")))
        extension = QStringLiteral("webp");
    auto write = artworkFileWork().run([body, artist, album, extension, url] {
        if (!decodesAsImage(body))
            throw VireoError(QStringLiteral("The artwork downloaded from %1 is not a picture Vireo can open, so the "
                                            "album keeps its current artwork.")
                                 .arg(url.toString()));
        return writeOverrideFile(body, artist, album, extension);
    });
    co_return co_await std::move(write);
}

} // namespace vireo
