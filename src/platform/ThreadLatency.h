#pragma once
#include <sys/types.h>

namespace vireo {

// The niceness of work nobody watches as it happens: the scan's reading threads and its tag
// helpers. Far enough below the window's (0) that the window gets a core first when its own
// helpers fill the machine; on an idle machine they run as fast as before.
inline constexpr int kBackgroundNice = 10;

// Gives the calling thread a background share of the processor: kBackgroundNice (Linux keeps a
// niceness per thread) and the batch policy (it waits for the running thread's turn to end
// rather than taking the core on waking). An unprivileged thread cannot take this back, so only
// threads of a pool that serves background work alone ask. Cheap to ask again.
void lowerThisThreadForBackgroundWork();

// The same for a process just started (while it has one thread); its threads and forks inherit it.
void lowerProcessForBackgroundWork(pid_t pid);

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
