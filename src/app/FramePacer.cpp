#include "FramePacer.h"

#include <QEvent>
#include <QFile>
#include <QQuickWindow>
#include <QTimer>
#include <ctime>
#include <unistd.h>

namespace vireo {

FramePacer::FramePacer(QQuickWindow* window, int longestHoldMs)
    : QObject(window)
    , m_window(window)
    , m_longestHoldMs(longestHoldMs)
{
    // Emitted on the render thread around each frame put on screen (not around a grab).
    connect(window, &QQuickWindow::beforeFrameBegin, this, [this] {
        if (!m_knowRenderThread.load()) {
            m_renderThread = pthread_self();
            m_renderThreadId = int(gettid());
            m_knowRenderThread = true;
        }
        m_drawing = true;
    }, Qt::DirectConnection);
    connect(window, &QQuickWindow::afterFrameEnd, this, [this] {
        m_drawing = false;
        ++m_framesEnded;
        QMetaObject::invokeMethod(this, &FramePacer::release, Qt::QueuedConnection);
    }, Qt::DirectConnection);
    connect(window, &QQuickWindow::sceneGraphInvalidated, this, [this] {
        m_drawing = false;
        m_knowRenderThread = false;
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
        m_endedAtCheck = m_framesEnded.load();
        m_processorAtCheck = renderThreadProcessorMs();
        QTimer::singleShot(kCheckEveryMs, this, [this, hold] { check(hold); });
    }
    return true;
}

void FramePacer::check(int hold)
{
    if (!m_holding.isValid() || hold != m_hold)
        return;
    const qint64 processor = renderThreadProcessorMs();
    const bool busy = (processor >= 0 && m_processorAtCheck >= 0 && processor - m_processorAtCheck >= kBusyProcessorMs)
                      || renderThreadRunnable();
    const quint64 ended = m_framesEnded.load();
    const bool oneLongFrame = ended == m_endedAtCheck;
    if (m_drawing.load() && oneLongFrame && busy && m_holding.elapsed() < m_longestHoldMs) {
        m_processorAtCheck = processor;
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

qint64 FramePacer::renderThreadProcessorMs() const
{
    if (!m_knowRenderThread.load())
        return -1;
    clockid_t clock;
    timespec spent{};
    if (pthread_getcpuclockid(m_renderThread, &clock) != 0 || clock_gettime(clock, &spent) != 0)
        return -1;
    return qint64(spent.tv_sec) * 1000 + spent.tv_nsec / 1000000;
}

bool FramePacer::renderThreadRunnable() const
{
    if (!m_knowRenderThread.load())
        return false;
    QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(m_renderThreadId.load()));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    // "pid (name) state ...": the name may hold spaces and parentheses, the state follows the last ')'.
    const QByteArray line = stat.readLine();
    const qsizetype end = line.lastIndexOf(')');
    return end >= 0 && end + 2 < line.size() && line.at(end + 2) == 'R';
}

} // namespace vireo
