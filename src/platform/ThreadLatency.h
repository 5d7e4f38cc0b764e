#pragma once

namespace vireo {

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
