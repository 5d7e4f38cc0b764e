// The application shell: the main window's frame rules and the single-instance hand-over
// (with the real `vireo` binary as the second launch).
#include "PrivateSessionBus.h"
#include "StandInPortal.h"
#include "TestSupport.h"
#include "UnderX.h"

#include "app/AppShell.h"
#include "app/FramePacer.h"
#include "app/IncubationPacer.h"
#include "app/MainWindowFrame.h"
#include "app/SingleInstanceGuard.h"
#include "app/TrayController.h"
#include "playback/MenuBarNowPlayingModel.h"
#include "playback/MenuBarStatusModel.h"
#include "platform/AppSettingsKeys.h"
#include "platform/UserDefaults.h"
#include "ui/panels/EditorModels.h"
#include "ui/panels/PanelsController.h"
#include "ui/window/ContentView.h"
#include "ui/window/QuickFolderChooser.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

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
// drawn, and then reaches the relay. The tunnel's state is read when the shell logs its first
// frame (swapped on the render thread, maybe before a test could connect to the window).
namespace {
std::atomic<AppShell*> g_watchedShell{nullptr};
std::atomic<int> g_tunnelAtFirstFrame{-1};
QtMessageHandler g_previousHandler = nullptr;
void noteTunnelAtFirstFrame(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    AppShell* shell = g_watchedShell.load();
    if (shell && shell->server() && g_tunnelAtFirstFrame.load() < 0 && message.startsWith(QLatin1String("First frame after")))
        g_tunnelAtFirstFrame.store(int(shell->server()->cloudTunnelStatus()));
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}
} // namespace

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
    g_tunnelAtFirstFrame.store(-1);
    g_watchedShell.store(&shell);
    g_previousHandler = qInstallMessageHandler(noteTunnelAtFirstFrame);
    const auto restore = qScopeGuard([] {
        qInstallMessageHandler(g_previousHandler);
        g_watchedShell.store(nullptr);
    });
    ASSERT_TRUE(shell.start());
    ASSERT_TRUE(QTest::qWaitFor([&] { return g_tunnelAtFirstFrame.load() >= 0; }, 20000)) << "no first frame";
    EXPECT_EQ(cloudTunnelStatusText(CloudTunnelStatus(g_tunnelAtFirstFrame.load())).toStdString(), "disconnected");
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

// The licence window opens with its whole notice in view above OK and can be resized; made
// smaller, the notice scrolls, and every line of it can still be brought into view above OK.
TEST(LicenseWindow, ShowsAllOfItsNoticeAboveOKAtAnySize)
{
    test::freshDataHome();
    AppShell shell(quietOptions());
    ASSERT_TRUE(shell.start());
    shell.showLicensePanel();
    QQuickWindow* window = nullptr;
    for (QWindow* w : QGuiApplication::topLevelWindows()) {
        if (w->objectName() == QLatin1String("VireoLicenseWindow"))
            window = qobject_cast<QQuickWindow*>(w);
    }
    ASSERT_TRUE(window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_LT(window->minimumSize().height(), window->maximumSize().height()) << "the height is fixed";
    EXPECT_LT(window->minimumSize().width(), window->maximumSize().width()) << "the width is fixed";
    auto* notice = window->findChild<QQuickItem*>(QStringLiteral("licenseNotice"));
    QQuickItem* ok = nullptr;
    for (auto* button : window->findChildren<QQuickItem*>()) {
        if (button->property("text").toString() == QLatin1String("OK") && button->inherits("QQuickAbstractButton"))
            ok = button;
    }
    ASSERT_TRUE(notice && ok);

    // The notice's last line, brought into view as far as its scrolling lets it, ends above OK,
    // OK inside the window.
    const auto lastLineAboveOK = [&](bool scroll) -> testing::AssertionResult {
        QQuickItem* flickable = notice->parentItem();
        while (flickable && !flickable->inherits("QQuickFlickable"))
            flickable = flickable->parentItem();
        double visibleBottom = window->height();
        if (flickable) {
            const double end = std::max(0.0, flickable->property("contentHeight").toDouble() - flickable->height());
            if (scroll)
                flickable->setProperty("contentY", end);
            else if (end > 0.5)
                return testing::AssertionFailure() << "the notice needs scrolling at the size it opens at";
            visibleBottom = flickable->mapToScene(QPointF(0, flickable->height())).y();
        }
        const double noticeBottom = notice->mapToScene(QPointF(0, notice->height())).y();
        const double okTop = ok->mapToScene(QPointF(0, 0)).y();
        const double okBottom = ok->mapToScene(QPointF(0, ok->height())).y();
        if (noticeBottom > visibleBottom + 0.5 || noticeBottom > okTop + 0.5 || okBottom > window->height() + 0.5)
            return testing::AssertionFailure() << "the notice ends at " << noticeBottom << " (seen down to "
                                               << visibleBottom << "), OK spans " << okTop << " to " << okBottom
                                               << " in a window " << window->height() << " high";
        return testing::AssertionSuccess();
    };
    EXPECT_TRUE(lastLineAboveOK(false)) << window->width() << " x " << window->height();
    window->resize(window->minimumSize());
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->size() == window->minimumSize(); }, 5000));
    QTest::qWait(50);
    EXPECT_TRUE(lastLineAboveOK(true)) << window->width() << " x " << window->height();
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

TEST(AppStart, FoldersThatAnOlderRunLeftOpenAreMadePrivate)
{
    // The real app: the folders are tightened by its start, not by a test calling the routine.
    const QString root = test::makeTempDir(QStringLiteral("start"));
    const QString data = root + QStringLiteral("/data");
    const QString config = root + QStringLiteral("/config");
    const QString runtime = root + QStringLiteral("/runtime");
    for (const QString& dir : {data + QStringLiteral("/Vireo"), config, root + QStringLiteral("/cache"), runtime})
        ASSERT_TRUE(QDir().mkpath(dir));
    ASSERT_EQ(::chmod(QFile::encodeName(runtime).constData(), 0700), 0);
    // The relay is kept on this machine, on a port where nothing answers.
    UserDefaults(config + QStringLiteral("/Vireo/defaults.ini"))
        .setValue(QStringLiteral("mac.cloud.baseURL"), QStringLiteral("http://127.0.0.1:9"));
    const auto modeOf = [](const QString& path) {
        struct stat st {};
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    for (const QString& dir : {config + QStringLiteral("/Vireo"), data + QStringLiteral("/Vireo")})
        ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0755), 0);
    ASSERT_EQ(modeOf(config + QStringLiteral("/Vireo")), 0755);

    const QString driverSocket = runtime + QStringLiteral("/driver.sock");
    QProcessEnvironment env = childEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), data);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    env.insert(QStringLiteral("XDG_CACHE_HOME"), root + QStringLiteral("/cache"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("VIREO_TEST_DRIVER"), driverSocket);
    QProcess app;
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(VIREO_BINARY), {});
    ASSERT_TRUE(app.waitForStarted(10000));
    const auto stop = qScopeGuard([&] {
        app.terminate();
        if (!app.waitForFinished(10000))
            app.kill();
        app.waitForFinished(5000);
    });
    // The driver listens once the shell has started, well after the folders were prepared.
    const bool started = QTest::qWaitFor([&] {
        if (app.state() == QProcess::NotRunning)
            return true;
        QLocalSocket probe;
        probe.connectToServer(driverSocket);
        return probe.waitForConnected(200);
    }, 60000);
    ASSERT_TRUE(started);
    ASSERT_EQ(app.state(), QProcess::Running) << app.readAllStandardError().toStdString();
    EXPECT_EQ(modeOf(config + QStringLiteral("/Vireo")), 0700);
    EXPECT_EQ(modeOf(config + QStringLiteral("/Vireo/defaults.ini")), 0600);
    EXPECT_EQ(modeOf(data + QStringLiteral("/Vireo")), 0700);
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

namespace {

// The application started on a fresh data folder, with a tray controller of its own.
struct TrayApp {
    bool fresh = [] {
        test::freshDataHome();
        UserDefaults::instance().setValue(QStringLiteral("mac.cloud.baseURL"), QStringLiteral("http://127.0.0.1:9"));
        return true;
    }();
    AppShell shell{quietOptions()};
    bool started = shell.start(); // before the tray: it builds its window with the shell's engine
    MenuBarNowPlayingModel hover;
    MenuBarStatusModel status;
    TrayController tray{hooks(), &hover, &status, shell.engine()};

    TrayController::Hooks hooks()
    {
        TrayController::Hooks hooks;
        hooks.showMainWindow = [this](bool activate) { return shell.showMainWindow(activate); };
        return hooks;
    }
};

} // namespace

// The tray window is drawn in the app's appearance: a dark card while the app is dark.
TEST(TrayWindow, FollowsTheAppsAppearance)
{
    TrayApp app;
    ASSERT_TRUE(app.started);
    TrayController& tray = app.tray;
    for (const bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        UserDefaults::instance().setValue(QStringLiteral("vireo_prefers_dark_mode"), dark);
        tray.showTrayWindow();
        QQuickWindow* window = tray.trayWindow();
        ASSERT_TRUE(window && QTest::qWaitForWindowExposed(window, 30000));
        // The card's colour just inside its left edge, halfway down.
        double lightness = -1;
        QTest::qWaitFor([&] {
            const QImage drawn = window->grabWindow();
            lightness = drawn.pixelColor(int(3 * drawn.devicePixelRatio()), drawn.height() / 2).lightnessF();
            return dark ? lightness < 0.3 : lightness > 0.8;
        }, 5000);
        if (dark)
            EXPECT_LT(lightness, 0.3);
        else
            EXPECT_GT(lightness, 0.8);
        tray.dismiss();
    }
    UserDefaults::instance().setValue(QStringLiteral("vireo_prefers_dark_mode"), true);
}

// The tray window closes as a menu does; a press on its own content leaves it open.
TEST(TrayWindow, ClosesWhenAnotherWindowTakesTheFocusOnEscapeAndOnAPressOutside)
{
    TrayApp app;
    ASSERT_TRUE(app.started);
    AppShell& shell = app.shell;
    TrayController& tray = app.tray;

    const auto open = [&]() -> QQuickWindow* {
        tray.showTrayWindow();
        QQuickWindow* window = tray.trayWindow();
        if (!window || !QTest::qWaitForWindowExposed(window, 30000))
            return nullptr;
        window->requestActivate();
        return QTest::qWaitFor([&] { return window->isActive(); }, 30000) ? window : nullptr;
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

// Whether another X client could take the pointer (or the keyboard) now: it cannot while a
// window holds it. A grab this client gets is let go at once.
class OtherXClient {
public:
    OtherXClient()
    {
        int screenNumber = 0;
        m_connection = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(m_connection))
            return;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
        for (int i = 0; i < screenNumber && it.rem; ++i)
            xcb_screen_next(&it);
        m_root = it.data ? it.data->root : 0;
    }
    ~OtherXClient() { xcb_disconnect(m_connection); }
    bool connected() const { return m_root != 0; }

    bool pointerHeldByAnother()
    {
        auto* reply = xcb_grab_pointer_reply(
            m_connection,
            xcb_grab_pointer(m_connection, 0, m_root, XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_ASYNC,
                             XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
            nullptr);
        const bool held = reply && reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
        if (reply && reply->status == XCB_GRAB_STATUS_SUCCESS)
            xcb_ungrab_pointer(m_connection, XCB_CURRENT_TIME);
        free(reply);
        xcb_flush(m_connection);
        return held;
    }

    bool keyboardHeldByAnother()
    {
        auto* reply = xcb_grab_keyboard_reply(
            m_connection,
            xcb_grab_keyboard(m_connection, 0, m_root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr);
        const bool held = reply && reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
        if (reply && reply->status == XCB_GRAB_STATUS_SUCCESS)
            xcb_ungrab_keyboard(m_connection, XCB_CURRENT_TIME);
        free(reply);
        xcb_flush(m_connection);
        return held;
    }

private:
    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = 0;
};

// On a real X server the open tray window holds the pointer and the keys, as a menu does (so
// a press anywhere else reaches it and closes it), and lets them go when it closes.
TEST(TrayWindow, HoldsThePointerAndTheKeysWhileOpenOnARealXServer)
{
    if (!test::runsOnX()) {
        const test::ChildRun run = test::rerunThisTestOnX();
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        return;
    }
    test::freshDataHome();
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.baseURL"), QStringLiteral("http://127.0.0.1:9"));
    AppShell shell(quietOptions());
    ASSERT_TRUE(shell.start());
    MenuBarNowPlayingModel hover;
    MenuBarStatusModel status;
    TrayController tray({}, &hover, &status, shell.engine());
    OtherXClient other;
    ASSERT_TRUE(other.connected());
    EXPECT_FALSE(other.pointerHeldByAnother());

    for (int round = 0; round < 2; ++round) {
        tray.showTrayWindow();
        QQuickWindow* window = tray.trayWindow();
        ASSERT_TRUE(window && QTest::qWaitForWindowExposed(window, 30000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return other.pointerHeldByAnother(); }, 10000))
            << "round " << round << ": the open tray window does not hold the pointer";
        EXPECT_TRUE(other.keyboardHeldByAnother()) << "round " << round;
        tray.dismiss();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !other.pointerHeldByAnother() && !other.keyboardHeldByAnother(); }, 10000))
            << "round " << round << ": the closed tray window still holds the pointer or the keys";
    }
}

// On a real X server the desktop's choosers (the library folder and the album editor's Choose
// Image) are asked for as dialogs of the main window: the portal gets "x11:<its window id>".
TEST(FileChoosers, AskThePortalAsDialogsOfTheMainWindowOnX)
{
    if (!test::runsOnX()) {
        const test::ChildRun run = test::rerunThisTestOnX();
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        return;
    }
    test::freshDataHome();
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.baseURL"), QStringLiteral("http://127.0.0.1:9"));
    test::PrivateSessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    QDBusConnection portalBus = bus.connect(QStringLiteral("portal"));
    test::StandInPortal portal(portalBus, 1, QString()); // the user cancels
    ASSERT_TRUE(portalBus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                                         QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(portalBus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

    AppShell shell(quietOptions());
    ASSERT_TRUE(shell.start());
    shell.showMainWindow(true);
    QQuickWindow* window = shell.mainWindow();
    ASSERT_TRUE(window && QTest::qWaitForWindowExposed(window, 30000));
    const QString expected = QStringLiteral("x11:") + QString::number(quint64(window->winId()), 16);

    auto* folders = shell.contentView()->findChild<QuickFolderChooser*>();
    auto* images = shell.contentView()->findChild<ImageFileChooser*>();
    auto* panels = shell.contentView()->findChild<PanelsController*>();
    ASSERT_TRUE(folders && images && panels);
    EXPECT_EQ(folders->window(), window);
    EXPECT_EQ(images->window(), window);
    folders->setPortalBus(bus.connect(QStringLiteral("app-folders")));
    images->setPortalBus(bus.connect(QStringLiteral("app-images")));

    shell.contentView()->requestLibraryFolder();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !portal.title.isEmpty(); }, 10000));
    EXPECT_EQ(portal.title, QStringLiteral("Choose a folder containing music files."));
    EXPECT_EQ(portal.parent, expected);

    portal.title.clear();
    portal.parent.clear();
    AlbumGroup album;
    album.key = QStringLiteral("record");
    album.album = QStringLiteral("Record");
    panels->albumEditor()->open(QStringLiteral("band"), QStringLiteral("Band"), album);
    panels->albumEditor()->chooseImage();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !portal.title.isEmpty(); }, 10000));
    EXPECT_EQ(portal.title, QStringLiteral("Choose Artwork"));
    EXPECT_EQ(portal.parent, expected);
    EXPECT_FALSE(portal.options.value(QStringLiteral("directory")).toBool());
}

} // namespace

// A frame that the render thread draws slowly (a software renderer on a busy machine) must not
// hold up the window's thread: a frame asked for meanwhile waits, the window's timers go on, and
// that frame is drawn once the slow one is on screen. Here the render thread's frame lasts until
// the window's thread has ticked 40 times, busy for the first half (a software renderer compiling a
// shader on a busy machine) and asleep for the second (waiting for a busy display server), so a
// thread that waited for it would never tick that often.
TEST(FramePacer, TheWindowThreadGoesOnWhileAFrameIsDrawnAndTheFrameAskedForMeanwhileFollows)
{
    if (!test::runsOnX()) {
        const test::ChildRun run = test::rerunThisTestOnX();
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        return;
    }
    QQmlApplicationEngine engine;
    engine.loadData("import QtQuick\nWindow { width: 160; height: 100; visible: true; color: \"white\" }");
    ASSERT_EQ(engine.rootObjects().size(), 1);
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    ASSERT_NE(window, nullptr);
    // A limit beyond every wait below: a frame is let through only by what the pacer sees.
    auto* pacer = new FramePacer(window, 600000);

    std::atomic<bool> slow{false};
    std::atomic<bool> inSlowFrame{false};
    std::atomic<int> ticksSeen{0};
    std::atomic<QRgb> lastSynced{0};
    QObject::connect(window, &QQuickWindow::beforeSynchronizing, window, [&] { lastSynced = window->color().rgb(); },
                     Qt::DirectConnection);
    QObject::connect(window, &QQuickWindow::beforeRendering, window, [&] {
        if (!slow.exchange(false))
            return;
        inSlowFrame = true;
        QElapsedTimer waited;
        waited.start();
        while (ticksSeen < 20 && waited.elapsed() < 10000) {
            // Busy, like a renderer compiling a shader.
        }
        while (ticksSeen < 40 && waited.elapsed() < 10000)
            QThread::msleep(2); // asleep, like a renderer waiting for a busy display server
        inSlowFrame = false;
    }, Qt::DirectConnection);
    QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
    ASSERT_TRUE(swapped.wait(20000)) << "no first frame";

    slow = true;
    window->setColor(QColor("red"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return inSlowFrame.load(); }, 20000));
    window->setColor(QColor("blue")); // asked for while red is being drawn
    QTimer ticker;
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (inSlowFrame)
            ++ticksSeen;
    });
    ticker.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !inSlowFrame.load(); }, 20000));
    EXPECT_GE(ticksSeen.load(), 40) << "the window's thread waited for the slow frame";
    EXPECT_TRUE(QTest::qWaitFor([&] { return lastSynced.load() == QColor("blue").rgb(); }, 20000))
        << "the frame asked for meanwhile was never drawn";
    EXPECT_GE(pacer->heldFrames(), 1);

    // A grab draws no frame on screen: nothing waits for it afterwards.
    ASSERT_TRUE(QTest::qWaitFor([&] { return swapped.count() >= 2; }, 20000));
    const int held = pacer->heldFrames();
    EXPECT_FALSE(window->grabWindow().isNull());
    window->setColor(QColor("green"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return lastSynced.load() == QColor("green").rgb(); }, 20000));
    EXPECT_EQ(pacer->heldFrames(), held);

    // A frame that begins and never reports its end holds the next one up to the limit only.
    delete pacer;
    pacer = new FramePacer(window, 200);
    ASSERT_TRUE(QTest::qWaitFor([&] { return swapped.count() >= 3; }, 20000));
    for (int before = -1; before != swapped.count();) { // until no frame is drawn for a while
        before = swapped.count();
        QTest::qWait(300);
    }
    emit window->beforeFrameBegin();
    window->setColor(QColor("yellow"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return lastSynced.load() == QColor("yellow").rgb(); }, 20000))
        << "a frame that never ended held the next one for good";
    EXPECT_EQ(pacer->heldFrames(), 1);
}

// A page loaded asynchronously is built by the pacer even once a window is shown (a window gives
// the engine a controller of its own only when it has none), in slices with the event loop turning
// between them, and whole in the end.
TEST(IncubationPacer, BuildsAnAsynchronousPageInSlicesWithTheEventLoopTurningBetween)
{
    QQmlApplicationEngine engine;
    IncubationPacer pacer;
    engine.setIncubationController(&pacer);
    engine.loadData("import QtQuick\nWindow { width: 320; height: 240; visible: true\n"
                    "  property alias page: loader\n"
                    "  Loader { id: loader; anchors.fill: parent; asynchronous: true; active: false\n"
                    "    sourceComponent: Column { property int made: 0\n"
                    "      Repeater { model: 600; Text { text: 'row ' + index; Component.onCompleted: parent.made++ } } } } }");
    ASSERT_EQ(engine.rootObjects().size(), 1);
    EXPECT_EQ(engine.incubationController(), &pacer);
    QObject* loader = qvariant_cast<QObject*>(engine.rootObjects().first()->property("page"));
    ASSERT_NE(loader, nullptr);

    int turns = 0;
    QTimer turn;
    turn.setInterval(0);
    QObject::connect(&turn, &QTimer::timeout, [&] { ++turns; });
    turn.start();
    loader->setProperty("active", true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return loader->property("status").toInt() == 1; }, 60000)) << "never built";
    turn.stop();
    auto* page = qvariant_cast<QObject*>(loader->property("item"));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->property("made").toInt(), 600);
    EXPECT_GE(pacer.slices(), 2);
    EXPECT_GE(turns, pacer.slices()) << "slices ran back to back";
}

// An animator keeps the render thread drawing frames of its own, one after another: a change on
// the window's thread still reaches the screen after at most one of them.
TEST(FramePacer, FramesTheRenderThreadDrawsForAnAnimatorHoldNoChangeBack)
{
    if (!test::runsOnX()) {
        const test::ChildRun run = test::rerunThisTestOnX();
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        return;
    }
    QQmlApplicationEngine engine;
    // Enough rotating squares that the render thread is busy drawing them nearly all the time.
    engine.loadData("import QtQuick\nWindow { width: 640; height: 480; visible: true; color: \"white\"\n"
                    "  Repeater { model: 400; Rectangle { x: (index % 20) * 32; y: Math.floor(index / 20) * 24;\n"
                    "    width: 40; height: 40; radius: 8; opacity: 0.5; color: \"black\"\n"
                    "    RotationAnimator on rotation { from: 0; to: 360; duration: 400; loops: Animation.Infinite } } } }");
    ASSERT_EQ(engine.rootObjects().size(), 1);
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    ASSERT_NE(window, nullptr);
    new FramePacer(window, 600000); // a limit beyond every wait below
    std::atomic<QRgb> lastSynced{0};
    QObject::connect(window, &QQuickWindow::beforeSynchronizing, window, [&] { lastSynced = window->color().rgb(); },
                     Qt::DirectConnection);
    QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
    ASSERT_TRUE(QTest::qWaitFor([&] { return swapped.count() >= 20; }, 20000)) << "the animator drew no frames";
    for (const char* name : {"red", "blue", "green"}) {
        window->setColor(QColor(name));
        EXPECT_TRUE(QTest::qWaitFor([&] { return lastSynced.load() == QColor(name).rgb(); }, 20000))
            << name << " waited behind the animator's frames";
    }
}
