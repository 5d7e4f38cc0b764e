#pragma once

#include <QObject>

namespace vireo {

// Hands the pages the heaps freed back to the system (malloc_trim), and the shader compiler's
// (releaseShaderCompilerPages), once the machine has a core to spare or the app itself is at
// rest, in a pool thread. The trim holds each heap's lock while it works (about 30 ms at 10,000
// tracks); on a busy machine the thread doing it waited for a core in the middle of that, and the
// window's thread, which allocates from the same heaps, waited with it for 100-300 ms. While every
// core is busy and the app works it is put off: asked again each second for a minute, then every
// half minute for ten minutes; a newer request takes the place of one still waiting. Called on the
// thread of context; the waiting ends with context.
void releaseFreedHeapWhenIdle(QObject* context);

} // namespace vireo
