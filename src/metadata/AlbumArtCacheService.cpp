#include "AlbumArtCacheService.h"

#include "metadata/WebRequest.h"
#include "platform/AppPaths.h"

#include <QDir>
#include <QFileInfo>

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
    QCoro::Task<bool> write = m_fileWork.run([path, body] { return writeAtomically(path, body); });
    const bool written = co_await std::move(write);
    if (!written)
        co_return std::nullopt;
    co_return key;
}

QCoro::Task<std::optional<QString>> AlbumArtCacheService::storeArtworkData(QByteArray data, QString key)
{
    if (data.isEmpty())
        co_return std::nullopt;
    const QString path = fileForKey(key);
    QCoro::Task<bool> store = m_fileWork.run([path, data] {
        if (itemExists(path))
            return true;
        return writeAtomically(path, data);
    });
    const bool stored = co_await std::move(store);
    if (!stored)
        co_return std::nullopt;
    co_return key;
}

} // namespace vireo
