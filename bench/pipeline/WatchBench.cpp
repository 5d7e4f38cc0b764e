// Following a music folder: what watching every folder of a library costs (the process's heap and
// resident memory, the time to start, on the event loop and in all) and how soon a change deep in an album folder is reported,
// for about 1,000 and 10,000 folders. The kernel's own record of each watch is not counted: it
// is not visible from here.
// The trees are made once under $VIREO_BENCH_CACHE (default: bench-cache in the build folder).
#include "BenchArguments.h"
#include "BenchSupport.h"
#include "library/pipeline/FolderWatcher.h"
#include "library/scan/LibraryScanner.h"
#include "library/store/FileStamps.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>

#include <cstdio>
#include <malloc.h>
#include <ctime>

using namespace vireo;

namespace {


// artists x albums album folders below artist folders, two empty music files in each.
QString tree(int artists, int albums)
{
    const QString root = bench::cacheDir(QStringLiteral("vireo-bench-watch")) + QStringLiteral("/tree-%1x%2").arg(artists).arg(albums);
    if (bench::isMade(root))
        return root;
    for (int a = 0; a < artists; ++a) {
        for (int b = 0; b < albums; ++b) {
            const QString dir = root + QStringLiteral("/Artist %1/Album %2").arg(a).arg(b);
            QDir().mkpath(dir);
            for (int t = 1; t <= 2; ++t) {
                QFile file(dir + QStringLiteral("/%1 Track.mp3").arg(t));
                file.open(QIODevice::WriteOnly);
            }
        }
    }
    bench::markMade(root);
    return root;
}

qint64 heapBytes()
{
    malloc_trim(0);
    return qint64(mallinfo2().uordblks);
}

void run(int artists, int albums)
{
    const QString root = tree(artists, albums);
    const qint64 heapBefore = heapBytes();
    const qint64 rssBefore = bench::statusKiB("VmRSS:");
    auto watcher = std::make_unique<FolderWatcher>();
    QElapsedTimer timer;
    timer.start();
    if (!watcher->start(root)) {
        std::printf("could not watch %s\n", qPrintable(root));
        return;
    }
    const double startMs = timer.nsecsElapsed() / 1e6;
    bench::waitInEventLoop([&] { return !watcher->isStarting(); }, 600000);
    const double readyMs = timer.nsecsElapsed() / 1e6;
    const qint64 heap = heapBytes() - heapBefore;
    const qint64 rss = bench::statusKiB("VmRSS:") - rssBefore;

    // A write in an album folder until its report reaches the event loop.
    QSignalSpy spy(watcher.get(), &FolderWatcher::changed);
    int round = 0;
    const double reportMs = bench::medianMs(21, [&] {
        const QString path = root + QStringLiteral("/Artist %1/Album %2/1 Track.mp3").arg(round % artists).arg(round % albums);
        ++round;
        spy.clear();
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.close();
        bench::waitInEventLoop([&] { return !spy.isEmpty(); }, 10000);
    });
    std::printf("watch of %lld folders%s: start %.2f ms on the event loop, all watched after %.1f ms, heap %+.1f KiB,"
                " resident %+lld KiB, write to report %.2f ms (median of 21)\n",
                static_cast<long long>(watcher->watchedFolders()), watcher->isWalkingInstead() ? " (walking instead)" : "",
                startMs, readyMs, heap / 1024.0, static_cast<long long>(rss), reportMs);
    watcher.reset();

    // A launch's look for files changed while Vireo was closed: every file's stamp against the
    // saved one, no file opened (goal: at most 0.5 s of processor for a 10,000-file library).
    QSet<QString> paths;
    FileStamps stamps;
    for (int a = 0; a < artists; ++a) {
        for (int b = 0; b < albums; ++b) {
            for (int t = 1; t <= 2; ++t) {
                const QString path = root + QStringLiteral("/Artist %1/Album %2/%3 Track.mp3").arg(a).arg(b).arg(t);
                paths.insert(path);
                stamps.insert(path, StoredFileStamp{fileStampOf(path), std::nullopt});
            }
        }
    }
    bool changed = true;
    double cpuMs = 0;
    const double lookMs = bench::medianMs(5, [&] {
        timespec before {}, after {};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
        changed = LibraryScanner::hasChangedFiles(root, paths, stamps);
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
        cpuMs = (after.tv_sec - before.tv_sec) * 1e3 + (after.tv_nsec - before.tv_nsec) / 1e6;
    });
    std::printf("a launch's look at %lld unchanged files: %.1f ms (median of 5), %.1f ms of processor; found %s; "
                "goal <= 500 ms of processor at 10,000 files: %s\n",
                static_cast<long long>(paths.size()), lookMs, cpuMs, changed ? "changes (wrong)" : "none",
                !changed && cpuMs * 10000.0 / double(paths.size()) <= 500 ? "PASS" : "FAIL");
}

} // namespace

int main(int argc, char** argv)
{
    if (const auto exit = bench::Arguments("bench_watch", "Watches trees of about 1,000 and 10,000 folders (artist/album folders, made once under $VIREO_BENCH_CACHE) and prints the heap and resident memory of the watch, the time to start it and the time from a write in an album folder to its report.").parse(argc, argv))
        return *exit;
    QCoreApplication app(argc, argv);
    run(40, 25);  // 1,041 folders: a library of about 10,000 tracks
    run(100, 100); // 10,101 folders
    return 0;
}
