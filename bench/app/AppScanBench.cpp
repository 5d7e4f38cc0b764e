// A new user's first scan in the real `vireo`: started from the scan button under an Xvfb and a
// D-Bus session of its own, driven through the test driver, with every web service on a loopback
// stand-in that answers after 50 ms (MusicBrainz keeps its one-request-a-second spacing). The
// stand-in knows the made folder: it matches every album on iTunes and MusicBrainz and every song
// as a MusicBrainz recording, and hands out pictures of each album's own (the tracks of an album
// share them); with --web-fail it fails one request in --fail-one-in as asked. The
// files are a folder given with --music, or copies of tones made by ffmpeg in four formats (albums
// of mixed formats on two discs, untagged albums named only by their folders and files, albums in
// disc folders, plain albums), a third of them with an embedded cover of 300 to 1,000 px and one in
// fifty with one of 2,500 px (about 4.5 MB), made once and kept. In the same run minidlna scans the
// same files. Prints, beside their goals, as medians of --runs runs:
//   - scan button -> the first artist row of the new library on the browser page (goal <= 1 s:
//     a first scan shows what it has read as it reads);
//   - scan button -> every file read and shown (the scan's local steps), against minidlna's whole
//     scan (goal <= 0.5 x at 1,000 files, <= 0.25 x at 10,000);
//   - the processor time of the app and its helpers over the whole offline scan, against
//     minidlna's over its whole scan (goal <= 1.0 x), each in a process session of its own;
//   - the GUI thread's largest gap during the whole scan, look-ups included (goal: at most 50 ms
//     more than the lone thread's largest hold measured in the same run, beside 24 busy loops
//     started together in one session of their own, at 1,000 and 10,000 files);
//   - the peak memory of the app and its tag reading helpers over the whole run, each page
//     counted once however many of them map it (goal <= 280 MiB at 10,000 files; where the
//     page frames cannot be read, not being root, the helpers' proportional shares instead);
//   - its resident memory at rest after the scan (goal <= 1.0 x --peer-rest-mib);
//   - relaunched on the library a scan saved, its resident and proportional memory at rest
//     (goal <= 199 MiB resident at 10,000 files, the peer player's figure on the same folder);
//   - web requests per service beside albums and tracks (album-level: at most one per album),
//     picture downloads against the distinct pictures handed out, the artwork cache's files and
//     bytes on disk (a file linked under many names counted once), and the time to look-ups done;
//   - offline (web services on a closed loopback port): the whole scan against its local steps
//     (goal <= 1.5 x).
// The scan button is pressed as soon as it is shown and enabled, when a user could press it. The
// clock stops at the first frame swapped to the screen that shows an artist row of the folder.
// Runs of minidlna and of the offline scan alternate, so a machine whose load swings weighs on both
// alike. Peak memory counts the app and its tag reading helpers together.
// Options: bench_app_scan --help.
// Fixtures are kept under $VIREO_BENCH_CACHE (default: bench-cache in the build folder);
// $VIREO_BENCH_APP runs another build's `vireo` in place of this one's; $VIREO_BENCH_LOG_DIR keeps
// each run's app log there; $VIREO_BENCH_KEEP_HOME keeps the app's folders.
#include "BenchArguments.h"
#include "BenchSupport.h"
#include "AppDriver.h"
#include "PrivateSessionBus.h"
#include "RealAppEnvironment.h"
#include "XServer.h"
#include "fakeweb/FakeWebServer.h"
#include "library/scan/LibraryScanner.h"
#include "platform/ThreadLatency.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QMap>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QUrlQuery>
#include <QtConcurrent/QtConcurrentMap>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <unordered_set>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <cstdio>
#include <functional>
#include <numeric>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

using namespace vireo;
using bench::Driver;
using test::stopProcess;
using test::XServer;

namespace {

constexpr int kPollMs = 40;
constexpr qint64 kDistinctNearKiB = 24 * 1024;
constexpr double kGapGoalMs = 50;
// Memory at 10,000 files: the peak of a first scan, and at rest once relaunched on its library
// (the peer player's resident size on the same folder).
constexpr double kPeakGoalMiB = 280;
constexpr double kRelaunchRestGoalMiB = 199;

struct Options {
    int files = 1000;
    QString music; // a folder to scan instead of the made one
    int hogs = 0;
    QString hogsIn = QStringLiteral("each"); // each, one or same: see Hogs
    int floorSeconds = 10;
    int quietMs = 5000;
    QString busyProperty = QStringLiteral("isLookingUp");
    int runs = 1;
    bool online = true;
    bool offline = true;
    bool minidlna = true;
    bool scanAtOnce = false;
    int webDelayMs = 50;
    QString webFail; // "", "503", "429" or "timeout"
    int failOneIn = 3;
    bool failPicturesOnly = false;
    int retryAfterS = 20;
    double peerRestMiB = 234;
    int relaunches = 3;
};

double clockMs(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double seconds(qint64 ms)
{
    return double(ms) / 1000.0;
}

const char* verdict(bool met)
{
    return met ? "met" : "NOT met";
}

void sleepInLoop(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
}

// ---------------------------------------------------------------- fixtures

struct Format {
    QString extension;
    QString codec;
};

const QList<Format>& formats()
{
    static const QList<Format> list{{"mp3", "libmp3lame"}, {"flac", "flac"}, {"m4a", "aac"}, {"ogg", "libvorbis"}};
    return list;
}

QString artistName(int index)
{
    return QStringLiteral("Artist %1").arg(index);
}

// What an album of the fixture is like, by its index (in turn).
enum class AlbumKind {
    TaggedMp3,     // mp3, tagged
    MixedTwoDiscs, // formats mixed within the album, discs 1 and 2 in the tags
    Untagged,      // no tags at all: names from "Artist n/Album m (2004)/NN - Song i.ext"
    DiscFolders,   // tagged without disc numbers, in "CD1" and "CD2" folders
    Plain,         // one format, tagged
};
constexpr int kAlbumKinds = 5;

AlbumKind albumKind(int album)
{
    return AlbumKind(album % kAlbumKinds);
}

// The embedded front cover of a file by its index, its width in px (0: none): one in fifty a
// large one, else every third file one of the usual sizes in turn. Covers are JPEGs of noise, so
// they are as large as detailed pictures of their size.
constexpr int kLargeCover = 2500;
int coverOf(int file)
{
    static const int usual[] = {300, 500, 700, 1000};
    if (file % 50 == 25)
        return kLargeCover;
    return file % 3 == 0 ? usual[(file / 3) % 4] : 0;
}
const QList<int>& coverSizes()
{
    static const QList<int> sizes{0, 300, 500, 700, 1000, kLargeCover};
    return sizes;
}

// The tone of a format carrying a cover of this size (0: none); ogg carries none.
QString toneName(const QString& extension, int cover)
{
    return QStringLiteral("tone.%1.%2").arg(cover).arg(extension);
}

// count files in albums of 10 and artists of 10 albums, the albums of the five kinds above in
// turn, covers as coverOf says (a covered ogg file is a flac one). The covers and the tones are
// made by ffmpeg in parallel, each file is a copy of its tone, tagged unless its album is
// untagged; made once, a folder with its marker is reused.
QString makeMusic(int count)
{
    const QString root = bench::cacheDir(QStringLiteral("vireo-bench")) + QStringLiteral("/app-scan-covers/%1").arg(count);
    const QString music = root + QStringLiteral("/music");
    if (bench::isMade(root))
        return music;
    const QString parts = root + QStringLiteral("/parts");
    QDir().mkpath(parts);
    std::atomic<bool> ok = true;
    QtConcurrent::blockingMap(coverSizes(), [&](int size) {
        if (size == 0)
            return;
        const QString noise = QStringLiteral("noise=alls=%1:allf=u,format=yuvj420p").arg(size == kLargeCover ? 60 : 30);
        if (!bench::runFfmpeg({"-f", "lavfi", "-i", QStringLiteral("color=c=teal:s=%1x%1").arg(size), "-vf", noise,
                               "-frames:v", "1", "-q:v", "2", parts + QStringLiteral("/cover%1.jpg").arg(size)}))
            ok = false;
    });
    if (!ok)
        return {};
    QList<QPair<Format, int>> tones;
    for (const Format& f : formats()) {
        for (int size : coverSizes()) {
            if (size == 0 || f.extension != QLatin1String("ogg"))
                tones.append({f, size});
        }
    }
    QtConcurrent::blockingMap(tones, [&](const QPair<Format, int>& tone) {
        const Format& f = tone.first;
        QStringList args{"-f", "lavfi", "-i", "sine=frequency=440:duration=2"};
        if (tone.second > 0) {
            args << "-i" << parts + QStringLiteral("/cover%1.jpg").arg(tone.second) << "-map" << "0" << "-map" << "1"
                 << "-c:v" << "copy";
            if (f.extension == QLatin1String("mp3"))
                args << "-id3v2_version" << "3" << "-metadata:s:v" << "comment=Cover (front)";
            else
                args << "-disposition:v" << "attached_pic";
        }
        args << "-c:a" << f.codec << parts + QLatin1Char('/') + toneName(f.extension, tone.second);
        if (!bench::runFfmpeg(args))
            ok = false;
    });
    if (!ok)
        return {};
    std::vector<int> indexes(count);
    std::iota(indexes.begin(), indexes.end(), 0);
    std::atomic<int> failed = 0;
    QtConcurrent::blockingMap(indexes, [&](int i) {
        const int album = i / 10;
        const int track = i % 10; // 0-based within the album
        const AlbumKind kind = albumKind(album);
        QString ext = formats()[album % formats().size()].extension;
        if (kind == AlbumKind::TaggedMp3)
            ext = QStringLiteral("mp3");
        else if (kind == AlbumKind::MixedTwoDiscs)
            ext = formats()[track % formats().size()].extension;
        else if (kind == AlbumKind::Plain && ext == QLatin1String("mp3"))
            ext = QStringLiteral("flac");
        const int cover = coverOf(i);
        if (cover > 0 && ext == QLatin1String("ogg"))
            ext = QStringLiteral("flac");
        const QString albumName = QStringLiteral("Album %1").arg(album);
        QString dir = music + QLatin1Char('/') + artistName(album / 10) + QLatin1Char('/') + albumName;
        if (kind == AlbumKind::Untagged)
            dir += QStringLiteral(" (2004)");
        int number = track + 1;
        int disc = 0;
        if (kind == AlbumKind::MixedTwoDiscs || kind == AlbumKind::DiscFolders) {
            disc = track / 5 + 1;
            number = track % 5 + 1;
        }
        if (kind == AlbumKind::DiscFolders)
            dir += QStringLiteral("/CD%1").arg(disc);
        QDir().mkpath(dir);
        const QString out = dir + QStringLiteral("/%1 - Song %2.%3").arg(number, 2, 10, QLatin1Char('0')).arg(i).arg(ext);
        const QString tone = parts + QLatin1Char('/') + toneName(ext, cover);
        if (kind == AlbumKind::Untagged) {
            QFile::remove(out);
            if (!QFile::copy(tone, out))
                ++failed;
            return;
        }
        QList<QPair<QString, QString>> tags{{"TITLE", QStringLiteral("Song %1").arg(i)},
                                            {"ARTIST", artistName(album / 10)},
                                            {"ALBUM", albumName},
                                            {"TRACKNUMBER", QString::number(number)}};
        if (kind == AlbumKind::MixedTwoDiscs)
            tags.append({"DISCNUMBER", QStringLiteral("%1/2").arg(disc)});
        if (!bench::taggedCopy(tone, out, tags))
            ++failed;
    });
    if (failed > 0) {
        std::fprintf(stderr, "could not make %d files\n", failed.load());
        return {};
    }
    bench::markMade(root);
    return music;
}

// Reads every file once so no scanner pays for a cold page cache.
void warmPageCache(const QString& music)
{
    QDirIterator it(music, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            file.readAll();
    }
}

// ---------------------------------------------------------------- web stand-in

// The web services for the made folder, where "Artist a" has "Album m" (a = m / 10) and "Album m"
// the songs "Song i" (m = i / 10): iTunes and MusicBrainz find every album, MusicBrainz every song
// as a recording on its album, and each album has pictures of its own on iTunes ("/img/album-m/...")
// and the Cover Art Archive ("/release/bench-m/front-N"). Failures come as Options asks.
class WebStandIn {
public:
    WebStandIn(const Options& options, QString base) : m_options(options), m_base(std::move(base)) {}

    static bool isPicture(const QByteArray& path) { return path.startsWith("/img/") || path.startsWith("/release/"); }

    std::optional<test::FakeResponse> answer(const test::RecordedRequest& r)
    {
        const int n = ++m_asked;
        if (!m_options.webFail.isEmpty() && (!m_options.failPicturesOnly || isPicture(r.path)) && n % m_options.failOneIn == 0)
            return failure();
        return reply(r).delayed(m_options.webDelayMs);
    }

    // Picture addresses answered with a picture.
    int distinctPictures() const
    {
        QMutexLocker lock(&m_mutex);
        return int(m_pictures.size());
    }
    QString failureText() const
    {
        if (m_options.webFail.isEmpty())
            return QStringLiteral("no failures");
        return QStringLiteral("one %1 in %2 %3")
            .arg(m_options.webFail == QLatin1String("429") ? QStringLiteral("429 (Retry-After: %1)").arg(m_options.retryAfterS)
                                                           : m_options.webFail)
            .arg(m_options.failOneIn)
            .arg(m_options.failPicturesOnly ? QStringLiteral("picture downloads") : QStringLiteral("requests"));
    }

private:
    test::FakeResponse failure() const
    {
        if (m_options.webFail == QLatin1String("timeout"))
            return test::FakeResponse::statusOnly(504).delayed(60000); // past every time-out of the app
        test::FakeResponse failed = test::FakeResponse::statusOnly(m_options.webFail.toInt());
        if (m_options.webFail == QLatin1String("429"))
            failed.headers.append({"Retry-After", QByteArray::number(m_options.retryAfterS)});
        return failed.delayed(m_options.webDelayMs);
    }

    static int number(const QString& text, const char* word)
    {
        const QRegularExpression pattern(QString::fromLatin1(word) + QStringLiteral(" (\\d+)"));
        const auto match = pattern.match(text);
        return match.hasMatch() ? match.captured(1).toInt() : -1;
    }

    static QJsonObject release(int album)
    {
        return QJsonObject{{"id", QStringLiteral("bench-%1").arg(album)},
                           {"title", QStringLiteral("Album %1").arg(album)},
                           {"date", "2004-05-01"},
                           {"artist-credit", QJsonArray{QJsonObject{{"name", artistName(album / 10)}}}}};
    }

    static QByteArray json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

    test::FakeResponse reply(const test::RecordedRequest& r)
    {
        const QString path = QString::fromUtf8(r.path);
        if (path == QLatin1String("/search")) {
            const QString term = r.queryValue(QStringLiteral("term"));
            const int album = number(term, "Album");
            QJsonArray results;
            if (album >= 0) {
                results.append(QJsonObject{{"artistName", artistName(album / 10)},
                                           {"collectionName", QStringLiteral("Album %1").arg(album)},
                                           {"artworkUrl100", m_base + QStringLiteral("/img/album-%1/100x100bb.png").arg(album)},
                                           {"releaseDate", "2004-05-01T07:00:00Z"}});
            }
            return test::FakeResponse::json(json({{"resultCount", results.size()}, {"results", results}}));
        }
        if (path.startsWith(QLatin1String("/ws/2/release"))) {
            const int album = number(r.queryValue(QStringLiteral("query")), "Album");
            QJsonArray releases;
            if (album >= 0)
                releases.append(release(album));
            return test::FakeResponse::json(json({{"releases", releases}}));
        }
        if (path.startsWith(QLatin1String("/ws/2/recording"))) {
            const int song = number(r.queryValue(QStringLiteral("query")), "Song");
            QJsonArray recordings;
            if (song >= 0) {
                recordings.append(QJsonObject{{"title", QStringLiteral("Song %1").arg(song)},
                                              {"artist-credit", QJsonArray{QJsonObject{{"name", artistName(song / 100)}}}},
                                              {"releases", QJsonArray{release(song / 10)}}});
            }
            return test::FakeResponse::json(json({{"recordings", recordings}}));
        }
        if (isPicture(r.path)) {
            // A picture of its own per address, about as large as real ones of its size.
            qsizetype size = 20000;
            if (path.contains(QLatin1String("1200")))
                size = 150000;
            else if (path.contains(QLatin1String("500")))
                size = 40000;
            else if (path.contains(QLatin1String("250")))
                size = 12000;
            QByteArray body = QByteArray("\x89PNG\r\n\x1A\n", 8) + QByteArray("\0\0\0\rIHDR", 8) + r.path;
            body.append(QByteArray(size - body.size(), char('a' + qHash(r.path) % 26)));
            {
                QMutexLocker lock(&m_mutex);
                m_pictures.insert(path);
            }
            return test::FakeResponse::bytes(body, "image/png");
        }
        if (path.startsWith(QLatin1String("/ws/2/")))
            return test::FakeResponse::json(R"({"releases":[],"recordings":[],"release-groups":[]})");
        return test::FakeResponse::statusOnly(404);
    }

    const Options m_options;
    const QString m_base;
    std::atomic<int> m_asked = 0;
    mutable QMutex m_mutex;
    QSet<QString> m_pictures;
};

// ---------------------------------------------------------------- child processes

// The app under test; $VIREO_BENCH_APP names another build's `vireo` (a before-and-after comparison).
QString vireoBinary()
{
    const QString other = qEnvironmentVariable("VIREO_BENCH_APP");
    return other.isEmpty() ? QStringLiteral(VIREO_BINARY) : other;
}

// A loopback port where nothing listens.
quint16 closedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 9;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// ---------------------------------------------------------------- minidlna

struct MinidlnaRun {
    qint64 scanMs = -1;
    double cpuMs = -1; // processor time of minidlna and its scanner from its start to the end of its scan
    int files = -1;
    QString note;
};

// minidlna's whole scan of the folder, from its start to its "finished" log line. It runs in a
// process session of its own (as Vireo does: the kernel shares the processor by session), in the
// foreground with a configuration and database of its own, in a network namespace of its own
// (loopback only) when unshare allows it, else bound to the loopback interface.
MinidlnaRun runMinidlna(const QString& music)
{
    MinidlnaRun run;
    const QString program = QStandardPaths::findExecutable(QStringLiteral("minidlnad"), {"/usr/sbin", "/usr/bin", "/sbin"});
    if (program.isEmpty()) {
        run.note = QStringLiteral("minidlnad not found (tools/install-deps.sh installs it)");
        return run;
    }
    QTemporaryDir dir;
    const QString conf = dir.path() + QStringLiteral("/minidlna.conf");
    QFile file(conf);
    file.open(QIODevice::WriteOnly);
    file.write(QStringLiteral("media_dir=A,%1\ndb_dir=%2/db\nlog_dir=%2\nnetwork_interface=lo\nport=%3\n"
                              "inotify=no\nnotify_interval=900\nfriendly_name=vireo-bench\n")
                   .arg(music, dir.path())
                   .arg(closedPort())
                   .toUtf8());
    file.close();
    QStringList args{"-S", "-f", conf, "-P", dir.path() + "/minidlna.pid", "-R"};
    QString launcher = program;
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (!unshare.isEmpty() && QProcess::execute(unshare, {"-rn", "true"}) == 0) {
        args.prepend(program);
        args.prepend(QStringLiteral("-rn"));
        launcher = unshare;
        run.note = QStringLiteral("in a network namespace of its own");
    } else {
        run.note = QStringLiteral("on the loopback interface");
    }
    const QRegularExpression finished(QStringLiteral("Scanning .* finished \\((\\d+) files\\)"));
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(dir.path() + QStringLiteral("/stdout.txt"));
    process.setChildProcessModifier([] { ::setsid(); });
    QElapsedTimer clock;
    clock.start();
    process.start(launcher, args);
    if (!process.waitForStarted(10000)) {
        run.note = QStringLiteral("minidlnad did not start");
        return run;
    }
    bench::TreeCpuCounter cpu(process.processId());
    while (clock.elapsed() < 30 * 60 * 1000 && process.state() != QProcess::NotRunning) {
        cpu.sampleMs();
        QFile log(dir.path() + QStringLiteral("/minidlna.log"));
        if (log.open(QIODevice::ReadOnly)) {
            const auto match = finished.match(QString::fromUtf8(log.readAll()));
            if (match.hasMatch()) {
                run.scanMs = clock.elapsed();
                run.cpuMs = cpu.sampleMs();
                run.files = match.captured(1).toInt();
                break;
            }
        }
        QThread::msleep(10);
    }
    stopProcess(process);
    if (run.scanMs < 0) {
        QFile log(dir.path() + QStringLiteral("/minidlna.log"));
        log.open(QIODevice::ReadOnly);
        run.note = QStringLiteral("no finished scan in its log: ") + QString::fromUtf8(log.readAll().right(800));
    }
    return run;
}

// ---------------------------------------------------------------- vireo

bool waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        sleepInLoop(kPollMs);
    }
    return true;
}

struct VireoRun {
    QString error;
    qint64 artistRowMs = -1;  // scan button -> an artist row on the browser page
    qint64 localStepsMs = -1; // scan button -> the first web step, else the scan's end: every file read and shown
    qint64 wholeMs = -1;      // scan button -> the scan and its look-ups over
    double localCpuMs = -1;   // processor time of the app and its helpers over the local steps
    double wholeCpuMs = -1;   // the same over the whole scan
    qint64 gapMs = -1;
    qint64 gapAtMs = -1;
    int gapsOver50 = 0;
    double pauseMs = -1; // the longest a core stood still under a real-time thread; -1: not measured
    int pausesOver50 = 0;
    int publications = 0;
    qint64 peakKiB = -1;             // the app's peak resident memory
    qint64 peakWithHelpersKiB = -1;  // the most the app and its helpers held at once (resident, sampled)
    qint64 peakCountedKiB = -1;      // the same, each page counted once (else peakProportionalKiB)
    qint64 peakProportionalKiB = -1; // the app resident, the helpers' proportional shares added
    qint64 restKiB = -1;             // the app and its helpers once the whole scan has been quiet a while
    std::vector<qint64> relaunchRestKiB; // resident at rest after each relaunch on the saved library
    std::vector<qint64> relaunchPssKiB;  // the same, proportional
    std::vector<double> relaunchLoads;   // the load average as each was read
    int cacheFiles = 0;  // files named by keys in the artwork cache
    qint64 cacheBytes = 0; // bytes the artwork cache takes, a file linked under many names once
};

// Pauses the machine itself makes, which no program can avoid: one thread per core at a real-time
// priority sleeps 2 ms at a time, so nothing else on its core runs before it when it is due; a wake
// that comes late means the core itself stood still (a virtual machine's host taking it away).
// Needs the right to real-time priority (root or CAP_SYS_NICE); without it nothing is measured.
class CorePauses {
public:
    CorePauses()
    {
        const int cores = QThread::idealThreadCount();
        for (int core = 0; core < cores; ++core)
            m_threads.emplace_back([this, core] { watch(core); });
    }
    ~CorePauses()
    {
        m_stop = true;
        for (std::thread& t : m_threads)
            t.join();
    }
    // The longest pause since the last call and how many were over 50 ms; -1 when not permitted.
    std::pair<double, int> take()
    {
        if (m_refused)
            return {-1, 0};
        return {double(m_longestUs.exchange(0)) / 1000, m_over50.exchange(0)};
    }

private:
    void watch(int core)
    {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(core, &one);
        const sched_param lowestRealTime{1};
        if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0
            || pthread_setschedparam(pthread_self(), SCHED_FIFO, &lowestRealTime) != 0) {
            m_refused = true;
            return;
        }
        constexpr double kSleepMs = 2;
        while (!m_stop && !m_refused) {
            const double before = clockMs(CLOCK_MONOTONIC);
            ::usleep(useconds_t(kSleepMs * 1000));
            const auto lateUs = qint64((clockMs(CLOCK_MONOTONIC) - before - kSleepMs) * 1000);
            qint64 longest = m_longestUs;
            while (lateUs > longest && !m_longestUs.compare_exchange_weak(longest, lateUs)) {
            }
            if (lateUs > qint64(kGapGoalMs * 1000))
                ++m_over50;
        }
    }

    std::atomic_bool m_stop{false};
    std::atomic_bool m_refused{false};
    std::atomic<qint64> m_longestUs{0};
    std::atomic_int m_over50{0};
    std::vector<std::thread> m_threads;
};

// What the pauses of the machine itself were during a run, for the line of its gap.
QString pauseText(const VireoRun& run)
{
    if (run.pauseMs < 0)
        return QStringLiteral("; the machine's own pauses not measured (no real-time priority)");
    return QStringLiteral("; the machine itself paused a core for up to %1 ms (%2 times over 50 ms)")
        .arg(run.pauseMs, 0, 'f', 0)
        .arg(run.pausesOver50);
}

// The artwork cache under the app's data folder: its key files, and its bytes on disk with every
// file counted once however many names link to it.
void measureArtCache(const QString& data, VireoRun& run)
{
    QSet<QPair<quint64, quint64>> seen;
    QDirIterator it(data, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!path.contains(QLatin1String("/AlbumArtCache/")))
            continue;
        if (it.fileInfo().absolutePath().endsWith(QLatin1String("/AlbumArtCache")))
            ++run.cacheFiles;
        struct stat status;
        if (::stat(QFile::encodeName(path).constData(), &status) != 0)
            continue;
        const QPair<quint64, quint64> id{quint64(status.st_dev), quint64(status.st_ino)};
        if (!seen.contains(id)) {
            seen.insert(id);
            run.cacheBytes += status.st_size;
        }
    }
}

struct TreeMemory {
    qint64 residentKiB = 0;     // every process's resident memory, summed
    qint64 proportionalKiB = 0; // the app resident, each helper's proportional share added
    QList<qint64> pids;
};

// The proportional share of a process's memory (shared pages divided among their users), -1 when
// it cannot be read.
qint64 proportionalKiB(qint64 pid)
{
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!rollup.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& l : rollup.readAll().split('\n')) {
        if (l.startsWith("Pss:"))
            return l.mid(4).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// What a process and every process below it (the tag reading helpers) hold now.
TreeMemory treeMemory(qint64 root)
{
    TreeMemory memory;
    for (const auto& [pid, depth] : bench::processTree(root)) {
        const qint64 resident = std::max<qint64>(0, bench::processStatusKiB(pid, "VmRSS:"));
        memory.residentKiB += resident;
        // A helper's pages shared with the app or with the other helpers count in part: summed
        // over them, a page is counted about once.
        memory.proportionalKiB += depth == 0 ? resident : std::max<qint64>(0, proportionalKiB(pid));
        memory.pids.append(pid);
    }
    return memory;
}

// Set once the page frames were found unreadable: the peaks are then proportional.
bool g_framesUnreadable = false;

// The pages the processes hold, each counted once however many of them map it; -1 where the
// page frames cannot be read (only a privileged reader sees them in /proc/<pid>/pagemap).
qint64 distinctResidentKiB(const QList<qint64>& pids)
{
    constexpr quint64 kPresent = quint64(1) << 63;
    constexpr quint64 kFrame = (quint64(1) << 55) - 1;
    const qint64 page = ::sysconf(_SC_PAGESIZE);
    std::unordered_set<quint64> frames;
    frames.reserve(1 << 17);
    std::vector<quint64> entries;
    for (const qint64 pid : pids) {
        QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
        const int pagemap = ::open(QStringLiteral("/proc/%1/pagemap").arg(pid).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        if (!maps.open(QIODevice::ReadOnly) || pagemap < 0) {
            if (pagemap >= 0)
                ::close(pagemap);
            continue; // ended meanwhile
        }
        for (const QByteArray& line : maps.readAll().split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            const QList<QByteArray> range = fields.value(0).split('-');
            if (range.size() != 2 || fields.value(1).startsWith("---"))
                continue; // no page of a reservation is ever present
            const quint64 end = range[1].toULongLong(nullptr, 16) / page;
            constexpr quint64 kChunk = 1 << 16;
            for (quint64 at = range[0].toULongLong(nullptr, 16) / page; at < end; at += kChunk) {
                entries.resize(std::min(kChunk, end - at));
                const ssize_t got = ::pread(pagemap, entries.data(), entries.size() * sizeof(quint64), off_t(at * sizeof(quint64)));
                for (ssize_t i = 0; i < got / ssize_t(sizeof(quint64)); ++i) {
                    if (!(entries[i] & kPresent))
                        continue;
                    if (!(entries[i] & kFrame)) {
                        ::close(pagemap);
                        return -1;
                    }
                    frames.insert(entries[i] & kFrame);
                }
                if (got <= 0)
                    break;
            }
        }
        ::close(pagemap);
    }
    return qint64(frames.size()) * page / 1024;
}

// The progress texts of the scan's web steps.
bool isWebStep(const QString& message)
{
    return message.startsWith(QLatin1String("Enriching")) || message.startsWith(QLatin1String("Resolving album"))
        || message.startsWith(QLatin1String("Checking iTunes")) || message.contains(QLatin1String("look"), Qt::CaseInsensitive);
}

QString tail(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll().right(3000)) : QString();
}

double loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().split(' ').value(0).toDouble() : -1;
}

// The processor time a process has used (user and system), in ms; -1 when it cannot be read.
double processCpuMs(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // After the name in parentheses: state is the first field, utime the 12th, stime the 13th.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const double ticks = double(fields[11].toLongLong() + fields[12].toLongLong());
    return ticks * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

// The app started with env, its output written to log; stopped when this goes.
struct StartedApp {
    QProcess process;
    StartedApp(const QProcessEnvironment& env, const QString& log)
    {
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setStandardOutputFile(log);
        // A session of its own, as an app started from the desktop has.
        process.setChildProcessModifier([] { ::setsid(); });
        process.start(vireoBinary(), {});
    }
    ~StartedApp() { stopProcess(process); }
};

// A relaunch on the saved library, as a user starts the app again: no test driver, the window
// shown, the library published, then left alone until its resident size settles and it stops
// working (the freed heap goes back once it is at rest). Returns {resident, proportional} in KiB, -1 where not reached.
std::pair<qint64, qint64> relaunchAtRest(QProcessEnvironment env, const QString& log)
{
    env.remove(QStringLiteral("VIREO_TEST_DRIVER"));
    StartedApp started(env, log);
    QProcess& app = started.process;
    if (!app.waitForStarted(10000))
        return {-1, -1};
    const bool loaded = waitFor(
        [&] { return app.state() == QProcess::NotRunning || tail(log).contains(QLatin1String("Saved library loaded after")); },
        60000);
    if (!loaded || app.state() == QProcess::NotRunning) {
        std::fprintf(stderr, "the relaunch never published its library:\n%s\n", qPrintable(tail(log)));
        return {-1, -1};
    }
    // Settled: a few seconds for what follows the first frame, then no change over 2 MiB in 3 s
    // while the app worked less than 5% of a core. On a loaded machine the look-ups after the load
    // can work for seconds with a steady size, and the pages they free go back only after them.
    sleepInLoop(5000);
    qint64 last = bench::processStatusKiB(app.processId(), "VmRSS:");
    double lastCpuMs = processCpuMs(app.processId());
    for (int i = 0; i < 20; ++i) {
        sleepInLoop(3000);
        const qint64 now = bench::processStatusKiB(app.processId(), "VmRSS:");
        const double cpuMs = processCpuMs(app.processId());
        const bool settled = std::abs(now - last) < 2048 && lastCpuMs >= 0 && cpuMs - lastCpuMs < 150;
        last = now;
        lastCpuMs = cpuMs;
        if (settled)
            break;
    }
    return {last, proportionalKiB(app.processId())};
}

// artistNames: the artists of the folder, as the sidebar names them.
VireoRun runVireo(const QString& music, const QString& webBase, const QStringList& artistNames, const Options& options,
                  const test::FakeWebServer* web)
{
    VireoRun run;
    QTemporaryDir root;
    // $VIREO_BENCH_KEEP_HOME keeps the app's folders (its saved library) for a look afterwards.
    if (qEnvironmentVariableIsSet("VIREO_BENCH_KEEP_HOME")) {
        root.setAutoRemove(false);
        std::fprintf(stderr, "app folders kept in %s\n", qPrintable(root.path()));
    }
    const QString data = root.path() + QStringLiteral("/data");
    const QString config = root.path() + QStringLiteral("/config");
    const QString cache = root.path() + QStringLiteral("/cache");
    const QString runtime = root.path() + QStringLiteral("/runtime");
    for (const QString& dir : {data, config, cache, runtime})
        QDir().mkpath(dir);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The cloud relay stays on this machine, on a port where nothing answers.
    UserDefaults(config + QStringLiteral("/Vireo/defaults.ini"))
        .setValue(QStringLiteral("mac.cloud.baseURL"), QStringLiteral("http://127.0.0.1:%1").arg(closedPort()));

    XServer x;
    if (x.display().isEmpty()) {
        run.error = QStringLiteral("Xvfb did not start");
        return run;
    }
    test::PrivateSessionBus bus;
    if (!bus.isRunning()) {
        run.error = QStringLiteral("dbus-daemon did not start");
        return run;
    }
    const QString socketPath = runtime + QStringLiteral("/driver.sock");
    // $VIREO_BENCH_LOG_DIR keeps each run's app log (with QT_LOGGING_RULES, the frame timings too).
    const QString logDir = qEnvironmentVariable("VIREO_BENCH_LOG_DIR");
    const QString log = logDir.isEmpty() ? root.path() + QStringLiteral("/vireo.log")
                                         : logDir + QStringLiteral("/vireo-%1.log").arg(QDateTime::currentMSecsSinceEpoch());
    QProcessEnvironment env = test::realAppEnvironment(x.display(), bus.address(), {data, config, cache, runtime, socketPath});
    env.insert(QStringLiteral("QT_MESSAGE_PATTERN"), QStringLiteral("%{time process} %{category}: %{message}"));
    StartedApp started(env, log);
    QProcess& app = started.process;
    if (!app.waitForStarted(10000)) {
        run.error = QStringLiteral("vireo did not start");
        return run;
    }
    Driver driver;
    if (!driver.connect(socketPath, app)) {
        run.error = QStringLiteral("no test driver: ") + tail(log);
        return run;
    }
    driver.send({{"cmd", "webServices"}, {"base", webBase}});
    if (!waitFor([&] { return driver.get("view", "contentState").toString() == QLatin1String("folderRequired"); }, 60000)) {
        run.error = QStringLiteral("no folder request: ") + driver.get("view", "contentState").toString();
        return run;
    }
    driver.send({{"cmd", "chooseFolder"}, {"path", music}});
    // A user presses the button as soon as it is there and can be pressed.
    auto buttonReady = [&] {
        const QJsonObject button = driver.send(
            {{"cmd", "item"}, {"name", "emptyStateAction"}, {"properties", QJsonArray{QStringLiteral("enabled")}}});
        return button.value(QStringLiteral("found")).toBool()
            && button.value(QStringLiteral("properties")).toObject().value(QStringLiteral("enabled")).toBool();
    };
    if (!waitFor(buttonReady, 30000)) {
        run.error = QStringLiteral("no scan button");
        return run;
    }
    QJsonArray artists;
    for (const QString& name : artistNames)
        artists.append(name);
    driver.send({{"cmd", "paintWatch"}, {"name", "sidebarList"}, {"rows", artists}});
    driver.send({{"cmd", "watch"}, {"object", "library"}, {"signal", "tracksChanged"}});
    driver.send({{"cmd", "gapMonitor"}, {"action", "start"}});
    CorePauses pauses;

    QElapsedTimer clock;
    clock.start();
    const qint64 clickedAt = clock.msecsSinceReference(); // the app's paint times use the same clock
    // Sampled at every turn: a reading helper's time is gone from /proc once it ends.
    bench::TreeCpuCounter cpu(app.processId());
    const double cpuAtClick = cpu.sampleMs();
    double cpuAtLastActivity = cpuAtClick;
    if (!driver.send({{"cmd", "click"}, {"name", "emptyStateAction"}}).value(QStringLiteral("ok")).toBool()) {
        run.error = QStringLiteral("the scan button could not be clicked");
        return run;
    }
    qint64 firstWebStepMs = -1;
    qint64 scanEndedMs = -1;
    qint64 lastActivityMs = 0;
    int requests = web ? web->requestCount() : 0;
    bool sawScanning = false;
    bool distinctPages = true; // page frames readable (a privileged bench)
    bool scanning = true;
    const qint64 limitMs = qint64(std::max(options.files, 40)) * 10 * 1000; // ten seconds a file at worst
    while (true) {
        const qint64 now = clock.elapsed();
        if (now > limitMs) {
            run.error = QStringLiteral("timed out after %1 s").arg(seconds(now));
            break;
        }
        if (app.state() == QProcess::NotRunning || driver.failed()) {
            run.error = QStringLiteral("vireo stopped answering: ") + tail(log);
            break;
        }
        const double cpuNow = cpu.sampleMs() - cpuAtClick;
        const qint64 activityBefore = lastActivityMs;
        const bool nowScanning = driver.get("library", "isScanning").toBool();
        sawScanning = sawScanning || nowScanning;
        if (nowScanning != scanning)
            lastActivityMs = now;
        if (sawScanning && !nowScanning && scanEndedMs < 0) {
            scanEndedMs = now;
            if (run.localCpuMs < 0)
                run.localCpuMs = cpuNow;
        }
        scanning = nowScanning;
        if (firstWebStepMs < 0 && nowScanning && isWebStep(driver.get("library", "scanProgressMessage").toString())) {
            firstWebStepMs = now;
            run.localCpuMs = cpuNow;
        }
        if (run.artistRowMs < 0) {
            const qint64 paintedAt = driver.send({{"cmd", "painted"}}).value(QStringLiteral("atMs")).toInteger(-1);
            if (paintedAt >= 0)
                run.artistRowMs = std::max<qint64>(0, paintedAt - clickedAt);
        }
        const TreeMemory memory = treeMemory(app.processId());
        run.peakWithHelpersKiB = std::max(run.peakWithHelpersKiB, memory.residentKiB);
        // Each page once where the frames can be read, else the helpers' proportional shares.
        // Reading every page's frame costs the machine a few ms, so only near the highest yet.
        if (distinctPages && memory.proportionalKiB + kDistinctNearKiB >= run.peakProportionalKiB) {
            const qint64 distinct = distinctResidentKiB(memory.pids);
            distinctPages = distinct >= 0;
            g_framesUnreadable = g_framesUnreadable || !distinctPages;
            if (distinctPages)
                run.peakCountedKiB = std::max(run.peakCountedKiB, distinct);
        }
        run.peakProportionalKiB = std::max(run.peakProportionalKiB, memory.proportionalKiB);
        if (!distinctPages)
            run.peakCountedKiB = run.peakProportionalKiB;
        const int published =
            driver.send({{"cmd", "count"}, {"object", "library"}, {"signal", "tracksChanged"}}).value(QStringLiteral("value")).toInt();
        if (published != run.publications) {
            run.publications = published;
            lastActivityMs = now;
        }
        if (web && web->requestCount() != requests) {
            requests = web->requestCount();
            lastActivityMs = now;
        }
        bool busy = false;
        if (!options.busyProperty.isEmpty() && driver.get("library", options.busyProperty).toBool()) {
            busy = true;
            lastActivityMs = now;
        }
        if (lastActivityMs != activityBefore)
            cpuAtLastActivity = cpuNow;
        if (run.artistRowMs >= 0 && !nowScanning && !busy && now - lastActivityMs >= options.quietMs) {
            run.wholeMs = std::max(lastActivityMs, run.artistRowMs);
            run.wholeCpuMs = cpuAtLastActivity;
            run.restKiB = memory.residentKiB;
            break;
        }
        sleepInLoop(kPollMs);
    }
    run.peakKiB = bench::processStatusKiB(app.processId(), "VmHWM:");
    measureArtCache(data, run);
    const QJsonObject gaps = driver.send({{"cmd", "gapMonitor"}, {"action", "stop"}});
    run.gapMs = gaps.value(QStringLiteral("largestMs")).toInteger(-1);
    run.gapAtMs = gaps.value(QStringLiteral("atMs")).toInteger(-1);
    run.gapsOver50 = gaps.value(QStringLiteral("over50Ms")).toInt();
    std::tie(run.pauseMs, run.pausesOver50) = pauses.take();
    if (!sawScanning && run.error.isEmpty() && run.artistRowMs < 0)
        run.error = QStringLiteral("the scan never started");
    // Rows are shown as files are read: the first one says nothing of the last.
    run.localStepsMs = firstWebStepMs >= 0 ? firstWebStepMs : scanEndedMs;
    if (!run.error.isEmpty() && run.wholeMs < 0)
        std::fprintf(stderr, "vireo log tail:\n%s\n", qPrintable(tail(log)));
    if (run.error.isEmpty() && options.relaunches > 0) {
        stopProcess(app);
        for (int i = 0; i < options.relaunches; ++i) {
            const auto [resident, proportional] = relaunchAtRest(env, log + QStringLiteral(".relaunch%1").arg(i + 1));
            if (resident < 0)
                break;
            run.relaunchRestKiB.push_back(resident);
            run.relaunchPssKiB.push_back(proportional);
            run.relaunchLoads.push_back(loadAverage());
        }
    }
    return run;
}

// ---------------------------------------------------------------- web requests

QString serviceOf(const test::RecordedRequest& r, bool& albumLevel)
{
    const QString path = QString::fromUtf8(r.path);
    albumLevel = false;
    if (path == QLatin1String("/ws/2/release") || path.startsWith(QLatin1String("/ws/2/release-group"))) {
        albumLevel = true;
        return QStringLiteral("MusicBrainz release search");
    }
    if (path.startsWith(QLatin1String("/ws/2/recording")))
        return QStringLiteral("MusicBrainz recording search");
    if (path.startsWith(QLatin1String("/ws/2/")))
        return QStringLiteral("MusicBrainz other");
    if (path == QLatin1String("/search") || path == QLatin1String("/lookup")) {
        albumLevel = r.queryValue(QStringLiteral("entity")) == QLatin1String("album");
        return albumLevel ? QStringLiteral("iTunes album search") : QStringLiteral("iTunes other");
    }
    if (path.startsWith(QLatin1String("/release")) || path.startsWith(QLatin1String("/release-group"))) {
        albumLevel = true;
        return QStringLiteral("Cover Art Archive");
    }
    if (path.startsWith(QLatin1String("/img/"))) {
        albumLevel = true;
        return QStringLiteral("iTunes picture");
    }
    if (path.startsWith(QLatin1String("/v2/")))
        return QStringLiteral("AcoustID");
    if (path.startsWith(QLatin1String("/database/")))
        return QStringLiteral("Discogs");
    if (path.startsWith(QLatin1String("/2.0")))
        return QStringLiteral("Last.fm");
    return QStringLiteral("other (") + path + QLatin1Char(')');
}

struct RequestSummary {
    bool albumLevelMet = true;
};

RequestSummary printRequests(const QList<test::RecordedRequest>& requests, int albums, int tracks)
{
    RequestSummary summary;
    QMap<QString, int> perService;
    QMap<QString, QMap<int, int>> perAlbum; // album-level service -> album -> requests
    QMap<QString, int> identical;           // method + target -> times
    const QRegularExpression albumName(QStringLiteral("Album (\\d+)"));
    const QRegularExpression pictureOfAlbum(QStringLiteral("/(?:bench|album)-(\\d+)/"));
    for (const test::RecordedRequest& r : requests) {
        bool albumLevel = false;
        const QString service = serviceOf(r, albumLevel);
        ++perService[service];
        ++identical[QString::fromUtf8(r.method + ' ' + r.target)];
        if (!albumLevel)
            continue;
        const QString query = QUrl::fromPercentEncoding(r.target).replace(QLatin1Char('+'), QLatin1Char(' '));
        auto match = albumName.match(query);
        if (!match.hasMatch())
            match = pictureOfAlbum.match(query); // the stand-in's picture addresses
        ++perAlbum[service][match.hasMatch() ? match.captured(1).toInt() : -1];
    }
    int repeated = 0;
    int mostRepeats = 0;
    for (int times : identical) {
        repeated += times - 1;
        mostRepeats = std::max(mostRepeats, times);
    }
    std::printf("  web requests: %lld in all for %d albums and %d tracks; repeats of an identical request: %d (most %d x)\n",
                static_cast<long long>(requests.size()), albums, tracks, repeated, mostRepeats);
    for (auto it = perService.cbegin(); it != perService.cend(); ++it) {
        std::printf("    %-30s %6d  (%.2f a track, %.2f an album)\n", qPrintable(it.key()), it.value(),
                    double(it.value()) / std::max(tracks, 1), double(it.value()) / std::max(albums, 1));
    }
    if (perAlbum.isEmpty())
        std::printf("  album-level requests: none\n");
    for (auto it = perAlbum.cbegin(); it != perAlbum.cend(); ++it) {
        int most = 0;
        int asked = 0;
        for (int n : it.value()) {
            most = std::max(most, n);
            ++asked;
        }
        const bool met = most <= 1;
        summary.albumLevelMet = summary.albumLevelMet && met;
        std::printf("  album-level %-26s most for one album %d, albums asked %d of %d; goal <= 1 an album: %s\n",
                    qPrintable(it.key()), most, asked, albums, verdict(met));
    }
    return summary;
}

// Picture downloads against the distinct pictures the stand-in handed out, and the cache they left.
void printPictures(const QList<test::RecordedRequest>& requests, int distinctPictures, const VireoRun& run)
{
    QMap<QString, int> perAddress;
    int iTunes = 0;
    int coverArt = 0;
    for (const test::RecordedRequest& r : requests) {
        if (!WebStandIn::isPicture(r.path))
            continue;
        ++perAddress[QString::fromUtf8(r.path)];
        (r.path.startsWith("/img/") ? iTunes : coverArt) += 1;
    }
    int most = 0;
    for (int n : perAddress)
        most = std::max(most, n);
    const int downloads = iTunes + coverArt;
    std::printf("  picture downloads: %d (iTunes %d, Cover Art Archive %d) of %lld addresses, most %d x one address; "
                "distinct pictures handed out %d; goal <= distinct pictures: %s\n",
                downloads, iTunes, coverArt, static_cast<long long>(perAddress.size()), most, distinctPictures,
                verdict(downloads <= distinctPictures));
    std::printf("  artwork cache: %d key files, %.1f MB on disk\n", run.cacheFiles, double(run.cacheBytes) / 1e6);
}

// Nothing when the bench should run, else its exit code.
std::optional<int> parseOptions(int& argc, char** argv, Options& options)
{
    QString music;
    bench::Arguments args("bench_app_scan",
                          "a first scan in the real vireo under Xvfb from the scan button, against minidlna's\n"
                          "scan of the same files, with the web services on a loopback stand-in and offline");
    args.number("--files N", &options.files, "files to make and scan (default 1000; a multiple of 10 keeps albums whole)", 1)
        .text("--music DIR", &music,
              "scan this folder instead (any music folder; its artists are those a scan of it in this process names)")
        .number("--quiet-ms MS", &options.quietMs,
                "the whole scan has ended once the scan is over and neither a web request nor a library\n"
                "publication came for this long (default 5000)", 1)
        .text("--busy-property NAME", &options.busyProperty,
              "a library property that is true while background look-ups run; the whole scan also\n"
              "waits for it to turn false (default isLookingUp)")
        .number("--runs N", &options.runs, "runs of minidlna and of the offline scan (default 1); medians are the figures", 1)
        .number("--hogs N", &options.hogs, "busy loops kept running beside every scan (a loaded machine)")
        .text("--hogs-in KIND", &options.hogsIn,
              "each (default): each loop in a session of its own, as other people's programs; one: all\n"
              "in one session of their own, as a build in a terminal; same: in the app's own session",
              {QStringLiteral("each"), QStringLiteral("one"), QStringLiteral("same")})
        .number("--floor-seconds S", &options.floorSeconds,
                "before the scans, a lone thread in the app's place (its session, the window's short\n"
                "turns) wakes every 16 ms and works 5 ms for S seconds beside the same loops; its largest\n"
                "hold is what the machine itself allows the window (default 10; 0 leaves it out)")
        .flag("--no-online", &options.online, "leave out the runs against the web stand-in", false)
        .flag("--no-offline", &options.offline, "leave out the offline runs", false)
        .flag("--no-minidlna", &options.minidlna, "leave out minidlna", false)
        .flag("--scan-at-once", &options.scanAtOnce, "kept for old command lines: the button is always pressed at once")
        .number("--web-delay MS", &options.webDelayMs, "the stand-in answers after this long (default 50)")
        .text("--web-fail KIND", &options.webFail,
              "one request in --fail-one-in gets a 503, a 429 with Retry-After: --retry-after or no\n"
              "answer within 60 s (timeout)",
              {QStringLiteral("503"), QStringLiteral("429"), QStringLiteral("timeout")})
        .number("--fail-one-in N", &options.failOneIn, "how often --web-fail fails (default 3)", 1)
        .flag("--fail-pictures-only", &options.failPicturesOnly, "only picture addresses fail")
        .number("--retry-after S", &options.retryAfterS, "the 429's Retry-After (default 20)")
        .decimal("--peer-rest-mib MIB", &options.peerRestMiB,
                 "a desktop music player's resident memory at rest after a first scan of the same folder,\n"
                 "measured apart (default 234, its figure at 10,000 files); the goal for Vireo's at rest\n"
                 "after the scan is <= 1.0 x")
        .number("--relaunches N", &options.relaunches,
                "after each offline scan, start the app again this many times on the saved library (no\n"
                "test driver) and read its memory once settled (default 3)");
    if (const auto exit = args.parse(argc, argv))
        return exit;
    if (!music.isEmpty())
        options.music = QDir(music).absolutePath();
    return std::nullopt;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Busy loops beside the scans, as on a machine that compiles or indexes meanwhile. Where they run
// decides what the app competes with, since the kernel shares the processor between sessions
// first: "each" is other people's programs, each in a session of its own; "one" is one big build
// in a terminal; "same" puts them in the app's own session, thread against thread.
class Hogs {
public:
    Hogs(int count, const QString& sessions)
        : m_ownSessions(sessions != QLatin1String("same"))
    {
        if (count <= 0)
            return;
        // Each loop ends by itself once the bench is gone, however it ended.
        const QString loop = QStringLiteral("while kill -0 %1 2>/dev/null; do :; done").arg(QCoreApplication::applicationPid());
        if (sessions == QLatin1String("one")) {
            m_groups.push_back(start(QStringLiteral("for i in $(seq %1); do (%2) & done; wait").arg(count).arg(loop)));
            return;
        }
        for (int i = 0; i < count; ++i)
            m_groups.push_back(start(loop));
    }
    ~Hogs()
    {
        for (QProcess* p : m_groups) {
            // A session leader leads its own process group: the loops it started go with it.
            if (m_ownSessions && p->processId() > 0)
                ::kill(-pid_t(p->processId()), SIGKILL);
            stopProcess(*p);
            delete p;
        }
    }

private:
    QProcess* start(const QString& script)
    {
        auto* p = new QProcess;
        if (m_ownSessions)
            p->setChildProcessModifier([] { ::setsid(); });
        p->start(QStringLiteral("/bin/sh"), {"-c", script});
        p->waitForStarted();
        return p;
    }

    const bool m_ownSessions;
    std::vector<QProcess*> m_groups;
};

struct FloorHolds {
    double largestMs = 0;
    int over50 = 0;
    int frames = 0;
};

// What the machine allows the window at best: one thread of this process (the app runs in its
// session) with the window thread's short turns, waking every 16 ms for 5 ms of work. A hold runs
// from the moment it should have woken to the end of that work.
FloorHolds floorHolds(int seconds)
{
    constexpr double kFrameMs = 16;
    constexpr double kWorkMs = 5;
    FloorHolds holds;
    std::thread thread([&] {
        askForShortTurns();
        const double end = clockMs(CLOCK_MONOTONIC) + seconds * 1000.0;
        double due = clockMs(CLOCK_MONOTONIC);
        while (clockMs(CLOCK_MONOTONIC) < end) {
            due += kFrameMs;
            const double now = clockMs(CLOCK_MONOTONIC);
            if (due > now)
                ::usleep(useconds_t((due - now) * 1000));
            else
                due = now; // a late frame is not made up for
            const double worked = clockMs(CLOCK_THREAD_CPUTIME_ID);
            while (clockMs(CLOCK_THREAD_CPUTIME_ID) - worked < kWorkMs) {
            }
            const double held = clockMs(CLOCK_MONOTONIC) - due;
            holds.largestMs = std::max(holds.largestMs, held);
            holds.over50 += held > kGapGoalMs;
            ++holds.frames;
        }
    });
    thread.join();
    return holds;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (const auto exit = parseOptions(argc, argv, options))
        return *exit;
    QCoreApplication app(argc, argv);
    QString music = options.music;
    QStringList artistNames;
    int files = 0;
    int albums = 0;
    if (!music.isEmpty()) {
        if (!QFileInfo(music).isDir()) {
            std::fprintf(stderr, "no folder %s\n", qPrintable(music));
            return 2;
        }
        static const QStringList kMusic{"*.aac", "*.aif", "*.aiff", "*.alac", "*.caf", "*.flac", "*.m4a", "*.m4b",
                                        "*.mp3", "*.ogg", "*.wav"};
        QDirIterator it(music, kMusic, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            ++files;
        }
        std::printf("First scan of %s: %d music files\n", qPrintable(music), files);
        // Its artists as the app names them (tags first, then folder and file names): only their
        // rows stop the clock, never a header or a placeholder.
        LibraryScanner::ScanOptions scanOptions;
        scanOptions.probeHelper = QFileInfo(vireoBinary()).absolutePath() + QStringLiteral("/vireo-tagprobe");
        QSet<QString> found;
        for (const LocalTrack& track : LibraryScanner::scanBlocking(music, scanOptions))
            found.insert(track.artist);
        found.remove(QStringLiteral("Unknown Artist"));
        artistNames = QStringList(found.cbegin(), found.cend());
        std::printf("  %lld artist(s) named in it\n", static_cast<long long>(artistNames.size()));
        if (artistNames.isEmpty()) {
            std::fprintf(stderr, "no artist is named in %s\n", qPrintable(music));
            return 2;
        }
    } else {
        files = options.files;
        albums = (files + 9) / 10;
        const int artists = (albums + 9) / 10;
        for (int i = 0; i < artists; ++i)
            artistNames << artistName(i);
        std::printf("making %d files once (4 formats, albums of 10: tagged mp3, mixed on two discs, untagged, disc folders, "
                    "plain; covers in a third of them)...\n",
                    files);
        std::fflush(stdout);
        QElapsedTimer making;
        making.start();
        music = makeMusic(files);
        if (music.isEmpty()) {
            std::fprintf(stderr, "could not make the music folder (is ffmpeg installed?)\n");
            return 1;
        }
        std::printf("  %s (%.1f s)\n", qPrintable(music), seconds(making.elapsed()));
        int untagged = 0;
        int twoDiscs = 0;
        for (int album = 0; album < albums; ++album) {
            const AlbumKind kind = albumKind(album);
            untagged += kind == AlbumKind::Untagged;
            twoDiscs += kind == AlbumKind::MixedTwoDiscs || kind == AlbumKind::DiscFolders;
        }
        int covered = 0;
        int large = 0;
        for (int i = 0; i < files; ++i) {
            covered += coverOf(i) > 0;
            large += coverOf(i) == kLargeCover;
        }
        std::printf("\nFirst scan of %d new files (%d with embedded covers, %d of them %d px): %d albums (%d untagged, "
                    "%d on two discs), %d artist(s)\n",
                    files, covered, large, kLargeCover, albums, untagged, twoDiscs, artists);
    }
    warmPageCache(music);
    const Hogs hogs(options.hogs, options.hogsIn);
    if (options.hogs > 0) {
        sleepInLoop(3000); // let the load show
        std::printf("%d busy loops beside every scan (%s)\n", options.hogs,
                    options.hogsIn == QLatin1String("same")  ? "in the app's own session"
                    : options.hogsIn == QLatin1String("one") ? "in one session of their own"
                                                             : "each in a session of its own");
    }
    std::printf("load average at the start: %.1f (%d cores)\n", loadAverage(), QThread::idealThreadCount());
    std::optional<FloorHolds> floor;
    if (options.floorSeconds > 0) {
        floor = floorHolds(options.floorSeconds);
        std::printf("a lone thread in the app's place, 5 ms of work every 16 ms for %d s: largest hold %.0f ms, %d of "
                    "%d over 50 ms\n",
                    options.floorSeconds, floor->largestMs, floor->over50, floor->frames);
    }
    const QString floorText = floor ? QStringLiteral(" (a lone thread in its place: %1 ms)").arg(floor->largestMs, 0, 'f', 0)
                                    : QString();
    // The window's hold is judged against what the machine allowed a lone thread in the same run;
    // without that figure, against the fixed allowance alone.
    const double gapGoalMs = (floor ? floor->largestMs : 0) + kGapGoalMs;
    const QString gapGoalText =
        floor ? QStringLiteral("goal <= the lone thread's largest hold + %1 ms = %2 ms (beside 24 busy loops started "
                               "together in one session of their own, at 1,000 and 10,000 files)")
                    .arg(kGapGoalMs, 0, 'f', 0)
                    .arg(gapGoalMs, 0, 'f', 0)
              : QStringLiteral("goal <= %1 ms").arg(kGapGoalMs, 0, 'f', 0);
    // The first scan against minidlna's whole scan: half its time at 1,000 files, a quarter at 10,000.
    const double scanGoalRatio = files >= 10000 ? 0.25 : 0.5;

    // minidlna's scans and the offline scans take turns, so that a swing of the machine's load
    // falls on both.
    double minidlnaMs = -1;
    double minidlnaCpuMs = -1;
    std::vector<double> minidlnaTimes;
    std::vector<double> minidlnaCpuTimes;
    bool minidlnaWorks = options.minidlna;
    std::vector<VireoRun> offlineRuns;
    std::vector<double> offlineLoads;
    for (int n = 0; n < options.runs && (minidlnaWorks || options.offline); ++n) {
        if (minidlnaWorks) {
            const MinidlnaRun run = runMinidlna(music);
            if (run.scanMs < 0) {
                std::printf("minidlna: %s\n", qPrintable(run.note));
                minidlnaWorks = false;
            } else {
                minidlnaTimes.push_back(double(run.scanMs));
                if (run.cpuMs >= 0)
                    minidlnaCpuTimes.push_back(run.cpuMs);
                std::printf("minidlna full scan %d of %d (%s): %.2f s, %.2f processor s, %d files (load %.1f)\n", n + 1,
                            options.runs, qPrintable(run.note), seconds(run.scanMs), run.cpuMs / 1000, run.files,
                            loadAverage());
            }
            std::fflush(stdout);
        }
        if (options.offline) {
            const quint16 port = closedPort();
            offlineLoads.push_back(loadAverage());
            std::printf("Offline run %d of %d: web services on the closed port 127.0.0.1:%u (load %.1f)\n", n + 1,
                        options.runs, port, offlineLoads.back());
            std::fflush(stdout);
            offlineRuns.push_back(
                runVireo(music, QStringLiteral("http://127.0.0.1:%1").arg(port), artistNames, options, nullptr));
        }
    }
    if (!minidlnaTimes.empty()) {
        minidlnaMs = median(minidlnaTimes);
        if (!minidlnaCpuTimes.empty())
            minidlnaCpuMs = median(minidlnaCpuTimes);
        std::printf("minidlna full scan: median %.2f s, %.2f processor s, of %zu run(s)\n", minidlnaMs / 1000,
                    minidlnaCpuMs / 1000, minidlnaTimes.size());
    }
    std::fflush(stdout);
    auto againstMinidlna = [&](double ms) {
        if (minidlnaMs <= 0) {
            std::printf(" (no minidlna figure to compare)\n");
            return;
        }
        const double ratio = ms / minidlnaMs;
        std::printf(" = %.2f x minidlna's whole scan; goal <= %.2g x (0.5 x at 1,000 files, 0.25 x at 10,000): %s\n",
                    ratio, scanGoalRatio, verdict(ratio <= scanGoalRatio));
    };
    // Processor time, the app and its helpers together, against minidlna's for its whole scan.
    auto cpuAgainstMinidlna = [&](double localMs, double wholeMs) {
        std::printf("  processor time, app and helpers: %.2f s to every file read and shown, %.2f s for the whole scan",
                    localMs / 1000, wholeMs / 1000);
        if (minidlnaCpuMs <= 0) {
            std::printf(" (no minidlna figure to compare)\n");
            return;
        }
        const double ratio = wholeMs / minidlnaCpuMs;
        std::printf(" = %.2f x minidlna's %.2f s (local steps %.2f x); goal: whole scan <= 1.0 x: %s\n", ratio,
                    minidlnaCpuMs / 1000, localMs / minidlnaCpuMs, verdict(ratio <= 1.0));
    };
    auto peakLine = [&](double kib, double withHelpersKiB, double countedKiB) {
        // The reading helpers are forks of one loaded helper and share most of their pages.
        std::printf("  peak memory of the app with its helpers: %.0f MiB (%s; %.0f MiB resident summed over every "
                    "process; the app alone %.0f MiB at its peak); goal: peak <= %.0f MiB (at 10,000 files): %s\n",
                    countedKiB / 1024,
                    g_framesUnreadable ? "the helpers' proportional shares, page frames unreadable" : "each page counted once",
                    withHelpersKiB / 1024, kib / 1024, kPeakGoalMiB, verdict(countedKiB / 1024 <= kPeakGoalMiB));
    };

    test::FakeWebServer web;
    if (!web.start()) {
        std::fprintf(stderr, "could not start the web stand-in\n");
        return 1;
    }
    WebStandIn standIn(options, web.baseUrl());
    web.setHandler([&standIn](const test::RecordedRequest& r) { return standIn.answer(r); });

    int exitCode = 0;
    if (options.online) {
        std::printf("\nOnline: web services on %s, answers after %d ms, %s, MusicBrainz one request a second\n",
                    qPrintable(web.baseUrl()), options.webDelayMs, qPrintable(standIn.failureText()));
        std::fflush(stdout);
        const VireoRun online = runVireo(music, web.baseUrl(), artistNames, options, &web);
        if (!online.error.isEmpty()) {
            std::printf("  FAILED: %s\n", qPrintable(online.error));
            exitCode = 1;
        }
        if (online.artistRowMs >= 0)
            std::printf("  scan button -> first artist row on the browser page: %.2f s; goal <= 1 s: %s\n",
                        seconds(online.artistRowMs), verdict(online.artistRowMs <= 1000));
        if (online.localStepsMs >= 0) {
            // The library fills in as the files are read: the scan is measured to its last file.
            std::printf("  scan button -> every file read and shown: %.2f s", seconds(online.localStepsMs));
            againstMinidlna(double(online.localStepsMs));
        }
        if (online.wholeCpuMs >= 0)
            std::printf("  processor time, app and helpers: %.2f s to every file read and shown, %.2f s with the look-ups\n",
                        online.localCpuMs / 1000, online.wholeCpuMs / 1000);
        if (online.wholeMs >= 0)
            std::printf("  whole scan, look-ups included: %.2f s (local steps %.2f s, %d library publications)\n",
                        seconds(online.wholeMs), seconds(online.localStepsMs), online.publications);
        if (online.gapMs >= 0)
            std::printf("  GUI thread's largest gap during the whole scan: %lld ms (at %.2f s; %d gaps over 50 ms%s); %s: %s%s\n",
                        static_cast<long long>(online.gapMs), seconds(online.gapAtMs), online.gapsOver50,
                        qPrintable(pauseText(online)), qPrintable(gapGoalText), verdict(double(online.gapMs) <= gapGoalMs),
                        qPrintable(floorText));
        if (online.peakKiB >= 0)
            peakLine(double(online.peakKiB), double(online.peakWithHelpersKiB), double(online.peakCountedKiB));
        if (online.wholeMs >= 0)
            std::printf("  scan button -> look-ups done: %.2f s\n", seconds(online.wholeMs));
        if (albums > 0)
            printRequests(web.requests(), albums, files);
        printPictures(web.requests(), standIn.distinctPictures(), online);
        std::fflush(stdout);
    }

    if (options.offline) {
        std::vector<double> ratios, gaps, rows, locals, localCpus, wholeCpus, peaks, peaksWithHelpers, peaksCounted, rests, relaunchRests, relaunchPss;
        for (size_t n = 0; n < offlineRuns.size(); ++n) {
            std::printf("\nOffline run %zu of %d (load %.1f at its start):\n", n + 1, options.runs, offlineLoads[n]);
            const VireoRun& offline = offlineRuns[n];
            if (!offline.error.isEmpty()) {
                std::printf("  FAILED: %s\n", qPrintable(offline.error));
                exitCode = 1;
            }
            if (offline.wholeMs >= 0 && offline.localStepsMs > 0) {
                const double ratio = double(offline.wholeMs) / double(offline.localStepsMs);
                ratios.push_back(ratio);
                gaps.push_back(double(offline.gapMs));
                std::printf("  whole scan, look-ups included: %.2f s = %.2f x its local steps (%.2f s)\n",
                            seconds(offline.wholeMs), ratio, seconds(offline.localStepsMs));
            }
            if (offline.localStepsMs > 0)
                locals.push_back(double(offline.localStepsMs));
            if (offline.wholeCpuMs >= 0) {
                localCpus.push_back(offline.localCpuMs);
                wholeCpus.push_back(offline.wholeCpuMs);
                std::printf("  processor time, app and helpers: %.2f s to every file read and shown, %.2f s whole\n",
                            offline.localCpuMs / 1000, offline.wholeCpuMs / 1000);
            }
            if (offline.artistRowMs >= 0) {
                rows.push_back(double(offline.artistRowMs));
                std::printf("  scan button -> artist row: %.2f s; GUI thread's largest gap %lld ms (at %.2f s, %d over 50 ms%s); "
                            "peak memory %.0f MiB with its helpers (app alone %.0f MiB)\n",
                            seconds(offline.artistRowMs), static_cast<long long>(offline.gapMs), seconds(offline.gapAtMs),
                            offline.gapsOver50, qPrintable(pauseText(offline)),
                            double(offline.peakCountedKiB) / 1024, double(offline.peakKiB) / 1024);
            }
            if (offline.restKiB >= 0) {
                rests.push_back(double(offline.restKiB));
                std::printf("  at rest after it: %.0f MiB\n", double(offline.restKiB) / 1024);
            }
            for (size_t i = 0; i < offline.relaunchRestKiB.size(); ++i) {
                relaunchRests.push_back(double(offline.relaunchRestKiB[i]));
                relaunchPss.push_back(double(offline.relaunchPssKiB[i]));
                std::printf("  relaunched on its library, at rest: %.0f MiB resident, %.0f MiB proportional (load %.1f)\n",
                            double(offline.relaunchRestKiB[i]) / 1024, double(offline.relaunchPssKiB[i]) / 1024, offline.relaunchLoads[i]);
            }
            if (offline.peakKiB >= 0) {
                peaks.push_back(double(offline.peakKiB));
                peaksWithHelpers.push_back(double(offline.peakWithHelpersKiB));
                peaksCounted.push_back(double(offline.peakCountedKiB));
            }
            std::fflush(stdout);
        }
        std::printf("\nOffline, medians of %d run(s):\n", options.runs);
        if (!rows.empty())
            std::printf("  scan button -> first artist row on the browser page: %.2f s (best %.2f, worst %.2f); goal <= 1 s: %s\n",
                        median(rows) / 1000, *std::min_element(rows.begin(), rows.end()) / 1000,
                        *std::max_element(rows.begin(), rows.end()) / 1000, verdict(median(rows) <= 1000));
        if (!locals.empty()) {
            std::printf("  scan button -> every file read and shown: %.2f s (best %.2f, worst %.2f)", median(locals) / 1000,
                        *std::min_element(locals.begin(), locals.end()) / 1000,
                        *std::max_element(locals.begin(), locals.end()) / 1000);
            againstMinidlna(median(locals));
        }
        if (!wholeCpus.empty())
            cpuAgainstMinidlna(median(localCpus), median(wholeCpus));
        if (!ratios.empty()) {
            std::printf("  whole scan against its local steps: %.2f x (best %.2f, worst %.2f); goal <= 1.5 x: %s\n",
                        median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                        *std::max_element(ratios.begin(), ratios.end()), verdict(median(ratios) <= 1.5));
            std::printf("  GUI thread's largest gap: %.0f ms (worst %.0f); %s: %s%s\n", median(gaps),
                        *std::max_element(gaps.begin(), gaps.end()), qPrintable(gapGoalText),
                        verdict(median(gaps) <= gapGoalMs), qPrintable(floorText));
        }
        if (!peaks.empty())
            peakLine(median(peaks), median(peaksWithHelpers), median(peaksCounted));
        if (!rests.empty()) {
            const double restMiB = median(rests) / 1024;
            std::printf("  memory at rest after the scan: %.0f MiB = %.2f x the peer player's %.0f MiB; goal <= 1.0 x: %s\n",
                        restMiB, restMiB / options.peerRestMiB, options.peerRestMiB,
                        verdict(restMiB <= options.peerRestMiB));
        }
        if (!relaunchRests.empty()) {
            const double restMiB = median(relaunchRests) / 1024;
            std::printf("  relaunched on the saved library, at rest (median of %zu): %.0f MiB resident (%.0f MiB proportional); "
                        "goal: at rest <= %.0f MiB (at 10,000 files): %s\n",
                        relaunchRests.size(), restMiB, median(relaunchPss) / 1024, kRelaunchRestGoalMiB,
                        verdict(restMiB <= kRelaunchRestGoalMiB));
        }
    }
    std::printf("\n(the end of a whole scan is the last web request, publication or scan end before %.1f quiet s)\n",
                seconds(options.quietMs));
    return exitCode;
}
