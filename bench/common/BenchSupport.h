#pragma once
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace vireo::bench {

// Folder for fixtures made once and kept between runs: $VIREO_BENCH_CACHE, else
// <build folder>/bench-cache/<fallbackName>.
QString cacheDir(const QString& fallbackName);

// A fixture made once: true when `root` holds its ".complete" marker (reuse it as it is); else
// `root` is cleared for making afresh, and markMade(root) is called once every file is made.
bool isMade(const QString& root);
void markMade(const QString& root);

// Points XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME at folders below `home`, so a run keeps
// away from the user's own library, defaults and caches. Call before the application object exists.
void useScratchHome(const QString& home);

// The application of a bench that runs the library model: a scratch home of its own (above), the
// tag probe helper found on the PATH from probeDir (the app finds it beside itself), and the
// application named as the app is. Make it first thing in main, after the arguments are read.
class LibraryBenchApp {
public:
    LibraryBenchApp(int& argc, char** argv, const QByteArray& probeDir);
    ~LibraryBenchApp();
    QString home() const { return m_home->path(); }

private:
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<QCoreApplication> m_app;
};

// Runs ffmpeg with -y -nostdin -loglevel error and the given arguments; true when it succeeds.
bool runFfmpeg(const QStringList& arguments);

struct ToneFormat {
    QString extension; // "mp3"
    QString codec;     // "libmp3lame"
};

// Copies source to out and sets these tag properties ("TITLE", "ARTIST", "TRACKNUMBER", ...) with
// TagLib; pictures already in the source stay. True when saved.
bool taggedCopy(const QString& source, const QString& out, const QList<QPair<QString, QString>>& tags);

// count (default 1,000) tagged files under root: 100 tracks an artist, albums of 10 tracks, in
// "Artist n/Album m" folders, the formats taken in turn. Each is a copy of a 2-second tone (kept in root/.tones,
// which scans skip) with title, artist, album and track tags plus extraMetadata ("key=value", a tag
// property name such as date or genre), written with TagLib, in parallel.
// Made once: a root holding its ".complete" marker is reused. Empty when a tone cannot be made.
QString taggedLibrary(const QString& root, const QList<ToneFormat>& formats, const QStringList& extraMetadata = {},
                      int count = 1000);

// A "VmRSS:"/"VmHWM:"-style field of /proc/self/status in KiB, -1 when it cannot be read.
qint64 statusKiB(const char* field);
// The same field of another process (by pid), -1 when it cannot be read.
qint64 processStatusKiB(qint64 pid, const char* field);

// A process and every process below it as /proc tells them now, each with its depth below root
// (root itself: 0); empty when root is gone.
struct ProcessInTree {
    qint64 pid = 0;
    int depth = 0;
};
QList<ProcessInTree> processTree(qint64 root);

// Processor time (user and system) of a process and every process below it, in milliseconds,
// counted so that a process that has ended still counts: each one seen is kept at its own time
// as last sampled. Children's times the kernel adds to their parent once waited for are left out
// (that would count them twice), and so are they where the parent never waits (it ignores
// SIGCHLD): only what a process spent after the last sample before it ended is lost, so sample
// often.
class TreeCpuCounter {
public:
    explicit TreeCpuCounter(qint64 root) : m_root(root) {}
    // The total so far; -1 while the root has not been seen.
    double sampleMs();

private:
    qint64 m_root;
    QHash<QPair<qint64, qint64>, qint64> m_ticks; // (pid, start time): ticks last seen
};

// Starts the peak-memory ("VmHWM:") count again from the current resident size.
void resetPeakMemory();

// Runs the event loop until done() holds or timeoutMs pass; true when it held. Unlike
// QTest::qWaitFor, which sleeps 10 ms between its rounds of events, this hands a result from a
// worker thread on at once, as the application's own loop does, so it does not stretch the
// times it measures.
bool waitInEventLoop(const std::function<bool()>& done, int timeoutMs);

// Median wall time of runs calls of work, in milliseconds.
template <typename F>
double medianMs(int runs, F work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        times.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace vireo::bench
