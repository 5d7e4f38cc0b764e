/*
 * Checks the shelves that computeDiscoverShelves() fills from a grouped library, the captions
 * under the albums, and the parsing of the stored dates they rest on. Small libraries are built
 * from one-letter names, turned into artist groups and passed in with play dates or ranks; the
 * resulting order is then compared as a list of album ids. The last test sorts the same albums
 * with the public comparators and expects the same shelves.
 */
#include "BrowseTestTracks.h"
#include "browse/BrowseGrouping.h"
#include "browse/Discovery.h"

#include <QLocale>
#include <QTimeZone>
#include <gtest/gtest.h>

using namespace vireo;
using test::track;

namespace {
class BrowseDiscovery : public ::testing::Test {
protected:
    // The captions spell out dates such as "Mar 4, 2025", which depends on the default locale.
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
};

QStringList ids(const QList<DiscoverAlbum>& albums)
{
    QStringList out;
    for (const auto& a : albums)
        out << a.id;
    return out;
}

// One album per name ("a".."z"), artist = album name, optional years.
QList<ArtistGroup> library(const QStringList& names, const QHash<QString, qint64>& years = {})
{
    QList<LocalTrack> tracks;
    for (const QString& n : names) {
        std::optional<qint64> year;
        // A name without a year has to stay empty, since value() would turn it into the year 0.
        if (years.contains(n))
            year = years.value(n);
        tracks << track(n, n, "t", 1, year);
    }
    return groupTracksForBrowser(tracks, "");
}

QString iso(const QDateTime& when)
{
    return formatISO8601Date(when);
}
} // namespace

TEST_F(BrowseDiscovery, RecentlyAddedOrders)
{
    // An album qualifies by a rank, which is its position in the recent list, or by a year. Ranked
    // albums come first, then the others from the oldest year on. In the second case "d" has
    // neither and is left out; in the first case no album has either, so the shelf falls back to
    // the first eight by name.
    struct Case {
        const char* what;
        QStringList names;
        QHash<QString, qint64> years;
        QStringList recent;
        QStringList expected;
    } cases[] = {
        {"no ranks, no years: first 8 by names", {"j", "i", "h", "g", "f", "e", "d", "c", "b", "a"}, {}, {},
         {"a|a", "b|b", "c|c", "d|d", "e|e", "f|f", "g|g", "h|h"}},
        {"ranks first, then years", {"a", "b", "c", "d"}, {{"c", 2000}}, {"b|b", "a|a"}, {"b|b", "a|a", "c|c"}},
        {"unranked: older year first", {"x", "y"}, {{"x", 2005}, {"y", 1999}}, {}, {"y|y", "x|x"}},
        {"repeated id keeps first rank", {"a", "b"}, {}, {"a|a", "b|b", "a|a"}, {"a|a", "b|b"}},
    };
    for (const auto& c : cases) {
        DiscoverInputs inputs;
        inputs.recentDiscoveryAlbumIDs = c.recent;
        EXPECT_EQ(ids(computeDiscoverShelves(library(c.names, c.years), inputs).recentlyAdded), c.expected) << c.what;
    }
}

// The shelves and the captions choose their dates differently. The text "junk" does not hide the
// desktop date of "c" from the shelves, where it counts as played just now, but it does decide the
// caption.
TEST_F(BrowseDiscovery, PlayedAndRediscoverUseTheLaterDateAndCaptionsUseTheSummary)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    DiscoverInputs inputs;
    inputs.albumPlayHistory = {{"a|a", iso(now.addDays(-1))}, {"b|b", iso(now.addDays(-365))}, {"c|c", iso(now)}};
    inputs.listeningLastPlayedByAlbumID = {{"a|a", iso(now.addDays(-7))}, {"b|b", std::nullopt}, {"c|c", QString("junk")}};
    const auto groups = library({"a", "b", "c", "d"}, {{"d", 1990}});
    const DiscoverShelves shelves = computeDiscoverShelves(groups, inputs);
    // "d" has no date at all, so it is missing here.
    EXPECT_EQ(ids(shelves.recentlyPlayed), (QStringList{"c|c", "a|a", "b|b"}));
    // Rediscover turns the order round: the never played "d" leads, then the album played longest
    // ago.
    EXPECT_EQ(ids(shelves.rediscover), (QStringList{"d|d", "b|b", "a|a", "c|c"}));

    // Indexes 0 to 3 are a, b, c and d. The wording shows which date was used for "a": yesterday's
    // would read "Played yesterday".
    const auto albums = flattenDiscoverAlbums(groups);
    // a: summary (a week ago) wins the caption although the shelf used yesterday's date.
    EXPECT_TRUE(discoverAlbumCaption(albums[0], inputs, now).startsWith("Year unknown \u2022 Last played "));
    // b: summary without a date falls back to the desktop history.
    EXPECT_TRUE(discoverAlbumCaption(albums[1], inputs, now).contains("Last played"));
    // c: a summary date that does not parse reads "Never played" even with a desktop date.
    EXPECT_EQ(discoverAlbumCaption(albums[2], inputs, now), "Year unknown \u2022 Never played");
    EXPECT_EQ(discoverAlbumCaption(albums[3], inputs, now), "1990 \u2022 Never played");
}

// Nothing was played, so the year alone decides. "d" to "j" get 2007 down to 2001, and the oldest
// comes first, which gives j to d. That fills seven of eight places, and the last goes to "a", the
// first of the three albums without a year.
TEST_F(BrowseDiscovery, RediscoverShowsEightByYearWithMissingYearsLast)
{
    QStringList names;
    QHash<QString, qint64> years;
    for (int i = 0; i < 10; ++i) {
        names << QString(QChar('a' + i));
        if (i >= 3)
            years.insert(names.last(), 2010 - i);
    }
    const auto shelf = computeDiscoverShelves(library(names, years), {}).rediscover;
    EXPECT_EQ(ids(shelf), (QStringList{"j|j", "i|i", "h|h", "g|g", "f|f", "e|e", "d|d", "a|a"}));
}

TEST_F(BrowseDiscovery, CaptionTable)
{
    // Noon keeps the time 60 seconds earlier on the same calendar day, whatever hour the test runs
    // at.
    const QDateTime now(QDate(2026, 1, 31), QTime(12, 0), Qt::LocalTime);
    // A missing date and one that does not parse read the same. Fractions of a second make a date
    // unreadable here, so the third text counts as never played although it names the same day.
    const std::pair<std::optional<QString>, QString> cases[] = {
        {std::nullopt, "Never played"},
        {QString("not a date"), "Never played"},
        {QString("2026-01-31T10:00:00.5Z"), "Never played"},
        {iso(now.addSecs(-60)), "Played today"},
        {iso(now.addDays(-1)), "Played yesterday"},
        {iso(QDateTime(QDate(2025, 3, 4), QTime(12, 0), Qt::LocalTime)), "Last played Mar 4, 2025"},
    };
    for (const auto& [text, caption] : cases)
        EXPECT_EQ(listeningHistoryCaption(text, now), caption) << text.value_or("none").toStdString();

    const auto albums = flattenDiscoverAlbums(library({"solo"}, {{"solo", 2001}}));
    EXPECT_EQ(albumSubtitle(albums[0]), "2001 \u2022 1 song");
}

TEST_F(BrowseDiscovery, StoredTextsDecodeStrictly)
{
    // An answer of the wrong shape is refused as a whole: an array, or an object with a value that
    // is not a text.
    EXPECT_FALSE(decodeAlbumPlayHistory("[]").has_value());
    EXPECT_FALSE(decodeAlbumPlayHistory("{\"a\":1}").has_value());
    EXPECT_EQ(decodeAlbumPlayHistory("{\"a|b\":\"2026-01-31T08:15:42Z\"}")->value("a|b"), "2026-01-31T08:15:42Z");
    const auto parsed = parseISO8601Date("2026-01-31T09:15:42+01:00");
    ASSERT_TRUE(parsed);
    // Dates are written in UTC, so 09:15:42 at +01:00 comes back as 08:15:42Z.
    EXPECT_EQ(formatISO8601Date(*parsed), "2026-01-31T08:15:42Z");
    EXPECT_EQ(discoverTabRawValue(DiscoverTab::recentlyPlayed), "recentlyPlayed");
    EXPECT_EQ(allDiscoverTabs().size(), 3);
}

// Guards against the comparators and the shelves drifting apart. The data has ties on purpose:
// years repeat, and "c" and "d" share one play date.
TEST_F(BrowseDiscovery, PublicComparatorsAgreeWithTheShelves)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QStringList names;
    QHash<QString, qint64> years;
    for (int i = 0; i < 12; ++i) {
        names << QString(QChar('a' + i));
        // Every third album, a, d, g and j, has no year, which leaves eight with one.
        if (i % 3)
            years.insert(names.last(), 2000 + (i % 4));
    }
    const auto groups = library(names, years);
    DiscoverInputs inputs;
    inputs.recentDiscoveryAlbumIDs = {"e|e", "b|b"};
    inputs.albumPlayHistory = {{"c|c", iso(now.addDays(-3))}, {"d|d", iso(now.addDays(-3))}, {"k|k", iso(now)}};
    const DiscoverShelves shelves = computeDiscoverShelves(groups, inputs);

    // The same ranks that the list of recent ids stands for: its positions, counted from 0.
    QHash<QString, qint64> ranks{{"e|e", 0}, {"b|b", 1}};
    QHash<QString, QDateTime> played;
    for (auto it = inputs.albumPlayHistory.constBegin(); it != inputs.albumPlayHistory.constEnd(); ++it)
        played.insert(it.key(), *parseISO8601Date(it.value()));
    auto sorted = [&](QList<DiscoverAlbum> list, auto before) {
        // A stable sort keeps library order where the comparator sees no difference, and the cut
        // at eight matches the size of a shelf.
        std::stable_sort(list.begin(), list.end(), before);
        return ids(list.mid(0, 8));
    };
    QList<DiscoverAlbum> all = flattenDiscoverAlbums(groups), candidates, withDates;
    for (const auto& a : all) {
        // Repeats the rule by which albums qualify for the shelf. "e" and "b" have both a rank and
        // a year, so the candidates are exactly the eight albums with a year.
        if (ranks.contains(a.id) || a.album.albumYear)
            candidates << a;
        if (played.contains(a.id))
            withDates << a;
    }
    EXPECT_EQ(ids(shelves.recentlyAdded), sorted(candidates, [&](auto& l, auto& r) { return isRecentlyAddedBefore(l, r, ranks); }));
    EXPECT_EQ(ids(shelves.recentlyPlayed), sorted(withDates, [&](auto& l, auto& r) { return isRecentlyPlayedBefore(l, r, played); }));
    EXPECT_EQ(ids(shelves.rediscover), sorted(all, [&](auto& l, auto& r) { return isRediscoverBefore(l, r, played); }));
}
