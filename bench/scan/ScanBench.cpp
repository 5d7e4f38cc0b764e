// Scan throughput: a first scan of 1,000 tagged files with our tag probe helper (one at a time
// and parallel) against one ffprobe per file and against minidlna on the same folder, and a
// rescan of an unchanged 20,000-file folder against listing the same tree.
// Fixtures are made once under $VIREO_BENCH_CACHE (default: bench-cache in the build folder) and reused.
#include "BenchArguments.h"
#include "BenchSupport.h"
#include "library/scan/LibraryOrder.h"
#include "library/scan/LibraryScanner.h"
#include "library/scan/TagReader.h"
#include "platform/ProcessRunner.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QFile>
#include <QRandomGenerator>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

using namespace vireo;

namespace {

// The three fixtures, tagged-1000, tree-20000 and idle-200, each get their own subfolder here, so
// one can be made again without touching the others.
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
    // The mark is set after the last file, so a tree left half built by an interrupted run does
    // not count as made and is filled in again.
    if (bench::isMade(root))
        return root;
    // 40 artists x 25 albums x 20 tracks gives 20,000 mp3 files. Each album has a single disc
    // folder, CD1 for even b and CD2 for odd b.
    for (int a = 0; a < 40; ++a) {
        for (int b = 0; b < 25; ++b) {
            const QString dir = root + QStringLiteral("/Artist %1/Album %2 (2004)/CD%3").arg(a).arg(b).arg(b % 2 + 1);
            QDir().mkpath(dir);
            for (int t = 0; t < 20; ++t) {
                // For t = 0 this gives "01 - Track 0.mp3". runRescanBench cuts the number and
                // title out of this name by fixed positions, and the year off the album folder's
                // name, so a change to either pattern must be made there too.
                QFile file(dir + QStringLiteral("/%1 - Track %2.mp3").arg(t + 1, 2, 10, QLatin1Char('0')).arg(t));
                file.open(QIODevice::WriteOnly);
            }
            // One file per disc folder that is not music: the listings visit it, but it gets no
            // saved track.
            QFile cover(dir + QStringLiteral("/cover.jpg"));
            cover.open(QIODevice::WriteOnly);
        }
    }
    bench::markMade(root);
    return root;
}

using bench::medianMs;

} // namespace

// The parts are defined below main, outside the unnamed namespaces, so main needs these
// declarations.
bool runProbeBench(int cores);
void runIdleProbeBench(int cores);
void runRescanBench();
void runSortBench();

int main(int argc, char** argv)
{
    QString only;
    // A value from parse means the program should end with that exit code; without one, the run
    // goes on. An empty word means that every part runs.
    if (const auto exit = bench::Arguments("bench_scan",
                                           "a first scan of 1,000 tagged files with the tag probe against ffprobe and\n"
                                           "minidlna, and a rescan of an unchanged 20,000-file folder")
                              .word(&only,
                                    {QStringLiteral("probe"), QStringLiteral("idle"), QStringLiteral("rescan"), QStringLiteral("sort")},
                                    "one part only (default: all)")
                              .parse(argc, argv))
        return *exit;
    QCoreApplication app(argc, argv);
    // Qt may fail to detect the number of threads, and the count is a factor in the speed-up goal,
    // so it is kept at 1 or more.
    const int cores = qMax(1, QThread::idealThreadCount());
    // This is the one part that can fail the program, and it does so when the tagged files could
    // not be made. A missed goal is printed and leaves the exit code at 0.
    if ((only.isEmpty() || only == QLatin1String("probe")) && !runProbeBench(cores))
        return 1;
    // Asking for "probe" runs this part as well, so the real probe's speed-up can be read beside
    // that of the waiting one. "idle" alone needs no tagged files.
    if (only.isEmpty() || only == QLatin1String("probe") || only == QLatin1String("idle"))
        runIdleProbeBench(cores);
    if (only.isEmpty() || only == QLatin1String("rescan"))
        runRescanBench();
    if (only.isEmpty() || only == QLatin1String("sort"))
        runSortBench();
    return 0;
}

// One first scan of the tagged folder by minidlna (`minidlnad -R`, private config, database and
// log folders), timed from its start until its log says the scan finished. Returns the files it
// counted and the time, or nothing when minidlna is not installed or does not finish.
namespace {

// The count is the one minidlna writes in its own log, not a count made here, so it can differ
// from the helper's.
struct PeerScan {
    qint64 files = 0;
    double ms = 0;
};
std::optional<PeerScan> minidlnaScan(const QString& folder)
{
    // /usr/sbin is often missing from an ordinary user's PATH, so the usual install place is tried
    // by its full path when the search finds nothing.
    const QString program = findProgram(QStringLiteral("minidlnad")).isEmpty()
        ? (QFileInfo(QStringLiteral("/usr/sbin/minidlnad")).isExecutable() ? QStringLiteral("/usr/sbin/minidlnad")
                                                                          : QString())
        : findProgram(QStringLiteral("minidlnad"));
    if (program.isEmpty())
        return std::nullopt;
    // Deleted with all its contents on return. The process is declared later and so destroyed
    // earlier, which means the folder outlives it on every return path.
    QTemporaryDir work;
    if (!work.isValid())
        return std::nullopt;
    QDir().mkpath(work.filePath(QStringLiteral("db")));
    QDir().mkpath(work.filePath(QStringLiteral("log")));
    quint16 port = 0;
    {
        // Port 0 lets the system pick a free port. The listener closes at the end of this block,
        // which leaves the port for minidlna to bind.
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0))
            return std::nullopt;
        port = probe.serverPort(); // free a moment ago; minidlna only needs it for HTTP
    }
    const QString config = work.filePath(QStringLiteral("minidlna.conf"));
    {
        // The block closes the file, and so writes out its buffer, before minidlna is started and
        // reads it.
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return std::nullopt;
        // Type A limits the folder to audio. The scanner logs at info while the rest stay at warn,
        // because the loop below waits for the scanner's finishing line and would run into its
        // time limit without it.
        file.write(QStringLiteral("media_dir=A,%1\ndb_dir=%2\nlog_dir=%3\nport=%4\nnetwork_interface=lo\ninotify=no\n"
                                  "log_level=general,artwork,database,inotify,metadata,http,ssdp,tivo=warn,scanner=info\n")
                       .arg(folder, work.filePath(QStringLiteral("db")), work.filePath(QStringLiteral("log")))
                       .arg(port)
                       .toUtf8());
    }
    const QString log = work.filePath(QStringLiteral("log/minidlna.log"));
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer timer;
    // Started before the process, so minidlna's own start-up and the making of its database count
    // as part of its scan.
    timer.start();
    // -R rebuilds the database and -S keeps minidlna in the foreground. If it went into the
    // background, the process watched here would end at once, and the loop and the kill below
    // would miss the real one.
    process.start(program, {QStringLiteral("-f"), config, QStringLiteral("-P"), work.filePath(QStringLiteral("pid")),
                            QStringLiteral("-R"), QStringLiteral("-S")});
    if (!process.waitForStarted(5000))
        return std::nullopt;
    // A line such as "Scanning /music finished (1000 files)" matches and captures 1000.
    static const QRegularExpression finished(QStringLiteral("Scanning .* finished \\((\\d+) files\\)"));
    std::optional<PeerScan> result;
    // Ends after five minutes or when minidlna exits, in both cases without a result; the caller
    // then prints the comparison as not measured.
    while (timer.elapsed() < 300000 && process.state() == QProcess::Running) {
        // The log does not exist until minidlna creates it, so a failed open just means another
        // try. The file is read from its start each time, so a line caught half written is seen
        // whole on a later pass.
        QFile file(log);
        if (file.open(QIODevice::ReadOnly)) {
            const QRegularExpressionMatch match = finished.match(QString::fromUtf8(file.readAll()));
            if (match.hasMatch()) {
                result = PeerScan{match.captured(1).toLongLong(), timer.nsecsElapsed() / 1e6};
                break;
            }
        }
        // The pause keeps the polling from taking much processor from the scan being timed, at the
        // cost of noticing the end about 2 ms late.
        QThread::usleep(2000);
    }
    // minidlna would go on serving after its scan, so it is stopped whether or not a result came.
    // Waiting for its end lets the work folder be removed afterwards.
    process.kill();
    process.waitForFinished(5000);
    return result;
}

} // namespace

// Returns false just for missing fixtures. Missed goals and an absent minidlna are printed and
// still count as a completed run.
bool runProbeBench(int cores)
{
    const QString tagged = taggedLibrary();
    if (tagged.isEmpty())
        return false;
    const QString helper = QStringLiteral(VIREO_TAGPROBE_PATH);
    // The limit on concurrent reads stays at the scanner's default here; the cores parameter is
    // used for the labels and the goal and does not set it.
    LibraryScanner::ScanOptions parallel;
    parallel.probeHelper = helper;
    LibraryScanner::ScanOptions one = parallel;
    one.maxConcurrentReads = 1;
    LibraryScanner::ScanOptions perFile;
    perFile.probeProgram = locateFFProbe();
    // Each scan of the whole folder overwrites this, and the rates below use what the last one
    // left. That works because all of them scan the same files.
    qsizetype count = 0;
    // The first scan in this process also loads the helper's template once; later scans start
    // their helpers as forks of it, as every later scan of the app does.
    const double coldMs = medianMs(1, [&] { count = LibraryScanner::scanBlocking(tagged, parallel).size(); });
    const double parallelMs = medianMs(3, [&] { count = LibraryScanner::scanBlocking(tagged, parallel).size(); });
    const double oneMs = medianMs(1, [&] { count = LibraryScanner::scanBlocking(tagged, one).size(); });
    // One ffprobe per file is slow: its rate is taken on the first 100 files (all four formats).
    qsizetype perFileCount = 0;
    // One artist's folder holds 10 albums of 10 tracks. As this scan covers fewer files than the
    // others, it is compared by files per second and not by time.
    const QString perFileFolder = tagged + QStringLiteral("/Artist 0");
    const double perFileMs =
        medianMs(1, [&] { perFileCount = LibraryScanner::scanBlocking(perFileFolder, perFile).size(); });
    // Files divided by seconds: 1,000 files in 2,000 ms are 500 files/s.
    const double oneRate = count / (oneMs / 1000.0);
    const double parallelRate = count / (parallelMs / 1000.0);
    const double perFileRate = perFileCount / (perFileMs / 1000.0);
    // Other work on the machine shifts every number below, so the load is printed with them, or
    // "?" where it cannot be read.
    QFile loadAverage(QStringLiteral("/proc/loadavg"));
    const QByteArray load = loadAverage.open(QIODevice::ReadOnly) ? loadAverage.readAll().trimmed() : QByteArray("?");
    std::printf("first scan of new files (%lld tagged; load average %s)\n", qint64(count), load.constData());
    std::printf("  helper, first in the process (%2d): %8.1f ms  %7.1f files/s (loads the template)\n", cores, coldMs,
                count / (coldMs / 1000.0));
    std::printf("  tag probe helper, one at a time : %8.1f ms  %7.1f files/s\n", oneMs, oneRate);
    std::printf("  tag probe helper, parallel (%2d) : %8.1f ms  %7.1f files/s\n", cores, parallelMs, parallelRate);
    std::printf("  one ffprobe per file (%2d)       : %8.1f ms  %7.1f files/s (%lld files)\n", cores, perFileMs,
                perFileRate, qint64(perFileCount));
    // The goal grows with the machine: with 8 cores the parallel scan must reach 5.60 times the
    // rate of the single one.
    std::printf("  speed-up %.2fx with %d cores; goal >= %.2fx: %s\n", parallelRate / oneRate, cores, 0.7 * cores,
                parallelRate / oneRate >= 0.7 * cores ? "met" : "NOT met");
    std::printf("  helper / one ffprobe per file %.1fx; goal >= 20x: %s\n", parallelRate / perFileRate,
                parallelRate >= 20 * perFileRate ? "met" : "NOT met");
    if (const std::optional<PeerScan> peer = minidlnaScan(tagged)) {
        // The time ratio printed below is the inverse ratio of the rates. With minidlna at 250
        // files/s and the helper at 500, it is 250 / 500 = 0.50x, which just meets the goal.
        const double peerRate = peer->files / (peer->ms / 1000.0);
        std::printf("  minidlna (minidlnad -R)         : %8.1f ms  %7.1f files/s (%lld files)\n", peer->ms, peerRate,
                    peer->files);
        // As the app's first scan against minidlna's whole scan: at most half its time at 1,000 files.
        std::printf("  helper scan / minidlna's whole scan %.2fx of its time; goal <= 0.5x (at 1,000 files): %s\n",
                    peerRate / parallelRate, parallelRate >= 2 * peerRate ? "met" : "NOT met");
    } else {
        std::printf("  minidlna: not installed or did not finish; goal <= 0.5x minidlna's time: not measured\n");
    }
    return true;
}

// Saved tracks are built in memory from the tree's file names, without a database, so the timing
// covers the scan and not the loading of a library.
void runRescanBench()
{
    const QString tree = largeTree();
    LibraryScanner::ScanOptions rescan;
    rescan.probeProgram = QStringLiteral("/nonexistent/ffprobe"); // nothing may be read
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree.toStdString())) {
        // Folders and cover.jpg files are passed over, which leaves one saved track for each of
        // the 20,000 mp3 files.
        if (!entry.is_regular_file() || entry.path().extension() != ".mp3")
            continue;
        const QString path = QString::fromStdString(entry.path().string());
        // Saved values as a first scan would have left them.
        const auto albumDir = entry.path().parent_path().parent_path();
        // The album folder is two levels above the file, as the disc folder lies between them.
        // From the stem "01 - Track 0", mid(5) gives "Track 0" and left(2) gives track number 1.
        const QString stem = QString::fromStdString(entry.path().stem().string());
        LocalTrack track;
        track.url = path;
        track.title = stem.mid(5);
        track.artist = QString::fromStdString(albumDir.parent_path().filename().string());
        // Drops the seven characters of " (2004)", so "Album 3 (2004)" becomes "Album 3"; the year
        // is stored separately below.
        track.album = QString::fromStdString(albumDir.filename().string()).chopped(7);
        track.trackNumber = stem.left(2).toLongLong();
        track.albumYear = 2004;
        track.fileExtension = QStringLiteral("MP3");
        // Size and duration are invented and the same for every track; the files on disk are
        // empty.
        track.fileSize = 4000000;
        track.durationSeconds = 240;
        rescan.existingTracksByPath.insert(path, track);
    }
    // Set back to zero in each pass, so it holds one pass's count. It includes folders and covers
    // and is therefore larger than the number of saved tracks.
    qsizetype listed = 0;
    auto listTree = [&] {
        listed = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(tree.toStdString())) {
            (void)entry;
            ++listed;
        }
    };
    auto listWithQt = [&] {
        // Both files and folders are asked for, without "." and "..", so that this walk visits
        // what the std::filesystem one does.
        QDirIterator it(tree, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext())
            it.next();
    };
    qsizetype rescanned = 0;
    auto rescanTree = [&] { rescanned = LibraryScanner::scanBlocking(tree, rescan).size(); };
    // Warm the caches once, then time listing and rescan back to back in each round, so a load
    // change on a shared machine weighs on both sides of the ratio alike.
    listTree();
    rescanTree();
    // An odd number, so the median is a round that was really measured: index 5 of 11 sorted
    // values.
    constexpr int kRounds = 11;
    std::vector<double> listTimes;
    std::vector<double> qdirTimes;
    std::vector<double> rescanTimes;
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
        // medianMs with one run is a plain single timing; the medians are taken over the rounds
        // afterwards.
        listTimes.push_back(medianMs(1, listTree));
        qdirTimes.push_back(medianMs(1, listWithQt));
        rescanTimes.push_back(medianMs(1, rescanTree));
        ratios.push_back(rescanTimes.back() / listTimes.back());
    }
    // Takes its list by value, so sorting leaves the caller's rounds in order. The list must not
    // be empty.
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    const double listMs = median(listTimes);
    const double qdirMs = median(qdirTimes);
    const double rescanMs = median(rescanTimes);
    // This can differ from the ratio of the medians. Listings of 10, 20 and 30 ms with rescans of
    // 20, 60 and 60 ms have ratios 2, 3 and 2, median 2, while the medians give 60 / 20 = 3. The
    // goal is judged by the first.
    const double ratio = median(ratios);
    QFile loadAverage(QStringLiteral("/proc/loadavg"));
    const QByteArray load = loadAverage.open(QIODevice::ReadOnly) ? loadAverage.readAll().trimmed() : QByteArray("?");
    std::printf("rescan of an unchanged folder (%lld saved tracks, %lld entries; %d rounds, medians; load average %s)\n",
                qint64(rescanned), qint64(listed), kRounds, load.constData());
    std::printf("  listing the tree (std::filesystem) : %7.1f ms\n", listMs);
    std::printf("  listing the tree (QDirIterator)    : %7.1f ms\n", qdirMs);
    std::printf("  rescan (saved tracks reused)       : %7.1f ms\n", rescanMs);
    std::printf("  rescan / listing %.2fx (median of the rounds' ratios; %.2fx from the medians); goal <= 3x: %s\n",
                ratio, rescanMs / listMs, ratio <= 3 ? "met" : "NOT met");
}

// Library order of 50,000 tracks: the keyed sort against a stable sort with the plain comparison.
void runSortBench()
{
    QList<LocalTrack> tracks;
    // The fixed seed gives the same tracks on every run, so timings can be compared. Adding,
    // removing or moving a draw in the loop changes the tracks that follow.
    QRandomGenerator random(7);
    for (int i = 0; i < 50000; ++i) {
        const int artist = int(random.bounded(1500));
        // Four album numbers belong to each artist, with no overlap: artist 10 has albums 40 to
        // 43.
        const int album = artist * 4 + int(random.bounded(4));
        LocalTrack t;
        t.url = QStringLiteral("/Music/Artist %1/Album %2/%3.mp3").arg(artist).arg(album).arg(i);
        t.artist = (artist % 3 == 0 ? QStringLiteral("The Artist ") : QStringLiteral("Artist ")) + QString::number(artist);
        t.album = QStringLiteral("Album Ümlaut %1").arg(album);
        t.title = QStringLiteral("Song %1 of the year").arg(random.bounded(100000));
        // About a quarter of the tracks keep no track number, and about half no disc number, so
        // the sort also has to place tracks with missing values. The upper bounds are exclusive:
        // tracks run from 1 to 19, discs from 1 to 2.
        if (random.bounded(4) != 0)
            t.trackNumber = random.bounded(1, 20);
        if (random.bounded(2) == 0)
            t.discNumber = random.bounded(1, 3);
        // The disc folder is drawn apart from the disc number, so the two may disagree.
        t.folder = QStringLiteral("Artist %1/Album %2/CD%3").arg(artist).arg(album).arg(random.bounded(1, 3));
        tracks << t;
    }
    QList<LocalTrack> keyed;
    // Each run starts again from the unsorted list; without that, the later four would time the
    // sorting of a sorted list. The list's data is copied when the sort first writes to it, so
    // both timings include one copy.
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
    // The plain sort serves as the reference and leaves ties in their input order, so the keyed
    // sort must settle ties the same way. A "NO" does not change the exit code.
    std::printf("  same order: %s\n", keyed == plain ? "yes" : "NO");
}

void runIdleProbeBench(int cores)
{
    // Tag reads with a stand-in probe that only waits: the reader's own scaling, apart from how
    // much CPU the real probe finds free on this machine.
    const QString idle = cacheDir() + QStringLiteral("/idle-200");
    if (!bench::isMade(idle)) {
        QDir().mkpath(idle);
        for (int i = 0; i < 200; ++i) {
            QFile file(idle + QStringLiteral("/%1.mp3").arg(i, 3, 10, QLatin1Char('0')));
            file.open(QIODevice::WriteOnly);
        }
        QFile script(idle + QStringLiteral("/.probe"));
        script.open(QIODevice::WriteOnly);
        // The script ignores its arguments and answers in ffprobe's JSON form, with no streams and
        // a duration of one second. At 0.1 s each, 200 files take at least 20 s one at a time, and
        // ideally 2.5 s with eight at once.
        script.write("#!/bin/sh\nsleep 0.1\necho '{\"streams\":[],\"format\":{\"duration\":\"1\"}}'\n");
        // Closed first, so that the whole script is on disk and no longer open for writing when it
        // is run.
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        bench::markMade(idle);
    }
    LibraryScanner::ScanOptions one;
    one.maxConcurrentReads = 1;
    LibraryScanner::ScanOptions parallel;
    qsizetype count = 0;
    // Both scans run the same script, so they differ just in how many reads may go on at once.
    one.probeProgram = parallel.probeProgram = idle + QStringLiteral("/.probe");
    const double idleOneMs = medianMs(1, [&] { count = LibraryScanner::scanBlocking(idle, one).size(); });
    const double idleParallelMs = medianMs(1, [&] { count = LibraryScanner::scanBlocking(idle, parallel).size(); });
    std::printf("new files (%lld, stand-in probe waiting 100 ms)\n", qint64(count));
    std::printf("  one at a time : %8.1f ms  %7.1f files/s\n", idleOneMs, count / (idleOneMs / 1000.0));
    std::printf("  parallel (%2d) : %8.1f ms  %7.1f files/s\n", cores, idleParallelMs, count / (idleParallelMs / 1000.0));
    // The times can be divided directly because both scans cover the same folder.
    std::printf("  speed-up %.2fx\n", idleOneMs / idleParallelMs);
}
