#pragma once
#include <QDateTime>
#include <QHash>
#include <QList>
#include <utility>

namespace vireo {

// Wrong pairing codes, counted for each stranger (an IPv4 address, an IPv6 /64, or the relay) and
// for all of them together. A stranger's wrong codes slow that stranger alone: past kFreeGuesses,
// each further code waits a pause that doubles from the first one up to an hour, and the record is
// forgotten a day after the stranger's last wrong code. While all strangers together have given
// kWrongCodesPerHour wrong codes within the last hour, only a stranger without a wrong code that day
// has its code compared. Someone who has not guessed is never held back by those who have.
class PairingGuessLimiter {
public:
    using Key = std::pair<quint64, quint64>;
    static constexpr int kFreeGuesses = 5;
    static constexpr qint64 kLongestPauseMs = 60 * 60 * 1000;
    static constexpr qint64 kForgetAfterMs = 24 * 60 * 60 * 1000;
    static constexpr int kWrongCodesPerHour = 20;
    static constexpr qsizetype kMostStrangers = 4096;

    void setFirstPause(qint64 ms) { m_firstPauseMs = ms; }
    // True when a code from `key` may be compared now.
    bool mayGuess(const Key& key, const QDateTime& now);
    void noteWrong(const Key& key, const QDateTime& now);
    // A right code: the stranger's record goes.
    void noteRight(const Key& key) { m_records.remove(key); }

private:
    struct Record {
        int wrong = 0;
        QDateTime last;
        QDateTime pausedUntil;
    };
    bool allStrangersOverBound(const QDateTime& now) const;

    qint64 m_firstPauseMs = 5000;
    QHash<Key, Record> m_records;
    QList<QDateTime> m_recentWrong;   // the last kWrongCodesPerHour wrong codes of anyone, oldest first
};

} // namespace vireo
