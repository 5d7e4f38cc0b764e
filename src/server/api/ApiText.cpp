#include "ApiText.h"

#include "library/store/NameKeys.h"

#include <QCollator>
#include <QHash>
#include <QLocale>
#include <QMap>
#include <QRegularExpression>
#include <QTimeZone>

#include <algorithm>
#include <limits>

namespace vireo {

namespace {

QRegularExpression icase(const char* pattern)
{
    return QRegularExpression(QString::fromLatin1(pattern),
                              QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
}

struct KeyPatterns {
    QRegularExpression leadingThe = icase(R"(^the\s+)");
    QRegularExpression featuring = icase(R"(\s+(?:feat\.?|ft\.?|featuring|with)\s+.*$)");
    QRegularExpression parenEdition = icase(
        R"(\s*\((?:\d{4}\s+)?(?:deluxe|expanded|special|collector'?s|anniversary|remaster(?:ed)?|version|edition|cd|disc\s*\d+)[^\)]*\)$)");
    QRegularExpression bracketEdition = icase(
        R"(\s*\[(?:\d{4}\s+)?(?:deluxe|expanded|special|collector'?s|anniversary|remaster(?:ed)?|version|edition|cd|disc\s*\d+)[^\]]*\]$)");
    QRegularExpression discSuffix = icase(R"(\s+(?:cd|disc)\s*\d*$)");
    QRegularExpression mediaSuffix = icase(
        R"(\s+(?:disk|cassette|tape)\s*(?:\d+|one|two|three|four|five|six|seven|eight|nine|ten|[ivx]+)?\s*$)");
    QRegularExpression whiteRun = QRegularExpression(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    QRegularExpression isoDate = QRegularExpression(QStringLiteral(
        "^(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})(Z|[+-]\\d{2}:?\\d{2})$"));
};

const KeyPatterns& patterns()
{
    static const KeyPatterns p;
    return p;
}

QString finishKey(const QString& folded, QString key)
{
    key.replace(patterns().whiteRun, QStringLiteral(" "));
    key = key.trimmed();
    return key.isEmpty() ? folded : key;
}

// Keys repeat across the tracks of an album; remember recent ones per thread.
template <typename F>
QString cachedKey(QHash<QString, QString>& cache, const QString& name, F make)
{
    auto it = cache.constFind(name);
    if (it != cache.constEnd())
        return *it;
    if (cache.size() > 200000)
        cache.clear();
    const QString key = make(name);
    cache.insert(name, key);
    return key;
}

QCollator& collator()
{
    thread_local QCollator c = [] {
        QCollator col{QLocale()};
        col.setCaseSensitivity(Qt::CaseInsensitive);
        return col;
    }();
    return c;
}

} // namespace

QString formatIso8601(const QDateTime& time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

std::optional<QDateTime> parseIso8601(const QString& text)
{
    const auto m = patterns().isoDate.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    int offsetSeconds = 0;
    const QString zone = m.captured(7);
    if (zone != QLatin1String("Z")) {
        QString digits = zone.mid(1);
        digits.remove(QLatin1Char(':'));
        const int hours = digits.left(2).toInt();
        const int minutes = digits.mid(2, 2).toInt();
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        offsetSeconds = (hours * 60 + minutes) * 60 * (zone.startsWith(QLatin1Char('-')) ? -1 : 1);
    }
    QDateTime result(date, time, Qt::OffsetFromUTC, offsetSeconds);
    if (!result.isValid())
        return std::nullopt;
    return result.toUTC();
}

QString foldText(const QString& text)
{
    return foldedName(text);
}

int localizedCompare(const QString& a, const QString& b)
{
    return collator().compare(a, b);
}

QString artistGroupingKey(const QString& name)
{
    thread_local QHash<QString, QString> cache;
    return cachedKey(cache, name, [](const QString& n) {
        const QString folded = foldedName(n);
        if (folded.isEmpty())
            return folded;
        QString key = folded;
        key.remove(patterns().leadingThe);
        key.remove(patterns().featuring);
        return finishKey(folded, key);
    });
}

QString albumGroupingKey(const QString& name)
{
    thread_local QHash<QString, QString> cache;
    return cachedKey(cache, name, [](const QString& n) {
        const QString folded = foldedName(n);
        if (folded.isEmpty())
            return folded;
        const KeyPatterns& p = patterns();
        QString key = folded;
        key.remove(p.parenEdition);
        key.remove(p.bracketEdition);
        key.remove(p.discSuffix);
        key.remove(p.mediaSuffix);
        return finishKey(folded, key);
    });
}

QString albumIDForTrack(const LocalTrack& track)
{
    return artistGroupingKey(track.artist) + QLatin1Char('|') + albumGroupingKey(track.album);
}

QString articleFreeSortKey(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.size() >= 5 && trimmed.left(4).toLower() == QLatin1String("the "))
        return trimmed.mid(4);
    return trimmed;
}

QString preferredDisplayName(const QList<QString>& names)
{
    QHash<QString, int> counts;
    QStringList order;
    for (const QString& name : names) {
        const QString trimmed = name.trimmed();
        if (trimmed.isEmpty())
            continue;
        if (!counts.contains(trimmed))
            order << trimmed;
        ++counts[trimmed];
    }
    if (order.isEmpty())
        return QStringLiteral("Unknown");
    QString best = order.first();
    for (const QString& candidate : std::as_const(order)) {
        const int c = counts.value(candidate);
        const int b = counts.value(best);
        if (c > b || (c == b && localizedCompare(candidate, best) < 0))
            best = candidate;
    }
    return best;
}

std::optional<qint64> preferredAlbumYear(const QList<LocalTrack>& tracks)
{
    QMap<qint64, int> counts;
    for (const LocalTrack& t : tracks) {
        if (t.albumYear)
            ++counts[*t.albumYear];
    }
    std::optional<qint64> best;
    int bestCount = 0;
    for (auto it = counts.constBegin(); it != counts.constEnd(); ++it) {
        // Ascending keys: a later equal count never replaces the smaller year.
        if (it.value() > bestCount) {
            best = it.key();
            bestCount = it.value();
        }
    }
    return best;
}

std::optional<qint64> effectiveDiscNumber(const LocalTrack& track)
{
    if (track.discNumber)
        return track.discNumber;
    // Sorting asks for the same folders again and again; remember them per thread.
    thread_local QHash<QString, std::optional<qint64>> byFolder;
    const auto it = byFolder.constFind(track.folder);
    if (it != byFolder.constEnd())
        return *it;
    if (byFolder.size() > 200000)
        byFolder.clear();
    const std::optional<qint64> disc = inferredDiscNumber(track.folder);
    byFolder.insert(track.folder, disc);
    return disc;
}

namespace {
int compareDiscTrack(const LocalTrack& a, const LocalTrack& b)
{
    const qint64 discA = effectiveDiscNumber(a).value_or(1);
    const qint64 discB = effectiveDiscNumber(b).value_or(1);
    if (discA != discB)
        return discA < discB ? -1 : 1;
    const qint64 numA = a.trackNumber.value_or(std::numeric_limits<qint64>::max());
    const qint64 numB = b.trackNumber.value_or(std::numeric_limits<qint64>::max());
    if (numA != numB)
        return numA < numB ? -1 : 1;
    return 0;
}
} // namespace

bool albumTrackOrder(const LocalTrack& a, const LocalTrack& b)
{
    if (const int c = compareDiscTrack(a, b))
        return c < 0;
    if (const int c = localizedCompare(a.title, b.title))
        return c < 0;
    return a.url < b.url;
}

bool isInLibraryTrackOrder(const LocalTrack& a, const LocalTrack& b)
{
    if (const int c = localizedCompare(a.artist, b.artist))
        return c < 0;
    if (const int c = localizedCompare(a.album, b.album))
        return c < 0;
    if (const int c = compareDiscTrack(a, b))
        return c < 0;
    if (const int c = localizedCompare(a.title, b.title))
        return c < 0;
    return a.url < b.url;
}

namespace {
template <typename KeyOf>
QList<TrackBucket> bucketTracks(const QList<LocalTrack>& tracks, KeyOf keyOf)
{
    QList<TrackBucket> buckets;
    QHash<QString, qsizetype> index;
    for (const LocalTrack& t : tracks) {
        const QString key = keyOf(t);
        auto it = index.constFind(key);
        if (it == index.constEnd()) {
            index.insert(key, buckets.size());
            buckets.append(TrackBucket{key, {t}});
        } else {
            buckets[*it].tracks.append(t);
        }
    }
    return buckets;
}
} // namespace

QList<TrackBucket> groupTracksByAlbumID(const QList<LocalTrack>& tracks)
{
    return bucketTracks(tracks, [](const LocalTrack& t) { return albumIDForTrack(t); });
}

QList<TrackBucket> groupTracksByArtistKey(const QList<LocalTrack>& tracks)
{
    return bucketTracks(tracks, [](const LocalTrack& t) { return artistGroupingKey(t.artist); });
}

} // namespace vireo
