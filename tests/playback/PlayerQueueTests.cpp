// The player's queue rules on real audio files through QMediaPlayer (GStreamer, no sound card
// needed), the snapshot it posts and the now-playing information it keeps.
#include "PlaybackTestSupport.h"
#include "TestSupport.h"

#include "playback/DesktopPlaybackController.h"
#include "playback/NowPlayingInfoCenter.h"
#include "platform/AppNotifications.h"
#include "platform/NotificationCenter.h"

#include <QFile>
#include <QMediaPlayer>
#include <QSignalSpy>
#include <QElapsedTimer>
#include <optional>
#include <utility>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

using namespace vireo;

namespace {

bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 15000)
{
    return QTest::qWaitFor(condition, timeoutMs);
}

class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tracks = test::playbackTracks();
        ASSERT_EQ(tracks.size(), 3);
        options.nowPlaying = &info;
        options.notifications = &centre;
        player = std::make_unique<DesktopPlaybackController>(options);
        centre.addObserver(AppNotification::NowPlayingSnapshot, nullptr,
                           [this](const QVariantMap& map) { snapshots.append(map); });
    }

    // Plays tracks[index] and waits until the media really advances.
    void playAndWaitForAudio(int index)
    {
        player->playQueue(tracks, index);
        ASSERT_TRUE(waitUntil([&] { return player->mediaPlayer()->position() > 200 && player->isPlaying(); }))
            << "the media backend never started playing " << tracks[index].path().toStdString();
    }

    void seekAndWait(double seconds)
    {
        player->seekToSeconds(seconds);
        ASSERT_TRUE(waitUntil([&] { return player->mediaPlayer()->position() >= qint64(seconds * 1000) - 50; }));
    }

    QList<LocalTrack> tracks;
    NotificationCenter centre;
    NowPlayingInfoCenter info;
    DesktopPlaybackController::Options options;
    std::unique_ptr<DesktopPlaybackController> player;
    QList<QVariantMap> snapshots;
};

TEST_F(PlayerTest, StartsAQueueWithProgressDurationAndNowPlayingInformation)
{
    player->setPlayerCollapsed(true);
    playAndWaitForAudio(0);
    EXPECT_FALSE(player->isPlayerCollapsed());
    EXPECT_EQ(player->currentTrackID(), tracks[0].id());
    EXPECT_TRUE(player->isPlaying());
    EXPECT_TRUE(player->isProgressTicking());
    EXPECT_EQ(player->currentSource(), tracks[0].fileUrl());
    EXPECT_TRUE(waitUntil([&] { return player->currentProgressSeconds() > 0.2; }));
    // The media's own duration replaces the stored one once known (mp3 of 5 s).
    EXPECT_TRUE(waitUntil([&] { return std::abs(player->totalDurationSeconds() - 5.0) < 0.2; }));

    ASSERT_TRUE(info.nowPlayingInfo().has_value());
    const QVariantMap now = *info.nowPlayingInfo();
    EXPECT_EQ(now.value(NowPlayingInfoCenter::Title).toString(), QStringLiteral("One"));
    EXPECT_EQ(now.value(NowPlayingInfoCenter::PlaybackRate).toDouble(), 1.0);
    EXPECT_GT(now.value(NowPlayingInfoCenter::ElapsedPlaybackTime).toDouble(), 0.0);
}

TEST_F(PlayerTest, SnapshotCarriesExactlyTheSevenKeysWithTheirTypes)
{
    LocalTrack withArt = tracks[1];
    withArt.albumArtURL = QStringLiteral("cache:embedded-42");
    player->playQueue({tracks[0], withArt}, 1);
    ASSERT_EQ(snapshots.size(), 1);
    const QVariantMap s = snapshots.last();
    EXPECT_EQ(s.size(), 7);
    const QList<std::pair<QString, int>> expected{
        {AppNotification::TitleKey, QMetaType::QString},     {AppNotification::ArtistKey, QMetaType::QString},
        {AppNotification::AlbumKey, QMetaType::QString},     {AppNotification::AlbumArtURLKey, QMetaType::QString},
        {AppNotification::ElapsedKey, QMetaType::Double},    {AppNotification::DurationKey, QMetaType::Double},
        {AppNotification::IsPlayingKey, QMetaType::Bool}};
    for (const auto& [key, type] : expected) {
        ASSERT_TRUE(s.contains(key)) << key.toStdString();
        EXPECT_EQ(s.value(key).typeId(), type) << key.toStdString();
    }
    EXPECT_EQ(s.value(AppNotification::TitleKey).toString(), QStringLiteral("Two"));
    EXPECT_EQ(s.value(AppNotification::AlbumArtURLKey).toString(), QStringLiteral("cache:embedded-42"));
    EXPECT_EQ(s.value(AppNotification::DurationKey).toDouble(), 4.0); // the stored duration at start
    // Not playing until the media player plays the file; then posted again.
    EXPECT_FALSE(s.value(AppNotification::IsPlayingKey).toBool());
    ASSERT_TRUE(waitUntil([&] { return snapshots.size() == 2; }));
    EXPECT_TRUE(snapshots.last().value(AppNotification::IsPlayingKey).toBool());
    EXPECT_EQ(snapshots.last().value(AppNotification::TitleKey).toString(), QStringLiteral("Two"));

    // Without artwork the key is there and empty; pause posts again with isPlaying false.
    player->pause();
    ASSERT_EQ(snapshots.size(), 3);
    EXPECT_FALSE(snapshots.last().value(AppNotification::IsPlayingKey).toBool());
    player->playQueue(tracks, 0);
    EXPECT_EQ(snapshots.last().value(AppNotification::AlbumArtURLKey), QVariant(QString()));
    // Once it plays it posts again; after that, seeks and ticks post nothing.
    ASSERT_TRUE(waitUntil([&] { return snapshots.last().value(AppNotification::IsPlayingKey).toBool(); }));
    const qsizetype before = snapshots.size();
    player->seekToSeconds(1.0);
    QTest::qWait(700);
    EXPECT_EQ(snapshots.size(), before);
}

TEST_F(PlayerTest, PreviousGoesBackEarlyInATrackAndRestartsLaterOrOnTheFirst)
{
    playAndWaitForAudio(1);
    EXPECT_LT(player->mediaPlayer()->position(), 3000);
    player->previousTrack(); // under 3 s into the second track: the first plays
    EXPECT_EQ(player->currentIndex(), 0);
    EXPECT_EQ(player->currentTrackID(), tracks[0].id());

    player->playQueue(tracks, 1);
    ASSERT_TRUE(waitUntil([&] { return player->mediaPlayer()->position() > 200; }));
    seekAndWait(3.3);
    player->previousTrack(); // past 3 s: the same track restarts
    EXPECT_EQ(player->currentIndex(), 1);
    EXPECT_TRUE(waitUntil([&] { return player->mediaPlayer()->position() < 1500; }));

    player->playQueue(tracks, 0);
    ASSERT_TRUE(waitUntil([&] { return player->mediaPlayer()->position() > 200; }));
    player->previousTrack(); // the first track always restarts
    EXPECT_EQ(player->currentIndex(), 0);
    EXPECT_EQ(player->currentTrackID(), tracks[0].id());
}

TEST_F(PlayerTest, NextWrapsButTheNaturalEndOfTheLastTrackStops)
{
    playAndWaitForAudio(2);
    player->nextTrack();
    EXPECT_EQ(player->currentIndex(), 0);
    EXPECT_EQ(player->currentTrackID(), tracks[0].id());
    EXPECT_TRUE(player->isPlaying());

    playAndWaitForAudio(2); // 2 s long: let it end by itself
    snapshots.clear();
    ASSERT_TRUE(waitUntil([&] { return !player->isPlaying(); }));
    EXPECT_EQ(player->currentTrackID(), tracks[2].id());
    EXPECT_EQ(player->currentIndex(), 2);
    EXPECT_FALSE(player->isProgressTicking());
    ASSERT_FALSE(snapshots.isEmpty());
    EXPECT_FALSE(snapshots.last().value(AppNotification::IsPlayingKey).toBool());
    EXPECT_EQ(snapshots.last().value(AppNotification::TitleKey).toString(), QStringLiteral("Three"));
    ASSERT_TRUE(info.nowPlayingInfo().has_value());
    EXPECT_EQ(info.nowPlayingInfo()->value(NowPlayingInfoCenter::PlaybackRate).toDouble(), 0.0);
}

TEST_F(PlayerTest, TheEndOfAnEarlierTrackMovesOnWithoutWrapping)
{
    player->playQueue(tracks, 1);
    ASSERT_TRUE(waitUntil([&] { return player->mediaPlayer()->position() > 200; }));
    seekAndWait(3.4); // 4 s long
    ASSERT_TRUE(waitUntil([&] { return player->currentIndex() == 2; }));
    EXPECT_TRUE(player->isPlaying());
    EXPECT_EQ(player->currentTrackID(), tracks[2].id());
}

TEST_F(PlayerTest, SeeksClampToTheTrack)
{
    playAndWaitForAudio(0);
    ASSERT_TRUE(waitUntil([&] { return std::abs(player->totalDurationSeconds() - 5.0) < 0.2; }));
    const double duration = player->totalDurationSeconds();
    struct Case { double asked; double expected; };
    for (const Case& c : {Case{-5, 0}, Case{500, duration}, Case{2.5, 2.5}, Case{std::nan(""), 0}}) {
        player->seekToSeconds(c.asked);
        EXPECT_DOUBLE_EQ(player->currentProgressSeconds(), c.expected) << c.asked;
    }
}

TEST_F(PlayerTest, WithNoKnownDurationEverySeekGoesToZero)
{
    LocalTrack unknown = test::brokenTrack();
    unknown.durationSeconds.reset();
    player->playQueue({unknown}, 0);
    EXPECT_EQ(player->totalDurationSeconds(), 0.0);
    player->seekToSeconds(42);
    EXPECT_EQ(player->currentProgressSeconds(), 0.0);
}

TEST_F(PlayerTest, AStartOutsideTheListClearsTheTrackPausesAndLeavesTheRestAlone)
{
    playAndWaitForAudio(0);
    const QUrl source = player->mediaPlayer()->source();
    const auto infoBefore = info.nowPlayingInfo();
    snapshots.clear();
    for (int bad : {3, -1}) {
        player->playQueue(tracks, bad);
        EXPECT_FALSE(player->hasCurrentTrack());
        EXPECT_FALSE(player->isPlaying());
        EXPECT_EQ(player->currentProgressSeconds(), 0.0);
        EXPECT_EQ(player->totalDurationSeconds(), 0.0);
        EXPECT_EQ(player->queueLength(), 3);
        EXPECT_EQ(player->mediaPlayer()->source(), source);
        // No sound may go on without a current track to show or stop it.
        EXPECT_NE(player->mediaPlayer()->playbackState(), QMediaPlayer::PlayingState);
    }
    player->playQueue({}, 0);
    EXPECT_FALSE(player->hasCurrentTrack());
    EXPECT_TRUE(snapshots.isEmpty());
    EXPECT_EQ(info.nowPlayingInfo(), infoBefore);
    // Resume without a current track does nothing.
    player->resume();
    EXPECT_FALSE(player->isPlaying());
}

TEST_F(PlayerTest, AFileThatCannotBeDecodedStopsPlaybackAndSaysWhy)
{
    player->playQueue({test::brokenTrack(), tracks[0]}, 0);
    ASSERT_TRUE(waitUntil([&] { return !player->errorMessage().isEmpty(); }));
    EXPECT_FALSE(player->isPlaying());
    EXPECT_TRUE(player->errorMessage().contains(QStringLiteral("Broken")));
    EXPECT_FALSE(player->isProgressTicking());
    ASSERT_TRUE(info.nowPlayingInfo().has_value());
    EXPECT_EQ(info.nowPlayingInfo()->value(NowPlayingInfoCenter::PlaybackRate).toDouble(), 0.0);
    EXPECT_FALSE(snapshots.last().value(AppNotification::IsPlayingKey).toBool());
    // The next track plays and clears the message.
    player->nextTrack();
    EXPECT_TRUE(player->errorMessage().isEmpty());
    EXPECT_TRUE(waitUntil([&] { return player->mediaPlayer()->position() > 700; }));
    EXPECT_TRUE(player->isPlaying());
    EXPECT_TRUE(player->errorMessage().isEmpty()) << player->errorMessage().toStdString();
}

// A backend may report positions the audio cannot have reached in the time it was given: one that
// reads a file without audio to its end may report that end at once. Here the play clock stands
// still, so every position the backend reports runs ahead of it: the song is never taken as
// playing, and its end is a failure that keeps the queue where it is.
TEST_F(PlayerTest, APositionAheadOfTheTimePlayedIsNeitherPlayingNorAnEnd)
{
    options.playClock = [] { return qint64(1000); };
    player = std::make_unique<DesktopPlaybackController>(options);
    QSignalSpy started(player.get(), &DesktopPlaybackController::playStarted);
    qint64 furthest = 0;
    player->playQueue({tracks[2], tracks[0]}, 0); // 2 s long
    QObject::connect(player->mediaPlayer(), &QMediaPlayer::positionChanged,
                     [&](qint64 position) { furthest = std::max(furthest, position); });
    ASSERT_TRUE(waitUntil([&] { return !player->errorMessage().isEmpty(); }, 60000));
    EXPECT_GE(furthest, 1000) << "the backend's position never ran ahead of the clock";
    EXPECT_EQ(player->currentTrackID(), tracks[2].id());
    EXPECT_FALSE(player->isPlaying());
    EXPECT_TRUE(player->isStopped());
    EXPECT_EQ(started.count(), 0);
    EXPECT_TRUE(player->errorMessage().contains(QStringLiteral("No audio could be decoded")))
        << player->errorMessage().toStdString();
}

// Play after a failure (the bar's button, MPRIS Play, the mini player's toggle) opens the track
// again: it fails again and says so, and never counts as playing with the position stuck at 0.
TEST_F(PlayerTest, PlayAfterAFailureTriesTheTrackAgainAndReportsTheFailureAgain)
{
    player->playQueue({test::brokenTrack(), tracks[0]}, 0);
    ASSERT_TRUE(waitUntil([&] { return !player->errorMessage().isEmpty(); }));
    EXPECT_FALSE(player->isPlaying());
    EXPECT_TRUE(player->isStopped());
    const QString message = player->errorMessage();

    const QList<std::function<void()>> plays{[&] { player->resume(); }, [&] { player->togglePlayPause(); }};
    for (const auto& play : plays) {
        QSignalSpy errors(player.get(), &DesktopPlaybackController::errorMessageChanged);
        play();
        // Reported afresh: cleared when the track starts again, then set by the new failure.
        ASSERT_TRUE(waitUntil([&] { return errors.count() >= 2 && !player->errorMessage().isEmpty(); }))
            << "playing after a failure was never reported as failing again";
        EXPECT_EQ(player->errorMessage(), message);
        EXPECT_FALSE(player->isPlaying());
        EXPECT_TRUE(player->isStopped());
        EXPECT_FALSE(player->isProgressTicking());
        EXPECT_EQ(player->currentProgressSeconds(), 0.0);
        EXPECT_EQ(player->currentIndex(), 0);
        EXPECT_FALSE(snapshots.last().value(AppNotification::IsPlayingKey).toBool());
        EXPECT_EQ(info.nowPlayingInfo()->value(NowPlayingInfoCenter::PlaybackRate).toDouble(), 0.0);
    }

    // A good track plays and the message goes.
    player->nextTrack();
    EXPECT_TRUE(player->errorMessage().isEmpty());
    EXPECT_TRUE(waitUntil([&] { return player->mediaPlayer()->position() > 700; }));
    EXPECT_TRUE(player->isPlaying());
    EXPECT_FALSE(player->isStopped());
    EXPECT_TRUE(player->errorMessage().isEmpty());
}

// Every play that really starts is announced once, however it was started; a failure, pausing
// and playing again, or a second request within a double-click announce nothing. A retry of a
// song that failed is a play of its own, however soon it comes.
TEST(PlayStarts, EachRealStartIsAnnouncedOnceHoweverItStarts)
{
    NotificationCenter centre;
    NowPlayingInfoCenter info;
    DesktopPlaybackController::Options options;
    options.nowPlaying = &info;
    options.notifications = &centre;
    options.repeatedRequestMs = 60000; // every second request below counts as quick
    DesktopPlaybackController player(options);

    const QString dir = test::makeTempDir(QStringLiteral("starts"));
    const QStringList mp3{QStringLiteral("-c:a"), QStringLiteral("libmp3lame")};
    const auto song = [&](const QString& name, double seconds) {
        const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".mp3");
        EXPECT_TRUE(test::makeTone(path, mp3, seconds));
        LocalTrack t;
        t.url = path;
        t.title = name;
        t.fileExtension = QStringLiteral("MP3");
        return t;
    };
    // Short moves on to Last by itself.
    const QList<LocalTrack> queue{song(QStringLiteral("First"), 30), song(QStringLiteral("Second"), 30),
                                  song(QStringLiteral("Short"), 3), song(QStringLiteral("Last"), 30)};
    const auto replace = [&](const QString& path, const QByteArray& bytes) {
        const QString made = path + QStringLiteral(".new");
        ASSERT_TRUE(test::writeFile(made, bytes));
        QFile::remove(path);
        ASSERT_TRUE(QFile::rename(made, path));
    };
    QFile second(queue[1].path());
    ASSERT_TRUE(second.open(QIODevice::ReadOnly));
    const QByteArray secondAudio = second.readAll();

    QStringList announced;
    QObject::connect(&player, &DesktopPlaybackController::playStarted, &player,
                     [&](const LocalTrack& track, quint64) { announced << track.title; });
    const auto starts = [&](const QString& title) {
        return waitUntil([&] { return announced.contains(title) && player.isPlaying() && player.currentTitle() == title; },
                         30000);
    };
    const auto plays = [&] {
        return waitUntil([&] { return player.isPlaying() && player.mediaPlayer()->position() > 0; });
    };
    struct Path {
        const char* name;
        std::function<void()> setUp;
        std::function<bool()> run; // true once the outcome is in
        QStringList started;
    };
    const QList<Path> paths{
        {"a play asked for", nullptr, [&] { player.playQueue(queue, 0); return starts(QStringLiteral("First")); },
         {QStringLiteral("First")}},
        {"Next", nullptr, [&] { player.nextTrack(); return starts(QStringLiteral("Second")); }, {QStringLiteral("Second")}},
        {"Previous early in a song", nullptr, [&] { player.previousTrack(); return starts(QStringLiteral("First")); },
         {QStringLiteral("First")}},
        {"pausing and playing again", nullptr, [&] { player.pause(); player.resume(); return plays(); }, {}},
        {"the same song asked for again within a double-click", nullptr,
         [&] { player.playQueue(queue, 0); return plays(); }, {}},
        {"the queue moving on at the end of a song",
         [&] { player.playQueue(queue, 2); ASSERT_TRUE(starts(QStringLiteral("Short"))); },
         [&] { return starts(QStringLiteral("Last")); }, {QStringLiteral("Last")}},
        {"a quick retry of a song that failed", [&] { replace(queue[1].path(), QByteArray("not audio\n").repeated(64)); },
         [&] {
             player.playQueue(queue, 1);
             if (!waitUntil([&] { return !player.errorMessage().isEmpty(); }))
                 return false;
             replace(queue[1].path(), secondAudio);
             player.playQueue(queue, 1);
             return starts(QStringLiteral("Second"));
         },
         {QStringLiteral("Second")}},
    };
    for (const Path& path : paths) {
        SCOPED_TRACE(path.name);
        announced.clear();
        if (path.setUp)
            path.setUp();
        announced.clear();
        ASSERT_TRUE(path.run()) << player.currentTitle().toStdString() << " " << player.errorMessage().toStdString();
        QTest::qWait(300); // anything late still comes in
        EXPECT_EQ(announced.join(QStringLiteral(", ")).toStdString(), path.started.join(QStringLiteral(", ")).toStdString());
    }
}

TEST_F(PlayerTest, StopRewindsAndPlayStartsTheTrackFromItsBeginning)
{
    playAndWaitForAudio(0);
    QSignalSpy stopped(player.get(), &DesktopPlaybackController::isStoppedChanged);
    player->stop();
    EXPECT_FALSE(player->isPlaying());
    EXPECT_TRUE(player->isStopped());
    EXPECT_EQ(player->currentProgressSeconds(), 0.0);
    EXPECT_EQ(stopped.count(), 1);
    EXPECT_TRUE(waitUntil([&] { return player->mediaPlayer()->playbackState() == QMediaPlayer::StoppedState; }));
    EXPECT_EQ(info.nowPlayingInfo()->value(NowPlayingInfoCenter::PlaybackRate).toDouble(), 0.0);
    player->resume();
    EXPECT_TRUE(waitUntil([&] { return player->isPlaying(); }));
    EXPECT_FALSE(player->isStopped());
    EXPECT_TRUE(waitUntil([&] { return player->mediaPlayer()->position() > 200; }));
}

TEST_F(PlayerTest, TheStreamProviderChoosesTheAddressAndNothingMeansTheFile)
{
    QList<QString> asked;
    player->setStreamURLProvider([&](const LocalTrack& t) -> std::optional<QUrl> {
        asked.append(t.title);
        if (t.title == QLatin1String("Two"))
            return QUrl::fromLocalFile(tracks[2].path());
        return std::nullopt;
    });
    player->playQueue(tracks, 0);
    EXPECT_EQ(player->currentSource(), tracks[0].fileUrl());
    player->nextTrack();
    EXPECT_EQ(player->currentSource(), tracks[2].fileUrl());
    EXPECT_EQ(asked, (QList<QString>{QStringLiteral("One"), QStringLiteral("Two")}));
}

TEST_F(PlayerTest, PauseResumeAndToggleFollowThePlayer)
{
    playAndWaitForAudio(0);
    player->togglePlayPause();
    EXPECT_FALSE(player->isPlaying());
    EXPECT_FALSE(player->isProgressTicking());
    EXPECT_TRUE(waitUntil([&] { return player->mediaPlayer()->playbackState() == QMediaPlayer::PausedState; }));
    const qint64 pausedAt = player->mediaPlayer()->position();
    QTest::qWait(600);
    EXPECT_LT(std::abs(player->mediaPlayer()->position() - pausedAt), 100);
    player->togglePlayPause();
    EXPECT_TRUE(waitUntil([&] { return player->isPlaying(); }));
    EXPECT_TRUE(waitUntil([&] { return player->mediaPlayer()->position() > pausedAt + 200; }));
}

// Nanoseconds this thread has run and has waited for a core, or nothing where the kernel
// keeps no such count.
std::optional<std::pair<qint64, qint64>> threadRunAndQueueNs()
{
    QFile file(QStringLiteral("/proc/thread-self/schedstat"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QList<QByteArray> fields = file.readAll().simplified().split(' ');
    if (fields.size() < 2)
        return std::nullopt;
    return std::make_pair(fields[0].toLongLong(), fields[1].toLongLong());
}

// The window's thread never waits on the media framework when a play starts: opening a song
// after one that could not play, or double-clicking one that cannot play while another plays,
// used to hold it for about a second while the old pipeline was stopped. What counts is the time
// the thread was blocked, neither running nor waiting for a core, so a busy machine's scheduling
// does not count as a hold; the bound is far below that second.
TEST_F(PlayerTest, StartingAPlayNeverHoldsTheWindowsThread)
{
    QElapsedTimer clock;
    qint64 lastTickNs = 0;
    std::optional<std::pair<qint64, qint64>> lastSched;
    qint64 largestGap = 0;
    const auto tick = [&] {
        const qint64 now = clock.nsecsElapsed();
        const auto sched = threadRunAndQueueNs();
        qint64 blocked = now - lastTickNs;
        if (sched && lastSched)
            blocked -= (sched->first - lastSched->first) + (sched->second - lastSched->second);
        largestGap = std::max(largestGap, blocked / 1000000);
        lastTickNs = now;
        lastSched = sched;
    };
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, tick);
    const LocalTrack broken = test::brokenTrack();
    const auto failed = [&] { return waitUntil([&] { return !player->errorMessage().isEmpty(); }); };
    const auto plays = [&](const LocalTrack& track) {
        return waitUntil([&] {
            return player->isPlaying() && player->currentTrackID() == track.id() && player->mediaPlayer()->position() > 0;
        });
    };
    struct Path {
        const char* name;
        std::function<void()> setUp;
        std::function<void()> run;
        std::function<bool()> outcome;
    };
    const QList<Path> paths{
        {"the broken song while another plays", [&] { playAndWaitForAudio(0); },
         [&] { player->playQueue({broken}, 0); }, failed},
        {"a double-click on the broken song while another plays", [&] { playAndWaitForAudio(0); },
         [&] { player->playQueue({broken}, 0); player->playQueue({broken}, 0); }, failed},
        {"a good song after the failure", nullptr, [&] { player->playQueue({tracks[1]}, 0); }, [&] { return plays(tracks[1]); }},
        {"the broken song after a good one", nullptr, [&] { player->playQueue({broken}, 0); }, failed},
        {"the broken song again after it failed", nullptr, [&] { player->playQueue({broken}, 0); }, failed},
        {"a good song while another plays", [&] { playAndWaitForAudio(0); },
         [&] { player->playQueue({tracks[1]}, 0); }, [&] { return plays(tracks[1]); }},
    };
    for (const Path& path : paths) {
        SCOPED_TRACE(path.name);
        if (path.setUp)
            path.setUp();
        clock.start();
        lastTickNs = 0;
        lastSched = threadRunAndQueueNs();
        largestGap = 0;
        ticker.start();
        QTimer::singleShot(0, player.get(), path.run);
        ASSERT_TRUE(path.outcome());
        QTest::qWait(300); // the old player is torn down after the start
        ticker.stop();
        tick();
        EXPECT_LT(largestGap, 500) << "the window's thread was held for " << largestGap << " ms";
    }
}

TEST(SeekRatio, ClampsToTheTrackAndIgnoresWhatIsNotADouble)
{
    struct Case { QVariant ratio; double duration; std::optional<double> seconds; };
    const QList<Case> cases{
        {0.5, 200, 100.0},          {1.7, 200, 200.0},        {-0.2, 200, 0.0},
        {std::nan(""), 200, 200.0}, {0.5, 0, 0.0},            {0.5, -3, 0.0},
        {QStringLiteral("0.5"), 200, std::nullopt}, {QVariant(), 200, std::nullopt},
    };
    for (const Case& c : cases) {
        QVariantMap info;
        if (c.ratio.isValid())
            info.insert(AppNotification::RatioKey, c.ratio);
        EXPECT_EQ(AppNotification::seekSecondsForRatio(info, c.duration), c.seconds) << c.ratio.toString().toStdString();
    }
    EXPECT_EQ(AppNotification::seekSecondsForRatio({}, 100), std::nullopt);
}

} // namespace
