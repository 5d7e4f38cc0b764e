#pragma once
#include <QByteArray>
#include <QCoroTask>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <functional>

namespace vireo {

struct ProcessResult {
    bool started = false;   // false: the program could not be started
    bool timedOut = false;  // true: stopped because the time limit passed (or killed by the owner)
    int exitCode = -1;
    bool crashed = false;
    QByteArray standardOutput;
    QByteArray standardError;
    bool ok() const { return started && !timedOut && !crashed && exitCode == 0; }
};

// Finds a helper program by name: next to our own executable, then /usr/local/bin, /usr/bin,
// then the absolute entries of PATH. Never the working directory. Empty when not found.
QString findProgram(const QString& name);
// The paths findProgram tries for a bare name, in that order, without repeats.
QStringList programCandidates(const QString& name);

struct ProcessOptions {
    int timeoutMs = -1;            // -1: no limit
    // Set (blocking runs only): instead of timeoutMs, the child is stopped when it spent this much
    // processor time or made no progress for a whole stall period (ProcessWatch.h).
    int processorTimeLimitMs = -1;
    qint64 stallPeriodMs = 0;
    bool discardOutput = false;    // send stdout and stderr to the null device
    // Called once the child is running, so the owner can keep a handle and kill it early.
    std::function<void(QProcess*)> onStarted;
    // Open descriptors of this process that the child keeps under the same numbers (readable by
    // it as /dev/fd/N); every other descriptor stays closed to it.
    QList<int> inheritedDescriptors;
};

// Runs program with arguments given as a list (never through a shell) and blocks the calling
// thread until it exits or the limit passes (then it is killed). Output is drained while it runs.
// For worker threads.
ProcessResult runProcessBlocking(const QString& program, const QStringList& arguments,
                                 const ProcessOptions& options = {});

// The same, awaited on the calling thread's event loop.
QCoro::Task<ProcessResult> runProcess(QString program, QStringList arguments, ProcessOptions options = {});

} // namespace vireo
