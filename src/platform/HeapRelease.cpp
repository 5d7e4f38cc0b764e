#include "platform/HeapRelease.h"
#include "platform/MappedPages.h"

#include <QFile>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <time.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vireo {

namespace {

constexpr int kSampleMs = 1000;
// Asked again at once for the first minute: on a loaded machine a core is often idle for a
// second within a few, and a wait of half a minute kept a relaunch's load (30 MiB at 10,000
// tracks) resident that long. Then every half minute, for ten minutes.
constexpr int kQuickAttempts = 60;
constexpr int kRetryMs = 30 * 1000;
constexpr int kAttempts = kQuickAttempts + 20;
// A whole core idle: the trim gets one at once and finishes before anything needs its locks.
constexpr double kIdleCoresNeeded = 1.0;
// Or the app itself at rest, whatever the machine's load: its window draws nothing and no job
// runs, so nothing of it waits on the locks however long a busy machine makes the trim. At rest
// the app takes about 1% of a core; a frame or a job takes far more. On a machine kept busy by
// others, waiting for an idle core kept a relaunch's freed pages (about 20 MiB at 10,000 tracks)
// resident for ten minutes.
constexpr double kQuietProcessMs = 25;

struct ProcessorReading {
    qint64 idle = -1;
    qint64 total = -1;
    double ownMs = -1; // this process's processor time
};

ProcessorReading readProcessors()
{
    ProcessorReading reading;
    timespec own{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own) == 0)
        reading.ownMs = double(own.tv_sec) * 1e3 + double(own.tv_nsec) / 1e6;
    QFile stat(QStringLiteral("/proc/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return reading;
    const QList<QByteArray> fields = stat.readLine().simplified().split(' ');
    if (fields.size() < 6 || fields[0] != "cpu")
        return reading;
    reading.idle = 0;
    reading.total = 0;
    // user nice system idle iowait irq softirq steal; the guest times after them are already
    // counted in user and nice.
    for (qsizetype i = 1; i < std::min<qsizetype>(fields.size(), 9); ++i) {
        const qint64 ticks = fields[i].toLongLong();
        reading.total += ticks;
        if (i == 4 || i == 5) // idle, iowait
            reading.idle += ticks;
    }
    return reading;
}

// Cores idle between two readings, -1 where they cannot be told.
double idleCoresBetween(const ProcessorReading& before, const ProcessorReading& after)
{
    if (before.total < 0 || after.total <= before.total)
        return -1;
    const double idleShare = double(after.idle - before.idle) / double(after.total - before.total);
    return idleShare * QThread::idealThreadCount();
}

bool quietBetween(const ProcessorReading& before, const ProcessorReading& after)
{
    return before.ownMs >= 0 && after.ownMs >= before.ownMs && after.ownMs - before.ownMs <= kQuietProcessMs;
}

int generation = 0; // on the thread that asks

void attempt(QPointer<QObject> context, int ticket, int left)
{
    if (!context || ticket != generation)
        return;
    QTimer::singleShot(kSampleMs, context, [context, ticket, left, before = readProcessors()] {
        if (ticket != generation)
            return;
        const ProcessorReading after = readProcessors();
        const double idle = idleCoresBetween(before, after);
        if (idle < 0 || idle >= kIdleCoresNeeded || quietBetween(before, after)) {
            (void)QtConcurrent::run([] {
#if defined(__GLIBC__)
                ::malloc_trim(0);
#endif
                // What the work since compiled for the window is not needed at rest either.
                releaseShaderCompilerPages();
            });
            return;
        }
        if (left > 1) {
            const int delayMs = left > kAttempts - kQuickAttempts ? 0 : kRetryMs;
            QTimer::singleShot(delayMs, context, [context, ticket, left] { attempt(context, ticket, left - 1); });
        }
    });
}

} // namespace

void releaseFreedHeapWhenIdle(QObject* context)
{
    attempt(context, ++generation, kAttempts);
}

} // namespace vireo
