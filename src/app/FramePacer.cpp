#include "FramePacer.h"

#include <QEvent>
#include <QQuickWindow>
#include <QTimer>

namespace vireo {

FramePacer::FramePacer(QQuickWindow* window)
    : QObject(window)
    , m_window(window)
{
    // Emitted on the render thread around each frame put on screen (not around a grab).
    connect(window, &QQuickWindow::beforeFrameBegin, this, [this] { m_drawing = true; }, Qt::DirectConnection);
    connect(window, &QQuickWindow::afterFrameEnd, this, [this] {
        m_drawing = false;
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
    if (!m_drawing.load() || (m_holding.isValid() && m_holding.elapsed() >= kLongestHoldMs)) {
        m_holding.invalidate();
        return false;
    }
    if (!m_holding.isValid()) {
        m_holding.start();
        ++m_heldFrames;
        QTimer::singleShot(kLongestHoldMs, this, &FramePacer::release);
    }
    return true;
}

void FramePacer::release()
{
    // The held request is asked for again; it passes once the drawing is done (or held too long).
    if (m_holding.isValid())
        m_window->requestUpdate();
}

} // namespace vireo
