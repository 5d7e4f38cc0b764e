// The local server at a desktop's descriptor limit while one host holds many sockets open.
#include "ServerTestSupport.h"
#include "TestSupport.h"

#include "platform/DescriptorLimit.h"
#include "platform/ServiceEndpoints.h"
#include "platform/UserDefaults.h"
#include "server/HttpConnection.h"
#include "server/LibraryRouteHandler.h"
#include "server/LocalHTTPServerService.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QProcess>
#include <QTcpSocket>
#include <QWebSocket>
#include <QCoroSignal>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vireo;
using namespace vireo::test;

namespace {

// Lowers this process's soft limit of open descriptors for the life of the object.
class SoftDescriptorLimit {
public:
    explicit SoftDescriptorLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = qMin(soft, m_saved.rlim_max);
        m_ok = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~SoftDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    bool ok() const { return m_ok; }

private:
    rlimit m_saved{};
    bool m_ok = false;
};

// `count` sockets from 127.0.0.1 to the port, held open by a child process (so they do not count
// against this process's limit), each having sent `firstBytes`. They stay until the object goes.
class SocketFlood {
public:
    SocketFlood(quint16 port, int count, const QByteArray& firstBytes)
    {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const char* bytes = firstBytes.constData();
        const size_t length = size_t(firstBytes.size());
        m_child = std::make_unique<ChildOnALeash>([&](int released) {
            raiseDescriptorLimit();
            const timeval patience{2, 0};
            int opened = 0;
            for (int i = 0; i < count; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                if (fd < 0)
                    break;
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                    ::close(fd);
                    continue;
                }
                if (length > 0)
                    ::send(fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
                ++opened;
            }
            const char done = opened == count ? 'y' : 'n';
            (void)!::write(ready[1], &done, 1);
            char byte;
            (void)!::read(released, &byte, 1); // until the parent lets go
        }, std::initializer_list<int>{ready[1]});
        ::close(ready[1]);
        m_ready = ready[0];
    }

    ~SocketFlood()
    {
        m_child.reset();
        if (m_ready >= 0)
            ::close(m_ready);
    }

    // Runs the event loop (the server accepts meanwhile) until every socket is open; false when
    // some could not be opened.
    bool waitUntilOpen()
    {
        pollfd watch{m_ready, POLLIN, 0};
        if (!m_child || !m_child->started() || !waitUntil([&] { return ::poll(&watch, 1, 0) > 0; }, 120000))
            return false;
        char done = 'n';
        return ::read(m_ready, &done, 1) == 1 && done == 'y';
    }

private:
    std::unique_ptr<ChildOnALeash> m_child;
    int m_ready = -1;
};

// One "GET /health" from the given loopback address; the status, 0 when there was no answer.
int healthStatusFrom(const QString& source, quint16 port)
{
    QTcpSocket socket;
    if (!socket.bind(QHostAddress(source)))
        return -1;
    socket.connectToHost(QHostAddress::LocalHost, port);
    QByteArray raw;
    bool sent = false;
    waitUntil([&] {
        if (!sent && socket.state() == QAbstractSocket::ConnectedState) {
            socket.write("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            sent = true;
        }
        raw += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    }, 20000);
    raw += socket.readAll();
    return parseRawResponse(raw).status;
}

class DescriptorPressureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        freshDataHome();
        ServiceEndpoints::reset();
        relay = std::make_unique<FakeRelay>();
        UserDefaults::instance().setValue(QStringLiteral("mac.cloud.baseURL"), relay->baseURL());
    }

    // Sends one frame down the newest tunnel and waits for its answer.
    QJsonObject roundTrip(const QByteArray& frame) { return relay->roundTrip(frame); }

    std::unique_ptr<FakeRelay> relay;
};

QByteArray relayedHealth(const QString& id)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("type"), QStringLiteral("relay_request")},
                                     {QStringLiteral("requestId"), id},
                                     {QStringLiteral("method"), QStringLiteral("GET")},
                                     {QStringLiteral("pathWithQuery"), QStringLiteral("/health")},
                                     {QStringLiteral("headers"), QJsonObject()}})
        .toJson(QJsonDocument::Compact);
}

} // namespace

TEST(DescriptorLimit, RaisesTheSoftLimitToTheHardOne)
{
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 512)
        GTEST_SKIP() << "hard limit too low to lower the soft one";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit lowered = limit;
        lowered.rlim_cur = 256;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        const long raised = raiseDescriptorLimit();
        rlimit now{};
        ::getrlimit(RLIMIT_NOFILE, &now);
        ::_exit(now.rlim_cur == limit.rlim_max && raised == descriptorLimit() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// With a desktop's soft limit of 1,024 descriptors, one host holding 1,100 sockets open (idle, or
// with a head that never ends) leaves /health answering every request from it and from another
// host, and the relay tunnel reconnecting and serving.
TEST_F(DescriptorPressureTest, ManySocketsFromOneHostLeaveHealthAndTunnelWorking)
{
    const struct {
        const char* name;
        QByteArray firstBytes;
    } floods[] = {
        {"idle sockets", {}},
        {"slow heads", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
    };
    for (const auto& flood : floods) {
        SCOPED_TRACE(flood.name);
        SoftDescriptorLimit desktopLimit(1024);
        ASSERT_TRUE(desktopLimit.ok());
        LocalServerOptions options;
        options.requestTimeoutMs = 120000;   // the sockets stay for the whole test
        options.tunnelReconnectDelayMs = 50;
        const qsizetype earlierTunnels = relay->tunnels.size();
        auto server = std::make_unique<LocalHTTPServerService>(nullptr, nullptr, options);
        ASSERT_TRUE(waitUntil([&] { return relay->tunnels.size() > earlierTunnels && relay->tunnels.last().socket; }));
        const qsizetype tunnelsBefore = relay->tunnels.size();

        SocketFlood sockets(server->serverPort(), 1100, flood.firstBytes);
        ASSERT_TRUE(sockets.waitUntilOpen());

        int answered = 0;
        for (int i = 0; i < 18; ++i) {
            const QString source = i % 2 ? QStringLiteral("127.0.0.1") : QStringLiteral("127.0.0.2");
            const int status = healthStatusFrom(source, server->serverPort());
            EXPECT_EQ(status, 200) << "from " << source.toStdString();
            answered += status == 200;
        }
        EXPECT_EQ(answered, 18);

        // The relay drops the tunnel; the server connects again and serves through it.
        relay->tunnels.last().socket->close();
        ASSERT_TRUE(waitUntil([&] { return relay->tunnels.size() > tunnelsBefore && relay->tunnels.last().socket; }, 20000));
        const QJsonObject answer = roundTrip(relayedHealth(QStringLiteral("flood")));
        EXPECT_EQ(answer.value(QStringLiteral("status")).toInt(), 200);
        EXPECT_EQ(server->cloudTunnelStatus(), CloudTunnelStatus::connected);
    }
}

namespace {
int openDescriptorCount()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}
} // namespace

// Running out of descriptors while accepting is a passing shortage: the server gives back an idle
// connection and accepts again, rather than refusing every connection for the rest of the run.
TEST_F(DescriptorPressureTest, AcceptingGoesOnAfterRunningOutOfDescriptors)
{
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.streamingEnabled"), false);
    LocalServerOptions options;
    options.requestTimeoutMs = 120000;
    options.maxConnections = 100000;          // the caps are not what stops accepting here
    options.maxConnectionsPerPeer = 100000;
    auto server = std::make_unique<LocalHTTPServerService>(nullptr, nullptr, options);
    ASSERT_TRUE(waitUntil([&] { return !server->baseURL().isEmpty(); }));
    {
        SoftDescriptorLimit nearlyFull(rlim_t(openDescriptorCount() + 16));
        ASSERT_TRUE(nearlyFull.ok());
        SocketFlood sockets(server->serverPort(), 64, {});
        ASSERT_TRUE(sockets.waitUntilOpen());
        // The listener has run into the limit by now (this process has no descriptor left for a
        // client of its own until the limit is back).
    }
    EXPECT_TRUE(server->isStarted());
    EXPECT_EQ(healthStatusFrom(QStringLiteral("127.0.0.2"), server->serverPort()), 200);
}

namespace {

// A socket address for `address` (IPv4 or IPv6 text) and the port.
sockaddr_storage socketAddress(const QString& address, quint16 port)
{
    sockaddr_storage storage{};
    if (address.contains(QLatin1Char(':'))) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.toLatin1().constData(), &v6->sin6_addr);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        ::inet_pton(AF_INET, address.toLatin1().constData(), &v4->sin_addr);
    }
    return storage;
}

socklen_t socketAddressLength(const sockaddr_storage& address)
{
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// `perSource` sockets from each address in `sources` (all IPv4 loopback, or all IPv6) to the
// port on the loopback address of that family, held by a child process that opens each again as
// soon as the server drops it, sending `firstBytes` on each and then, every `trickleMs` when
// given, one more byte. The child stops when the object goes, and after `lifetimeMs` in any case.
class ReconnectingFlood {
public:
    ReconnectingFlood(quint16 port, const QStringList& sources, int perSource, const QByteArray& firstBytes,
                      int lifetimeMs = 20000, int trickleMs = 0)
    {
        if (sources.isEmpty())
            return;
        std::vector<sockaddr_storage> from;
        for (const QString& source : sources)
            from.push_back(socketAddress(source, 0));
        const bool v6 = from.front().ss_family == AF_INET6;
        const sockaddr_storage to = socketAddress(v6 ? QStringLiteral("::1") : QStringLiteral("127.0.0.1"), port);
        const int count = int(from.size()) * perSource;
        std::vector<int> fds(size_t(count), -1);
        std::vector<pollfd> watch(size_t(count) + 1);
        m_child = std::make_unique<ChildOnALeash>([&](int released) {
            raiseDescriptorLimit();
            const auto open = [&](int i) {
                const sockaddr_storage& source = from[size_t(i / perSource)];
                fds[size_t(i)] = ::socket(source.ss_family, SOCK_STREAM, 0);
                ::bind(fds[size_t(i)], reinterpret_cast<const sockaddr*>(&source), socketAddressLength(source));
                if (::connect(fds[size_t(i)], reinterpret_cast<const sockaddr*>(&to), socketAddressLength(to)) == 0
                    && !firstBytes.isEmpty())
                    ::send(fds[size_t(i)], firstBytes.constData(), size_t(firstBytes.size()), MSG_NOSIGNAL);
            };
            const auto elapsedMs = [](const timespec& since) {
                timespec now{};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                return qint64(now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
            };
            for (int i = 0; i < count; ++i)
                open(i);
            timespec start{};
            ::clock_gettime(CLOCK_MONOTONIC, &start);
            qint64 trickledAt = 0;
            for (;;) {
                const qint64 now = elapsedMs(start);
                if (now > lifetimeMs)
                    ::_exit(0);
                if (trickleMs > 0 && now - trickledAt >= trickleMs) {
                    trickledAt = now;
                    for (int fd : fds)
                        ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                }
                for (int i = 0; i < count; ++i)
                    watch[size_t(i)] = pollfd{fds[size_t(i)], POLLIN, 0};
                watch[size_t(count)] = pollfd{released, POLLIN, 0};
                if (::poll(watch.data(), nfds_t(count + 1), trickleMs > 0 ? qMin(100, trickleMs / 4) : 100) <= 0)
                    continue;
                if (watch[size_t(count)].revents)
                    ::_exit(0); // the parent let go
                for (int i = 0; i < count; ++i) {
                    if (!watch[size_t(i)].revents)
                        continue;
                    char scratch[4096];
                    if (::recv(fds[size_t(i)], scratch, sizeof scratch, MSG_DONTWAIT) > 0)
                        continue;
                    ::close(fds[size_t(i)]);
                    open(i);
                }
            }
        });
    }

private:
    std::unique_ptr<ChildOnALeash> m_child; // stops the child when the flood goes
};

QStringList loopbackSources(int first, int count)
{
    QStringList list;
    for (int i = 0; i < count; ++i)
        list << QStringLiteral("127.0.0.%1").arg(first + i);
    return list;
}

// A blocking socket from `source` to the port that has sent `bytes`; -1 when it could not connect.
int openFrom(const QString& source, quint16 port, const QByteArray& bytes = {})
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.toLatin1().constData(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0
        || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    if (!bytes.isEmpty())
        ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
    return fd;
}

// The server has closed the socket (end of input or a reset); nothing is read.
bool closedByServer(int fd)
{
    pollfd watch{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&watch, 1, 0) <= 0)
        return false;
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN);
}

// The server gave the socket's place up: it closed it, or answered a head that had come (a
// "503" to come back later); nothing is read.
bool gaveUpItsPlace(int fd)
{
    pollfd watch{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&watch, 1, 0) > 0;
}

class ConnectionCapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        freshDataHome();
        ServiceEndpoints::reset();
        UserDefaults::instance().setValue(QStringLiteral("mac.cloud.streamingEnabled"), false);
    }
    ~ConnectionCapTest() override
    {
        for (int fd : fds)
            ::close(fd);
    }
    std::unique_ptr<LocalHTTPServerService> makeServer(LocalServerOptions options)
    {
        auto server = std::make_unique<LocalHTTPServerService>(nullptr, nullptr, options);
        EXPECT_TRUE(waitUntil([&] { return !server->baseURL().isEmpty(); }));
        return server;
    }
    // Sockets stay for the whole test; `places` in all, no cap for one address, no late comers,
    // and a request's rate is judged over a window no test lasts, so what a connection has sent
    // decides, never how long it took.
    static LocalServerOptions cappedOptions(int places)
    {
        LocalServerOptions options;
        options.requestTimeoutMs = 120000;
        options.maxConnections = places;
        options.maxConnectionsPerPeer = 100;
        options.lateComerPlaces = 0;
        options.requestRateWindowMs = 600000;
        return options;
    }
    int open(const QString& source, quint16 port, const QByteArray& bytes = {})
    {
        const int fd = openFrom(source, port, bytes);
        fds.push_back(fd);
        return fd;
    }
    std::vector<int> fds;
};

} // namespace

// With a desktop's 1,024 descriptors the server holds 384 connections, 48 from one address.
TEST_F(ConnectionCapTest, CapsFollowTheDescriptorLimit)
{
    SoftDescriptorLimit desktopLimit(1024);
    ASSERT_TRUE(desktopLimit.ok());
    auto server = makeServer({});
    EXPECT_EQ(server->maxConnections(), 384);
    EXPECT_EQ(server->maxConnectionsPerPeer(), 48);
    EXPECT_EQ(LocalHTTPServerService::kMostConnectionsPerToken, 16);

    // The 49th socket from one address pushes out that address's oldest, and only that one.
    LocalServerOptions options;
    options.requestTimeoutMs = 120000;
    server = makeServer(options);
    const quint16 port = server->serverPort();
    for (int i = 0; i < 48; ++i)
        ASSERT_GE(open(QStringLiteral("127.0.0.2"), port), 0);
    ASSERT_TRUE(waitUntil([&] { return healthStatusFrom(QStringLiteral("127.0.0.3"), port) == 200; }, 20000));
    spin(200);
    for (int fd : fds)
        EXPECT_FALSE(closedByServer(fd));
    ASSERT_GE(open(QStringLiteral("127.0.0.2"), port), 0);
    EXPECT_TRUE(waitUntil([&] { return closedByServer(fds.front()); }, 20000));
    for (size_t i = 1; i < fds.size(); ++i)
        EXPECT_FALSE(closedByServer(fds[i])) << i;
}

// At the cap, the address holding the most connections gives one up, one that has sent nothing
// before one with part of a head; other addresses keep theirs, however old.
TEST_F(ConnectionCapTest, TheAddressHoldingTheMostGivesUpAnIdleSocketFirst)
{
    auto server = makeServer(cappedOptions(10));
    const quint16 port = server->serverPort();
    const QString a = QStringLiteral("127.0.0.2");
    const QString b = QStringLiteral("127.0.0.3");
    const QString c = QStringLiteral("127.0.0.4");
    const int b0 = open(b, port), b1 = open(b, port), b2 = open(b, port);
    const int aPartial = open(a, port, "GET /health HTTP/1.1\r\n");
    std::vector<int> aIdle;
    for (int i = 0; i < 5; ++i)
        aIdle.push_back(open(a, port));
    const int c0 = open(c, port);
    for (int fd : fds)
        ASSERT_GE(fd, 0);
    ASSERT_TRUE(waitUntil([&] { return healthStatusFrom(QStringLiteral("127.0.0.1"), port) == 200; }, 20000));
    // 10 held: one more from c, then another.
    const int c1 = open(c, port);
    EXPECT_TRUE(waitUntil([&] { return closedByServer(aIdle[0]); }, 20000));
    const int c2 = open(c, port);
    EXPECT_TRUE(waitUntil([&] { return closedByServer(aIdle[1]); }, 20000));
    spin(200);
    for (int fd : {b0, b1, b2, aPartial, aIdle[2], aIdle[3], aIdle[4], c0, c1, c2})
        EXPECT_FALSE(closedByServer(fd)) << fd;
}

namespace {
// A whole head whose announced body never comes.
const QByteArray kLateBodyHead = "POST /history/event HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n";

// Sends `request` on a connected socket and reads the answer until the server closes it (the
// server runs on this thread, so the event loop runs meanwhile).
RawResponse answerOn(int fd, const QByteArray& request)
{
    ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
    QByteArray raw;
    waitUntil([&] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                raw.append(buffer, n);
            else
                return n == 0 || errno != EAGAIN;
        }
    }, 20000);
    return parseRawResponse(raw);
}
} // namespace

// At the cap a head whose announced body does not come goes like an idle socket, and only from
// the address holding the most: one more socket from that address never takes the place of the
// owner's socket, however little the owner has sent yet.
TEST_F(ConnectionCapTest, LateBodiesGoOnlyFromTheAddressHoldingTheMost)
{
    auto server = makeServer(cappedOptions(10));
    const quint16 port = server->serverPort();
    const QString a = QStringLiteral("127.0.0.2");
    const QString b = QStringLiteral("127.0.0.3");
    const QString owner = QStringLiteral("127.0.0.1");
    std::vector<int> aLate;
    std::vector<int> bLate;
    for (int i = 0; i < 6; ++i)
        aLate.push_back(open(a, port, kLateBodyHead));
    for (int i = 0; i < 3; ++i)
        bLate.push_back(open(b, port, kLateBodyHead));
    const int ownerSocket = open(owner, port); // its request is still to come
    for (int fd : fds)
        ASSERT_GE(fd, 0);

    // 10 held. One more from a takes the place of a's oldest, which is told to come back later
    // (until the server has read the heads, a newcomer is told so itself).
    for (int attempt = 0; attempt < 50 && !gaveUpItsPlace(aLate[0]); ++attempt) {
        const int newcomer = open(a, port, kLateBodyHead);
        ASSERT_GE(newcomer, 0);
        waitUntil([&] { return gaveUpItsPlace(aLate[0]) || gaveUpItsPlace(newcomer); }, 20000);
    }
    ASSERT_TRUE(gaveUpItsPlace(aLate[0]));
    const RawResponse comeBack = answerOn(aLate[0], {});
    EXPECT_EQ(comeBack.status, 503);
    EXPECT_FALSE(comeBack.header("Retry-After").isEmpty());
    EXPECT_FALSE(gaveUpItsPlace(ownerSocket));
    for (int fd : bLate)
        EXPECT_FALSE(gaveUpItsPlace(fd));

    // A new connection of the owner's is served at the cap, and so is the request of its waiting one.
    EXPECT_EQ(healthStatusFrom(owner, port), 200);
    EXPECT_EQ(answerOn(ownerSocket, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 200);
    for (int fd : bLate)
        EXPECT_FALSE(gaveUpItsPlace(fd));
}

// A request trickled a byte at a time comes slower than the minimum rate: at the cap it gives its
// place up to a newcomer, a head like a body.
TEST_F(ConnectionCapTest, TrickledRequestsGiveUpTheirPlaces)
{
    const struct {
        const char* name;
        QByteArray firstBytes;
    } cases[] = {
        {"body trickled", kLateBodyHead},
        {"head trickled", "GET /health HTTP/1.1\r\nX-Pad: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = makeServer(cappedOptions(8));
        const quint16 port = server->serverPort();
        const QString flood = QStringLiteral("127.0.0.2");
        std::vector<int> trickled;
        for (int i = 0; i < 8; ++i)
            trickled.push_back(open(flood, port, c.firstBytes));
        const auto trickle = [&] {
            for (int fd : trickled)
                ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        };
        // A byte every 300 ms: never a second without one, far below the rate.
        for (int i = 0; i < 6; ++i) {
            trickle();
            spin(300);
        }
        QTcpSocket newcomer;
        ASSERT_TRUE(newcomer.bind(QHostAddress(flood)));
        newcomer.connectToHost(QHostAddress::LocalHost, port);
        QByteArray raw;
        bool sent = false;
        QElapsedTimer waited;
        waited.start();
        while (newcomer.state() != QAbstractSocket::UnconnectedState && waited.elapsed() < 20000) {
            if (!sent && newcomer.state() == QAbstractSocket::ConnectedState) {
                newcomer.write("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
                sent = true;
            }
            trickle();
            waitUntil([&] { raw += newcomer.readAll(); return newcomer.state() == QAbstractSocket::UnconnectedState; }, 300);
        }
        raw += newcomer.readAll();
        EXPECT_EQ(parseRawResponse(raw).status, 200);
        EXPECT_TRUE(std::any_of(trickled.begin(), trickled.end(), gaveUpItsPlace));
    }
}

// Among holders holding as many, the connection that has waited longest without sending goes,
// whatever its address: the lowest address is not chosen first.
TEST_F(ConnectionCapTest, AmongEqualHoldersTheOldestIdleGoes)
{
    auto server = makeServer(cappedOptions(4));
    const quint16 port = server->serverPort();
    std::vector<int> idle;
    for (const char* source : {"127.0.0.5", "127.0.0.4", "127.0.0.3", "127.0.0.2"}) {
        idle.push_back(open(QString::fromLatin1(source), port));
        spin(100);
    }
    for (int fd : idle)
        ASSERT_GE(fd, 0);
    spin(300);
    EXPECT_EQ(sendRawFrom(QStringLiteral("127.0.0.9"), port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 200);
    EXPECT_TRUE(closedByServer(idle[0]));
    for (size_t i = 1; i < idle.size(); ++i)
        EXPECT_FALSE(closedByServer(idle[i])) << i;
}

// Choosing whom to close at the cap looks only at the hosts that could make room, never at every
// connection held: with 400 held, each refused newcomer costs no more looks than two hosts' places.
TEST_F(ConnectionCapTest, ChoosingAtTheCapLooksAtFewConnectionsPerNewcomer)
{
    const struct {
        const char* name;
        int places;
        int newcomersHostHolds;   // heads whose bodies may still come
        QByteArray othersSend;    // on each of 24 other hosts' 16 sockets
        bool newcomerRefused;     // else it takes the place of one of the others
    } cases[] = {
        {"the newcomer's host holds its share, the others idle sockets", 500, 16, {}, true},
        {"every place holds a head whose body may still come", 386, 2, kLateBodyHead, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalServerOptions options = cappedOptions(c.places);
        options.maxConnectionsPerPeer = 16;
        auto server = makeServer(options);
        const quint16 port = server->serverPort();
        const QString newcomersHost = QStringLiteral("127.0.0.2");
        ReconnectingFlood own(port, {newcomersHost}, c.newcomersHostHolds, kLateBodyHead, 120000);
        ReconnectingFlood others(port, loopbackSources(3, 24), 16, c.othersSend, 120000);
        const int held = c.newcomersHostHolds + 24 * 16;
        ASSERT_TRUE(waitUntil([&] { return server->connectionsHeld() == held; }, 60000)) << server->connectionsHeld();

        const LocalHTTPServerService::CapChoiceWork before = server->capChoiceWork();
        constexpr int kNewcomers = 20;
        for (int i = 0; i < kNewcomers; ++i) {
            const int newcomer = openFrom(newcomersHost, port);
            ASSERT_GE(newcomer, 0);
            if (c.newcomerRefused)
                EXPECT_TRUE(waitUntil([&] { return closedByServer(newcomer); }, 20000)) << i;
            else
                EXPECT_TRUE(waitUntil([&] { return server->capChoiceWork().choices >= before.choices + i + 1; }, 20000)) << i;
            ::close(newcomer);
        }
        const LocalHTTPServerService::CapChoiceWork after = server->capChoiceWork();
        // Each choice (a newcomer's, or, where newcomers take places, a flood socket's coming back)
        // looks at no more than two hosts' places.
        const qint64 choices = after.choices - before.choices;
        EXPECT_GE(choices, kNewcomers);
        EXPECT_LE(after.connectionsLookedAt - before.connectionsLookedAt, choices * 2 * server->maxConnectionsPerPeer());
        // A refused newcomer is asked once whether its head came; a flood socket that comes back
        // meanwhile (a loaded machine) is one more choice of the same cost.
        EXPECT_LE(after.socketsPeeked - before.socketsPeeked, c.newcomerRefused ? choices : choices * 4);
        // Nobody else gave a place up for a refused newcomer.
        if (c.newcomerRefused)
            EXPECT_EQ(server->connectionsHeld(), held);
    }
}

// Hosts on IPv6 are counted by their /64 network: one host holds a whole network of addresses.
TEST(ConnectionCaps, IPv6PeersCountByTheirNetwork)
{
    const auto key = [](const char* address) { return HttpConnection::keyOf(QHostAddress(QString::fromLatin1(address))); };
    EXPECT_EQ(key("2001:db8:1:2::1"), key("2001:db8:1:2:ffff:ffff:ffff:fffe"));
    EXPECT_NE(key("2001:db8:1:2::1"), key("2001:db8:1:3::1"));
    EXPECT_NE(key("::1"), key("127.0.0.1"));
    EXPECT_NE(key("127.0.0.1"), key("127.0.0.2"));
    EXPECT_NE(key("127.0.0.1"), key("::"));
    EXPECT_EQ(key("127.0.0.2"), key("::ffff:127.0.0.2"));
}

namespace {
// A whole head without a body: answered at once, after which the flood connects again.
const QByteArray kWholeHead = "GET /library/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Answers "/library/version"; the other library routes are not asked here.
class VersionRouteHandler : public LibraryRouteHandler {
public:
    QCoro::Task<HttpResponse> library(HttpRequest) override { co_return HttpResponse::error(404, QStringLiteral("not here")); }
    QCoro::Task<HttpResponse> libraryVersion(HttpRequest) override
    {
        co_return HttpResponse::json(200, QJsonObject{{QStringLiteral("version"), 1}});
    }
    QCoro::Task<HttpResponse> history(HttpRequest r) override { return library(std::move(r)); }
    QCoro::Task<HttpResponse> historyEvent(HttpRequest r) override { return library(std::move(r)); }
    QCoro::Task<HttpResponse> track(HttpRequest r) override { return library(std::move(r)); }
};

// Pairs from `source` with the code this machine reads; the token, empty when pairing failed.
QString pairFrom(const QString& source, quint16 port, int timeoutMs = 20000)
{
    const QString code = sendRawFrom(QStringLiteral("127.0.0.1"), port, "GET /pairing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                     timeoutMs).json().value(QStringLiteral("code")).toString();
    if (code.isEmpty())
        return {};
    const RawResponse paired = sendRawFrom(source, port, "GET /pair?code=" + code.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                           timeoutMs);
    return paired.status == 200 ? paired.json().value(QStringLiteral("token")).toString() : QString();
}

// "GET /library/version" with a paired token from `source`: true when answered 200 (a busy
// machine may take its time; a refused or dropped connection is no answer).
// As a phone asks: a request that got no answer, or was told to come back later (503 or 429 with
// Retry-After), is asked again at once; it counts as answered when a 200 comes within withinMs of
// the first try.
bool answeredAsAPhone(const QString& source, quint16 port, const QByteArray& request, int withinMs)
{
    QElapsedTimer asked;
    asked.start();
    while (asked.elapsed() < withinMs) {
        const int status = sendRawFrom(source, port, request, int(withinMs - asked.elapsed()) + 1).status;
        if (status == 200)
            return asked.elapsed() <= withinMs;
        if (status != 0 && status != 429 && status != 503)
            return false; // refused for good
    }
    return false;
}

// A loaded machine may take seconds to answer while it is flooded.
bool versionAnsweredFor(const QString& source, quint16 port, const QString& token)
{
    const QByteArray request = "GET /library/version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vireo-Token: " + token.toUtf8() + "\r\n\r\n";
    return answeredAsAPhone(source, port, request, 10000);
}

// Addresses of one IPv6 /64 on the loopback interface for the life of the object; ok() is false
// when they could not all be added (the test does not run as root, say). The /64 is this
// process's `network`-th, so tests running at once never add or remove each other's addresses.
class SharedNetworkAddresses {
public:
    SharedNetworkAddresses(int count, int network)
    {
        const QString prefix = QStringLiteral("fd00:7e57:%1:%2::").arg(::getpid() & 0xffff, 0, 16).arg(network & 0xffff, 0, 16);
        for (int i = 1; i <= count && m_ok; ++i) {
            const QString address = prefix + QString::number(i, 16);
            const int status = QProcess::execute(QStringLiteral("ip"), {QStringLiteral("-6"), QStringLiteral("addr"), QStringLiteral("add"),
                                                                        address + QStringLiteral("/64"), QStringLiteral("dev"),
                                                                        QStringLiteral("lo"), QStringLiteral("nodad")});
            QTcpSocket probe;
            m_ok = (status == 0 || status == 2) && probe.bind(QHostAddress(address));
            m_added << address;
        }
    }
    ~SharedNetworkAddresses()
    {
        for (const QString& address : m_added)
            QProcess::execute(QStringLiteral("ip"), {QStringLiteral("-6"), QStringLiteral("addr"), QStringLiteral("del"),
                                                     address + QStringLiteral("/64"), QStringLiteral("dev"), QStringLiteral("lo")});
    }
    bool ok() const { return m_ok; }
    // The first `count` addresses from the `first`-th (1-based).
    QStringList range(int first, int count) const { return m_added.mid(first - 1, count); }

private:
    bool m_ok = true;
    QStringList m_added;
};

struct FloodCase {
    const char* name;
    QStringList sources;
    int perSource;
    QByteArray firstBytes;
    int trickleMs;
};

// Runs each flood for a while and asks "/library/version" 50 times from the owner and from a
// phone, both paired before; every flood must leave each answered at least 48 times.
void expectOwnerAndPhoneServed(quint16 port, const QList<FloodCase>& floods, const QString& owner, const QString& phone)
{
    const QString ownerToken = pairFrom(owner, port);
    const QString phoneToken = pairFrom(phone, port);
    ASSERT_FALSE(ownerToken.isEmpty());
    ASSERT_FALSE(phoneToken.isEmpty());
    for (const FloodCase& flood : floods) {
        SCOPED_TRACE(flood.name);
        // Answers count only while the flood lasts.
        constexpr int kFloodMs = 120000;
        QElapsedTimer floodTime;
        floodTime.start();
        ReconnectingFlood sockets(port, flood.sources, flood.perSource, flood.firstBytes, kFloodMs, flood.trickleMs);
        spin(2000);
        int ownerAnswered = 0;
        int phoneAnswered = 0;
        for (int i = 0; i < 50; ++i) {
            ownerAnswered += versionAnsweredFor(owner, port, ownerToken) && floodTime.elapsed() < kFloodMs;
            phoneAnswered += versionAnsweredFor(phone, port, phoneToken) && floodTime.elapsed() < kFloodMs;
        }
        ::testing::Test::RecordProperty(flood.name, QStringLiteral("owner %1, phone %2 of 50").arg(ownerAnswered).arg(phoneAnswered).toStdString());
        EXPECT_GE(ownerAnswered, 48);
        EXPECT_GE(phoneAnswered, 48);
    }
}
} // namespace

// Floods that take every place and come back as soon as a socket is let go: bodies trickled a
// byte at a time, heads whose announced body never comes, idle sockets, heads that never end,
// and whole heads sent again the moment they are answered. The owner and a paired phone, which
// presented their tokens before, are answered all the same. Each shape is a test of its own, so
// a busy machine gives each its own time.
static QList<FloodCase> loopbackFloods()
{
    return {
        {"bodies trickled a byte a second from 8 addresses", loopbackSources(2, 8), 48, kLateBodyHead, 1000},
        {"bodies trickled a byte every 0.5 s from 8 addresses", loopbackSources(2, 8), 48, kLateBodyHead, 500},
        {"bodies trickled a byte every 0.5 s from 200 addresses", loopbackSources(2, 200), 5, kLateBodyHead, 500},
        {"late bodies from 8 addresses", loopbackSources(2, 8), 48, kLateBodyHead, 0},
        {"idle sockets from 200 addresses", loopbackSources(2, 200), 5, {}, 0},
        {"heads that never end from 200 addresses", loopbackSources(2, 200), 5, "GET /health HTTP/1.1\r\n", 0},
        {"late bodies from 200 addresses", loopbackSources(2, 200), 5, kLateBodyHead, 0},
        {"whole heads sent again at once from 8 addresses", loopbackSources(2, 8), 48, kWholeHead, 0},
        {"whole heads sent again at once from 50 addresses", loopbackSources(2, 50), 20, kWholeHead, 0},
    };
}

class LoopbackFloodTest : public ConnectionCapTest, public ::testing::WithParamInterface<int> {};

TEST_P(LoopbackFloodTest, LeavesTheOwnerAndAPairedPhoneServed)
{
    SoftDescriptorLimit desktopLimit(1024);
    ASSERT_TRUE(desktopLimit.ok());
    auto server = makeServer({});
    VersionRouteHandler handler;
    server->setLibraryRouteHandler(&handler);
    expectOwnerAndPhoneServed(server->serverPort(), {loopbackFloods().at(GetParam())}, QStringLiteral("127.0.0.1"),
                              QStringLiteral("127.0.0.250"));
}

INSTANTIATE_TEST_SUITE_P(EachShape, LoopbackFloodTest, ::testing::Range(0, int(loopbackFloods().size())));

// A home network shares one IPv6 /64: strangers flooding from addresses of the phone's own
// network (the first 200 of it; the phone is the 201st) leave the phone served. Each shape is a
// test of its own, as above.
static QList<FloodCase> ownNetworkFloods(const SharedNetworkAddresses& network)
{
    return {
        {"whole heads from 8 addresses of the phone's /64", network.range(1, 8), 48, kWholeHead, 0},
        {"heads that never end from 8 addresses of the phone's /64", network.range(1, 8), 48, "GET /health HTTP/1.1\r\n", 0},
        {"whole heads from 200 addresses of the phone's /64", network.range(1, 200), 5, kWholeHead, 0},
        {"bodies trickled a byte every 0.5 s from 8 addresses of the phone's /64", network.range(1, 8), 48, kLateBodyHead, 500},
    };
}
constexpr int kOwnNetworkFloods = 4;

class OwnNetworkFloodTest : public ConnectionCapTest, public ::testing::WithParamInterface<int> {};

TEST_P(OwnNetworkFloodTest, LeavesThePhoneServed)
{
    SharedNetworkAddresses network(201, GetParam());
    if (!network.ok())
        GTEST_SKIP() << "cannot add IPv6 addresses of one /64 to the loopback interface (needs root and the ip tool)";
    const QList<FloodCase> floods = ownNetworkFloods(network);
    ASSERT_EQ(floods.size(), kOwnNetworkFloods);
    SoftDescriptorLimit desktopLimit(1024);
    ASSERT_TRUE(desktopLimit.ok());
    auto server = makeServer({});
    VersionRouteHandler handler;
    server->setLibraryRouteHandler(&handler);
    expectOwnerAndPhoneServed(server->serverPort(), {floods.at(GetParam())}, QStringLiteral("::1"), network.range(201, 1).value(0));
}

INSTANTIATE_TEST_SUITE_P(EachShape, OwnNetworkFloodTest, ::testing::Range(0, kOwnNetworkFloods));

// Sockets from 200 addresses that send nothing and come back as soon as they are dropped keep
// the server accepting without pause: the owner and a phone must still get their answers.
TEST_F(ConnectionCapTest, ChurningSocketsFromManyAddressesLeaveTheOwnerAndAPhoneServed)
{
    SoftDescriptorLimit desktopLimit(1024);
    ASSERT_TRUE(desktopLimit.ok());
    auto server = makeServer({});
    const quint16 port = server->serverPort();
    for (const QByteArray& firstBytes : {QByteArray(), QByteArray("GET /health HTTP/1.1\r\n")}) {
        SCOPED_TRACE(firstBytes.isEmpty() ? "idle sockets" : "heads that never end");
        // Answers count only while the flood lasts (a server that stops serving during it would
        // answer everything once it ends).
        constexpr int kFloodMs = 60000;
        QElapsedTimer floodTime;
        floodTime.start();
        ReconnectingFlood flood(port, loopbackSources(2, 200), 3, firstBytes, kFloodMs);
        spin(1000);
        int answered = 0;
        for (int i = 0; i < 10 && answered == 2 * i; ++i) {
            for (const QString& source : {QStringLiteral("127.0.0.1"), QStringLiteral("127.0.1.1")}) {
                const int status = healthStatusFrom(source, port);
                answered += status == 200 && floodTime.elapsed() < kFloodMs;
            }
        }
        EXPECT_EQ(answered, 20);
    }
}

// A connection is let in by what it sends, not by where it comes from: a paired phone on an
// address it has never used before, inside a network a flood holds, and the owner beside another
// account of the same machine flooding from the owner's own address, are each answered within
// 3 s while the flood lasts.
namespace {
struct AdmissionCase {
    const char* name;
    bool ownNetwork;          // the flood and the phone share one IPv6 /64
    int floodSources;
    int perSource;
    QByteArray firstBytes;
    int trickleMs;
};

const AdmissionCase kAdmissionCases[] = {
    {"whole heads from the phone's /64", true, 8, 48, kWholeHead, 0},
    {"heads that never end from the phone's /64", true, 8, 48, "GET /health HTTP/1.1\r\n", 0},
    {"late bodies from the phone's /64", true, 8, 48, kLateBodyHead, 0},
    {"idle sockets from the owner's address", false, 1, 400, {}, 0},
    {"whole heads from the owner's address", false, 1, 400, kWholeHead, 0},
    {"late bodies from the owner's address", false, 1, 400, kLateBodyHead, 0},
};
} // namespace

class AdmissionByTokenTest : public ConnectionCapTest, public ::testing::WithParamInterface<int> {};

TEST_P(AdmissionByTokenTest, APairedClientIsAnsweredWhereverItComesFrom)
{
    const AdmissionCase& c = kAdmissionCases[GetParam()];
    SCOPED_TRACE(c.name);
    std::unique_ptr<SharedNetworkAddresses> network;
    QStringList floodSources;
    QString pairedAt;
    QString asksFrom;
    if (c.ownNetwork) {
        network = std::make_unique<SharedNetworkAddresses>(c.floodSources + 2, 100 + GetParam());
        if (!network->ok())
            GTEST_SKIP() << "cannot add IPv6 addresses of one /64 to the loopback interface (needs root and the ip tool)";
        floodSources = network->range(1, c.floodSources);
        pairedAt = network->range(c.floodSources + 1, 1).value(0);
        asksFrom = network->range(c.floodSources + 2, 1).value(0);   // never seen by the server
    } else {
        floodSources = {QStringLiteral("127.0.0.1")};
        pairedAt = asksFrom = QStringLiteral("127.0.0.1");
    }
    SoftDescriptorLimit desktopLimit(1024);
    ASSERT_TRUE(desktopLimit.ok());
    auto server = makeServer({});
    VersionRouteHandler handler;
    server->setLibraryRouteHandler(&handler);
    const quint16 port = server->serverPort();
    const QString token = pairFrom(pairedAt, port);
    ASSERT_FALSE(token.isEmpty());

    constexpr int kFloodMs = 120000;
    QElapsedTimer floodTime;
    floodTime.start();
    ReconnectingFlood flood(port, floodSources, c.perSource, c.firstBytes, kFloodMs, c.trickleMs);
    // The flood has filled its host's share of the places: newcomers now take someone's place.
    ASSERT_TRUE(waitUntil([&] { return server->capChoiceWork().choices > 0; }, 60000));
    const QByteArray request = "GET /library/version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vireo-Token: " + token.toUtf8() + "\r\n\r\n";
    int answered = 0;
    for (int i = 0; i < 50; ++i)
        answered += answeredAsAPhone(asksFrom, port, request, 3000) && floodTime.elapsed() < kFloodMs;
    RecordProperty(c.name, QStringLiteral("%1 of 50").arg(answered).toStdString());
    EXPECT_GE(answered, 48);
}

INSTANTIATE_TEST_SUITE_P(EachFlood, AdmissionByTokenTest, ::testing::Range(0, int(std::size(kAdmissionCases))));

namespace {
// Answers "/library/version" only once the test opens the gate; counts those waiting.
class GatedVersionHandler : public QObject, public VersionRouteHandler {
    Q_OBJECT
public:
    QCoro::Task<HttpResponse> libraryVersion(HttpRequest request) override
    {
        ++waiting;
        if (!open)
            co_await qCoro(this, &GatedVersionHandler::opened);
        --waiting;
        co_return co_await VersionRouteHandler::libraryVersion(std::move(request));
    }
    void openGate()
    {
        open = true;
        emit opened();
    }
    int waiting = 0;
    bool open = false;
signals:
    void opened();
};

struct SocketAnswer {
    QByteArray raw;
    bool reset = false;
    bool done = false;
};

// Reads what has come on each socket, without blocking; a socket is done once the server has
// closed it (a reset counts as done too, and is noted).
void readAnswers(const std::vector<int>& sockets, std::vector<SocketAnswer>& answers)
{
    for (size_t i = 0; i < sockets.size(); ++i) {
        if (answers[i].done)
            continue;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(sockets[i], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                answers[i].raw.append(buffer, n);
                continue;
            }
            if (n == 0 || errno != EAGAIN) {
                answers[i].done = true;
                answers[i].reset = n < 0;
            }
            break;
        }
    }
}
} // namespace

// A paired address that opens more connections at once than its token may have answers in
// flight gets an HTTP answer on every one: those past the share are told when to come back, and
// none is closed unanswered.
TEST_F(ConnectionCapTest, APairedAddressGetsAnAnswerOnEveryConnection)
{
    for (const int connections : {24, 40}) {
        SCOPED_TRACE(connections);
        auto server = makeServer({});
        GatedVersionHandler handler;
        server->setLibraryRouteHandler(&handler);
        const quint16 port = server->serverPort();
        const QString phone = QStringLiteral("127.0.0.5");
        const QString token = pairFrom(phone, port);
        ASSERT_FALSE(token.isEmpty());
        const QByteArray request = "GET /library/version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vireo-Token: " + token.toUtf8() + "\r\n\r\n";
        std::vector<int> sockets;
        for (int i = 0; i < connections; ++i) {
            sockets.push_back(open(phone, port, request));
            ASSERT_GE(sockets.back(), 0);
        }
        std::vector<SocketAnswer> answers(sockets.size());
        const auto doneCount = [&] {
            readAnswers(sockets, answers);
            return int(std::count_if(answers.begin(), answers.end(), [](const SocketAnswer& a) { return a.done; }));
        };
        const int share = LocalHTTPServerService::kMostConnectionsPerToken;
        // Those past the token's share are answered at once; the rest wait at the gate.
        ASSERT_TRUE(waitUntil([&] { return handler.waiting == share && doneCount() == connections - share; }, 30000))
            << handler.waiting << " waiting, " << doneCount() << " done";
        handler.openGate();
        ASSERT_TRUE(waitUntil([&] { return doneCount() == connections; }, 30000));
        int ok = 0;
        int later = 0;
        for (const SocketAnswer& answer : answers) {
            EXPECT_FALSE(answer.reset);
            const RawResponse response = parseRawResponse(answer.raw);
            ok += response.status == 200;
            if (response.status == 429) {
                ++later;
                EXPECT_FALSE(response.header("Retry-After").isEmpty());
            }
        }
        EXPECT_EQ(ok, share);
        EXPECT_EQ(later, connections - share);
    }
}

#include "ServerDescriptorTests.moc"
