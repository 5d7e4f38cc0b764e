// One run, one server, one library of 50,000 tracks (two of them real files), beside nginx with
// one worker serving the same files and the same library JSON:
//  1. server memory while 16 clients read /library at once, before and after the answer is kept;
//  2. an unchanged /library beside nginx serving the JSON as a file;
//  3. /track random 256 KiB ranges at 16 connections beside nginx (one request per connection);
//  4. /track p99 latency alone and while two clients fetch /library in a loop;
//  5. where the time goes: the /track handler alone, the /library build, and peak memory while
//     16 connections stream whole files;
//  6. the main (window's) thread's largest hold while 16 clients stream /track.
// Every figure with a goal is printed beside it. Needs wrk, nginx and curl.
#include "BenchArguments.h"
#include "BenchSupport.h"
#include "server/LocalHTTPServerService.h"
#include "server/api/LibraryApiHandler.h"
#include "server/api/LibraryPayloadBuilder.h"

#include "library/store/LocalLibraryStore.h"
#include "platform/AppPaths.h"
#include "platform/ProcessRunner.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <memory>
#include <unistd.h>

using namespace vireo;

using vireo::bench::resetPeakMemory;
using vireo::bench::statusKiB;

namespace {

// Length of each wrk run in seconds. startWrk adds 60 s to it for the process timeout, so a 5 s
// run has 65 s to finish.
constexpr int kSeconds = 5;
// Counts the synthetic tracks only; run() puts the two real files in front of them, so the library
// holds 50,002.
constexpr int kTracks = 50000;

// Binding to port 0 makes the system pick an unused port. The probe closes on return so that nginx
// can bind the number, and nothing reserves it in between, so use it straight away.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Sorts its own copy, so the caller's order stays. {3, 1, 2} gives index 1 of the sorted list, 2;
// an even count gives the upper of the two middle values, and an empty list gives 0.
double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

const char* verdict(bool met)
{
    return met ? "met" : "NOT met";
}

// The longest the main thread went without running its event loop, seen by a timer that asks
// to run every 2 ms.
class HoldProbe {
public:
    HoldProbe()
    {
        // The default coarse type lets the interval drift to save wakeups, which would blur gaps
        // of a few milliseconds.
        m_timer.setTimerType(Qt::PreciseTimer);
        // The timeout can only fire when the thread that built the probe gets back to its event
        // loop, so work on that thread shows up as a longer gap. The gap includes the 2 ms
        // interval itself: an idle thread reads about 2 ms, not 0.
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longestMs = qMax(m_longestMs, m_sinceLast.nsecsElapsed() / 1e6);
            m_sinceLast.restart();
        });
        // The clock must run before the first timeout reads it, and the first gap is then counted
        // from construction.
        m_sinceLast.start();
        m_timer.start(2);
    }
    // Holds only the gaps that a timeout has closed, so read it after the measured work has gone
    // through the event loop.
    double longestMs() const { return m_longestMs; }

private:
    QTimer m_timer;
    QElapsedTimer m_sinceLast;
    double m_longestMs = 0;
};

// A figure missing from wrk's output stays 0, so a run that failed shows as zero rates. Code that
// divides by one of these fields has to test it first.
struct WrkResult {
    double requestsPerSecond = 0;
    double megabytesPerSecond = 0;
    double p99Ms = 0;
    qint64 errors = 0;
    QString raw;
};

// Steps are of 1024, so the result is in MiB, as the printed tables say: "1.50GB" gives 1536 and
// "512.00KB" gives 0.5. Text without a number and unit, including an empty capture, gives 0.
double toMegabytes(const QString& amount)
{
    static const QRegularExpression re(QStringLiteral("([0-9.]+)([KMG]?B)"));
    const auto m = re.match(amount);
    if (!m.hasMatch())
        return 0;
    double v = m.captured(1).toDouble();
    const QString unit = m.captured(2);
    if (unit == "GB")
        v *= 1024;
    else if (unit == "KB")
        v /= 1024;
    else if (unit == "B")
        v /= 1024 * 1024;
    return v;
}

WrkResult parseWrk(const ProcessResult& r)
{
    WrkResult out;
    out.raw = QString::fromUtf8(r.standardOutput + r.standardError);
    static const QRegularExpression rps(QStringLiteral("Requests/sec:\\s+([0-9.]+)"));
    static const QRegularExpression tps(QStringLiteral("Transfer/sec:\\s+(\\S+)"));
    // wrk prints this line only when run with --latency, so other runs leave p99Ms at 0. The
    // leading \\s keeps the tail of a figure such as 91.99% from matching.
    static const QRegularExpression p99(QStringLiteral("\\s99%\\s+([0-9.]+)(us|ms|s)"));
    static const QRegularExpression non2xx(QStringLiteral("Non-2xx or 3xx responses:\\s+(\\d+)"));
    static const QRegularExpression sockErr(
        QStringLiteral("Socket errors: connect (\\d+), read (\\d+), write (\\d+), timeout (\\d+)"));
    // A pattern that does not match captures an empty string, which converts to 0, so no separate
    // check is needed here.
    out.requestsPerSecond = rps.match(out.raw).captured(1).toDouble();
    out.megabytesPerSecond = toMegabytes(tps.match(out.raw).captured(1));
    const auto latency = p99.match(out.raw);
    if (latency.hasMatch()) {
        const double v = latency.captured(1).toDouble();
        const QString unit = latency.captured(2);
        // Brings wrk's three units to milliseconds: "850us" becomes 0.85, "1.20s" becomes 1200,
        // and "3.10ms" stays 3.1.
        out.p99Ms = unit == "us" ? v / 1000 : unit == "s" ? v * 1000 : v;
    }
    out.errors = non2xx.match(out.raw).captured(1).toLongLong();
    // This line is absent when there were no socket errors. Only its connect and timeout counts
    // are added: "connect 1, read 7, write 0, timeout 2" after 3 bad statuses makes 3 + 1 + 2 = 6.
    const auto se = sockErr.match(out.raw);
    if (se.hasMatch())
        out.errors += se.captured(1).toLongLong() + se.captured(4).toLongLong();
    return out;
}

// wrk through a Lua script: random 256 KiB ranges of a file of `size` bytes when `size` > 0,
// else plain GETs. Started at once; awaited on the event loop, so the server in this process
// keeps answering meanwhile.
QCoro::Task<ProcessResult> startWrk(const QString& scratch, const QString& name, const QString& url,
                                    const QString& target, qint64 size, const QString& token, int connections,
                                    bool latency)
{
    // The name must differ between runs that overlap, as "readers" and "latency-busy" do, or one
    // would overwrite the other's script. A repeated name in a later run just replaces the file.
    const QString script = scratch + QStringLiteral("/wrk-%1.lua").arg(name);
    QFile f(script);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    // A 64 MiB file has 67108864 / 262144 = 256 slots, so starts run from 0 to 255 chunks and the
    // inclusive end never passes the file's last byte. Size 0 gives no slots and no Range header.
    // The target and token must go in through one two-argument arg() call: a percent-encoded
    // target such as /track?path=%2Fnot%2Fthere.mp3 contains "%2", which a further arg() call
    // would take for a placeholder.
    f.write(QStringLiteral(
                "local size = %1\nlocal chunk = 262144\nlocal target = \"%2\"\nlocal token = \"%3\"\n"
                "local slots = math.floor(size / chunk)\n"
                "request = function()\n"
                "  local headers = {}\n"
                "  if slots > 0 then\n"
                "    local start = math.random(0, slots - 1) * chunk\n"
                "    headers[\"Range\"] = \"bytes=\" .. start .. \"-\" .. (start + chunk - 1)\n"
                "  end\n"
                "  if token ~= \"\" then headers[\"X-Vireo-Token\"] = token end\n"
                "  return wrk.format(\"GET\", target, headers)\n"
                "end\n")
                .arg(size)
                .arg(target, token)
                .toUtf8());
    // Closing flushes the script to disk before wrk opens it.
    f.close();
    ProcessOptions options;
    options.timeoutMs = (kSeconds + 60) * 1000;
    // wrk refuses fewer connections than threads, hence the minimum: 1 connection runs on 1
    // thread, 16 run on 4. A reply has 30 s before wrk counts it as timed out, which leaves room
    // for whole files.
    QStringList args{QStringLiteral("-t%1").arg(qMin(connections, 4)), QStringLiteral("-c%1").arg(connections),
                     QStringLiteral("-d%1s").arg(kSeconds), QStringLiteral("--timeout"), QStringLiteral("30s"),
                     QStringLiteral("-s"), script};
    if (latency)
        args << QStringLiteral("--latency");
    args << url;
    // The reference parameters are last used before this suspends. Keep it so: in section 4 the
    // task outlives the temporary strings passed to it, and anything read from them after the
    // co_await would be gone.
    co_return co_await runProcess(findProgram(QStringLiteral("wrk")), args, options);
}

// Waiting here runs a nested event loop on the main thread, which is what lets the server in this
// process answer wrk. The script requests `target`, while `url` tells wrk the host and port, so
// both should name the same path. An empty token sends no token header.
WrkResult runWrk(const QString& scratch, const QString& name, const QString& url, const QString& target, qint64 size,
                 const QString& token, int connections, bool latency = false)
{
    return parseWrk(QCoro::waitFor(startWrk(scratch, name, url, target, size, token, connections, latency)));
}

struct Nginx {
    quint16 port = 0;
    QString prefix;
    // Owned by this struct: made in start(), deleted and set back to null in stop(), so a second
    // stop() does nothing.
    QProcess* process = nullptr;

    // One worker, sendfile, one request per connection (keepalive_timeout 0) unless keepAlive.
    bool start(const QString& scratch, const QString& root, bool keepAlive)
    {
        // Each mode has its own folder for configuration, logs and pid file, so that both servers
        // can run side by side.
        prefix = scratch + (keepAlive ? "/nginx-ka" : "/nginx-close");
        QDir().mkpath(prefix + "/logs");
        port = freePort();
        QFile conf(prefix + "/nginx.conf");
        conf.open(QIODevice::WriteOnly);
        // "daemon off" keeps nginx as the direct child, so that terminate() in stop() reaches it.
        // When started as root, nginx would otherwise hand its worker to a less privileged user,
        // so the "user" line is added in that case alone. A keepalive_timeout of 0 closes the
        // connection after each answer.
        conf.write(QStringLiteral("%1worker_processes 1;\ndaemon off;\nerror_log %2/logs/error.log;\npid %2/nginx.pid;\n"
                                  "events { worker_connections 1024; }\n"
                                  "http { access_log off; sendfile on; keepalive_timeout %3;\n"
                                  "  client_body_temp_path %2/tmp; proxy_temp_path %2/tmp; fastcgi_temp_path %2/tmp;\n"
                                  "  uwsgi_temp_path %2/tmp; scgi_temp_path %2/tmp;\n"
                                  "  server { listen 127.0.0.1:%4; location / { root %5; } } }\n")
                       .arg(geteuid() == 0 ? QStringLiteral("user root;\n") : QString(), prefix,
                            keepAlive ? QStringLiteral("65") : QStringLiteral("0"), QString::number(port), root)
                       .toUtf8());
        conf.close();
        process = new QProcess;
        process->setProgram(QStringLiteral("/usr/sbin/nginx"));
        process->setArguments({QStringLiteral("-p"), prefix, QStringLiteral("-c"), prefix + "/nginx.conf"});
        // Lets nginx's own startup messages appear in the bench's output.
        process->setProcessChannelMode(QProcess::ForwardedChannels);
        process->start();
        if (!process->waitForStarted(5000))
            return false;
        QElapsedTimer t;
        t.start();
        // A started process is not yet a listening one, so this tries to connect until the port
        // accepts, for about 5 s at most. Without it the first wrk run could meet refused
        // connections.
        while (t.elapsed() < 5000) {
            QTcpSocket s;
            s.connectToHost(QHostAddress::LocalHost, port);
            if (s.waitForConnected(200))
                return true;
            QThread::msleep(50);
        }
        return false;
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }
    void stop()
    {
        if (process) {
            // Asks nginx to end and gives it 5 s; deleting the QProcess kills it if it is still
            // running then.
            process->terminate();
            process->waitForFinished(5000);
            delete process;
            process = nullptr;
        }
    }
};

// Gives 5 tracks to an album and 5 albums to an artist, so 50,000 tracks make 2,000 artists and
// 10,000 albums. Track 137 gets artist 137 / 25 = 5, album 27 % 5 = 2, track number 3 and year
// 1992. The paths are entries in the library only; no files are made for them. Each third track,
// from 0 on, names an album image.
LocalTrack syntheticTrack(int i)
{
    const int artist = i / 25;
    const int album = (i / 5) % 5;
    LocalTrack t;
    t.artist = QStringLiteral("Artist %1").arg(artist);
    t.album = QStringLiteral("Album %1 (Deluxe Edition)").arg(album);
    t.title = QStringLiteral("Song %1").arg(i);
    t.url = QStringLiteral("/music/%1/%2/%3 %4.mp3").arg(t.artist, t.album).arg(i % 5 + 1).arg(t.title);
    t.folder = t.artist + QLatin1Char('/') + t.album;
    t.fileExtension = QStringLiteral("MP3");
    t.trackNumber = i % 5 + 1;
    t.albumYear = 1990 + album;
    t.fileSize = 4000000 + i;
    t.durationSeconds = 200 + i % 100;
    if (i % 3 == 0)
        t.albumArtURL = QStringLiteral("cache:art-%1-%2").arg(artist).arg(album);
    return t;
}

struct Media {
    QString name;
    qint64 size;
    // Empty in the initial list; run() fills it in when it writes the file.
    QString path;
};

// 16 curl clients reading /library at once, each at a limited rate so that all 16 answers are
// in flight together; returns this process's peak resident memory meanwhile (KiB).
qint64 peakWhileSixteenRead(const QString& url, const QString& token, const QString& keepOne)
{
    // Starts the peak afresh, so that the value read at the end belongs to this round and not to
    // an earlier one.
    resetPeakMemory();
    QList<QProcess*> clients;
    for (int i = 0; i < 16; ++i) {
        auto* curl = new QProcess;
        curl->setProgram(findProgram(QStringLiteral("curl")));
        // With -f an HTTP error makes curl exit with a non-zero code, which is how it gets counted
        // below. Only the first client saves its body, to keepOne; the others discard theirs.
        curl->setArguments({QStringLiteral("-s"), QStringLiteral("-f"), QStringLiteral("--limit-rate"),
                            QStringLiteral("40M"), QStringLiteral("-H"), QStringLiteral("X-Vireo-Token: ") + token,
                            QStringLiteral("-o"), i == 0 ? keepOne : QStringLiteral("/dev/null"), url});
        curl->start();
        clients << curl;
    }
    bool running = true;
    while (running) {
        // The server lives in this process, so a blocking wait for the clients could keep it from
        // answering them. Handling events also updates the clients' process states.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        running = false;
        for (QProcess* c : clients)
            running = running || c->state() != QProcess::NotRunning;
    }
    qint64 failures = 0;
    for (QProcess* c : clients) {
        // Adds 1 for a client that crashed or returned a non-zero code, and 0 otherwise.
        failures += c->exitStatus() != QProcess::NormalExit || c->exitCode() != 0;
        delete c;
    }
    if (failures)
        std::printf("  (%lld of 16 /library reads failed)\n", failures);
    return statusKiB("VmHWM:");
}

void run(const QString& scratch)
{
    // The main thread's largest holds while 16 clients stream /track (ranges, then whole files).
    QList<double> holds;
    // --- the files and the library ---
    const QString dir = scratch + QStringLiteral("/media");
    QDir().mkpath(dir);
    // Order matters: media[0], the 64 MiB file, is the one used for the range runs, and section 6
    // names the files by position.
    QList<Media> media{{QStringLiteral("small.mp3"), 64LL << 20, {}}, {QStringLiteral("large.mp3"), 1LL << 30, {}}};
    QList<LocalTrack> tracks;
    tracks.reserve(kTracks + media.size());
    for (Media& m : media) {
        m.path = dir + '/' + m.name;
        QFile f(m.path);
        f.open(QIODevice::WriteOnly);
        // Non-zero pattern blocks, written once; the page cache serves both servers alike.
        QByteArray block(1 << 20, '\0');
        for (int i = 0; i < block.size(); ++i)
            block[i] = char(i * 31 + 7);
        // Whole 1 MiB blocks are written, 64 for the small file and 1024 for the large one. A size
        // that is not a multiple of the block would give a file longer than m.size, which the
        // range script relies on.
        for (qint64 written = 0; written < m.size; written += block.size())
            f.write(block);
        f.close();
        LocalTrack t;
        t.url = m.path;
        t.title = m.name;
        t.artist = "Bench";
        t.album = "Bench";
        t.fileExtension = "MP3";
        tracks << t;
    }
    for (int i = 0; i < kTracks; ++i)
        tracks << syntheticTrack(i);
    const QString databasePath = AppPaths::appDataPath(QStringLiteral("Library.sqlite"));
    {
        // The scope ends the writing store before the server opens its own on the same database.
        auto writer = LocalLibraryStore::openBlocking(databasePath);
        QCoro::waitFor(writer->replaceScannedTracks(dir, tracks));
    }
    // clear() alone may keep the list's storage. Releasing it here keeps 50,002 track records out
    // of the idle figure that the memory goals start from.
    tracks.clear();
    tracks.squeeze();

    LocalServerOptions options;
    options.listenAddress = QHostAddress::LocalHost;
    options.preferredPort = 0;
    LocalHTTPServerService server(LocalLibraryStore::openBlocking(databasePath), nullptr, options);
    // Kept so that section 5 can call the route directly, without sockets.
    LibraryApiHandler* handler = LibraryApiHandler::attach(server);
    // The server comes up through the event loop, so it has to be turned here. The port and the
    // token are asked for only after this.
    while (server.baseURL().isEmpty())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const QString token = server.rotateAuthToken();
    const QString ours = QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
    const QString trackTarget = "/track?path=" + encodeQueryValue(media[0].path);

    // Idle: listening, the library read once (a first /track), no /library asked for yet.
    runWrk(scratch, "warm", ours + trackTarget, trackTarget, media[0].size, token, 1);
    // Blocks the main thread briefly, so the resident size is read while it handles no requests.
    QThread::msleep(200);
    const qint64 idle = statusKiB("VmRSS:");

    // --- 1. memory with 16 concurrent /library requests ---
    const QString webRoot = scratch + QStringLiteral("/web");
    QDir().mkpath(webRoot);
    const QString jsonFile = webRoot + QStringLiteral("/library.json");
    // Has to be the first /library request of the run, or the answer would already be kept and
    // this would not measure its building. It also saves the body into nginx's root, where section
    // 2 serves it.
    const qint64 coldPeak = peakWhileSixteenRead(ours + "/library", token, jsonFile);
    // In KiB to match the memory figures; it is the "body" unit in both goals.
    const qint64 bodyKiB = QFileInfo(jsonFile).size() / 1024;
    QThread::msleep(200);
    const qint64 idleKept = statusKiB("VmRSS:");
    const qint64 warmPeak = peakWhileSixteenRead(ours + "/library", token, scratch + "/library-again.json");
    std::printf("Library: %d tracks; /library answer %.1f MB\n", kTracks + int(media.size()), bodyKiB / 1024.0);
    std::printf("\n1. Server memory while 16 clients read /library at once (peak resident)\n");
    std::printf("  idle                             %8lld KiB\n", idle);
    // With 60,000 KiB idle and a 20,000 KiB body the limit is 100,000 KiB; a peak of 90,000 prints
    // as idle + 1.50 x body and is met.
    std::printf("  16 reads, answer built meanwhile %8lld KiB  = idle + %.2f x body   (goal: at most idle + 2.00 x body: %s)\n",
                coldPeak, double(coldPeak - idle) / bodyKiB, verdict(coldPeak <= idle + 2 * bodyKiB));
    std::printf("  idle, answer kept                %8lld KiB\n", idleKept);
    // Measured from the first idle figure, not from idleKept, so the kept answer itself counts
    // against the two bodies allowed.
    std::printf("  16 reads of the kept answer      %8lld KiB  = idle + %.2f x body   (goal: at most idle + 2.00 x body: %s)\n",
                warmPeak, double(warmPeak - idle) / bodyKiB, verdict(warmPeak <= idle + 2 * bodyKiB));
    {
        // Both rounds must give the same bytes. The files are read into this process only after
        // both peaks have been taken.
        QFile a(jsonFile), b(scratch + "/library-again.json");
        a.open(QIODevice::ReadOnly);
        b.open(QIODevice::ReadOnly);
        if (a.readAll() != b.readAll())
            std::printf("  the two rounds' bodies differ!\n");
    }

    // Symbolic links rather than copies, so nginx reads the very same files and finds them in the
    // same page cache.
    for (const Media& m : media)
        QFile::link(m.path, webRoot + '/' + m.name);
    Nginx closing, keepAlive;
    if (!closing.start(scratch, webRoot, false) || !keepAlive.start(scratch, webRoot, true)) {
        std::printf("nginx did not start; see %s/logs\n", qPrintable(closing.prefix));
        return;
    }

    // --- 2. unchanged /library beside nginx serving the same JSON ---
    {
        const int connections = 4;
        const WrkResult vireo = runWrk(scratch, "library", ours + "/library", "/library", 0, token, connections);
        const WrkResult nginx = runWrk(scratch, "library-nginx", closing.url() + "/library.json", "/library.json", 0,
                                       QString(), connections);
        // A run of nginx without a rate gives 0, which fails the goal instead of dividing by zero.
        // 300 req/s against 1,000 gives 0.30 and is met.
        const double ratio = nginx.requestsPerSecond > 0 ? vireo.requestsPerSecond / nginx.requestsPerSecond : 0;
        std::printf("\n2. Unchanged /library beside nginx serving the same JSON as a file, %d connections, %d s each\n",
                    connections, kSeconds);
        std::printf("  vireo /library                 %9.1f req/s  %8.1f MiB/s  errors %lld\n", vireo.requestsPerSecond,
                    vireo.megabytesPerSecond, vireo.errors);
        std::printf("  nginx, one request/conn.       %9.1f req/s  %8.1f MiB/s  errors %lld\n", nginx.requestsPerSecond,
                    nginx.megabytesPerSecond, nginx.errors);
        std::printf("  vireo / nginx                  %9.2f x   (goal: at least 0.25 x: %s)\n", ratio, verdict(ratio >= 0.25));
    }

    // --- 3. /track ranges beside nginx ---
    {
        const QString ntarget = "/" + media[0].name;
        double hold = 0;
        WrkResult vireo;
        {
            // Lives only for the run against this server, so the nginx runs that follow add
            // nothing to the hold.
            const HoldProbe probe;
            vireo = runWrk(scratch, "track", ours + trackTarget, trackTarget, media[0].size, token, 16);
            hold = probe.longestMs();
        }
        // First of three entries: section 5 appends the small file's hold and then the large
        // one's, and section 6 prints them by index.
        holds << hold;
        const WrkResult cl = runWrk(scratch, "track-nginx", closing.url() + ntarget, ntarget, media[0].size, QString(), 16);
        const WrkResult ka = runWrk(scratch, "track-nginx-ka", keepAlive.url() + ntarget, ntarget, media[0].size,
                                    QString(), 16);
        // The goal compares throughput with the nginx that closes each connection; the keep-alive
        // ratio is printed without a goal.
        const double ratio = cl.megabytesPerSecond > 0 ? vireo.megabytesPerSecond / cl.megabytesPerSecond : 0;
        std::printf("\n3. /track beside nginx: random 256 KiB ranges of a 64 MiB file, 16 connections, %d s each\n",
                    kSeconds);
        std::printf("  vireo /track                   %9.0f req/s  %8.1f MiB/s  errors %lld\n", vireo.requestsPerSecond,
                    vireo.megabytesPerSecond, vireo.errors);
        std::printf("  nginx, one request/conn.       %9.0f req/s  %8.1f MiB/s  errors %lld\n", cl.requestsPerSecond,
                    cl.megabytesPerSecond, cl.errors);
        std::printf("  nginx, keep-alive              %9.0f req/s  %8.1f MiB/s  errors %lld\n", ka.requestsPerSecond,
                    ka.megabytesPerSecond, ka.errors);
        std::printf("  vireo / nginx (one req./conn.) %9.2f x   (goal: at least 0.80 x: %s)\n", ratio, verdict(ratio >= 0.8));
        std::printf("  vireo / nginx (keep-alive)     %9.2f x\n",
                    ka.megabytesPerSecond > 0 ? vireo.megabytesPerSecond / ka.megabytesPerSecond : 0.0);
    }

    // --- 4. /track latency beside /library readers ---
    {
        const int connections = 4;
        const WrkResult alone = runWrk(scratch, "latency", ours + trackTarget, trackTarget, media[0].size, token,
                                       connections, true);
        // The task starts at once and goes on while the next runWrk turns the event loop, so both
        // loads overlap. It is collected only after the latency run has ended.
        QCoro::Task<ProcessResult> readers =
            startWrk(scratch, "readers", ours + "/library", "/library", 0, token, 2, false);
        const WrkResult busy = runWrk(scratch, "latency-busy", ours + trackTarget, trackTarget, media[0].size, token,
                                      connections, true);
        const WrkResult library = parseWrk(QCoro::waitFor(std::move(readers)));
        const double ratio = alone.p99Ms > 0 ? busy.p99Ms / alone.p99Ms : 0;
        std::printf("\n4. /track p99 latency, random 256 KiB ranges, %d connections, %d s each\n", connections, kSeconds);
        std::printf("  alone                          %9.2f ms  (%.0f req/s)\n", alone.p99Ms, alone.requestsPerSecond);
        std::printf("  two clients reading /library   %9.2f ms  (%.0f req/s; /library %.1f req/s, errors %lld)\n",
                    busy.p99Ms, busy.requestsPerSecond, library.requestsPerSecond, library.errors);
        // A ratio of 0 means that a p99 is missing, so it is ruled out explicitly; it would
        // otherwise pass as below 3. An alone p99 of 2 ms and a busy one of 5 ms give 2.50.
        std::printf("  busy / alone                   %9.2f x   (goal: at most 3.00 x: %s)\n", ratio,
                    verdict(ratio > 0 && ratio <= 3.0));
    }
    closing.stop();
    keepAlive.stop();

    // --- 5. where the time goes ---
    std::printf("\n5. Details\n");
    {
        // The route handler alone, without sockets: what one ranged request costs the main thread.
        HttpRequest request;
        // Filled in by hand because no socket or parser is involved. `authorised` is set directly,
        // as no token is sent, and bytes 262144-524287 are the second 256 KiB chunk.
        request.method = QStringLiteral("GET");
        request.path = QStringLiteral("/track");
        request.queryItems = {{QStringLiteral("path"), media[0].path}};
        request.headers.insert(QStringLiteral("range"), QStringLiteral("bytes=262144-524287"));
        request.authorised = true;
        const int n = 2000;
        QElapsedTimer t;
        t.start();
        // Times the awaited call alone; the answer it returns is dropped.
        for (int i = 0; i < n; ++i)
            QCoro::waitFor(handler->track(request));
        std::printf("  /track handler alone (no sockets)   %8.1f us per 256 KiB range request\n", t.nsecsElapsed() / 1e3 / n);
        auto store = QCoro::waitFor(server.libraryStore());
        t.restart();
        for (int i = 0; i < 200; ++i)
            QCoro::waitFor(store->changeMarker());
        std::printf("  a change-marker check on the store  %8.1f us (not made per /track request)\n",
                    t.nsecsElapsed() / 1e3 / 200);
        QList<double> loads, builds;
        // Three rounds, so that the median leaves out one slow round. Loading and encoding are
        // timed apart by restarting the clock between them.
        for (int run = 0; run < 3; ++run) {
            t.restart();
            const LibrarySnapshot snapshot = QCoro::waitFor(store->loadLibrarySnapshot());
            loads << t.nsecsElapsed() / 1e6;
            t.restart();
            const QByteArray json = encodeLibraryAnswer(
                snapshot, readLibraryPayloadInputs("Bench", QUrl(ours), token, UserDefaults::instance()));
            builds << t.nsecsElapsed() / 1e6;
        }
        ::malloc_trim(0); // what these builds on the main thread left behind
        std::printf("  snapshot load                       %8.1f ms\n", median(loads));
        std::printf("  /library build and encoding         %8.1f ms (off the main thread, once per library version)\n",
                    median(builds));
    }
    {
        const WrkResult health = runWrk(scratch, "health", ours + "/health", "/health", 0, QString(), 16);
        const QString missing = "/track?path=%2Fnot%2Fthere.mp3";
        // The errors are not printed for this run: wrk counts each 404 as one, and 404 is the
        // answer it asks for.
        const WrkResult notFound = runWrk(scratch, "missing", ours + missing, missing, 0, token, 16);
        std::printf("  vireo /health                       %8.0f req/s\n", health.requestsPerSecond);
        std::printf("  vireo /track, 404                   %8.0f req/s\n", notFound.requestsPerSecond);
    }
    std::printf("  peak memory while 16 connections fetch whole files, %d s each (resident before: %lld KiB)\n",
                kSeconds, statusKiB("VmRSS:"));
    for (const Media& m : media) {
        // Reset for each file, or the second would inherit the first one's peak.
        resetPeakMemory();
        const QString target = "/track?path=" + encodeQueryValue(m.path);
        const HoldProbe probe;
        // Size 0 means no Range header, so each request asks for the whole file.
        const WrkResult whole = runWrk(scratch, "whole", ours + target, target, 0, token, 16);
        holds << probe.longestMs();
        std::printf("    %-10s %6lld MiB file: peak %8lld KiB  (%.0f MiB/s, errors %lld)\n", qPrintable(m.name),
                    m.size >> 20, statusKiB("VmHWM:"), whole.megabytesPerSecond, whole.errors);
    }

    // Needs a non-empty list. An early return when nginx fails to start keeps that case from
    // getting here, and by now there are three entries.
    const double longestHold = *std::max_element(holds.cbegin(), holds.cend());
    std::printf("\n6. The main (window's) thread while 16 clients stream /track\n");
    std::printf("  largest hold: ranges %.1f ms, small file %.1f ms, large file %.1f ms\n", holds.value(0),
                holds.value(1), holds.value(2));
    std::printf("  largest hold                   %9.1f ms  (goal: at most 50 ms: %s)\n", longestHold,
                verdict(longestHold <= 50));
}

} // namespace

int main(int argc, char** argv)
{
    if (const auto exit = bench::Arguments("bench_api", "the local server's /library and /track beside nginx (one worker) on 50,000 tracks,\n"
                                                        "and the main thread's largest hold while 16 clients stream; needs wrk, nginx\n"
                                                        "and curl; no options")
                              .parse(argc, argv))
        return *exit;
    // Removed with all its contents when main() returns, including the 1 GiB file and the
    // database, so it has to outlive run().
    QTemporaryDir scratch(QDir::tempPath() + QStringLiteral("/vireo-api-bench-XXXXXX"));
    // nginx's worker may run as another user: it must reach the files.
    QFile::setPermissions(scratch.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                              | QFileDevice::ReadOther | QFileDevice::ExeOther);
    // Set before the application object and before the first settings or path lookup, so that
    // those find the scratch folders and not the user's own.
    qputenv("XDG_DATA_HOME", QFile::encodeName(scratch.path() + QStringLiteral("/data")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch.path() + QStringLiteral("/config")));
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("vireo-app.server.info=false"));
    // RelayTranscodeBench.cpp turns the same key on to get its tunnel; here it is off and the
    // figures cover local requests.
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.streamingEnabled"), false);
    // The verdicts are only printed: a goal that is not met leaves the exit code at 0.
    run(scratch.path());
    return 0;
}
