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
// that failed (429, 5xx, a time-out) rests, from its second failure in a row, for a back-off that
// doubles with each one up to the longest rest; a Retry-After makes it rest as long as it asks
// (up to an hour), never less than that back-off or the first rest. A success starts the count
// again. Safe from any thread.
class ServiceBackoff {
public:
    static constexpr std::chrono::seconds kFirstRest{5};
    static constexpr std::chrono::seconds kLongestRest{300};
    static constexpr std::chrono::seconds kLongestRetryAfter{3600};

    // Gives the rest the failure started (zero: none, a first failure may be a blip).
    std::chrono::milliseconds failed(const QString& service, std::optional<qint64> retryAfterSeconds);
    void succeeded(const QString& service);
    // How long the service still rests; zero when it may be asked.
    std::chrono::milliseconds restLeft(const QString& service) const;
    std::chrono::milliseconds firstRest() const;
    // Tests: shorter rests, so that a job waiting one out ends soon.
    void setRests(std::chrono::milliseconds first, std::chrono::milliseconds longest);
    // Tests: a new launch starts with no service resting, and the usual rests.
    void reset();

private:
    struct Rest {
        std::chrono::steady_clock::time_point until{};
        int failuresInARow = 0;
    };
    mutable std::mutex m_mutex;
    QHash<QString, Rest> m_rests;
    std::chrono::milliseconds m_firstRest = kFirstRest;
    std::chrono::milliseconds m_longestRest = kLongestRest;
};
ServiceBackoff& serviceBackoff();

// MusicBrainz answers 503 and may block the address beyond one request per second per client.
constexpr std::chrono::milliseconds kMusicBrainzSpacing{1000};
RequestPacer& musicBrainzPacer();

} // namespace vireo
