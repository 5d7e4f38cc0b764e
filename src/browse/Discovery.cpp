/*
 * Builds three ranked album shelves and the captions that go with albums. computeDiscoverShelves
 * flattens the artist groups, turns ranks and ISO 8601 play dates into one facts record per album,
 * then filters and sorts album indices for each shelf. Albums are matched to ranks and dates by
 * the ID that flattenDiscoverAlbums builds from the artist key, "|" and the album key. The public
 * comparators apply the shelf orders to a single pair, and the remaining functions convert dates
 * and the play history to and from text.
 */
#include "Discovery.h"

#include "browse/BrowseGrouping.h"
#include "browse/Collation.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>
#include <QTimeZone>
#include <algorithm>
#include <limits>
#include <memory>
#include <numeric>

#include <unicode/udat.h>

namespace vireo {

// Accepts whole seconds with Z or a numeric offset; fractional seconds or a missing zone give
// nullopt. The pattern checks only digit counts, so the ranges of date, time and offset are tested
// afterwards.
std::optional<QDateTime> parseISO8601Date(const QString& text)
{
    static const QRegularExpression isoDate(QStringLiteral(
        "^(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})(Z|[+-]\\d{2}:?\\d{2})$"));
    const auto m = isoDate.match(text);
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
        // With the colon gone, +05:30 and +0530 both read as 05 and 30.
        digits.remove(QLatin1Char(':'));
        const int hours = digits.left(2).toInt();
        const int minutes = digits.mid(2, 2).toInt();
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        // +05:30 gives (5 * 60 + 30) * 60 = 19800 seconds, so 12:00 at that offset is returned as
        // 06:30 UTC.
        offsetSeconds = (hours * 60 + minutes) * 60 * (zone.startsWith(QLatin1Char('-')) ? -1 : 1);
    }
    QDateTime result(date, time, Qt::OffsetFromUTC, offsetSeconds);
    if (!result.isValid())
        return std::nullopt;
    return result.toUTC();
}

// Drops fractions of a second, which parseISO8601Date would not accept.
QString formatISO8601Date(const QDateTime& when)
{
    return when.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QLatin1Char('Z');
}

// Keeps the order of the groups and of the albums within them, which the stable shelf sorts fall
// back on for ties.
QList<DiscoverAlbum> flattenDiscoverAlbums(const QList<ArtistGroup>& groups)
{
    QList<DiscoverAlbum> out;
    for (const ArtistGroup& g : groups) {
        for (const AlbumGroup& a : g.albums)
            out.append(DiscoverAlbum{g.key + QLatin1Char('|') + a.key, g.key, g.artist, a});
    }
    return out;
}

namespace {

// The shelf orders, written once over a "names" comparison so the public comparators and the
// keyed sorts of the rebuild cannot drift apart.
template <typename Names>
bool recentlyAddedBefore(const DiscoverAlbum& l, const DiscoverAlbum& r, const QHash<QString, qint64>& ranks, Names names)
{
    const auto rl = ranks.constFind(l.id);
    const auto rr = ranks.constFind(r.id);
    // An album without a rank reads as the largest value, so ranked albums come before unranked
    // ones, and rank alone decides once either has one.
    if (rl != ranks.constEnd() || rr != ranks.constEnd()) {
        const qint64 a = rl != ranks.constEnd() ? *rl : std::numeric_limits<qint64>::max();
        const qint64 b = rr != ranks.constEnd() ? *rr : std::numeric_limits<qint64>::max();
        return a < b;
    }
    const qint64 ya = l.album.albumYear.value_or(0);
    const qint64 yb = r.album.albumYear.value_or(0);
    if (ya != yb)
        return ya < yb;
    return names(l, r) < 0;
}

// Latest play first. An album absent from the map counts as played in year 1, so it follows those
// with later dates; two absent albums are ordered by name.
template <typename Names>
bool recentlyPlayedBefore(const DiscoverAlbum& l, const DiscoverAlbum& r, const QHash<QString, QDateTime>& lastPlayed, Names names)
{
    const QDateTime past(QDate(1, 1, 1), QTime(0, 0), QTimeZone::utc());
    const QDateTime a = lastPlayed.value(l.id, past);
    const QDateTime b = lastPlayed.value(r.id, past);
    if (a != b)
        return a > b;
    return names(l, r) < 0;
}

// Never-played albums first, then the longest unplayed, then the earliest year. A missing year
// reads as 9999 and so sorts after earlier ones.
template <typename Names>
bool rediscoverBefore(const DiscoverAlbum& l, const DiscoverAlbum& r, const QHash<QString, QDateTime>& lastPlayed, Names names)
{
    const auto a = lastPlayed.constFind(l.id);
    const auto b = lastPlayed.constFind(r.id);
    const bool hasA = a != lastPlayed.constEnd();
    const bool hasB = b != lastPlayed.constEnd();
    if (hasA != hasB)
        return !hasA;
    // Either both have a date or neither does at this point, so checking one is enough before
    // reading the other.
    if (hasA && *a != *b)
        return *a < *b;
    const qint64 ya = l.album.albumYear.value_or(9999);
    const qint64 yb = r.album.albumYear.value_or(9999);
    if (ya != yb)
        return ya < yb;
    return names(l, r) < 0;
}

// Album names are compared only when the artists compare equal, which includes names differing
// only in case.
int compareNames(const DiscoverAlbum& l, const DiscoverAlbum& r)
{
    if (const int c = localizedCaseInsensitiveCompare(l.artistName, r.artistName))
        return c;
    return localizedCaseInsensitiveCompare(l.album.album, r.album.album);
}

QString yearText(const DiscoverAlbum& album)
{
    return album.album.albumYear ? QString::number(*album.album.albumYear) : QStringLiteral("Year unknown");
}

const QString kSeparator = QStringLiteral(" \u2022 ");

} // namespace

// Formats the date only, in the current locale's medium style. A failure to open the formatter or
// to format falls back to a fixed pattern.
QString abbreviatedDateText(const QDateTime& when)
{
    const QByteArray locale = QLocale().name().toLatin1();
    UErrorCode status = U_ZERO_ERROR;
    // ICU takes the time style before the date style. The null zone selects ICU's default time
    // zone.
    UDateFormat* format = udat_open(UDAT_NONE, UDAT_MEDIUM, locale.constData(), nullptr, -1, nullptr, -1, &status);
    if (U_FAILURE(status) || !format) {
        if (format)
            udat_close(format);
        return QLocale().toString(when.date(), QStringLiteral("MMM d, yyyy"));
    }
    std::unique_ptr<UDateFormat, decltype(&udat_close)> guard(format, &udat_close);
    UChar buffer[128];
    status = U_ZERO_ERROR;
    const int32_t length = udat_format(format, UDate(when.toMSecsSinceEpoch()), buffer, 128, nullptr, &status);
    // Text longer than the buffer is reported as a failure too and takes the fallback.
    if (U_FAILURE(status))
        return QLocale().toString(when.date(), QStringLiteral("MMM d, yyyy"));
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(buffer), qMin(length, 127));
}

bool isRecentlyAddedBefore(const DiscoverAlbum& lhs, const DiscoverAlbum& rhs, const QHash<QString, qint64>& ranks)
{
    return recentlyAddedBefore(lhs, rhs, ranks, compareNames);
}

bool isRecentlyPlayedBefore(const DiscoverAlbum& lhs, const DiscoverAlbum& rhs, const QHash<QString, QDateTime>& lastPlayed)
{
    return recentlyPlayedBefore(lhs, rhs, lastPlayed, compareNames);
}

bool isRediscoverBefore(const DiscoverAlbum& lhs, const DiscoverAlbum& rhs, const QHash<QString, QDateTime>& lastPlayed)
{
    return rediscoverBefore(lhs, rhs, lastPlayed, compareNames);
}

// Keeps the later date per key. Equal dates leave the target as it is, and keys found only in the
// source are added.
void mergeLatestPlayDates(QHash<QString, QDateTime>& target, const QHash<QString, QDateTime>& source)
{
    for (auto it = source.constBegin(); it != source.constEnd(); ++it) {
        auto existing = target.find(it.key());
        if (existing == target.end())
            target.insert(it.key(), it.value());
        else if (it.value() > *existing)
            *existing = it.value();
    }
}

// An album may appear on several shelves, since each shelf filters the full list on its own.
// Without a shared cache, the sort keys go into one that lives for this call only.
DiscoverShelves computeDiscoverShelves(const QList<ArtistGroup>& groups, const DiscoverInputs& inputs, BrowseKeyCache* sharedCache)
{
    BrowseKeyCache localCache;
    BrowseKeyCache& cache = sharedCache ? *sharedCache : localCache;
    const QList<DiscoverAlbum> albums = flattenDiscoverAlbums(groups);

    QHash<QString, qint64> ranks;
    // The position in the list is the rank, and the first occurrence wins: A, B, A gives A rank 0
    // and B rank 1.
    for (qsizetype i = 0; i < inputs.recentDiscoveryAlbumIDs.size(); ++i) {
        if (!ranks.contains(inputs.recentDiscoveryAlbumIDs.at(i)))
            ranks.insert(inputs.recentDiscoveryAlbumIDs.at(i), i);
    }
    QHash<QString, QDateTime> summaryDates;
    for (auto it = inputs.listeningLastPlayedByAlbumID.constBegin(); it != inputs.listeningLastPlayedByAlbumID.constEnd(); ++it) {
        // Entries with no date or an unreadable one are skipped, so the album counts as unplayed
        // unless the play history has a date for it.
        if (!it.value())
            continue;
        if (const auto date = parseISO8601Date(*it.value()))
            summaryDates.insert(it.key(), *date);
    }
    QHash<QString, QDateTime> lastPlayed;
    for (auto it = inputs.albumPlayHistory.constBegin(); it != inputs.albumPlayHistory.constEnd(); ++it) {
        if (const auto date = parseISO8601Date(it.value()))
            lastPlayed.insert(it.key(), *date);
    }
    // An album dated in both sources ends with the later date.
    mergeLatestPlayDates(lastPlayed, summaryDates);

    // Everything the orders look at, looked up once per album: the sorts compare thousands of
    // pairs, and names compare through collation keys.
    struct Facts {
        std::optional<qint64> rank;
        std::optional<QDateTime> played;
        std::optional<qint64> year;
        QByteArray artistKey;
        QByteArray albumKey;
    };
    // facts[i] describes albums[i], and the sorts work on these indices, so both lists must keep
    // the same order and length.
    std::vector<Facts> facts;
    facts.reserve(size_t(albums.size()));
    for (const DiscoverAlbum& a : albums) {
        Facts f;
        if (auto it = ranks.constFind(a.id); it != ranks.constEnd())
            f.rank = *it;
        if (auto it = lastPlayed.constFind(a.id); it != lastPlayed.constEnd())
            f.played = *it;
        f.year = a.album.albumYear;
        f.artistKey = cache.sortKey(a.artistName);
        f.albumKey = cache.sortKey(a.album.album);
        facts.push_back(std::move(f));
    }
    // Comparing the bytes of the sort keys gives the order of compareNames without running the
    // collator for each pair.
    auto names = [&](qsizetype l, qsizetype r) {
        if (const int c = facts[l].artistKey.compare(facts[r].artistKey))
            return c;
        return facts[l].albumKey.compare(facts[r].albumKey);
    };
    // Filters, sorts and cuts to kDiscoverShelfSize. Sorting indices means that albums are copied
    // only for the entries kept, and the stable sort leaves ties in library order.
    auto shelf = [&](auto keep, auto before) {
        std::vector<qsizetype> order;
        for (qsizetype i = 0; i < albums.size(); ++i) {
            if (keep(i))
                order.push_back(i);
        }
        std::stable_sort(order.begin(), order.end(), before);
        QList<DiscoverAlbum> out;
        for (size_t i = 0; i < order.size() && i < size_t(kDiscoverShelfSize); ++i)
            out.append(albums.at(order[i]));
        return out;
    };

    DiscoverShelves shelves;
    // Same orders as isRecentlyAddedBefore, isRecentlyPlayedBefore and isRediscoverBefore.
    auto addedBefore = [&](qsizetype l, qsizetype r) {
        // Repeats the order of recentlyAddedBefore on the prepared facts; a change to one must be
        // made in the other.
        const Facts& a = facts[l];
        const Facts& b = facts[r];
        if (a.rank || b.rank)
            return a.rank.value_or(std::numeric_limits<qint64>::max()) < b.rank.value_or(std::numeric_limits<qint64>::max());
        const qint64 ya = a.year.value_or(0), yb = b.year.value_or(0);
        if (ya != yb)
            return ya < yb;
        return names(l, r) < 0;
    };
    // If no album has a rank or a year, the filter would leave the shelf empty, so the whole
    // library is ordered by name instead. Otherwise albums with neither are left out.
    const bool anyCandidate = std::any_of(facts.begin(), facts.end(), [](const Facts& f) { return f.rank || f.year; });
    if (anyCandidate)
        shelves.recentlyAdded = shelf([&](qsizetype i) { return facts[i].rank || facts[i].year; }, addedBefore);
    else
        shelves.recentlyAdded = shelf([](qsizetype) { return true; }, [&](qsizetype l, qsizetype r) { return names(l, r) < 0; });

    // The filter keeps only albums with a date, which is what lets the comparison dereference the
    // dates unchecked.
    shelves.recentlyPlayed = shelf([&](qsizetype i) { return facts[i].played.has_value(); }, [&](qsizetype l, qsizetype r) {
        if (*facts[l].played != *facts[r].played)
            return *facts[l].played > *facts[r].played;
        return names(l, r) < 0;
    });

    // Albums without tracks are left out; the rest follow the order of rediscoverBefore.
    shelves.rediscover = shelf([&](qsizetype i) { return !albums.at(i).album.tracks.isEmpty(); }, [&](qsizetype l, qsizetype r) {
        const Facts& a = facts[l];
        const Facts& b = facts[r];
        if (a.played.has_value() != b.played.has_value())
            return !a.played.has_value();
        if (a.played && *a.played != *b.played)
            return *a.played < *b.played;
        const qint64 ya = a.year.value_or(9999), yb = b.year.value_or(9999);
        if (ya != yb)
            return ya < yb;
        return names(l, r) < 0;
    });
    return shelves;
}

// The year 1999 and 12 tracks give "1999 • 12 songs"; one track and no year give "Year unknown • 1
// song".
QString albumSubtitle(const DiscoverAlbum& album)
{
    const qsizetype songs = album.album.tracks.size();
    return yearText(album) + kSeparator + QString::number(songs) + (songs == 1 ? QStringLiteral(" song") : QStringLiteral(" songs"));
}

// Compares local calendar days, not elapsed hours: a play at 23:50 reads as yesterday when it is
// now 00:10. Text that does not parse counts as never played, and a date after today falls through
// to "Last played".
QString listeningHistoryCaption(const std::optional<QString>& lastPlayed, const QDateTime& now)
{
    if (!lastPlayed)
        return QStringLiteral("Never played");
    const auto date = parseISO8601Date(*lastPlayed);
    if (!date)
        return QStringLiteral("Never played");
    const QDate day = date->toLocalTime().date();
    const QDate today = now.toLocalTime().date();
    if (day == today)
        return QStringLiteral("Played today");
    if (day == today.addDays(-1))
        return QStringLiteral("Played yesterday");
    return QStringLiteral("Last played ") + abbreviatedDateText(*date);
}

QString discoverAlbumCaption(const DiscoverAlbum& album, const DiscoverInputs& inputs, const QDateTime& now)
{
    std::optional<QString> lastPlayed;
    // The listening summary is asked first; the play history is used only when the summary has no
    // entry or a null one.
    const auto summary = inputs.listeningLastPlayedByAlbumID.constFind(album.id);
    if (summary != inputs.listeningLastPlayedByAlbumID.constEnd() && summary->has_value())
        lastPlayed = **summary;
    else if (inputs.albumPlayHistory.contains(album.id))
        lastPlayed = inputs.albumPlayHistory.value(album.id);
    return yearText(album) + kSeparator + listeningHistoryCaption(lastPlayed, now);
}

// Rejects the whole text if one value is not a string. The date texts are not checked here but
// when they are parsed for use.
std::optional<QHash<QString, QString>> decodeAlbumPlayHistory(const QString& text)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    QHash<QString, QString> out;
    const QJsonObject object = doc.object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!it.value().isString())
            return std::nullopt;
        out.insert(it.key(), it.value().toString());
    }
    return out;
}

// A hash has no fixed order, but the sorted keys make equal histories give equal text.
QString encodeAlbumPlayHistory(const QHash<QString, QString>& history)
{
    QJsonObject object; // keys come out sorted
    for (auto it = history.constBegin(); it != history.constEnd(); ++it)
        object.insert(it.key(), it.value());
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace vireo
