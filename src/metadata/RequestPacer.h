#pragma once
#include "metadata/CancelToken.h"

#include <QCoroTask>
#include <chrono>
#include <mutex>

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

// MusicBrainz answers 503 and may block the address beyond one request per second per client.
constexpr std::chrono::milliseconds kMusicBrainzSpacing{1000};
RequestPacer& musicBrainzPacer();

} // namespace vireo
