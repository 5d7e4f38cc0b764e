#pragma once
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <functional>

class QMenu;
class QQmlEngine;
class QQuickWindow;
class QSystemTrayIcon;

namespace vireo {

class MenuBarNowPlayingModel;
class MenuBarStatusModel;
class NotificationCenter;

// The tray icon (hover text from MenuBarNowPlayingModel) and the tray window beside it
// (qrc:/Vireo/Playback/MenuBarWindow.qml). The window's actions land here: they dismiss the
// window, show the main window and post the app-wide notifications the main window carries out.
// The window closes as a menu does: on a press outside it (it holds the pointer while open), on
// Escape, and when it loses the focus to another window or application.
class TrayController : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        std::function<bool(bool activate)> showMainWindow;
        std::function<void()> showAboutPanel;
        std::function<void()> quit;
    };

    TrayController(Hooks hooks, MenuBarNowPlayingModel* hoverModel, MenuBarStatusModel* status, QQmlEngine* engine,
                   NotificationCenter* centre = nullptr, QObject* parent = nullptr);
    ~TrayController() override;

    // Whether the desktop shows tray icons (a StatusNotifier host or an XEmbed tray).
    static bool isTrayAvailable();
    QSystemTrayIcon* trayIcon() const { return m_icon; }
    QString toolTip() const;
    QQuickWindow* trayWindow() const { return m_window; }

    // Shows the tray window beside the tray icon (or in the screen's top-right corner).
    Q_INVOKABLE void showTrayWindow();
    Q_INVOKABLE void dismiss();

    // Where a window of this size goes beside an icon: under it when the icon is in the upper
    // half of the area, above it otherwise, kept inside the area.
    static QPoint trayWindowOrigin(const QRect& iconGeometry, const QSize& windowSize, const QRect& area);

    // The tray window's actions.
    Q_INVOKABLE void openMainWindowFromMenu(bool dismissFirst = true);
    Q_INVOKABLE void requestRescanFromMenu();
    Q_INVOKABLE void openPreferencesFromMenu(bool showQRCode);
    Q_INVOKABLE void showAboutFromMenu();
    Q_INVOKABLE void quitFromMenu();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool ensureWindow();
    void closeAsMenu();

    Hooks m_hooks;
    MenuBarNowPlayingModel* m_hoverModel;
    MenuBarStatusModel* m_status;
    QQmlEngine* m_engine;
    NotificationCenter* m_centre;
    QSystemTrayIcon* m_icon = nullptr;
    QMenu* m_menu = nullptr;
    QPointer<QQuickWindow> m_window;
    bool m_windowWasActive = false; // since it was last shown
    bool m_holdsPointer = false;
    QElapsedTimer m_closedAsMenu;
};

} // namespace vireo
