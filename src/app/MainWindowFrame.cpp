/*
 * Keeps a window's position and size across runs and turns its closing into hiding. Moves and
 * resizes of the visible window start a timer whose timeout writes the geometry as text to the
 * user defaults; a close writes it at once. At start that text is read back, raised to the minimum
 * size and applied, with its position kept only if it touches a present screen.
 */
#include "MainWindowFrame.h"

#include "platform/AppSettingsKeys.h"
#include "platform/Logging.h"
#include "platform/UserDefaults.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

namespace vireo {

MainWindowFrame::MainWindowFrame(QWindow* window, UserDefaults* defaults, QObject* parent)
    : QObject(parent)
    , m_window(window)
    , m_defaults(defaults)
{
    m_saveTimer.setSingleShot(true);
    m_saveTimer.setInterval(400);
    connect(&m_saveTimer, &QTimer::timeout, this, &MainWindowFrame::saveFrame);
    if (m_window) {
        m_window->installEventFilter(this);
        // Each change restarts the 400 ms wait, so a drag is written once it pauses. Changes to a
        // hidden window, such as geometry applied before it is shown, start no save.
        auto schedule = [this] {
            if (m_window && m_window->isVisible())
                m_saveTimer.start();
        };
        connect(m_window, &QWindow::xChanged, this, schedule);
        connect(m_window, &QWindow::yChanged, this, schedule);
        connect(m_window, &QWindow::widthChanged, this, schedule);
        connect(m_window, &QWindow::heightChanged, this, schedule);
    }
}

UserDefaults& MainWindowFrame::defaults() const
{
    return m_defaults ? *m_defaults : UserDefaults::instance();
}

QString MainWindowFrame::encodeFrame(const QRect& frame)
{
    return QStringLiteral("%1 %2 %3 %4").arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height());
}

std::optional<QRect> MainWindowFrame::decodeFrame(const QString& text)
{
    // "10 20 800 600" gives a rectangle; three fields, a non-number or a zero width give nothing,
    // which configure() treats like no saved frame.
    const QStringList parts = text.simplified().split(QLatin1Char(' '));
    if (parts.size() != 4)
        return std::nullopt;
    int values[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        values[i] = parts[i].toInt(&ok);
        if (!ok)
            return std::nullopt;
    }
    if (values[2] <= 0 || values[3] <= 0)
        return std::nullopt;
    return QRect(values[0], values[1], values[2], values[3]);
}

std::optional<QRect> MainWindowFrame::savedFrame() const
{
    const auto text = defaults().string(QString::fromLatin1(AppSettingsKey::MainWindowFrame));
    if (!text)
        return std::nullopt;
    auto frame = decodeFrame(*text);
    if (!frame)
        return std::nullopt;
    // A smaller saved size is raised, not rejected: 600 x 900 comes back as 740 x 900 with its top
    // left corner unchanged.
    frame->setWidth(std::max(frame->width(), kMinimumWidth));
    frame->setHeight(std::max(frame->height(), kMinimumHeight));
    return frame;
}

void MainWindowFrame::configure()
{
    if (!m_window)
        return;
    m_window->setMinimumSize(QSize(kMinimumWidth, kMinimumHeight));
    if (const auto frame = savedFrame()) {
        // A frame saved on a screen that is gone would put the window out of reach.
        bool onScreen = false;
        for (QScreen* screen : QGuiApplication::screens())
            if (screen->availableGeometry().intersects(*frame))
                onScreen = true;
        if (onScreen) {
            m_window->setGeometry(*frame);
            return;
        }
        // Only the saved position is dropped; the size still applies.
        m_window->resize(frame->size());
        return;
    }
    if (m_window->width() < kMinimumWidth || m_window->height() < kMinimumHeight)
        m_window->resize(QSize(std::max(m_window->width(), kMinimumWidth), std::max(m_window->height(), kMinimumHeight)));
}

void MainWindowFrame::saveFrame()
{
    if (!m_window)
        return;
    const QRect frame = m_window->geometry();
    if (frame.width() <= 0 || frame.height() <= 0)
        return;
    const QString key = QString::fromLatin1(AppSettingsKey::MainWindowFrame);
    const QString text = encodeFrame(frame);
    // An unchanged frame is not written again, as when the timer fires after a close has already
    // saved it.
    if (defaults().string(key) != text)
        defaults().setValue(key, text);
}

bool MainWindowFrame::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_window && event->type() == QEvent::Close) {
        // Closing only hides: the window and everything it shows live for the whole run.
        saveFrame();
        // Ignoring the event tells its sender that the close was refused; returning true below
        // keeps it from the window's own handler.
        event->ignore();
        m_window->hide();
        ++m_hideCount;
        emit closeTurnedIntoHide();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace vireo
