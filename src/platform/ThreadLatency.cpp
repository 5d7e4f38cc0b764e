#include "platform/ThreadLatency.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace vireo {

namespace {

// The kernel's sched_attr (glibc 2.36 has no wrapper for it).
struct SchedAttr {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
    std::uint32_t utilMin;
    std::uint32_t utilMax;
};

// About a third of the default turn (2.8 ms on an 8-core machine), and at most half of what a
// smaller machine gives by default; the kernel takes 0.1 ms at the least.
constexpr std::uint64_t kTurnNs = 1'000'000;
constexpr std::uint64_t kShortestTurnNs = 100'000;
// Given back to a child made by fork with the kernel's default.
constexpr std::uint64_t kResetOnFork = 0x01;

bool readAttr(SchedAttr& attr)
{
    std::memset(&attr, 0, sizeof attr);
    return ::syscall(SYS_sched_getattr, 0, &attr, unsigned(sizeof attr), 0u) == 0;
}

} // namespace

long askForShortTurns()
{
    // Asked once per thread, so a caller may ask at every frame: the turn is set from the
    // default one.
    thread_local long turn = -1;
    if (turn >= 0)
        return turn;
    turn = 0;
    SchedAttr attr{};
    if (!readAttr(attr) || (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH))
        return turn;
    // The policy and niceness read are set again as they were; only the turn changes.
    attr.size = sizeof attr;
    attr.flags = kResetOnFork;
    attr.runtime = std::max(kShortestTurnNs, std::min(kTurnNs, attr.runtime / 2));
    if (::syscall(SYS_sched_setattr, 0, &attr, 0u) == 0)
        turn = shortTurnInForce();
    return turn;
}

long shortTurnInForce()
{
    SchedAttr attr{};
    if (!readAttr(attr))
        return 0;
    return long(attr.runtime / 1000);
}

namespace {

// `nice`, never raising a niceness already lower, and with `batch` the batch policy, for the
// thread or single-threaded process `id` (0: the caller).
void lower(pid_t id, int nice, bool batch)
{
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, id_t(id));
    if (errno == 0 && now < nice)
        ::setpriority(PRIO_PROCESS, id_t(id), nice);
    sched_param none{};
    if (batch && ::sched_getscheduler(id) == SCHED_OTHER)
        ::sched_setscheduler(id, SCHED_BATCH, &none);
}

pid_t thisThread()
{
    return pid_t(::syscall(SYS_gettid));
}

} // namespace

void lowerHelperProcess(pid_t pid)
{
    if (pid >= 0)
        lower(pid, kHelperNice, true);
}

void yieldToTheWindow()
{
    thread_local bool lowered = false;
    if (!std::exchange(lowered, true))
        lower(thisThread(), kServerNice, false);
}

void lowerThisThread()
{
    thread_local bool lowered = false;
    if (!std::exchange(lowered, true))
        lower(thisThread(), kHelperNice, true);
}

} // namespace vireo
