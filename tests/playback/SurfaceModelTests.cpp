// The now-playing surfaces outside the main window: the tray tooltip, the tray window's card,
// the mini player's gates and corners, and the polling rule they share.
#include "TestSupport.h"

#include "playback/AdaptivePollTimer.h"
#include "playback/MenuBarNowPlayingModel.h"
#include "playback/MenuBarStatusModel.h"
#include "playback/MiniPlayerOverlayManager.h"
#include "playback/NowPlayingInfoCenter.h"
#include "platform/AppNotifications.h"
#include "platform/AppSettingsKeys.h"
#include "platform/NameText.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include <QQmlEngine>
#include <QQuickWindow>
#include <QTest>
#include <QWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

// The QML modules are linked as static plugins: without these references the linker may leave them
// out, and the engine could not find their types.
Q_IMPORT_QML_PLUGIN(Vireo_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Vireo_PlaybackPlugin)

using namespace vireo;
using Info = NowPlayingInfoCenter;

namespace {

// Information for a loaded track, 50 s into 200 s. A rate of 0.0 makes it a paused one that is
// still loaded.
QVariantMap playingInfo(const QString& title = QStringLiteral("Song"), double rate = 1.0)
{
    return {{Info::Title, title},         {Info::Artist, QStringLiteral("Artist")},
            {Info::AlbumTitle, QStringLiteral("Album")}, {Info::PlaybackRate, rate},
            {Info::ElapsedPlaybackTime, 50.0}, {Info::PlaybackDuration, 200.0}};
}

TEST(TrayHoverText, NamesWhatIsLoadedWithFallbacks)
{
    // Builds the expected tooltip with the same isolatedName() wrapping, so the fallback names are
    // expected to be wrapped just like real ones.
    const auto lines = [](const char* artist, const char* album, const char* song) {
        return QStringLiteral("Artist: ") + isolatedName(QString::fromUtf8(artist)) + QStringLiteral("\nAlbum: ")
            + isolatedName(QString::fromUtf8(album)) + QStringLiteral("\nSong: ") + isolatedName(QString::fromUtf8(song));
    };
    // No information at all gives the bare application name. Otherwise each field falls back on
    // its own: a blank artist or one that is not text (42) becomes "Unknown Artist", and " Tune "
    // is trimmed to "Tune".
    struct Case { std::optional<QVariantMap> info; QString expected; };
    const QList<Case> cases{
        {std::nullopt, QStringLiteral("Vireo")},
        {playingInfo(), lines("Artist", "Album", "Song")},
        {QVariantMap{{Info::Artist, QStringLiteral("  ")}, {Info::Title, QStringLiteral(" Tune ")}},
         lines("Unknown Artist", "Unknown Album", "Tune")},
        {QVariantMap{{Info::Artist, 42}, {Info::AlbumTitle, QStringLiteral("LP")}},
         lines("Unknown Artist", "LP", "Unknown Song")},
        // A paused track keeps its information, so the tooltip still names it.
        {playingInfo(QStringLiteral("Paused"), 0.0), lines("Artist", "Album", "Paused")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MenuBarNowPlayingModel::hoverTextFor(c.info), c.expected);
}

TEST(PollingRule, ReplacesTheTimerOnlyWhenTheIntervalReallyChanges)
{
    int ticks = 0;
    AdaptivePollTimer poll([&] { ++ticks; });
    // Zero means that no timer has been made yet, which is why the next call counts as a change
    // whatever interval it asks for.
    EXPECT_EQ(poll.interval(), 0.0);
    EXPECT_TRUE(poll.reschedule(1.0)); // the first call always makes a timer
    const QTimer* first = poll.timer();
    EXPECT_FALSE(poll.reschedule(1.0));
    EXPECT_FALSE(poll.reschedule(1.009)); // within 0.01 s
    // The same pointer shows that the running timer was kept, so its current wait was not
    // restarted. The count backs this up, since a replacement could be allocated at the old
    // address.
    EXPECT_EQ(poll.timer(), first);
    EXPECT_EQ(poll.timersMade(), 1);
    EXPECT_TRUE(poll.reschedule(6.0));
    EXPECT_EQ(poll.interval(), 6.0);
    // The rule takes seconds and QTimer takes milliseconds: 6.0 becomes 6000.
    EXPECT_EQ(poll.timer()->interval(), 6000);
    EXPECT_EQ(poll.timersMade(), 2);
    EXPECT_TRUE(poll.timer()->isActive());
    EXPECT_EQ(poll.timer()->timerType(), Qt::CoarseTimer);
}

TEST(PollingRule, TrayTooltipPollsFastWhileSomethingIsLoadedOrTheAppIsActive)
{
    // Declared before the model, which reads it through a pointer on each tick, so it is destroyed
    // after the model.
    Info info;
    bool active = false;
    MenuBarNowPlayingModel model(&info);
    model.setApplicationActiveProvider([&] { return active; });
    model.rescheduleTimer();
    EXPECT_EQ(model.pollTimer().interval(), 6.0);
    info.setNowPlayingInfo(playingInfo(QStringLiteral("Paused"), 0.0));
    // Ticks are called by hand, so the test never waits for a real interval. One tick both
    // refreshes the text and picks the next interval.
    model.handleTimerTick();
    EXPECT_EQ(model.hoverText(), MenuBarNowPlayingModel::hoverTextFor(playingInfo(QStringLiteral("Paused"), 0.0)));
    EXPECT_TRUE(model.hoverText().endsWith(isolatedName(QStringLiteral("Paused"))));
    EXPECT_EQ(model.pollTimer().interval(), 1.0); // paused and inactive: still 1.0 s
    info.setNowPlayingInfo(std::nullopt);
    model.handleTimerTick();
    EXPECT_EQ(model.hoverText(), QStringLiteral("Vireo"));
    EXPECT_EQ(model.pollTimer().interval(), 6.0);
    // The provider captured this flag by reference, so the change counts from the next tick.
    // Nothing is loaded now, so activity alone brings the interval down from 6.0 to 1.0.
    active = true;
    model.handleTimerTick();
    EXPECT_EQ(model.pollTimer().interval(), 1.0);
}

// The card has two sources: snapshots posted to the notification centre, and the polled
// information. The test feeds them in turn to pin down which fields each one overwrites, which it
// leaves alone, and which of them also picks a new poll interval.
TEST(TrayWindowCard, SnapshotsUpdateAtOnceAndThePollOverwritesWithItsFallbacks)
{
    Info info;
    NotificationCenter centre;
    bool active = false;
    MenuBarStatusModel model(&info, &centre);
    model.setApplicationActiveProvider([&] { return active; });
    EXPECT_EQ(model.trackTitle(), QStringLiteral("Nothing playing"));
    EXPECT_EQ(model.subtitle(), QStringLiteral("Pick a track in Vireo"));
    EXPECT_FALSE(model.isPlaying());

    centre.post(AppNotification::NowPlayingSnapshot,
                {{AppNotification::TitleKey, QStringLiteral("Snap")}, {AppNotification::ArtistKey, QStringLiteral("A")},
                 {AppNotification::AlbumKey, QStringLiteral("B")}, {AppNotification::AlbumArtURLKey, QStringLiteral("cache:k")},
                 {AppNotification::IsPlayingKey, true}});
    // Checked straight after the post with no event loop in between: the model must apply a
    // snapshot before post() returns.
    EXPECT_EQ(model.trackTitle(), QStringLiteral("Snap"));
    EXPECT_EQ(model.subtitle(), nameLine({QStringLiteral("A"), QStringLiteral("B")}));
    EXPECT_EQ(model.albumArtURL(), QStringLiteral("cache:k"));
    EXPECT_EQ(model.pollTimer().interval(), 0.8);

    // An empty title keeps the shown one; blank artwork clears it.
    centre.post(AppNotification::NowPlayingSnapshot,
                {{AppNotification::TitleKey, QString()}, {AppNotification::AlbumArtURLKey, QStringLiteral("  ")},
                 {AppNotification::IsPlayingKey, false}});
    EXPECT_EQ(model.trackTitle(), QStringLiteral("Snap"));
    EXPECT_EQ(model.albumArtURL(), std::nullopt);
    EXPECT_EQ(model.pollTimer().interval(), 4.0);
    // Nothing plays, but the application is active: the short interval again.
    active = true;
    // This snapshot carries only the playing flag. It picks the interval by itself, with no tick
    // or rescheduleTimer() call.
    centre.post(AppNotification::NowPlayingSnapshot, {{AppNotification::IsPlayingKey, false}});
    EXPECT_FALSE(model.isPlaying());
    EXPECT_EQ(model.pollTimer().interval(), 0.8);
    active = false;
    // Changing the flag tells the model nothing, so the interval has to be chosen again
    // explicitly.
    model.rescheduleTimer();
    EXPECT_EQ(model.pollTimer().interval(), 4.0);

    QVariantMap polled = playingInfo();
    polled.insert(Info::Artist, QString());
    // A rate this close to zero counts as not playing, although it is greater than zero; a plain
    // test for a rate above 0 would fail the check below.
    polled.insert(Info::PlaybackRate, 0.00005);
    info.setNowPlayingInfo(polled);
    model.refreshFromNowPlayingInfo();
    EXPECT_EQ(model.subtitle(), nameLine({QStringLiteral("Unknown Artist"), QStringLiteral("Album")}));
    EXPECT_FALSE(model.isPlaying());

    // Cleared information: the texts go back, the artwork of the last snapshot stays, and the
    // timer keeps its interval.
    centre.post(AppNotification::NowPlayingSnapshot, {{AppNotification::AlbumArtURLKey, QStringLiteral("cache:z")},
                                                      {AppNotification::IsPlayingKey, true}});
    // The last snapshot said playing, which set 0.8. Clearing the information does not choose
    // again: with nothing loaded and the application inactive, a new choice would give 4.0.
    info.setNowPlayingInfo(std::nullopt);
    model.refreshFromNowPlayingInfo();
    EXPECT_EQ(model.trackTitle(), QStringLiteral("Nothing playing"));
    EXPECT_EQ(model.albumArtURL(), QStringLiteral("cache:z"));
    EXPECT_EQ(model.pollTimer().interval(), 0.8);

    // The transport buttons only post.
    QStringList posted;
    // The name is captured by value because the observers run after the loop, when the list it
    // refers to is gone.
    for (const QString& name : {AppNotification::PlaybackPrevious, AppNotification::PlaybackTogglePlayPause,
                                AppNotification::PlaybackNext})
        centre.addObserver(name, nullptr, [&posted, name](const QVariantMap&) { posted.append(name); });
    model.previous();
    model.togglePlayPause();
    model.next();
    EXPECT_EQ(posted, (QStringList{AppNotification::PlaybackPrevious, AppNotification::PlaybackTogglePlayPause,
                                   AppNotification::PlaybackNext}));
}

// Gives each test a manager wired to its own information, notification centre, settings file and
// main window. Application activity and the screen area come from providers, so results do not
// depend on the desktop the tests run on.
class MiniPlayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString dir = test::makeTempDir(QStringLiteral("defaults"));
        defaults = std::make_unique<UserDefaults>(dir + QStringLiteral("/defaults.ini"));
        manager = std::make_unique<MiniPlayerOverlayManager>(&info, &centre, defaults.get());
        manager->setEngine(&engine);
        manager->setApplicationActiveProvider([this] { return active; });
        // A fixed area whose top edge is at y = 24 rather than 0, so a corner calculation that
        // ignores the area's origin gives a wrong position.
        manager->setAvailableAreaProvider([] { return std::optional<QRect>(QRect(0, 24, 1280, 776)); });
        manager->setShowMainWindow([this](bool) { mainWindow.show(); return true; });
        // The manager finds the main window by this object name; the identifier set in the first
        // test below has to match it exactly.
        mainWindow.setObjectName(QStringLiteral("VireoMainWindow"));
        mainWindow.resize(740, 560);
        engine.addImportPath(QStringLiteral("qrc:/"));
    }
    // The manager goes first because its callbacks use mainWindow and active. Both are declared
    // after it, so normal member destruction would end them while the manager still exists.
    void TearDown() override { manager.reset(); }

    // Only writes the setting. The tests follow it with updatePanelVisibility() or
    // rescheduleTimer(), which act on the new value.
    void setEnabled(bool on) { defaults->setValue(QString::fromLatin1(AppSettingsKey::EnableMiniPlayer), on); }

    Info info;
    NotificationCenter centre;
    QQmlEngine engine;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<MiniPlayerOverlayManager> manager;
    QWindow mainWindow;
    bool active = false;
};

TEST_F(MiniPlayerTest, ShowsOnlyWhenSwitchedOnTheMainWindowIsAwayAndATrackIsLoaded)
{
    info.setNowPlayingInfo(playingInfo());
    // Never given a main window: the mini player never shows.
    manager->setMainWindowIdentifier(QStringLiteral("NoSuchWindow"));
    setEnabled(true);
    manager->updatePanelVisibility();
    EXPECT_FALSE(manager->isPanelShown());
    manager->setMainWindowIdentifier(QStringLiteral("VireoMainWindow"));

    // The rows run in order on one manager, so they test changes as well as states: the second row
    // brings the panel up, the third keeps it, and the fourth must take it away again.
    struct Case { bool enabled; bool mainVisible; bool minimized; bool track; bool shown; };
    const QList<Case> cases{
        {true, true, false, true, false},   // main window visible
        {true, false, false, true, true},   // hidden
        {true, true, true, true, true},     // minimised
        {false, false, false, true, false}, // switched off
        {true, false, false, false, false}, // nothing loaded
    };
    for (const Case& c : cases) {
        setEnabled(c.enabled);
        info.setNowPlayingInfo(c.track ? std::optional<QVariantMap>(playingInfo()) : std::nullopt);
        if (c.mainVisible) {
            mainWindow.show();
            // Qt still reports a minimised window as visible, so the manager has to look at the
            // window state too; visibility alone would keep the panel away in the third case.
            mainWindow.setWindowStates(c.minimized ? Qt::WindowMinimized : Qt::WindowNoState);
        } else {
            mainWindow.hide();
        }
        manager->updatePanelVisibility();
        EXPECT_EQ(manager->isPanelShown(), c.shown)
            << "enabled " << c.enabled << " visible " << c.mainVisible << " minimised " << c.minimized << " track " << c.track;
    }
}

TEST_F(MiniPlayerTest, SitsInTheChosenCornerOfTheAvailableArea)
{
    const QRect area(0, 24, 1280, 776);
    const QSize size(300, 82);
    struct Case { QString position; QPoint origin; };
    // The margins are 16 at the sides and 8 above and below. Right: 0 + 1280 - 300 - 16 = 964.
    // Top: 24 + 8 = 32. Bottom: 24 + 776 - 82 - 8 = 710. An unknown or empty setting means top
    // right.
    const QList<Case> cases{
        {QStringLiteral("top_left"), {16, 32}},      {QStringLiteral("top_right"), {964, 32}},
        {QStringLiteral("bottom_left"), {16, 710}},  {QStringLiteral("bottom_right"), {964, 710}},
        {QStringLiteral("middle"), {964, 32}},       {QString(), {964, 32}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MiniPlayerOverlayManager::panelOrigin(area, c.position, size), c.origin) << c.position.toStdString();

    // The real panel: 300 x 82 at the corner the setting names.
    setEnabled(true);
    info.setNowPlayingInfo(playingInfo());
    mainWindow.hide();
    // Set before the panel is shown, so the first placement already uses it. Bottom left differs
    // from the top-right fallback, so a setting that was not read would show.
    defaults->setValue(QString::fromLatin1(AppSettingsKey::MiniPlayerPosition), QStringLiteral("bottom_left"));
    manager->updatePanelVisibility();
    ASSERT_TRUE(manager->isPanelShown());
    EXPECT_EQ(manager->panel()->size(), size);
    EXPECT_EQ(manager->panel()->position(), QPoint(16, 710));
    EXPECT_TRUE(manager->panel()->flags() & Qt::WindowStaysOnTopHint);
    // The panel floats over other applications' windows, so it must not take the keyboard focus
    // from them.
    EXPECT_TRUE(manager->panel()->flags() & Qt::WindowDoesNotAcceptFocus);
}

TEST_F(MiniPlayerTest, FollowsSnapshotsAndItsButtonsPostTheCommands)
{
    centre.post(AppNotification::NowPlayingSnapshot,
                {{AppNotification::TitleKey, QStringLiteral("T")}, {AppNotification::ArtistKey, QStringLiteral("A")},
                 {AppNotification::AlbumKey, QStringLiteral("B")}, {AppNotification::AlbumArtURLKey, QString()},
                 {AppNotification::ElapsedKey, 50.0}, {AppNotification::DurationKey, 200.0},
                 {AppNotification::IsPlayingKey, true}});
    EXPECT_TRUE(manager->hasActiveTrack());
    // 50 s of 200 s is a ratio of 0.25.
    EXPECT_DOUBLE_EQ(manager->playbackProgressRatio(), 0.25);
    EXPECT_EQ(manager->subtitle(), nameLine({QStringLiteral("A"), QStringLiteral("B")}));
    // A title of spaces alone counts as no track. The zero duration must give a ratio of 0.0
    // instead of a division by zero.
    centre.post(AppNotification::NowPlayingSnapshot, {{AppNotification::TitleKey, QStringLiteral(" ")},
                                                      {AppNotification::DurationKey, 0.0}});
    EXPECT_FALSE(manager->hasActiveTrack());
    EXPECT_EQ(manager->playbackProgressRatio(), 0.0);

    QList<QVariantMap> seeks;
    centre.addObserver(AppNotification::PlaybackSeekRatio, nullptr, [&](const QVariantMap& m) { seeks.append(m); });
    manager->postSeekRatio(MiniPlayerOverlayManager::scrubFraction(0, 200));
    // A drag may end outside the bar: 260 on a width of 200 would be 1.3 and is held to 1.0, so a
    // seek never points past the end of the track.
    manager->postSeekRatio(MiniPlayerOverlayManager::scrubFraction(260, 200));
    ASSERT_EQ(seeks.size(), 2);
    EXPECT_EQ(seeks[0].value(AppNotification::RatioKey).toDouble(), 0.0);
    EXPECT_EQ(seeks[1].value(AppNotification::RatioKey).toDouble(), 1.0);
    EXPECT_EQ(seeks[1].value(AppNotification::RatioKey).typeId(), QMetaType::Double);

    // Expand brings the main window back and puts the panel away at once.
    setEnabled(true);
    info.setNowPlayingInfo(playingInfo());
    mainWindow.hide();
    manager->updatePanelVisibility();
    ASSERT_TRUE(manager->isPanelShown());
    // No tick or updatePanelVisibility() follows, so expand() itself has to hide the panel;
    // leaving that to the next poll would show both windows for a moment.
    manager->expand();
    EXPECT_TRUE(mainWindow.isVisible());
    EXPECT_FALSE(manager->isPanelShown());
}

// The setting comes first: while it is off the slow 3.0 s interval holds even for an active
// application. Once it is on, activity or a loaded track is enough for 0.4 s.
TEST_F(MiniPlayerTest, PollsFastOnlyWhileSwitchedOnAndSomethingMatters)
{
    manager->rescheduleTimer();
    EXPECT_EQ(manager->pollTimer().interval(), 3.0); // off
    active = true;
    manager->rescheduleTimer();
    EXPECT_EQ(manager->pollTimer().interval(), 3.0); // off, whatever else holds
    setEnabled(true);
    manager->rescheduleTimer();
    EXPECT_EQ(manager->pollTimer().interval(), 0.4); // on and active
    active = false;
    manager->rescheduleTimer();
    EXPECT_EQ(manager->pollTimer().interval(), 3.0); // on, inactive, nothing loaded, no panel
    info.setNowPlayingInfo(playingInfo());
    // The application is still inactive, so the track set just before is the only change, and this
    // tick has to notice it and choose the interval again.
    manager->handleTimerTick();
    EXPECT_EQ(manager->pollTimer().interval(), 0.4);
}

} // namespace
