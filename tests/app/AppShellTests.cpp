// The application shell: the main window's frame rules and the single-instance hand-over
// (with the real `vireo` binary as the second launch).
#include "TestSupport.h"

#include "app/AppShell.h"
#include "app/MainWindowFrame.h"
#include "app/SingleInstanceGuard.h"
#include "app/TrayController.h"
#include "playback/MenuBarNowPlayingModel.h"
#include "playback/MenuBarStatusModel.h"
#include "platform/AppSettingsKeys.h"
#include "platform/UserDefaults.h"

#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace vireo;

namespace {

AppShell::Options quietOptions()
{
    AppShell::Options options;
    options.serverOptions.preferredPort = 0;
    options.serverOptions.listenAddress = QHostAddress::LocalHost;
    options.mpris = false;
    options.tray = false;
    return options;
}

// A socket file whose process is gone: bound, never listened on, closed without unlinking.
void makeStaleSocket(const QString& path)
{
    QFile::remove(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(path);
    ASSERT_LT(size_t(bytes.size()), sizeof(address.sun_path));
    memcpy(address.sun_path, bytes.constData(), bytes.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
    ASSERT_TRUE(QFile::exists(path));
}

QProcessEnvironment childEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Keep the child off any real session bus.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/vireo-test-bus"));
    return env;
}

TEST(MainWindow, ClosingHidesItAndTheFrameIsKept)
{
    test::freshDataHome();
    AppShell shell(quietOptions());
    ASSERT_TRUE(shell.start());
    QQuickWindow* window = shell.mainWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->title(), QStringLiteral("Vireo"));
    EXPECT_EQ(window->objectName(), QStringLiteral("VireoMainWindow"));
    EXPECT_EQ(window->minimumSize(), QSize(740, 560));
    EXPECT_GE(window->width(), 740);
    EXPECT_GE(window->height(), 560);

    window->setGeometry(QRect(40, 50, 900, 640));
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(shell.mainWindow(), window); // hidden, not destroyed
    EXPECT_EQ(shell.mainWindowFrame()->hideCount(), 1);
    const auto saved = UserDefaults::instance().string(QString::fromLatin1(AppSettingsKey::MainWindowFrame));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(MainWindowFrame::decodeFrame(*saved)->size(), QSize(900, 640));

    EXPECT_TRUE(shell.showMainWindow(true));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->size(), QSize(900, 640));
}

TEST(MainWindow, RestoresTheSavedFrameAndNeverStartsBelowTheMinimum)
{
    struct Case { QString saved; QSize expected; };
    const QList<Case> cases{
        {QStringLiteral("100 120 1000 700"), QSize(1000, 700)},
        {QStringLiteral("100 120 300 200"), QSize(740, 560)},
        {QStringLiteral("garbage"), QSize(740, 560)},
    };
    for (const Case& c : cases) {
        test::freshDataHome();
        UserDefaults::instance().setValue(QString::fromLatin1(AppSettingsKey::MainWindowFrame), c.saved);
        AppShell shell(quietOptions());
        ASSERT_TRUE(shell.start());
        EXPECT_EQ(shell.mainWindow()->size(), c.expected) << c.saved.toStdString();
    }
}

// The relay tunnel is not needed to draw the window: it is started once the first frame is
// drawn, and then reaches the relay.
TEST(MainWindow, RelayTunnelStartsAfterTheFirstFrame)
{
    test::freshDataHome();
    QTcpServer relay; // takes the connection and never answers, so the tunnel stays connecting
    ASSERT_TRUE(relay.listen(QHostAddress::LocalHost, 0));
    int connections = 0;
    QObject::connect(&relay, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = relay.nextPendingConnection()) {
            socket->setParent(&relay);
            ++connections;
        }
    });
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.baseURL"),
                                      QStringLiteral("http://127.0.0.1:%1").arg(relay.serverPort()));
    AppShell shell(quietOptions());
    ASSERT_TRUE(shell.start());
    std::optional<CloudTunnelStatus> atFirstFrame;
    QObject::connect(
        shell.mainWindow(), &QQuickWindow::frameSwapped, &relay,
        [&] {
            if (!atFirstFrame)
                atFirstFrame = shell.server()->cloudTunnelStatus();
        },
        Qt::DirectConnection);
    ASSERT_TRUE(QTest::qWaitFor([&] { return atFirstFrame.has_value(); }, 20000));
    EXPECT_EQ(cloudTunnelStatusText(*atFirstFrame).toStdString(), "disconnected");
    EXPECT_TRUE(QTest::qWaitFor([&] { return connections > 0; }, 20000));
}

TEST(MainWindow, ContentAreaLoadsItsPageAndTheServicesReachQml)
{
    test::freshDataHome();
    AppShell shell(quietOptions());
    ASSERT_TRUE(shell.start());
    auto* loader = shell.mainWindow()->findChild<QObject*>(QStringLiteral("contentLoader"));
    ASSERT_NE(loader, nullptr);
    EXPECT_EQ(loader->property("source").toUrl(), AppShell::contentSourceURL());
    EXPECT_EQ(loader->property("status").toInt(), 1 /* Loader.Ready */);
}

TEST(SingleInstance, ASecondLaunchShowsTheFirstWindowAndExits)
{
    test::freshDataHome();
    SingleInstanceGuard guard;
    ASSERT_EQ(guard.claim(), SingleInstanceGuard::Outcome::Primary);
    AppShell shell(quietOptions());
    ASSERT_TRUE(shell.start());
    QObject::connect(&guard, &SingleInstanceGuard::activationRequested, &shell, [&] { shell.showMainWindow(true); });
    shell.mainWindow()->close();
    ASSERT_FALSE(shell.mainWindow()->isVisible());

    QProcess second;
    second.setProcessEnvironment(childEnvironment());
    second.start(QStringLiteral(VIREO_BINARY), {});
    ASSERT_TRUE(second.waitForStarted(10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, 30000))
        << "the second launch did not end";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return shell.mainWindow()->isVisible(); }, 5000));
}

TEST(SingleInstance, ASocketLeftByACrashDoesNotStopTheNextStart)
{
    test::freshDataHome();
    const QString path = SingleInstanceGuard::defaultSocketPath();
    makeStaleSocket(path);
    {
        SingleInstanceGuard guard;
        EXPECT_EQ(guard.claim(1000), SingleInstanceGuard::Outcome::Primary);
        QLocalSocket probe;
        probe.connectToServer(path);
        EXPECT_TRUE(probe.waitForConnected(3000));
    }

    // A guard given its own path clears what was left there, not the default path.
    const QString own = test::makeTempDir(QStringLiteral("guard")) + QStringLiteral("/own.sock");
    makeStaleSocket(own);
    {
        SingleInstanceGuard guard(own);
        EXPECT_EQ(guard.claim(1000), SingleInstanceGuard::Outcome::Primary);
        QLocalSocket probe;
        probe.connectToServer(own);
        EXPECT_TRUE(probe.waitForConnected(3000));
    }

    // The real app after a crash: it starts, takes the socket and stays up.
    makeStaleSocket(path);
    QProcess app;
    app.setProcessEnvironment(childEnvironment());
    app.start(QStringLiteral(VIREO_BINARY), {});
    ASSERT_TRUE(app.waitForStarted(10000));
    const bool listening = QTest::qWaitFor([&] {
        QLocalSocket probe;
        probe.connectToServer(path);
        return probe.waitForConnected(200);
    }, 30000);
    EXPECT_TRUE(listening);
    EXPECT_EQ(app.state(), QProcess::Running) << app.readAllStandardError().toStdString();
    app.terminate();
    if (!app.waitForFinished(10000))
        app.kill();
    app.waitForFinished(5000);
}

TEST(TrayWindow, SitsBesideTheIconInsideTheScreen)
{
    const QRect area(0, 0, 1280, 800);
    const QSize size(320, 400);
    struct Case { QRect icon; QPoint origin; };
    const QList<Case> cases{
        {QRect(1200, 2, 22, 22), QPoint(960, 28)},  // top panel, right end: kept inside
        {QRect(600, 776, 22, 22), QPoint(451, 372)}, // bottom panel: above the icon
        {QRect(), QPoint(952, 8)},                   // unknown: top-right corner
    };
    for (const Case& c : cases)
        EXPECT_EQ(TrayController::trayWindowOrigin(c.icon, size, area), c.origin);
}

// The tray window closes as a menu does; a press on its own content leaves it open.
TEST(TrayWindow, ClosesWhenAnotherWindowTakesTheFocusOnEscapeAndOnAPressOutside)
{
    test::freshDataHome();
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.baseURL"), QStringLiteral("http://127.0.0.1:9"));
    AppShell shell(quietOptions());
    ASSERT_TRUE(shell.start());
    MenuBarNowPlayingModel hover;
    MenuBarStatusModel status;
    TrayController::Hooks hooks;
    hooks.showMainWindow = [&](bool activate) { return shell.showMainWindow(activate); };
    TrayController tray(hooks, &hover, &status, shell.engine());

    const auto open = [&]() -> QQuickWindow* {
        tray.showTrayWindow();
        QQuickWindow* window = tray.trayWindow();
        if (!window || !QTest::qWaitForWindowExposed(window))
            return nullptr;
        window->requestActivate();
        return QTest::qWaitFor([&] { return window->isActive(); }, 5000) ? window : nullptr;
    };
    struct Case {
        const char* name;
        std::function<void(QQuickWindow*)> act;
        bool staysOpen;
    };
    const QList<Case> cases{
        {"another window activated", [&](QQuickWindow*) { shell.showMainWindow(true); }, false},
        {"Escape", [](QQuickWindow* w) { QTest::keyClick(w, Qt::Key_Escape); }, false},
        {"press left of the window", [](QQuickWindow* w) { QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(-30, 20)); }, false},
        {"press below the window",
         [](QQuickWindow* w) { QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(40, w->height() + 30)); }, false},
        {"press on its own card", [](QQuickWindow* w) { QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(160, 60)); }, true},
    };
    for (const Case& c : cases) {
        QQuickWindow* window = open();
        ASSERT_TRUE(window) << c.name << ": the tray window did not open and take the focus";
        c.act(window);
        if (c.staysOpen) {
            QCoreApplication::processEvents();
            EXPECT_TRUE(window->isVisible()) << c.name;
            tray.dismiss();
        } else {
            EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 5000)) << c.name;
        }
        // The main window gives the focus back for the next case.
        shell.hideMainWindow();
    }
}

} // namespace
