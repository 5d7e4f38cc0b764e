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

std::chrono::milliseconds ServiceBackoff::failed(const QString& service, std::optional<qint64> retryAfterSeconds)
{
    using namespace std::chrono;
    std::lock_guard lock(m_mutex);
    Rest& rest = m_rests[service];
    ++rest.failuresInARow;
    // One failure alone may be a blip (the next question is still asked); more in a row are not.
    milliseconds wait(0);
    if (rest.failuresInARow > 1) {
        wait = m_firstRest;
        for (int i = 2; i < rest.failuresInARow && wait < m_longestRest; ++i)
            wait *= 2;
        wait = std::min(wait, m_longestRest);
    }
    if (retryAfterSeconds) {
        // The service said how long; a shorter wait than our own (a "0") is no rest at all.
        // Capped in seconds first: a huge number must not overflow into no rest.
        const qint64 asked = std::clamp<qint64>(*retryAfterSeconds, 0, kLongestRetryAfter.count());
        wait = std::min<milliseconds>(std::max({milliseconds(seconds(asked)), wait, m_firstRest}), kLongestRetryAfter);
    }
    rest.until = std::max(rest.until, steady_clock::now() + wait);
    return wait;
}

void ServiceBackoff::succeeded(const QString& service)
{
    // A rest asked for still holds (answers to requests sent before it may come after it).
    std::lock_guard lock(m_mutex);
    const auto found = m_rests.find(service);
    if (found != m_rests.end())
        found->failuresInARow = 0;
}

std::chrono::milliseconds ServiceBackoff::restLeft(const QString& service) const
{
    using namespace std::chrono;
    std::lock_guard lock(m_mutex);
    const auto found = m_rests.constFind(service);
    if (found == m_rests.cend())
        return milliseconds(0);
    return std::max(milliseconds(0), ceil<milliseconds>(found->until - steady_clock::now()));
}

std::chrono::milliseconds ServiceBackoff::firstRest() const
{
    std::lock_guard lock(m_mutex);
    return m_firstRest;
}

void ServiceBackoff::setRests(std::chrono::milliseconds first, std::chrono::milliseconds longest)
{
    std::lock_guard lock(m_mutex);
    m_firstRest = first;
    m_longestRest = std::max(first, longest);
}

void ServiceBackoff::reset()
{
    std::lock_guard lock(m_mutex);
    m_rests.clear();
    m_firstRest = kFirstRest;
    m_longestRest = kLongestRest;
}

ServiceBackoff& serviceBackoff()
{
    static ServiceBackoff backoff;
    return backoff;
}

RequestPacer& musicBrainzPacer()
{
    static RequestPacer pacer(kMusicBrainzSpacing);
    return pacer;
}

} // namespace vireo
