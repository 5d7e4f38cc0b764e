#pragma once
#include <QDateTime>
#include <QHash>
#include <deque>
#include <utility>

namespace vireo {

// Wrong pairing codes, counted for each stranger (an IPv4 address, an IPv6 /64, or the relay's
// tokenless requests as one) and for all of them together, so that the codes compared a day stay
// within a bound that can be stated: kFreeCodes per stranger plus kSharedWrongCodesPerDay in all.
// - A stranger's first kFreeCodes codes of a day are always compared: a typo or two never costs
//   anyone the right code, whatever others guess.
// - Past those, each code waits a pause that doubles from the first one up to an hour after the
//   stranger's last wrong code, and each wrong one spends one of the day's shared allowance; once
//   that is spent, such strangers are not compared until their day (or the allowance) is over.
// - Records are kept for a day from a stranger's first wrong code. At most kMostRemembered are
//   kept: a stranger met while the table is full gets no free codes, its codes come out of the
//   shared allowance, so ever new addresses never bring ever new allowances.
class PairingGuessLimiter {
public:
    using Key = std::pair<quint64, quint64>;
    static constexpr int kFreeCodes = 3;
    static constexpr int kSharedWrongCodesPerDay = 100;
    static constexpr qint64 kDayMs = 24 * 60 * 60 * 1000;
    static constexpr qint64 kLongestPauseMs = 60 * 60 * 1000;
    static constexpr qsizetype kMostRemembered = 4096;

    void setFirstPause(qint64 ms) { m_firstPauseMs = ms; }
    // How long until a code from `key` may be compared; 0: now.
    qint64 waitBeforeGuess(const Key& key, const QDateTime& now);
    void noteWrong(const Key& key, const QDateTime& now);
    // A right code: the stranger's record goes.
    void noteRight(const Key& key) { m_records.remove(key); }

private:
    struct Record {
        int wrong = 0;
        QDateTime firstWrong;
        QDateTime pausedUntil;
    };
    // The stranger's record of this day, null when it has none (an old one is forgotten).
    Record* recordFor(const Key& key, const QDateTime& now);
    // How long until the shared allowance has a code left; 0: now.
    qint64 waitForSharedAllowance(const QDateTime& now);

    qint64 m_firstPauseMs = 5000;
    QHash<Key, Record> m_records;
    std::deque<QDateTime> m_sharedSpent;   // wrong codes past the free ones in the last day, oldest first
};

} // namespace vireo
