/*
 * Builds the count and duration summaries for lists of songs and decides whether an edited field
 * counts as changed. Both summaries use the same pluralised counts and the same total of known
 * durations.
 */
#include "ui/panels/PanelText.h"


namespace vireo {

std::optional<QString> changedFieldValue(const QString& original, const QString& edited)
{
    const QString a = original.trimmed();
    const QString b = edited.trimmed();
    if (unicodeEqual(a, b))
        return std::nullopt;
    // Clearing a field that had text returns an empty string, not nullopt, so a caller can tell a
    // removal from no change.
    return b;
}

QString countText(qint64 count, const QString& singular)
{
    return QString::number(count) + QLatin1Char(' ') + singular + (count == 1 ? QString() : QStringLiteral("s"));
}

qint64 totalKnownDuration(const QList<LocalTrack>& tracks)
{
    qint64 sum = 0;
    // A song of unknown length adds 0, so the total can fall short of the real playing time.
    for (const LocalTrack& t : tracks)
        sum += t.durationSeconds.value_or(0);
    return sum;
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

} // namespace vireo
