/*
 * Checks picture files the user dropped or picked, copies them into a staging folder and later
 * removes the copies. A URL is first turned into a local path if its extension is on the matching
 * list; that path is then copied under a fresh name, on a worker thread in the awaited variant.
 * The "staged-" start of that name ties the two halves together: removal deletes only regular
 * files so named that lie directly in the staging folder.
 */
#include "ui/panels/ArtworkStaging.h"

#include "library/pipeline/AlbumOverrideArtwork.h"

#include "platform/AppPaths.h"
#include "platform/Errors.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

namespace vireo {

QString albumArtStagingDirectory()
{
    return AppPaths::appDataPath(QStringLiteral("AlbumArtStaging"));
}

QString stagedArtworkFileName(const QString& sourcePath)
{
    QString ext = QFileInfo(sourcePath).suffix().toLower();
    if (ext.isEmpty())
        ext = QStringLiteral("jpg");
    // A new UUID for each call lets the same picture be staged twice without one copy replacing
    // the other. The name for "Cover.PNG" ends in ".png", the one for "cover" in ".jpg".
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    return QStringLiteral("staged-") + uuid + QLatin1Char('.') + ext;
}

const QStringList& droppedArtworkExtensions()
{
    // Entries must be lower case, as acceptedLocalFile lowers a file's suffix before it looks
    // here.
    static const QStringList list{"png", "jpg", "jpeg", "heic", "tiff", "gif", "bmp"};
    return list;
}

const QStringList& chooserArtworkExtensions()
{
    static const QStringList list{"png", "jpg", "jpeg", "heic", "tiff", "tif", "gif", "bmp"};
    return list;
}

QStringList chooserArtworkMimeTypes()
{
    // Six types cover the eight extensions: jpg and jpeg share one, and so do tiff and tif.
    return {QStringLiteral("image/png"), QStringLiteral("image/jpeg"), QStringLiteral("image/heic"),
            QStringLiteral("image/tiff"), QStringLiteral("image/gif"), QStringLiteral("image/bmp")};
}

QString chooserArtworkNameFilter()
{
    QStringList globs;
    for (const QString& ext : chooserArtworkExtensions())
        globs << QStringLiteral("*.") + ext << QStringLiteral("*.") + ext.toUpper();
    return QStringLiteral("Images (") + globs.join(QLatin1Char(' ')) + QLatin1Char(')');
}

namespace {
std::optional<QString> acceptedLocalFile(const QUrl& url, const QStringList& extensions)
{
    // A file URL can carry a host name; one that does names a file on another machine and is
    // refused.
    if (!url.isValid() || !url.isLocalFile() || !url.host().isEmpty())
        return std::nullopt;
    const QString path = url.toLocalFile();
    if (path.isEmpty())
        return std::nullopt;
    const QFileInfo info(path);
    if (!extensions.contains(info.suffix().toLower()))
        return std::nullopt;
    if (!info.exists() || !info.isFile())
        return std::nullopt;
    return info.absoluteFilePath();
}
} // namespace

std::optional<QString> droppedArtworkFile(const QUrl& url)
{
    return acceptedLocalFile(url, droppedArtworkExtensions());
}

std::optional<QString> chosenArtworkFile(const QUrl& url)
{
    return acceptedLocalFile(url, chooserArtworkExtensions());
}

QString stageAlbumArtworkFileBlocking(const QString& sourcePath)
{
    const QString dir = AppPaths::ensureDir(albumArtStagingDirectory());
    const QString destination = QDir(dir).filePath(stagedArtworkFileName(sourcePath));

    QFile source(sourcePath);
    if (!QFileInfo(sourcePath).isFile() || !source.open(QIODevice::ReadOnly))
        throw VireoError(QStringLiteral("Cannot read %1").arg(sourcePath));
    // Checked before anything is copied; Save checks the copy again.
    if (!fileDecodesAsImage(sourcePath))
        throw ArtworkNotAPictureError();
    // Until commit the data sits in a temporary file, which QSaveFile discards when an exception
    // leaves this function, so the destination never shows a partial copy.
    QSaveFile out(destination);
    if (!out.open(QIODevice::WriteOnly))
        throw VireoError(QStringLiteral("Cannot write %1").arg(destination));
    constexpr qint64 kChunk = 1 << 20;
    QByteArray buffer(kChunk, Qt::Uninitialized);
    for (;;) {
        // A negative count is a read error, 0 the end of the file. A file of 2.5 MiB gives reads
        // of 1, 1 and 0.5 MiB, then 0.
        const qint64 n = source.read(buffer.data(), kChunk);
        if (n < 0) {
            out.cancelWriting();
            throw VireoError(QStringLiteral("Cannot read %1").arg(sourcePath));
        }
        if (n == 0)
            break;
        if (out.write(buffer.constData(), n) != n) {
            out.cancelWriting();
            throw VireoError(QStringLiteral("Cannot write %1").arg(destination));
        }
    }
    if (!out.commit())
        throw VireoError(QStringLiteral("Cannot write %1").arg(destination));
    return destination;
}

QCoro::Task<StagedArtwork> stageAlbumArtworkFile(QString sourcePath)
{
    // No exception leaves the worker: each becomes a result without a path. Only the file that is
    // no picture keeps its own message; all other failures share one.
    auto future = QtConcurrent::run([sourcePath]() -> StagedArtwork {
        try {
            return {stageAlbumArtworkFileBlocking(sourcePath), QString()};
        } catch (const ArtworkNotAPictureError& e) {
            return {std::nullopt, e.description()};
        } catch (...) {
            return {std::nullopt, QString::fromLatin1(kArtworkStagingFailedMessage)};
        }
    });
    co_return co_await future;
}

namespace {
bool isStagedCopy(const QFileInfo& file, const QString& folder)
{
    // isFile follows links, hence the separate link test. The parent folder is compared in
    // canonical form, so a path that leaves the staging folder through ".." does not match.
    return file.fileName().startsWith(QLatin1String("staged-")) && !file.isSymLink() && file.isFile()
        && QFileInfo(file.absolutePath()).canonicalFilePath() == folder;
}
} // namespace

void removeStagedArtwork(const QStringList& stagedPaths)
{
    const QString folder = QFileInfo(albumArtStagingDirectory()).canonicalFilePath();
    // canonicalFilePath is empty when the folder does not exist, and then there is no copy to
    // remove.
    if (folder.isEmpty())
        return;
    for (const QString& path : stagedPaths) {
        const QFileInfo file(path);
        if (file.isAbsolute() && isStagedCopy(file, folder))
            QFile::remove(file.absoluteFilePath());
    }
}

void removeAllStagedArtwork()
{
    const QString folder = QFileInfo(albumArtStagingDirectory()).canonicalFilePath();
    if (folder.isEmpty())
        return;
    QStringList paths;
    for (const QFileInfo& file : QDir(folder).entryInfoList({QStringLiteral("staged-*")}, QDir::Files | QDir::Hidden))
        paths.append(file.absoluteFilePath());
    // The listing can also hold links to files and, as name filters ignore case by default, names
    // such as "STAGED-x.png"; the test applied to each path there leaves those alone.
    removeStagedArtwork(paths);
}

} // namespace vireo
