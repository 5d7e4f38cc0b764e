// The test driver socket: only in a folder of this user's alone, and one JSON answer per line.
#include "TestSupport.h"

#include "app/AppShell.h"
#include "app/TestDriver.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

using namespace vireo;

namespace {

// Each test here starts its shell with these options: the server stays on the loopback address,
// and the MPRIS and tray parts are off, so a run does not depend on a desktop session.
AppShell::Options quietOptions()
{
    AppShell::Options options;
    options.serverOptions.preferredPort = 0;
    options.serverOptions.listenAddress = QHostAddress::LocalHost;
    options.mpris = false;
    options.tray = false;
    return options;
}

// The mode is set after the folder is made, because a permission change on an existing folder sets
// exactly these bits, whereas the mode given at creation is cut down by the umask.
QString folderWithMode(QFileDevice::Permissions mode)
{
    const QString dir = test::makeTempDir(QStringLiteral("driver"));
    QFile::setPermissions(dir, mode);
    return dir;
}

// Mode 0700. The cases below add bits to it, so each refused folder is still fully usable by its
// owner and differs just in what others may do.
constexpr QFileDevice::Permissions kPrivate = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

} // namespace

TEST(TestDriver, ListensOnlyInAFolderOfThisUsersAlone)
{
    test::freshDataHome();
    AppShell shell(quietOptions());
    ASSERT_TRUE(shell.start());

    // 0700 plus read and enter for group and others gives 0755, the usual mode of a folder. Others
    // cannot write here, yet the driver must still refuse it.
    const QString shared = folderWithMode(kPrivate | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                          | QFileDevice::ReadOther | QFileDevice::ExeOther);
    // 0700 plus write and enter for others gives 0703.
    const QString writable = folderWithMode(kPrivate | QFileDevice::WriteOther | QFileDevice::ExeOther);
    const QString privateDir = folderWithMode(kPrivate);
    // The link points at a folder that is accepted under its own path in the last case, so a
    // refusal here can come from the link alone.
    const QString link = test::makeTempDir(QStringLiteral("links")) + QStringLiteral("/to-private");
    ASSERT_TRUE(QFile::link(privateDir, link));
    struct Case {
        QString socket;
        bool listens;
    };
    const QList<Case> cases{
        {QStringLiteral("driver.sock"), false},                          // relative
        {test::scratchRoot() + QStringLiteral("/missing/driver.sock"), false},
        {shared + QStringLiteral("/driver.sock"), false},                // others may enter
        {writable + QStringLiteral("/driver.sock"), false},              // others may write
        {link + QStringLiteral("/driver.sock"), false},                  // not the folder itself
        {privateDir + QStringLiteral("/driver.sock"), true},
    };
    for (const Case& c : cases) {
        // One driver per case, destroyed at the end of each pass. The check after the loop relies
        // on this: the accepted socket file must be gone by then.
        TestDriver driver(&shell);
        EXPECT_EQ(driver.listen(c.socket), c.listens) << c.socket.toStdString();
        // A refusal has to leave nothing behind, so the file is checked as well as the return
        // value.
        EXPECT_EQ(QFile::exists(c.socket), c.listens) << c.socket.toStdString();
    }
    EXPECT_FALSE(QFile::exists(privateDir + QStringLiteral("/driver.sock"))) << "removed with the driver";
}

TEST(TestDriver, OffUnlessTheEnvironmentNamesASocket)
{
    test::freshDataHome();
    AppShell shell(quietOptions());
    ASSERT_TRUE(shell.start());
    // Cleared first, so a value inherited from the calling shell cannot decide the result.
    qunsetenv(TestDriver::kEnvironmentVariable);
    EXPECT_EQ(TestDriver::startFromEnvironment(&shell), nullptr);
    // Set but empty counts the same as not set.
    qputenv(TestDriver::kEnvironmentVariable, "");
    EXPECT_EQ(TestDriver::startFromEnvironment(&shell), nullptr);
    const QString path = folderWithMode(kPrivate) + QStringLiteral("/driver.sock");
    qputenv(TestDriver::kEnvironmentVariable, QFile::encodeName(path));
    TestDriver* driver = TestDriver::startFromEnvironment(&shell);
    // Unset before the assertion, since a failed ASSERT returns at once and would leave the
    // variable set for later tests in this process.
    qunsetenv(TestDriver::kEnvironmentVariable);
    ASSERT_NE(driver, nullptr);
    EXPECT_TRUE(QFile::exists(path));
    // Deleted by hand while the shell it was given still exists; the shell goes at the end of the
    // scope.
    delete driver;
}

TEST(TestDriver, AnswersEachLineWithOneJsonLine)
{
    test::freshDataHome();
    AppShell shell(quietOptions());
    ASSERT_TRUE(shell.start());
    const QString path = folderWithMode(kPrivate) + QStringLiteral("/driver.sock");
    TestDriver driver(&shell);
    ASSERT_TRUE(driver.listen(path));

    QLocalSocket socket;
    socket.connectToServer(path);
    // The client and the driver share this thread, so the wait has to keep processing events
    // instead of blocking.
    ASSERT_TRUE(QTest::qWaitFor([&] { return socket.state() == QLocalSocket::ConnectedState; }, 5000));
    // Two commands in one write, one split over two writes, and lines that are not commands.
    socket.write("{\"cmd\":\"ping\"}\n{\"cmd\":\"get\",\"object\":\"window\",\"property\":\"title\"}\n{\"cmd\":");
    socket.flush();
    // Gives the driver time to read the unfinished third line on its own, before its other half is
    // written.
    QTest::qWait(50);
    // This completes the third line as an "item" command and adds five more lines: 2 + 1 + 5 = 8
    // answers expected.
    socket.write("\"item\",\"name\":\"nothing here\"}\nnot json\n[1]\n{\"cmd\":\"launch\"}\n"
                 "{\"cmd\":\"get\",\"object\":\"nobody\",\"property\":\"x\"}\n"
                 "{\"cmd\":\"click\",\"name\":\"nothing here\"}\n");
    socket.flush();
    QList<QJsonObject> answers;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        // An answer that has arrived in part stays in the socket until its newline comes.
        while (socket.canReadLine())
            answers.append(QJsonDocument::fromJson(socket.readLine()).object());
        return answers.size() >= 8;
    }, 10000)) << answers.size();
    ASSERT_EQ(answers.size(), 8);
    EXPECT_TRUE(answers[0].value("ok").toBool());
    EXPECT_EQ(answers[1].value("value").toString(), QStringLiteral("Vireo"));
    // Looking up an item that is not there succeeds with found = false, while clicking the same
    // name (answer 7) is an error.
    EXPECT_TRUE(answers[2].value("ok").toBool());
    EXPECT_FALSE(answers[2].value("found").toBool());
    // In order: text that is not JSON, JSON that is not an object, a refused command, an unknown
    // object, and a click on a missing item. Each must carry an error text, and none may end the
    // connection, or later answers would be missing.
    for (int i = 3; i < 8; ++i) {
        EXPECT_FALSE(answers[i].value("ok").toBool()) << i;
        EXPECT_FALSE(answers[i].value("error").toString().isEmpty()) << i;
    }
}

TEST(TestDriver, CountsWatchedSignalsFromZero)
{
    test::freshDataHome();
    AppShell shell(quietOptions());
    ASSERT_TRUE(shell.start());
    TestDriver driver(&shell);

    // The command goes straight to handle(), so no socket is needed.
    EXPECT_TRUE(driver.handle({{"cmd", "watch"}, {"object", "window"}, {"signal", "windowTitleChanged"}}).value("ok").toBool());
    shell.mainWindow()->setTitle(QStringLiteral("One"));
    shell.mainWindow()->setTitle(QStringLiteral("Two"));
    // Two different titles make two changes. No events are processed in between, so the count has
    // to be up to date as soon as the signal is emitted.
    EXPECT_EQ(driver.handle({{"cmd", "count"}, {"object", "window"}, {"signal", "windowTitleChanged"}}).value("value").toInt(), 2);
    // Watching again starts from zero.
    driver.handle({{"cmd", "watch"}, {"object", "window"}, {"signal", "windowTitleChanged"}});
    EXPECT_EQ(driver.handle({{"cmd", "count"}, {"object", "window"}, {"signal", "windowTitleChanged"}}).value("value").toInt(), 0);
    EXPECT_FALSE(driver.handle({{"cmd", "watch"}, {"object", "window"}, {"signal", "noSuchSignal"}}).value("ok").toBool());
    // Nothing in this test watches the player, and the answer is a refusal rather than a count of
    // 0.
    EXPECT_FALSE(driver.handle({{"cmd", "count"}, {"object", "player"}, {"signal", "queueChanged"}}).value("ok").toBool());
}

TEST(TestDriver, GapMonitorReportsTheLongestHoldOfTheGuiThread)
{
    test::freshDataHome();
    AppShell shell(quietOptions());
    ASSERT_TRUE(shell.start());
    TestDriver driver(&shell);

    EXPECT_FALSE(driver.handle({{"cmd", "gapMonitor"}, {"action", "stop"}}).value("ok").toBool()) << "not started";
    EXPECT_FALSE(driver.handle({{"cmd", "gapMonitor"}, {"action", "pause"}}).value("ok").toBool());
    // The second round shows that the monitor can start again after a stop and measures afresh.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(driver.handle({{"cmd", "gapMonitor"}, {"action", "start"}}).value("ok").toBool());
        // Lets the event loop run before the hold, so there are ticks on both sides of it.
        QTest::qWait(60);
        // The GUI thread held by one piece of work: nothing else runs meanwhile.
        QThread::msleep(250);
        // The hold shows up once the event loop runs again, so stop must not follow the sleep
        // directly.
        QTest::qWait(60);
        const QJsonObject report = driver.handle({{"cmd", "gapMonitor"}, {"action", "stop"}});
        ASSERT_TRUE(report.value("ok").toBool()) << round;
        EXPECT_GE(report.value("largestMs").toInteger(), 250) << round;
        // The hold begins about 60 ms after the start and ends near 60 + 250 = 310 ms, so this
        // bound fits a time taken at the end of the gap.
        EXPECT_GE(report.value("atMs").toInteger(), 250) << round;
        EXPECT_GE(report.value("over50Ms").toInt(), 1) << round;
        EXPECT_GE(report.value("ticks").toInt(), 2) << round;
        EXPECT_FALSE(driver.handle({{"cmd", "gapMonitor"}, {"action", "stop"}}).value("ok").toBool()) << "stopped";
    }
}
