/*
 * Hands each dropped slow connection to a per-thread RepeatedLogLine, which decides when a warning
 * is written.
 */
#include "server/DroppedPeerLog.h"

#include "platform/Logging.h"
#include "platform/RepeatedLogLine.h"

namespace vireo {

void logSlowPeerDropped(int sendStallTimeoutMs)
{
    // Static, so the lambda, created once, reads the latest call's value; it must be set before
    // note(). 2500 ms shows as 2 s.
    static thread_local int seconds = 0;
    static thread_local RepeatedLogLine line(sendStallTimeoutMs, RepeatedLogLine::First::Written, [](qint64 count, bool first) {
        if (first)
            qCWarning(lcServer, "Connection dropped: the peer took no bytes for %d s", seconds);
        else
            qCWarning(lcServer, "Connection dropped: the peer took no bytes for %d s (%lld more since the last such line)",
                      seconds, static_cast<long long>(count));
    });
    seconds = sendStallTimeoutMs / 1000;
    line.setInterval(sendStallTimeoutMs);
    line.note();
}

} // namespace vireo
