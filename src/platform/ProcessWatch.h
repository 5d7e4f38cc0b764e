#pragma once
#include <QtGlobal>

#include <optional>

#include <sys/types.h>
#include <time.h>

namespace vireo {

// Watches a child or helper process while it works, by its processor time: it is given up when it spent
// more than the limit, or used almost none over a whole stall period (it waits on something that
// does not come). Wall-clock time alone gives up nothing, so a busy machine, which only makes
// the helper wait for its turn, cannot end an honest read.
class ProcessWatch {
public:
    // limitMs 0: only progress is watched. A whole stall period with less than a hundredth of it
    // used as processor time is no progress.
    ProcessWatch(pid_t pid, int limitMs, qint64 stallPeriodMs)
        : m_limitNs(qint64(limitMs) * 1000000)
        , m_period(stallPeriodMs)
        , m_progressNs(stallPeriodMs * 1000000 / 100)
    {
        m_hasClock = pid > 0 && clock_getcpuclockid(pid, &m_clock) == 0;
        const qint64 now = monotonicMs();
        m_nextStallLook = now + m_period;
        m_start = m_lastLook = processorTimeNs().value_or(0);
        m_nextLimitLook = m_limitNs > 0 ? now + limitMs : m_nextStallLook;
    }

    qint64 nextLook() const { return qMin(m_nextStallLook, m_nextLimitLook); }
    bool gaveUp() const { return m_gaveUp; }

    // Looks at the helper when nextLook() has come; false when it is given up (or is gone).
    bool goesOn()
    {
        const qint64 now = monotonicMs();
        if (m_gaveUp || now < nextLook())
            return !m_gaveUp;
        const std::optional<qint64> used = processorTimeNs();
        if (!used) {
            // Its time cannot be read: only the clock is left, at the stall period.
            m_gaveUp = now >= m_nextStallLook;
            m_nextLimitLook = m_nextStallLook;
            return !m_gaveUp;
        }
        if (m_limitNs > 0) {
            const qint64 left = m_limitNs - (*used - m_start);
            if (left < 0) {
                m_gaveUp = true;
                return false;
            }
            // One thread cannot spend what is left sooner than that much wall-clock time.
            m_nextLimitLook = now + qMax<qint64>(left / 1000000, 50);
        }
        if (now >= m_nextStallLook) {
            if (*used - m_lastLook < m_progressNs) {
                m_gaveUp = true;
                return false;
            }
            m_lastLook = *used;
            m_nextStallLook = now + m_period;
        }
        return true;
    }

    static qint64 monotonicMs()
    {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }

private:
    std::optional<qint64> processorTimeNs() const
    {
        timespec ts;
        if (!m_hasClock || clock_gettime(m_clock, &ts) != 0)
            return std::nullopt;
        return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }

    const qint64 m_limitNs;
    const qint64 m_period;
    const qint64 m_progressNs;
    clockid_t m_clock{};
    bool m_hasClock = false;
    bool m_gaveUp = false;
    qint64 m_start = 0;
    qint64 m_lastLook = 0;
    qint64 m_nextStallLook = 0;
    qint64 m_nextLimitLook = 0;
};

} // namespace vireo
