#include "platform/HeapRelease.h"

#include <QFile>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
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

struct ProcessorReading {
    qint64 idle = -1;
    qint64 total = -1;
};

ProcessorReading readProcessors()
{
    QFile stat(QStringLiteral("/proc/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> fields = stat.readLine().simplified().split(' ');
    if (fields.size() < 6 || fields[0] != "cpu")
        return {};
    ProcessorReading reading{0, 0};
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

int generation = 0; // on the thread that asks

void attempt(QPointer<QObject> context, int ticket, int left)
{
    if (!context || ticket != generation)
        return;
    QTimer::singleShot(kSampleMs, context, [context, ticket, left, before = readProcessors()] {
        if (ticket != generation)
            return;
        const double idle = idleCoresBetween(before, readProcessors());
        if (idle < 0 || idle >= kIdleCoresNeeded) {
#if defined(__GLIBC__)
            (void)QtConcurrent::run([] { ::malloc_trim(0); });
#endif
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
