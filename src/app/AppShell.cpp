#include "AppShell.h"

#include "FramePacer.h"
#include "IncubationPacer.h"
#include "MainWindowFrame.h"

#include "browse/BrowsingModel.h"
#include "browse/UserCollectionsStore.h"
#include "library/pipeline/LibraryScannerViewModel.h"
#include "PlaybackSource.h"
#include "TrayController.h"
#include "playback/DesktopPlaybackController.h"
#include "playback/MenuBarNowPlayingModel.h"
#include "playback/MenuBarStatusModel.h"
#include "playback/MiniPlayerOverlayManager.h"
#include "playback/MprisService.h"
#include "playback/NowPlayingBarModel.h"
#include "playback/NowPlayingInfoCenter.h"
#include "platform/AppNotifications.h"
#include "platform/Logging.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "server/api/LibraryApiHandler.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickWindow>
#include <QElapsedTimer>
#include <QTimer>
#include <QScreen>
#include <QtQml/qqmlextensionplugin.h>
#include <QCoroTask>

Q_IMPORT_QML_PLUGIN(Vireo_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Vireo_PlaybackPlugin)
Q_IMPORT_QML_PLUGIN(Vireo_AppPlugin)
#ifdef VIREO_HAS_WINDOW_MODULE
#include "ui/window/DesktopWindowPlayer.h"
Q_IMPORT_QML_PLUGIN(Vireo_WindowPlugin)
#endif
#ifdef VIREO_HAS_PANELS_MODULE
#include "ui/panels/PanelsController.h"
Q_IMPORT_QML_PLUGIN(Vireo_PanelsPlugin)
#endif

namespace vireo {

namespace {
QElapsedTimer& processClock()
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock;
}
} // namespace

void AppShell::markProcessStart()
{
    processClock();
}

QUrl AppShell::contentSourceURL()
{
#ifdef VIREO_HAS_WINDOW_MODULE
    return QUrl(QStringLiteral("qrc:/Vireo/Window/ContentView.qml"));
#else
    return QUrl(QStringLiteral("qrc:/Vireo/App/PlaceholderPage.qml"));
#endif
}

AppShell::AppShell(QObject* parent)
    : AppShell(Options{}, parent)
{
}

AppShell::AppShell(Options options, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options))
{
}

AppShell::~AppShell()
{
    // Windows go first: their bindings read the services.
    m_engine.reset();
}

UserCollectionsStore* AppShell::collections() const
{
    return m_browsing ? m_browsing->collections() : nullptr;
}

NotificationCenter* AppShell::notifications() const
{
    return &NotificationCenter::defaultCenter();
}

QString AppShell::versionText() const
{
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral("1.0") : version;
}

QString AppShell::buildText() const
{
    return QStringLiteral("1");
}

void AppShell::createServices()
{
    // The server opens its own store and keeps it for the whole run; every library route awaits it.
    // Its relay tunnel and registration, and the check of the transcoding tools, wait for the
    // window's first frame (startAfterFirstFrame).
    LocalServerOptions serverOptions = m_options.serverOptions;
    serverOptions.cloudWaitsForStartCloud = true;
    m_server = new LocalHTTPServerService(nullptr, nullptr, serverOptions, this);
    m_server->startOpeningLibraryStore(m_options.databasePath);
    m_libraryApi = LibraryApiHandler::attach(*m_server, false);

    // The library model opens the writing store and shows the saved library; no scan starts by itself.
    LibraryScannerViewModel::Options libraryOptions;
    libraryOptions.databasePath = m_options.databasePath;
    m_library = new LibraryScannerViewModel(libraryOptions, this);
    m_browsing = new BrowsingModel(nullptr, this);
#ifndef VIREO_HAS_WINDOW_MODULE
    // Without the main window's pages; with them, ContentView wires these itself.
    connect(m_browsing, &BrowsingModel::dashboardCountersChanged, m_server,
            &LocalHTTPServerService::updateDashboardCounters);
    connect(m_library, &LibraryScannerViewModel::tracksChanged, m_browsing,
            [this] { m_browsing->handleTracksPublished(m_library->tracks()); });
    connect(&UserDefaults::instance(), &UserDefaults::changed, m_server, [this](const QString& key) {
        if (key == QLatin1String("mac.cloud.streamingEnabled"))
            m_server->applyCloudStreamingSetting();
    });
#endif

    m_player = new DesktopPlaybackController(this);
    // GStreamer plays every format the scanner accepts straight from the file; a format the
    // backend says it cannot decode goes through the local server's m4a transcode.
    m_player->setStreamURLProvider([this](const LocalTrack& track) -> std::optional<QUrl> {
        if (mediaBackendCanDecodeExtension(track.fileExtension))
            return std::nullopt;
        return m_server->desktopStreamURL(track);
    });
    // An edit or an album's new picture reaches MPRIS, the tray and the mini player at once, not
    // only when the next song starts.
    connect(m_library, &LibraryScannerViewModel::tracksChanged, m_player,
            [this] { m_player->adoptLibraryTracks(m_library->tracks()); });
    m_nowPlayingBar = new NowPlayingBarModel(m_player, m_browsing, m_library, this);
    if (m_options.mpris) {
        m_mpris = new MprisService(m_player, &NowPlayingInfoCenter::defaultCenter(), QDBusConnection::sessionBus(), this);
        connect(m_mpris, &MprisService::raiseRequested, this, [this] { showMainWindow(true); });
        connect(m_mpris, &MprisService::quitRequested, this, &AppShell::quit);
    }
    m_menuBarNowPlaying = new MenuBarNowPlayingModel(nullptr, this);
    m_menuBarStatus = new MenuBarStatusModel(nullptr, nullptr, this);
    m_miniPlayer = new MiniPlayerOverlayManager(nullptr, nullptr, nullptr, this);
    m_miniPlayer->setShowMainWindow([this](bool activate) { return showMainWindow(activate); });
    relayNotifications();
}

void AppShell::relayNotifications()
{
    // The commands the tray window and the mini player post, carried out on the player and the
    // library model. The main window's pages handle the preference notifications themselves.
    NotificationCenter& centre = NotificationCenter::defaultCenter();
    centre.addObserver(AppNotification::PlaybackPrevious, this, [this](const QVariantMap&) { m_player->previousTrack(); });
    centre.addObserver(AppNotification::PlaybackTogglePlayPause, this, [this](const QVariantMap&) {
        if (m_player->isPlaying())
            m_player->pause();
        else
            m_player->resume();
    });
    centre.addObserver(AppNotification::PlaybackNext, this, [this](const QVariantMap&) { m_player->nextTrack(); });
    centre.addObserver(AppNotification::PlaybackSeekRatio, this, [this](const QVariantMap& info) {
        if (const auto seconds = AppNotification::seekSecondsForRatio(info, m_player->totalDurationSeconds()))
            m_player->seekToSeconds(*seconds);
    });
    centre.addObserver(AppNotification::RescanLibraryRequested, this, [this](const QVariantMap&) { m_library->rescanLibrary(); });
}

QQuickWindow* AppShell::loadWindow(const QUrl& url)
{
    const int before = m_engine->rootObjects().size();
    m_engine->load(url);
    const auto roots = m_engine->rootObjects();
    if (roots.size() <= before) {
        qCWarning(lcShell, "Cannot load %s", qUtf8Printable(url.toString()));
        return nullptr;
    }
    return qobject_cast<QQuickWindow*>(roots.last());
}

bool AppShell::start()
{
    createServices();

    m_engine = std::make_unique<QQmlApplicationEngine>();
    // Set before the first window: a window gives the engine its own controller only if it has none.
    m_incubation = std::make_unique<IncubationPacer>();
    m_engine->setIncubationController(m_incubation.get());
    m_engine->addImportPath(QStringLiteral("qrc:/"));
    QQmlContext* context = m_engine->rootContext();
    context->setContextProperty(QStringLiteral("appShell"), this);
    context->setContextProperty(QStringLiteral("libraryModel"), m_library);
    context->setContextProperty(QStringLiteral("browsingModel"), m_browsing);
    context->setContextProperty(QStringLiteral("collectionsStore"), collections());
    context->setContextProperty(QStringLiteral("localServer"), m_server);
    context->setContextProperty(QStringLiteral("libraryApi"), m_libraryApi);
    context->setContextProperty(QStringLiteral("playbackController"), m_player);
    context->setContextProperty(QStringLiteral("nowPlayingBar"), m_nowPlayingBar);
    context->setContextProperty(QStringLiteral("notificationCenter"), notifications());
    context->setContextProperty(QStringLiteral("miniPlayerManager"), m_miniPlayer);
    context->setContextProperty(QStringLiteral("menuBarStatus"), m_menuBarStatus);
    m_miniPlayer->setEngine(m_engine.get());
#ifdef VIREO_HAS_WINDOW_MODULE
    m_contentView = installContentView(context, {m_library, m_browsing, m_server, m_libraryApi}, m_player, this);
#ifdef VIREO_HAS_PANELS_MODULE
    // The window's panels live as long as its state; the panel files find them through it.
    new PanelsController(m_contentView, m_libraryApi, m_contentView);
#endif
#endif

    m_mainWindow = loadWindow(QUrl(QStringLiteral("qrc:/Vireo/App/Main.qml")));
    if (!m_mainWindow)
        return false;
    m_mainWindow->setObjectName(QStringLiteral("VireoMainWindow"));
    new FramePacer(m_mainWindow);
    watchStartUp();
    m_frame = new MainWindowFrame(m_mainWindow, nullptr, this);
    m_frame->configure();
#ifdef VIREO_HAS_WINDOW_MODULE
    // The polish sheet goes away with the window (closed, hidden or the application quit): that
    // answers it like "Not Now", so the folder is not offered it again after a restart.
    if (m_contentView) {
        QPointer<ContentView> view = m_contentView;
        connect(m_mainWindow, &QWindow::visibleChanged, this, [view](bool visible) {
            if (!visible && view)
                view->polishWizardClosed();
        });
        connect(qApp, &QCoreApplication::aboutToQuit, this, [view] {
            if (view)
                view->polishWizardClosed();
        });
    }
#endif

    if (m_options.tray && qobject_cast<QApplication*>(QCoreApplication::instance())) {
        TrayController::Hooks hooks;
        hooks.showMainWindow = [this](bool activate) { return showMainWindow(activate); };
        hooks.showAboutPanel = [this] { showAboutPanel(); };
        hooks.quit = [this] { quit(); };
        m_tray = new TrayController(hooks, m_menuBarNowPlaying, m_menuBarStatus, m_engine.get(), nullptr, this);
    }
    // Without a tray the window is the only way back in, so it is shown whatever was asked.
    if (m_options.showMainWindowAtStart || !TrayController::isTrayAvailable())
        showMainWindow(false);
    m_miniPlayer->setMainWindowIdentifier(m_mainWindow->objectName());
    m_miniPlayer->updatePanelVisibility();
    // Without a frame to wait for (the window stays hidden in the tray), or should none come:
    // a window shown and exposed draws its first frame however long a busy machine takes, so
    // only a hidden or unexposed one stops waiting for it.
    if (!m_mainWindow->isVisible())
        QTimer::singleShot(0, this, &AppShell::startAfterFirstFrame);
    auto* noFrame = new QTimer(this);
    noFrame->setInterval(5000);
    connect(noFrame, &QTimer::timeout, this, [this, noFrame] {
        if (!m_startedAfterFirstFrame && m_mainWindow->isVisible() && m_mainWindow->isExposed())
            return;
        noFrame->deleteLater();
        startAfterFirstFrame();
    });
    noFrame->start();
    return true;
}

void AppShell::startAfterFirstFrame()
{
    // What the first frame does not need: the relay's TLS connection and registration, and the
    // two child processes that check the transcoding tools, which compete with the window for
    // the processor while it is built.
    if (m_startedAfterFirstFrame)
        return;
    m_startedAfterFirstFrame = true;
    m_server->startCloud();
    QCoro::connect(m_libraryApi->transcoder().probeTranscodeToolchain(), m_libraryApi, [] {});
    warmUpEnumLookups();
}

void AppShell::warmUpEnumLookups()
{
    // Bindings the QML compiler leaves to the interpreter look their enums up by name, and the
    // first such lookup in a type builds its table: 6 ms for the Qt namespace, 3 for ScrollBar.
    // Paid here, it is not paid again in the frames that first show a library.
    QQmlComponent component(m_engine.get());
    component.setData("import QtQuick\nimport QtQuick.Controls\n"
                      "QtObject { property var values: [Qt.RightButton, ScrollBar.AsNeeded, Popup.CloseOnEscape] }\n",
                      QUrl());
    delete component.create();
}

void AppShell::watchStartUp()
{
    // Start-up figures for the log: the main window's first frame, and from then until the
    // saved library is published, the longest time the event loop went without running a
    // 10 ms timer (the window stays responsive while the library loads).
    auto frameConnection = std::make_shared<QMetaObject::Connection>();
    *frameConnection = connect(m_mainWindow, &QQuickWindow::frameSwapped, this, [this, frameConnection] {
        QObject::disconnect(*frameConnection);
        qCInfo(lcShell, "First frame after %lld ms", processClock().elapsed());
        QMetaObject::invokeMethod(this, &AppShell::watchLibraryLoad, Qt::QueuedConnection);
        QMetaObject::invokeMethod(this, &AppShell::startAfterFirstFrame, Qt::QueuedConnection);
    }, Qt::DirectConnection);
}

void AppShell::watchLibraryLoad()
{
    if (!m_library->isLoadingLibrary()) {
        qCInfo(lcShell, "Saved library loaded after %lld ms: %lld track(s); longest event-loop stall 0 ms",
               processClock().elapsed(), qint64(m_library->tracks().size()));
        return;
    }
    auto* ticker = new QTimer(this);
    ticker->setInterval(10);
    ticker->setTimerType(Qt::PreciseTimer);
    auto lastTick = std::make_shared<qint64>(processClock().elapsed());
    auto longest = std::make_shared<qint64>(0);
    connect(ticker, &QTimer::timeout, this, [lastTick, longest] {
        const qint64 now = processClock().elapsed();
        *longest = std::max(*longest, now - *lastTick);
        *lastTick = now;
    });
    connect(m_library, &LibraryScannerViewModel::isLoadingLibraryChanged, ticker, [this, ticker, lastTick, longest] {
        if (m_library->isLoadingLibrary())
            return;
        const qint64 now = processClock().elapsed();
        *longest = std::max(*longest, now - *lastTick);
        qCInfo(lcShell, "Saved library loaded after %lld ms: %lld track(s); longest event-loop stall %lld ms", now,
               qint64(m_library->tracks().size()), *longest);
        ticker->deleteLater();
    });
    // A library that takes long (per-album lookups of a large library) gets an interim figure.
    QTimer::singleShot(10000, ticker, [this, longest] {
        qCInfo(lcShell, "Saved library still loading after %lld ms; longest event-loop stall so far %lld ms",
               processClock().elapsed(), *longest);
    });
    ticker->start();
}

bool AppShell::showMainWindow(bool activate)
{
    if (!m_mainWindow)
        return false;
    if (m_mainWindow->windowStates() & Qt::WindowMinimized)
        m_mainWindow->setWindowStates(m_mainWindow->windowStates() & ~Qt::WindowMinimized);
    m_mainWindow->show();
    m_mainWindow->raise();
    if (activate)
        m_mainWindow->requestActivate();
    return true;
}

void AppShell::hideMainWindow()
{
    if (m_mainWindow)
        m_mainWindow->close(); // the frame turns the close into a hide
}

void AppShell::centreOverMainWindow(QWindow* window) const
{
    QRect over;
    if (m_mainWindow && m_mainWindow->isVisible())
        over = m_mainWindow->geometry();
    else if (QScreen* screen = QGuiApplication::primaryScreen())
        over = screen->availableGeometry();
    if (over.isValid())
        window->setPosition(over.x() + (over.width() - window->width()) / 2,
                            over.y() + (over.height() - window->height()) / 3);
}

void AppShell::showAboutPanel()
{
    if (!m_aboutWindow)
        m_aboutWindow = loadWindow(QUrl(QStringLiteral("qrc:/Vireo/App/AboutWindow.qml")));
    if (m_aboutWindow) {
        centreOverMainWindow(m_aboutWindow);
        m_aboutWindow->show();
        m_aboutWindow->raise();
        m_aboutWindow->requestActivate();
    }
}

void AppShell::showLicensePanel()
{
    if (!m_licenseWindow)
        m_licenseWindow = loadWindow(QUrl(QStringLiteral("qrc:/Vireo/App/LicenseWindow.qml")));
    if (m_licenseWindow) {
        centreOverMainWindow(m_licenseWindow);
        m_licenseWindow->show();
        m_licenseWindow->raise();
        m_licenseWindow->requestActivate();
    }
}

void AppShell::quit()
{
    if (m_frame)
        m_frame->saveFrame();
#ifdef VIREO_HAS_WINDOW_MODULE
    if (m_contentView)
        m_contentView->polishWizardClosed();
#endif
    QCoreApplication::quit();
}

} // namespace vireo
