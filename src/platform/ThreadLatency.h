#pragma once
#include <sys/types.h>

namespace vireo {

// The niceness of helper processes that work for the app in the background (tag readers, probes,
// fingerprints, transcodes): below the window's (0), so where the window and its helpers share a
// processor group the window gets a core first. On an idle machine they run as fast as at the
// window's.
inline constexpr int kHelperNice = 10;

// The niceness of the app's own server threads: a little below the window's, so that where the
// two share a processor group the window gets a core first while phones stream, and well above
// the helpers', so a scan's reads never hold a phone's answer back.
inline constexpr int kServerNice = 3;

// Gives a helper process just started, and the copies and threads it makes, a background share of
// the processor: kHelperNice (never raising a niceness already lower) and the batch policy (it
// waits for the running thread's turn to end rather than taking the core on waking). Failures are
// left alone: the helper then runs at the window's priority, as it would without this.
// 0 is the calling process (a child between fork and exec: only system calls are made).
void lowerHelperProcess(pid_t pid);

// The same background share for the calling thread alone, for a thread of the app's own that
// works through a large batch (a first scan's file reads) beside the window's thread. Once per
// thread; a thread lowered stays lowered.
void lowerThisThread();

// Gives the calling thread kServerNice (never raising a niceness already lower), its policy
// unchanged. Once per thread.
void yieldToTheWindow();

// Asks the scheduler to treat the calling thread as one a person waits on: short turns on a core
// that come soon after it wakes, with no larger share of the processor. The window's thread and
// its render thread ask for this, so on a busy machine they wait a few milliseconds for a core
// rather than the tens of milliseconds a long turn of each busy program costs. Threads it starts
// afterwards get the default turn. Returns the turn in microseconds now in force, or 0 where the
// kernel cannot set one (before Linux 6.12).
long askForShortTurns();

// The calling thread's turn on a core in microseconds (0 where the kernel does not tell).
long shortTurnInForce();

} // namespace vireo
