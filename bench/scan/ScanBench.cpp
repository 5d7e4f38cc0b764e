// Scan throughput: tag reads one at a time against the parallel reader on 1,000 tagged files,
// and a rescan of an unchanged 20,000-file folder against listing the same tree.
// Fixtures are made once under $VIREO_BENCH_CACHE (default /tmp/vireo-bench-scan) and reused.
#include "BenchSupport.h"
#include "library/scan/LibraryOrder.h"
#include "library/scan/LibraryScanner.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

using namespace vireo;

namespace {

QString cacheDir()
{
    return bench::cacheDir(QStringLiteral("vireo-bench-scan"));
}

// 1,000 tagged files in Artist/Album folders, four formats, each tagged from a short tone.
QString taggedLibrary()
{
    return bench::taggedLibrary(cacheDir() + QStringLiteral("/tagged-1000"),
                                {{"mp3", "libmp3lame"}, {"m4a", "aac"}, {"flac", "flac"}, {"ogg", "libvorbis"}},
                                {QStringLiteral("date=2001")});
}

// 20,000 empty files: a rescan reuses every one, so their contents never matter.
QString largeTree()
{
    const QString root = cacheDir() + QStringLiteral("/tree-20000");
    if (QFile::exists(root + QStringLiteral("/.complete")))
        return root;
    QDir(root).removeRecursively();
    for (int a = 0; a < 40; ++a) {
        for (int b = 0; b < 25; ++b) {
            const QString dir = root + QStringLiteral("/Artist %1/Album %2 (2004)/CD%3").arg(a).arg(b).arg(b % 2 + 1);
            QDir().mkpath(dir);
            for (int t = 0; t < 20; ++t) {
                QFile file(dir + QStringLiteral("/%1 - Track %2.mp3").arg(t + 1, 2, 10, QLatin1Char('0')).arg(t));
                file.open(QIODevice::WriteOnly);
            }
            QFile cover(dir + QStringLiteral("/cover.jpg"));
            cover.open(QIODevice::WriteOnly);
        }
    }
    QFile marker(root + QStringLiteral("/.complete"));
    marker.open(QIODevice::WriteOnly);
    return root;
}

using bench::medianMs;

} // namespace

bool runProbeBench(int cores);
void runIdleProbeBench(int cores);
void runRescanBench();
void runSortBench();

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int cores = qMax(1, QThread::idealThreadCount());
    // "probe", "idle", "rescan" or "sort" runs one part only.
    const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if ((only.isEmpty() || only == QLatin1String("probe")) && !runProbeBench(cores))
        return 1;
    if (only.isEmpty() || only == QLatin1String("probe") || only == QLatin1String("idle"))
        runIdleProbeBench(cores);
    if (only.isEmpty() || only == QLatin1String("rescan"))
        runRescanBench();
    if (only.isEmpty() || only == QLatin1String("sort"))
        runSortBench();
    return 0;
}

bool runProbeBench(int cores)
{
    const QString tagged = taggedLibrary();
    if (tagged.isEmpty())
        return false;
    LibraryScanner::ScanOptions one;
    one.maxConcurrentReads = 1;
    LibraryScanner::ScanOptions parallel;
    qsizetype count = 0;
    LibraryScanner::scanBlocking(tagged, parallel); // warm the file cache
    const double oneMs = medianMs(1, [&] { count = LibraryScanner::scanBlocking(tagged, one).size(); });
    const double parallelMs = medianMs(3, [&] { count = LibraryScanner::scanBlocking(tagged, parallel).size(); });
    const double oneRate = count / (oneMs / 1000.0);
    const double parallelRate = count / (parallelMs / 1000.0);
    std::printf("new files (%lld tagged, probe per file)\n", qint64(count));
    std::printf("  one at a time : %8.1f ms  %7.1f files/s\n", oneMs, oneRate);
    std::printf("  parallel (%2d) : %8.1f ms  %7.1f files/s\n", cores, parallelMs, parallelRate);
    std::printf("  speed-up %.2fx with %d cores; goal >= %.2fx: %s\n", parallelRate / oneRate, cores, 0.7 * cores,
                parallelRate / oneRate >= 0.7 * cores ? "met" : "NOT met");

    return true;
}

void runRescanBench()
{
    const QString tree = largeTree();
    LibraryScanner::ScanOptions rescan;
    rescan.probeProgram = QStringLiteral("/nonexistent/ffprobe"); // nothing may be read
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree.toStdString())) {
        if (!entry.is_regular_file() || entry.path().extension() != ".mp3")
            continue;
        const QString path = QString::fromStdString(entry.path().string());
        // Saved values as a first scan would have left them.
        const auto albumDir = entry.path().parent_path().parent_path();
        const QString stem = QString::fromStdString(entry.path().stem().string());
        LocalTrack track;
        track.url = path;
        track.title = stem.mid(5);
        track.artist = QString::fromStdString(albumDir.parent_path().filename().string());
        track.album = QString::fromStdString(albumDir.filename().string()).chopped(7);
        track.trackNumber = stem.left(2).toLongLong();
        track.albumYear = 2004;
        track.fileExtension = QStringLiteral("MP3");
        track.fileSize = 4000000;
        track.durationSeconds = 240;
        rescan.existingTracksByPath.insert(path, track);
    }
    qsizetype listed = 0;
    const double listMs = medianMs(7, [&] {
        listed = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(tree.toStdString())) {
            (void)entry;
            ++listed;
        }
    });
    const double qdirMs = medianMs(7, [&] {
        QDirIterator it(tree, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext())
            it.next();
    });
    qsizetype rescanned = 0;
    const double rescanMs = medianMs(7, [&] { rescanned = LibraryScanner::scanBlocking(tree, rescan).size(); });
    std::printf("rescan of an unchanged folder (%lld saved tracks, %lld entries)\n", qint64(rescanned), qint64(listed));
    std::printf("  listing the tree (std::filesystem) : %7.1f ms\n", listMs);
    std::printf("  listing the tree (QDirIterator)    : %7.1f ms\n", qdirMs);
    std::printf("  rescan (saved tracks reused)       : %7.1f ms\n", rescanMs);
    std::printf("  rescan / listing %.2fx; goal <= 3x: %s\n", rescanMs / listMs, rescanMs <= 3 * listMs ? "met" : "NOT met");
}

// Library order of 50,000 tracks: the keyed sort against a stable sort with the plain comparison.
void runSortBench()
{
    QList<LocalTrack> tracks;
    QRandomGenerator random(7);
    for (int i = 0; i < 50000; ++i) {
        const int artist = int(random.bounded(1500));
        const int album = artist * 4 + int(random.bounded(4));
        LocalTrack t;
        t.url = QStringLiteral("/Music/Artist %1/Album %2/%3.mp3").arg(artist).arg(album).arg(i);
        t.artist = (artist % 3 == 0 ? QStringLiteral("The Artist ") : QStringLiteral("Artist ")) + QString::number(artist);
        t.album = QStringLiteral("Album Ümlaut %1").arg(album);
        t.title = QStringLiteral("Song %1 of the year").arg(random.bounded(100000));
        if (random.bounded(4) != 0)
            t.trackNumber = random.bounded(1, 20);
        if (random.bounded(2) == 0)
            t.discNumber = random.bounded(1, 3);
        t.folder = QStringLiteral("Artist %1/Album %2/CD%3").arg(artist).arg(album).arg(random.bounded(1, 3));
        tracks << t;
    }
    QList<LocalTrack> keyed;
    const double keyedMs = medianMs(5, [&] {
        keyed = tracks;
        sortTracksInLibraryOrder(keyed);
    });
    QList<LocalTrack> plain;
    const double plainMs = medianMs(1, [&] {
        plain = tracks;
        std::stable_sort(plain.begin(), plain.end(), areTracksInLibraryOrder);
    });
    std::printf("library order of %lld tracks\n", qint64(tracks.size()));
    std::printf("  sortTracksInLibraryOrder (collation keys): %7.1f ms\n", keyedMs);
    std::printf("  stable sort, comparison per pair         : %7.1f ms\n", plainMs);
    std::printf("  same order: %s\n", keyed == plain ? "yes" : "NO");
}

void runIdleProbeBench(int cores)
{
    // Tag reads with a stand-in probe that only waits: the reader's own scaling, apart from how
    // much CPU the real probe finds free on this machine.
    const QString idle = cacheDir() + QStringLiteral("/idle-200");
    if (!QFile::exists(idle + QStringLiteral("/.complete"))) {
        QDir().mkpath(idle);
        for (int i = 0; i < 200; ++i) {
            QFile file(idle + QStringLiteral("/%1.mp3").arg(i, 3, 10, QLatin1Char('0')));
            file.open(QIODevice::WriteOnly);
        }
        QFile script(idle + QStringLiteral("/.probe"));
        script.open(QIODevice::WriteOnly);
        script.write("#!/bin/sh\nsleep 0.1\necho '{\"streams\":[],\"format\":{\"duration\":\"1\"}}'\n");
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QFile marker(idle + QStringLiteral("/.complete"));
        marker.open(QIODevice::WriteOnly);
    }
    LibraryScanner::ScanOptions one;
    one.maxConcurrentReads = 1;
    LibraryScanner::ScanOptions parallel;
    qsizetype count = 0;
    one.probeProgram = parallel.probeProgram = idle + QStringLiteral("/.probe");
    const double idleOneMs = medianMs(1, [&] { count = LibraryScanner::scanBlocking(idle, one).size(); });
    const double idleParallelMs = medianMs(1, [&] { count = LibraryScanner::scanBlocking(idle, parallel).size(); });
    std::printf("new files (%lld, stand-in probe waiting 100 ms)\n", qint64(count));
    std::printf("  one at a time : %8.1f ms  %7.1f files/s\n", idleOneMs, count / (idleOneMs / 1000.0));
    std::printf("  parallel (%2d) : %8.1f ms  %7.1f files/s\n", cores, idleParallelMs, count / (idleParallelMs / 1000.0));
    std::printf("  speed-up %.2fx\n", idleOneMs / idleParallelMs);
}
