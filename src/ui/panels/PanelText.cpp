#include "ui/panels/PanelText.h"

#include <QLocale>

namespace vireo {

std::optional<QString> changedFieldValue(const QString& original, const QString& edited)
{
    const QString a = original.trimmed();
    const QString b = edited.trimmed();
    if (unicodeEqual(a, b))
        return std::nullopt;
    return b;
}

QString formatDurationText(qint64 seconds)
{
    if (seconds < 3600)
        return QString::asprintf("%lld:%02lld", seconds / 60, seconds % 60);
    return QString::asprintf("%lld:%02lld:%02lld", seconds / 3600, (seconds % 3600) / 60, seconds % 60);
}

QString songLengthText(const std::optional<qint64>& seconds)
{
    if (!seconds || *seconds < 1)
        return QStringLiteral("--:--");
    return QString::asprintf("%lld:%02lld", *seconds / 60, *seconds % 60);
}

QString countText(qint64 count, const QString& singular)
{
    return QString::number(count) + QLatin1Char(' ') + singular + (count == 1 ? QString() : QStringLiteral("s"));
}

qint64 totalKnownDuration(const QList<LocalTrack>& tracks)
{
    qint64 sum = 0;
    for (const LocalTrack& t : tracks)
        sum += t.durationSeconds.value_or(0);
    return sum;
}

QString albumDetailLine(const AlbumGroup& album)
{
    QStringList parts{QString::number(album.tracks.size()) + QStringLiteral(" songs")};
    if (album.albumYear)
        parts << QString::number(*album.albumYear);
    if (album.totalDurationSeconds)
        parts << formatDurationText(*album.totalDurationSeconds);
    return parts.join(QStringLiteral(" \u2022 "));
}

QString tagHeaderSummary(qint64 albumCount, const QList<LocalTrack>& tracks)
{
    QStringList parts{countText(albumCount, QStringLiteral("album")), countText(tracks.size(), QStringLiteral("song"))};
    const qint64 total = totalKnownDuration(tracks);
    if (total > 0)
        parts << formatDurationText(total);
    return parts.join(QStringLiteral(" \u2022 "));
}

QString playlistSummaryText(const QList<LocalTrack>& tracks)
{
    QStringList parts{countText(tracks.size(), QStringLiteral("song"))};
    const qint64 total = totalKnownDuration(tracks);
    if (total > 0)
        parts << formatDurationText(total);
    return parts.join(QStringLiteral(" \u2022 "));
}

QString localizedCount(qint64 value)
{
    QLocale locale;
    locale.setNumberOptions(QLocale::DefaultNumberOptions);
    return locale.toString(value);
}

} // namespace vireo
