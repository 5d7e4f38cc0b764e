#pragma once
#include "metadata/CancelToken.h"

#include <QCoroTask>
#include <QHash>
#include <QString>
#include <chrono>
#include <mutex>
#include <optional>

namespace vireo {

// Spaces the requests to one web service across the whole process: turns are handed out in the
// order they are asked for, each at least `spacing` after the one before. Safe from any thread.
class RequestPacer {
public:
    explicit RequestPacer(std::chrono::milliseconds spacing) : m_spacing(spacing) {}

    // Tests shorten it so lookups they do not time run at once.
    void setSpacing(std::chrono::milliseconds spacing);
    std::chrono::milliseconds spacing() const;

    // Resumes when this request's turn has come, or at once when the token is cancelled (the
    // request then sends nothing; its turn stays used).
    QCoro::Task<void> waitForTurn(CancelTokenPtr cancel = {});

private:
    mutable std::mutex m_mutex;
    std::chrono::milliseconds m_spacing;
    std::chrono::steady_clock::time_point m_next{};
};

// Which web services asked to be left alone for a while, across the whole process: a service
// that failed (429, 5xx, a time-out) rests for its Retry-After, or else, from its second failure
// in a row, for a back-off that doubles with each one; a success starts the count again. Safe
// from any thread.
class ServiceBackoff {
public:
    static constexpr std::chrono::seconds kFirstRest{5};
    static constexpr std::chrono::seconds kLongestRest{300};
    static constexpr std::chrono::seconds kLongestRetryAfter{3600};

    void failed(const QString& service, std::optional<qint64> retryAfterSeconds);
    void succeeded(const QString& service);
    // How long the service still rests; zero when it may be asked.
    std::chrono::milliseconds restLeft(const QString& service) const;
    // Tests: a new launch starts with no service resting.
    void reset();

private:
    struct Rest {
        std::chrono::steady_clock::time_point until{};
        int failuresInARow = 0;
    };
    mutable std::mutex m_mutex;
    QHash<QString, Rest> m_rests;
};
ServiceBackoff& serviceBackoff();

// MusicBrainz answers 503 and may block the address beyond one request per second per client.
constexpr std::chrono::milliseconds kMusicBrainzSpacing{1000};
RequestPacer& musicBrainzPacer();

} // namespace vireo
