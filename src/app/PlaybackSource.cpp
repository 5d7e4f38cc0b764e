/*
 * Decides from the extension alone, without opening a file: it is mapped to a MIME type, which is
 * compared with those of the formats Qt Multimedia says it can decode.
 */
#include "PlaybackSource.h"

#include <QHash>
#include <QMediaFormat>
#include <QMimeDatabase>

namespace vireo {

bool mediaBackendCanDecodeExtension(const QString& extension)
{
    static QHash<QString, bool> cache;
    const QString ext = extension.toLower();
    const auto it = cache.constFind(ext);
    if (it != cache.constEnd())
        return *it;
    QMimeDatabase mimes;
    const QMimeType mime = mimes.mimeTypeForFile(QStringLiteral("x.") + ext, QMimeDatabase::MatchExtension);
    bool decodable = false;
    if (mime.isValid() && !mime.isDefault()) {
        const auto formats = QMediaFormat().supportedFileFormats(QMediaFormat::Decode);
        for (QMediaFormat::FileFormat format : formats) {
            const QMimeType backend = QMediaFormat(format).mimeType();
            // Inheritance is tried both ways, since either side may name the more specific type.
            if (backend.isValid() && (mime.inherits(backend.name()) || backend.inherits(mime.name()))) {
                decodable = true;
                break;
            }
        }
    }
    cache.insert(ext, decodable);
    return decodable;
}

} // namespace vireo
