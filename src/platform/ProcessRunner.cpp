/*
 * Finds programs and runs them as child processes, either blocking the calling thread or as a
 * coroutine. Both ways share prepare(), which sets up the channels and the child's session and
 * priority, and fillResult(), which reads the exit state and the remaining output. A result whose
 * started is false means the program never ran. A child that outlasts its limit is killed and
 * marked timedOut; the blocking call can measure that limit in processor time instead of elapsed
 * time.
 */
#include "ProcessRunner.h"
#include "ProcessWatch.h"
#include "ThreadLatency.h"

#include <QCoreApplication>
#include <QCoroProcess>
#include <QDir>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

namespace vireo {

namespace {
bool isExecutableFile(const QString& path)
{
    QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

void fillResult(QProcess& process, ProcessResult& result)
{
    result.exitCode = process.exitCode();
    // The kill after a time-out also ends as CrashExit, so timedOut has to be set before this runs
    // or the time-out would count as a crash.
    result.crashed = process.exitStatus() == QProcess::CrashExit && !result.timedOut;
    // After a time-out nothing more is read: the blocking call then returns no output, the
    // coroutine what it had collected until then.
    if (!result.timedOut) {
        result.standardOutput += process.readAllStandardOutput();
        result.standardError += process.readAllStandardError();
    }
}

void prepare(QProcess& process, const ProcessOptions& options)
{
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    if (options.discardOutput) {
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
    }
    // Run in the child only, between fork and exec. Every child works for the app in the
    // background (fingerprints, probes, transcodes): it gets a session of its own and a background
    // priority, as the tag helpers do, so on a busy machine it does not take the window's share
    // of the processor. Descriptors to keep are opened to it here: no other child ever sees them.
    const QList<int> descriptors = options.inheritedDescriptors;
    process.setChildProcessModifier([descriptors] {
        ::setsid();
        lowerHelperProcess(0);
        // Clearing the descriptor flags removes close-on-exec, so the descriptor stays open in the
        // program about to start.
        for (const int fd : descriptors)
            ::fcntl(fd, F_SETFD, 0);
    });
}
} // namespace

QStringList programCandidates(const QString& name)
{
    QStringList dirs;
    if (QCoreApplication::instance())
        dirs << QCoreApplication::applicationDirPath();
    dirs << QStringLiteral("/usr/local/bin") << QStringLiteral("/usr/bin");
    const QStringList pathEntries = QString::fromLocal8Bit(qgetenv("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    // Searched last, after the application's folder and the two fixed ones. Relative entries are
    // left out, as they would depend on the current folder: "/usr/bin:bin:/opt/x" adds only /opt/x
    // to the candidates.
    for (const QString& entry : pathEntries) {
        if (QDir::isAbsolutePath(entry))
            dirs << entry;
    }
    QStringList paths;
    for (const QString& dir : std::as_const(dirs)) {
        const QString path = QDir(dir).filePath(name);
        if (!paths.contains(path))
            paths << path;
    }
    return paths;
}

QString findProgram(const QString& name)
{
    // A name with a slash is not searched for: it comes back unchanged if it is an absolute path
    // to an executable file, otherwise the result is empty.
    if (name.isEmpty() || name.contains(QLatin1Char('/')))
        return isExecutableFile(name) && QFileInfo(name).isAbsolute() ? name : QString();
    for (const QString& path : programCandidates(name)) {
        if (isExecutableFile(path))
            return path;
    }
    return {};
}

ProcessResult runProcessBlocking(const QString& program, const QStringList& arguments, const ProcessOptions& options)
{
    ProcessResult result;
    QProcess process;
    prepare(process, options);
    process.start(program, arguments, QIODevice::ReadOnly);
    if (!process.waitForStarted(10000)) {
        return result;
    }
    result.started = true;
    if (options.onStarted)
        options.onStarted(&process);
    bool finished;
    if (options.processorTimeLimitMs > 0) {
        // In this branch timeoutMs plays no part; the watch decides when to look again and whether
        // the child may go on.
        ProcessWatch watch(pid_t(process.processId()), options.processorTimeLimitMs, options.stallPeriodMs);
        // Each wait lasts until the next look, kept between 1 ms and a minute. A look 40 ms
        // overdue gives -40, which becomes 1; a negative value passed on would wait without limit.
        while (!(finished = process.waitForFinished(int(qBound(qint64(1), watch.nextLook() - ProcessWatch::monotonicMs(), qint64(60000)))))
               && process.state() != QProcess::NotRunning && watch.goesOn()) {
        }
    } else {
        finished = process.waitForFinished(options.timeoutMs);
    }
    // The wait can also return false for a child that has already ended, so only one still running
    // counts as timed out.
    if (!finished) {
        if (process.state() != QProcess::NotRunning) {
            result.timedOut = true;
            process.kill();
            process.waitForFinished(2000);
        }
    }
    fillResult(process, result);
    return result;
}

// The parameters are taken by value because the coroutine still uses them after it has suspended,
// when the caller's own objects may be gone.
QCoro::Task<ProcessResult> runProcess(QString program, QStringList arguments, ProcessOptions options)
{
    ProcessResult result;
    // A program that cannot start would otherwise hold the await for the start time-out.
    if (QDir::isAbsolutePath(program) ? !isExecutableFile(program) : findProgram(program).isEmpty())
        co_return result;
    QProcess process;
    prepare(process, options);
    auto coro = qCoro(process);
    const bool started = co_await coro.start(program, arguments, QIODevice::ReadOnly);
    if (!started)
        co_return result;
    result.started = true;
    if (options.onStarted)
        options.onStarted(&process);
    // Drain output while the child runs so a full pipe never blocks it.
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
                     [&] { result.standardOutput += process.readAllStandardOutput(); });
    QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                     [&] { result.standardError += process.readAllStandardError(); });
    const auto limit = options.timeoutMs < 0 ? std::chrono::milliseconds(-1) : std::chrono::milliseconds(options.timeoutMs);
    // A short-lived child may have ended already by now; then there is nothing left to wait for.
    bool finished = process.state() == QProcess::NotRunning;
    if (!finished)
        finished = co_await coro.waitForFinished(limit);
    if (!finished && process.state() != QProcess::NotRunning) {
        result.timedOut = true;
        process.kill();
        co_await coro.waitForFinished(std::chrono::milliseconds(2000));
    }
    // The lambdas write into result, so they are cut off before it is handed back; fillResult()
    // then appends what is still unread.
    QObject::disconnect(&process, nullptr, &process, nullptr);
    fillResult(process, result);
    co_return result;
}

} // namespace vireo
