// The media backend's first start (GStreamer's plugin scan and registry write) never holds the
// window's thread, whichever way the player is first reached.
#include "PlaybackTestSupport.h"
#include "PrivateSessionBus.h"
#include "SyncWatch.h"
#include "TestSupport.h"

#include "playback/DesktopPlaybackController.h"
#include "playback/MprisService.h"
#include "playback/NowPlayingInfoCenter.h"
#include "platform/NotificationCenter.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdio>

using namespace vireo;

namespace {

constexpr const char* kCaseVariable = "VIREO_BACKEND_START_CHILD";


// Calls an MPRIS method or reads a property from a connection of its own, while this thread
// (the player's) keeps answering.
bool callMpris(const QDBusConnection& client, const QString& interface, const QString& method,
               const QVariantList& arguments = {})
{
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(MprisService::kServiceName),
                                                       QString::fromLatin1(MprisService::kObjectPath), interface, method);
    call.setArguments(arguments);
    QDBusPendingCallWatcher watcher(client.asyncCall(call));
    return QTest::qWaitFor([&] { return watcher.isFinished(); }, 15000) && !watcher.isError();
}

} // namespace

// The child side of the test below: one way of reaching the player in a process whose media
// backend has not started, with a cache folder of its own, printing every sync of a file and
// every wait for a child process the window's thread made.
TEST(MediaBackendStart, ChildThatReachesThePlayer)
{
    const QByteArray which = qgetenv(kCaseVariable);
    if (which.isEmpty())
        GTEST_SKIP() << "runs only as the child of the test below";
    const QList<LocalTrack> tracks = test::playbackTracks(); // ffmpeg's runs are not the player's
    std::unique_ptr<test::PrivateSessionBus> bus;
    if (which == "mpris")
        bus = std::make_unique<test::PrivateSessionBus>(test::PrivateSessionBus::Activation::None);

    const auto window = std::this_thread::get_id();
    test::startSyncRecord();
    NotificationCenter centre;
    NowPlayingInfoCenter info;
    DesktopPlaybackController player({.nowPlaying = &info, .notifications = &centre});
    const auto plays = [&] { return player.isPlaying() && player.currentTrackID() == tracks[0].id(); };
    // The backend has started once its registry is written (the file is renamed into place whole).
    const QString registry = qEnvironmentVariable("GST_REGISTRY_1_0");
    const auto started = [&] { return QFileInfo(registry).size() > 0; };
    if (which == "play at once") {
        player.playQueue(tracks, 0);
        EXPECT_TRUE(QTest::qWaitFor(plays, 30000)) << player.errorMessage().toStdString();
    } else if (which == "play once started") {
        ASSERT_TRUE(QTest::qWaitFor(started, 60000));
        player.playQueue(tracks, 0);
        EXPECT_TRUE(QTest::qWaitFor(plays, 30000)) << player.errorMessage().toStdString();
    } else if (which == "mpris") {
        ASSERT_TRUE(bus->isRunning());
        MprisService service(&player, &info, bus->connect(QStringLiteral("player")));
        ASSERT_TRUE(service.isRegistered());
        const QDBusConnection client = bus->connect(QStringLiteral("client"));
        const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");
        const QString transport = QStringLiteral("org.mpris.MediaPlayer2.Player");
        EXPECT_TRUE(callMpris(client, properties, QStringLiteral("GetAll"), {transport}));
        for (const char* method : {"PlayPause", "Play", "Pause", "Next", "Previous", "Stop"})
            EXPECT_TRUE(callMpris(client, transport, QString::fromLatin1(method))) << method;
        EXPECT_TRUE(callMpris(client, transport, QStringLiteral("Seek"), {QVariant::fromValue(qlonglong(1000000))}));
    }
    // Whatever the way, the backend gets started and writes its registry.
    EXPECT_TRUE(QTest::qWaitFor(started, 60000));
    for (const test::SyncCall& call : test::syncRecord()) {
        if (call.thread == window)
            std::printf("window: %s %s\n", call.wait ? "wait" : call.dataOnly ? "fdatasync" : "fsync", call.target.c_str());
    }
    std::fflush(stdout);
}

TEST(MediaBackendStart, TheWindowsThreadNeverWaitsForTheBackendsFirstStart)
{
    for (const char* way : {"launch", "play at once", "play once started", "mpris"}) {
        SCOPED_TRACE(way);
        // The child's cache folder is a new one of its own; the registry is kept where this test sees it.
        const QString registry = test::makeTempDir(QStringLiteral("cache")) + QStringLiteral("/registry.bin");
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("GST_REGISTRY_1_0"), registry);
        env.insert(QString::fromLatin1(kCaseVariable), QString::fromLatin1(way));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=MediaBackendStart.ChildThatReachesThePlayer"});
        ASSERT_TRUE(child.waitForStarted(30000));
        ASSERT_TRUE(child.waitForFinished(240000));
        const QString output = QString::fromUtf8(child.readAllStandardOutput());
        EXPECT_EQ(child.exitCode(), 0) << output.toStdString() << child.readAllStandardError().toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
        EXPECT_TRUE(QFileInfo(registry).size() > 0) << "the backend wrote its registry";
        QStringList onWindow;
        for (const QString& line : output.split(QLatin1Char('\n'))) {
            if (line.startsWith(QStringLiteral("window: ")))
                onWindow.append(line.mid(8));
        }
        EXPECT_TRUE(onWindow.isEmpty()) << "the window's thread synced or waited: " << onWindow.join(QStringLiteral("; ")).toStdString();
    }
}
