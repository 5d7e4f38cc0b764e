// One run, two comparisons:
//  1. /track on loopback beside nginx serving the same file: 256 KiB range requests over 16
//     connections (wrk), and the server's peak memory while it streams a small and a large file.
//  2. The time to answer /library for 50,000 tracks next to the snapshot load alone.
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
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QProcess>
#include <QLoggingCategory>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

using namespace vireo;

namespace {

qint64 statusKiB(const char* key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(qstrlen(key)).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

void resetPeakMemory()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

struct WrkResult {
    double requestsPerSecond = 0;
    double megabytesPerSecond = 0;
    qint64 errors = 0;
    QString raw;
};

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

// wrk with a Lua script: random 256 KiB ranges of a file of `size` bytes, or whole-file GETs.
WrkResult runWrk(const QString& scratch, const QString& url, const QString& target, qint64 size, const QString& token,
                 bool ranged, int seconds)
{
    const QString script = scratch + QStringLiteral("/wrk-%1.lua").arg(ranged ? "range" : "whole");
    QFile f(script);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(QStringLiteral(
                "local size = %1\nlocal chunk = 262144\nlocal target = \"%2\"\nlocal token = \"%3\"\nlocal ranged = %4\n"
                "local slots = math.floor(size / chunk)\n"
                "request = function()\n"
                "  local headers = {}\n"
                "  if ranged then\n"
                "    local start = math.random(0, slots - 1) * chunk\n"
                "    headers[\"Range\"] = \"bytes=\" .. start .. \"-\" .. (start + chunk - 1)\n"
                "  end\n"
                "  if token ~= \"\" then headers[\"X-Vireo-Token\"] = token end\n"
                "  return wrk.format(\"GET\", target, headers)\n"
                "end\n")
                .arg(size)
                .arg(target, token, ranged ? QStringLiteral("true") : QStringLiteral("false"))
                .toUtf8());
    f.close();
    ProcessOptions options;
    options.timeoutMs = (seconds + 30) * 1000;
    const QStringList args{QStringLiteral("-t4"), QStringLiteral("-c16"), QStringLiteral("-d%1s").arg(seconds),
                           QStringLiteral("--timeout"), QStringLiteral("10s"), QStringLiteral("-s"), script, url};
    // Awaited on the event loop: the server in this process keeps answering meanwhile.
    const ProcessResult r = QCoro::waitFor(runProcess(findProgram(QStringLiteral("wrk")), args, options));
    WrkResult out;
    out.raw = QString::fromUtf8(r.standardOutput + r.standardError);
    static const QRegularExpression rps(QStringLiteral("Requests/sec:\\s+([0-9.]+)"));
    static const QRegularExpression tps(QStringLiteral("Transfer/sec:\\s+(\\S+)"));
    static const QRegularExpression non2xx(QStringLiteral("Non-2xx or 3xx responses:\\s+(\\d+)"));
    static const QRegularExpression sockErr(QStringLiteral("Socket errors: connect (\\d+), read (\\d+), write (\\d+), timeout (\\d+)"));
    out.requestsPerSecond = rps.match(out.raw).captured(1).toDouble();
    out.megabytesPerSecond = toMegabytes(tps.match(out.raw).captured(1));
    out.errors = non2xx.match(out.raw).captured(1).toLongLong();
    const auto se = sockErr.match(out.raw);
    if (se.hasMatch())
        out.errors += se.captured(1).toLongLong() + se.captured(4).toLongLong();
    return out;
}

struct Nginx {
    qint64 pid = 0;
    quint16 port = 0;
    QString prefix;
    bool start(const QString& scratch, const QString& root, bool keepAlive)
    {
        prefix = scratch + (keepAlive ? "/nginx-ka" : "/nginx-close");
        QDir().mkpath(prefix + "/logs");
        port = freePort();
        QFile conf(prefix + "/nginx.conf");
        conf.open(QIODevice::WriteOnly);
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
        QProcess* p = new QProcess;
        p->setProgram(QStringLiteral("/usr/sbin/nginx"));
        p->setArguments({QStringLiteral("-p"), prefix, QStringLiteral("-c"), prefix + "/nginx.conf"});
        p->setProcessChannelMode(QProcess::ForwardedChannels);
        p->start();
        if (!p->waitForStarted(5000))
            return false;
        pid = p->processId();
        process = p;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 5000) {
            QTcpSocket s;
            s.connectToHost(QHostAddress::LocalHost, port);
            if (s.waitForConnected(200))
                return true;
            QThread::msleep(50);
        }
        return false;
    }
    void stop()
    {
        if (process) {
            process->terminate();
            process->waitForFinished(5000);
            delete process;
            process = nullptr;
        }
    }
    QProcess* process = nullptr;
};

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

// Awaits a request that may fail; waitFor on a throwing task never returns.
QCoro::Task<bool> trackAnswered(LibraryApiHandler& handler, HttpRequest request)
{
    try {
        co_await handler.track(std::move(request));
        co_return true;
    } catch (const std::exception&) {
        co_return false;
    }
}

void benchLibraryPayload(const QString& scratch)
{
    const QString root = scratch + QStringLiteral("/library50k");
    QDir().mkpath(root);
    auto store = LocalLibraryStore::openBlocking(scratch + QStringLiteral("/lib50k.sqlite"));
    QList<LocalTrack> tracks;
    tracks.reserve(50000);
    for (int i = 0; i < 50000; ++i)
        tracks << syntheticTrack(i);
    QCoro::waitFor(store->replaceScannedTracks(root, tracks));

    LibraryApiContext context;
    context.loadSnapshot = [store]() { return store->loadLibrarySnapshot(); };
    context.baseURL = []() { return std::optional<QUrl>(QUrl(QStringLiteral("http://192.168.1.20:48484"))); };
    context.libraryName = []() { return QStringLiteral("Bench"); };
    context.defaults = []() -> UserDefaults& { return UserDefaults::instance(); };
    context.transcodeCacheRoot = scratch + QStringLiteral("/tc");
    LibraryApiHandler handler(context);
    HttpRequest request;
    request.method = QStringLiteral("GET");
    request.path = QStringLiteral("/library");
    request.token = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
    request.authorised = true;

    QList<double> loads, answers, builds, writes;
    qint64 bytes = 0;
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer t;
        t.start();
        const LibrarySnapshot snapshot = QCoro::waitFor(store->loadLibrarySnapshot());
        loads << t.nsecsElapsed() / 1e6;
        t.restart();
        const HttpResponse r = QCoro::waitFor(handler.library(request));
        answers << t.nsecsElapsed() / 1e6;
        bytes = r.body.size();
        t.restart();
        const LibraryPayload p = makeLibraryPayload(snapshot, "Bench", QUrl("http://192.168.1.20:48484"), request.token,
                                                    UserDefaults::instance());
        builds << t.nsecsElapsed() / 1e6;
        t.restart();
        const QByteArray json = encodeLibraryPayload(p);
        writes << t.nsecsElapsed() / 1e6;
    }
    const double load = median(loads), answer = median(answers);
    std::printf("\n/library with 50000 tracks (median of 5)\n");
    std::printf("  snapshot load alone        %8.1f ms\n", load);
    std::printf("  whole /library answer      %8.1f ms  (%.1f MB of JSON)\n", answer, bytes / 1e6);
    std::printf("  of which payload records   %8.1f ms\n", median(builds));
    std::printf("  of which JSON writing      %8.1f ms\n", median(writes));
    std::printf("  payload (answer - load) / load %4.2f x   (goal: at most 3.00 x)\n", (answer - load) / load);
    std::printf("  whole answer / load        %8.2f x\n", answer / load);

    // /track among 50,000 tracks: the first request reads the snapshot, later ones only check
    // the store's change marker and look the path up. The files do not exist, so each answer is
    // the "no such file" failure after the lookup.
    LibraryApiContext cached = context;
    cached.changeMarker = [store]() { return store->changeMarker(); };
    LibraryApiHandler trackHandler(cached);
    HttpRequest trackRequest;
    trackRequest.method = QStringLiteral("GET");
    trackRequest.path = QStringLiteral("/track");
    trackRequest.authorised = true;
    auto askTrack = [&](int i) {
        trackRequest.queryItems = {{QStringLiteral("path"), tracks[i].url}};
        QCoro::waitFor(trackAnswered(trackHandler, trackRequest));
    };
    QElapsedTimer t;
    t.start();
    askTrack(0);
    const double first = t.nsecsElapsed() / 1e6;
    const int n = 2000;
    t.restart();
    for (int i = 0; i < n; ++i)
        askTrack((i * 7919) % tracks.size());
    std::printf("\n/track among 50000 tracks, library unchanged\n");
    std::printf("  first request (reads the snapshot)  %8.1f ms\n", first);
    std::printf("  later requests                      %8.1f us each\n", t.nsecsElapsed() / 1e3 / n);
}

void benchStreaming(const QString& scratch)
{
    const QString dir = scratch + QStringLiteral("/media");
    QDir().mkpath(dir);
    struct Media {
        QString name;
        qint64 size;
    };
    const QList<Media> media{{QStringLiteral("small.mp3"), 64LL << 20}, {QStringLiteral("large.mp3"), 1LL << 30}};
    QList<LocalTrack> tracks;
    for (const Media& m : media) {
        QFile f(dir + '/' + m.name);
        f.open(QIODevice::WriteOnly);
        // Non-zero pattern blocks, written once; the page cache serves both servers alike.
        QByteArray block(1 << 20, '\0');
        for (int i = 0; i < block.size(); ++i)
            block[i] = char(i * 31 + 7);
        for (qint64 written = 0; written < m.size; written += block.size())
            f.write(block);
        f.close();
        LocalTrack t;
        t.url = dir + '/' + m.name;
        t.title = m.name;
        t.artist = "Bench";
        t.album = "Bench";
        t.fileExtension = "MP3";
        tracks << t;
    }
    auto store = LocalLibraryStore::openBlocking(scratch + QStringLiteral("/stream.sqlite"));
    QCoro::waitFor(store->replaceScannedTracks(dir, tracks));

    LocalServerOptions options;
    options.listenAddress = QHostAddress::LocalHost;
    options.preferredPort = 0;
    LocalHTTPServerService server(store, nullptr, options);
    LibraryApiHandler::attach(server);
    while (server.baseURL().isEmpty())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const QString token = server.rotateAuthToken();
    const QString ours = QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());

    {
        // The route handler alone, without sockets: what one ranged request costs the main thread.
        auto* handler = qobject_cast<LibraryApiHandler*>(dynamic_cast<QObject*>(server.libraryRouteHandler()));
        HttpRequest request;
        request.method = QStringLiteral("GET");
        request.path = QStringLiteral("/track");
        request.queryItems = {{QStringLiteral("path"), tracks[0].url}};
        request.headers.insert(QStringLiteral("range"), QStringLiteral("bytes=262144-524287"));
        request.authorised = true;
        QElapsedTimer t;
        t.start();
        const int n = 2000;
        for (int i = 0; i < n; ++i)
            QCoro::waitFor(handler->track(request));
        std::printf("\n/track handler alone (no sockets): %.1f us per 256 KiB range request, library check included\n",
                    t.nsecsElapsed() / 1e3 / n);
        // The same without the snapshot's hop to the store's thread.
        t.restart();
        for (int i = 0; i < n; ++i)
            QCoro::waitFor(store->loadLibrarySnapshot());
        std::printf("  a whole snapshot read:      %.1f us (what each request cost before the change marker)\n",
                    t.nsecsElapsed() / 1e3 / n);
        t.restart();
        for (int i = 0; i < n; ++i)
            QCoro::waitFor(store->changeMarker());
        std::printf("  of which the change marker: %.1f us (while it is unchanged the last snapshot is reused)\n",
                    t.nsecsElapsed() / 1e3 / n);
    }

    Nginx keepAlive, closing;
    const bool nginxUp = keepAlive.start(scratch, dir, true) && closing.start(scratch, dir, false);
    if (!nginxUp)
        std::printf("nginx did not start; see %s/logs\n", qPrintable(keepAlive.prefix));

    const int seconds = 5;
    std::printf("\n/track beside nginx: random 256 KiB ranges of a 64 MiB file, 16 connections, %d s each\n", seconds);
    const QString target = "/track?path=" + encodeQueryValue(tracks[0].url);
    const WrkResult vireo = runWrk(scratch, ours + target, target, media[0].size, token, true, seconds);
    std::printf("  vireo /track                %9.0f req/s  %8.1f MiB/s  errors %lld\n", vireo.requestsPerSecond,
                vireo.megabytesPerSecond, vireo.errors);
    if (nginxUp) {
        const QString ntarget = "/" + media[0].name;
        const WrkResult ka = runWrk(scratch, QStringLiteral("http://127.0.0.1:%1").arg(keepAlive.port) + ntarget, ntarget,
                                    media[0].size, QString(), true, seconds);
        const WrkResult cl = runWrk(scratch, QStringLiteral("http://127.0.0.1:%1").arg(closing.port) + ntarget, ntarget,
                                    media[0].size, QString(), true, seconds);
        std::printf("  nginx, keep-alive           %9.0f req/s  %8.1f MiB/s  errors %lld\n", ka.requestsPerSecond,
                    ka.megabytesPerSecond, ka.errors);
        std::printf("  nginx, one request/conn.    %9.0f req/s  %8.1f MiB/s  errors %lld\n", cl.requestsPerSecond,
                    cl.megabytesPerSecond, cl.errors);
        std::printf("  vireo / nginx (keep-alive)  %9.2f x   (goal: at least 0.50 x)\n",
                    ka.megabytesPerSecond > 0 ? vireo.megabytesPerSecond / ka.megabytesPerSecond : 0.0);
        std::printf("  vireo / nginx (same close)  %9.2f x\n",
                    cl.megabytesPerSecond > 0 ? vireo.megabytesPerSecond / cl.megabytesPerSecond : 0.0);
    }
    // Where the time goes: the same server answering /health (no token, no store, no file) and a
    // /track request for a path outside the library (token, presence and snapshot, no file).
    const WrkResult health = runWrk(scratch, ours + "/health", "/health", media[0].size, QString(), false, seconds);
    const QString missing = "/track?path=%2Fnot%2Fthere.mp3";
    const WrkResult notFound = runWrk(scratch, ours + missing, missing, media[0].size, token, false, seconds);
    std::printf("  vireo /health               %9.0f req/s\n", health.requestsPerSecond);
    std::printf("  vireo /track, 404           %9.0f req/s\n", notFound.requestsPerSecond);
    if (vireo.requestsPerSecond == 0)
        std::printf("%s\n", qPrintable(vireo.raw));

    std::printf("\nServer peak memory (this process) while 16 connections fetch whole files, %d s each\n", seconds);
    std::printf("  resident before: %lld KiB\n", statusKiB("VmRSS:"));
    for (int i = 0; i < media.size(); ++i) {
        resetPeakMemory();
        const QString t = "/track?path=" + encodeQueryValue(tracks[i].url);
        const WrkResult whole = runWrk(scratch, ours + t, t, media[i].size, token, false, seconds);
        std::printf("  %-10s %6lld MiB file: peak %8lld KiB  (%.0f MiB/s, errors %lld)\n", qPrintable(media[i].name),
                    media[i].size >> 20, statusKiB("VmHWM:"), whole.megabytesPerSecond, whole.errors);
    }
    keepAlive.stop();
    closing.stop();
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir scratch(QDir::tempPath() + QStringLiteral("/vireo-api-bench-XXXXXX"));
    QFile::setPermissions(scratch.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                              | QFileDevice::ReadOther | QFileDevice::ExeOther);
    qputenv("XDG_DATA_HOME", QFile::encodeName(scratch.path() + QStringLiteral("/data")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch.path() + QStringLiteral("/config")));
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("vireo-app.server.info=false"));
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.streamingEnabled"), false);

    // "track" or "library" runs one half only.
    const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (only.isEmpty() || only == QLatin1String("track"))
        benchStreaming(scratch.path());
    if (only.isEmpty() || only == QLatin1String("library"))
        benchLibraryPayload(scratch.path());
    return 0;
}
