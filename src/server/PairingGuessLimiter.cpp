#include "server/PairingGuessLimiter.h"

#include <algorithm>

namespace vireo {

bool PairingGuessLimiter::allStrangersOverBound(const QDateTime& now) const
{
    return m_recentWrong.size() >= kWrongCodesPerHour && m_recentWrong.front().msecsTo(now) < 60 * 60 * 1000;
}

bool PairingGuessLimiter::mayGuess(const Key& key, const QDateTime& now)
{
    const auto found = m_records.find(key);
    if (found == m_records.end())
        return true;
    if (found->last.msecsTo(now) >= kForgetAfterMs) {
        m_records.erase(found);
        return true;
    }
    if (now < found->pausedUntil)
        return false;
    return !allStrangersOverBound(now);
}

void PairingGuessLimiter::noteWrong(const Key& key, const QDateTime& now)
{
    Record& record = m_records[key];
    ++record.wrong;
    record.last = now;
    if (record.wrong >= kFreeGuesses) {
        const int doublings = std::min(record.wrong - kFreeGuesses, 20);
        record.pausedUntil = now.addMSecs(std::min(kLongestPauseMs, m_firstPauseMs << doublings));
    }
    m_recentWrong.append(now);
    while (m_recentWrong.size() > kWrongCodesPerHour)
        m_recentWrong.removeFirst();
    // A stranger with ever new addresses cannot grow the table without end: the record left
    // alone the longest goes.
    if (m_records.size() > kMostStrangers) {
        auto oldest = m_records.begin();
        for (auto it = m_records.begin(); it != m_records.end(); ++it) {
            if (it->last < oldest->last)
                oldest = it;
        }
        m_records.erase(oldest);
    }
}

} // namespace vireo
