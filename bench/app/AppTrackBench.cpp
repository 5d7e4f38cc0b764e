// The real `vireo` streaming its tracks to paired phones, beside nginx serving the same files. The
// app runs under an Xvfb and a D-Bus session of its own with its folders in a temporary one,
// driven through its test driver: it scans a small folder of real audio files (made by ffmpeg,
// a few MB each, made once and kept), and the bench pairs the way a phone does (the code from
// /pairing, the token from /pair). Then wrk, 16 connections, asks for random 256 KiB ranges of
// the listed tracks on /track with that token, one request per connection ("Connection: close"),
// against the app and against nginx (one worker, sendfile on, serving the same files), taking
// turns over --runs rounds. The app, nginx and every wrk each run in a process session of their
// own (the kernel shares the processor between sessions first, as between a user's programs).
// Prints, with the load average beside every figure:
//   - requests/s of each, their medians and the app's against nginx's (goal >= 0.8 x);
//   - the window thread's largest hold while 16 clients stream, from the app's own gap monitor
//     (goal <= 50 ms);
//   - the processor time each side spent per request, by thread for the app (where it goes).
// Options: bench_app_track --help. Fixtures are kept under $VIREO_BENCH_CACHE (default:
// bench-cache in the build folder); $VIREO_BENCH_APP runs another build's `vireo` in place of
// this one's; $VIREO_BENCH_LOG_DIR keeps the app's log there.
#include "AppDriver.h"
#include "BenchArguments.h"
#include "BenchSupport.h"
#include "PrivateSessionBus.h"
#include "RealAppEnvironment.h"
#include "XServer.h"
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
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <numeric>
#include <optional>
#include <unistd.h>
#include <vector>

using namespace vireo;
using bench::Driver;
using test::stopProcess;
using test::XServer;

namespace {

// Compared with the app's median rate divided by nginx's. The outcome is printed as a verdict and
// leaves the exit code alone.
constexpr double kRatioGoal = 0.8;
// Held against the median over the rounds of each round's largest hold; the worst one is printed
// beside it without a verdict.
constexpr double kHoldGoalMs = 50;
// Shared by the wrk script and by the check before timing. A track must be at least this long,
// because the script picks among the whole chunks that fit in it.
constexpr qint64 kRange = 256 * 1024;

// These values stand when a flag is not given. The help texts in parseOptions spell the same
// defaults out by hand, so the two must change together.
struct Options {
    int runs = 3;
    int seconds = 10;
    int tracks = 8;
    int connections = 16;
};

const char* verdict(bool met)
{
    return met ? "met" : "NOT met";
}

// Takes its values by copy, so sorting leaves the caller's vector in round order. {3, 1, 2} gives
// 2, {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5, and an empty vector gives 0.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The first field of the file is the average over the last minute, so it still carries some of the
// run before. -1 means the file could not be opened.
double loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().split(' ').value(0).toDouble() : -1;
}

// Waits while still handling Qt events, in turns of at most 5 ms of events and 5 ms of sleep. A
// plain sleep would leave child processes' output and state changes unhandled for the whole wait.
void sleepInLoop(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(5);
    }
}

// Tests the condition at once and then about every 50 ms. The clock is read only after a failed
// test, so the condition gets at least one try, and one that blocks itself can stretch the wait
// past timeoutMs.
bool waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        sleepInLoop(50);
    }
    return true;
}

// Port 0 lets the kernel pick an unused number. The probe closes on return, which leaves the
// number for nginx to bind, or without a listener for the addresses given to the app.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QString vireoBinary()
{
    // An unset variable and an empty one read alike here; both fall back to the path compiled in
    // as VIREO_BINARY.
    const QString other = qEnvironmentVariable("VIREO_BENCH_APP");
    return other.isEmpty() ? QStringLiteral(VIREO_BINARY) : other;
}

// A child in a process session of its own.
void startInOwnSession(QProcess& process, const QString& program, const QStringList& args)
{
    // The modifier runs in the child between fork and exec, so it has to be set before start().
    // The new session also has no controlling terminal: a Ctrl-C typed at the bench does not reach
    // these children, which are ended through stopProcess.
    process.setChildProcessModifier([] { ::setsid(); });
    process.start(program, args);
}

// ---------------------------------------------------------------- fixture

// count mp3 files of 150 s at 256 kb/s (about 4.8 MB each), tones of their own, tagged as one
// album; made once, a folder holding its marker is reused.
QString makeMusic(int count)
{
    // The count is part of the path, so libraries of different sizes are kept side by side and a
    // run with another --tracks never finds extra files in its folder.
    const QString root = bench::cacheDir(QStringLiteral("vireo-bench")) + QStringLiteral("/app-track/%1").arg(count);
    const QString music = root + QStringLiteral("/music");
    if (bench::isMade(root))
        return music;
    const QString album = music + QStringLiteral("/Bench Artist/Bench Album");
    QDir().mkpath(album);
    // blockingMap needs a sequence to walk, so the file numbers 0 to count - 1 are laid out as
    // one.
    std::vector<int> indexes(size_t(count), 0);
    std::iota(indexes.begin(), indexes.end(), 0);
    // Atomic because the encoders run on several pool threads and each of them may clear it.
    std::atomic<bool> ok = true;
    // Returns only when every file has been tried, so the captured references stay valid and ok is
    // final when it is read below.
    QtConcurrent::blockingMap(indexes, [&](int i) {
        // i = 0 gives "01 - Song 1.mp3". The two-digit prefix makes listTracks' sort by path
        // follow the track numbers up to 99.
        const QString out = album + QStringLiteral("/%1 - Song %2.mp3").arg(i + 1, 2, 10, QLatin1Char('0')).arg(i + 1);
        const QStringList args{"-f", "lavfi", "-i", QStringLiteral("sine=frequency=%1:duration=150").arg(220 + 40 * i),
                               "-c:a", "libmp3lame", "-b:a", "256k",
                               "-metadata", QStringLiteral("title=Song %1").arg(i + 1),
                               "-metadata", "artist=Bench Artist", "-metadata", "album=Bench Album",
                               "-metadata", QStringLiteral("track=%1/%2").arg(i + 1).arg(count), out};
        if (!bench::runFfmpeg(args))
            ok = false;
    });
    // Leaves before the marker is written, so a half-made folder is not taken for a finished one
    // by the next run. The empty string tells main about the failure.
    if (!ok)
        return {};
    bench::markMade(root);
    return music;
}

struct Track {
    QString path;
    qint64 size = 0;
};

// Directory iteration has no promised order. Sorting by path gives each track the same index in
// every run, and main builds both servers' target lists from that index.
QList<Track> listTracks(const QString& music)
{
    QList<Track> tracks;
    QDirIterator it(music, {QStringLiteral("*.mp3")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        tracks.append({it.fileInfo().absoluteFilePath(), it.fileInfo().size()});
    }
    std::sort(tracks.begin(), tracks.end(), [](const Track& a, const Track& b) { return a.path < b.path; });
    // Read once, so both servers find them in the page cache.
    for (const Track& t : tracks) {
        QFile f(t.path);
        if (f.open(QIODevice::ReadOnly))
            f.readAll();
    }
    return tracks;
}

// ---------------------------------------------------------------- HTTP

// One plain GET on a connection of its own: the status and the body.
std::pair<int, QByteArray> httpGet(quint16 port, const QByteArray& target, const QList<QByteArray>& headers = {})
{
    // The calls block, which suits the steps outside the timed runs. A status of -1 stands for no
    // connection or for an answer without a complete header.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return {-1, {}};
    QByteArray request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
        + "\r\nConnection: close\r\n";
    // Callers pass each header without its line ending; the blank line that closes the request is
    // added when it is written.
    for (const QByteArray& h : headers)
        request += h + "\r\n";
    socket.write(request + "\r\n");
    QByteArray answer;
    // Collects until the server closes the connection, as the request asks it to. Ten seconds
    // without a byte end the loop too, with whatever has arrived by then.
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(10000))
        answer += socket.readAll();
    // Bytes that came in together with the close are still buffered once the state has left
    // ConnectedState, so the loop alone could drop the end of the body.
    answer += socket.readAll();
    const qsizetype end = answer.indexOf("\r\n\r\n");
    if (end < 0)
        return {-1, {}};
    // "HTTP/1.1 206 Partial Content" splits into "HTTP/1.1", "206" and so on, and the second piece
    // is the status. The body after it is returned as received, with no transfer decoding.
    const int status = answer.left(answer.indexOf("\r\n")).split(' ').value(1).toInt();
    return {status, answer.mid(end + 4)};
}

// The token a phone gets: the code shown (read from /pairing, as only this machine may), then /pair.
QString pair(quint16 port)
{
    // Both steps must answer 200; any failure, unparsable JSON included, ends in an empty token,
    // which main reports as a failed pairing.
    const auto [codeStatus, codeBody] = httpGet(port, "/pairing");
    const QString code = QJsonDocument::fromJson(codeBody).object().value(QStringLiteral("code")).toString();
    if (codeStatus != 200 || code.isEmpty())
        return {};
    // The code is percent-encoded because it travels as a query value, where characters such as &
    // or + would change its meaning.
    const auto [pairStatus, pairBody] = httpGet(port, "/pair?code=" + QUrl::toPercentEncoding(code));
    return pairStatus == 200 ? QJsonDocument::fromJson(pairBody).object().value(QStringLiteral("token")).toString()
                             : QString();
}

// ---------------------------------------------------------------- nginx

struct Nginx {
    quint16 port = 0;
    // Holds the configuration, pid file, logs and temporary folders. main prints it when start()
    // fails, as the place to find the error log.
    QString prefix;
    QProcess process;

    // One worker, sendfile, one request per connection.
    bool start(const QString& scratch, const QString& root)
    {
        prefix = scratch + QStringLiteral("/nginx");
        // Creates the prefix as well as the log folder. Both have to exist before the
        // configuration is written and nginx opens its error log.
        QDir().mkpath(prefix + QStringLiteral("/logs"));
        port = freePort();
        QFile conf(prefix + QStringLiteral("/nginx.conf"));
        conf.open(QIODevice::WriteOnly);
        // "daemon off" keeps the master as this QProcess's child, so it can be stopped and its
        // worker is found below it by threadTimes. Started as root, nginx would hand its worker to
        // an unprivileged user unless told "user root". The temporary paths lie under the prefix,
        // away from the system's folders.
        conf.write(QStringLiteral("%1worker_processes 1;\ndaemon off;\nerror_log %2/logs/error.log;\npid %2/nginx.pid;\n"
                                  "events { worker_connections 1024; }\n"
                                  "http { access_log off; sendfile on; keepalive_timeout 0;\n"
                                  "  client_body_temp_path %2/tmp; proxy_temp_path %2/tmp; fastcgi_temp_path %2/tmp;\n"
                                  "  uwsgi_temp_path %2/tmp; scgi_temp_path %2/tmp;\n"
                                  "  server { listen 127.0.0.1:%3; location / { root %4; } } }\n")
                       .arg(geteuid() == 0 ? QStringLiteral("user root;\n") : QString(), prefix, QString::number(port), root)
                       .toUtf8());
        conf.close();
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        startInOwnSession(process, QStringLiteral("/usr/sbin/nginx"),
                          {QStringLiteral("-p"), prefix, QStringLiteral("-c"), prefix + QStringLiteral("/nginx.conf")});
        if (!process.waitForStarted(5000))
            return false;
        // A status of any kind counts, even a refusal to list the folder: it shows that nginx is
        // listening. Until then httpGet gives -1 and the wait goes on.
        return waitFor([this] { return httpGet(port, "/").first > 0; }, 5000);
    }
    // Runs on each way out of main once the object exists, so an early return leaves no nginx
    // behind.
    ~Nginx() { stopProcess(process); }
};

// ---------------------------------------------------------------- wrk

struct WrkResult {
    double requestsPerSecond = 0;
    qint64 requests = 0;
    // Answers outside 2xx and 3xx, plus wrk's connect, read, write and timeout errors.
    qint64 errors = 0;
    double seconds = 0; // how long wrk ran, its last answers included
    QString raw;
};

// Picks the figures out of wrk's printed summary. A line that is absent yields an empty capture
// and so 0, which is right for the error lines, as wrk prints them only when there were errors.
// Output without a summary gives zero requests.
WrkResult parseWrk(const QString& raw)
{
    WrkResult out;
    out.raw = raw;
    static const QRegularExpression rps(QStringLiteral("Requests/sec:\\s+([0-9.]+)"));
    static const QRegularExpression total(QStringLiteral("(\\d+) requests in"));
    static const QRegularExpression non2xx(QStringLiteral("Non-2xx or 3xx responses:\\s+(\\d+)"));
    static const QRegularExpression sockErr(
        QStringLiteral("Socket errors: connect (\\d+), read (\\d+), write (\\d+), timeout (\\d+)"));
    out.requestsPerSecond = rps.match(raw).captured(1).toDouble();
    out.requests = total.match(raw).captured(1).toLongLong();
    out.errors = non2xx.match(raw).captured(1).toLongLong();
    const auto se = sockErr.match(raw);
    if (se.hasMatch()) {
        // "connect 0, read 3, write 0, timeout 2" adds 5 to the count.
        for (int i = 1; i <= 4; ++i)
            out.errors += se.captured(i).toLongLong();
    }
    // The unit matters because wrk scales it: "10.02s" stays 10.02, "500.00ms" becomes 0.5 and
    // "1.00m" becomes 60. "ms" has to come before "m" in the pattern, or milliseconds would be
    // read as minutes.
    static const QRegularExpression took(QStringLiteral("requests in ([0-9.]+)(ms|s|m)"));
    const auto t = took.match(raw);
    out.seconds = t.captured(1).toDouble() * (t.captured(2) == QLatin1String("ms") ? 0.001 : t.captured(2) == QLatin1String("m") ? 60 : 1);
    return out;
}

// A wrk script asking for random 256 KiB ranges of random targets, one request per connection.
QString writeScript(const QString& path, const QList<std::pair<QString, qint64>>& targets, const QString& token)
{
    QString list;
    // Both values go into one arg() call, which replaces the placeholders in a single pass. The
    // app's targets hold percent-encoded paths, and with chained calls the "%2" of a "%2F" in them
    // would be taken for a placeholder.
    for (const auto& [target, size] : targets)
        list += QStringLiteral("  {\"%1\", %2},\n").arg(target, QString::number(size));
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    // Each wrk thread gets its own seed, or all of them would ask for the same sequence. A file of
    // 4,800,000 bytes holds 18 whole chunks, so start is 0 to 17 times 262144 and the last range
    // ends at byte 4718591, inside the file. An empty token sends no token header, which is how
    // nginx is asked. As above, the single arg() call keeps the encoded paths intact.
    f.write(QStringLiteral("local targets = {\n%1}\nlocal token = \"%2\"\nlocal chunk = %3\n"
                           "local threads = 0\n"
                           "function setup(thread) threads = threads + 1; thread:set(\"seed\", threads) end\n"
                           "function init(args) math.randomseed(seed * 7919 + os.time()) end\n"
                           "request = function()\n"
                           "  local t = targets[math.random(#targets)]\n"
                           "  local start = math.random(0, math.floor(t[2] / chunk) - 1) * chunk\n"
                           "  local headers = {Range = \"bytes=\" .. start .. \"-\" .. (start + chunk - 1), Connection = \"close\"}\n"
                           "  if token ~= \"\" then headers[\"X-Vireo-Token\"] = token end\n"
                           "  return wrk.format(\"GET\", t[1], headers)\n"
                           "end\n")
                .arg(list, token, QString::number(kRange))
                .toUtf8());
    return path;
}

// wrk in a session of its own; the event loop keeps running meanwhile.
WrkResult runWrk(const QString& script, quint16 port, const Options& options)
{
    QProcess wrk;
    wrk.setProcessChannelMode(QProcess::MergedChannels);
    // wrk refuses to run with more threads than connections, hence the smaller of the two: 16
    // connections use 4 threads, 2 connections use 2.
    startInOwnSession(wrk, QStringLiteral("wrk"),
                      {QStringLiteral("-t%1").arg(qMin(options.connections, 4)), QStringLiteral("-c%1").arg(options.connections),
                       QStringLiteral("-d%1s").arg(options.seconds), QStringLiteral("--timeout"), QStringLiteral("30s"),
                       QStringLiteral("-s"), script, QStringLiteral("http://127.0.0.1:%1").arg(port)});
    // The default result has zero requests, so the round is still recorded, with a rate of 0.
    if (!wrk.waitForStarted(5000))
        return {};
    // The minute on top leaves room for wrk's own 30 s timeout on late answers: a 10 s run may
    // take up to 70 s before it is stopped.
    waitFor([&] { return wrk.state() == QProcess::NotRunning; }, (options.seconds + 60) * 1000);
    stopProcess(wrk);
    return parseWrk(QString::fromUtf8(wrk.readAll()));
}

// ---------------------------------------------------------------- processor time

// Processor time of every thread of a process and of the processes below it, by thread name
// (ns, from schedstat).
QMap<QString, qint64> threadTimes(qint64 root)
{
    // Keyed by name, not by thread id, so that snapshots taken at different times can be
    // subtracted and rounds added up.
    QMap<QString, qint64> times;
    for (const bench::ProcessInTree& process : bench::processTree(root)) {
        const qint64 pid = process.pid;
        const QString task = QStringLiteral("/proc/%1/task").arg(pid);
        for (const QString& tid : QDir(task).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(task + QLatin1Char('/') + tid + QStringLiteral("/comm"));
            QFile sched(task + QLatin1Char('/') + tid + QStringLiteral("/schedstat"));
            // A thread can end between the listing and the opening of its files; it is then
            // skipped.
            if (!comm.open(QIODevice::ReadOnly) || !sched.open(QIODevice::ReadOnly))
                continue;
            QString name = QString::fromUtf8(comm.readAll().trimmed());
            // The first thread of a process has the process's own id as its thread id. Only the
            // root's is renamed; threads of child processes, such as nginx's worker, keep the name
            // the kernel reports.
            if (pid == root && tid.toLongLong() == root)
                name = QStringLiteral("(main thread)");
            // Threads that share a name are added together, so a pool with one name shows up as
            // one figure. The first field of schedstat is the time spent running.
            times[name] += sched.readAll().split(' ').value(0).toLongLong();
        }
    }
    return times;
}

// A name missing from the earlier snapshot counts from 0: {a: 5} then {a: 8, b: 2} gives {a: 3, b:
// 2}.
QMap<QString, qint64> difference(const QMap<QString, qint64>& after, const QMap<QString, qint64>& before)
{
    QMap<QString, qint64> out;
    for (auto it = after.cbegin(); it != after.cend(); ++it)
        out[it.key()] = it.value() - before.value(it.key());
    return out;
}

qint64 total(const QMap<QString, qint64>& times)
{
    // The typed zero makes the sum run in 64 bits. A plain 0 would add in int, which overflows
    // after about 2.1 s of nanoseconds.
    return std::accumulate(times.cbegin(), times.cend(), qint64(0));
}

// ---------------------------------------------------------------- the app

// The app under its own X server and D-Bus session, its folders in `root`, in a session of its own.
struct App {
    QString root;
    // The X server and the bus are declared before the process, so they are started before it and
    // outlive it: the destructor's body stops the app while both still run.
    XServer x;
    test::PrivateSessionBus bus;
    QProcess process;
    Driver driver;
    QString log;
    // Empty as long as all went well. The constructor cannot return a failure, so main reads this
    // before it calls scan(), and scan() sets it whenever it returns false.
    QString error;

    explicit App(const QString& home)
        : root(home)
    {
        const QString data = root + QStringLiteral("/data");
        const QString config = root + QStringLiteral("/config");
        const QString cache = root + QStringLiteral("/cache");
        const QString runtime = root + QStringLiteral("/runtime");
        for (const QString& dir : {data, config, cache, runtime})
            QDir().mkpath(dir);
        // Open to the owner alone, as a desktop session's runtime folder has to be. It also holds
        // the driver's socket, while the scratch folder above it is readable by others.
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // Nothing leaves this machine: the relay and the web services are on ports where nothing answers.
        UserDefaults(config + QStringLiteral("/Vireo/defaults.ini"))
            .setValue(QStringLiteral("mac.cloud.baseURL"), QStringLiteral("http://127.0.0.1:%1").arg(freePort()));
        if (x.display().isEmpty() || !bus.isRunning()) {
            error = QStringLiteral("Xvfb or dbus-daemon did not start");
            return;
        }
        const QString logDir = qEnvironmentVariable("VIREO_BENCH_LOG_DIR");
        // The default log disappears with the temporary folder. In a chosen folder the time in
        // milliseconds gives each run a file of its own.
        log = logDir.isEmpty() ? root + QStringLiteral("/vireo.log")
                               : logDir + QStringLiteral("/vireo-track-%1.log").arg(QDateTime::currentMSecsSinceEpoch());
        const QString socketPath = runtime + QStringLiteral("/driver.sock");
        // The environment, channel mode and log file take effect at start, so all three are set
        // before it.
        QProcessEnvironment env = test::realAppEnvironment(x.display(), bus.address(), {data, config, cache, runtime, socketPath});
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setStandardOutputFile(log);
        startInOwnSession(process, vireoBinary(), {});
        if (!process.waitForStarted(10000)) {
            error = QStringLiteral("vireo did not start");
            return;
        }
        // The end of the app's log goes into the message, since the log itself may be deleted by
        // the time somebody reads it.
        if (!driver.connect(socketPath, process))
            error = QStringLiteral("no test driver: ") + tail();
    }
    // Stops the app before the members are destroyed, among them the X server and bus it uses.
    ~App() { stopProcess(process); }

    QString tail() const
    {
        QFile file(log);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll().right(3000)) : QString();
    }

    // The first scan of `music`, offline, as a user starts it; true once it and its look-ups are over.
    bool scan(const QString& music)
    {
        // Sent before a folder is chosen, so that the look-ups set off by the scan already go to a
        // port without a listener.
        driver.send({{"cmd", "webServices"}, {"base", QStringLiteral("http://127.0.0.1:%1").arg(freePort())}});
        // The app starts with empty folders and needs a moment to reach the state in which it asks
        // for a music folder; the next command relies on that state.
        if (!waitFor([&] { return driver.get("view", "contentState").toString() == QLatin1String("folderRequired"); },
                     60000)) {
            error = QStringLiteral("no folder request");
            return false;
        }
        driver.send({{"cmd", "chooseFolder"}, {"path", music}});
        // A button that is not there yet and one that is disabled both read as false, because
        // missing JSON values default to false.
        const auto buttonReady = [&] {
            const QJsonObject button = driver.send(
                {{"cmd", "item"}, {"name", "emptyStateAction"}, {"properties", QJsonArray{QStringLiteral("enabled")}}});
            return button.value(QStringLiteral("found")).toBool()
                && button.value(QStringLiteral("properties")).toObject().value(QStringLiteral("enabled")).toBool();
        };
        // The click is sent only once the button is ready, and its own answer must say ok as well.
        if (!waitFor(buttonReady, 30000) || !driver.send({{"cmd", "click"}, {"name", "emptyStateAction"}}).value(QStringLiteral("ok")).toBool()) {
            error = QStringLiteral("no scan button");
            return false;
        }
        // Over: a scan finished, nothing looked up, for two seconds running.
        QElapsedTimer quiet;
        // Restarted at every poll that finds work, so it measures unbroken quiet. The two seconds
        // bridge the pause between the end of the scan and the start of look-ups, and a
        // finishedScanID of 0 or less keeps the time before the first finished scan from counting
        // as quiet.
        quiet.start();
        const bool done = waitFor([&] {
            // True here only ends the wait early instead of letting it run for five minutes; the
            // test after the wait tells a dead app from a finished scan.
            if (process.state() == QProcess::NotRunning || driver.failed())
                return true;
            const bool busy = driver.get("library", "isScanning").toBool() || driver.get("library", "isLookingUp").toBool()
                || driver.get("library", "finishedScanID").toInteger() <= 0;
            if (busy)
                quiet.restart();
            return quiet.elapsed() >= 2000;
        }, 300000);
        if (!done || process.state() == QProcess::NotRunning || driver.failed()) {
            error = QStringLiteral("the scan did not end: ") + tail();
            return false;
        }
        return true;
    }

    quint16 port()
    {
        // An address without a port gives 0, which main takes as a reason not to try pairing.
        return quint16(QUrl(driver.get("server", "baseURL").toString()).port(0));
    }
};

// ---------------------------------------------------------------- the run

struct Side {
    QString name;
    // The vectors get one entry per round, ready for median(); the counts and thread times below
    // them are sums over all rounds.
    std::vector<double> rates;
    std::vector<double> loads;
    std::vector<double> processorUsPerRequest;
    QMap<QString, qint64> threadNs; // summed over rounds
    qint64 requests = 0;
    qint64 errors = 0;
};

// A value is the exit code main must return at once; an empty result means the run goes on.
std::optional<int> parseOptions(int& argc, char** argv, Options& options)
{
    bench::Arguments args("bench_app_track",
                          "the real vireo streaming /track ranges to paired clients under wrk, beside nginx\n"
                          "(one worker, sendfile) serving the same files, each in a process session of its own;\n"
                          "and the window thread's largest hold meanwhile; needs Xvfb, wrk, nginx and ffmpeg");
    args.number("--runs N", &options.runs, "rounds, each a wrk run against the app then against nginx (default 3)", 1)
        .number("--seconds S", &options.seconds, "length of each wrk run (default 10)", 1)
        .number("--tracks N", &options.tracks, "audio files of about 4.8 MB in the library (default 8)", 1)
        .number("--connections N", &options.connections, "wrk's connections (default 16)", 1);
    return args.parse(argc, argv);
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (const auto exit = parseOptions(argc, argv, options))
        return *exit;
    QCoreApplication application(argc, argv);
    const QString music = makeMusic(options.tracks);
    if (music.isEmpty()) {
        std::fprintf(stderr, "could not make the music folder (is ffmpeg installed?)\n");
        return 1;
    }
    const QList<Track> tracks = listTracks(music);
    // A kept folder that has since gained or lost files is refused here, before any server is
    // started.
    if (tracks.size() != options.tracks) {
        std::fprintf(stderr, "%s holds %lld tracks, not %d\n", qPrintable(music), static_cast<long long>(tracks.size()),
                     options.tracks);
        return 1;
    }
    // Declared before the app and nginx, so it is destroyed after both: the folder is removed only
    // when they have been stopped.
    QTemporaryDir scratch(QDir::tempPath() + QStringLiteral("/vireo-app-track-XXXXXX"));
    // nginx's worker may run as another user: it must reach the files.
    QFile::setPermissions(scratch.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                              | QFileDevice::ReadOther | QFileDevice::ExeOther);
    // Filled with symbolic links named track1.mp3 and up. nginx thus reads the very files the app
    // does, from the same page cache, under names that need no escaping.
    const QString webRoot = scratch.path() + QStringLiteral("/web");
    QDir().mkpath(webRoot);
    QList<std::pair<QString, qint64>> appTargets;
    QList<std::pair<QString, qint64>> nginxTargets;
    qint64 bytes = 0;
    for (int i = 0; i < tracks.size(); ++i) {
        const QString name = QStringLiteral("track%1.mp3").arg(i + 1);
        QFile::link(tracks[i].path, webRoot + QLatin1Char('/') + name);
        // The app is asked by full path as a query value, so slashes and spaces are encoded too.
        appTargets.append({QStringLiteral("/track?path=") + QString::fromLatin1(QUrl::toPercentEncoding(tracks[i].path)),
                           tracks[i].size});
        nginxTargets.append({QLatin1Char('/') + name, tracks[i].size});
        bytes += tracks[i].size;
    }
    std::printf("Library: %d mp3 files of %.1f MB in all, in %s\n", options.tracks, double(bytes) / 1e6, qPrintable(music));
    std::printf("load average at the start: %.1f (%d cores)\n", loadAverage(), QThread::idealThreadCount());
    std::fflush(stdout);

    App app(scratch.path() + QStringLiteral("/home"));
    if (!app.error.isEmpty() || !app.scan(music)) {
        std::fprintf(stderr, "%s\n", qPrintable(app.error));
        return 1;
    }
    const quint16 appPort = app.port();
    // Port 0 means the app reported no usable address; pairing is skipped and the empty token
    // leads to the error below.
    const QString token = appPort ? pair(appPort) : QString();
    if (token.isEmpty()) {
        std::fprintf(stderr, "could not pair with the app on port %u:\n%s\n", appPort, qPrintable(app.tail()));
        return 1;
    }
    Nginx nginx;
    if (!nginx.start(scratch.path(), webRoot)) {
        std::fprintf(stderr, "nginx did not start; see %s/logs\n", qPrintable(nginx.prefix));
        return 1;
    }
    // Every target answers its range on both sides before anything is timed.
    for (int i = 0; i < tracks.size(); ++i) {
        // Range ends are inclusive, so bytes 0 to 262143 make up one chunk.
        const QList<QByteArray> range{"Range: bytes=0-" + QByteArray::number(kRange - 1)};
        const auto ours = httpGet(appPort, appTargets[i].first.toUtf8(), range + QList<QByteArray>{"X-Vireo-Token: " + token.toUtf8()});
        const auto theirs = httpGet(nginx.port, nginxTargets[i].first.toUtf8(), range);
        // Comparing the two bodies also covers the length of nginx's, as the app's has just been
        // checked against kRange.
        if (ours.first != 206 || ours.second.size() != kRange || theirs.first != 206 || ours.second != theirs.second) {
            std::fprintf(stderr, "%s: the app answered %d (%lld bytes), nginx %d (%lld bytes)\n",
                         qPrintable(tracks[i].path), ours.first, static_cast<long long>(ours.second.size()), theirs.first,
                         static_cast<long long>(theirs.second.size()));
            return 1;
        }
    }
    const QString appScript = writeScript(scratch.path() + QStringLiteral("/app.lua"), appTargets, token);
    const QString nginxScript = writeScript(scratch.path() + QStringLiteral("/nginx.lua"), nginxTargets, QString());
    std::printf("App on port %u (paired), nginx on port %u; wrk: %d connections, one request each, random 256 KiB "
                "ranges of the %d tracks, %d s a run\n\n",
                appPort, nginx.port, options.connections, options.tracks, options.seconds);
    std::fflush(stdout);

    Side vireo{QStringLiteral("vireo")};
    Side peer{QStringLiteral("nginx")};
    std::vector<double> holds;
    std::vector<double> holdLoads;
    // Runs one side for one round. The load is read first, before wrk adds to it, and the two
    // thread snapshots enclose the run, so their difference is the time spent on it. The pid is
    // the root of the process tree to count: the app itself, or nginx's master.
    const auto measure = [&](Side& side, qint64 pid, const QString& script, quint16 port, bool gaps) {
        const double load = loadAverage();
        const QMap<QString, qint64> before = threadTimes(pid);
        // Started right before wrk and stopped right after, so that the largest hold belongs to
        // this run and not to the scan or to nginx's turn.
        if (gaps)
            app.driver.send({{"cmd", "gapMonitor"}, {"action", "start"}});
        const WrkResult r = runWrk(script, port, options);
        double hold = -1;
        if (gaps)
            hold = double(app.driver.send({{"cmd", "gapMonitor"}, {"action", "stop"}}).value(QStringLiteral("largestMs")).toInteger(-1));
        // Taken before any printing or summing, close to the end of the run.
        const QMap<QString, qint64> spent = difference(threadTimes(pid), before);
        side.rates.push_back(r.requestsPerSecond);
        side.loads.push_back(load);
        side.requests += r.requests;
        side.errors += r.errors;
        for (auto it = spent.cbegin(); it != spent.cend(); ++it)
            side.threadNs[it.key()] += it.value();
        // Nanoseconds to microseconds, then per request: 3,000,000,000 ns over 20,000 requests is
        // 150 us. A run without requests gives 0 instead of dividing by zero.
        const double perRequestUs = r.requests > 0 ? double(total(spent)) / 1e3 / double(r.requests) : 0;
        side.processorUsPerRequest.push_back(perRequestUs);
        std::printf("  %-6s %8.0f req/s  (%lld requests, errors %lld; %.0f us of processor a request; load %.1f)",
                    qPrintable(side.name), r.requestsPerSecond, static_cast<long long>(r.requests),
                    static_cast<long long>(r.errors), perRequestUs, load);
        if (gaps) {
            holds.push_back(hold);
            holdLoads.push_back(load);
            std::printf("  window thread's largest hold %.0f ms", hold);
        }
        std::printf("\n");
        // A run that went on well past its time waited for answers that were late.
        if (r.requests == 0 || r.errors > 0 || r.seconds > options.seconds + 1)
            std::printf("%s\n", qPrintable(r.raw));
        std::fflush(stdout);
    };
    // The sides alternate within each round, so a slow change in the machine's load falls on both
    // instead of on one.
    for (int round = 0; round < options.runs; ++round) {
        std::printf("Round %d of %d\n", round + 1, options.runs);
        measure(vireo, app.process.processId(), appScript, appPort, true);
        measure(peer, nginx.process.processId(), nginxScript, nginx.port, false);
        // Stops here instead of letting later rounds of a dead app pull its median down.
        if (app.process.state() == QProcess::NotRunning || app.driver.failed()) {
            std::fprintf(stderr, "vireo stopped answering:\n%s\n", qPrintable(app.tail()));
            return 1;
        }
    }

    const double ours = median(vireo.rates);
    const double theirs = median(peer.rates);
    // With no rate from nginx there is nothing to compare against; 0 makes the goal read as not
    // met.
    const double ratio = theirs > 0 ? ours / theirs : 0;
    const double hold = median(holds);
    std::printf("\nMedians of %d round(s), the load averages %.1f (vireo) and %.1f (nginx):\n", options.runs,
                median(vireo.loads), median(peer.loads));
    std::printf("  vireo /track            %9.0f req/s  (errors %lld)\n", ours, static_cast<long long>(vireo.errors));
    std::printf("  nginx, one worker       %9.0f req/s  (errors %lld)\n", theirs, static_cast<long long>(peer.errors));
    std::printf("  vireo / nginx           %9.2f x   (goal: at least %.2f x: %s)\n", ratio, kRatioGoal,
                verdict(ratio >= kRatioGoal));
    // max_element is dereferenced, so holds must not be empty; every finished round adds one
    // entry.
    std::printf("  window thread's largest hold while %d clients stream: %.0f ms (worst %.0f; load %.1f)  (goal: at most "
                "%.0f ms: %s)\n",
                options.connections, hold, *std::max_element(holds.begin(), holds.end()), median(holdLoads), kHoldGoalMs,
                verdict(hold <= kHoldGoalMs));
    std::printf("  processor a request     vireo %.0f us, nginx %.0f us\n", median(vireo.processorUsPerRequest),
                median(peer.processorUsPerRequest));
    std::printf("\nWhere vireo's processor time went, per request, by thread (all rounds):\n");
    // The time comes first in the pair, so sorting with greater puts the costliest thread on top
    // and falls back on the name for equal times.
    QList<std::pair<qint64, QString>> byTime;
    for (auto it = vireo.threadNs.cbegin(); it != vireo.threadNs.cend(); ++it)
        byTime.append({it.value(), it.key()});
    std::sort(byTime.begin(), byTime.end(), std::greater<>());
    for (const auto& [ns, name] : byTime) {
        // Threads below half a microsecond a request are left out of the list, though their time
        // is still part of the figure per request above.
        if (vireo.requests > 0 && double(ns) / 1e3 / double(vireo.requests) >= 0.5)
            std::printf("  %-24s %8.1f us\n", qPrintable(name), double(ns) / 1e3 / double(vireo.requests));
    }
    // Reached whether or not the goals were met: a script has to read the printed verdicts, as a
    // nonzero code means that the bench could not be run to its end or that its options ended it.
    return 0;
}
