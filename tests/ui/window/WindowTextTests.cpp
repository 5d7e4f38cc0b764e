/*
 * Checks the functions that turn library and dashboard state into what the window shows:
 * durations, counts, disc sections, sidebar letters, selection, page routing, health messages and
 * panel widths. The inputs are plain values built in memory by two small helpers or in tables, so
 * no window, server or scan is started. Tables cover functions that map one input to one answer.
 * The health and status tests instead keep one inputs object and change it step by step, so their
 * statements depend on the order they stand in.
 */
#include "browse/BrowseGrouping.h"
#include "ui/window/PanelTypes.h"
#include "ui/window/WindowText.h"

#include <gtest/gtest.h>

using namespace vireo;

namespace {

// Artist and album are the same for every song made here, so tests can tell songs apart only by
// title, disc, number and folder. An absent disc or number is passed as an empty optional, which
// is different from 0.
LocalTrack song(const QString& title, std::optional<qint64> disc, std::optional<qint64> number,
                const QString& folder = QString())
{
    LocalTrack t;
    t.artist = QStringLiteral("A");
    t.album = QStringLiteral("B");
    t.title = title;
    t.discNumber = disc;
    t.trackNumber = number;
    t.folder = folder;
    // The folder goes into the path as well as into its own field: folder "Album/CD2" and title
    // "a" give "/m/Album/CD2/a.mp3". With no folder the path has a double slash, "/m//a.mp3".
    t.url = QStringLiteral("/m/") + folder + QLatin1Char('/') + title + QStringLiteral(".mp3");
    return t;
}

// The key doubles as the display name, so a test that depends on the name must set artist itself
// afterwards. The albums hold no tracks, year or duration.
ArtistGroup group(const QString& key, int albums = 1)
{
    ArtistGroup g{key, key, {}};
    for (int i = 0; i < albums; ++i)
        g.albums.append(AlbumGroup{QStringLiteral("album%1").arg(i), QStringLiteral("Album"), {}, {}, {}});
    return g;
}

} // namespace

TEST(WindowText, DurationsOfAlbumsAndSongs)
{
    // Hours appear from 3600 seconds on, and the minutes are then padded to two digits: 3725 is 1
    // hour, 2 minutes and 5 seconds, giving "1:02:05", while 2825 is 47 minutes and 5 seconds,
    // giving "47:05".
    struct Case {
        qint64 seconds;
        const char* album;
    } cases[] = {{0, "0:00"}, {59, "0:59"}, {2825, "47:05"}, {3600, "1:00:00"}, {3725, "1:02:05"}};
    for (const Case& c : cases)
        EXPECT_EQ(formatDurationText(c.seconds), QString::fromUtf8(c.album)) << c.seconds;

    // A song row has no hours field and shows "--:--" below one second.
    EXPECT_EQ(trackDurationText(std::nullopt), QStringLiteral("--:--"));
    EXPECT_EQ(trackDurationText(0), QStringLiteral("--:--"));
    EXPECT_EQ(trackDurationText(-5), QStringLiteral("--:--"));
    EXPECT_EQ(trackDurationText(1), QStringLiteral("0:01"));
    EXPECT_EQ(trackDurationText(59), QStringLiteral("0:59"));
    // Minutes run on past 59: 3725 / 60 is 62 with 5 left over, where the album form above gives
    // "1:02:05".
    EXPECT_EQ(trackDurationText(3725), QStringLiteral("62:05"));
}

TEST(WindowText, AlbumDetailAndArtistCounts)
{
    // Year and total duration start out unset, and an unset part leaves out its bullet too, so
    // only the song count remains.
    AlbumGroup album{QStringLiteral("k"), QStringLiteral("K"), {}, {}, {song(QStringLiteral("x"), {}, {})}};
    EXPECT_EQ(albumDetailLine(album), QStringLiteral("1 song"));
    album.albumYear = 1999;
    // A total of zero is still a known value and is printed as "0:00"; only an unset total drops
    // out of the line. Song rows differ, since there zero becomes the placeholder.
    album.totalDurationSeconds = 0;
    EXPECT_EQ(albumDetailLine(album), QStringLiteral("1 song \u2022 1999 \u2022 0:00"));
    album.albumYear.reset();
    album.totalDurationSeconds = 3725;
    EXPECT_EQ(albumDetailLine(album), QStringLiteral("1 song \u2022 1:02:05"));
    album.tracks.append(song(QStringLiteral("y"), {}, {}));
    EXPECT_EQ(albumDetailLine(album), QStringLiteral("2 songs \u2022 1:02:05"));
    album.tracks.clear();
    album.totalDurationSeconds.reset();
    EXPECT_EQ(albumDetailLine(album), QStringLiteral("0 songs"));

    // Each noun takes its plural from its own number, so one line can mix the two forms. Zero
    // counts as plural.
    EXPECT_EQ(artistCountsLine(1, 12), QStringLiteral("1 album, 12 songs"));
    EXPECT_EQ(artistCountsLine(3, 1), QStringLiteral("3 albums, 1 song"));
    EXPECT_EQ(artistCountsLine(0, 0), QStringLiteral("0 albums, 0 songs"));
}

TEST(WindowText, DiscSections)
{
    // No disc information anywhere: one headerless section in the given order.
    auto single = makeDiscSections({song(QStringLiteral("b"), {}, 2), song(QStringLiteral("a"), {}, 1)});
    // The fatal form of the check ends the test here if the size is wrong, before the indexing
    // below could run past the end of the list.
    ASSERT_EQ(single.size(), 1);
    EXPECT_EQ(single[0].id, QStringLiteral("single"));
    EXPECT_FALSE(single[0].shouldShowHeader);
    EXPECT_EQ(single[0].tracks[0].title, QStringLiteral("b"));

    // Discs 2 then 1 in album order: sections in ascending disc order, each in library order.
    auto two = makeDiscSections({song(QStringLiteral("d2t2"), 2, 2), song(QStringLiteral("d2t1"), 2, 1),
                                 song(QStringLiteral("d1t1"), 1, 1)});
    ASSERT_EQ(two.size(), 2);
    EXPECT_EQ(two[0].id, QStringLiteral("disc-1"));
    EXPECT_EQ(two[0].title, QStringLiteral("Disc 1"));
    EXPECT_TRUE(two[1].shouldShowHeader);
    // Songs within a disc are put in order: d2t2 was passed in before d2t1, yet d2t1 comes first.
    // The headerless case above keeps "b" (track 2) ahead of "a" (track 1), exactly as given.
    EXPECT_EQ(two[1].tracks[0].title, QStringLiteral("d2t1"));

    // All on disc 2: one headed section; discs 0 and 1: two sections.
    auto onlyTwo = makeDiscSections({song(QStringLiteral("x"), 2, 1)});
    ASSERT_EQ(onlyTwo.size(), 1);
    // The title carries the disc's own number, not the section's position, so a lone disc 2 is not
    // renamed to "Disc 1".
    EXPECT_EQ(onlyTwo[0].title, QStringLiteral("Disc 2"));
    // Disc 0 is a number like the others here and is not folded into disc 1.
    EXPECT_EQ(makeDiscSections({song(QStringLiteral("x"), 0, 1), song(QStringLiteral("y"), 1, 1)}).size(), 2);

    // Folders name the discs when tags do not; no information at all counts as disc 1.
    auto byFolder = makeDiscSections({song(QStringLiteral("a"), {}, 1, QStringLiteral("Album/CD2")),
                                      song(QStringLiteral("b"), {}, 1, QStringLiteral("Album"))});
    ASSERT_EQ(byFolder.size(), 2);
    // Song "a" gets disc 2 from its CD2 folder and "b" falls back to disc 1, so "b" moves to the
    // front although it was passed in second.
    EXPECT_EQ(byFolder[0].tracks[0].title, QStringLiteral("b"));
    EXPECT_EQ(byFolder[1].id, QStringLiteral("disc-2"));

    // An album without songs: one empty unheaded section.
    auto empty = makeDiscSections({});
    ASSERT_EQ(empty.size(), 1);
    EXPECT_TRUE(empty[0].tracks.isEmpty());
}

TEST(WindowText, SidebarLettersTakeTheFirstGrapheme)
{
    // Some literals are split in two because a hex escape takes in every hex digit that follows:
    // without the break, the "be" of "ber" would be read as part of the escape. The table also
    // shows that a leading "The" is skipped, that an accented U files under "U", and that blank
    // names and names starting with a digit or punctuation go under "#".
    struct Case {
        const char* name;
        const char* letter;
    } cases[] = {
        {"Alder", "A"},        {"The Birch Trio", "B"}, {"42 Nights", "#"}, {"\xC3\x9C" "ber Alles", "U"},
        {"", "#"},             {"   ", "#"},            {"!Bang", "#"},     {"\xC3\x9F" "and", "#"},
        {"zed", "Z"},          {"\xEF\xAC\x81" "re", "#"}, // the ligature upper-cases to two letters
        {"\xF0\x9F\x8E\xB8 Riff", "#"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(artistSectionLetter(QString::fromUtf8(c.name)), QString::fromUtf8(c.letter)) << c.name;
    // Marks are folded away with the diacritics; a joiner the key keeps makes the first
    // character more than a plain letter.
    EXPECT_EQ(artistSectionLetter(QStringLiteral("A\u20DD Band")), QStringLiteral("A"));
    EXPECT_EQ(artistSectionLetter(QStringLiteral("A\u200D\U0001F3B8 Band")), QStringLiteral("#"));

    const QList<ArtistGroup> groups{group(QStringLiteral("alder")), group(QStringLiteral("42 nights"))};
    QList<ArtistGroup> named = groups;
    named[0].artist = QStringLiteral("Alder");
    named[1].artist = QStringLiteral("42 Nights");
    const auto sections = buildArtistSidebarSections(named);
    ASSERT_EQ(sections.size(), 2);
    // The "#" section leads although Alder comes first in the input, so the sections are sorted
    // and do not follow the order of the groups.
    EXPECT_EQ(sections[0].letter, QStringLiteral("#"));
}

TEST(WindowText, SelectionRepair)
{
    // Page keys and prefixed tag or playlist keys come back unchanged, even when the tag or
    // playlist does not exist. An unknown artist key is replaced by the first group, "gone"
    // becoming "alder", but only when there are groups; with an empty list it is kept. An empty
    // key leads to the discover page either way.
    const QList<ArtistGroup> groups{group(QStringLiteral("alder")), group(QStringLiteral("birch"))};
    struct Case {
        const char* key;
        bool withGroups;
        const char* expected;
    } cases[] = {
        {"", false, "__discover__"},           {"", true, "__discover__"},
        {"__home__", false, "__home__"},       {"gone", false, "gone"},
        {"gone", true, "alder"},               {"birch", true, "birch"},
        {"__tags__", true, "__tags__"},        {"__tag__missing", true, "__tag__missing"},
        {"__playlist__x", true, "__playlist__x"}, {"__all_artists__", true, "__all_artists__"},
        {"__playlists__", true, "__playlists__"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(validSelectionKey(QString::fromUtf8(c.key), c.withGroups ? groups : QList<ArtistGroup>{}),
                  QString::fromUtf8(c.expected))
            << c.key << " " << c.withGroups;
}

TEST(WindowText, PageRouter)
{
    const QList<ArtistGroup> groups{group(QStringLiteral("alder")), group(QStringLiteral("birch"))};
    const QList<ArtistGroup> none;
    // The id is what follows the prefix in a selection key, so "__tag__t1" finds this entry and
    // "__tag__gone" finds none.
    const QList<AlbumTagCollection> tags{{QStringLiteral("t1"), QStringLiteral("Jazz"), {}}};
    const QList<TrackPlaylist> playlists{{QStringLiteral("p1"), QStringLiteral("Road"), {}}};
    // Search outranks the selected key as soon as either the typed or the debounced text holds
    // more than whitespace. A tag or playlist key that finds nothing is treated like an unknown
    // artist: the artist page if there are groups, the no-artist page if not.
    struct Case {
        const char* search;
        const char* debounced;
        const char* key;
        bool withGroups;
        DetailPage page;
    } cases[] = {
        {"x", "", "__home__", true, DetailPage::search},
        {"", "x", "__home__", true, DetailPage::search},
        {"  \n", " ", "__home__", true, DetailPage::home},
        {"", "", "__discover__", false, DetailPage::discover},
        {"", "", "__all_artists__", true, DetailPage::allArtists},
        {"", "", "__tags__", true, DetailPage::tags},
        {"", "", "__playlists__", true, DetailPage::playlists},
        {"", "", "__tag__t1", true, DetailPage::tag},
        {"", "", "__tag__gone", true, DetailPage::artist},
        {"", "", "__playlist__p1", true, DetailPage::playlist},
        {"", "", "__playlist__gone", false, DetailPage::noArtist},
        {"", "", "", true, DetailPage::artist},
        {"", "", "birch", true, DetailPage::artist},
        {"", "", "nobody", false, DetailPage::noArtist},
    };
    for (const Case& c : cases) {
        DetailRouteInputs in;
        in.searchText = QString::fromUtf8(c.search);
        in.debouncedSearchText = QString::fromUtf8(c.debounced);
        in.selectedArtistKey = QString::fromUtf8(c.key);
        // The inputs hold pointers to these lists, so the lists are declared outside the loop and
        // must outlive the call that resolves the page.
        in.albumTags = &tags;
        in.playlists = &playlists;
        in.groups = c.withGroups ? &groups : &none;
        EXPECT_EQ(detailPageName(resolveDetailPage(in)), detailPageName(c.page)) << c.key;
    }
    EXPECT_EQ(selectedArtistGroup(QStringLiteral("birch"), groups)->key, QStringLiteral("birch"));
    // An unknown key falls back to the first group, which is why the result can be dereferenced
    // here. Only the empty list below gives no group.
    EXPECT_EQ(selectedArtistGroup(QStringLiteral("gone"), groups)->key, QStringLiteral("alder"));
    EXPECT_FALSE(selectedArtistGroup(QStringLiteral("x"), none));
    // "__playlist__" ids never resolve as tags and the reverse.
    EXPECT_FALSE(selectedAlbumTag(QStringLiteral("__playlist__t1"), tags));
    // Under the all-artists page the album id already names its artist and passes through as it
    // is; on a single artist's page the artist key is put in front with a bar.
    EXPECT_EQ(artistPageAlbumID(QStringLiteral("__all_artists__"), QStringLiteral("a|b")), QStringLiteral("a|b"));
    EXPECT_EQ(artistPageAlbumID(QStringLiteral("a"), QStringLiteral("b")), QStringLiteral("a|b"));
}

TEST(WindowText, HealthRulesInOrder)
{
    // The first rule that matches decides the message. Each step below clears the condition just
    // tested so that the next rule can show, and moving a step would change which message is
    // expected. At the start both the folder and the server address are missing, and the folder
    // message wins.
    DashboardInputs in;
    in.selectedFolder = std::nullopt;
    in.hasBaseURL = false;
    EXPECT_EQ(libraryHealthSummary(in).message, QStringLiteral("Choose a music folder to bring your Vireo library online."));
    EXPECT_FALSE(libraryHealthSummary(in).isHealthy);

    in.selectedFolder = QStringLiteral("/music/Library");
    EXPECT_EQ(libraryHealthSummary(in).message, QStringLiteral("The local library server is not reachable right now."));

    // The cloud messages need streaming to be enabled, which this test leaves at its default until
    // after the loop.
    in.hasBaseURL = true;
    struct Cloud {
        CloudTunnelStatus status;
        const char* message;
    } clouds[] = {
        {CloudTunnelStatus::reconnecting, "Your library is available locally. Vireo Cloud is reconnecting."},
        {CloudTunnelStatus::connecting, "Your library is available locally. Vireo Cloud is connecting."},
        {CloudTunnelStatus::disabled, "Your library is available locally. Vireo Cloud is off."},
        {CloudTunnelStatus::disconnected, "Your library is available locally. Vireo Cloud is disconnected."},
    };
    for (const Cloud& c : clouds) {
        in.tunnelStatus = c.status;
        EXPECT_EQ(libraryHealthSummary(in).message, QString::fromUtf8(c.message));
        EXPECT_FALSE(libraryHealthSummary(in).isHealthy);
    }

    // The loop leaves the tunnel disconnected, and that status is ignored once streaming is off.
    in.cloudStreamingEnabled = false; // rule 3 never applies
    in.stats.incompleteMetadataTrackCount = 1;
    EXPECT_TRUE(libraryHealthSummary(in).isHealthy);
    EXPECT_EQ(libraryHealthSummary(in).message,
              QStringLiteral("Your library is online. Some metadata or artwork could still be polished."));
    // Cleared so that the missing artwork alone has to bring up the same message.
    in.stats.incompleteMetadataTrackCount = 0;
    in.stats.missingArtworkAlbumCount = 2; // complete tags, only artwork missing
    EXPECT_TRUE(libraryHealthSummary(in).isHealthy);
    EXPECT_EQ(libraryHealthSummary(in).message,
              QStringLiteral("Your library is online. Some metadata or artwork could still be polished."));
    in.stats.missingArtworkAlbumCount = 0;
    EXPECT_EQ(libraryHealthSummary(in).message,
              QStringLiteral("Everything looks healthy. Your library is ready for Mac, iOS, and Vireo Cloud."));

    EXPECT_EQ(libraryDisplayName(QStringLiteral("  ")), QStringLiteral("My Library"));
    EXPECT_EQ(libraryDisplayName(QStringLiteral(" Home\n")), QStringLiteral("Home"));
}

TEST(WindowText, StatusCardsAndHealthRows)
{
    // Locale and current time are passed in, so the expected separators and the choice between
    // time and date do not depend on the machine running the test.
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QDateTime now(QDate(2026, 3, 10), QTime(15, 0));
    DashboardInputs in;
    in.trackCount = 1234;
    in.stats.albumCount = 1;
    auto cards = dashboardStatusCards(in, now, english);
    // Cards are checked by position, so reordering them breaks these expectations even if their
    // texts stay the same.
    ASSERT_EQ(cards.size(), 6);
    EXPECT_EQ(cards[0].value, QStringLiteral("Not selected"));
    EXPECT_EQ(cards[0].detail, QStringLiteral("Choose a music folder"));
    EXPECT_EQ(cards[0].accent, QStringLiteral("orange"));
    EXPECT_EQ(cards[1].value, QStringLiteral("Disconnected"));
    EXPECT_EQ(cards[1].accent, QStringLiteral("red"));
    EXPECT_EQ(cards[2].detail, QStringLiteral("devices recently connected"));
    EXPECT_EQ(cards[3].detail, QStringLiteral("active streams"));
    EXPECT_EQ(cards[3].accent, QStringLiteral("grey"));
    EXPECT_EQ(cards[4].value, QStringLiteral("Never"));
    EXPECT_EQ(cards[4].accent, QStringLiteral("orange"));
    EXPECT_EQ(cards[4].detail, QStringLiteral("Library snapshot"));
    EXPECT_EQ(cards[5].value, QStringLiteral("1,234 tracks"));
    EXPECT_EQ(cards[5].detail, QStringLiteral("1 album"));

    // The trailing slash is deliberate input: the card's detail must still be the last folder
    // name, "Music", and not an empty string.
    in.selectedFolder = QStringLiteral("/home/me/Music/");
    in.cloudStreamingEnabled = false;
    in.tunnelStatus = CloudTunnelStatus::disabled;
    in.connectedDeviceCount = 1;
    in.activeListenerCount = 1;
    in.isScanning = true;
    // While a scan runs, its progress message takes the place of "Library snapshot" in the card's
    // detail, and the value goes on showing when the last scan finished.
    in.scanProgressMessage = QStringLiteral("Reading tags");
    in.lastScanCompletedAt = QDateTime(QDate(2026, 3, 10), QTime(9, 5));
    in.trackCount = 1;
    cards = dashboardStatusCards(in, now, english);
    EXPECT_EQ(cards[0].value, QStringLiteral("Online"));
    EXPECT_EQ(cards[0].detail, QStringLiteral("Music"));
    EXPECT_EQ(cards[1].value, QStringLiteral("Off"));
    EXPECT_EQ(cards[1].detail, QStringLiteral("Cloud streaming disabled"));
    EXPECT_EQ(cards[1].accent, QStringLiteral("grey"));
    EXPECT_EQ(cards[2].detail, QStringLiteral("device recently connected"));
    EXPECT_EQ(cards[3].detail, QStringLiteral("active stream"));
    EXPECT_EQ(cards[3].accent, QStringLiteral("teal"));
    // The expected text is built with the same locale call because the exact short time format
    // comes from Qt's locale data, which can differ between Qt releases.
    EXPECT_EQ(cards[4].value, english.toString(QTime(9, 5), QLocale::ShortFormat)); // today: the time only
    EXPECT_EQ(cards[4].detail, QStringLiteral("Reading tags"));
    EXPECT_EQ(cards[5].value, QStringLiteral("1 track"));

    // Yesterday: the date only.
    EXPECT_FALSE(lastScanText(QDateTime(QDate(2026, 3, 9), QTime(23, 0)), now, english).contains(QLatin1Char(':')));

    auto rows = connectionHealthRows(in, english);
    ASSERT_EQ(rows.size(), 4);
    EXPECT_EQ(rows[0].value, QStringLiteral("Offline"));
    EXPECT_FALSE(rows[0].isGood);
    EXPECT_EQ(rows[1].value, QStringLiteral("Disabled"));
    // Cloud streaming that is switched off counts as good, whereas a tunnel that is enabled but
    // still connecting, as below, does not.
    EXPECT_TRUE(rows[1].isGood);
    EXPECT_EQ(rows[2].value, QStringLiteral("Looks clean"));
    // The two counts are 1 and 2500 here and 2 and 1 further down, so both rows are seen in
    // singular and plural. The verb changes as well: "1 track needs" but "2 tracks need".
    in.stats.incompleteMetadataTrackCount = 1;
    in.stats.missingArtworkAlbumCount = 2500;
    in.cloudStreamingEnabled = true;
    in.tunnelStatus = CloudTunnelStatus::connecting;
    // The rows are a snapshot of the inputs, so they have to be built again after each change.
    rows = connectionHealthRows(in, english);
    EXPECT_EQ(rows[1].value, QStringLiteral("Connecting"));
    EXPECT_FALSE(rows[1].isGood);
    EXPECT_EQ(rows[2].value, QStringLiteral("1 track needs attention"));
    EXPECT_EQ(rows[3].value, QStringLiteral("2,500 albums missing artwork"));
    EXPECT_FALSE(rows[3].isGood);
    in.stats.incompleteMetadataTrackCount = 2;
    in.stats.missingArtworkAlbumCount = 1;
    rows = connectionHealthRows(in, english);
    EXPECT_EQ(rows[2].value, QStringLiteral("2 tracks need attention"));
    EXPECT_EQ(rows[3].value, QStringLiteral("1 album missing artwork"));
}

TEST(WindowText, DiscoverShelfWidth)
{
    // The expected widths fit a limit of the window width less 32, but at least 280, and a content
    // width of 162 per item plus 16, but at least 260, with the smaller one winning. The fullest
    // shelf sets the item count, wherever it stands: 8 items need 8 * 162 + 16 = 1312, which fits
    // in 2000 but is cut to 568 in a 600 wide window. One item would need 178 and gets 260. When
    // all shelves are empty the limit itself is used, so 1000 gives 968.
    struct Case {
        QList<qsizetype> counts;
        double width;
        double expected;
    } cases[] = {
        {{0, 0, 0}, 1000, 968},     {{0, 0, 0}, 100, 280},   {{1, 0, 0}, 2000, 260}, {{2, 1, 0}, 2000, 340},
        {{8, 3, 0}, 2000, 1312},    {{0, 3, 8}, 2000, 1312}, {{8, 3, 0}, 600, 568},  {{8, 3, 0}, 200, 280},
        {{}, 500, 468},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(discoverShelfWidth(c.counts, c.width), c.expected) << c.width;
    ASSERT_EQ(discoverShelfInfos().size(), 3);
    EXPECT_EQ(discoverShelfInfos()[1].emptyMessage, QStringLiteral("Play a few albums and they will show up here."));
}

TEST(WindowText, PanelsAndOnboarding)
{
    EXPECT_EQ(sidePanelWidth(SidePanel::settings), 370);
    EXPECT_EQ(sidePanelWidth(SidePanel::createCollection), 370);
    EXPECT_EQ(sidePanelWidth(SidePanel::editAlbum), 300);
    EXPECT_EQ(sidePanelFromName(QStringLiteral("fixArtwork")), SidePanel::fixArtwork);
    // A name that matches no panel gives an empty result, so callers have to check it before use.
    EXPECT_FALSE(sidePanelFromName(QString()));
    EXPECT_TRUE(libraryFolderRequiredDescription(QString()).startsWith(QStringLiteral("\n\nThe first time")));
    // The separator follows the locale passed in: points for German here, commas for the English
    // counts on the dashboard.
    EXPECT_EQ(localeGrouped(1234567, QLocale(QLocale::German, QLocale::Germany)), QStringLiteral("1.234.567"));
}
