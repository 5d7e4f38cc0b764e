/*
 * Turns artwork references into URLs, trying a cache key, then an absolute path, then a web
 * address, and names the bundled logo images.
 */
#include "ArtworkReferences.h"

#include "platform/AppPaths.h"

#include <QFile>

namespace vireo {

std::optional<QUrl> resolveArtworkURL(const std::optional<QString>& reference)
{
    if (!reference)
        return std::nullopt;
    const QString text = reference->trimmed();
    if (text.isEmpty())
        return std::nullopt;
    static const QString cachePrefix = QStringLiteral("cache:");
    if (text.startsWith(cachePrefix)) {
        QString key = text.mid(cachePrefix.size());
        if (key.isEmpty())
            return std::nullopt;
        // Keeps the key a single file name: "cache:ab/cd" becomes "AlbumArtCache/ab_cd.jpg".
        key.replace(QLatin1Char('/'), QLatin1Char('_'));
        return QUrl::fromLocalFile(AppPaths::appDataPath(QStringLiteral("AlbumArtCache/") + key + QStringLiteral(".jpg")));
    }
    if (text.startsWith(QLatin1Char('/')))
        return QUrl::fromLocalFile(text);
    const QUrl url(text, QUrl::StrictMode);
    // A bare "cover.jpg" parses as a relative URL without a host and ends here.
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return std::nullopt;
    return url;
}

QUrl logoMarkImageURL()
{
    return QUrl(QStringLiteral("qrc:/Vireo/Theme/images/Vireo_LogoMark.svg"));
}

QString taskbarIconResource()
{
    // The ":/" form is for Qt's file and icon classes; QML image sources take the "qrc:" form
    // above.
    return QStringLiteral(":/Vireo/Theme/images/Vireo_TaskbarIcon.svg");
}

Artwork::Artwork(QObject* parent)
    : QObject(parent)
{
}

QUrl Artwork::resolve(const QString& reference) const
{
    return resolveArtworkURL(reference).value_or(QUrl());
}

} // namespace vireo
