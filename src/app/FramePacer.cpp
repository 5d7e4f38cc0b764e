#include "FramePacer.h"

#include "platform/ThreadLatency.h"

#include <QEvent>
#include <QQuickWindow>
#include <QTimer>

namespace vireo {

FramePacer::FramePacer(QQuickWindow* window, int longestHoldMs)
    : QObject(window)
    , m_window(window)
    , m_longestHoldMs(longestHoldMs)
{
    // Emitted on the render thread around each frame put on screen (not around a grab).
    connect(window, &QQuickWindow::beforeFrameBegin, this, [this] {
        // The window's thread waits for this one in each frame's sync (asked once per thread; a
        // window shown again after it was hidden may get a new render thread).
        askForShortTurns();
        m_drawing = true;
    }, Qt::DirectConnection);
    connect(window, &QQuickWindow::afterFrameEnd, this, [this] {
        m_drawing = false;
        ++m_framesEnded;
        QMetaObject::invokeMethod(this, &FramePacer::release, Qt::QueuedConnection);
    }, Qt::DirectConnection);
    connect(window, &QQuickWindow::sceneGraphInvalidated, this, [this] {
        m_drawing = false;
        QMetaObject::invokeMethod(this, &FramePacer::release, Qt::QueuedConnection);
    }, Qt::DirectConnection);
    window->installEventFilter(this);
}

bool FramePacer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_window || event->type() != QEvent::UpdateRequest)
        return false;
    if (!m_drawing.load() || m_letThrough) {
        m_holding.invalidate();
        m_letThrough = false;
        return false;
    }
    if (!m_holding.isValid()) {
        m_holding.start();
        ++m_heldFrames;
        const int hold = ++m_hold;
        m_endedAtHold = m_framesEnded.load();
        QTimer::singleShot(kCheckEveryMs, this, [this, hold] { check(hold); });
    }
    return true;
}

void FramePacer::check(int hold)
{
    if (!m_holding.isValid() || hold != m_hold)
        return;
    const bool oneLongFrame = m_framesEnded.load() == m_endedAtHold;
    if (m_drawing.load() && oneLongFrame && m_holding.elapsed() < m_longestHoldMs) {
        QTimer::singleShot(kCheckEveryMs, this, [this, hold] { check(hold); });
        return;
    }
    m_letThrough = true;
    release();
}

void FramePacer::release()
{
    // The held request is asked for again; it passes once the drawing is done (or let through).
    if (m_holding.isValid())
        m_window->requestUpdate();
}

} // namespace vireo
