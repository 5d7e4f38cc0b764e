// The local server at a desktop's descriptor limit while one host holds many sockets open.
#include "ServerTestSupport.h"
#include "TestSupport.h"

#include "platform/DescriptorLimit.h"
#include "platform/ServiceEndpoints.h"
#include "platform/UserDefaults.h"
#include "server/HttpConnection.h"
#include "server/LocalHTTPServerService.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QWebSocket>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <ctime>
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
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0)
            return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const char* bytes = firstBytes.constData();
        const size_t length = size_t(firstBytes.size());
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);

        m_pid = ::fork();
        if (m_pid == 0) {
            // System calls only from here on: the parent has threads. The parent's own sockets are
            // let go, so nothing of the server or the relay stays open through this process.
            for (int fd = 3; fd < int(limit.rlim_cur); ++fd) {
                if (fd != ready[1] && fd != release[0])
                    ::close(fd);
            }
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
            (void)!::read(release[0], &byte, 1); // until the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        m_ready = ready[0];
        m_release = release[1];
    }

    ~SocketFlood()
    {
        if (m_release >= 0)
            ::close(m_release);
        if (m_ready >= 0)
            ::close(m_ready);
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
    }

    // Runs the event loop (the server accepts meanwhile) until every socket is open; false when
    // some could not be opened.
    bool waitUntilOpen()
    {
        pollfd watch{m_ready, POLLIN, 0};
        if (m_pid <= 0 || !waitUntil([&] { return ::poll(&watch, 1, 0) > 0; }, 120000))
            return false;
        char done = 'n';
        return ::read(m_ready, &done, 1) == 1 && done == 'y';
    }

private:
    pid_t m_pid = -1;
    int m_ready = -1;
    int m_release = -1;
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

// `perSource` sockets from each loopback address in `sources` to the port, held by a child
// process that opens each again as soon as the server drops it, sending `firstBytes` on each.
// The child stops when the object goes, and after `lifetimeMs` in any case.
class ReconnectingFlood {
public:
    ReconnectingFlood(quint16 port, const QStringList& sources, int perSource, const QByteArray& firstBytes,
                      int lifetimeMs = 20000)
    {
        int release[2];
        if (::pipe(release) != 0)
            return;
        std::vector<sockaddr_in> from;
        for (const QString& source : sources) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            ::inet_pton(AF_INET, source.toLatin1().constData(), &address.sin_addr);
            from.push_back(address);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int count = int(from.size()) * perSource;
        std::vector<int> fds(size_t(count), -1);
        std::vector<pollfd> watch(size_t(count) + 1);
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);

        m_pid = ::fork();
        if (m_pid == 0) {
            for (int fd = 3; fd < int(limit.rlim_cur); ++fd) {
                if (fd != release[0])
                    ::close(fd);
            }
            raiseDescriptorLimit();
            const auto open = [&](int i) {
                fds[size_t(i)] = ::socket(AF_INET, SOCK_STREAM, 0);
                ::bind(fds[size_t(i)], reinterpret_cast<const sockaddr*>(&from[size_t(i / perSource)]), sizeof(sockaddr_in));
                if (::connect(fds[size_t(i)], reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 && !firstBytes.isEmpty())
                    ::send(fds[size_t(i)], firstBytes.constData(), size_t(firstBytes.size()), MSG_NOSIGNAL);
            };
            for (int i = 0; i < count; ++i)
                open(i);
            timespec start{};
            ::clock_gettime(CLOCK_MONOTONIC, &start);
            for (;;) {
                timespec now{};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 > lifetimeMs)
                    ::_exit(0);
                for (int i = 0; i < count; ++i)
                    watch[size_t(i)] = pollfd{fds[size_t(i)], POLLIN, 0};
                watch[size_t(count)] = pollfd{release[0], POLLIN, 0};
                if (::poll(watch.data(), nfds_t(count + 1), 100) <= 0)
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
        }
        ::close(release[0]);
        m_release = release[1];
    }

    ~ReconnectingFlood()
    {
        if (m_release >= 0)
            ::close(m_release);
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
    }

private:
    pid_t m_pid = -1;
    int m_release = -1;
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
    LocalServerOptions options;
    options.requestTimeoutMs = 120000;
    options.maxConnections = 10;
    options.maxConnectionsPerPeer = 100;
    auto server = makeServer(options);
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
    LocalServerOptions options;
    options.requestTimeoutMs = 120000;
    options.maxConnections = 10;
    options.maxConnectionsPerPeer = 100;
    auto server = makeServer(options);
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

    // 10 held. More from a: refused while a's bodies may still come, then each takes the place of
    // a's oldest.
    const auto settled = [&] { return closedByServer(aLate[0]) || closedByServer(ownerSocket); };
    for (int attempt = 0; attempt < 200 && !settled(); ++attempt) {
        const int newcomer = open(a, port, kLateBodyHead);
        ASSERT_GE(newcomer, 0);
        waitUntil([&] { return settled() || closedByServer(newcomer); }, 2000);
        if (!settled())
            spin(50);
    }
    EXPECT_TRUE(closedByServer(aLate[0]));
    EXPECT_FALSE(closedByServer(ownerSocket));
    for (int fd : bLate)
        EXPECT_FALSE(closedByServer(fd));

    // A new connection of the owner's is served at the cap, and so is the request of its waiting one.
    EXPECT_EQ(healthStatusFrom(owner, port), 200);
    EXPECT_EQ(answerOn(ownerSocket, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 200);
    for (int fd : bLate)
        EXPECT_FALSE(closedByServer(fd));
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

// Floods that take every place and come back as soon as a socket is let go: heads whose announced
// body never comes from 8 addresses (48 each), and sockets from 200 addresses (5 each). The owner
// and a paired phone are answered all the same.
TEST_F(ConnectionCapTest, FloodsHoldingEveryPlaceLeaveTheOwnerAndAPhoneServed)
{
    SoftDescriptorLimit desktopLimit(1024);
    ASSERT_TRUE(desktopLimit.ok());
    auto server = makeServer({});
    const quint16 port = server->serverPort();
    const struct {
        const char* name;
        int sources;
        int perSource;
        QByteArray firstBytes;
        int answeredAtLeast;
    } floods[] = {
        {"late bodies from 8 addresses", 8, 48, kLateBodyHead, 45},
        {"idle sockets from 200 addresses", 200, 5, {}, 45},
        {"heads that never end from 200 addresses", 200, 5, "GET /health HTTP/1.1\r\n", 45},
        // No address holds more than the newcomer's by much: places free only as late heads
        // wait out their grace, and the flood's own reconnections wait for them too. A busy
        // machine can make a request miss the moment.
        {"late bodies from 200 addresses", 200, 5, kLateBodyHead, 40},
    };
    const QString owner = QStringLiteral("127.0.0.1");
    const QString phone = QStringLiteral("127.0.0.250");
    for (const auto& flood : floods) {
        SCOPED_TRACE(flood.name);
        // Answers count only while the flood lasts.
        constexpr int kFloodMs = 90000;
        QElapsedTimer floodTime;
        floodTime.start();
        ReconnectingFlood sockets(port, loopbackSources(2, flood.sources), flood.perSource, flood.firstBytes, kFloodMs);
        spin(2000);
        int ownerAnswered = 0;
        int phoneAnswered = 0;
        for (int i = 0; i < 50; ++i) {
            ownerAnswered += healthStatusFrom(owner, port) == 200 && floodTime.elapsed() < kFloodMs;
            phoneAnswered += healthStatusFrom(phone, port) == 200 && floodTime.elapsed() < kFloodMs;
        }
        EXPECT_GE(ownerAnswered, flood.answeredAtLeast);
        EXPECT_GE(phoneAnswered, flood.answeredAtLeast);
    }
}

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
