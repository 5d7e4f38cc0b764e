/*
 * Stores a picture chosen for an album, from a local file or a web address, in the overrides
 * folder and returns its absolute path. Both routes check that the data decodes as an image before
 * a file gets its final name, which is built from the album's key and a digest of the content. The
 * file work of the two coroutines goes through one shared executor, while
 * storeAlbumOverrideArtwork does the same work directly on the calling thread. Failures are thrown
 * as VireoError with a message for the user.
 */
#include "library/pipeline/AlbumOverrideArtwork.h"
#include "library/store/NameKeys.h"
#include "metadata/ArtworkKey.h"
#include "platform/AppPaths.h"
#include "platform/Errors.h"

#include "metadata/WebRequest.h"
#include "platform/SerialExecutor.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QTemporaryFile>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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
    // Must be set before canRead, so that the content decides the format and a misleading file
    // extension does no harm.
    reader.setDecideFormatFromContent(true);
    if (!reader.canRead())
        return false;
    // Only whether it decodes matters: a large picture is read scaled down where the format can.
    const QSize size = reader.size();
    // A 4000 by 3000 picture is read at 512 by 384. A 10000 by 1 strip would scale to a height of
    // 0, so expandedTo lifts it to 512 by 1. The size has to be set before read().
    if (size.isValid() && (size.width() > 512 || size.height() > 512))
        reader.setScaledSize(size.scaled(512, 512, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    return !reader.read().isNull();
}

QString notAnImageMessage()
{
    return QStringLiteral("The chosen artwork file is not a picture Vireo can open, so the album keeps its "
                          "current artwork.");
}

QString pictureDigest(const QByteArray& bytes)
{
    // The first 16 hex digits, the same length the file copy below uses, so identical bytes give
    // the same digest part by either route.
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().left(16));
}

QString overridePath(const QString& artist, const QString& album, const QString& digest, const QString& extension)
{
    // Creates the folder when needed; albumOverridesDirectory itself only names it.
    const QString dir = AppPaths::ensureDir(albumOverridesDirectory());
    return QFileInfo(dir + QLatin1Char('/') + albumOverrideFileName(artist, album, digest, extension)).absoluteFilePath();
}

QString writeOverrideFile(const QByteArray& bytes, const QString& artist, const QString& album,
                          const QString& extension)
{
    const QString path = overridePath(artist, album, pictureDigest(bytes), extension);
    AppPaths::writeFileAtomically(path, bytes);
    return path;
}
} // namespace

bool decodesAsImage(const QByteArray& bytes)
{
    QBuffer buffer;
    // QBuffer ignores setData once it is open, so the data goes in first. The buffer is declared
    // before the reader and therefore outlives it.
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

QString albumOverrideFileName(const QString& artist, const QString& album, const QString& digest,
                              const QString& extension)
{
    // The normalised keys give one number for all spellings they treat as equal. The digest then
    // separates the pictures of one album, so a changed picture also means a changed path.
    const QString id = normalizedArtistKey(artist) + QLatin1Char('|') + normalizedAlbumKey(album);
    return QStringLiteral("album-override-") + artworkKeyNumber(id) + QLatin1Char('-') + digest + QLatin1Char('.')
        + extension;
}

QString storeAlbumOverrideArtwork(const QString& sourcePath, const QString& artist, const QString& album)
{
    QFile source(sourcePath);
    if (!QFileInfo(sourcePath).isFile() || !source.open(QIODevice::ReadOnly))
        throw VireoError(QStringLiteral("Cannot read the image \"%1\": %2").arg(sourcePath, source.errorString()));
    // Decodes through a reader that opens the path itself, so source is still at its first byte
    // when the copy loop starts.
    if (!fileDecodesAsImage(sourcePath))
        throw VireoError(notAnImageMessage());
    // Taken from the source's name and used only to build the new one. A file without a suffix is
    // stored as "jpg" whatever its format, which readerDecodes copes with because it goes by
    // content.
    QString extension = QFileInfo(sourcePath).suffix().toLower();
    if (extension.isEmpty())
        extension = QStringLiteral("jpg");
    const QString dir = AppPaths::ensureDir(albumOverridesDirectory());

    // Copied in pieces under a temporary name, then renamed to the name of its content: memory
    // stays flat, a failed copy leaves nothing, and a new picture never reuses an old one's name.
    QTemporaryFile out(dir + QStringLiteral("/album-override-XXXXXX.part"));
    if (!out.open())
        throw VireoError(QStringLiteral("Cannot write in \"%1\": %2").arg(dir, out.errorString()));
    // Readable and writable by the owner only; the rename below keeps these permissions.
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QCryptographicHash digest(QCryptographicHash::Md5);
    QByteArray buffer(kCopyChunk, Qt::Uninitialized);
    for (;;) {
        // Hashes and writes the same bytes in one pass, at most 1 MiB at a time. A negative count
        // is a read error and 0 is the end of the file. Any throw in the loop destroys the
        // temporary file object, which deletes the partial copy.
        const qint64 n = source.read(buffer.data(), kCopyChunk);
        if (n < 0)
            throw VireoError(QStringLiteral("Cannot read the image \"%1\": %2").arg(sourcePath, source.errorString()));
        if (n == 0)
            break;
        digest.addData(QByteArrayView(buffer.constData(), n));
        if (out.write(buffer.constData(), n) != n)
            throw VireoError(QStringLiteral("Cannot write \"%1\": %2").arg(out.fileName(), out.errorString()));
    }
    // On disk before the database names it: a power cut must not leave the album on an empty file.
    if (!out.flush())
        throw VireoError(QStringLiteral("Cannot write \"%1\": %2").arg(out.fileName(), out.errorString()));
    // flush only hands Qt's buffer to the system; fsync then waits for the disk. The order
    // matters, as fsync cannot see bytes Qt still holds.
    if (::fsync(out.handle()) != 0)
        throw VireoError(QStringLiteral("Cannot write \"%1\": %2").arg(out.fileName(), QString::fromLocal8Bit(std::strerror(errno))));
    // The name can be built only now, because the digest is complete only after the last piece.
    // Source and target of the rename share a folder and so a file system, which rename requires.
    const QString path = QFileInfo(dir + QLatin1Char('/')
                                   + albumOverrideFileName(artist, album,
                                                           QString::fromLatin1(digest.result().toHex().left(16)),
                                                           extension))
                             .absoluteFilePath();
    // The same picture chosen again replaces its own file.
    if (::rename(QFile::encodeName(out.fileName()).constData(), QFile::encodeName(path).constData()) != 0)
        throw VireoError(QStringLiteral("Cannot write \"%1\": %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    // Until here the destructor removes the temporary file on any failure. After the rename the
    // picture has to outlive this object.
    out.setAutoRemove(false);
    // The new name too.
    const int folder = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Syncing the folder makes the renamed entry itself durable, which syncing the file does not
    // guarantee.
    const bool synced = folder >= 0 && ::fsync(folder) == 0;
    // Saved at once, because close may overwrite errno before the message is built.
    const int why = errno;
    if (folder >= 0)
        ::close(folder);
    // The renamed file stays in the folder in this case, but the caller gets an exception and no
    // path.
    if (!synced)
        throw VireoError(QStringLiteral("Cannot write \"%1\": %2").arg(path, QString::fromLocal8Bit(std::strerror(why))));
    return path;
}

// The strings are taken by value because a coroutine can outlive the caller's arguments, and the
// lambda holds its own copies for the executor.
QCoro::Task<QString> storeAlbumOverrideArtworkInBackground(QString sourcePath, QString artist, QString album)
{
    auto work = artworkFileWork().run(
        [sourcePath, artist, album] { return storeAlbumOverrideArtwork(sourcePath, artist, album); });
    co_return co_await std::move(work);
}

QCoro::Task<QString> downloadAlbumOverrideArtwork(QNetworkAccessManager* session, QUrl url, QString artist,
                                                  QString album)
{
    // These checks run inside the coroutine, so their errors reach the caller when it awaits the
    // task, not at the call itself.
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        throw VireoError(QStringLiteral("The artwork address \"%1\" is not a web address.").arg(url.toString()));
    if (!session)
        throw VireoError(QStringLiteral("The artwork could not be downloaded: no network session."));

    // No headers of our own; a reply that breaks off or passes the picture limit is a failure, so
    // the album's earlier picture stays.
    auto fetch = sendGet(session, url, {}, kDownloadTimeoutMs, {}, kImageBodyLimit);
    const HttpResult answer = co_await std::move(fetch);
    // Checked from the outside in: no response at all, then a status that is not a success, then
    // an empty body. Each has its own message, and nothing has been written yet.
    if (!answer.isResponse())
        throw VireoError(QStringLiteral("The artwork download from %1 failed: %2").arg(url.toString(), answer.failure));
    if (!answer.isSuccess())
        throw VireoError(QStringLiteral("The artwork download from %1 failed: the server answered with status %2.")
                             .arg(url.toString())
                             .arg(answer.status));
    const QByteArray body = answer.body;
    if (body.isEmpty())
        throw VireoError(QStringLiteral("The artwork download from %1 returned no image data.").arg(url.toString()));

    // Lower-cased before the search, so "Image/PNG" gives "png". Types other than png and webp are
    // named "jpg"; the extension does not affect the decode check.
    const QString contentType = QString::fromLatin1(answer.contentType).toLower();
    QString extension = QStringLiteral("jpg");
    if (contentType.contains(QLatin1String("png")))
        extension = QStringLiteral("png");
    else if (contentType.contains(QLatin1String("webp")))
        extension = QStringLiteral("webp");
    // Decoding and writing share one job, so a body that is not a picture is refused before a file
    // is made. The address is captured only for the error message.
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
