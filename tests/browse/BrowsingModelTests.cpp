/*
 * Drives the browsing model through its two ways of refreshing and checks what it shows and which
 * signals it sends. Publishing tracks or typing a search leads to a later refresh that arrives
 * through the event loop, so those tests wait on signal spies; replacing the tracks and refreshing
 * directly is finished when the call returns. Small cases state their results outright, while
 * large ones compare the model with the plain grouping functions run on the same tracks. Large
 * libraries keep the worker busy long enough for requests to overlap, and a quiet wait after a
 * refresh shows that no stale result follows it.
 */
#include "BrowseTestTracks.h"
#include "TestSupport.h"
#include "browse/BrowsingModel.h"
#include "browse/DashboardFigures.h"
#include "library/pipeline/RecentDiscovery.h"
#include "platform/UserDefaults.h"

#include <QElapsedTimer>
#include <QLocale>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>

using namespace vireo;
using test::track;

namespace {

// Starts each test with a model whose first regroup of the four-track library has already landed,
// so a spy made in a test does not count that refresh. Other work begun by the publication, such
// as the dashboard figures, may still be running.
class BrowseModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Fixed so that text and order that depend on the locale do not vary with the machine.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        test::freshDataHome();
        model = std::make_unique<BrowsingModel>();
        // Tests pick these by index: 0 and 1 are the two songs of ABBA's Arrival, 2 is the Beatles
        // track, and 3 is the Bauhaus one, which has no year. That makes three artists with one
        // album each.
        library = {track("ABBA", "Arrival", "Dancing Queen", 1, 1976), track("ABBA", "Arrival", "Money", 2, 1976),
                   track("The Beatles", "Help", "Yesterday", 1, 1965), track("Bauhaus", "Mask", "Hollow Hills", 1)};
        model->handleTracksPublished(library);
        // Attaching the spy after the publication loses nothing, because the refresh is not
        // delivered inside that call.
        QSignalSpy refreshed(model.get(), &BrowsingModel::libraryCachesRefreshed);
        ASSERT_TRUE(refreshed.wait(1000));
    }
    // Held by pointer so that a test can destroy the model in the middle of its work.
    std::unique_ptr<BrowsingModel> model;
    QList<LocalTrack> library;
};

QStringList artists(const QList<ArtistGroup>& groups)
{
    QStringList out;
    for (const auto& g : groups)
        out << g.artist;
    return out;
}

} // namespace

TEST_F(BrowseModel, TypingIsDebouncedIntoOneRefreshThatLandsOnAllArtists)
{
    QSignalSpy refreshed(model.get(), &BrowsingModel::libraryCachesRefreshed);
    QElapsedTimer clock;
    for (const QString text : {"b", "be", "bea"}) {
        model->setSearchText(text);
        // Restarted at each key, so the time checked below runs from the last one.
        clock.start();
        QTest::qWait(60);
    }
    // About 180 ms have passed since the first key with no refresh, so each new key must have put
    // the refresh off again.
    EXPECT_EQ(refreshed.count(), 0);
    ASSERT_TRUE(refreshed.wait(1000));
    // The elapsed time includes the 60 ms wait after the last key.
    EXPECT_GE(clock.elapsed(), 179);
    // Long enough for a second refresh to show itself if one of the earlier keys had left one
    // behind.
    QTest::qWait(250);
    EXPECT_EQ(refreshed.count(), 1);
    EXPECT_EQ(model->debouncedSearchText(), "bea");
    EXPECT_EQ(model->selectedArtistKey(), "__all_artists__");
    EXPECT_EQ(artists(model->groupedTracks()), QStringList{"The Beatles"});
    EXPECT_EQ(model->allArtistsGroup().albums.size(), 1);
    // Shelves keep showing the whole library during a search.
    EXPECT_EQ(model->rediscoverAlbums().size(), 3);

    // Deleting quickly ends in one unfiltered refresh and leaves the selection alone.
    model->setSelectedArtistKey("abba");
    refreshed.clear();
    for (const QString text : {"be", "b", ""}) {
        model->setSearchText(text);
        QTest::qWait(40);
    }
    ASSERT_TRUE(refreshed.wait(1000));
    QTest::qWait(250);
    EXPECT_EQ(refreshed.count(), 1);
    EXPECT_EQ(model->groupedTracks().size(), 3);
    // A search that is not empty would have moved the selection to the all-artists page, as "bea"
    // did. Staying on "abba" shows that neither "be" nor "b" was applied on its own.
    EXPECT_EQ(model->selectedArtistKey(), "abba");
}

TEST_F(BrowseModel, PublicationDropsAPendingDebounceAndRegroupsAtOnce)
{
    QSignalSpy refreshed(model.get(), &BrowsingModel::libraryCachesRefreshed);
    model->setSelectedArtistKey("__discover__");
    model->setSearchText("abba");
    // Short enough that the search is still waiting for its debounce when the tracks are
    // published.
    QTest::qWait(30);
    QElapsedTimer clock;
    clock.start();
    model->handleTracksPublished(library);
    EXPECT_EQ(refreshed.count(), 0); // not synchronous
    ASSERT_TRUE(refreshed.wait(1000));
    EXPECT_LT(clock.elapsed(), 150); // well before a debounce would have fired
    // The publication takes over the typed text at once, so its single regroup is already
    // filtered.
    EXPECT_EQ(model->debouncedSearchText(), "abba");
    EXPECT_EQ(artists(model->groupedTracks()), QStringList{"ABBA"});
    QTest::qWait(250);
    // Still one after the debounce would have run out: the publication cancelled it.
    EXPECT_EQ(refreshed.count(), 1);
    // A search applied along with a publication leaves the selection alone, unlike one applied by
    // its own debounce.
    EXPECT_EQ(model->selectedArtistKey(), "__discover__");
}

// The spies are not cleared between the steps, so each expected count is the running total.
TEST_F(BrowseModel, OnlyChangedSignaturesReplaceShownLists)
{
    QSignalSpy groups(model.get(), &BrowsingModel::groupedTracksChanged);
    QSignalSpy all(model.get(), &BrowsingModel::allArtistsGroupChanged);
    QSignalSpy sections(model.get(), &BrowsingModel::artistSidebarSectionsChanged);
    QSignalSpy refreshed(model.get(), &BrowsingModel::libraryCachesRefreshed);

    // Fields no page draws replace nothing.
    QList<LocalTrack> unseen = library;
    unseen[0].fileSize = 123456;
    unseen[1].discTotal = 3;
    model->replaceTracks(unseen);
    // This refresh is synchronous, so the counts can be read on the next line without waiting.
    model->refreshLibraryCaches();
    EXPECT_EQ(groups.count(), 0);
    EXPECT_EQ(all.count(), 0);
    EXPECT_EQ(sections.count(), 0);
    // The refresh itself is announced even when it replaces none of the lists.
    EXPECT_EQ(refreshed.count(), 1);

    // A new picture on the first album shows on its page and in its artist's sidebar row.
    QList<LocalTrack> art = unseen;
    art[0].albumArtURL = "cache:1";
    model->replaceTracks(art);
    model->refreshLibraryCaches();
    EXPECT_EQ(groups.count(), 1);
    EXPECT_EQ(all.count(), 1);
    EXPECT_EQ(sections.count(), 1);
    EXPECT_EQ(model->groupedTracks()[0].albums[0].tracks[0].albumArtURL, std::optional<QString>("cache:1"));

    QList<LocalTrack> renamed = art;
    renamed[1].title = "Money, Money, Money";
    model->replaceTracks(renamed);
    model->refreshLibraryCaches();
    // The new title raises the totals from 1 to 2 for the two lists that hold tracks.
    EXPECT_EQ(groups.count(), 2);
    EXPECT_EQ(all.count(), 2);
    EXPECT_EQ(sections.count(), 1); // same artists, names and pictures
    EXPECT_EQ(model->groupedTracks()[0].albums[0].tracks[1].title, "Money, Money, Money");

    // An empty library must clear the lists rather than leave the last ones showing.
    model->replaceTracks({});
    model->refreshLibraryCaches();
    EXPECT_TRUE(model->groupedTracks().isEmpty());
    EXPECT_TRUE(model->artistSidebarSections().isEmpty());
    EXPECT_TRUE(model->allArtistsGroup().albums.isEmpty());
}

TEST_F(BrowseModel, DashboardFiguresApplyOnlyTheNewestComputation)
{
    QSignalSpy counters(model.get(), &BrowsingModel::dashboardCountersChanged);
    // The first figures may already have landed while the fixture waited for its regroup.
    if (model->dashboardStats() != computeDashboardStats(library)) {
        ASSERT_TRUE(counters.wait(2000));
    }
    EXPECT_EQ(model->dashboardStats(), computeDashboardStats(library));
    counters.clear();

    // 20000 tracks in 900 albums by 300 artists. Each album number belongs to one artist, since
    // 900 is a multiple of 300. The size makes this computation the slow one.
    QList<LocalTrack> big;
    for (int i = 0; i < 20000; ++i)
        big << track(QStringLiteral("Artist %1").arg(i % 300), QStringLiteral("Album %1").arg(i % 900), QString::number(i));
    QList<LocalTrack> small = library.mid(0, 2);
    model->handleTracksPublished(big);
    // Published while the figures for the large library are still due, so an older result could
    // arrive after the newer one.
    model->handleTracksPublished(small);
    ASSERT_TRUE(counters.wait(3000));
    // Time for the large library's figures to arrive late, if they had not been dropped.
    QTest::qWait(300);
    ASSERT_EQ(counters.count(), 1);
    EXPECT_EQ(counters[0][0].toLongLong(), 1); // the small library's one album
    EXPECT_EQ(model->dashboardStats(), computeDashboardStats(small));

    // Figures equal to the stored ones do not reach the server again.
    counters.clear();
    model->scheduleDashboardStatsRefresh();
    QTest::qWait(300);
    EXPECT_EQ(counters.count(), 0);
}

TEST_F(BrowseModel, AlbumPlayHistoryFeedsTheRecentlyPlayedShelf)
{
    auto& defaults = UserDefaults::instance();
    // An empty album id is refused and leaves no history entry behind.
    EXPECT_FALSE(model->recordAlbumPlay(""));
    EXPECT_FALSE(defaults.contains(kAlbumPlayHistoryDefaultsKey));
    EXPECT_TRUE(model->recordAlbumPlay("bauhaus|mask"));
    // The history is stored as one string that maps album ids to ISO 8601 dates. An id is the
    // artist and album in lower case joined by a bar.
    const auto stored = decodeAlbumPlayHistory(*defaults.string(kAlbumPlayHistoryDefaultsKey));
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(parseISO8601Date(stored->value("bauhaus|mask")).has_value());
    ASSERT_EQ(model->recentlyPlayedDiscoverAlbums().size(), 1);
    EXPECT_EQ(model->recentlyPlayedDiscoverAlbums()[0].id, "bauhaus|mask");

    defaults.setValue(kRecentDiscoveryAlbumIDsKey, "[\"beatles|help\"]");
    // No refresh is requested after the stored list changes, so the shelf has to follow it when it
    // is next read. The id also shows that the article is dropped: "The Beatles" becomes
    // "beatles".
    ASSERT_FALSE(model->recentlyAddedDiscoverAlbums().isEmpty());
    EXPECT_EQ(model->recentlyAddedDiscoverAlbums()[0].id, "beatles|help");
}

// Look-ups fill a year or a picture after the library is shown: the Discover cards follow the
// albums' contents, and a change no card shows announces nothing.
TEST_F(BrowseModel, DiscoverShelvesFollowWhatTheirCardsShow)
{
    // The album without a year came with the last scan.
    UserDefaults::instance().setValue(kRecentDiscoveryAlbumIDsKey, "[\"bauhaus|mask\"]");
    QSignalSpy added(model.get(), &BrowsingModel::recentlyAddedDiscoverAlbumsChanged);
    QSignalSpy rediscover(model.get(), &BrowsingModel::rediscoverAlbumsChanged);
    QSignalSpy refreshed(model.get(), &BrowsingModel::libraryCachesRefreshed);
    // Finds the card by album id. When it is missing, the test is marked as failed and an empty
    // album is returned, so the checks that follow can still run.
    auto mask = [&](const QList<DiscoverAlbum>& shelf) {
        for (const DiscoverAlbum& album : shelf) {
            if (album.id == QLatin1String("bauhaus|mask"))
                return album;
        }
        ADD_FAILURE() << "no card for the album";
        return DiscoverAlbum{};
    };
    ASSERT_EQ(model->albumSubtitle(mask(model->recentlyAddedDiscoverAlbums())), QStringLiteral("Year unknown \u2022 1 song"));

    // One change to the album's track, whether the shelves must announce it, and the subtitle
    // expected afterwards.
    struct Step {
        const char* what;
        std::function<void(LocalTrack&)> change; // on the album's one track
        bool shown;
        const char* subtitle;
    };
    // The steps build on each other: the year found in the second one is still in the subtitles of
    // the third and fourth.
    const Step steps[] = {
        {"a size no card shows", [](LocalTrack& t) { t.fileSize = 1234; }, false, "Year unknown \u2022 1 song"},
        {"a year found", [](LocalTrack& t) { t.albumYear = 1981; }, true, "1981 \u2022 1 song"},
        {"a picture found", [](LocalTrack& t) { t.albumArtURL = QStringLiteral("cache:embedded-1"); }, true,
         "1981 \u2022 1 song"},
        {"a title no card shows", [](LocalTrack& t) { t.title = QStringLiteral("Hollow Hills (Live)"); }, false,
         "1981 \u2022 1 song"},
    };
    QList<LocalTrack> tracks = library;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Counts are taken before the change, because the spies keep adding up over the steps.
        const qsizetype addedBefore = added.count();
        const qsizetype rediscoverBefore = rediscover.count();
        // Index 3 is the single track of the Bauhaus album, which appears on both shelves.
        step.change(tracks[3]);
        refreshed.clear();
        model->handleTracksPublished(tracks);
        ASSERT_TRUE(refreshed.wait(5000));
        EXPECT_EQ(added.count() - addedBefore, step.shown ? 1 : 0);
        EXPECT_EQ(rediscover.count() - rediscoverBefore, step.shown ? 1 : 0);
        // Announced or not, the shelf holds the album as it is now (what its card plays).
        for (const QList<DiscoverAlbum>& shelf : {model->recentlyAddedDiscoverAlbums(), model->rediscoverAlbums()}) {
            const DiscoverAlbum album = mask(shelf);
            EXPECT_EQ(model->albumSubtitle(album), QString::fromUtf8(step.subtitle));
            ASSERT_EQ(album.album.tracks.size(), 1);
            // Compares the whole track, so a size or title that was not announced must still have
            // reached the shelf.
            EXPECT_EQ(album.album.tracks[0], tracks[3]);
        }
    }
}

TEST_F(BrowseModel, TagPagesSearchHitsAndSelection)
{
    auto* collections = model->collections();
    // The tag "Gone" names an album that the library does not have.
    collections->setAlbumTags({{"t1", "Seventies", {"abba|arrival"}}, {"t2", "Gone", {"nobody|nothing"}},
                               {"t3", "Sixties", {"beatles|help"}}});
    // The second id stands for no real album and is left out, so one item comes back.
    const auto items = model->taggedAlbumItems({"abba|arrival", "__all_artists__|x"});
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items[0].artistName, "ABBA");
    // The tags come back sorted by name, not in the order given: Gone, Seventies, Sixties. An
    // album missing from the library counts as 0.
    EXPECT_EQ(model->tagSearchResult(collections->albumTags()[0]).subtitle, "0 albums, 0 songs");
    EXPECT_EQ(model->tagSearchResult(collections->albumTags()[2]).subtitle, "1 album, 1 song");
    EXPECT_EQ(model->tagSearchResult(collections->albumTags()[1]).subtitle, "1 album, 2 songs");
    collections->setPlaylists({{"p1", "Sixties mix", {library[2].url}}});
    const auto hits = model->collectionSearchResults("sixties");
    // Matching ignores case and finds the tag "Sixties" and the playlist "Sixties mix", with the
    // tag listed first.
    ASSERT_EQ(hits.size(), 2);
    EXPECT_EQ(hits[0].id, "tag:t3");
    EXPECT_EQ(hits[1].subtitle, "1 song");
    EXPECT_EQ(hits[1].selectionKey, "__playlist__p1");

    model->setSearchText("zzz");
    // Opening an album from a tag page clears the search and regroups before it returns. It then
    // selects the artist, sets the album to scroll to and remembers the tag to go back to.
    model->openTaggedAlbum(items[0], "t1", "Seventies");
    EXPECT_TRUE(model->searchText().isEmpty());
    EXPECT_EQ(model->groupedTracks().size(), 3); // unfiltered on return
    EXPECT_EQ(model->selectedArtistKey(), "abba");
    EXPECT_EQ(model->pendingAlbumScrollTarget(), "arrival");
    ASSERT_TRUE(model->albumBackTagContext().has_value());
    // Moving to another page drops the way back to the tag.
    model->setSelectedArtistKey("bauhaus");
    EXPECT_FALSE(model->albumBackTagContext().has_value());

    model->setSelectedArtistKey("__tag__t2");
    // Deleting a tag whose page is not open leaves the selection alone; deleting the open one
    // falls back to the list of tags.
    model->deleteAlbumTag("t1");
    EXPECT_EQ(model->selectedArtistKey(), "__tag__t2");
    model->deleteAlbumTag("t2");
    EXPECT_EQ(model->selectedArtistKey(), "__tags__");

    // Adding a track also opens the playlist, which then holds the Beatles track and this one.
    model->appendTrackToPlaylist(library[0], "p1");
    EXPECT_EQ(model->selectedArtistKey(), "__playlist__p1");
    EXPECT_EQ(model->resolvedPlaylistTracks(collections->playlists()[0]).size(), 2);
}

// ---- refreshes computed on the worker -----------------------------------------------------------

namespace {

// A library big enough that its grouping is still running when the next request comes: names
// with articles, digits, accents and mixed case, albums over several artists.
QList<LocalTrack> largeLibrary(int artists, const QString& tag = QString())
{
    // The artist's number is added to the name, so artists stay distinct although the eight names
    // repeat: index 1 gives "ABBA 1" and index 9 gives "ABBA 9".
    static const char* names[] = {"The Beatles", "ABBA", "12 Stones", "Édith Piaf", "bauhaus", "Björk", "the the", "Zoë"};
    QList<LocalTrack> out;
    for (int a = 0; a < artists; ++a) {
        const QString artist = QString::fromUtf8(names[a % 8]) + QStringLiteral(" %1").arg(a) + tag;
        // Two albums of five songs make 10 tracks per artist, so 400 artists give 4000 tracks.
        // Album numbers wrap at 7: artist 6 gets Album 6 and Album 0, and the latter title is
        // shared with artist 0.
        for (int b = 0; b < 2; ++b) {
            for (int t = 1; t <= 5; ++t)
                out << track(artist, QStringLiteral("Album %1").arg((a + b) % 7), QStringLiteral("Song %1 %2").arg(a).arg(t), t,
                             1970 + a % 40);
        }
    }
    return out;
}

QStringList groupKeys(const QList<ArtistGroup>& groups)
{
    QStringList out;
    for (const auto& g : groups)
        out << g.key;
    return out;
}

} // namespace

TEST_F(BrowseModel, ScheduledRefreshesEqualTheSynchronousGrouping)
{
    const QList<LocalTrack> big = largeLibrary(400);
    // The grouping without a search, which must stay the same whatever is typed below.
    const QList<ArtistGroup> full = groupTracksForBrowser(big, QString());
    QSignalSpy refreshed(model.get(), &BrowsingModel::libraryCachesRefreshed);
    model->handleTracksPublished(big);
    ASSERT_TRUE(refreshed.wait(10000));
    // Covers blank, padded, accented and multi-word searches, and one that matches nothing.
    for (const QString text : {"", "  the ", "björk", "song 12 ", "nothing at all"}) {
        SCOPED_TRACE(text.toStdString());
        // The first text is already the current one, so no new refresh would come to wait for.
        if (model->searchText() != text) {
            refreshed.clear();
            model->setSearchText(text);
            ASSERT_TRUE(refreshed.wait(10000));
        }
        // The text is kept as typed, with its spaces.
        EXPECT_EQ(model->debouncedSearchText(), text);
        const QList<ArtistGroup> expected = groupTracksForBrowser(big, text);
        EXPECT_EQ(model->groupedTracks(), expected);
        EXPECT_EQ(model->allArtistsGroup(), makeAllArtistsGroup(expected));
        EXPECT_EQ(model->artistSidebarSections(), buildArtistSidebarSections(expected));
        EXPECT_EQ(model->fullGroupedTracks(), full);
        // The shelves always come from the whole library.
        const DiscoverShelves shelves = computeDiscoverShelves(full, model->discoverInputs());
        EXPECT_EQ(model->recentlyAddedDiscoverAlbums(), shelves.recentlyAdded);
        EXPECT_EQ(model->rediscoverAlbums(), shelves.rediscover);
        if (!text.trimmed().isEmpty())
            EXPECT_EQ(model->selectedArtistKey(), "__all_artists__");
    }
}

TEST_F(BrowseModel, OnlyTheNewestOfOverlappingRegroupsIsPublished)
{
    QSignalSpy refreshed(model.get(), &BrowsingModel::libraryCachesRefreshed);
    QSignalSpy groups(model.get(), &BrowsingModel::groupedTracksChanged);
    QStringList shownArtists;
    QObject::connect(model.get(), &BrowsingModel::groupedTracksChanged, model.get(),
            [&] { shownArtists << QString::number(model->groupedTracks().size()); });

    // Each publication hands its regroup to the worker before the next arrives.
    const QList<LocalTrack> first = largeLibrary(1500, " one");
    const QList<LocalTrack> second = largeLibrary(1200, " two");
    model->handleTracksPublished(first);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->isRefreshPending(); }, 5000));
    model->handleTracksPublished(second);
    // If the first regroup had already been announced, this would time out and fail, rather than
    // let the test pass without an overlap.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->isRefreshPending() && refreshed.isEmpty(); }, 5000));
    // The last publication is the fixture's own library, so the newest result equals what is
    // already shown. A change to the groups could come just from one of the two older regroups.
    model->handleTracksPublished(library);
    ASSERT_TRUE(refreshed.wait(10000));
    QTest::qWait(300);

    EXPECT_EQ(refreshed.count(), 1);
    EXPECT_EQ(groups.count(), 0); // the same four tracks as shown before: nothing replaced
    EXPECT_TRUE(shownArtists.isEmpty());
    EXPECT_EQ(artists(model->groupedTracks()), (QStringList{"ABBA", "Bauhaus", "The Beatles"}));
    EXPECT_EQ(model->fullGroupedTracks(), groupTracksForBrowser(library, QString()));
    EXPECT_FALSE(model->isRefreshPending());
}

TEST_F(BrowseModel, SearchTypedDuringARegroupPublishesTheSearchedResult)
{
    const QList<LocalTrack> big = largeLibrary(2000);
    QSignalSpy refreshed(model.get(), &BrowsingModel::libraryCachesRefreshed);
    QList<QStringList> published;
    // Records the groups shown at each announcement, so the results on the way can be checked as
    // well as the last one.
    QObject::connect(model.get(), &BrowsingModel::libraryCachesRefreshed, model.get(),
            [&] { published << groupKeys(model->groupedTracks()); });
    // Starts away from the all-artists page, so the check at the end shows that the search moved
    // the selection.
    model->setSelectedArtistKey("__home__");
    model->handleTracksPublished(big);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->isRefreshPending(); }, 5000)); // the regroup is on the worker
    model->setSearchText("piaf 1");
    // Both conditions are needed: the text may be applied while its regroup is still running, and
    // nothing may be pending before the debounce has fired.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->debouncedSearchText() == "piaf 1" && !model->isRefreshPending(); }, 10000));
    QTest::qWait(250);

    const QList<ArtistGroup> expected = groupTracksForBrowser(big, "piaf 1");
    // Guards against comparing two empty lists. Indexes 11 and 19 leave 3 when divided by 8, so
    // "Édith Piaf 11" and "Édith Piaf 19" match.
    ASSERT_FALSE(expected.isEmpty());
    EXPECT_EQ(model->groupedTracks(), expected);
    EXPECT_EQ(model->selectedArtistKey(), "__all_artists__");
    // Whatever was published on the way shows the new library: unfiltered, then searched.
    ASSERT_FALSE(published.isEmpty());
    EXPECT_EQ(published.last(), groupKeys(expected));
    // The loop stops before the last entry, which is the searched one. With a single entry it does
    // not run, as the unfiltered regroup may have been replaced before it was published.
    for (qsizetype i = 0; i + 1 < published.size(); ++i)
        EXPECT_EQ(published[i], groupKeys(groupTracksForBrowser(big, QString())));
}

TEST_F(BrowseModel, SynchronousRefreshesSupersedeTheWorker)
{
    const QList<LocalTrack> big = largeLibrary(2000);
    QSignalSpy refreshed(model.get(), &BrowsingModel::libraryCachesRefreshed);
    // The large library has to be in place first, so that the searches below are what occupies the
    // worker.
    model->handleTracksPublished(big);
    ASSERT_TRUE(refreshed.wait(10000));

    // A search on the worker is completed by a direct refresh, landing on the all-artists page;
    // the worker's own result is dropped.
    model->setSelectedArtistKey("__home__");
    refreshed.clear();
    model->setSearchText("abba 8");
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->isRefreshPending(); }, 5000));
    // If the worker had already delivered, the direct refresh would have nothing to replace and
    // the test would prove nothing.
    ASSERT_TRUE(refreshed.isEmpty());
    model->refreshLibraryCaches();
    // The direct refresh ends the pending state at once, without waiting for the worker.
    EXPECT_FALSE(model->isRefreshPending());
    EXPECT_EQ(model->debouncedSearchText(), "abba 8");
    EXPECT_EQ(model->groupedTracks(), groupTracksForBrowser(big, "abba 8"));
    EXPECT_EQ(model->selectedArtistKey(), "__all_artists__");
    QTest::qWait(400);
    // One announcement in total, from the direct refresh; a late one from the worker would make it
    // two.
    EXPECT_EQ(refreshed.count(), 1);

    // Clearing the search while a search is on the worker: unfiltered on return, the selection
    // kept, and the dropped search never lands later.
    model->setSelectedArtistKey("__home__");
    model->setSearchText("abba 9");
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->isRefreshPending(); }, 5000));
    model->clearSearchAndRegroup();
    // Read straight after the call, so clearing the search has to regroup synchronously.
    EXPECT_EQ(model->groupedTracks(), groupTracksForBrowser(big, QString()));
    EXPECT_TRUE(model->debouncedSearchText().isEmpty());
    // Cleared after the synchronous regroup, so whatever is counted from here on would come from
    // the dropped search.
    refreshed.clear();
    QTest::qWait(500);
    EXPECT_EQ(refreshed.count(), 0);
    // A search landing late would have moved this to the all-artists page.
    EXPECT_EQ(model->selectedArtistKey(), "__home__");
    EXPECT_EQ(model->groupedTracks(), groupTracksForBrowser(big, QString()));
}

TEST_F(BrowseModel, DestroyedWithARefreshOnTheWorker)
{
    model->handleTracksPublished(largeLibrary(2000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->isRefreshPending(); }, 5000));
    // Adds a waiting debounce to the running regroup, so the model is destroyed with both
    // outstanding.
    model->setSearchText("x");
    model.reset(); // waits for the worker; nothing is delivered to the dead model
    // Runs the event loop once more, so that a result still queued for the destroyed model would
    // be delivered now and not during a later test.
    QTest::qWait(100);
    // There is no value left to compare; getting here without a crash is the result.
    SUCCEED();
}
