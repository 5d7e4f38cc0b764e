/*
 * Checks the browsing functions on small track lists built in memory. Most tests pass tracks to
 * groupTracksForBrowser and compare the names, order or signatures of the groups it returns, or
 * hand those groups on to the sidebar or all-artists builders. Others drive path lookup, disc
 * sections, dashboard counts and shuffling directly, often as a table of inputs and expected
 * results. A grouping made from scratch serves as the reference for the incremental engine, which
 * must match it after each edit.
 */
#include "BrowseTestTracks.h"
#include "TestSupport.h"
#include "platform/NameText.h"
#include "browse/BrowseGrouping.h"
#include "browse/BrowseGroupingEngine.h"
#include "browse/DashboardFigures.h"
#include "browse/Discovery.h"
#include "browse/PathUtils.h"
#include "browse/PlayQueues.h"
#include "library/scan/LibraryOrder.h"

#include <QLocale>
#include <QSet>
#include <QTimeZone>
#include <gtest/gtest.h>

using namespace vireo;
using test::track;

namespace {
// Keeps the order of the groups, so comparing the result with a list checks the sorting as well as
// the names.
QStringList artistNames(const QList<ArtistGroup>& groups)
{
    QStringList out;
    for (const auto& g : groups)
        out << g.artist;
    return out;
}
QStringList albumNames(const ArtistGroup& group)
{
    QStringList out;
    for (const auto& a : group.albums)
        out << a.album;
    return out;
}

class BrowseGrouping : public ::testing::Test {
protected:
    // Fixes the default locale, so that code taking its rules from QLocale() gives the same
    // answers whatever the machine's settings are.
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
};
} // namespace

TEST_F(BrowseGrouping, SearchMatchesArtistAlbumTitleOnlyAndBlankSearchKeepsAll)
{
    // "beat" stands in this track's folder but not in its artist, album or title. If the search
    // looked at folders, the queries below would find two artists instead of one.
    LocalTrack inFolder = track("Zed", "Y", "Song");
    inFolder.folder = "beat folder";
    const QList<LocalTrack> tracks{track("The Beatles", "Abbey Road", "Come Together", 1), inFolder};
    EXPECT_EQ(groupTracksForBrowser(tracks, "   "), groupTracksForBrowser(tracks, ""));
    // The three queries differ only in case and outer spaces, so each must leave the same single
    // artist.
    for (const QString q : {"beat", "BEAT", " Beat "}) {
        const auto groups = groupTracksForBrowser(tracks, q);
        ASSERT_EQ(groups.size(), 1) << q.toStdString();
        EXPECT_EQ(groups[0].artist, "The Beatles");
    }
    // Each field alone is enough: the album only, the title only.
    const std::pair<QString, QString> byOneField[] = {{"abbey", "The Beatles"}, {"TOGETHER", "The Beatles"},
                                                      {"son", "Zed"}};
    // Runs each query through the plain filter and through the grouping, so the two are held to
    // the same matching rules. "son" is found only inside "Song", which is why it leads to Zed.
    for (const auto& [q, artist] : byOneField) {
        const QList<LocalTrack> found = filterTracksBySearch(tracks, q);
        ASSERT_EQ(found.size(), 1) << q.toStdString();
        EXPECT_EQ(found[0].artist, artist) << q.toStdString();
        const auto groups = groupTracksForBrowser(tracks, q);
        ASSERT_EQ(groups.size(), 1) << q.toStdString();
        EXPECT_EQ(groups[0].artist, artist) << q.toStdString();
    }
}

TEST_F(BrowseGrouping, ArtistKeysMergeSpellingsAndMostUsedNameWins)
{
    // Four tracks name one band in three spellings: "Beatles" twice, the others once each. Two
    // votes against one make "Beatles" the shown name. The last track has a blank artist and an
    // empty album, and both must come out as "Unknown".
    const QList<LocalTrack> tracks{
        track("The Beatles", "Help", "a", 1), track("the beatles ", "Help", "b", 2),
        track("Beatles", "Help", "c", 3), track("Beatles", "Help", "d", 4),
        track("  ", "", "e", 1),
    };
    const auto groups = groupTracksForBrowser(tracks, "");
    ASSERT_EQ(groups.size(), 2);
    // "Unknown" is expected ahead of "Beatles", although by letter it would come after it.
    EXPECT_EQ(artistNames(groups), (QStringList{"Unknown", "Beatles"}));
    EXPECT_EQ(groups[0].albums[0].album, "Unknown");
    EXPECT_EQ(groups[1].albums.size(), 1);
    // All four spellings must land in one "Help" album; separate artist keys would split these
    // tracks over several groups.
    EXPECT_EQ(groups[1].albums[0].tracks.size(), 4);
}

TEST_F(BrowseGrouping, PreferredDisplayNameTable)
{
    // Repeats in names act as votes: {"b", "b", "a"} gives b two against one, so it wins although
    // a sorts first. The ABBA pair appears in both input orders to show that order has no say: "B"
    // (0x42) comes before "b" (0x62), so "ABBA" wins both times.
    struct Case {
        QStringList names;
        QString expected;
    } cases[] = {
        {{}, "Unknown"},
        {{" ", "\n"}, "Unknown"},
        {{" Abba "}, "Abba"},
        {{"b", "a"}, "a"},           // equal counts: locale order
        {{"b", "b", "a"}, "b"},      // count wins
        {{"Abba", "ABBA"}, "ABBA"},  // case-only tie: fixed by code-point order, every time
        {{"ABBA", "Abba"}, "ABBA"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(preferredDisplayName(c.names), c.expected) << c.names.join(",").toStdString();
}

TEST_F(BrowseGrouping, AlbumYearDurationAndOrder)
{
    QList<LocalTrack> tracks{track("A", "The Wall", "1", 1, 1999), track("A", "The Wall", "2", 2, 2001),
                             track("A", "Animals", "x", 1), track("A", "the final cut", "y", 1)};
    // Only one of the two tracks of The Wall gets a length. The album total must then be the sum
    // of the known lengths, 100, and not go missing because one is absent.
    tracks[0].durationSeconds = 100;
    const auto groups = groupTracksForBrowser(tracks, "");
    ASSERT_EQ(groups.size(), 1);
    // By code points "The Wall" would come before "the final cut", since T is 0x54 and t is 0x74.
    // The expected order shows that case does not decide.
    EXPECT_EQ(albumNames(groups[0]), (QStringList{"Animals", "the final cut", "The Wall"}));
    const AlbumGroup& wall = groups[0].albums[2];
    // 1999 and 2001 occur once each, and the album takes the later one.
    EXPECT_EQ(wall.albumYear, 2001);
    EXPECT_EQ(wall.totalDurationSeconds, 100);
    // With no year or length on its tracks, an album reports no value rather than zero.
    EXPECT_FALSE(groups[0].albums[0].albumYear.has_value());
    EXPECT_FALSE(groups[0].albums[0].totalDurationSeconds.has_value());
}

TEST_F(BrowseGrouping, ArtistSortKeyTable)
{
    // Outer spaces are trimmed first, then a leading "the" in any case goes together with one
    // space. "The  Band" has two spaces, so one stays in the key. "The" alone, "Theatre" and
    // "Them" are left whole because no space follows the article.
    const std::pair<QString, QString> cases[] = {
        {"The", "The"}, {"Theatre", "Theatre"}, {"THE WHO", "WHO"}, {"  The Who  ", "Who"},
        {"The  Band", " Band"}, {"the x", "x"}, {"Them", "Them"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(artistSortKey(in), out) << in.toStdString();
}

TEST_F(BrowseGrouping, AllArtistsGroupOrdersByDisplayNameThenAlbum)
{
    // By code points Z (0x5A) comes before a (0x61), so alpha ahead of Zed shows an order that
    // ignores case. The two albums of alpha go in as Y, X and must come out as X, Y.
    const QList<LocalTrack> tracks{track("Zed", "B", "1"), track("alpha", "Y", "1"), track("alpha", "X", "1")};
    const ArtistGroup all = makeAllArtistsGroup(groupTracksForBrowser(tracks, ""));
    EXPECT_EQ(all.key, "__all_artists__");
    EXPECT_EQ(all.artist, "All");
    EXPECT_EQ(albumNames(all), (QStringList{nameLine({"alpha", "X"}), nameLine({"alpha", "Y"}), nameLine({"Zed", "B"})}));
    // The key is built from the lower-case keys and not the shown names: artist alpha and album X
    // give "alpha|x".
    EXPECT_EQ(all.albums[0].key, "alpha|x");
    EXPECT_TRUE(makeAllArtistsGroup({}).albums.isEmpty());
}

TEST_F(BrowseGrouping, DiscSectionsTable)
{
    // Artist and album are the same for each track made here, so only the disc number and the
    // folder can decide the sections.
    auto onDisc = [](std::optional<qint64> disc, const QString& folder, qint64 number) {
        LocalTrack t = track("A", "B", QString::number(number), number);
        t.discNumber = disc;
        t.folder = folder;
        return t;
    };
    // An empty list still yields one "single" section. Discs sort as numbers: as text "disc-10"
    // would come before "disc-2". A lone disc 2 keeps its own section, and where the disc tag is
    // missing, a folder such as "Album/CD 2" supplies the number.
    struct Case {
        QList<LocalTrack> tracks;
        QStringList ids;
    } cases[] = {
        {{}, {"single"}},
        {{onDisc({}, "", 1), onDisc({}, "Album", 2)}, {"single"}},
        {{onDisc(1, "", 1), onDisc(2, "", 1)}, {"disc-1", "disc-2"}},
        {{onDisc(10, "", 1), onDisc(2, "", 1)}, {"disc-2", "disc-10"}},
        {{onDisc(2, "", 1), onDisc(2, "", 2)}, {"disc-2"}},
        {{onDisc({}, "Album/CD 2", 1), onDisc({}, "Album/CD 1", 1)}, {"disc-1", "disc-2"}},
    };
    for (const auto& c : cases) {
        const auto sections = trackDiscSections(c.tracks);
        QStringList ids;
        for (const auto& s : sections)
            ids << s.id;
        EXPECT_EQ(ids, c.ids);
        if (ids == QStringList{"single"}) {
            EXPECT_FALSE(sections[0].shouldShowHeader);
            EXPECT_TRUE(sections[0].title.isEmpty());
        } else {
            EXPECT_TRUE(sections[0].shouldShowHeader);
            // mid(5) drops the five characters of "disc-", so "disc-10" must be titled "Disc 10".
            EXPECT_EQ(sections[0].title, "Disc " + ids[0].mid(5));
        }
    }
}

TEST_F(BrowseGrouping, SidebarSectionsAndLetters)
{
    // Covers a leading digit, which goes under "#", an accented capital, which goes under E, and a
    // leading "The", which is skipped so that The Beatles are filed under B.
    const QList<LocalTrack> tracks{track("ABBA", "x", "1"), track("The Beatles", "x", "1"),
                                   track("12 Stones", "x", "1"), track("\u00c9dith Piaf", "x", "1"),
                                   track("Bauhaus", "x", "1")};
    const auto sections = buildArtistSidebarSections(groupTracksForBrowser(tracks, ""));
    QStringList letters;
    for (const auto& s : sections)
        letters << s.letter;
    EXPECT_EQ(letters, (QStringList{"#", "A", "B", "E"}));
    EXPECT_EQ(artistNames(sections[2].artists), (QStringList{"Bauhaus", "The Beatles"}));
    const std::pair<QString, QString> letterCases[] = {{"", "#"}, {"   ", "#"}, {"\u00dfar", "#"}, {"zz", "Z"}, {"\u00e9", "E"}};
    for (const auto& [name, letter] : letterCases)
        EXPECT_EQ(artistSectionLetter(name), letter) << name.toStdString();
    EXPECT_TRUE(buildArtistSidebarSections({}).isEmpty());
}

TEST_F(BrowseGrouping, SignaturesSeeWhatThePagesDrawAndNothingElse)
{
    const QList<LocalTrack> base{track("A", "B", "t", 1, 2000), track("A", "B", "u", 2, 2000)};
    const QStringList sig = artistGroupSignature(groupTracksForBrowser(base, ""));
    // Applies one edit to the second track of a fresh copy, regroups and compares signatures.
    // Since base itself is never altered, the edits do not build up and each answer is about one
    // field.
    auto changed = [&](auto edit) {
        QList<LocalTrack> copy = base;
        edit(copy[1]);
        return artistGroupSignature(groupTracksForBrowser(copy, "")) != sig;
    };
    // An edited picture, disc or length must reach the shown pages.
    EXPECT_TRUE(changed([](LocalTrack& t) { t.albumArtURL = "cache:x"; }));
    EXPECT_TRUE(changed([](LocalTrack& t) { t.durationSeconds = 99; }));
    EXPECT_TRUE(changed([](LocalTrack& t) { t.discNumber = 2; }));
    // File size and disc total must leave the signature as it was; otherwise edits to them would
    // look like a change to the pages.
    EXPECT_FALSE(changed([](LocalTrack& t) { t.fileSize = 123456; }));
    EXPECT_FALSE(changed([](LocalTrack& t) { t.discTotal = 4; }));
    EXPECT_TRUE(changed([](LocalTrack& t) { t.title = "v"; }));
    EXPECT_TRUE(changed([](LocalTrack& t) { t.trackNumber = 3; }));
    EXPECT_TRUE(changed([](LocalTrack& t) { t.albumYear = 2001; }));
    // The sidebar row of an artist shows its first album's picture.
    const QList<ArtistGroup> groups = groupTracksForBrowser(base, "");
    // The picture goes on the first track of the artist's only album, so the sidebar signature has
    // to change with it.
    QList<LocalTrack> withArt = base;
    withArt[0].albumArtURL = "cache:y";
    EXPECT_NE(sidebarSectionsSignature(buildArtistSidebarSections(groupTracksForBrowser(withArt, ""))),
              sidebarSectionsSignature(buildArtistSidebarSections(groups)));
    // Separators inside fields cannot make two different titles look alike.
    LocalTrack a = track("A", "B", "x:1");
    // Joined by a plain colon, title "x" and number 1 would run together as "x:1", which is the
    // whole title of the other track.
    LocalTrack b = track("A", "B", "x");
    // With equal URLs, a difference between the signatures has to come from the title and the
    // number.
    b.url = a.url;
    b.trackNumber = 1;
    EXPECT_NE(trackSignature(a), trackSignature(b));
}

TEST_F(BrowseGrouping, IncrementalEngineAlwaysMatchesAFreshGrouping)
{
    // Makes 12 artists with 3 albums of 4 songs, 144 tracks in all.
    QList<LocalTrack> tracks;
    for (int artist = 0; artist < 12; ++artist)
        for (int album = 0; album < 3; ++album)
            for (int n = 1; n <= 4; ++n)
                tracks << track(QStringLiteral("Artist %1").arg(artist), QStringLiteral("Album %1").arg(album),
                                QStringLiteral("Song %1").arg(n), n);
    // The sorted order decides which track each index in the edits below reaches. The list is not
    // sorted again after an edit.
    sortTracksInLibraryOrder(tracks);
    BrowseKeyCache cache;
    // The engine is given the address of the cache, so the cache is declared first and destroyed
    // last.
    BrowseGroupingEngine engine(&cache);
    engine.update(tracks);
    // The first update has no earlier grouping to build on, so it must report a full one.
    EXPECT_FALSE(engine.lastUpdateWasIncremental());

    // The edits run in this order on one list and build on each other: the fourth looks for the
    // "Brand New" artist made by the third and removes it again, so an artist also disappears.
    const std::function<void(QList<LocalTrack>&)> edits[] = {
        [](QList<LocalTrack>& t) { t[5].title = "Renamed"; },
        [](QList<LocalTrack>& t) { t[7].artist = "Artist 3"; },          // moves to another artist
        [](QList<LocalTrack>& t) { t[0].artist = "Brand New"; },         // a new artist appears
        [](QList<LocalTrack>& t) { for (auto& x : t) if (x.artist == "Brand New") x.artist = "Artist 0"; },
        [](QList<LocalTrack>& t) { t[9].album = "Album 2"; },
        [](QList<LocalTrack>& t) { t.removeLast(); },                    // length change
    };
    for (const auto& edit : edits) {
        edit(tracks);
        engine.update(tracks);
        EXPECT_EQ(engine.groups(), groupTracksForBrowser(tracks, ""));
        EXPECT_EQ(engine.signature(), groupingSignature(groupTracksForBrowser(tracks, "")));
        GroupingSignature allSig;
        // The call also fills allSig, which must equal the signature of a list holding just this
        // group.
        const ArtistGroup all = engine.allArtistsGroup(&allSig);
        EXPECT_EQ(all, makeAllArtistsGroup(engine.groups()));
        EXPECT_EQ(allSig, groupingSignature({all}));
    }
}

TEST_F(BrowseGrouping, DashboardFigureTable)
{
    // Takes the track by value, so complete stays unchanged for the next case.
    auto with = [](LocalTrack t, auto edit) { edit(t); return t; };
    // Has an artist, album, number and year but no art and an empty title. Cases built from it
    // therefore count one album without art unless they add some, and the empty title alone does
    // not raise the third figure.
    const LocalTrack complete = track("Artist", "Album", "", 1, 2000);
    // In the rows below, the first figure counts albums and the second those without art. The
    // third becomes 1 when the artist, album, track number or year is missing or a placeholder.
    struct Case {
        const char* what;
        QList<LocalTrack> tracks;
        DashboardStats expected;
    } cases[] = {
        {"empty", {}, {0, 0, 0}},
        {"the/case fold into one album",
         {with(complete, [](auto& t) { t.artist = "The Artist"; }), with(complete, [](auto& t) { t.artist = "artist"; })},
         {1, 1, 0}},
        {"one track with art is enough",
         {complete, with(complete, [](auto& t) { t.albumArtURL = "cache:1"; })}, {1, 0, 0}},
        {"blank art is missing", {with(complete, [](auto& t) { t.albumArtURL = "  "; })}, {1, 1, 0}},
        {"unknown artist any case", {with(complete, [](auto& t) { t.artist = "unknown artist"; })}, {1, 1, 1}},
        {"no track number", {with(complete, [](auto& t) { t.trackNumber.reset(); })}, {1, 1, 1}},
        {"no year", {with(complete, [](auto& t) { t.albumYear.reset(); })}, {1, 1, 1}},
        {"Unknown Album", {with(complete, [](auto& t) { t.album = "UNKNOWN ALBUM"; })}, {1, 1, 1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(computeDashboardStats(c.tracks), c.expected) << c.what;
}

TEST_F(BrowseGrouping, StandardizingPathsTable)
{
    // In absolute paths ".." is resolved and stops at the root, while the relative "a/../b" stays
    // as written. A trailing slash or "/." is dropped, and a leading "~" becomes the home folder.
    const std::pair<QString, QString> cases[] = {
        {"/a/b/c.mp3", "/a/b/c.mp3"},      {"/a//b/./c.mp3", "/a/b/c.mp3"}, {"/a/x/../b/c.mp3", "/a/b/c.mp3"},
        {"/a/b/", "/a/b"},                 {"/..", "/"},                   {"/", "/"},
        {"a/../b", "a/../b"},              {"~/m.mp3", QDir::homePath() + "/m.mp3"},
        {"/a/b/.", "/a/b"},                {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(stringByStandardizingPath(in), out) << in.toStdString();
}

TEST_F(BrowseGrouping, PathMapAndPlaylistResolution)
{
    LocalTrack first = track("A", "B", "one");
    // Standardizes to /m/a.mp3, the path the second track has as written, so the two compete for
    // one key.
    first.url = "/m/x/../a.mp3";
    LocalTrack second = track("A", "B", "two");
    second.url = "/m/a.mp3";
    LocalTrack third = track("A", "B", "three");
    third.url = "/m/c.mp3";
    const auto map = makeTracksByPath({first, second, third});
    EXPECT_EQ(trackForPath("/m/a.mp3", map)->title, "two");      // later track wins the shared key
    EXPECT_EQ(trackForPath("/m/x/../a.mp3", map)->title, "one"); // own key still finds it
    const QStringList paths{"/m/./c.mp3", "/m/gone.mp3", "/m//a.mp3"};
    QStringList titles;
    for (const auto& t : resolvedPlaylistTracks(paths, map, {}))
        titles << t.title;
    // The result follows the playlist and not the library, so "three" comes before "two". The path
    // with no track is left out without leaving a gap.
    EXPECT_EQ(titles, (QStringList{"three", "two"}));
    // Before the map exists a temporary one serves; an empty library resolves nothing.
    EXPECT_EQ(resolvedPlaylistTracks(paths, {}, {third}).size(), 1);
    EXPECT_TRUE(resolvedPlaylistTracks(paths, {}, {}).isEmpty());
}

TEST_F(BrowseGrouping, ShuffleKeepsEveryTrackOnce)
{
    const QList<LocalTrack> one{track("A", "B", "1")};
    // A list of one has a single possible order, so it can be compared exactly. For the twenty
    // below only the content is checked.
    EXPECT_EQ(shuffledTracks(one), one);
    QList<LocalTrack> twenty;
    for (int i = 0; i < 20; ++i)
        twenty << track("A", "B", QString::number(i));
    const auto shuffled = shuffledTracks(twenty);
    ASSERT_EQ(shuffled.size(), 20);
    QSet<QString> urls;
    for (const auto& t : shuffled)
        urls.insert(t.url);
    // Twenty entries with twenty different URLs mean that no track was dropped or repeated.
    EXPECT_EQ(urls.size(), 20);
    // The result must be strictly below the bound: a bound of 1 leaves only 0. 7 is not a power of
    // two, and 1ull << 63 is the largest one that quint64 holds.
    for (quint64 bound : {1ull, 2ull, 7ull, 1ull << 63})
        EXPECT_LT(secureRandomBelow(bound), bound);
}

TEST_F(BrowseGrouping, OrdersTheCollationLeavesOpenDoNotDependOnInputOrder)
{
    // Full-width and plain letters collate the same but give different artist keys.
    const LocalTrack wide = track("\uff42\uff45\uff41\uff54", "x", "1");
    const LocalTrack plain = track("beat", "x", "1");
    // The same two tracks go in both ways round. A stable sort on collation alone would leave the
    // tied names in input order, so equal results need a further rule to break the tie.
    const auto forward = groupTracksForBrowser({wide, plain}, "");
    const auto backward = groupTracksForBrowser({plain, wide}, "");
    ASSERT_EQ(forward.size(), 2);
    EXPECT_EQ(artistNames(forward), artistNames(backward));
    EXPECT_EQ(buildArtistSidebarSections(forward), buildArtistSidebarSections(backward));
}
