// The local server under connection floods from many loopback addresses, measured from outside.
// The server runs in its own process with a desktop's descriptor limit (1,024); while a flood
// runs, the owner (127.0.0.1) and a paired phone (127.0.1.1) each send 50 requests and the
// answers (200 within 5 s) are counted.
//
// Usage: bench_server_churn <flood> [--probes N]
//   churn        5 sockets from each of 127.0.0.2-201 that send nothing, reopened once dropped
//   churn-owner  the same 1,000 sockets from 127.0.0.1 itself
//   slowloris    as churn, each socket sending a head that never ends
//   slow-readers 48 paired connections from each of 127.0.0.2-11 asking for a 12 MB track with a
//                1 KB receive buffer, reading 2 KB every 5 s
//   none         no flood
// Loopback only; every loop is bounded by the probes' end (at most N * 5.3 s).
#include "BenchArguments.h"
#include "BenchSupport.h"
#include "platform/UserDefaults.h"
#include "server/LibraryRouteHandler.h"
#include "server/LocalHTTPServerService.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vireo;

namespace {

using Clock = std::chrono::steady_clock;
// One budget for a whole probe: connecting, sending and reading share these 5 seconds instead of
// getting 5 each.
constexpr int kProbeTimeoutMs = 5000;

// ---- the server process --------------------------------------------------------------------

class BenchRoutes : public LibraryRouteHandler {
public:
    explicit BenchRoutes(QString trackPath) : m_trackPath(std::move(trackPath)) {}
    QCoro::Task<HttpResponse> library(HttpRequest) override
    {
        // A tiny answer made without touching the disk, so the time of a /library probe reflects
        // the server and its connections, not the work of a route.
        co_return HttpResponse::json(200, QJsonObject{{QStringLiteral("tracks"), 0}});
    }
    QCoro::Task<HttpResponse> libraryVersion(HttpRequest r) override { return library(std::move(r)); }
    QCoro::Task<HttpResponse> history(HttpRequest r) override { return library(std::move(r)); }
    QCoro::Task<HttpResponse> historyEvent(HttpRequest r) override { return library(std::move(r)); }
    QCoro::Task<HttpResponse> track(HttpRequest) override
    {
        // Each track request opens the file anew, so it takes a descriptor beside the one its
        // connection uses, out of the 1,024 that main leaves this process.
        const int fd = ::open(QFile::encodeName(m_trackPath).constData(), O_RDONLY | O_CLOEXEC);
        auto file = std::make_shared<const OpenFile>(fd);
        const qint64 size = QFile(m_trackPath).size();
        // The body passed here is empty because the bytes come from fileBody. Content-Length and
        // the length in fileBody both use size, here 12,582,912, and must stay equal.
        HttpResponse response = HttpResponse::raw(200, {{"Content-Type", "audio/mpeg"},
                                                        {"Content-Length", QByteArray::number(size)},
                                                        {"Connection", "close"}}, {});
        response.fileBody = HttpFileBody{m_trackPath, 0, size, file};
        co_return response;
    }

private:
    QString m_trackPath;
};

// Body of the child process that main starts with --serve. It reports through a single line on
// stdout, then stays in the event loop until main sends SIGTERM.
int serve(int argc, char** argv)
{
    QTemporaryDir scratch;
    // Both directories must be set before the application and UserDefaults exist, so that the
    // setting written below lands in the scratch directory and not among the user's own.
    qputenv("XDG_DATA_HOME", QFile::encodeName(scratch.path() + QStringLiteral("/data")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch.path() + QStringLiteral("/config")));
    QCoreApplication app(argc, argv);
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.streamingEnabled"), false);
    const QString track = scratch.path() + QStringLiteral("/track.mp3");
    {
        QFile file(track);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        // The file closes at the end of this scope, which flushes it, so a later size() or read
        // sees all 12 MB.
        file.write(QByteArray(12 * 1024 * 1024, 'a'));
    }
    BenchRoutes routes(track);
    LocalServerOptions options;
    options.preferredPort = 0;
    LocalHTTPServerService server(nullptr, nullptr, options);
    server.setLibraryRouteHandler(&routes);
    // One token for the flood, one for the probes: each paired device has its own.
    const QString floodToken = server.rotateAuthToken();
    const QString probeToken = server.rotateAuthToken();
    // Port, flood token, probe token: main's fscanf reads them in this order, separated by spaces.
    std::printf("%u %s %s\n", unsigned(server.serverPort()), qPrintable(floodToken), qPrintable(probeToken));
    // Stdout is a pipe here and therefore fully buffered. Without the flush the line would stay in
    // this process while exec() runs, and main would wait for it forever.
    std::fflush(stdout);
    return app.exec();
}

// ---- clients -------------------------------------------------------------------------------

sockaddr_in loopback(const char* address, quint16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// One request from `source`; true when a "200" answer came whole within the time limit.
bool probe(const char* source, quint16 port, const std::string& request)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(kProbeTimeoutMs);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port. Binding before connecting is what makes the server
    // see the chosen loopback address as the client.
    sockaddr_in from = loopback(source, 0);
    const sockaddr_in to = loopback("127.0.0.1", port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    std::string answer;
    size_t sent = 0;
    bool ok = false;
    while (Clock::now() < deadline) {
        const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        // Waits for one direction at a time: writable until the whole request is out, which also
        // covers the pending non-blocking connect, then readable.
        pollfd p{fd, short(sent < request.size() ? POLLOUT : POLLIN), 0};
        if (::poll(&p, 1, left) <= 0)
            continue;
        if (sent < request.size()) {
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            // A refused connection also wakes the poll and shows up here as a send error, which
            // ends the probe as unanswered. EAGAIN counts as 0 bytes sent and is tried again.
            if (n < 0 && errno != EAGAIN)
                break;
            sent += size_t(qMax<ssize_t>(n, 0));
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            answer.append(buffer, size_t(n));
            continue;
        }
        if (n < 0 && errno == EAGAIN)
            continue;
        // The end of an answer is the server closing the connection (n == 0), so a reset or a
        // passed deadline leaves ok false even if a 200 had begun. The rfind from position 0 tests
        // only the start of the text.
        ok = n == 0 && answer.rfind("HTTP/1.1 200", 0) == 0;
        break;
    }
    ::close(fd);
    return ok;
}

enum class Flood { None, Churn, ChurnOwner, Slowloris, SlowReaders };

// A slot, not a single connection: source stays the same when the slot is reopened, while fd and
// connected start over. Its index in the vector is what epoll events carry.
struct FloodSocket {
    int fd = -1;
    int source = 0;
    bool connected = false;
};

// One flooding process: `perSource` sockets from each address in `sources`, each opened again as
// soon as it ends, until `stop` is written to.
[[noreturn]] void runFlood(Flood flood, const std::vector<std::string>& sources, int perSource, quint16 port,
                           const std::string& token, int stopFd)
{
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    const sockaddr_in to = loopback("127.0.0.1", port);
    // The blank line that would end the head is left out on purpose, so the server keeps waiting
    // for more headers.
    const std::string slowHead = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string trackRequest = "GET /track?path=x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vireo-Token: " + token + "\r\n\r\n";
    // Sized once and never grown, so references to slots stay valid while open() replaces their
    // sockets.
    std::vector<FloodSocket> sockets(sources.size() * size_t(perSource));
    const auto open = [&](size_t i) {
        FloodSocket& s = sockets[i];
        s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        s.connected = false;
        if (s.fd < 0)
            return;
        if (flood == Flood::SlowReaders) {
            // Must be set before connect, because the receive window offered to the server is
            // settled while the connection is set up.
            const int small = 1024;
            ::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        sockaddr_in from = loopback(sources[size_t(s.source)].c_str(), 0);
        ::bind(s.fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        ::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        epoll_event event{};
        // Writability is watched first because it signals that the non-blocking connect has
        // finished. EPOLLRDHUP reports the server's close without a read.
        event.events = EPOLLOUT | EPOLLRDHUP;
        event.data.u64 = i;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, s.fd, &event);
    };
    for (size_t i = 0; i < sockets.size(); ++i) {
        // Consecutive slots share an address: with 5 per source, slots 0-4 use sources[0] and slot
        // 249 uses sources[49].
        sockets[i].source = int(i / size_t(perSource));
        open(i);
    }
    auto lastRead = Clock::now();
    std::vector<epoll_event> events(1024);
    for (;;) {
        pollfd stop{stopFd, POLLIN, 0};
        // No byte needs to arrive: when main closes the last write end, poll reports the hang-up
        // and returns 1. _exit leaves out the cleanup and stdio buffers inherited from main, and
        // the kernel closes the sockets.
        if (::poll(&stop, 1, 0) > 0)
            ::_exit(0);
        // The 100 ms limit keeps the stop check and the slow reads going when no socket has news.
        const int n = ::epoll_wait(epoll, events.data(), int(events.size()), 100);
        for (int k = 0; k < n; ++k) {
            const size_t i = events[size_t(k)].data.u64;
            FloodSocket& s = sockets[i];
            const uint32_t what = events[size_t(k)].events;
            bool ended = (what & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0;
            if (!ended && !s.connected && (what & EPOLLOUT)) {
                s.connected = true;
                epoll_event event{};
                // EPOLLOUT is dropped, since an idle connected socket is always writable and would
                // wake the loop without pause. Slow readers also leave out EPOLLIN, or their
                // unread data would do the same.
                event.events = EPOLLRDHUP | (flood == Flood::SlowReaders ? 0u : uint32_t(EPOLLIN));
                event.data.u64 = i;
                ::epoll_ctl(epoll, EPOLL_CTL_MOD, s.fd, &event);
                if (flood == Flood::Slowloris)
                    ::send(s.fd, slowHead.data(), slowHead.size(), MSG_NOSIGNAL);
                if (flood == Flood::SlowReaders)
                    ::send(s.fd, trackRequest.data(), trackRequest.size(), MSG_NOSIGNAL);
            } else if (!ended && (what & EPOLLIN)) {
                char buffer[4096];
                const ssize_t got = ::recv(s.fd, buffer, sizeof buffer, 0);
                ended = got == 0 || (got < 0 && errno != EAGAIN);
            }
            // Closing takes the socket out of epoll, so the slot can be reopened at once under the
            // same index and address.
            if (ended) {
                ::close(s.fd);
                open(i);
            }
        }
        // At 2,048 bytes every 5 s, the 12 MB track would take 6,144 reads, over 8 hours, so these
        // answers stay unfinished throughout a default run. Read results are ignored because epoll
        // reports the ends.
        if (flood == Flood::SlowReaders && Clock::now() - lastRead > std::chrono::seconds(5)) {
            lastRead = Clock::now();
            for (FloodSocket& s : sockets) {
                char buffer[2048];
                if (s.connected)
                    ::recv(s.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            }
        }
    }
}

std::vector<std::string> addresses(int first, int count, const char* prefix = "127.0.0.")
{
    std::vector<std::string> list;
    for (int i = 0; i < count; ++i)
        list.push_back(prefix + std::to_string(first + i));
    return list;
}

} // namespace

int main(int argc, char** argv)
{
    QString floodWord = QStringLiteral("churn");
    int probes = 50;
    bool serving = false;
    if (const auto exit = vireo::bench::Arguments("bench_server_churn",
                                                  "floods the local server from loopback addresses while the owner and a paired\n"
                                                  "phone each send requests")
                              .word(&floodWord,
                                    {QStringLiteral("churn"), QStringLiteral("churn-owner"), QStringLiteral("slowloris"),
                                     QStringLiteral("slow-readers"), QStringLiteral("none")},
                                    "the flood (default churn)")
                              .number("--probes N", &probes, "requests of the owner and of the phone (default 50)", 1)
                              .flag("--serve", &serving, nullptr)
                              .parse(argc, argv))
        return *exit;
    // Taken only in the re-executed child; it must come before the code below, which would start
    // another server.
    if (serving)
        return serve(argc, argv);
    const std::string floodName = floodWord.toStdString();
    // The word "none" matches no branch below and keeps this value.
    Flood flood = Flood::None;
    if (floodName == "churn")
        flood = Flood::Churn;
    else if (floodName == "churn-owner")
        flood = Flood::ChurnOwner;
    else if (floodName == "slowloris")
        flood = Flood::Slowloris;
    else if (floodName == "slow-readers")
        flood = Flood::SlowReaders;

    // The server, with a desktop's descriptor limit.
    int out[2];
    if (::pipe(out) != 0)
        return 1;
    const pid_t server = ::fork();
    if (server == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        // Limits survive exec, so the server starts with them. The hard limit is lowered too, so
        // an unprivileged process cannot raise the soft one again.
        rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::execl("/proc/self/exe", argv[0], "--serve", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    FILE* serverOut = ::fdopen(out[0], "r");
    unsigned port = 0;
    char tokenText[128] = {};
    char probeTokenText[128] = {};
    // Blocks until the server has printed its line. Main's own write end is closed by now, so a
    // server that dies early gives end of file and fewer than 3 fields. The width 127 leaves room
    // for the terminator.
    if (std::fscanf(serverOut, "%u %127s %127s", &port, tokenText, probeTokenText) != 3) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    const std::string token = tokenText;
    const std::string probeToken = probeTokenText;

    // Created after the server's fork, so the server holds no copy. Each flooder closes its copy
    // of the write end, leaving main's as the last one, whose closing stops them all.
    int stop[2];
    if (::pipe(stop) != 0)
        return 1;
    std::vector<pid_t> flooders;
    const auto startFlood = [&](const std::vector<std::string>& sources, int perSource) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(stop[1]);
            rlimit limit{8192, 8192};
            ::setrlimit(RLIMIT_NOFILE, &limit);
            runFlood(flood, sources, perSource, quint16(port), token, stop[0]);
        }
        // Only main gets here, since runFlood never returns in the child.
        flooders.push_back(child);
    };
    switch (flood) {
    case Flood::None:
        break;
    case Flood::Churn:
    case Flood::Slowloris:
        for (int part = 0; part < 4; ++part)
            startFlood(addresses(2 + part * 50, 50), 5);
        break;
    case Flood::ChurnOwner:
        for (int part = 0; part < 4; ++part)
            startFlood({"127.0.0.1"}, 250);
        break;
    case Flood::SlowReaders:
        // Two processes of 5 addresses with 48 connections each, 480 in all.
        for (int part = 0; part < 2; ++part)
            startFlood(addresses(2 + part * 5, 5), 48);
        break;
    }
    ::close(stop[0]);
    std::this_thread::sleep_for(std::chrono::seconds(3)); // the flood takes hold

    const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string pairing = "GET /pairing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string library = "GET /library HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vireo-Token: " + probeToken + "\r\n\r\n";
    // Each prober has its own thread and counter. The owner and the phone send the same /library
    // request, so those two rows differ only in source address.
    struct Prober {
        const char* name;
        const char* source;
        const std::string* request;
        std::atomic<int> answered{0};
    } probers[] = {
        {"owner /health", "127.0.0.1", &health},
        {"owner /pairing", "127.0.0.1", &pairing},
        {"owner /library", "127.0.0.1", &library},
        {"phone /library", "127.0.1.1", &library},
    };
    std::vector<std::thread> threads;
    for (Prober& p : probers) {
        threads.emplace_back([&p, port, probes] {
            for (int i = 0; i < probes; ++i) {
                const auto started = Clock::now();
                p.answered += probe(p.source, quint16(port), *p.request);
                // Starts are at least 300 ms apart: a 40 ms answer is followed by a 260 ms sleep,
                // one slower than 300 ms by none.
                std::this_thread::sleep_until(started + std::chrono::milliseconds(300));
            }
        });
    }
    // The probers finish before the flood is stopped, so no probe is counted against a quiet
    // server.
    for (std::thread& t : threads)
        t.join();

    ::close(stop[1]);
    for (pid_t child : flooders)
        ::waitpid(child, nullptr, 0);
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    std::printf("%s:", floodName.c_str());
    // Counts are printed for reading and do not affect the exit status.
    for (const Prober& p : probers)
        std::printf("  %s %d/%d", p.name, p.answered.load(), probes);
    std::printf("\n");
    return 0;
}
