/*
 * Puts an icon in the system tray and shows a small QML window beside it. The window is built on
 * the first request and then kept; showTrayWindow refreshes the status model, works out the
 * position and activates the window. Outside presses, Escape and lost focus go through
 * closeAsMenu, which starts a timer before calling dismiss, so the icon click that closed the
 * window does not open it again. The actions call the hooks given at construction or post to the
 * notification center.
 */
#include "TrayController.h"

#include "playback/MenuBarNowPlayingModel.h"
#include "playback/MenuBarStatusModel.h"
#include "platform/AppNotifications.h"
#include "platform/Logging.h"
#include "platform/NotificationCenter.h"
#include "ui/theme/ArtworkReferences.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QSvgRenderer>
#include <QSystemTrayIcon>
#include <QTimer>

namespace vireo {

namespace {
// Draws the SVG once per size, so a tray can take a bitmap near its own size instead of scaling a
// single one.
QIcon trayIconImage()
{
    QIcon icon;
    QSvgRenderer svg(taskbarIconResource());
    for (int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        // A new pixmap's content is undefined, so it is cleared before anything is blended onto
        // it.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        svg.render(&painter, QRectF(0, 0, size, size));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}
} // namespace

// The hover model is used without a null check. The engine may be null: ensureWindow then fails
// and no tray window appears. A null centre selects the default one.
TrayController::TrayController(Hooks hooks, MenuBarNowPlayingModel* hoverModel, MenuBarStatusModel* status,
                               QQmlEngine* engine, NotificationCenter* centre, QObject* parent)
    : QObject(parent)
    , m_hooks(std::move(hooks))
    , m_hoverModel(hoverModel)
    , m_status(status)
    , m_engine(engine)
    , m_centre(centre ? centre : &NotificationCenter::defaultCenter())
{
    // The icon and its menu are widgets; without a widget application only the window is offered.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return;
    m_icon = new QSystemTrayIcon(this);
    m_icon->setIcon(trayIconImage());
    m_icon->setToolTip(m_hoverModel->hoverText());
    connect(m_hoverModel, &MenuBarNowPlayingModel::hoverTextChanged, this, [this] {
        if (m_icon->toolTip() != m_hoverModel->hoverText())
            m_icon->setToolTip(m_hoverModel->hoverText());
    });
    // Toggles the window. If a press on the icon takes the focus, closeAsMenu hides the window
    // first; an activation 50 ms later finds it hidden, but 50 is below 400, so it stays closed.
    // The timer is invalid until closeAsMenu first runs, so it cannot block the first opening.
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
            // A click on the icon that took the focus away has closed the window already.
            const bool justClosed = m_closedAsMenu.isValid() && m_closedAsMenu.elapsed() < 400;
            if (m_window && m_window->isVisible())
                dismiss();
            else if (!justClosed)
                showTrayWindow();
        }
    });
    // Desktops that only open menus on the icon still reach the main window and Quit.
    m_menu = new QMenu();
    m_menu->addAction(tr("Open Vireo"), this, [this] { openMainWindowFromMenu(false); });
    m_menu->addAction(tr("Show Now Playing"), this, [this] { showTrayWindow(); });
    m_menu->addSeparator();
    m_menu->addAction(tr("Quit Vireo"), this, [this] { quitFromMenu(); });
    // The icon does not take ownership of the menu, so the destructor deletes it.
    m_icon->setContextMenu(m_menu);
    m_icon->show();
    if (!isTrayAvailable())
        qCInfo(lcShell, "No system tray on this desktop: the main window stays the way back into Vireo");
}

// The window and the menu have no parent and are deleted here; the icon is a child of this object
// and goes with it.
TrayController::~TrayController()
{
    delete m_window;
    delete m_menu;
}

bool TrayController::isTrayAvailable()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

QString TrayController::toolTip() const
{
    return m_icon ? m_icon->toolTip() : m_hoverModel->hoverText();
}

// Returns true once a window exists. A failed attempt leaves m_window null, so the next call tries
// again.
bool TrayController::ensureWindow()
{
    if (m_window)
        return true;
    if (!m_engine)
        return false;
    QQmlComponent component(m_engine, QUrl(QStringLiteral("qrc:/Vireo/Playback/MenuBarWindow.qml")));
    QObject* object = component.createWithInitialProperties(
        {{QStringLiteral("status"), QVariant::fromValue<QObject*>(m_status)},
         {QStringLiteral("actions"), QVariant::fromValue<QObject*>(this)}});
    m_window = qobject_cast<QQuickWindow*>(object);
    if (!m_window) {
        qCWarning(lcShell, "Cannot build the tray window: %s", qUtf8Printable(component.errorString()));
        // Covers a root object that is not a window; after a failed creation the pointer is null
        // and deleting it does nothing.
        delete object;
        return false;
    }
    m_window->installEventFilter(this);
    // A window just shown is inactive until the desktop gives it the focus. Closing only after it
    // has been active keeps it from vanishing at once.
    connect(m_window, &QWindow::activeChanged, this, [this] {
        if (m_window->isActive())
            m_windowWasActive = true;
        else if (m_windowWasActive)
            closeAsMenu();
    });
    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* focus) {
        if (focus && focus != m_window && m_windowWasActive)
            closeAsMenu();
    });
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive && m_windowWasActive)
            closeAsMenu();
    });
    return true;
}

bool TrayController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_window)
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::Expose:
        // Menus take the pointer and keys while open, so a click anywhere else reaches them.
        if (m_window->isExposed() && !m_holdsPointer) {
            // The grab can be refused; the flag then stays false and the next expose event tries
            // again.
            m_holdsPointer = m_window->setMouseGrabEnabled(true);
            m_window->setKeyboardGrabEnabled(true);
        }
        break;
    case QEvent::MouseButtonPress: {
        // Positions are relative to the window, so under the grab a press to its left arrives with
        // a negative x and falls outside the rectangle.
        const QPointF at = static_cast<QMouseEvent*>(event)->position();
        if (!QRectF(QPointF(), m_window->size()).contains(at)) {
            closeAsMenu();
            return true;
        }
        break;
    }
    case QEvent::KeyPress:
        if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            closeAsMenu();
            return true;
        }
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

// One loss of focus can reach this through several signals; after the first the window is hidden,
// so the timer is not restarted.
void TrayController::closeAsMenu()
{
    if (!m_window || !m_window->isVisible())
        return;
    m_closedAsMenu.start();
    dismiss();
}

QPoint TrayController::trayWindowOrigin(const QRect& iconGeometry, const QSize& windowSize, const QRect& area)
{
    QPoint origin;
    if (!iconGeometry.isValid() || iconGeometry.isEmpty() || !area.intersects(iconGeometry)) {
        origin = QPoint(area.x() + area.width() - windowSize.width() - 8, area.y() + 8);
    } else {
        // With a 24x24 icon at (1000, 0), a 300x400 window and a 1280x800 area, x is 1000 + 12 -
        // 150 = 862 and y is 0 + 24 + 4 = 28.
        const int x = iconGeometry.x() + iconGeometry.width() / 2 - windowSize.width() / 2;
        const bool upper = iconGeometry.y() + iconGeometry.height() / 2 < area.y() + area.height() / 2;
        const int y = upper ? iconGeometry.y() + iconGeometry.height() + 4 : iconGeometry.y() - windowSize.height() - 4;
        origin = QPoint(x, y);
    }
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp
    // requires; a window larger than the area starts at its left or top edge.
    origin.setX(std::clamp(origin.x(), area.x(), std::max(area.x(), area.x() + area.width() - windowSize.width())));
    origin.setY(std::clamp(origin.y(), area.y(), std::max(area.y(), area.y() + area.height() - windowSize.height())));
    return origin;
}

void TrayController::showTrayWindow()
{
    if (!ensureWindow())
        return;
    const QRect iconGeometry = m_icon ? m_icon->geometry() : QRect();
    QScreen* screen = QGuiApplication::screenAt(iconGeometry.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
    m_status->refreshFromNowPlayingInfo();
    m_window->setPosition(trayWindowOrigin(iconGeometry, m_window->size(), area));
    // Cleared before showing, so the closing handlers wait until this showing has become active.
    m_windowWasActive = false;
    m_window->show();
    m_window->raise();
    m_window->requestActivate();
}

void TrayController::dismiss()
{
    if (!m_window)
        return;
    if (m_holdsPointer) {
        m_window->setMouseGrabEnabled(false);
        m_window->setKeyboardGrabEnabled(false);
        m_holdsPointer = false;
    }
    // Cleared before hiding, so the focus changes that follow do not call closeAsMenu.
    m_windowWasActive = false;
    m_window->hide();
}

void TrayController::openMainWindowFromMenu(bool dismissFirst)
{
    if (dismissFirst)
        dismiss();
    if (m_hooks.showMainWindow)
        m_hooks.showMainWindow(true);
}

void TrayController::requestRescanFromMenu()
{
    dismiss();
    m_centre->post(AppNotification::RescanLibraryRequested);
}

void TrayController::openPreferencesFromMenu(bool showQRCode)
{
    dismiss();
    // The main window is asked for before the notification is posted, since it is the one that
    // carries the request out.
    openMainWindowFromMenu(false);
    m_centre->post(showQRCode ? AppNotification::OpenPreferencesShowQRCode : AppNotification::OpenPreferences);
}

void TrayController::showAboutFromMenu()
{
    dismiss();
    // On the next turn of the event loop, once the popup has gone.
    QTimer::singleShot(0, this, [this] {
        // Hooks may be empty. The timer is tied to this object, so the call is dropped if the
        // controller is destroyed first.
        if (m_hooks.showAboutPanel)
            m_hooks.showAboutPanel();
    });
}

void TrayController::quitFromMenu()
{
    if (m_hooks.quit)
        m_hooks.quit();
}

} // namespace vireo
