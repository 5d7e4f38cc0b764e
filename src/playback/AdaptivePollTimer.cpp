/*
 * Runs a callback from one repeating timer, which reschedule() stops and replaces once the wanted
 * interval has clearly changed.
 */
#include "AdaptivePollTimer.h"

#include <QGuiApplication>
#include <cmath>

namespace vireo {

AdaptivePollTimer::AdaptivePollTimer(std::function<void()> onTick, QObject* parent)
    : QObject(parent)
    , m_onTick(std::move(onTick))
{
}

bool AdaptivePollTimer::reschedule(double wantedSeconds)
{
    // Returning early keeps the running countdown: going from 1.0 to 1.005 restarts nothing.
    if (std::abs(m_interval - wantedSeconds) <= 0.01)
        return false;
    if (m_timer) {
        m_timer->stop();
        // Deferred because the callback may call reschedule() from inside this timer's own
        // timeout.
        m_timer->deleteLater();
    }
    m_interval = wantedSeconds;
    auto* timer = new QTimer(this);
    timer->setTimerType(Qt::CoarseTimer);
    timer->setInterval(int(std::lround(wantedSeconds * 1000.0)));
    connect(timer, &QTimer::timeout, this, [this] {
        if (m_onTick)
            m_onTick();
    });
    timer->start();
    m_timer = timer;
    ++m_timersMade;
    return true;
}

bool AdaptivePollTimer::applicationIsActive()
{
    // The cast fails under a plain QCoreApplication or none, giving false.
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance())
        && QGuiApplication::applicationState() == Qt::ApplicationActive;
}

} // namespace vireo
