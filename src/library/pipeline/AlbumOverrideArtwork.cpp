#include "library/pipeline/AlbumOverrideArtwork.h"
#include "library/store/NameKeys.h"
#include "metadata/ArtworkKey.h"
#include "platform/AppPaths.h"
#include "platform/Errors.h"

#include "metadata/WebRequest.h"

#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>

namespace vireo {

namespace {
constexpr int kDownloadTimeoutMs = 60000;

QString writeOverrideFile(const QByteArray& bytes, const QString& artist, const QString& album,
                          const QString& extension)
{
    const QString dir = AppPaths::ensureDir(albumOverridesDirectory());
    const QString path = dir + QLatin1Char('/') + albumOverrideFileName(artist, album, extension);
    // Written beside the old file and renamed over it, so a failed write keeps the old picture.
    AppPaths::writeFileAtomically(path, bytes);
    return QFileInfo(path).absoluteFilePath();
}
} // namespace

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
    if (!source.open(QIODevice::ReadOnly))
        throw VireoError(QStringLiteral("Cannot read the image \"%1\": %2").arg(sourcePath, source.errorString()));
    const QByteArray bytes = source.readAll();
    if (source.error() != QFileDevice::NoError)
        throw VireoError(QStringLiteral("Cannot read the image \"%1\": %2").arg(sourcePath, source.errorString()));
    QString extension = QFileInfo(sourcePath).suffix().toLower();
    if (extension.isEmpty())
        extension = QStringLiteral("jpg");
    return writeOverrideFile(bytes, artist, album, extension);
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
    co_return writeOverrideFile(body, artist, album, extension);
}

} // namespace vireo
