#pragma once
#include "server/LocalHTTPServerService.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <memory>

class QQmlApplicationEngine;
#include <QQuickWindow>

namespace vireo {

class BrowsingModel;
class ContentView;
class DesktopPlaybackController;
class IncubationPacer;
class LibraryApiHandler;
class LibraryScannerViewModel;
class MainWindowFrame;
class MenuBarNowPlayingModel;
class MenuBarStatusModel;
class MiniPlayerOverlayManager;
class MprisService;
class NotificationCenter;
class NowPlayingBarModel;
class TrayController;
class UserCollectionsStore;

// The application object: creates, once for the whole run, every long-lived service and the
// windows that show them, and wires them together.
//
// Owned services (all on the main thread):
//   - the local server with its own library store and the library API (which holds the
//     listening-history store),
//   - the library model (its own, writing, library store), the browsing model and the user
//     collections store (held by the browsing model),
//   - the player, its MPRIS face and the app-wide notification centre,
//   - the tray icon with its window, and the mini player.
//
// QML sees the services as context properties of the engine's root context (set before any
// QML is loaded, so every window and every page can use them by these names):
//   appShell            this object (showMainWindow, showAboutPanel, showLicensePanel, hide, quit)
//   libraryModel        LibraryScannerViewModel
//   browsingModel       BrowsingModel
//   collectionsStore    UserCollectionsStore
//   localServer         LocalHTTPServerService
//   libraryApi          LibraryApiHandler (listening history, desktop play events)
//   playbackController  DesktopPlaybackController
//   nowPlayingBar       NowPlayingBarModel (texts and actions of the now-playing bar)
//   notificationCenter  NotificationCenter (post(name, map) for the app-wide notifications)
//   miniPlayerManager   MiniPlayerOverlayManager
//   menuBarStatus       MenuBarStatusModel (the tray window's now-playing card)
// The QML modules Vireo.Theme (Theme, UserSettings, Artwork, SymbolIcon, ArtworkTile) and
// Vireo.Playback (NowPlayingBar, ...) are importable everywhere.
//
// The main window's content area loads contentSource (ContentView of Vireo.Window when that
// module is built, else a placeholder page).
class AppShell : public QObject {
    Q_OBJECT
    Q_PROPERTY(QUrl contentSource READ contentSource CONSTANT)
    Q_PROPERTY(QString versionText READ versionText CONSTANT)
    Q_PROPERTY(QString buildText READ buildText CONSTANT)

public:
    struct Options {
        // The library database both stores open; empty: "Library.sqlite" in the data folder.
        QString databasePath;
        LocalServerOptions serverOptions;
        // Register the MPRIS service on the session bus.
        bool mpris = true;
        // Make the tray icon.
        bool tray = true;
        // Show the main window once it is loaded.
        bool showMainWindowAtStart = true;
    };

    // What the main window's content area loads. The placeholder stands in until the main
    // window's pages (module Vireo.Window, ContentView.qml) are built into the application.
    static QUrl contentSourceURL();

    // Call first thing in main(): start-up timings in the log count from here.
    static void markProcessStart();

    explicit AppShell(QObject* parent = nullptr);
    explicit AppShell(Options options, QObject* parent = nullptr);
    ~AppShell() override;

    // Creates the services and loads the main window. Returns false when the main window
    // could not be loaded (the QML errors are logged).
    bool start();

    // ---- services ----
    LocalHTTPServerService* server() const { return m_server; }
    LibraryApiHandler* libraryApi() const { return m_libraryApi; }
    LibraryScannerViewModel* library() const { return m_library; }
    BrowsingModel* browsing() const { return m_browsing; }
    UserCollectionsStore* collections() const;
    DesktopPlaybackController* player() const { return m_player; }
    NotificationCenter* notifications() const;
    MiniPlayerOverlayManager* miniPlayer() const { return m_miniPlayer; }
    TrayController* tray() const { return m_tray; }
    MenuBarStatusModel* menuBarStatus() const { return m_menuBarStatus; }
    MprisService* mpris() const { return m_mpris; }
    QQmlApplicationEngine* engine() const { return m_engine.get(); }
    QQuickWindow* mainWindow() const { return m_mainWindow; }
    MainWindowFrame* mainWindowFrame() const { return m_frame; }
    ContentView* contentView() const { return m_contentView; }

    QUrl contentSource() const { return contentSourceURL(); }
    QString versionText() const;
    QString buildText() const;

    // Shows, raises and (with activate) focuses the main window; false when there is none.
    Q_INVOKABLE bool showMainWindow(bool activate = true);
    Q_INVOKABLE void hideMainWindow();
    Q_INVOKABLE void showAboutPanel();
    Q_INVOKABLE void showLicensePanel();
    Q_INVOKABLE void quit();

private:
    void createServices();
    void relayNotifications();
    QQuickWindow* loadWindow(const QUrl& url);
    void centreOverMainWindow(QWindow* window) const;
    void watchStartUp();
    void watchLibraryLoad();
    void warmUpEnumLookups();
    void startAfterFirstFrame();

    Options m_options;
    bool m_startedAfterFirstFrame = false;
    LocalHTTPServerService* m_server = nullptr;
    LibraryApiHandler* m_libraryApi = nullptr;
    LibraryScannerViewModel* m_library = nullptr;
    BrowsingModel* m_browsing = nullptr;
    DesktopPlaybackController* m_player = nullptr;
    NowPlayingBarModel* m_nowPlayingBar = nullptr;
    MprisService* m_mpris = nullptr;
    MenuBarNowPlayingModel* m_menuBarNowPlaying = nullptr;
    MenuBarStatusModel* m_menuBarStatus = nullptr;
    MiniPlayerOverlayManager* m_miniPlayer = nullptr;
    TrayController* m_tray = nullptr;
    // Outlives the engine, which tells it when it goes.
    std::unique_ptr<IncubationPacer> m_incubation;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QPointer<QQuickWindow> m_mainWindow;
    QPointer<QQuickWindow> m_aboutWindow;
    QPointer<QQuickWindow> m_licenseWindow;
    MainWindowFrame* m_frame = nullptr;
    ContentView* m_contentView = nullptr; // the main window's state, with the window module
};

} // namespace vireo
