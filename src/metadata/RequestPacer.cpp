#include "RequestPacer.h"

#include <QCoroTimer>

#include <algorithm>

namespace vireo {

void RequestPacer::setSpacing(std::chrono::milliseconds spacing)
{
    std::lock_guard lock(m_mutex);
    m_spacing = spacing;
    m_next = {};
}

std::chrono::milliseconds RequestPacer::spacing() const
{
    std::lock_guard lock(m_mutex);
    return m_spacing;
}

QCoro::Task<void> RequestPacer::waitForTurn(CancelTokenPtr cancel)
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point turn;
    {
        std::lock_guard lock(m_mutex);
        turn = std::max(Clock::now(), m_next);
        m_next = turn + m_spacing;
    }
    // Short naps, so a cancelled lookup does not wait for a turn it no longer needs.
    constexpr std::chrono::milliseconds nap{100};
    for (;;) {
        if (isCancelled(cancel))
            co_return;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(turn - Clock::now());
        if (left.count() <= 0)
            co_return;
        co_await QCoro::sleepFor(std::min(left, nap));
    }
}

RequestPacer& musicBrainzPacer()
{
    static RequestPacer pacer(kMusicBrainzSpacing);
    return pacer;
}

} // namespace vireo
