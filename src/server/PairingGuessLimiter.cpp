/*
 * Works out how long a stranger waits before a code is compared, and charges the wrong ones.
 * Callers ask waitBeforeGuess() first and report the outcome with noteWrong(). Old entries go only
 * during these calls, judged by the time passed in.
 */
#include "server/PairingGuessLimiter.h"

#include <algorithm>

namespace vireo {

// The pointer reaches into m_records, so use it before the next insert or removal.
PairingGuessLimiter::Record* PairingGuessLimiter::recordFor(const Key& key, const QDateTime& now)
{
    const auto found = m_records.find(key);
    if (found == m_records.end())
        return nullptr;
    if (found->firstWrong.msecsTo(now) >= kDayMs) {
        m_records.erase(found);
        return nullptr;
    }
    return &found.value();
}

qint64 PairingGuessLimiter::waitForSharedAllowance(const QDateTime& now)
{
    while (!m_sharedSpent.empty() && m_sharedSpent.front().msecsTo(now) >= kDayMs)
        m_sharedSpent.pop_front();
    if (int(m_sharedSpent.size()) < kSharedWrongCodesPerDay)
        return 0;
    // At least 1, because 0 would mean the code may be compared now.
    return std::max<qint64>(1, kDayMs - m_sharedSpent.front().msecsTo(now));
}

qint64 PairingGuessLimiter::waitBeforeGuess(const Key& key, const QDateTime& now)
{
    const Record* record = recordFor(key, now);
    if (!record) {
        // Table full: no free codes for one it cannot remember.
        if (m_records.size() < kMostRemembered)
            return 0;
        return waitForSharedAllowance(now);
    }
    if (record->wrong < kFreeCodes)
        return 0;
    if (now < record->pausedUntil)
        return now.msecsTo(record->pausedUntil);
    return waitForSharedAllowance(now);
}

void PairingGuessLimiter::noteWrong(const Key& key, const QDateTime& now)
{
    Record* record = recordFor(key, now);
    if (!record && m_records.size() < kMostRemembered)
        record = &m_records.insert(key, Record{0, now, {}}).value();
    // The table is full, so the code is charged to the shared allowance alone.
    if (!record) {
        m_sharedSpent.push_back(now);
        return;
    }
    ++record->wrong;
    const int pastFree = record->wrong - kFreeCodes;
    if (pastFree <= 0)
        return;
    m_sharedSpent.push_back(now);
    // With 5000 ms first, the pauses run 5 s, 10 s, 20 s and reach the hour at the eleventh;
    // bounding the shift keeps it from overflowing.
    record->pausedUntil = now.addMSecs(std::min(kLongestPauseMs, m_firstPauseMs << std::min(pastFree - 1, 20)));
}

} // namespace vireo
