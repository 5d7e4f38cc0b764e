// The local server at a desktop's descriptor limit while one host holds many sockets open.
#include "ServerTestSupport.h"
#include "TestSupport.h"

#include "platform/DescriptorLimit.h"
#include "platform/ServiceEndpoints.h"
#include "platform/UserDefaults.h"
#include "server/LocalHTTPServerService.h"

#include <QDir>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QWebSocket>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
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
