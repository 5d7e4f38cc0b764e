#include "AlbumArtCacheService.h"

#include "metadata/WebRequest.h"
#include "platform/AppPaths.h"
#include "platform/Sha256.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QTemporaryFile>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace vireo {

namespace {
bool itemExists(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// Atomic: written in full under another name, then moved into place. False on any failure.
bool writeAtomically(const QString& path, const QByteArray& data)
{
    try {
        AppPaths::writeFileAtomically(path, data);
        return true;
    } catch (...) {
        return false;
    }
}

const QString kContentFolder = QStringLiteral("content");

QString contentFolderOf(const QString& cacheDirectory)
{
    return cacheDirectory + QLatin1Char('/') + kContentFolder;
}

QString pictureName(const QByteArray& data)
{
    return sha256Hex(data);
}

// The tracks of an album mostly carry one cover, and parallel readers store it one after another:
// the last pictures read from files are kept with their names, so a copy after the first costs a comparison
// rather than a hash (milliseconds for a large cover, on the app's share of the processor).
class RecentPictures {
public:
    static RecentPictures& instance()
    {
        static auto* recent = new RecentPictures; // lives as long as the process
        return *recent;
    }

    QString nameOf(const QByteArray& data)
    {
        {
            QMutexLocker lock(&m_mutex);
            for (const Named& picture : std::as_const(m_pictures)) {
                if (picture.bytes == data)
                    return picture.name;
            }
        }
        const QString name = pictureName(data);
        if (data.size() <= kMaxKeptBytes) {
            QMutexLocker lock(&m_mutex);
            m_pictures.prepend({data, name});
            qsizetype kept = 0;
            for (qsizetype i = 0; i < m_pictures.size(); ++i) {
                kept += m_pictures.at(i).bytes.size();
                if (i >= kMaxKept || kept > kMaxKeptBytes) {
                    m_pictures.resize(i);
                    break;
                }
            }
        }
        return name;
    }

    void forget()
    {
        QList<Named> gone;
        QMutexLocker lock(&m_mutex);
        gone.swap(m_pictures); // freed once the lock is let go
    }

private:
    struct Named {
        QByteArray bytes;
        QString name;
    };
    static constexpr qsizetype kMaxKept = 4;
    static constexpr qsizetype kMaxKeptBytes = 16 * 1024 * 1024;
    QMutex m_mutex;
    QList<Named> m_pictures;
};

QString picturePath(const QString& cacheDirectory, const QString& name)
{
    return contentFolderOf(cacheDirectory) + QLatin1Char('/') + name;
}

std::optional<struct stat> statOf(const QString& path)
{
    struct stat status;
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return std::nullopt;
    return status;
}

bool isIntactCopy(const QString& path, const QByteArray& data)
{
    const std::optional<struct stat> kept = statOf(path);
    return kept && S_ISREG(kept->st_mode) && kept->st_size == data.size();
}

// Keeps the bytes among the pictures under their name (from pictureName) unless an intact copy is
// there; the name, none when it cannot be written. Only the folder of the pictures is made here, never the cache folder.
// Readers of one album store its cover at the same moment, from threads and processes of their
// own: the copy is written aside and linked into place, which only the first of them does, so
// no later one replaces the file an earlier key was already linked to.
std::optional<QString> keepPicture(const QString& cacheDirectory, const QByteArray& data, const QString& name)
{
    const QString path = picturePath(cacheDirectory, name);
    if (isIntactCopy(path, data))
        return name;
    const QString folder = contentFolderOf(cacheDirectory);
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    QTemporaryFile aside(folder + QStringLiteral("/.incoming-XXXXXX"));
    if (!aside.open() || aside.write(data) != data.size() || !aside.flush() || ::fsync(aside.handle()) != 0)
        return std::nullopt;
    const QByteArray asidePath = QFile::encodeName(aside.fileName());
    if (::link(asidePath.constData(), QFile::encodeName(path).constData()) == 0)
        return name; // the file aside goes with `aside`
    if (errno == EEXIST && isIntactCopy(path, data))
        return name; // another store came first
    // A broken copy is replaced; a file system without links takes the file itself.
    if (::rename(asidePath.constData(), QFile::encodeName(path).constData()) != 0)
        return std::nullopt;
    aside.setAutoRemove(false);
    return name;
}

// The kept picture a key's file is a link to (found by the bytes' name, known as the same file
// by its inode); empty when it is none.
QString keptPictureOf(const QString& cacheDirectory, const QString& keyPath, const struct stat& keyFile)
{
    if (!S_ISREG(keyFile.st_mode) || keyFile.st_nlink < 2)
        return {};
    QFile bytes(keyPath);
    if (!bytes.open(QIODevice::ReadOnly))
        return {};
    const QString candidate = picturePath(cacheDirectory, pictureName(bytes.readAll()));
    const std::optional<struct stat> kept = statOf(candidate);
    if (kept && kept->st_ino == keyFile.st_ino && kept->st_dev == keyFile.st_dev)
        return candidate;
    return {};
}

// Gives the key's file the kept picture: a hard link, or a copy where links are not to be had.
// True when the key's file is there afterwards (one already there is left alone).
bool linkPicture(const QString& cacheDirectory, const QString& name, const QString& keyPath)
{
    const QString picture = picturePath(cacheDirectory, name);
    if (::link(QFile::encodeName(picture).constData(), QFile::encodeName(keyPath).constData()) == 0)
        return true;
    if (errno == EEXIST)
        return true;
    if (errno == ENOENT)
        return false; // the picture went meanwhile (or the cache folder did)
    QFile source(picture);
    if (!source.open(QIODevice::ReadOnly))
        return false;
    return writeAtomically(keyPath, source.readAll());
}
} // namespace

AlbumArtCacheService::AlbumArtCacheService(QNetworkAccessManager* session)
    : AlbumArtCacheService(session, defaultCacheDirectory())
{
}

AlbumArtCacheService::AlbumArtCacheService(QNetworkAccessManager* session, const QString& cacheDirectory)
    : m_session(session)
    , m_cacheDirectory(cacheDirectory)
{
    AppPaths::createPrivateDir(m_cacheDirectory);
}

QString AlbumArtCacheService::defaultCacheDirectory()
{
    return AppPaths::appDataPath(QStringLiteral("AlbumArtCache"));
}

QString AlbumArtCacheService::fileNameForKey(const QString& key)
{
    QString name = key;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    return name + QStringLiteral(".jpg");
}

QString AlbumArtCacheService::fileForKey(const QString& key) const
{
    return m_cacheDirectory + QLatin1Char('/') + fileNameForKey(key);
}

QString AlbumArtCacheService::contentDirectory() const
{
    return contentFolderOf(m_cacheDirectory);
}

bool AlbumArtCacheService::storeShared(const QString& cacheDirectory, const QString& key, const QByteArray& data)
{
    const QString path = cacheDirectory + QLatin1Char('/') + fileNameForKey(key);
    if (itemExists(path))
        return true;
    if (const std::optional<QString> name = keepPicture(cacheDirectory, data, RecentPictures::instance().nameOf(data))) {
        if (linkPicture(cacheDirectory, *name, path))
            return true;
    }
    return writeAtomically(path, data);
}

bool AlbumArtCacheService::pointShared(const QString& cacheDirectory, const QString& key, const QByteArray& data)
{
    const QString path = cacheDirectory + QLatin1Char('/') + fileNameForKey(key);
    const std::optional<struct stat> current = statOf(path);
    if (!current)
        return storeShared(cacheDirectory, key, data);
    const std::optional<QString> name = keepPicture(cacheDirectory, data, RecentPictures::instance().nameOf(data));
    if (name) {
        const QString picture = picturePath(cacheDirectory, *name);
        const std::optional<struct stat> kept = statOf(picture);
        if (kept && kept->st_ino == current->st_ino && kept->st_dev == current->st_dev)
            return true; // already this picture
        // The kept copy of the old picture, when this key was its last user besides itself.
        const QString oldPicture = current->st_nlink == 2 ? keptPictureOf(cacheDirectory, path, *current) : QString();
        // Linked aside, then moved over the key's file: the one step readers may see.
        static std::atomic<quint64> asides{0};
        const QString aside = path + QStringLiteral(".relink-%1-%2").arg(qulonglong(::getpid())).arg(asides.fetch_add(1));
        const QByteArray asideName = QFile::encodeName(aside);
        ::unlink(asideName.constData());
        if (::link(QFile::encodeName(picture).constData(), asideName.constData()) == 0) {
            if (::rename(asideName.constData(), QFile::encodeName(path).constData()) == 0) {
                if (!oldPicture.isEmpty()) {
                    const std::optional<struct stat> left = statOf(oldPicture);
                    if (left && left->st_nlink <= 1)
                        QFile::remove(oldPicture);
                }
                return true;
            }
            ::unlink(asideName.constData());
        }
    }
    // No links here: a key's file is a copy of its own.
    QFile existing(path);
    if (S_ISREG(current->st_mode) && existing.open(QIODevice::ReadOnly) && existing.readAll() == data)
        return true;
    return writeAtomically(path, data);
}

void AlbumArtCacheService::forgetRecentPictures()
{
    RecentPictures::instance().forget();
}

QString AlbumArtCacheService::referenceForKey(const QString& key)
{
    return QStringLiteral("cache:") + key;
}

std::optional<QString> AlbumArtCacheService::keyFromReference(const QString& reference)
{
    if (!reference.startsWith(QLatin1String("cache:")))
        return std::nullopt;
    return reference.mid(6);
}

std::optional<QString> AlbumArtCacheService::fileForReference(const QString& reference)
{
    const std::optional<QString> key = keyFromReference(reference);
    if (!key)
        return std::nullopt;
    return defaultCacheDirectory() + QLatin1Char('/') + fileNameForKey(*key);
}

bool AlbumArtCacheService::looksLikeImage(const QByteArray& data)
{
    auto startsWith = [&](const char* magic, qsizetype size, qsizetype at = 0) {
        return data.size() >= at + size && data.mid(at, size) == QByteArray::fromRawData(magic, size);
    };
    if (startsWith("\xFF\xD8\xFF", 3))                        // JPEG
        return true;
    if (startsWith("\x89PNG\r\n\x1A\n", 8))                   // PNG
        return true;
    if (startsWith("GIF87a", 6) || startsWith("GIF89a", 6))   // GIF
        return true;
    if (startsWith("RIFF", 4) && startsWith("WEBP", 4, 8))    // WebP
        return true;
    if (startsWith("BM", 2) && data.size() > 14)              // BMP
        return true;
    if (startsWith("II*\0", 4) || startsWith("MM\0*", 4))     // TIFF
        return true;
    if (startsWith("\0\0\1\0", 4) && data.size() > 6)         // ICO
        return true;
    if (startsWith("ftyp", 4, 4)) {                           // HEIF / AVIF
        const QByteArray brand = data.mid(8, 4);
        static const char* const brands[] = {"heic", "heix", "hevc", "mif1", "msf1", "avif", "avis"};
        for (const char* b : brands) {
            if (brand == b)
                return true;
        }
    }
    return false;
}

QCoro::Task<std::optional<QString>> AlbumArtCacheService::cacheRemoteArtwork(QUrl url, QString key, CancelTokenPtr cancel,
                                                                              LookupSessionPtr lookups)
{
    const QString path = fileForKey(key);
    // Tasks are made in locals first: temporaries inside co_await trip GCC 12.
    QCoro::Task<bool> existsCheck = m_fileWork.run([path] { return itemExists(path); });
    const bool exists = co_await std::move(existsCheck);
    if (exists)
        co_return key;

    // Only web addresses: a file: or other local scheme in an answer must not copy local files.
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        co_return std::nullopt;

    std::optional<QString> picture;
    if (lookups) {
        auto fetch = [this, url, cancel, lookups] { return downloadPicture(url, cancel, lookups); };
        auto shared = lookups->sharedPicture(url, fetch, cancel);
        picture = co_await std::move(shared);
    } else {
        auto download = downloadPicture(url, cancel, lookups);
        picture = co_await std::move(download);
    }
    if (!picture)
        co_return std::nullopt;
    const QString folder = m_cacheDirectory;
    const QString name = *picture;
    QCoro::Task<bool> link = m_fileWork.run([folder, name, path] { return linkPicture(folder, name, path); });
    bool linked = co_await std::move(link);
    if (!linked && lookups) {
        // The picture this job downloaded was removed since: fetch it again.
        auto again = downloadPicture(url, cancel, lookups);
        const std::optional<QString> fetched = co_await std::move(again);
        if (!fetched)
            co_return std::nullopt;
        const QString fetchedName = *fetched;
        QCoro::Task<bool> relink = m_fileWork.run([folder, fetchedName, path] { return linkPicture(folder, fetchedName, path); });
        linked = co_await std::move(relink);
    }
    if (!linked)
        co_return std::nullopt;
    co_return key;
}

QCoro::Task<std::optional<QString>> AlbumArtCacheService::downloadPicture(QUrl url, CancelTokenPtr cancel,
                                                                           LookupSessionPtr lookups)
{
    QList<RawHeader> headers;
    headers << RawHeader("User-Agent", standardUserAgent()) << RawHeader("Accept", "image/*");
    // The download runs outside the serial section; other calls may run meanwhile.
    // A failure marks the token incomplete: the picture may well come next time.
    auto download = serviceRequest(lookups, pictureService(url), m_session, url, headers, kDownloadTimeoutMs, cancel,
                                   nullptr, kImageBodyLimit);
    const HttpResult answer = co_await std::move(download);
    if (!answer.isSuccess() || answer.body.isEmpty() || !looksLikeImage(answer.body))
        co_return std::nullopt;

    const QByteArray body = answer.body;
    const QString folder = m_cacheDirectory;
    QCoro::Task<std::optional<QString>> keep = m_fileWork.run([folder, body] { return keepPicture(folder, body, pictureName(body)); });
    co_return co_await std::move(keep);
}

QCoro::Task<std::optional<QString>> AlbumArtCacheService::storeArtworkData(QByteArray data, QString key)
{
    if (data.isEmpty())
        co_return std::nullopt;
    const QString path = fileForKey(key);
    const QString folder = m_cacheDirectory;
    QCoro::Task<bool> store = m_fileWork.run([folder, key, data] { return storeShared(folder, key, data); });
    const bool stored = co_await std::move(store);
    if (!stored)
        co_return std::nullopt;
    co_return key;
}

} // namespace vireo
