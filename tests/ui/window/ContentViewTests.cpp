#include "TestPictures.h"
#include "WindowTestSupport.h"

#include "browse/PathUtils.h"
#include "browse/UserCollectionsStore.h"
#include "library/pipeline/RecentDiscovery.h"
#include "playback/DesktopPlaybackController.h"
#include "playback/NowPlayingInfoCenter.h"
#include "platform/NotificationCenter.h"
#include "ui/window/DesktopWindowPlayer.h"
#include "ui/window/WindowModels.h"

#include <QCoroTask>
#include <QMediaPlayer>
#include <QNetworkReply>
#include <QSignalSpy>
#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace vireo;
using namespace vireo::test;

namespace {

QStringList sectionLetters(const BrowsingModel& b)
{
    QStringList letters;
    for (const ArtistSidebarSection& s : b.artistSidebarSections())
        letters << s.letter;
    return letters;
}

QString firstPathOf(const BrowsingModel& b, const QString& title)
{
    for (const LocalTrack& t : b.tracks()) {
        if (t.title == title)
            return t.path();
    }
    return {};
}

// The real player behind the window; a request made again within a minute counts as a repeat,
// however busy the machine is.
struct RealPlayer {
    static DesktopPlaybackController::Options optionsFor(RealPlayer* self)
    {
        DesktopPlaybackController::Options options;
        options.nowPlaying = &self->info;
        options.notifications = &self->centre;
        options.repeatedRequestMs = 60000;
        return options;
    }
    NowPlayingInfoCenter info;
    NotificationCenter centre;
    const DesktopPlaybackController::Options options = optionsFor(this);
    DesktopPlaybackController controller{options};
    DesktopWindowPlayer adapter{&controller};
};

// The tracks of the "started" events after the first `before` of the history; each is checked to
// be a "started" event (from the desktop, when `fromDesktop`).
QStringList startedSince(const QJsonArray& events, qsizetype before, bool fromDesktop)
{
    QStringList started;
    for (qsizetype i = before; i < events.size(); ++i) {
        EXPECT_EQ(events[i].toObject().value(QStringLiteral("eventType")).toString(), QStringLiteral("started"));
        if (fromDesktop)
            EXPECT_EQ(events[i].toObject().value(QStringLiteral("source")).toString(), QStringLiteral("macos"));
        started << events[i].toObject().value(QStringLiteral("trackPath")).toString();
    }
    return started;
}

} // namespace

TEST_F(WindowFixture, SettingsReadTheirDefaultsAndFollowWritesFromElsewhere)
{
    makeWindow();
    EXPECT_TRUE(view->prefersDarkMode());
    EXPECT_FALSE(view->enableMiniPlayer());
    EXPECT_EQ(view->miniPlayerPosition(), QStringLiteral("top_right"));
    EXPECT_TRUE(view->cloudStreamingEnabled());
    EXPECT_FALSE(view->cloudBaseURL().isEmpty());
    EXPECT_EQ(view->libraryPolishWizardShownFolderPath(), QString());

    // Before the window appears: the Discover page, no panel, the empty "All" group.
    EXPECT_EQ(view->selectedArtistKey(), QStringLiteral("__discover__"));
    EXPECT_EQ(view->activePanelName(), QString());
    EXPECT_EQ(view->selectedDiscoverTabName(), QStringLiteral("recentlyAdded"));
    EXPECT_EQ(browsing->allArtistsGroup().key, QStringLiteral("__all_artists__"));
    EXPECT_EQ(browsing->allArtistsGroup().artist, QStringLiteral("All"));

    // A write anywhere reaches the field, and the library name reaches the server.
    QSignalSpy dark(view.get(), &ContentView::prefersDarkModeChanged);
    UserDefaults::instance().setValue(QStringLiteral("vireo_prefers_dark_mode"), false);
    EXPECT_EQ(dark.count(), 1);
    EXPECT_FALSE(view->prefersDarkMode());
    UserDefaults::instance().setValue(QStringLiteral("vireo_prefers_dark_mode"), false);
    EXPECT_EQ(dark.count(), 1); // the same value again is no change

    UserDefaults::instance().setValue(QStringLiteral("mac.library.name"), QStringLiteral("  Den  "));
    // The server stores the trimmed name back; the field follows.
    EXPECT_EQ(server->libraryName(), QStringLiteral("Den"));
    EXPECT_EQ(view->libraryName(), QStringLiteral("Den"));
    EXPECT_EQ(view->libraryDisplayNameText(), QStringLiteral("Den"));

    view->setMiniPlayerPosition(QStringLiteral("bottom_left"));
    EXPECT_EQ(UserDefaults::instance().string(QStringLiteral("vireo_mini_player_position")), QStringLiteral("bottom_left"));
}

TEST_F(WindowFixture, ContentStatesFollowTheLibraryModel)
{
    makeWindow();
    // A first launch has no folder: the folder is asked for.
    EXPECT_EQ(view->contentState(), QStringLiteral("folderRequired"));
    chooser.answer.reset();
    view->requestLibraryFolder(); // cancelled: nothing changes
    EXPECT_EQ(chooser.shown, 1);
    EXPECT_EQ(view->contentState(), QStringLiteral("folderRequired"));

    QStringList states;
    QObject::connect(view.get(), &ContentView::contentStateChanged, view.get(), [&] {
        if (states.isEmpty() || states.last() != view->contentState())
            states << view->contentState();
    });
    scanSamples();
    EXPECT_TRUE(states.contains(QStringLiteral("scanning")));
    EXPECT_EQ(view->contentState(), QStringLiteral("browser"));

    // A failed scan shows the alert until it is confirmed.
    QSignalSpy alert(view.get(), &ContentView::scannerErrorChanged);
    library->startScan(music + QStringLiteral("/no such folder"), false, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !library->isScanning(); }, 30000));
    EXPECT_TRUE(view->scannerErrorAlertIsPresented());
    EXPECT_FALSE(view->scannerErrorMessage().isEmpty());
    view->setScannerErrorAlertIsPresented(true); // writing true does nothing
    EXPECT_TRUE(view->scannerErrorAlertIsPresented());
    view->dismissScannerError();
    EXPECT_FALSE(view->scannerErrorAlertIsPresented());
    EXPECT_FALSE(library->errorMessage());
    EXPECT_GE(alert.count(), 2);
}

TEST_F(WindowFixture, SidebarSelectionAndRegroup)
{
    makeWindow();
    view->handleMainWindowAppear();
    scanSamples();

    EXPECT_EQ(sectionLetters(*browsing), (QStringList{"#", "A", "B"}));
    EXPECT_EQ(view->sidebarModel()->rowCount(), 6);
    EXPECT_EQ(view->sidebarModel()->data(view->sidebarModel()->index(0), SidebarModel::KindRole), QStringLiteral("header"));
    EXPECT_EQ(view->selectedArtistKey(), QStringLiteral("__discover__"));
    EXPECT_EQ(view->detailPage(), QStringLiteral("discover"));

    // An artist row selects without touching the search; the router shows its page.
    view->selectArtistRow(QStringLiteral("birch trio"));
    EXPECT_EQ(view->detailPage(), QStringLiteral("artist"));
    EXPECT_EQ(view->artistPageModel()->groupKey(), QStringLiteral("birch trio"));
    EXPECT_EQ(view->artistPageModel()->countsLine(), QStringLiteral("1 album, 3 songs"));

    // A selection that no group has any more is replaced by the first group on the next regroup.
    view->setSelectedArtistKey(QStringLiteral("nobody"));
    view->ensureValidSelection();
    EXPECT_EQ(view->selectedArtistKey(), browsing->groupedTracks().first().key);
    view->setSelectedArtistKey(QStringLiteral("__tag__gone"));
    view->ensureValidSelection();
    EXPECT_EQ(view->selectedArtistKey(), QStringLiteral("__tag__gone"));

    // Tags row: "__tags__"; Home clears an active search and regroups first.
    view->setSearchText(QStringLiteral("dawn"));
    view->selectSidebarKey(QStringLiteral("__home__"));
    EXPECT_EQ(view->searchText(), QString());
    EXPECT_EQ(view->debouncedSearchText(), QString());
    EXPECT_EQ(view->selectedArtistKey(), QStringLiteral("__home__"));
    EXPECT_EQ(browsing->groupedTracks().size(), 3);
    QTest::qWait(250); // the dropped debounce never comes back
    EXPECT_EQ(view->selectedArtistKey(), QStringLiteral("__home__"));
}

TEST_F(WindowFixture, SearchDebounceSelectsAllArtistsAndEscapeClears)
{
    makeWindow();
    view->handleMainWindowAppear();
    scanSamples();
    view->selectSidebarKey(QStringLiteral("__home__"));

    view->setSearchText(QStringLiteral("d"));
    view->setSearchText(QStringLiteral("da"));
    view->setSearchText(QStringLiteral("dawn"));
    EXPECT_EQ(view->detailPage(), QStringLiteral("search")); // the page switches at once
    EXPECT_EQ(view->debouncedSearchText(), QString());
    // The regroup after the scan's last publication may still be due: it applies the text as it
    // stands without moving the selection, and the debounce lands on all artists after it.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return view->debouncedSearchText() == QLatin1String("dawn")
            && view->selectedArtistKey() == QLatin1String("__all_artists__");
    }, 20000)) << view->debouncedSearchText().toStdString() << " " << view->selectedArtistKey().toStdString();
    EXPECT_TRUE(view->searchHasAlbums());
    EXPECT_EQ(view->artistPageModel()->groupKey(), QStringLiteral("__all_artists__"));
    EXPECT_EQ(view->artistPageModel()->rowCount(), 1);

    // Nothing matches: no albums and no collections ("No Matches Found").
    view->setSearchText(QStringLiteral("zzzz"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->debouncedSearchText() == QLatin1String("zzzz"); }, 2000));
    EXPECT_FALSE(view->searchHasAlbums());
    EXPECT_TRUE(view->collectionSearchResults().isEmpty());

    view->clearSearchOnEscape();
    EXPECT_EQ(view->searchText(), QString());
    EXPECT_EQ(view->detailPage(), QStringLiteral("allArtists"));
    EXPECT_EQ(browsing->groupedTracks().size(), 3);

    // Spaces only: copied, but no search and no change of selection.
    view->selectSidebarKey(QStringLiteral("__home__"));
    view->setSearchText(QStringLiteral("   "));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->debouncedSearchText() == QLatin1String("   "); }, 2000));
    EXPECT_EQ(view->selectedArtistKey(), QStringLiteral("__home__"));
    EXPECT_EQ(view->detailPage(), QStringLiteral("home"));

    // Escape with nothing typed and nothing applied regroups nothing.
    view->clearSearchField();
    QSignalSpy regroups(browsing.get(), &BrowsingModel::libraryCachesRefreshed);
    view->clearSearchOnEscape();
    EXPECT_EQ(regroups.count(), 0);
}

TEST_F(WindowFixture, CollectionsBlockOrdersAndOpensResults)
{
    makeWindow();
    view->handleMainWindowAppear();
    scanSamples();
    UserCollectionsStore* store = view->collections();
    const std::optional<QString> tagID = store->createAlbumTag(QStringLiteral("Night"), QStringLiteral("alder|first light"));
    const std::optional<QString> playlistID = store->createPlaylist(QStringLiteral("night"), firstPathOf(*browsing, QStringLiteral("Moon")));
    ASSERT_TRUE(tagID && playlistID);

    view->setSearchText(QStringLiteral("nig"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->debouncedSearchText() == QLatin1String("nig"); }, 2000));
    const QList<CollectionSearchResult> results = view->collectionSearchResults();
    ASSERT_EQ(results.size(), 2);
    EXPECT_EQ(results[0].id, QStringLiteral("playlist:") + *playlistID); // equal names: "playlist:" before "tag:"
    EXPECT_EQ(results[0].subtitle, QStringLiteral("1 song"));
    EXPECT_EQ(results[1].subtitle, QStringLiteral("1 album, 2 songs"));
    EXPECT_TRUE(view->searchHasAlbums()); // "42 Nights" matches too

    view->setActivePanelName(QStringLiteral("settings"));
    view->openCollectionSearchResult(results[1].id);
    EXPECT_EQ(view->searchText(), QString());
    EXPECT_EQ(view->debouncedSearchText(), QString());
    EXPECT_EQ(view->selectedArtistKey(), QStringLiteral("__tag__") + *tagID);
    EXPECT_EQ(view->activePanelName(), QString());
    EXPECT_EQ(view->detailPage(), QStringLiteral("tag"));
    EXPECT_EQ(view->shownCollectionID(), *tagID);
}

TEST_F(WindowFixture, SidePanelHostOpensWithDraftsAndForgetsThemOnClose)
{
    makeWindow();
    view->handleMainWindowAppear();
    scanSamples();

    view->togglePreferencesPanel();
    EXPECT_EQ(view->activePanelName(), QStringLiteral("settings"));
    EXPECT_EQ(view->activePanelWidth(), 370);

    view->openArtistEditor(QStringLiteral("birch trio"));
    ASSERT_TRUE(view->artistEditDraft());
    EXPECT_EQ(view->activePanelName(), QStringLiteral("editArtist"));
    EXPECT_EQ(view->activePanelWidth(), 300);
    EXPECT_EQ(view->artistEditDraft()->artistName, QStringLiteral("The Birch Trio"));
    EXPECT_EQ(view->artistEditDraft()->trackPaths.size(), 3);

    // Preferences from another panel switches; a second click closes and forgets the drafts.
    view->togglePreferencesPanel();
    EXPECT_EQ(view->activePanelName(), QStringLiteral("settings"));
    EXPECT_TRUE(view->artistEditDraft());
    view->togglePreferencesPanel();
    EXPECT_EQ(view->activePanelName(), QString());
    EXPECT_FALSE(view->artistEditDraft());

    // "New Playlist from Song...": standardised pending path; a backdrop click forgets it and the name.
    const QString moon = firstPathOf(*browsing, QStringLiteral("Moon"));
    view->newPlaylistFromTrack(moon + QStringLiteral("/./"));
    EXPECT_EQ(view->pendingTrackPathForNewPlaylistText(), moon);
    EXPECT_EQ(view->collectionDraftKindText(), QStringLiteral("playlist"));
    EXPECT_EQ(view->activePanelName(), QStringLiteral("createCollection"));
    view->setNewCollectionName(QStringLiteral("Drive"));
    view->closeSidePanelAction();
    EXPECT_EQ(view->pendingTrackPathForNewPlaylistText(), QString());
    EXPECT_EQ(view->newCollectionName(), QString());
    EXPECT_EQ(view->collectionDraftKindText(), QString());

    // The song menu marks the playlists that hold the song.
    EXPECT_TRUE(view->trackPlaylistMenu(moon).isEmpty());
    const std::optional<QString> drive = view->collections()->createPlaylist(QStringLiteral("Drive"), moon);
    view->collections()->createPlaylist(QStringLiteral("Home"));
    const QVariantList menu = view->trackPlaylistMenu(moon);
    ASSERT_EQ(menu.size(), 2);
    EXPECT_EQ(menu[0].toMap().value(QStringLiteral("title")).toString(), QStringLiteral("In \u2068Drive\u2069 \u2713"));
    EXPECT_FALSE(menu[0].toMap().value(QStringLiteral("enabled")).toBool());
    EXPECT_EQ(menu[1].toMap().value(QStringLiteral("title")).toString(), QStringLiteral("Add to \u2068Home\u2069"));

    // Adding a song to a playlist shows that playlist's page.
    const QString homeID = menu[1].toMap().value(QStringLiteral("id")).toString();
    view->appendTrackToPlaylist(moon, homeID);
    EXPECT_EQ(view->selectedArtistKey(), QStringLiteral("__playlist__") + homeID);
    EXPECT_EQ(view->detailPage(), QStringLiteral("playlist"));
    Q_UNUSED(drive);

    // "New Tag..." from an album card.
    view->startNewTagForAlbum(QStringLiteral("alder|first light"));
    EXPECT_EQ(view->pendingAlbumIDForNewTagText(), QStringLiteral("alder|first light"));
    EXPECT_EQ(view->collectionDraftKindText(), QStringLiteral("albumTag"));
    EXPECT_EQ(view->newCollectionName(), QString());
}

TEST_F(WindowFixture, DiscoverPlayRecordsThePlayAndTheStartedEventThenPlays)
{
    makeWindow();
    view->handleMainWindowAppear();
    scanSamples();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !browsing->recentlyAddedDiscoverAlbums().isEmpty(); }, 5000));
    EXPECT_TRUE(browsing->recentlyPlayedDiscoverAlbums().isEmpty());

    const DiscoverAlbum album = browsing->recentlyAddedDiscoverAlbums().first();
    QSignalSpy played(browsing.get(), &BrowsingModel::recentlyPlayedDiscoverAlbumsChanged);
    QSignalSpy told(view.get(), &ContentView::discoverShelvesChanged);
    view->playDiscoverAlbum(album.id);

    EXPECT_EQ(played.count(), 1); // the shelves rebuild once
    // The page hears of a shelf and its captions once, in a turn of its own, and not again for
    // shelves that show the same.
    EXPECT_EQ(told.count(), 0);
    ASSERT_TRUE(told.wait(5000));
    view->refreshDiscoverShelves();
    view->refreshListeningHistorySummaries();
    QCoreApplication::processEvents(); // runs the telling, were one queued
    EXPECT_EQ(told.count(), 1);
    ASSERT_FALSE(browsing->recentlyPlayedDiscoverAlbums().isEmpty());
    EXPECT_EQ(browsing->recentlyPlayedDiscoverAlbums().first().id, album.id);
    EXPECT_TRUE(browsing->albumPlayHistory().contains(album.id));
    EXPECT_TRUE(UserDefaults::instance().string(QStringLiteral("mac.discovery.albumPlayHistory"))->contains(album.id));

    const QJsonArray events = historyEvents();
    ASSERT_EQ(events.size(), 1);
    const QJsonObject event = events.first().toObject();
    EXPECT_EQ(event.value(QStringLiteral("eventType")).toString(), QStringLiteral("started"));
    EXPECT_EQ(event.value(QStringLiteral("source")).toString(), QStringLiteral("macos"));
    EXPECT_EQ(event.value(QStringLiteral("positionSeconds")).toDouble(), 0.0);
    EXPECT_EQ(event.value(QStringLiteral("trackPath")).toString(), album.album.tracks.first().path());

    ASSERT_EQ(player.calls.size(), 1);
    EXPECT_EQ(player.calls[0].name, QStringLiteral("playQueue"));
    EXPECT_EQ(player.calls[0].index, 0);
    EXPECT_EQ(player.calls[0].paths.first(), album.album.tracks.first().path());
    EXPECT_TRUE(view->hasCurrentTrack());
    EXPECT_FALSE(view->listeningHistorySummaryByAlbumID().isEmpty());

    // Shuffle: the recorded song is the first one played.
    view->shuffleDiscoverAlbum(album.id);
    const QJsonArray after = historyEvents();
    ASSERT_EQ(after.size(), 2);
    EXPECT_EQ(after.last().toObject().value(QStringLiteral("trackPath")).toString(), player.calls.last().paths.first());

    // Opening an album while searching clears the search and shows the artist scrolled to it.
    view->setSearchText(QStringLiteral("moon"));
    view->openDiscoverAlbum(album.id);
    EXPECT_EQ(view->searchText(), QString());
    EXPECT_EQ(view->selectedArtistKey(), album.artistKey);
    EXPECT_EQ(view->pendingAlbumScrollTarget(), album.album.key);
    view->clearPendingAlbumScrollTarget();
    EXPECT_EQ(view->pendingAlbumScrollTarget(), QString());
}

// The listening history gets one "started" event for each play that really starts, through the
// real player: a double-click is one play, and a song that cannot play adds nothing whichever
// way it is started.
TEST_F(WindowFixture, TheListeningHistoryCountsEachPlayThatReallyStartsOnce)
{
    RealPlayer real; // every second click below comes within what counts as a double-click
    DesktopPlaybackController& controller = real.controller;
    const DesktopPlaybackController::Options& options = real.options;
    TwoRooms album;
    ASSERT_NO_FATAL_FAILURE(openTwoRoomsWith(&real.adapter, album));
    const QString &albumKey = album.key, &hall = album.hall, &stair = album.stair, &attic = album.attic;
    // Stair holds no audio.
    writeFile(stair, QByteArray("this is not audio at all\n").repeated(64));
    // Long enough to be playing when the next click comes, and for Hall to move on by itself.
    ASSERT_TRUE(makeTone(hall, {QStringLiteral("-c:a"), QStringLiteral("libmp3lame")}, 3.0));
    ASSERT_TRUE(makeTone(attic, {QStringLiteral("-c:a"), QStringLiteral("libmp3lame")}, 30.0));

    const auto click = [&](const QString& path) { view->playArtistPageTrack(albumKey, path); };
    const auto current = [&] { return controller.currentTrack() ? controller.currentTrack()->path() : QString(); };
    // Across a track change the player still says it plays; a song has started once it is as far
    // in as the player asks of a new source.
    const auto plays = [&](const QString& path) {
        return QTest::qWaitFor([&] {
            return controller.isPlaying() && current() == path
                && controller.mediaPlayer()->position() >= options.audibleStartMs;
        }, 15000);
    };
    const auto fails = [&] {
        return QTest::qWaitFor([&] { return current() == stair && !controller.errorMessage().isEmpty(); }, 15000);
    };
    struct Path {
        const char* name;
        std::function<void()> setUp;
        std::function<bool()> run; // true once the play started or failed
        QStringList started;       // the events it adds
    };
    const QList<Path> paths{
        {"a click on a good song", nullptr, [&] { click(attic); return plays(attic); }, {attic}},
        {"a double-click on a good song", nullptr, [&] { click(hall); click(hall); return plays(hall); }, {hall}},
        {"a double-click on a good song whose first click already plays", nullptr,
         [&] { click(attic); const bool first = plays(attic); click(attic); return first && plays(attic); }, {attic}},
        {"a double-click on the broken song while another plays", [&] { ASSERT_TRUE(plays(attic)); },
         [&] { click(stair); QCoreApplication::processEvents(); click(stair); return fails(); }, {}},
        {"a click on the broken song while stopped", [&] { controller.stop(); },
         [&] { click(stair); return fails(); }, {}},
        {"a click on the broken song after it failed", nullptr, [&] { click(stair); return fails(); }, {}},
        {"the queue moving on into the broken song", nullptr, [&] { click(hall); return fails(); }, {hall}},
        {"Next into the broken song", [&] { click(hall); ASSERT_TRUE(plays(hall)); controller.pause(); },
         [&] { controller.nextTrack(); return fails(); }, {}},
    };
    for (const Path& path : paths) {
        SCOPED_TRACE(path.name);
        if (path.setUp)
            path.setUp();
        const qsizetype before = historyEvents().size();
        ASSERT_TRUE(path.run());
        QTest::qWait(300); // anything late still comes in
        const QStringList added = startedSince(historyEvents(), before, false);
        EXPECT_EQ(added.join(QStringLiteral(", ")).toStdString(), path.started.join(QStringLiteral(", ")).toStdString());
    }
}

// Every play that really starts gets its "started" event, however it was started: a click, Next
// from the window or over MPRIS, the queue moving on at the end of a song, a quick retry of a
// song that failed; pausing and playing again, or Next into a song that cannot play, adds none.
TEST_F(WindowFixture, TheListeningHistoryGetsEveryRealStartHoweverItStarts)
{
    RealPlayer real; // the retry below comes within what counts as a repeated request
    DesktopPlaybackController& controller = real.controller;
    TwoRooms album;
    ASSERT_NO_FATAL_FAILURE(openTwoRoomsWith(&real.adapter, album));
    const QString &albumKey = album.key, &hall = album.hall, &stair = album.stair, &attic = album.attic;
    // Stair is short, so the queue moves on from it.
    const QStringList mp3{QStringLiteral("-c:a"), QStringLiteral("libmp3lame")};
    // Replaced in one step, so the player never reads a file half written.
    const auto replaceWithTone = [&](const QString& path, double seconds) {
        const QString made = path + QStringLiteral(".new.mp3");
        ASSERT_TRUE(makeTone(made, mp3, seconds));
        QFile::remove(path);
        ASSERT_TRUE(QFile::rename(made, path));
    };
    const auto breakFile = [&](const QString& path) {
        ASSERT_TRUE(writeFile(path, QByteArray("this is not audio at all\n").repeated(64)));
    };
    replaceWithTone(hall, 30.0);
    replaceWithTone(stair, 3.0);
    replaceWithTone(attic, 30.0);

    QStringList startsSeen; // the player's own word that a play started, for the waits below
    QObject::connect(&controller, &DesktopPlaybackController::playStarted, &controller,
                     [&](const LocalTrack& track, quint64) { startsSeen << track.path(); });
    const auto click = [&](const QString& path) { view->playArtistPageTrack(albumKey, path); };
    const auto current = [&] { return controller.currentTrack() ? controller.currentTrack()->path() : QString(); };
    const auto starts = [&](const QString& path) {
        return QTest::qWaitFor([&] { return startsSeen.contains(path) && controller.isPlaying() && current() == path; },
                               30000);
    };
    const auto plays = [&](const QString& path) {
        return QTest::qWaitFor([&] {
            return controller.isPlaying() && current() == path && controller.mediaPlayer()->position() > 0;
        }, 15000);
    };
    const auto fails = [&](const QString& path) {
        return QTest::qWaitFor([&] { return current() == path && !controller.errorMessage().isEmpty(); }, 15000);
    };
    struct Path {
        const char* name;
        std::function<void()> setUp;
        std::function<bool()> run; // true once the play started or failed
        QStringList started;       // the events it adds
    };
    const QList<Path> paths{
        {"a click on a song", nullptr, [&] { click(attic); return starts(attic); }, {attic}},
        {"Next over MPRIS, wrapping to the first song", nullptr, [&] { controller.nextTrack(); return starts(hall); },
         {hall}},
        {"pausing and playing again", nullptr,
         [&] { controller.pause(); controller.resume(); return plays(hall); }, {}},
        {"the queue moving on at the end of a song", [&] { click(stair); ASSERT_TRUE(starts(stair)); },
         [&] { return starts(attic); }, {attic}},
        {"Next from the window", nullptr, [&] { view->handlePlaybackNext(); return starts(hall); }, {hall}},
        {"a quick retry of a song that failed", [&] { breakFile(stair); },
         [&] {
             click(stair);
             if (!fails(stair))
                 return false;
             replaceWithTone(stair, 30.0);
             click(stair);
             return starts(stair);
         },
         {stair}},
        {"Next into a song that cannot play", [&] { breakFile(attic); },
         [&] { view->handlePlaybackNext(); return fails(attic); }, {}},
    };
    for (const Path& path : paths) {
        SCOPED_TRACE(path.name);
        startsSeen.clear();
        if (path.setUp)
            path.setUp();
        const qsizetype before = historyEvents().size();
        ASSERT_TRUE(path.run()) << current().toStdString() << " " << controller.errorMessage().toStdString();
        QTest::qWait(300); // anything late still comes in
        const QStringList added = startedSince(historyEvents(), before, true);
        EXPECT_EQ(added.join(QStringLiteral(", ")).toStdString(), path.started.join(QStringLiteral(", ")).toStdString());
    }
}

TEST_F(WindowFixture, ArtistPageDiscSectionsAndTrackPlay)
{
    TwoRooms album;
    ASSERT_NO_FATAL_FAILURE(openTwoRoomsWith(nullptr, album)); // the recording player
    ArtistPageModel* page = view->artistPageModel();
    EXPECT_EQ(page->data(page->index(0), ArtistPageModel::AlbumIDRole).toString(), QStringLiteral("birch trio|two rooms"));
    EXPECT_TRUE(page->data(page->index(0), ArtistPageModel::DetailRole).toString().startsWith(QStringLiteral("3 songs \u2022 1999")));

    const QVariantList sections = page->discSections(0);
    ASSERT_EQ(sections.size(), 2);
    EXPECT_EQ(sections[0].toMap().value(QStringLiteral("title")).toString(), QStringLiteral("Disc 1"));
    EXPECT_TRUE(sections[1].toMap().value(QStringLiteral("showHeader")).toBool());
    const QVariantList discTwo = sections[1].toMap().value(QStringLiteral("tracks")).toList();
    ASSERT_EQ(discTwo.size(), 1);
    const QVariantMap attic = discTwo[0].toMap();
    EXPECT_EQ(attic.value(QStringLiteral("title")).toString(), QStringLiteral("Attic"));
    EXPECT_EQ(attic.value(QStringLiteral("numberLabel")).toString(), QStringLiteral("1"));
    EXPECT_EQ(attic.value(QStringLiteral("duration")).toString(), QStringLiteral("0:01"));

    // Clicking the disc-two song plays the whole album from that song's place in it.
    const QString albumKey = page->data(page->index(0), ArtistPageModel::KeyRole).toString();
    view->playArtistPageTrack(albumKey, attic.value(QStringLiteral("path")).toString());
    ASSERT_EQ(player.calls.size(), 1);
    EXPECT_EQ(player.calls[0].paths.size(), 3);
    EXPECT_EQ(player.calls[0].index, 2);
    EXPECT_EQ(historyEvents().last().toObject().value(QStringLiteral("trackPath")).toString(),
              attic.value(QStringLiteral("path")).toString());

    // The same album ID on the "All" page.
    view->selectSidebarKey(QStringLiteral("__all_artists__"));
    bool found = false;
    for (int row = 0; row < page->rowCount(); ++row)
        found = found || page->data(page->index(row), ArtistPageModel::AlbumIDRole).toString() == QStringLiteral("birch trio|two rooms");
    EXPECT_TRUE(found);

    // The artist line of the now-playing bar opens the playing song's artist.
    view->selectSidebarKey(QStringLiteral("__home__"));
    view->revealNowPlayingArtist();
    EXPECT_EQ(view->selectedArtistKey(), QStringLiteral("birch trio"));
    player.m_collapsed = true;
    view->selectSidebarKey(QStringLiteral("__home__"));
    view->selectNowPlayingArtist(); // collapsed: only expands
    EXPECT_FALSE(player.m_collapsed);
    EXPECT_EQ(view->selectedArtistKey(), QStringLiteral("__home__"));
}

TEST_F(WindowFixture, NotificationsDriveThePlayerAndThePanels)
{
    makeWindow();
    view->handleMainWindowAppear();

    LocalTrack a, b;
    a.url = QStringLiteral("/m/a.mp3");
    b.url = QStringLiteral("/m/b.mp3");
    player.playQueue({a, b}, 1);
    player.calls.clear();
    view->handlePlaybackNext(); // past the end: the first item
    EXPECT_EQ(player.currentIndex(), 0);
    EXPECT_EQ(player.names(), (QStringList{"playIndex"}));

    player.m_duration = 200;
    struct Seek {
        QVariant ratio;
        std::optional<double> seconds;
    } seeks[] = {{1.5, 200.0}, {-0.2, 0.0}, {0.25, 50.0}, {QStringLiteral("0.5"), std::nullopt}, {QVariant(), std::nullopt},
                 {true, std::nullopt}, {std::nan(""), 200.0}};
    for (const Seek& s : seeks) {
        player.calls.clear();
        QVariantMap info;
        if (s.ratio.isValid())
            info.insert(QStringLiteral("ratio"), s.ratio);
        view->handlePlaybackSeekRatio(info);
        if (s.seconds) {
            ASSERT_EQ(player.calls.size(), 1) << s.ratio.toString().toStdString();
            EXPECT_DOUBLE_EQ(player.calls[0].seconds, *s.seconds);
        } else {
            EXPECT_TRUE(player.calls.isEmpty()) << s.ratio.toString().toStdString();
        }
    }
    player.m_duration = 0;
    player.calls.clear();
    view->handlePlaybackSeekRatio({{QStringLiteral("ratio"), 0.5}});
    EXPECT_DOUBLE_EQ(player.calls[0].seconds, 0.0);

    player.calls.clear();
    view->handlePlaybackTogglePlayPause();
    view->handlePlaybackTogglePlayPause();
    view->handlePlaybackPrevious();
    EXPECT_EQ(player.names(), (QStringList{"pause", "resume", "previousTrack"}));

    view->handleOpenPreferencesShowQRCode();
    EXPECT_EQ(view->activePanelName(), QStringLiteral("settings"));
    EXPECT_EQ(view->pendingSettingsScrollTargetText(), QStringLiteral("settings_qr_code"));
    EXPECT_TRUE(server->pairingCode());

    // Rescan without a folder asks for one.
    chooser.answer.reset();
    view->handleRescanLibraryRequested();
    EXPECT_EQ(chooser.shown, 1);

    // An empty queue ignores "next".
    RecordingPlayer idle;
    player.m_queue.clear();
    player.calls.clear();
    view->handlePlaybackNext();
    EXPECT_TRUE(player.calls.isEmpty());
}

TEST_F(WindowFixture, PolishWizardIsOfferedOncePerFolder)
{
    makeWindow();
    view->handleMainWindowAppear();
    EXPECT_TRUE(view->libraryPolishSummaryMap().isEmpty());
    scanSamples();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->libraryPolishSummary().has_value(); }, 10000));
    EXPECT_EQ(view->libraryPolishSummary()->folderPath, library->selectedFolder());
    EXPECT_EQ(view->libraryPolishSummary()->trackCount, 6);
    EXPECT_EQ(view->libraryPolishSummary()->albumCount, 3);

    // Closing the sheet without a button is an answer too: the next scan does not offer it.
    view->polishWizardClosed();
    EXPECT_FALSE(view->libraryPolishSummary());
    EXPECT_EQ(view->libraryPolishWizardShownFolderPath(), *library->selectedFolder());
    qint64 scans = library->shownScanID();
    view->handleRescanLibraryRequested();
    ASSERT_TRUE(QTest::qWaitFor([&] { return library->shownScanID() > scans && !library->isScanning(); }, 30000));
    EXPECT_FALSE(view->libraryPolishSummary());

    // With the answer forgotten the next scan offers it again, and "Not Now" answers it.
    view->setLibraryPolishWizardShownFolderPath(QString());
    view->handleRescanLibraryRequested();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->libraryPolishSummary().has_value(); }, 30000));
    view->polishWizardDismiss();
    EXPECT_EQ(view->libraryPolishWizardShownFolderPath(), *library->selectedFolder());
    scans = library->shownScanID();
    view->handleRescanLibraryRequested();
    ASSERT_TRUE(QTest::qWaitFor([&] { return library->shownScanID() > scans && !library->isScanning(); }, 30000));
    EXPECT_FALSE(view->libraryPolishSummary());
}

// The polish wizard waits for the scan as a whole: while the web look-ups after the shown
// library run, nothing is offered and the Last Scan card tells their stage; when they end, the
// wizard counts what they found.
TEST_F(WindowFixture, ThePolishOfferAndTheLastScanCardWaitForTheLookups)
{
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    const QString base = web.baseUrl();
    web.setHandler([gate, base](const RecordedRequest& r) -> std::optional<FakeResponse> {
        if (r.path.startsWith("/img/"))
            return FakeResponse::bytes(QByteArray("\x89PNG\r\n\x1A\n", 8) + QByteArray("\0\0\0\rIHDRimage", 13), "image/png");
        {
            std::unique_lock lock(gate->mutex);
            gate->opened.wait_for(lock, std::chrono::seconds(60), [&] { return gate->open; });
        }
        if (r.path == "/search") {
            // Artwork for every album of the samples.
            const QString term = r.queryValue("term");
            const char* albums[][3] = {{"Alder", "Alder", "First Light"}, {"Birch", "The Birch Trio", "Two Rooms"},
                                       {"Nights", "42 Nights", "Late"}};
            for (const auto& a : albums) {
                if (term.contains(QLatin1String(a[0])))
                    return FakeResponse::json(QByteArray(R"({"resultCount":1,"results":[{"artistName":")") + a[1]
                                              + R"(","collectionName":")" + a[2] + R"(","artworkUrl100":")"
                                              + base.toUtf8() + R"(/img/100x100bb.jpg"}]})");
            }
            return FakeResponse::json(R"({"resultCount":0,"results":[]})");
        }
        if (r.path == "/ws/2/release" || r.path == "/ws/2/release-group")
            return FakeResponse::json(R"({"releases":[],"release-groups":[]})");
        if (r.path == "/ws/2/recording")
            return FakeResponse::json(R"({"recordings":[]})");
        return FakeResponse::statusOnly(404);
    });
    auto openGate = [gate] {
        {
            std::lock_guard lock(gate->mutex);
            gate->open = true;
        }
        gate->opened.notify_all();
    };
    struct Opener {
        std::function<void()> open;
        ~Opener() { open(); }
    } opener{openGate};

    makeWindow();
    view->handleMainWindowAppear();
    music = makeTempDir(QStringLiteral("music"));
    copyTree(sampleMusic(), music);
    chooser.answer = music;
    view->requestLibraryFolder();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !library->isScanning() && !library->tracks().isEmpty(); }, 60000));
    ASSERT_TRUE(library->isLookingUp());
    ASSERT_TRUE(web.waitForRequests(1, 10000));
    EXPECT_TRUE(library->isFinishingScan());
    QCoreApplication::processEvents();
    EXPECT_FALSE(view->libraryPolishSummary()) << "offered before the look-ups";
    auto lastScanCard = [&] {
        for (const QVariant& card : view->dashboardStatusCardList()) {
            if (card.toMap().value(QStringLiteral("title")).toString() == QLatin1String("Last Scan"))
                return card.toMap();
        }
        return QVariantMap();
    };
    EXPECT_NE(lastScanCard().value(QStringLiteral("detail")).toString(), QStringLiteral("Library snapshot"));
    EXPECT_EQ(lastScanCard().value(QStringLiteral("detail")).toString(), library->scanProgressMessage());

    openGate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->libraryPolishSummary().has_value(); }, 60000));
    EXPECT_FALSE(library->isFinishingScan());
    EXPECT_EQ(view->libraryPolishSummary()->trackCount, 6);
    EXPECT_EQ(view->libraryPolishSummary()->missingArtworkAlbumCount, 0) << "counted before the artwork was found";
    EXPECT_EQ(lastScanCard().value(QStringLiteral("detail")).toString(), QStringLiteral("Library snapshot"));
}

TEST_F(WindowFixture, DashboardFiguresReachTheServerAndTheStreamProviderIsInstalled)
{
    makeWindow();
    view->handleMainWindowAppear();
    scanSamples();
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->dashboardAlbumCount() == 3; }, 5000));
    EXPECT_EQ(browsing->dashboardStats().albumCount, 3);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !server->baseURL().isEmpty(); }, 5000));
    // Cloud streaming on and the tunnel not connected (no relay here): the cloud rule speaks.
    EXPECT_FALSE(view->isLibraryHealthy());
    EXPECT_TRUE(view->healthMessage().startsWith(QStringLiteral("Your library is available locally. Vireo Cloud is ")));
    view->setCloudStreamingEnabled(false);
    EXPECT_TRUE(view->isLibraryHealthy());
    const QVariantList cards = view->dashboardStatusCardList();
    ASSERT_EQ(cards.size(), 6);
    EXPECT_EQ(cards[5].toMap().value(QStringLiteral("value")).toString(), QStringLiteral("6 tracks"));

    ASSERT_TRUE(player.provider);
    LocalTrack m4a;
    m4a.url = QStringLiteral("/m/a.m4a");
    m4a.fileExtension = QStringLiteral("M4A");
    EXPECT_EQ(player.provider(m4a), server->desktopStreamURL(m4a));
}

// An album given one picture and then another: the backup of the first edit's result names the
// first picture, and a restore that lands on it shows that picture and serves it again.
TEST_F(WindowFixture, ARestoreBringsBackAnAlbumsEarlierPictureAndServesIt)
{
    makeWindow();
    view->handleMainWindowAppear();
    scanSamples();
    QStringList paths;
    for (const LocalTrack& t : library->tracks())
        if (t.album == QLatin1String("First Light"))
            paths << t.url;
    ASSERT_EQ(paths.size(), 2);
    const QString pictures = makeTempDir(QStringLiteral("pictures"));
    const QByteArray firstBytes = pictureBytes("PNG", QColor(200, 40, 40));
    writeFile(pictures + "/first.png", firstBytes);
    writeFile(pictures + "/second.png", pictureBytes("PNG", QColor(40, 40, 200)));

    auto albumArt = [&] {
        QStringList art;
        for (const LocalTrack& t : library->tracks())
            if (paths.contains(t.url))
                art << t.albumArtURL.value_or(QStringLiteral("-"));
        art.removeDuplicates();
        return art;
    };
    QStringList given;
    for (const char* name : {"first.png", "second.png"}) {
        LibraryScannerViewModel::AlbumOverrideEdit edit;
        edit.artist = QStringLiteral("Alder");
        edit.album = QStringLiteral("First Light");
        edit.artistKey = QStringLiteral("alder");
        edit.albumKey = QStringLiteral("first light");
        edit.trackPaths = paths;
        edit.artOverrideSourceURL = pictures + QLatin1Char('/') + QLatin1String(name);
        QCoro::waitFor(library->saveAlbumOverride(edit));
        ASSERT_FALSE(library->errorMessage()) << library->errorMessageText().toStdString();
        ASSERT_EQ(albumArt().size(), 1);
        given << albumArt().first();
    }
    ASSERT_NE(given[0], given[1]);

    // The newest backup is the library as it is; the one before it holds the first picture.
    QCoro::waitFor(library->restoreLatestMetadataBackup());
    ASSERT_FALSE(library->errorMessage()) << library->errorMessageText().toStdString();
    EXPECT_EQ(albumArt(), QStringList{given[0]});

    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/art?path=%2&token=%3")
                                     .arg(server->serverPort())
                                     .arg(QString::fromLatin1(QUrl::toPercentEncoding(given[0])), server->rotateAuthToken())));
    std::unique_ptr<QNetworkReply> reply(session.get(request));
    ASSERT_TRUE(QTest::qWaitFor([&] { return reply->isFinished(); }, 30000));
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    EXPECT_EQ(reply->readAll(), firstBytes);
}

// An artist edit changes the album's ID: the album keeps its place on the shelves and in the
// listening history's summaries, and among the recent discoveries, under the new ID.
TEST_F(WindowFixture, AnEditThatRenamesAnAlbumCarriesItsPlaysAndDiscoveryOver)
{
    makeWindow();
    view->handleMainWindowAppear();
    scanSamples();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !browsing->recentlyAddedDiscoverAlbums().isEmpty(); }, 5000));
    const DiscoverAlbum album = browsing->recentlyAddedDiscoverAlbums().first();
    view->playDiscoverAlbum(album.id);
    view->refreshListeningHistorySummaries();
    ASSERT_TRUE(view->listeningHistorySummaryByAlbumID().contains(album.id));
    ASSERT_TRUE(readRecentDiscoveryAlbumIDs(UserDefaults::instance()).contains(album.id));

    QStringList paths;
    for (const LocalTrack& t : album.album.tracks)
        paths << t.path();
    const QString renamed = album.artistName + QStringLiteral(" Quartet");
    QCoro::waitFor(library->saveArtistNameOverride(renamed, album.artistKey, paths));
    ASSERT_EQ(library->errorMessageText(), QString());
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const QList<DiscoverAlbum> played = browsing->recentlyPlayedDiscoverAlbums();
        return !played.isEmpty() && played.first().artistName == renamed;
    }, 10000)) << "the renamed album left Recently Played";
    const QString newID = browsing->recentlyPlayedDiscoverAlbums().first().id;
    EXPECT_NE(newID, album.id);
    EXPECT_TRUE(browsing->albumPlayHistory().contains(newID));
    EXPECT_FALSE(browsing->albumPlayHistory().contains(album.id));
    EXPECT_TRUE(view->listeningHistorySummaryByAlbumID().contains(newID)) << "the album left the summaries";
    EXPECT_EQ(historyEvents().first().toObject().value(QStringLiteral("albumID")).toString(), newID);
    const QStringList recent = readRecentDiscoveryAlbumIDs(UserDefaults::instance());
    EXPECT_FALSE(recent.contains(album.id));
    EXPECT_EQ(recent.count(newID), 1);
}
