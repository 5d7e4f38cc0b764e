// MPRIS on a private session bus, driven by playerctl as a real client.
#include "PlaybackTestSupport.h"
#include "PrivateSessionBus.h"
#include "TestSupport.h"

#include "playback/DesktopPlaybackController.h"
#include "playback/MprisService.h"
#include "playback/NowPlayingInfoCenter.h"
#include "platform/NotificationCenter.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QMutex>
#include <QThread>
#include <atomic>
#include <QDBusPendingCallWatcher>
#include <functional>
#include <QSignalSpy>
#include <QMediaPlayer>
#include <QTest>
#include <gtest/gtest.h>

using namespace vireo;

namespace {

// Keeps the property map of each Player-interface PropertiesChanged signal in arrival order, one
// entry per signal, so a test can check which properties travelled together as well as which
// values came. The slot is connected by its SLOT string, so the class needs Q_OBJECT, and a
// Q_OBJECT class in a .cpp file needs the moc include at the end.
class PropertiesChangedListener : public QObject {
    Q_OBJECT
public:
    // A signal carries only the properties it announces, so an entry without "PlaybackStatus" says
    // nothing about the status. Tests clear the list before a step to look at that step's signals
    // alone.
    QList<QVariantMap> changes;
public slots:
    void changed(const QString& interface, const QVariantMap& properties, const QStringList&)
    {
        // The subscription matches the object path and the signal's name. The interface whose
        // properties changed is only an argument, so other interfaces on the same path have to be
        // filtered out here.
        if (interface == QLatin1String("org.mpris.MediaPlayer2.Player"))
            changes.append(properties);
    }
};

// The title in an MPRIS Metadata value, as it comes off the bus.
QString metadataTitle(const QVariant& metadata)
{
    // QtDBus hands over a map nested inside a variant as a QDBusArgument that still has to be
    // unpacked. A plain QVariantMap takes the other branch.
    const QVariantMap map = metadata.canConvert<QDBusArgument>() ? qdbus_cast<QVariantMap>(metadata.value<QDBusArgument>())
                                                                 : metadata.toMap();
    // Metadata without a title gives an empty string, not an error.
    return map.value(QStringLiteral("xesam:title")).toString();
}

// Asks the player for its status and metadata (one GetAll, so the two belong together) about
// every millisecond from a thread of its own, as a desktop applet polling MPRIS would, and keeps
// every pair it saw.
class MprisPoller : public QThread {
public:
    // Only the address and the name are kept here. The connection is opened in run(), so that it
    // is made and used on the polling thread.
    MprisPoller(QString address, QString service) : m_address(std::move(address)), m_service(std::move(service)) {}
    // A QThread must not be destroyed while it runs, and run() uses the members below. Stopping
    // here also covers a test that returns early from a failed ASSERT.
    ~MprisPoller() override { finish(); }

    void finish()
    {
        // run() reads the flag once per round, so the thread ends after the call in progress and
        // the short sleep. A second call, as when the destructor follows an explicit finish(),
        // finds the thread ended and returns at once.
        m_stop = true;
        // Its last call may wait on the player, which answers on this thread.
        while (!wait(10))
            QCoreApplication::processEvents();
    }
    int samples() const { return m_samples; }
    QList<QPair<QString, QString>> seen() const
    {
        // The caller gets a copy taken under the lock, so it can search or print the list while
        // the thread goes on appending.
        QMutexLocker lock(&m_mutex);
        return m_seen;
    }
    // Pairs seen from now on only.
    void clear()
    {
        // The lock is not held during a call to the player, so a reply fetched just before
        // clearing may still be added after it. The first pair added to the emptied list is kept
        // even if it equals the last one removed.
        QMutexLocker lock(&m_mutex);
        m_seen.clear();
        m_samples = 0;
    }

protected:
    void run() override
    {
        // QtDBus connection names are shared by the whole process, and asking for a name in use
        // returns the existing connection. The object's address keeps the names of pollers that
        // exist at the same time apart.
        const QString name = QStringLiteral("poller-%1").arg(quintptr(this));
        {
            // The inner block drops this handle before disconnectFromBus below. QtDBus closes a
            // connection only when no QDBusConnection object refers to it any more.
            QDBusConnection bus = QDBusConnection::connectToBus(m_address, name);
            QDBusMessage getAll = QDBusMessage::createMethodCall(m_service, QString::fromLatin1(MprisService::kObjectPath),
                                                                 QStringLiteral("org.freedesktop.DBus.Properties"),
                                                                 QStringLiteral("GetAll"));
            getAll << QStringLiteral("org.mpris.MediaPlayer2.Player");
            while (!m_stop) {
                // Blocks this thread alone for up to 5 s. The answer comes from the test's thread,
                // which therefore has to keep processing events while the poller runs.
                const QDBusMessage reply = bus.call(getAll, QDBus::Block, 5000);
                // An error reply, which is also how a timeout shows, is skipped, and the loop
                // simply asks again. Such rounds leave no pair behind.
                if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                    const QVariantMap properties = qdbus_cast<QVariantMap>(reply.arguments().first().value<QDBusArgument>());
                    const QPair<QString, QString> pair{properties.value(QStringLiteral("PlaybackStatus")).toString(),
                                                       metadataTitle(properties.value(QStringLiteral("Metadata")))};
                    // Locked only once the reply is in. If the lock were held across the call, the
                    // test's thread could block in seen() while the poller waited for that same
                    // thread to answer.
                    QMutexLocker lock(&m_mutex);
                    ++m_samples;
                    // Only changes are stored: polling Playing/One, Playing/One, Stopped/Two
                    // leaves two entries. A pair that comes back after a different one is stored
                    // again, so the last entry is the latest state polled.
                    if (m_seen.isEmpty() || m_seen.last() != pair)
                        m_seen.append(pair);
                }
                // 1000 microseconds, so a round takes one millisecond plus the time the player
                // needs to answer.
                QThread::usleep(1000);
            }
        }
        QDBusConnection::disconnectFromBus(name);
    }

private:
    QString m_address;
    QString m_service;
    // Set by the test's thread and read by the polling thread without the mutex, hence atomic.
    std::atomic<bool> m_stop{false};
    mutable QMutex m_mutex;
    int m_samples = 0;
    QList<QPair<QString, QString>> m_seen;
};

// What a client that follows PropertiesChanged believes: the status and title after each signal.
class MprisStateFollower : public QObject {
    Q_OBJECT
public:
    // What the follower assumes until a signal carries a status. It matches what a player with
    // nothing loaded reports.
    QString status = QStringLiteral("Stopped");
    QString title;
    QList<QPair<QString, QString>> seen;
public slots:
    void changed(const QString& interface, const QVariantMap& properties, const QStringList&)
    {
        if (interface != QLatin1String("org.mpris.MediaPlayer2.Player"))
            return;
        // A property missing from the signal keeps its old value, as it would for a real client.
        // After Playing/One, a signal with only the metadata of Two makes the state Playing/Two.
        if (properties.contains(QStringLiteral("PlaybackStatus")))
            status = properties.value(QStringLiteral("PlaybackStatus")).toString();
        if (properties.contains(QStringLiteral("Metadata")))
            title = metadataTitle(properties.value(QStringLiteral("Metadata")));
        // Added for each Player signal, even if neither value changed. A new title announced while
        // the old status still stands is thus recorded as the mixed pair a client would show for
        // that moment.
        seen.append({status, title});
    }
};

// What the player and its media player say, for a step that did not come out as expected.
std::string describePlayer(const DesktopPlaybackController& player)
{
    const QMediaPlayer* media = player.mediaPlayer();
    // Each arg() call fills the lowest placeholders left, so the calls must stay in the order of
    // the text: the first fills %1 and %2, the single ones %3 to %10. The last two texts go in
    // together, so a percent sign in the error text is not taken for a placeholder when the source
    // is filled in.
    return QStringLiteral("player: %1, %2, at %3 s of %4 s, error \"%5\"; media player: state %6, status %7, "
                          "position %8 ms of %9 ms, error %10 \"%11\", source %12")
        .arg(player.isPlaying() ? QStringLiteral("playing") : QStringLiteral("not playing"),
             player.isStopped() ? QStringLiteral("stopped") : QStringLiteral("loaded"))
        .arg(player.currentProgressSeconds())
        .arg(player.totalDurationSeconds())
        .arg(player.errorMessage())
        .arg(int(media->playbackState()))
        .arg(int(media->mediaStatus()))
        .arg(media->position())
        .arg(media->duration())
        .arg(int(media->error()))
        .arg(media->errorString(), media->source().toString())
        .toStdString();
}

// Gives each test a bus, a player and an MPRIS service of its own, so no status, queue or error
// carries over from one test to the next. The player lives in the test's thread, while playerctl
// runs as a separate process on the same bus.
class MprisTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body, so the tests can use player and service
    // without checking them.
    void SetUp() override
    {
        ASSERT_TRUE(bus.isRunning()) << "dbus-daemon did not start";
        DesktopPlaybackController::Options options;
        options.nowPlaying = &info;
        options.notifications = &centre;
        player = std::make_unique<DesktopPlaybackController>(options);
        // The service gets the same now-playing object as the player, and a connection named
        // "player". flushSignals asks for the connection by that name, so the two must stay the
        // same.
        service = std::make_unique<MprisService>(player.get(), &info, bus.connect(QStringLiteral("player")));
        ASSERT_TRUE(service->isRegistered());
        EXPECT_EQ(service->serviceName(), QString::fromLatin1(MprisService::kServiceName));
    }

    // A function that returns a value cannot use ASSERT, so a failed command is only recorded and
    // the test goes on. Tests that must stop there check HasFailure() afterwards.
    QString playerctl(const QStringList& arguments)
    {
        const auto result = bus.run(QStringLiteral("playerctl"), QStringList{QStringLiteral("-p"), QStringLiteral("vireo")} + arguments);
        EXPECT_EQ(result.exitCode, 0) << arguments.join(' ').toStdString() << ": " << result.error.toStdString();
        return result.output;
    }

    // Delivers the player's PropertiesChanged signals to receiver's slot through the client.
    static bool followPropertiesChanged(QDBusConnection& client, QObject* receiver, const char* slot)
    {
        // The empty service name accepts the signal from any sender, so path, interface and signal
        // name do the selecting. The result is false if the subscription fails, for instance
        // because the slot's signature does not fit, so callers assert it.
        return client.connect(QString(), QString::fromLatin1(MprisService::kObjectPath),
                              QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
                              receiver, slot);
    }

    // Signals the player sent so far reach the client before the answers to these two calls:
    // the bus keeps each connection's messages in order.
    bool flushSignals(QDBusConnection& client)
    {
        // GetId is answered by the bus itself and changes nothing, so it can serve as a marker
        // behind the signals.
        const QDBusMessage getID = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId"));
        // Has to go through the connection the service sends its signals on, because order holds
        // only within one connection. The blocking call returns once the bus has reached the
        // marker and answered it.
        bus.connect(QStringLiteral("player")).call(getID);
        // Asynchronous, so that the wait below runs the event loop, which hands the signals to the
        // receiver's slot before the answer is seen.
        QDBusPendingCallWatcher watcher(client.asyncCall(getID));
        return QTest::qWaitFor([&] { return watcher.isFinished(); }, 10000);
    }

    // Members are destroyed from the last to the first: the service goes before the player and the
    // info it was given pointers to, and the bus goes last. Keep this order when adding members.
    test::PrivateSessionBus bus;
    NotificationCenter centre;
    NowPlayingInfoCenter info;
    std::unique_ptr<DesktopPlaybackController> player;
    std::unique_ptr<MprisService> service;
};

TEST_F(MprisTest, PlayerctlSeesStatusAndMetadataAndDrivesThePlayer)
{
    const auto tracks = test::playbackTracks();
    EXPECT_EQ(playerctl({QStringLiteral("status")}), QStringLiteral("Stopped"));
    // Play with nothing loaded does nothing and still succeeds.
    playerctl({QStringLiteral("play")});
    // No waiting is needed: playerctl has returned, so the player has already handled the command.
    EXPECT_FALSE(player->isPlaying());

    // Works on a copy so that only the first queue entry has cover art; the art address is then
    // checked in the metadata.
    LocalTrack withArt = tracks[0];
    withArt.albumArtURL = QStringLiteral("https://example.org/cover.jpg");
    player->playQueue({withArt, tracks[1], tracks[2]}, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return player->isPlaying(); }, 15000));
    EXPECT_EQ(playerctl({QStringLiteral("status")}), QStringLiteral("Playing"));
    EXPECT_EQ(playerctl({QStringLiteral("metadata"), QStringLiteral("--format"),
                         QStringLiteral("{{title}}|{{artist}}|{{album}}|{{mpris:artUrl}}")}),
              QStringLiteral("One|Test Artist|Test Album|https://example.org/cover.jpg"));
    // The media's own length once it plays (an mp3 of 5 s).
    EXPECT_NEAR(playerctl({QStringLiteral("metadata"), QStringLiteral("mpris:length")}).toDouble(), 5e6, 0.1e6);
    QString trackID = playerctl({QStringLiteral("metadata"), QStringLiteral("mpris:trackid")});
    // playerctl can print an object path in quotes. Removing them lets the prefix check see the
    // bare path.
    trackID.remove(QLatin1Char('\''));
    EXPECT_TRUE(trackID.startsWith(QStringLiteral("/org/vireo/track/"))) << trackID.toStdString();

    playerctl({QStringLiteral("pause")});
    // Checked without a wait, here and after the commands below: the player's state has to have
    // changed by the time the D-Bus call is answered.
    EXPECT_FALSE(player->isPlaying());
    EXPECT_EQ(playerctl({QStringLiteral("status")}), QStringLiteral("Paused"));
    playerctl({QStringLiteral("play")});
    EXPECT_TRUE(player->isPlaying());
    playerctl({QStringLiteral("play-pause")});
    EXPECT_FALSE(player->isPlaying());
    playerctl({QStringLiteral("play-pause")});
    EXPECT_TRUE(player->isPlaying());

    // While one track plays, the next is named once it plays too.
    const auto titleBecomes = [&](const QString& title) {
        // Each round runs playerctl afresh. A round that exits with an error fails the test even
        // if a later one returns the right title.
        return QTest::qWaitFor([&] { return playerctl({QStringLiteral("metadata"), QStringLiteral("title")}) == title; }, 15000);
    };
    playerctl({QStringLiteral("next")});
    // The index moves with the command itself, while the title over MPRIS may follow later, so
    // only the title is waited for.
    EXPECT_EQ(player->currentIndex(), 1);
    EXPECT_TRUE(titleBecomes(QStringLiteral("Two")));
    playerctl({QStringLiteral("previous")});
    EXPECT_EQ(player->currentIndex(), 0);
    EXPECT_TRUE(titleBecomes(QStringLiteral("One")));

    playerctl({QStringLiteral("stop")});
    EXPECT_FALSE(player->isPlaying());
}

TEST_F(MprisTest, AFailedTrackIsStoppedAndPlayTriesItAgain)
{
    const auto tracks = test::playbackTracks();
    // The playable track behind the broken one shows that a failure stops the player instead of
    // skipping ahead, and it gives "next" somewhere to go later.
    player->playQueue({test::brokenTrack(), tracks[0]}, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !player->errorMessage().isEmpty(); }, 15000));
    EXPECT_EQ(playerctl({QStringLiteral("status")}), QStringLiteral("Stopped"));

    for (const QString& command : {QStringLiteral("play"), QStringLiteral("play-pause")}) {
        // Created before the command, so it counts only the changes this command causes.
        QSignalSpy errors(player.get(), &DesktopPlaybackController::errorMessageChanged);
        playerctl({command});
        // The old message is still set when the command goes out, so a non-empty message alone
        // would prove nothing. Two changes are needed: the old message cleared, then the new
        // failure reported.
        ASSERT_TRUE(QTest::qWaitFor([&] { return errors.count() >= 2 && !player->errorMessage().isEmpty(); }, 15000))
            << command.toStdString() << " after a failure was not reported as failing again";
        EXPECT_FALSE(player->isPlaying());
        EXPECT_EQ(playerctl({QStringLiteral("status")}), QStringLiteral("Stopped")) << command.toStdString();
        EXPECT_EQ(playerctl({QStringLiteral("position")}).toDouble(), 0.0);
    }

    // The next track plays and the message goes.
    playerctl({QStringLiteral("next")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return player->isPlaying(); }, 15000));
    EXPECT_EQ(playerctl({QStringLiteral("status")}), QStringLiteral("Playing"));
    EXPECT_TRUE(player->errorMessage().isEmpty());
    EXPECT_EQ(playerctl({QStringLiteral("metadata"), QStringLiteral("title")}), QStringLiteral("One"));

    // Stop reports "Stopped"; play starts again.
    playerctl({QStringLiteral("stop")});
    EXPECT_FALSE(player->isPlaying());
    EXPECT_EQ(playerctl({QStringLiteral("status")}), QStringLiteral("Stopped"));
    // Stop also goes back to the start of the track, unlike pause.
    EXPECT_EQ(player->currentProgressSeconds(), 0.0);
    playerctl({QStringLiteral("play")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return player->isPlaying(); }, 15000));
    EXPECT_EQ(playerctl({QStringLiteral("status")}), QStringLiteral("Playing"));
}

TEST_F(MprisTest, StatusAndMetadataChangesAreAnnouncedWithPropertiesChanged)
{
    QDBusConnection client = bus.connect(QStringLiteral("client"));
    PropertiesChangedListener listener;
    ASSERT_TRUE(followPropertiesChanged(client, &listener, SLOT(changed(QString, QVariantMap, QStringList))));
    const auto tracks = test::playbackTracks();
    // The client subscribed before this call, so the first announcements of the new track cannot
    // be missed.
    player->playQueue(tracks, 0);
    // The track's metadata at once, "Playing" (and nothing before it) once the media player plays it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !listener.changes.isEmpty(); }, 10000));
    EXPECT_TRUE(listener.changes.first().contains(QStringLiteral("Metadata")));
    // Picks the statuses out of the recorded signals in order and skips signals without one.
    // as_const keeps the range-for from detaching the shared list.
    const auto statuses = [&] {
        QStringList seen;
        for (const QVariantMap& change : std::as_const(listener.changes))
            if (change.contains(QStringLiteral("PlaybackStatus")))
                seen.append(change.value(QStringLiteral("PlaybackStatus")).toString());
        return seen;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return !statuses().isEmpty(); }, 10000));
    // Compares the whole list, so an extra "Stopped" or "Paused" before "Playing", or a second
    // "Playing", fails as well.
    EXPECT_EQ(statuses(), QStringList{QStringLiteral("Playing")});

    listener.changes.clear();
    player->pause();
    // A late detail of the track (its length once known) may be announced on its own meanwhile.
    const auto statusChange = [&]() -> QVariantMap {
        for (const QVariantMap& change : std::as_const(listener.changes))
            if (change.contains(QStringLiteral("PlaybackStatus")))
                return change;
        return {};
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return !statusChange().isEmpty(); }, 10000));
    EXPECT_EQ(statusChange().value(QStringLiteral("PlaybackStatus")).toString(), QStringLiteral("Paused"));
    EXPECT_FALSE(statusChange().contains(QStringLiteral("Metadata"))); // same track
}

// What a desktop applet sees: every PlaybackStatus announced while a track is started, fails,
// is tried again, or plays. An unplayable file never says "Playing"; a good one says it once.
TEST_F(MprisTest, OnlyATrackThatReallyPlaysIsAnnouncedAsPlaying)
{
    QDBusConnection client = bus.connect(QStringLiteral("monitor"));
    PropertiesChangedListener monitor;
    ASSERT_TRUE(followPropertiesChanged(client, &monitor, SLOT(changed(QString, QVariantMap, QStringList))));
    const auto flush = [&] { return flushSignals(client); };
    const auto statuses = [&] {
        QStringList seen;
        for (const QVariantMap& change : std::as_const(monitor.changes))
            if (change.contains(QStringLiteral("PlaybackStatus")))
                seen.append(change.value(QStringLiteral("PlaybackStatus")).toString());
        return seen;
    };

    const auto tracks = test::playbackTracks();
    // The same rule for a retry as in the test above: one change clears the old message and
    // another sets the new one. The spy is passed in because each step makes its own.
    const auto failedAgain = [&](QSignalSpy& errors) {
        return QTest::qWaitFor([&] { return errors.count() >= 2 && !player->errorMessage().isEmpty(); }, 15000);
    };
    struct Step {
        const char* name;
        // Runs before the record is cleared, so what it announces is not counted for the step.
        // Null means the step starts from where the one before ended.
        std::function<void()> before;
        std::function<bool(QSignalSpy& errors)> run; // true once the outcome is in
        // How many times "Playing" may be announced during the step. Zero also selects the checks
        // for a player that stayed stopped.
        int playingAnnouncements;
    };
    // The order matters, since all steps share one player. The first leaves a failed track for the
    // two MPRIS retries, and "next" later moves on to the good track queued behind the broken one.
    const QList<Step> steps{
        {"a file that holds no audio", nullptr,
         [&](QSignalSpy&) {
             // The message is still empty at this point, so waiting for any message is enough; the
             // later steps have to use failedAgain.
             player->playQueue({test::brokenTrack(), tracks[0]}, 0);
             return QTest::qWaitFor([&] { return !player->errorMessage().isEmpty(); }, 15000);
         },
         0},
        {"MPRIS Play tries it again", nullptr,
         [&](QSignalSpy& errors) { playerctl({QStringLiteral("play")}); return failedAgain(errors); }, 0},
        {"MPRIS PlayPause tries it again", nullptr,
         [&](QSignalSpy& errors) { playerctl({QStringLiteral("play-pause")}); return failedAgain(errors); }, 0},
        // Two quick requests for the same broken file: the second comes while the first is
        // still being opened, or after it failed.
        {"a double-click on the broken row", nullptr,
         [&](QSignalSpy& errors) {
             player->playQueue({test::brokenTrack(), tracks[0]}, 0);
             player->playQueue({test::brokenTrack(), tracks[0]}, 0);
             return failedAgain(errors);
         },
         0},
        {"a second click once the first is under way", nullptr,
         [&](QSignalSpy& errors) {
             player->playQueue({test::brokenTrack(), tracks[0]}, 0);
             // Lets the first request get under way before the second arrives. In the step above,
             // the two calls follow each other with no events handled between them.
             QCoreApplication::processEvents();
             player->playQueue({test::brokenTrack(), tracks[0]}, 0);
             return failedAgain(errors);
         },
         0},
        {"the next track plays", nullptr,
         [&](QSignalSpy&) {
             playerctl({QStringLiteral("next")});
             // Waiting until 700 ms into the track shows that it really plays, and leaves time for
             // a surplus "Playing" to turn up before the count is taken.
             return QTest::qWaitFor([&] { return player->mediaPlayer()->position() > 700; }, 15000);
         },
         1},
        {"a good file after a pause", [&] { player->pause(); },
         [&](QSignalSpy&) {
             // The player was paused by the step's preparation, so isPlaying goes from false to
             // true exactly once, which is the count checked below.
             player->playQueue({tracks[1]}, 0);
             return QTest::qWaitFor([&] { return player->mediaPlayer()->position() > 700; }, 15000);
         },
         1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.before)
            step.before();
        // Brings in signals still on their way from the step before. Clearing without this could
        // let an old "Playing" count for the new step.
        ASSERT_TRUE(flush());
        monitor.changes.clear();
        QSignalSpy playingChanges(player.get(), &DesktopPlaybackController::isPlayingChanged);
        QSignalSpy errors(player.get(), &DesktopPlaybackController::errorMessageChanged);
        ASSERT_TRUE(step.run(errors)) << describePlayer(*player);
        ASSERT_TRUE(flush());
        const QStringList seen = statuses();
        EXPECT_EQ(seen.count(QStringLiteral("Playing")), step.playingAnnouncements) << seen.join(' ').toStdString();
        if (step.playingAnnouncements == 0) {
            // The player's own signal is checked too: even a brief switch to playing and back, too
            // short to show in the final state, would be counted here.
            EXPECT_EQ(playingChanges.count(), 0);
            EXPECT_FALSE(player->isPlaying());
            EXPECT_EQ(playerctl({QStringLiteral("status")}), QStringLiteral("Stopped"));
        } else {
            EXPECT_EQ(playingChanges.count(), 1);
            EXPECT_TRUE(player->isPlaying());
            EXPECT_EQ(seen.last(), QStringLiteral("Playing"));
        }
    }
}

// A song that cannot play is never seen as playing over MPRIS, by a client that polls the
// status and metadata every millisecond nor by one that follows PropertiesChanged, whichever way
// it is started; it ends "Stopped" and named.
TEST_F(MprisTest, ASongThatCannotPlayIsNeverSeenPlayingWhicheverWayItStarts)
{
    QDBusConnection client = bus.connect(QStringLiteral("follower"));
    MprisStateFollower follower;
    ASSERT_TRUE(followPropertiesChanged(client, &follower, SLOT(changed(QString, QVariantMap, QStringList))));
    const auto flush = [&] { return flushSignals(client); };
    // The poller gets the address instead of a connection because it opens its own. Being declared
    // last, it is also stopped first when the test ends.
    MprisPoller poller(bus.address(), service->serviceName());
    poller.start();

    const auto tracks = test::playbackTracks();
    const LocalTrack broken = test::brokenTrack();
    // The track ID rules out the song before, which may still be playing, and a position above
    // zero shows that playback has moved and was not merely requested.
    const auto plays = [&](const LocalTrack& track) {
        return QTest::qWaitFor([&] {
            return player->isPlaying() && player->currentTrackID() == track.id() && player->mediaPlayer()->position() > 0;
        }, 15000);
    };
    const auto fails = [&] {
        // The queue moves on only once the song before has played out, slowly on a busy machine.
        return QTest::qWaitFor([&] { return player->currentTrackID() == broken.id() && !player->errorMessage().isEmpty(); },
                               60000);
    };
    struct Path {
        const char* name;
        std::function<void()> setUp; // where the path starts
        std::function<void()> run;   // starts the broken song
    };
    // One player goes through all paths in order. The click after a failure has no set-up because
    // the path before leaves the broken song failed, and the queue moving on has an empty run
    // because its set-up already queued the broken song second.
    const QList<Path> paths{
        {"a double-click while another song plays",
         [&] { player->playQueue({tracks[0]}, 0); ASSERT_TRUE(plays(tracks[0])); },
         [&] {
             player->playQueue({broken, tracks[0]}, 0);
             QCoreApplication::processEvents();
             player->playQueue({broken, tracks[0]}, 0);
         }},
        {"a click while stopped", [&] { player->stop(); }, [&] { player->playQueue({broken, tracks[0]}, 0); }},
        {"a click after it failed", nullptr, [&] { player->playQueue({broken, tracks[0]}, 0); }},
        {"the queue moving on into it",
         [&] { player->playQueue({tracks[2], broken}, 0); ASSERT_TRUE(plays(tracks[2])); }, [] {}},
        {"Next while the song before plays",
         [&] { player->playQueue({tracks[0], broken}, 0); ASSERT_TRUE(plays(tracks[0])); },
         [&] { playerctl({QStringLiteral("next")}); }},
    };
    // The one pair that must not turn up: the status "Playing" together with the broken song's
    // title. "Playing" with another title is legitimate while the song before is on.
    const QPair<QString, QString> brokenPlaying{QStringLiteral("Playing"), broken.title};
    const auto describe = [](const QList<QPair<QString, QString>>& pairs) {
        QStringList out;
        for (const auto& pair : pairs)
            out << pair.first + QLatin1Char('/') + pair.second;
        return out.join(QStringLiteral(", ")).toStdString();
    };
    for (const Path& path : paths) {
        SCOPED_TRACE(path.name);
        if (path.setUp)
            path.setUp();
        // An ASSERT inside a lambda leaves only the lambda, so a failed set-up has to be caught
        // here before the path goes on.
        ASSERT_FALSE(HasFailure()) << "the path could not be set up";
        ASSERT_TRUE(flush());
        // Cleared after the set-up, so that the good song's announcements are not mixed with those
        // of the path under test.
        follower.seen.clear();
        poller.clear();
        path.run();
        ASSERT_TRUE(fails()) << player->errorMessage().toStdString();
        // A signal sent just now may still wait in the bus library's sending thread, behind which
        // a call made here does not queue: the follower is waited for, not flushed.
        ASSERT_TRUE(QTest::qWaitFor([&] { return follower.status == QLatin1String("Stopped") && follower.title == broken.title; },
                                    10000))
            << describe(follower.seen) << "; polled: " << describe(poller.seen()) << "; " << describePlayer(*player);
        const QPair<QString, QString> brokenStopped{QStringLiteral("Stopped"), broken.title};
        // Shows that the poller has looked since the failure, so the check below does not pass
        // merely for lack of samples. The two snapshots are consistent enough: only this thread
        // empties the list, so it cannot become empty between the calls.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !poller.seen().isEmpty() && poller.seen().last() == brokenStopped; }, 10000))
            << "polled: " << describe(poller.seen());
        ASSERT_FALSE(poller.seen().contains(brokenPlaying)) << describe(poller.seen());
        ASSERT_FALSE(follower.seen.contains(brokenPlaying)) << describe(follower.seen);
        ASSERT_FALSE(HasFailure()); // playerctl's own checks
    }
}

// A FLAC whose header is sound but whose audio is damaged: the media backend opens it and says it
// plays, and may even decode a frame of it before it ends. It is never seen playing over MPRIS;
// the player stops on it, names it and says why, and does not go on into the broken song after it.
TEST_F(MprisTest, ADamagedSongStopsThePlayerOnItselfAndIsNeverSeenPlaying)
{
    QDBusConnection client = bus.connect(QStringLiteral("follower"));
    MprisStateFollower follower;
    ASSERT_TRUE(followPropertiesChanged(client, &follower, SLOT(changed(QString, QVariantMap, QStringList))));
    const auto flush = [&] { return flushSignals(client); };
    MprisPoller poller(bus.address(), service->serviceName());
    poller.start();

    const auto tracks = test::playbackTracks();
    // This song cannot play either. If the player went on past the damaged song, the current track
    // and the error message would name this one, and the checks below would tell.
    const LocalTrack after = test::brokenTrack(); // the song after the damaged one
    const auto plays = [&](const LocalTrack& track) {
        return QTest::qWaitFor([&] {
            return player->isPlaying() && player->currentTrackID() == track.id() && player->mediaPlayer()->position() > 0;
        }, 15000);
    };
    struct Path {
        const char* name;
        test::FlacDamage damage;
        // Takes the track as an argument because the damaged file for each path is made only
        // inside the loop.
        std::function<void(const LocalTrack& damaged)> run; // starts the damaged song
    };
    // Shared by the three paths that differ only in the kind of damage. It waits until the first
    // song really plays, so that "next" interrupts a running song.
    const auto nextWhileOnePlays = [&](const LocalTrack& damaged) {
        player->playQueue({tracks[0], damaged, after}, 0);
        ASSERT_TRUE(plays(tracks[0]));
        playerctl({QStringLiteral("next")});
    };
    const QList<Path> paths{
        {"Next into a song whose audio breaks off after its first frame", test::FlacDamage::BreaksOffAfterFirstFrame,
         nextWhileOnePlays},
        {"Next into a song whose frames are all overwritten", test::FlacDamage::EveryFrameOverwritten, nextWhileOnePlays},
        {"Next into a song cut inside its first frame", test::FlacDamage::CutInsideFirstFrame, nextWhileOnePlays},
        {"the queue moving on into a song whose audio breaks off", test::FlacDamage::BreaksOffAfterFirstFrame,
         [&](const LocalTrack& damaged) { player->playQueue({tracks[2], damaged, after}, 0); }},
        {"a click on a song whose audio breaks off, while stopped", test::FlacDamage::BreaksOffAfterFirstFrame,
         [&](const LocalTrack& damaged) {
             player->stop();
             player->playQueue({damaged, after}, 0);
         }},
    };
    const auto describe = [](const QList<QPair<QString, QString>>& pairs) {
        QStringList out;
        for (const auto& pair : pairs)
            out << pair.first + QLatin1Char('/') + pair.second;
        return out.join(QStringLiteral(", ")).toStdString();
    };
    int number = 0;
    for (const Path& path : paths) {
        SCOPED_TRACE(path.name);
        // A new title for each path, "Damaged 1" to "Damaged 5", so a late signal or poll about an
        // earlier song cannot be taken for the current one.
        const LocalTrack damaged = test::damagedFlacTrack(path.damage, QStringLiteral("Damaged %1").arg(++number));
        ASSERT_FALSE(damaged.url.isEmpty());
        const QPair<QString, QString> damagedPlaying{QStringLiteral("Playing"), damaged.title};
        const QPair<QString, QString> damagedStopped{QStringLiteral("Stopped"), damaged.title};
        ASSERT_TRUE(flush());
        follower.seen.clear();
        poller.clear();
        path.run(damaged);
        ASSERT_FALSE(HasFailure()) << "the damaged song could not be started";
        // The queue moves on only once the song before has played out, slowly on a busy machine.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !player->errorMessage().isEmpty(); }, 60000)) << describePlayer(*player);
        QTest::qWait(300); // a late end or error of the damaged song still comes in
        // Checked after the extra wait, so a late end-of-media event that moved the queue on would
        // show here as a different track.
        ASSERT_EQ(player->currentTrackID(), damaged.id()) << describePlayer(*player);
        ASSERT_EQ(player->currentTitle(), damaged.title);
        ASSERT_FALSE(player->isPlaying());
        ASSERT_TRUE(player->isStopped());
        // "“Damaged n” could not be played: <why>"
        const QString message = player->errorMessage();
        ASSERT_TRUE(message.contains(damaged.title)) << message.toStdString();
        // Takes all that follows the first ": ", including any further colons: "X could not be
        // played: bad data: frame 2" gives "bad data: frame 2". A message without a reason gives
        // an empty string and fails the next check.
        const QString reason = message.section(QStringLiteral(": "), 1);
        ASSERT_FALSE(reason.trimmed().isEmpty()) << message.toStdString();

        ASSERT_TRUE(QTest::qWaitFor([&] { return follower.status == QLatin1String("Stopped") && follower.title == damaged.title; },
                                    10000))
            << describe(follower.seen) << "; polled: " << describe(poller.seen()) << "; " << describePlayer(*player);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !poller.seen().isEmpty() && poller.seen().last() == damagedStopped; }, 10000))
            << "polled: " << describe(poller.seen());
        ASSERT_FALSE(poller.seen().contains(damagedPlaying)) << describe(poller.seen());
        ASSERT_FALSE(follower.seen.contains(damagedPlaying)) << describe(follower.seen);
        ASSERT_EQ(playerctl({QStringLiteral("metadata"), QStringLiteral("title")}), damaged.title);
        ASSERT_EQ(playerctl({QStringLiteral("status")}), QStringLiteral("Stopped"));
        ASSERT_FALSE(HasFailure()); // playerctl's own checks
    }
}

// Without a session bus, MPRIS is simply missing: the service reports that it is not registered,
// and playback has to work regardless.
TEST(MprisWithoutBus, ThePlayerStillWorks)
{
    NotificationCenter centre;
    NowPlayingInfoCenter info;
    DesktopPlaybackController player({.nowPlaying = &info, .notifications = &centre});
    // No socket exists at this path, so the connection object is handed over unconnected, which is
    // the state the service has to cope with.
    MprisService service(&player, &info, QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                                      QStringLiteral("nobus")));
    EXPECT_FALSE(service.isRegistered());
    player.playQueue(test::playbackTracks(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return player.mediaPlayer()->position() > 200 && player.isPlaying(); }, 15000));
}

} // namespace

#include "MprisTests.moc"
