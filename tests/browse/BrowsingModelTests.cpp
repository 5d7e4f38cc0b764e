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

using namespace vireo;
using test::track;

namespace {

class BrowseModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        test::freshDataHome();
        model = std::make_unique<BrowsingModel>();
        library = {track("ABBA", "Arrival", "Dancing Queen", 1, 1976), track("ABBA", "Arrival", "Money", 2, 1976),
                   track("The Beatles", "Help", "Yesterday", 1, 1965), track("Bauhaus", "Mask", "Hollow Hills", 1)};
        model->handleTracksPublished(library);
        QSignalSpy refreshed(model.get(), &BrowsingModel::libraryCachesRefreshed);
        ASSERT_TRUE(refreshed.wait(1000));
    }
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
        clock.start();
        QTest::qWait(60);
    }
    EXPECT_EQ(refreshed.count(), 0);
    ASSERT_TRUE(refreshed.wait(1000));
    EXPECT_GE(clock.elapsed(), 179);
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
    EXPECT_EQ(model->selectedArtistKey(), "abba");
}

TEST_F(BrowseModel, PublicationDropsAPendingDebounceAndRegroupsAtOnce)
{
    QSignalSpy refreshed(model.get(), &BrowsingModel::libraryCachesRefreshed);
    model->setSelectedArtistKey("__discover__");
    model->setSearchText("abba");
    QTest::qWait(30);
    QElapsedTimer clock;
    clock.start();
    model->handleTracksPublished(library);
    EXPECT_EQ(refreshed.count(), 0); // not synchronous
    ASSERT_TRUE(refreshed.wait(1000));
    EXPECT_LT(clock.elapsed(), 150); // well before a debounce would have fired
    EXPECT_EQ(model->debouncedSearchText(), "abba");
    EXPECT_EQ(artists(model->groupedTracks()), QStringList{"ABBA"});
    QTest::qWait(250);
    EXPECT_EQ(refreshed.count(), 1);
    EXPECT_EQ(model->selectedArtistKey(), "__discover__");
}

TEST_F(BrowseModel, OnlyChangedSignaturesReplaceShownLists)
{
    QSignalSpy groups(model.get(), &BrowsingModel::groupedTracksChanged);
    QSignalSpy all(model.get(), &BrowsingModel::allArtistsGroupChanged);
    QSignalSpy sections(model.get(), &BrowsingModel::artistSidebarSectionsChanged);
    QSignalSpy refreshed(model.get(), &BrowsingModel::libraryCachesRefreshed);

    QList<LocalTrack> art = library;
    art[0].albumArtURL = "cache:1";
    art[1].durationSeconds = 200;
    model->replaceTracks(art);
    model->refreshLibraryCaches();
    EXPECT_EQ(groups.count(), 0);
    EXPECT_EQ(all.count(), 0);
    EXPECT_EQ(sections.count(), 0);
    EXPECT_EQ(refreshed.count(), 1);

    QList<LocalTrack> renamed = art;
    renamed[1].title = "Money, Money, Money";
    model->replaceTracks(renamed);
    model->refreshLibraryCaches();
    EXPECT_EQ(groups.count(), 1);
    EXPECT_EQ(all.count(), 1);
    EXPECT_EQ(sections.count(), 0); // same artists, same letters
    EXPECT_EQ(model->groupedTracks()[0].albums[0].tracks[1].title, "Money, Money, Money");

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

    QList<LocalTrack> big;
    for (int i = 0; i < 20000; ++i)
        big << track(QStringLiteral("Artist %1").arg(i % 300), QStringLiteral("Album %1").arg(i % 900), QString::number(i));
    QList<LocalTrack> small = library.mid(0, 2);
    model->handleTracksPublished(big);
    model->handleTracksPublished(small);
    ASSERT_TRUE(counters.wait(3000));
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
    EXPECT_FALSE(model->recordAlbumPlay(""));
    EXPECT_FALSE(defaults.contains(kAlbumPlayHistoryDefaultsKey));
    EXPECT_TRUE(model->recordAlbumPlay("bauhaus|mask"));
    const auto stored = decodeAlbumPlayHistory(*defaults.string(kAlbumPlayHistoryDefaultsKey));
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(parseISO8601Date(stored->value("bauhaus|mask")).has_value());
    ASSERT_EQ(model->recentlyPlayedDiscoverAlbums().size(), 1);
    EXPECT_EQ(model->recentlyPlayedDiscoverAlbums()[0].id, "bauhaus|mask");

    defaults.setValue(kRecentDiscoveryAlbumIDsKey, "[\"beatles|help\"]");
    ASSERT_FALSE(model->recentlyAddedDiscoverAlbums().isEmpty());
    EXPECT_EQ(model->recentlyAddedDiscoverAlbums()[0].id, "beatles|help");
}

TEST_F(BrowseModel, TagPagesSearchHitsAndSelection)
{
    auto* collections = model->collections();
    collections->setAlbumTags({{"t1", "Seventies", {"abba|arrival"}}, {"t2", "Gone", {"nobody|nothing"}},
                               {"t3", "Sixties", {"beatles|help"}}});
    const auto items = model->taggedAlbumItems({"abba|arrival", "__all_artists__|x"});
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items[0].artistName, "ABBA");
    EXPECT_EQ(model->tagSearchResult(collections->albumTags()[0]).subtitle, "0 albums, 0 songs");
    EXPECT_EQ(model->tagSearchResult(collections->albumTags()[2]).subtitle, "1 album, 1 song");
    EXPECT_EQ(model->tagSearchResult(collections->albumTags()[1]).subtitle, "1 album, 2 songs");
    collections->setPlaylists({{"p1", "Sixties mix", {library[2].url}}});
    const auto hits = model->collectionSearchResults("sixties");
    ASSERT_EQ(hits.size(), 2);
    EXPECT_EQ(hits[0].id, "tag:t3");
    EXPECT_EQ(hits[1].subtitle, "1 song");
    EXPECT_EQ(hits[1].selectionKey, "__playlist__p1");

    model->setSearchText("zzz");
    model->openTaggedAlbum(items[0], "t1", "Seventies");
    EXPECT_TRUE(model->searchText().isEmpty());
    EXPECT_EQ(model->groupedTracks().size(), 3); // unfiltered on return
    EXPECT_EQ(model->selectedArtistKey(), "abba");
    EXPECT_EQ(model->pendingAlbumScrollTarget(), "arrival");
    ASSERT_TRUE(model->albumBackTagContext().has_value());
    model->setSelectedArtistKey("bauhaus");
    EXPECT_FALSE(model->albumBackTagContext().has_value());

    model->setSelectedArtistKey("__tag__t2");
    model->deleteAlbumTag("t1");
    EXPECT_EQ(model->selectedArtistKey(), "__tag__t2");
    model->deleteAlbumTag("t2");
    EXPECT_EQ(model->selectedArtistKey(), "__tags__");

    model->appendTrackToPlaylist(library[0], "p1");
    EXPECT_EQ(model->selectedArtistKey(), "__playlist__p1");
    EXPECT_EQ(model->resolvedPlaylistTracks(collections->playlists()[0]).size(), 2);
}
