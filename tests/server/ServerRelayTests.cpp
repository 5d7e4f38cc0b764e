// Cloud registration and the relay tunnel against a fake relay on 127.0.0.1.
#include "ServerTestSupport.h"
#include "TestSupport.h"

#include "platform/ServiceEndpoints.h"
#include "platform/ThreadLatency.h"
#include "platform/UserDefaults.h"
#include "server/LibraryRouteHandler.h"
#include "server/LocalHTTPServerService.h"
#include "server/RelayTunnelSocket.h"

#include <QCoroFuture>
#include <QCryptographicHash>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QPromise>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/resource.h>

using namespace vireo;
using namespace vireo::test;

namespace {

// Builds one request frame in the shape the relay sends down the tunnel, as compact JSON. The
// headers field is present even when there are none, because a request whose headers are not an
// object is refused. No body field is ever added. With id "r-1", GET and "/health" the result is
// {"headers":{},"method":"GET","pathWithQuery":"/health","requestId":"r-1","type":"relay_request"},
// 96 bytes with the keys in sorted order.
QByteArray relayRequest(const QString& id, const QString& method, const QString& target, const QJsonObject& headers = {})
{
    return QJsonDocument(QJsonObject{
                             {QStringLiteral("type"), QStringLiteral("relay_request")},
                             {QStringLiteral("requestId"), id},
                             {QStringLiteral("method"), method},
                             {QStringLiteral("pathWithQuery"), target},
                             {QStringLiteral("headers"), headers},
                         })
        .toJson(QJsonDocument::Compact);
}

// Undoes the base64 wrapping around an answer's body and parses it as a JSON object. A missing
// field, bad JSON or a body that is not an object all come back as an empty object, so a check on
// a field then fails by comparing with an empty string or 0 instead of crashing.
QJsonObject decodedBody(const QJsonObject& frame)
{
    return QJsonDocument::fromJson(QByteArray::fromBase64(frame.value(QStringLiteral("bodyBase64")).toString().toLatin1())).object();
}

// Fixture that gives each test its own settings and its own relay. The relay's address is written
// to the defaults before a server exists, and the test then builds the server itself, so a test
// that needs another relay, other options or other settings overwrites them first. Servers are
// locals of the test body and therefore go away before the relay, which is a member.
class RelayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The new data home comes before the setting below, so that the relay's address lands in
        // the defaults this test will use.
        freshDataHome();
        // Drops an endpoint override, such as the one SeedsCloudDefaultsOnFirstLaunch sets, so
        // that no test depends on what ran before it.
        ServiceEndpoints::reset();
        relay = std::make_unique<FakeRelay>();
        UserDefaults::instance().setValue(QStringLiteral("mac.cloud.baseURL"), relay->baseURL());
    }

    // Starts a server and returns once the relay has accepted a tunnel. That says nothing about
    // two other things: the registration may still be on its way, and the server's own status can
    // still be "connecting" until the relay sends a first frame. Tests that need either must wait
    // for it themselves.
    std::unique_ptr<LocalHTTPServerService> makeConnectedServer(LocalServerOptions options = {})
    {
        auto server = std::make_unique<LocalHTTPServerService>(nullptr, nullptr, options);
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be
        // used in a function that returns one. On a timeout the failure is recorded and the server
        // is still handed back.
        EXPECT_TRUE(waitUntil([&] { return !relay->tunnels.isEmpty(); }));
        return server;
    }

    // Sends one frame down the newest tunnel and waits for its answer.
    QJsonObject roundTrip(const QByteArray& frame) { return relay->roundTrip(frame); }

    std::unique_ptr<FakeRelay> relay;
};

// The niceness of each of this process's threads named `name` (the kernel keeps 15 bytes of it).
QList<int> nicenessOfThreads(const QByteArray& name)
{
    QList<int> found;
    // On Linux every thread of the process has a directory here, named by its thread id.
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& id : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(id) + QStringLiteral("/comm"));
        // The wanted name is cut the way the kernel cuts it: "vireo.localserver" has 17 characters
        // and is compared as "vireo.localserv", while "vireo.tunnel" with 12 stays whole.
        // trimmed() drops the newline that ends the comm file. A thread that ended after the
        // directory was listed fails to open and is passed over.
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name.left(15))
            continue;
        // getpriority may return -1 as a real niceness, so the return value alone cannot tell an
        // error. errno is cleared first and looked at afterwards; a thread that has ended in the
        // meantime sets it and is left out.
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, id_t(id.toInt()));
        if (errno == 0)
            found.append(nice);
    }
    return found;
}

} // namespace

// While phones stream, the window's thread gets a core before every thread that serves them (the
// listener, the connections, the relay's tunnel): they run a little below its niceness, and the
// thread that started the server keeps its own.
TEST_F(RelayTest, TheServersThreadsYieldToTheWindow)
{
    // Zero stands for the caller, which on Linux means the calling thread and not the whole
    // process. The value is taken before the server exists, to be compared with the same thread's
    // niceness at the end.
    const int niceBefore = ::getpriority(PRIO_PROCESS, 0);
    auto server = makeConnectedServer();
    for (const QByteArray name : {QByteArray("vireo.localserver"), QByteArray("vireo.connections"), QByteArray("vireo.tunnel")}) {
        SCOPED_TRACE(name.toStdString());
        QList<int> nices;
        // A thread names itself once it runs: wait for the names.
        waitUntil([&] { return !(nices = nicenessOfThreads(name)).isEmpty(); });
        // The result of the wait above is not looked at, so this is where a timeout shows. Without
        // it an empty list would skip the loop below and the test would pass without having
        // checked a thread.
        ASSERT_FALSE(nices.isEmpty());
        // A larger niceness means less claim to the processor, and an ordinary process may raise
        // it but not lower it. When the test run itself was started nicer than kServerNice, the
        // threads are expected to keep that inherited value, hence the larger of the two.
        for (const int nice : nices)
            EXPECT_EQ(nice, std::max(kServerNice, niceBefore));
    }
    EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), niceBefore);
}

// Checks the registration, then the tunnel's handshake, then one request through it. The order
// matters for the status: it has to be read as "connecting" before the first frame goes down the
// tunnel, since that frame is what turns it into "connected".
TEST_F(RelayTest, RegistersAndServesHealthThroughTheTunnel)
{
    auto server = makeConnectedServer();
    // The tunnel and the registration are separate connections, and makeConnectedServer() waited
    // only for the tunnel.
    ASSERT_TRUE(waitUntil([&] { return !relay->registrations.isEmpty(); }));

    const FakeRelay::Registration& registration = relay->registrations.first();
    EXPECT_EQ(registration.method, QByteArray("POST"));
    EXPECT_EQ(registration.path, QByteArray("/v1/sources/register"));
    EXPECT_EQ(registration.headers.value("content-type"), QByteArray("application/json"));
    const QJsonObject body = QJsonDocument::fromJson(registration.body).object();
    // Read after the server was built: SetUp() started from an empty data home, so the secret
    // exists only because the server made and stored one.
    const QString secret = UserDefaults::instance().string(QStringLiteral("mac.cloud.ownerSecret")).value();
    EXPECT_EQ(body.value(QStringLiteral("sourceId")).toString(), server->cloudSourceID());
    EXPECT_EQ(body.value(QStringLiteral("ownerSecret")).toString(), secret);
    EXPECT_EQ(body.value(QStringLiteral("localBaseUrl")).toString(), server->baseURL().toString());
    EXPECT_EQ(body.value(QStringLiteral("currentPairingCode")).toString(), server->pairingCode().value());
    EXPECT_EQ(body.value(QStringLiteral("currentPairingCodeExpiresAt")).toString(), QStringLiteral("4001-01-01T00:00:00Z"));
    EXPECT_EQ(body.value(QStringLiteral("qrOneTimePairingToken")).toString(), server->cloudQRToken().value());
    // The metadata is a string that itself holds JSON, not a nested object, so it is compared as
    // text. "My Library" is the name used when none has been set.
    EXPECT_EQ(body.value(QStringLiteral("metadataJson")).toString(), QStringLiteral("{\"libraryName\":\"My Library\"}"));
    // A value the server does not have is left out of the body rather than sent as null. The
    // second check runs over the raw bytes, so a null under any key would be found.
    EXPECT_FALSE(body.contains(QStringLiteral("remoteBaseUrl")));
    EXPECT_FALSE(registration.body.contains("null"));

    const FakeRelay::TunnelConnection& tunnel = relay->tunnels.first();
    EXPECT_EQ(tunnel.url.path(), QStringLiteral("/v1/tunnel/connect"));
    EXPECT_EQ(tunnel.url.query(), QStringLiteral("sourceId=") + server->cloudSourceID());
    EXPECT_EQ(tunnel.ownerSecret, secret.toUtf8());
    // The relay has accepted the tunnel but has said nothing yet, and that is not enough to count
    // as connected.
    EXPECT_EQ(server->cloudTunnelStatus(), CloudTunnelStatus::connecting);

    const QJsonObject answer = roundTrip(relayRequest(QStringLiteral("r-1"), QStringLiteral("GET"), QStringLiteral("/health")));
    EXPECT_EQ(server->cloudTunnelStatus(), CloudTunnelStatus::connected);
    EXPECT_EQ(answer.value(QStringLiteral("type")).toString(), QStringLiteral("relay_response"));
    EXPECT_EQ(answer.value(QStringLiteral("requestId")).toString(), QStringLiteral("r-1"));
    EXPECT_EQ(answer.value(QStringLiteral("status")).toInt(), 200);
    EXPECT_FALSE(answer.contains(QStringLiteral("error")));
    EXPECT_EQ(answer.value(QStringLiteral("headers")).toObject().value(QStringLiteral("Content-Type")).toString(),
              QStringLiteral("application/json; charset=utf-8"));
    const QJsonObject health = decodedBody(answer);
    EXPECT_EQ(health.value(QStringLiteral("service")).toString(), QStringLiteral("Vireo Local Server"));
    EXPECT_EQ(health.value(QStringLiteral("cloudTunnelStatus")).toString(), QStringLiteral("connected"));

    // The successful registration asked for the tunnel again; the open one was kept.
    EXPECT_EQ(relay->tunnels.size(), 1);
}

// Goes through what the tunnel must not act on, then what it may do for a remote caller. Frames
// that are no relay request get no answer at all, while a relay request with an unacceptable
// target gets a 400, so the relay is not left waiting for it.
TEST_F(RelayTest, RefusesForeignTargetsAndIgnoresOtherFrames)
{
    auto server = makeConnectedServer();
    // Three frames with nothing to answer: a binary one, an object without a type, and one of
    // another type that otherwise looks like a complete request. They bring no answer, yet hearing
    // them is enough for the tunnel to count as connected.
    relay->sendBinary(0, "binary");
    relay->send(0, "{}");
    relay->send(0, R"({"type":"hello","requestId":"x","method":"GET","pathWithQuery":"/health","headers":{}})");
    // That nothing comes cannot be waited for, so the test gives an unwanted answer some time to
    // show up. The other short spins before an "is empty" or "is unchanged" check serve the same
    // purpose.
    spin(100);
    EXPECT_TRUE(relay->responses.isEmpty());
    EXPECT_EQ(server->cloudTunnelStatus(), CloudTunnelStatus::connected);

    // A target has to be a path on this server. The first one does begin with a slash, but two
    // slashes introduce a host name. The next two carry a scheme, and even an absolute address on
    // loopback is refused. The last lacks the leading slash.
    for (const char* target : {"//evil.example/health", "file:///etc/passwd", "http://127.0.0.1:1/health", "health"}) {
        SCOPED_TRACE(target);
        const QJsonObject answer = roundTrip(relayRequest(QStringLiteral("t"), QStringLiteral("GET"), QString::fromLatin1(target)));
        // The reason appears twice, as the frame's own "error" for the relay and inside the
        // encoded body for the client behind it. No headers go with it.
        EXPECT_EQ(answer.value(QStringLiteral("status")).toInt(), 400);
        EXPECT_EQ(answer.value(QStringLiteral("error")).toString(), QStringLiteral("invalid target"));
        EXPECT_TRUE(answer.value(QStringLiteral("headers")).toObject().isEmpty());
        EXPECT_EQ(decodedBody(answer).value(QStringLiteral("error")).toString(), QStringLiteral("invalid target"));
    }

    // Relayed requests are not this machine: the code is not handed out, but pairing works.
    const QJsonObject pairing = roundTrip(relayRequest(QStringLiteral("p"), QStringLiteral("GET"), QStringLiteral("/pairing")));
    EXPECT_EQ(pairing.value(QStringLiteral("status")).toInt(), 401);
    EXPECT_EQ(decodedBody(pairing).value(QStringLiteral("error")).toString(), QStringLiteral("unauthorized"));
    // Pairing needs only the code. The token it returns is then used below as a remote client
    // would use it, in the request's headers, and the device id sent along makes the server count
    // one connected device.
    const QJsonObject paired = roundTrip(relayRequest(QStringLiteral("q"), QStringLiteral("POST"),
                                                      QStringLiteral("/pair?code=") + server->pairingCode().value()));
    EXPECT_EQ(paired.value(QStringLiteral("status")).toInt(), 200);
    const QString token = decodedBody(paired).value(QStringLiteral("token")).toString();
    EXPECT_TRUE(server->isValidAuthToken(token));
    const QJsonObject refreshed = roundTrip(relayRequest(QStringLiteral("r"), QStringLiteral("GET"), QStringLiteral("/auth/refresh"),
                                                         QJsonObject{{QStringLiteral("X-Vireo-Token"), token},
                                                                     {QStringLiteral("X-Vireo-Device-ID"), QStringLiteral("Phone")}}));
    EXPECT_EQ(refreshed.value(QStringLiteral("status")).toInt(), 200);
    EXPECT_EQ(server->connectedDeviceCount(), 1);
}

// Covers a tunnel that is up while the local server behind it never came up. Requests then have to
// be answered by the tunnel side itself, with 503, instead of being left without an answer.
TEST_F(RelayTest, AnswersOfflineBeforeTheServerIsReady)
{
    LocalServerOptions options;
    options.listenAddress = QHostAddress(QStringLiteral("192.0.2.1"));  // not on this machine: listening fails
    auto server = std::make_unique<LocalHTTPServerService>(nullptr, nullptr, options);
    EXPECT_FALSE(server->lastErrorDescription().isEmpty());
    EXPECT_TRUE(server->baseURL().isEmpty());
    // The tunnel is otherwise opened when the listener becomes ready, which never happens here, so
    // the test asks for it by hand.
    server->applyCloudStreamingSetting();
    ASSERT_TRUE(waitUntil([&] { return !relay->tunnels.isEmpty(); }));

    const QJsonObject answer = roundTrip(relayRequest(QStringLiteral("o"), QStringLiteral("GET"), QStringLiteral("/health")));
    EXPECT_EQ(answer.value(QStringLiteral("status")).toInt(), 503);
    EXPECT_EQ(answer.value(QStringLiteral("error")).toString(), QStringLiteral("local server offline"));
    // Compared as bytes and not as parsed JSON: this body is expected to be exactly this text.
    EXPECT_EQ(QByteArray::fromBase64(answer.value(QStringLiteral("bodyBase64")).toString().toLatin1()),
              QByteArray(R"({"error":"local server offline"})"));
    // Without a base URL nothing is registered.
    EXPECT_TRUE(relay->registrations.isEmpty());
}

// Measures the pause between attempts on the relay's side. The relay closes each tunnel as soon as
// it is accepted, so each attempt is followed by the full delay, and three tunnels give two gaps
// to check.
TEST_F(RelayTest, ReconnectsEveryTwoSeconds)
{
    relay->closeTunnelsAtOnce = true;
    relay->registrationStatus = 500;  // a successful registration would reconnect at once
    auto server = std::make_unique<LocalHTTPServerService>(nullptr, nullptr);
    // Two pauses of two seconds take at least four; the limit of nine leaves room for a slow
    // machine.
    ASSERT_TRUE(waitUntil([&] { return relay->tunnels.size() >= 3; }, 9000));
    for (qsizetype i = 1; i < 3; ++i) {
        // For tunnels accepted at 0, 2003 and 4010 ms the gaps are 2003 and 2007. The lower bound
        // allows a timer to fire up to 100 ms early. The upper one is wide, since a busy machine
        // can only make a gap longer.
        const qint64 gap = relay->tunnels.at(i).connectedAtMs - relay->tunnels.at(i - 1).connectedAtMs;
        EXPECT_GE(gap, 1900) << "attempt " << i;
        EXPECT_LE(gap, 6000) << "attempt " << i;
    }
    EXPECT_NE(server->cloudTunnelStatus(), CloudTunnelStatus::connected);
}

// Turning streaming off must close the open tunnel and also cancel the habit of reconnecting. The
// status changes within the call itself, while the relay learns of the close a little later, so
// only the latter is waited for.
TEST_F(RelayTest, SwitchingStreamingOffClosesTheTunnelForGood)
{
    auto server = makeConnectedServer();
    roundTrip(relayRequest(QStringLiteral("h"), QStringLiteral("GET"), QStringLiteral("/health")));
    ASSERT_EQ(server->cloudTunnelStatus(), CloudTunnelStatus::connected);

    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.streamingEnabled"), false);
    server->applyCloudStreamingSetting();
    EXPECT_EQ(server->cloudTunnelStatus(), CloudTunnelStatus::disabled);
    ASSERT_TRUE(waitUntil([&] { return relay->tunnels.first().closed; }));
    // 1001 is the WebSocket code for an endpoint that is going away.
    EXPECT_EQ(relay->tunnels.first().closeCode, 1001);

    // Longer than the two-second reconnect delay, so an attempt that was still scheduled would
    // show up as a second tunnel.
    spin(2500);
    EXPECT_EQ(relay->tunnels.size(), 1);
    EXPECT_EQ(server->cloudTunnelStatus(), CloudTunnelStatus::disabled);
    // Asked over a direct connection, since there is no tunnel left to ask through. /health has to
    // report the same state as the server object.
    const RawResponse health = sendRequest(server->serverPort(), "GET", "/health");
    EXPECT_EQ(health.json().value(QStringLiteral("cloudTunnelStatus")).toString(), QStringLiteral("disabled"));
    EXPECT_FALSE(health.json().value(QStringLiteral("cloudEnabled")).toBool());
}

// A refused registration must neither be repeated in a loop nor take the tunnel down with it. The
// relay answers 404, one registration is awaited, and then the counts must stay at one each.
TEST_F(RelayTest, FailedRegistrationIsLoggedAndNotRetried)
{
    relay->registrationStatus = 404;
    auto server = makeConnectedServer();
    ASSERT_TRUE(waitUntil([&] { return relay->registrations.size() == 1; }));
    spin(300);
    EXPECT_EQ(relay->registrations.size(), 1);
    // The tunnel opened at ready does not depend on the registration.
    EXPECT_EQ(relay->tunnels.size(), 1);
}

// The configured relay is plain http on a host that is not loopback, and the server must not even
// try it. The name ends in .invalid, which is reserved and never resolves, so the test does not
// depend on a network.
TEST_F(RelayTest, SecretsGoOnlyToSecureOrLoopbackRelays)
{
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.baseURL"), QStringLiteral("http://relay.example.invalid"));
    auto server = std::make_unique<LocalHTTPServerService>(nullptr, nullptr);
    // Registration and tunnel start once the listener is ready, so the short pause only means
    // something after that point.
    ASSERT_TRUE(waitUntil([&] { return !server->baseURL().isEmpty(); }));
    spin(100);
    // Streaming is still switched on, which is why this is "disconnected" and not "disabled". An
    // attempt under way would show as connecting or reconnecting.
    EXPECT_EQ(server->cloudTunnelStatus(), CloudTunnelStatus::disconnected);
    EXPECT_TRUE(relay->tunnels.isEmpty());
    EXPECT_TRUE(relay->registrations.isEmpty());
}

// Starts a server on empty settings and checks what it fills in. Missing or blank values are
// replaced and stored, whereas a name that is merely padded with spaces is trimmed for use only
// and stays in the defaults as it was.
TEST_F(RelayTest, SeedsCloudDefaultsOnFirstLaunch)
{
    // A second fresh start, to be rid of the relay address that SetUp() stored; with it in place
    // there would be nothing to seed.
    freshDataHome();
    // Only spaces: this has to count as not set, so that the default relay below replaces it.
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.baseURL"), QStringLiteral("   "));
    UserDefaults::instance().setValue(QStringLiteral("mac.library.name"), QStringLiteral("  Den \n"));
    // Makes the fake relay the built-in default, so the seeded address leads to it and not to a
    // real service. This has to be set before the server is built and is undone at the end of the
    // test.
    ServiceEndpoints::current().cloudRelay = relay->baseURL();
    auto server = std::make_unique<LocalHTTPServerService>(nullptr, nullptr);
    UserDefaults& defaults = UserDefaults::instance();
    EXPECT_EQ(defaults.string(QStringLiteral("mac.cloud.baseURL")), relay->baseURL());
    EXPECT_TRUE(server->isCloudStreamingEnabled());
    EXPECT_EQ(defaults.string(QStringLiteral("mac.cloud.sourceID")), server->cloudSourceID());
    EXPECT_EQ(server->cloudSourceID().size(), 36);
    EXPECT_EQ(server->cloudSourceID(), server->cloudSourceID().toLower());
    const QString secret = defaults.string(QStringLiteral("mac.cloud.ownerSecret")).value();
    EXPECT_EQ(secret.size(), 64);
    EXPECT_EQ(secret, secret.toUpper());
    EXPECT_EQ(server->libraryName(), QStringLiteral("Den"));
    // The server uses "Den", but the stored text still has its spaces and newline: reading the
    // name does not rewrite it.
    EXPECT_EQ(defaults.string(QStringLiteral("mac.library.name")), QStringLiteral("  Den \n"));
    EXPECT_EQ(server->pairingCode()->size(), 6);
    EXPECT_EQ(defaults.string(QStringLiteral("mac.pairing.code")), server->pairingCode());
    EXPECT_EQ(defaults.string(QStringLiteral("mac.pairing.codeExpiresAt")), QStringLiteral("4001-01-01T00:00:00Z"));
    ServiceEndpoints::reset();
}

// Follows the links and codes the server hands out, first with streaming on, then off. None of
// them needs a tunnel. They are worked out from the settings at the time of the call, so changing
// the stored value is enough and applyCloudStreamingSetting() is never called.
TEST_F(RelayTest, PairingPayloadQuickLinkAndDesktopStreamURL)
{
    // Streaming stays off while the server starts, so nothing tries to reach that host.
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.baseURL"), QStringLiteral("https://connect.web.example.org"));
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.streamingEnabled"), false);
    auto server = std::make_unique<LocalHTTPServerService>(nullptr, nullptr);
    // The listener has to be up before anything else, because both the payload and the stream
    // address contain its base URL.
    ASSERT_TRUE(waitUntil([&] { return !server->baseURL().isEmpty(); }));
    spin(50);
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.streamingEnabled"), true);
    const QString base = server->baseURL().toString();
    const QString code = server->pairingCode().value();

    const QJsonObject cloud = QJsonDocument::fromJson(server->pairingQRPayload().value().toUtf8()).object();
    // keys() returns the names sorted, so this compares the whole set: a missing or an additional
    // field fails as well.
    EXPECT_EQ(cloud.keys(), (QStringList{"cloudBaseURL", "code", "lanHint", "oneTimePairingToken", "sourceId", "url", "v"}));
    EXPECT_EQ(cloud.value(QStringLiteral("v")).toString(), QStringLiteral("2"));
    EXPECT_EQ(cloud.value(QStringLiteral("url")).toString(), base);
    EXPECT_EQ(cloud.value(QStringLiteral("code")).toString(), code);
    EXPECT_EQ(cloud.value(QStringLiteral("oneTimePairingToken")).toString(), server->cloudQRToken().value());
    // Looks at the raw payload, where each slash is written with a backslash before it. Parsing
    // would remove the backslashes and hide the difference.
    EXPECT_TRUE(server->pairingQRPayload()->contains(QStringLiteral("http:\\/\\/")));
    // The quick link leads to a sibling host: "connect" at the front of connect.web.example.org
    // has become "cloud", and the rest of the name is kept.
    EXPECT_EQ(server->cloudQuickLinkURL()->toString(),
              QStringLiteral("https://cloud.web.example.org/?sourceId=%1&code=%2").arg(server->cloudSourceID(), code));

    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.streamingEnabled"), false);
    // Without streaming the payload shrinks to the two fields a client on the same network needs,
    // and there is no quick link.
    const QJsonObject lan = QJsonDocument::fromJson(server->pairingQRPayload().value().toUtf8()).object();
    EXPECT_EQ(lan.keys(), (QStringList{"code", "url"}));
    EXPECT_FALSE(server->cloudQuickLinkURL().has_value());

    LocalTrack track;
    // Chosen for its awkward characters: unescaped, the "&" would end the query value and the "#"
    // would start a fragment. Decoding the query item must give back exactly this path.
    track.url = QStringLiteral("/music/A & B/song #1.m4a");
    // The extension is deliberately in capitals and different from the one in the path. It is this
    // field, compared without regard to case, that leads to transcode=m4a. With "MP3" further down
    // there is no stream address at all.
    track.fileExtension = QStringLiteral("M4B");
    const QUrl stream = server->desktopStreamURL(track).value();
    EXPECT_EQ(stream.host(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(stream.path(), QStringLiteral("/track"));
    const QUrlQuery query(stream);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded), track.url);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("transcode")), QStringLiteral("m4a"));
    const QString desktopToken = query.queryItemValue(QStringLiteral("token"));
    EXPECT_TRUE(server->isValidAuthToken(desktopToken));
    // Asking a second time gives the same token, so a new address does not put an end to one
    // already in use.
    EXPECT_EQ(QUrlQuery(server->desktopStreamURL(track).value()).queryItemValue(QStringLiteral("token")), desktopToken);
    track.fileExtension = QStringLiteral("MP3");
    EXPECT_FALSE(server->desktopStreamURL(track).has_value());

    // A blank name falls back to the default, and a padded one is trimmed before it is stored.
    // That differs from a padded name already in the defaults at launch, which is left as found.
    server->setLibraryName(QStringLiteral("   "));
    EXPECT_EQ(server->libraryName(), QStringLiteral("My Library"));
    server->setLibraryName(QStringLiteral(" Studio "));
    EXPECT_EQ(UserDefaults::instance().string(QStringLiteral("mac.library.name")), QStringLiteral("Studio"));
}

// Counts registrations to see which changes the relay is told about. A renewed token and a new
// pairing code each bring exactly one more, 1 to 2 to 3, while the tunnel opened at the start
// stays the same throughout.
TEST_F(RelayTest, PairingCredentialsRenewAndRegisterAgain)
{
    auto server = makeConnectedServer();
    ASSERT_TRUE(waitUntil([&] { return relay->registrations.size() == 1; }));
    const QString token = server->cloudQRToken().value();
    const QString code = server->pairingCode().value();

    server->ensurePairingCredentials(false);  // a fresh token stays
    spin(100);
    EXPECT_EQ(server->cloudQRToken(), token);
    EXPECT_EQ(relay->registrations.size(), 1);

    // Forcing renews the one-time token only. The pairing code stays, so a code somebody is just
    // typing in keeps working.
    server->ensurePairingCredentials(true);
    ASSERT_TRUE(waitUntil([&] { return relay->registrations.size() == 2; }));
    EXPECT_NE(server->cloudQRToken(), token);
    EXPECT_EQ(server->pairingCode(), code);
    // The relay has to hold the token that the server now shows; with the old one a freshly
    // scanned code would not match.
    EXPECT_EQ(QJsonDocument::fromJson(relay->registrations.last().body).object().value(QStringLiteral("qrOneTimePairingToken")).toString(),
              server->cloudQRToken().value());

    server->regeneratePairingCode();
    ASSERT_TRUE(waitUntil([&] { return relay->registrations.size() == 3; }));
    EXPECT_NE(server->pairingCode(), code);
    EXPECT_EQ(relay->tunnels.size(), 1);
}

// Held back until startCloud() (the application's first frame), whatever asks for the relay
// meanwhile reaches it only then, once.
TEST_F(RelayTest, AServerHeldBackReachesTheRelayOnlyAfterStartCloud)
{
    LocalServerOptions options;
    options.cloudWaitsForStartCloud = true;
    auto server = std::make_unique<LocalHTTPServerService>(nullptr, nullptr, options);
    ASSERT_TRUE(waitUntil([&] { return !server->baseURL().isEmpty(); })); // the listener is ready

    // The pairing section shown, a forced renewal, the streaming setting and a new name.
    server->ensurePairingCredentials(false);
    server->ensurePairingCredentials(true);
    server->applyCloudStreamingSetting();
    server->setLibraryName(QStringLiteral("Den"));
    // Held back is not switched off: the status is "disconnected", not "disabled".
    EXPECT_EQ(server->cloudTunnelStatus(), CloudTunnelStatus::disconnected);
    spin(300);
    EXPECT_TRUE(relay->tunnels.isEmpty());
    EXPECT_TRUE(relay->registrations.isEmpty());

    server->startCloud();
    // Four requests for the relay were made while it was held back, yet one tunnel and one
    // registration come of them. That registration carries the values of this moment, the name set
    // last and the token left by the forced renewal, and not those from when it was first asked
    // for.
    ASSERT_TRUE(waitUntil([&] { return relay->tunnels.size() == 1 && relay->registrations.size() == 1; }));
    const QJsonObject body = QJsonDocument::fromJson(relay->registrations.first().body).object();
    EXPECT_EQ(body.value(QStringLiteral("metadataJson")).toString(), QStringLiteral("{\"libraryName\":\"Den\"}"));
    EXPECT_EQ(body.value(QStringLiteral("qrOneTimePairingToken")).toString(), server->cloudQRToken().value());
}

// Sends one request just large enough to be unusual and one far past the limit. The first must be
// served. The second must close the tunnel without an answer, after which the normal reconnect
// brings a working tunnel back.
TEST_F(RelayTest, FramesLargerThanAnyRequestCloseTheTunnel)
{
    auto server = makeConnectedServer();
    // The largest request a direct connection takes still travels through the tunnel.
    const QString longest = QStringLiteral("/health?pad=") + QString(15000, QLatin1Char('p'));
    const QJsonObject answer = roundTrip(relayRequest(QStringLiteral("fits"), QStringLiteral("GET"), longest,
                                                      QJsonObject{{QStringLiteral("X-Pad"), QString(2000, QLatin1Char('h'))}}));
    EXPECT_EQ(answer.value(QStringLiteral("status")).toInt(), 200);

    // Remembered so that the check after the close can show that the oversized request, about 200
    // KB, got no answer, not even an error.
    const qsizetype answered = relay->responses.size();
    relay->send(0, relayRequest(QStringLiteral("huge"), QStringLiteral("GET"),
                                QStringLiteral("/health?pad=") + QString(200 * 1024, QLatin1Char('p'))));
    ASSERT_TRUE(waitUntil([&] { return relay->tunnels.first().closed; }));
    EXPECT_EQ(relay->tunnels.first().closeCode, int(QWebSocketProtocol::CloseCodeTooMuchData));
    EXPECT_EQ(relay->responses.size(), answered);

    // The tunnel comes back and serves again.
    ASSERT_TRUE(waitUntil([&] { return relay->tunnels.size() == 2; }, 8000));
    EXPECT_EQ(roundTrip(relayRequest(QStringLiteral("again"), QStringLiteral("GET"), QStringLiteral("/health")))
                  .value(QStringLiteral("status")).toInt(), 200);
}

namespace {
// Answers /track with the given bytes followed by a part of a file.
class FileAnswerHandler : public LibraryRouteHandler {
public:
    // The two parts of the body. They are read again at each request, so a test may change them
    // between requests to get another answer from the same handler.
    QByteArray prefix;
    HttpFileBody file;
    // Builds an answer whose body is partly in memory and partly in a file. The file is not opened
    // here; only its path, offset and length go along, and whoever sends the answer reads it. A
    // missing or shrinking file therefore shows up only while sending, which several tests rely
    // on.
    QCoro::Task<HttpResponse> answer()
    {
        // The declared length is the sum of both parts, because the bytes in memory go out first
        // and the file's bytes directly after them.
        HttpResponse response = HttpResponse::raw(200, {{"Content-Type", "audio/mp4"},
                                                        {"Content-Length", QByteArray::number(prefix.size() + file.length)},
                                                        {"Connection", "close"}}, prefix);
        response.fileBody = file;
        co_return response;
    }
    // Every route gives the same answer, so it does not matter which of them a test asks for.
    QCoro::Task<HttpResponse> library(HttpRequest) override { return answer(); }
    QCoro::Task<HttpResponse> libraryVersion(HttpRequest) override { return answer(); }
    QCoro::Task<HttpResponse> history(HttpRequest) override { return answer(); }
    QCoro::Task<HttpResponse> historyEvent(HttpRequest) override { return answer(); }
    QCoro::Task<HttpResponse> track(HttpRequest) override { return answer(); }
};
} // namespace

// Sends one handler's answers through the tunnel three times: a file that fits, one a single byte
// past the bound, and one that does not exist. Only the first carries the file; the other two are
// answered with an error, and the tunnel has to survive both.
TEST_F(RelayTest, FileAnswersTravelWholeAndTooLargeOnesAreRefused)
{
    auto server = makeConnectedServer();
    const QString folder = makeTempDir(QStringLiteral("relayed"));
    // One byte more than 3 MB, 3145729. The answer leaves out the first byte and puts two others
    // in front, which gives 3145730. Base64 works in groups of three bytes, so with a prefix of
    // two the first group takes its last byte from the file, and a separately encoded prefix would
    // be noticed.
    QByteArray content(3 * 1024 * 1024 + 1, Qt::Uninitialized);
    // i * 31 alone would repeat every 256 bytes. The second term shifts the pattern every 1009
    // bytes, so a block that is lost, doubled or swapped changes the result.
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char(i * 31 + i / 1009);
    writeFile(folder + QStringLiteral("/a.m4a"), content);
    FileAnswerHandler handler;
    handler.prefix = "ab";
    handler.file = HttpFileBody{folder + QStringLiteral("/a.m4a"), 1, content.size() - 1, nullptr};
    server->setLibraryRouteHandler(&handler);
    // /track needs a valid token, and rotateAuthToken() supplies one. The path is a dummy, because
    // the handler does not look at it.
    const QString target = QStringLiteral("/track?path=x&token=") + server->rotateAuthToken();

    const QJsonObject answer = roundTrip(relayRequest(QStringLiteral("t"), QStringLiteral("GET"), target));
    EXPECT_EQ(answer.value(QStringLiteral("status")).toInt(), 200);
    const QByteArray body = QByteArray::fromBase64(answer.value(QStringLiteral("bodyBase64")).toString().toLatin1());
    EXPECT_EQ(body.size(), content.size() + 1);
    // EXPECT_TRUE around the comparison keeps a failure from printing two values of 3 MB each, as
    // EXPECT_EQ would.
    EXPECT_TRUE(body == "ab" + content.mid(1));

    // Past 256 MB: a clear answer instead of a frame several times that size. (The file is sparse.)
    QFile big(folder + QStringLiteral("/big.m4a"));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    // 268435457 bytes, one more than is allowed. Resizing sets the length without writing any
    // data, so the file takes up next to no disk space.
    ASSERT_TRUE(big.resize(256LL * 1024 * 1024 + 1));
    big.close();
    handler.prefix.clear();
    handler.file = HttpFileBody{big.fileName(), 0, big.size(), nullptr};
    // The size is known from the answer's description before anything is sent, so the request can
    // still be refused properly with 413. Compare the file that shrinks halfway, where it is too
    // late for that.
    const QJsonObject refused = roundTrip(relayRequest(QStringLiteral("big"), QStringLiteral("GET"), target));
    EXPECT_EQ(refused.value(QStringLiteral("status")).toInt(), 413);
    EXPECT_EQ(refused.value(QStringLiteral("error")).toString(),
              QStringLiteral("answer too large to relay (over 256 MB); ask for a byte range"));

    // A file that cannot be read gives a failure answer and the tunnel goes on.
    handler.file = HttpFileBody{folder + QStringLiteral("/missing.m4a"), 0, 10, nullptr};
    const QJsonObject unreadable = roundTrip(relayRequest(QStringLiteral("gone"), QStringLiteral("GET"), target));
    EXPECT_EQ(unreadable.value(QStringLiteral("status")).toInt(), 502);
    EXPECT_TRUE(unreadable.contains(QStringLiteral("error")));
    EXPECT_EQ(roundTrip(relayRequest(QStringLiteral("h"), QStringLiteral("GET"), QStringLiteral("/health")))
                  .value(QStringLiteral("status")).toInt(), 200);
}

// Checks that a large answer is cut into many WebSocket frames and still arrives as a single
// message. A relay that reads whole messages sees no difference from a small answer.
TEST_F(RelayTest, LargeAnswersArriveAsOneMessageOfManyFrames)
{
    auto server = makeConnectedServer();
    const QString folder = makeTempDir(QStringLiteral("relayed"));
    QByteArray content(1024 * 1024 + 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char(i * 17 + i / 4093);
    writeFile(folder + QStringLiteral("/a.flac"), content);
    FileAnswerHandler handler;
    // 100001 bytes from memory and 1048575 from the file make 1148576 in all, or 1531436
    // characters of base64. 100001 leaves a remainder of two when divided by three, so the change
    // from memory to file falls inside a base64 group.
    handler.prefix = QByteArray(100001, 'p');   // more than one slice from memory, then the file
    handler.file = HttpFileBody{folder + QStringLiteral("/a.flac"), 3, content.size() - 3, nullptr};
    server->setLibraryRouteHandler(&handler);
    const QString target = QStringLiteral("/track?path=x&token=") + server->rotateAuthToken();

    const qsizetype before = relay->responses.size();
    // The id contains a letter outside ASCII, so the text in front of the body is not plain ASCII
    // either and has to come out as valid UTF-8.
    const QJsonObject answer = roundTrip(relayRequest(QStringLiteral("big-\u00e9"), QStringLiteral("GET"), target));
    spin(200);   // nothing more may follow
    ASSERT_EQ(relay->responses.size(), before + 1);
    // The number of frames the relay counted for this one message. Only the fact of splitting is
    // checked, not an exact frame size.
    EXPECT_GT(relay->responseFrameCounts.last(), 10);

    const QJsonObject headers = answer.value(QStringLiteral("headers")).toObject();
    EXPECT_EQ(headers.value(QStringLiteral("Content-Type")).toString(), QStringLiteral("audio/mp4"));
    EXPECT_TRUE(QByteArray::fromBase64(answer.value(QStringLiteral("bodyBase64")).toString().toLatin1())
                == handler.prefix + content.mid(3));

    // The tunnel goes on with small answers, each a single frame.
    EXPECT_EQ(roundTrip(relayRequest(QStringLiteral("h"), QStringLiteral("GET"), QStringLiteral("/health")))
                  .value(QStringLiteral("status")).toInt(), 200);
    EXPECT_EQ(relay->responseFrameCounts.last(), 1);
    EXPECT_EQ(server->cloudTunnelStatus(), CloudTunnelStatus::connected);
}

// Two halves that share nothing but the fixture. First the relay pings an ordinary tunnel and must
// get its own payload back. Then a hand-written server breaks the handshake on purpose, and the
// real server must not say another word to it.
TEST_F(RelayTest, TunnelAnswersPingsAndChecksTheHandshake)
{
    {
        // This server ends with the block, before the impostor is set up, so it cannot add to the
        // impostor's counts.
        auto server = makeConnectedServer();
        roundTrip(relayRequest(QStringLiteral("h"), QStringLiteral("GET"), QStringLiteral("/health")));
        QWebSocket* tunnel = relay->tunnels.first().socket;
        ASSERT_NE(tunnel, nullptr);
        QByteArray ponged;
        QObject::connect(tunnel, &QWebSocket::pong, [&](quint64, const QByteArray& payload) { ponged = payload; });
        tunnel->ping("are you there");
        ASSERT_TRUE(waitUntil([&] { return !ponged.isEmpty(); }));
        EXPECT_EQ(ponged, QByteArray("are you there"));
    }

    // A relay whose upgrade answer does not match the key is not spoken to: the server sends it
    // nothing after its request, never counts the tunnel as connected and tries again later.
    QTcpServer impostor;
    ASSERT_TRUE(impostor.listen(QHostAddress::LocalHost, 0));
    QList<QByteArray> upgrades;      // the tunnel requests
    qint64 bytesAfterUpgrade = 0;
    const QByteArray request = relayRequest(QStringLiteral("x"), QStringLiteral("GET"), QStringLiteral("/health"));
    // The frame below is put together by hand with a single length byte. That form ends at 125,
    // since 126 and 127 announce a longer length field. This request has 94 bytes.
    ASSERT_LT(request.size(), 126);
    QObject::connect(&impostor, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = impostor.nextPendingConnection()) {
            socket->setParent(&impostor);
            // Kept per connection and shared with the handler, because the request's head may
            // arrive in several pieces.
            auto seen = std::make_shared<QByteArray>();
            auto answered = std::make_shared<bool>(false);
            QObject::connect(socket, &QTcpSocket::readyRead, [&, socket, seen, answered] {
                const QByteArray bytes = socket->readAll();
                if (*answered) {
                    bytesAfterUpgrade += bytes.size();
                    return;
                }
                *seen += bytes;
                const qsizetype end = seen->indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                *answered = true;
                // Anything but the tunnel request gets a 500, so that no successful registration
                // asks for the tunnel again at once and disturbs the pace of the attempts.
                if (!seen->startsWith("GET /v1/tunnel/connect")) {   // the registration
                    socket->write("HTTP/1.1 500 No\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    socket->disconnectFromHost();
                    return;
                }
                upgrades.append(*seen);
                // Bytes sent together with the request but after its head count as well. The head
                // ends four characters past the position found: with 320 bytes seen and the blank
                // line found at 300, that makes 16.
                bytesAfterUpgrade += seen->size() - end - 4;
                // The accept value is constant and so does not belong to the key in this request.
                // Directly behind the answer comes a complete text frame, 0x81 and the length and
                // then a /health request. A client that skipped the check would answer it, and
                // those bytes would be counted.
                socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n\x81"
                              + QByteArray(1, char(request.size())) + request);
            });
        }
    });
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.baseURL"),
                                      QStringLiteral("http://127.0.0.1:%1").arg(impostor.serverPort()));
    auto server = std::make_unique<LocalHTTPServerService>(nullptr, nullptr);
    // A second attempt shows that the first was given up and that the server goes on trying after
    // its usual delay.
    ASSERT_TRUE(waitUntil([&] { return upgrades.size() >= 2; }, 8000));
    spin(200);
    EXPECT_TRUE(upgrades.first().startsWith("GET /v1/tunnel/connect?sourceId=" + server->cloudSourceID().toUtf8() + " HTTP/1.1\r\n"));
    EXPECT_TRUE(upgrades.first().contains("\r\nSec-WebSocket-Version: 13\r\n"));
    EXPECT_TRUE(upgrades.first().contains("\r\nX-Vireo-Owner-Secret: "));
    EXPECT_EQ(bytesAfterUpgrade, 0);
    EXPECT_NE(server->cloudTunnelStatus(), CloudTunnelStatus::connected);
}

// Runs the same encrypted relay twice, first with a certificate the process does not know and then
// with the same certificate added to the trusted ones. Only the trust changes between the two, so
// the different outcome must come from the certificate check.
TEST_F(RelayTest, SecureTunnelsNeedATrustedCertificate)
{
    // A wss relay on 127.0.0.1 with a certificate of its own making.
    const QString folder = makeTempDir(QStringLiteral("tls"));
    QProcess openssl;
    // Makes a self-signed certificate with the openssl command, which must be installed; if it
    // cannot be started, the wait below fails. -nodes leaves the key without a passphrase so that
    // it can be read directly, and the IP entry is there because the relay is addressed by number
    // and not by name.
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                   QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                   QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"),
                   QStringLiteral("-keyout"), folder + QStringLiteral("/key.pem"), QStringLiteral("-out"),
                   folder + QStringLiteral("/cert.pem")});
    ASSERT_TRUE(openssl.waitForFinished(30000));
    ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(folder + QStringLiteral("/cert.pem"));
    ASSERT_EQ(certificates.size(), 1);
    QFile keyFile(folder + QStringLiteral("/key.pem"));
    ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
    const QSslKey key(&keyFile, QSsl::Rsa);
    ASSERT_FALSE(key.isNull());

    QWebSocketServer secureRelay(QStringLiteral("secure relay"), QWebSocketServer::SecureMode);
    QSslConfiguration serving = QSslConfiguration::defaultConfiguration();
    serving.setLocalCertificate(certificates.first());
    serving.setPrivateKey(key);
    secureRelay.setSslConfiguration(serving);
    ASSERT_TRUE(secureRelay.listen(QHostAddress::LocalHost, 0));
    QList<QWebSocket*> tunnels;
    QList<QByteArray> answers;
    // A connection is reported here only after both the TLS and the WebSocket handshake are done.
    // An empty list of tunnels therefore means that neither got through.
    QObject::connect(&secureRelay, &QWebSocketServer::newConnection, [&] {
        while (QWebSocket* ws = secureRelay.nextPendingConnection()) {
            ws->setParent(&secureRelay);
            tunnels.append(ws);
            QObject::connect(ws, &QWebSocket::textMessageReceived, [&](const QString& text) { answers.append(text.toUtf8()); });
        }
    });
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.baseURL"),
                                      QStringLiteral("https://127.0.0.1:%1").arg(secureRelay.serverPort()));

    // Not trusted by this machine: the owner secret never goes out.
    {
        auto server = std::make_unique<LocalHTTPServerService>(nullptr, nullptr);
        // "Reconnecting" shows that an attempt has been made and has failed. Without waiting for
        // it, the empty list below could merely mean that nothing was tried yet.
        ASSERT_TRUE(waitUntil([&] { return server->cloudTunnelStatus() == CloudTunnelStatus::reconnecting; }, 8000));
        EXPECT_TRUE(tunnels.isEmpty());
    }

    // Trusted: requests and a large answer travel through the encrypted tunnel.
    const QSslConfiguration before = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = before;
    trusting.addCaCertificate(certificates.first());
    QSslConfiguration::setDefaultConfiguration(trusting);
    const auto restore = qScopeGuard([&] { QSslConfiguration::setDefaultConfiguration(before); });
    auto server = std::make_unique<LocalHTTPServerService>(nullptr, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !tunnels.isEmpty(); }, 8000));
    EXPECT_EQ(tunnels.first()->request().rawHeader("X-Vireo-Owner-Secret"),
              UserDefaults::instance().string(QStringLiteral("mac.cloud.ownerSecret")).value().toUtf8());

    QByteArray content(2 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char(i * 29 + i / 509);
    writeFile(folder + QStringLiteral("/a.flac"), content);
    FileAnswerHandler handler;
    handler.file = HttpFileBody{folder + QStringLiteral("/a.flac"), 0, content.size(), nullptr};
    server->setLibraryRouteHandler(&handler);
    // Two requests go out back to back on the relay's own socket, since roundTrip() belongs to the
    // fixture's relay and not to this one. The answers are then told apart by position, the file
    // first and the health answer second.
    tunnels.first()->sendTextMessage(QString::fromUtf8(relayRequest(
        QStringLiteral("s"), QStringLiteral("GET"), QStringLiteral("/track?path=x&token=") + server->rotateAuthToken())));
    tunnels.first()->sendTextMessage(QString::fromUtf8(relayRequest(QStringLiteral("h"), QStringLiteral("GET"), QStringLiteral("/health"))));
    ASSERT_TRUE(waitUntil([&] { return answers.size() == 2; }, 10000));
    const QJsonObject track = QJsonDocument::fromJson(answers.first()).object();
    EXPECT_EQ(track.value(QStringLiteral("requestId")).toString(), QStringLiteral("s"));
    EXPECT_TRUE(QByteArray::fromBase64(track.value(QStringLiteral("bodyBase64")).toString().toLatin1()) == content);
    EXPECT_EQ(QJsonDocument::fromJson(answers.last()).object().value(QStringLiteral("status")).toInt(), 200);
    EXPECT_EQ(server->cloudTunnelStatus(), CloudTunnelStatus::connected);
}

namespace {
// The answers received so far for one request id.
QList<QJsonObject> answersFor(const FakeRelay& relay, const QString& id)
{
    QList<QJsonObject> found;
    for (const QJsonObject& answer : relay.responses) {
        if (answer.value(QStringLiteral("requestId")).toString() == id)
            found.append(answer);
    }
    return found;
}
} // namespace

// Makes the file shrink at the one moment that matters, after the relay has seen the first piece
// of the answer and long before the last. The file is large so that plenty remains to be read at
// that point, and /health is queued behind it to show that the tunnel goes on.
TEST_F(RelayTest, AFileThatShrinksWhileItIsSentEndsOnlyItsOwnAnswer)
{
    // Part of the message is out, so it cannot be replaced: it ends as a failed answer, marked
    // with "error" and its body cut short, and the tunnel serves the request behind it.
    auto server = makeConnectedServer();
    const QString folder = makeTempDir(QStringLiteral("shrinking"));
    const QString path = folder + QStringLiteral("/01 Big One.mp3");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(100LL * 1024 * 1024));   // sparse
    file.close();
    FileAnswerHandler handler;
    handler.file = HttpFileBody{path, 0, 100LL * 1024 * 1024, nullptr};
    server->setLibraryRouteHandler(&handler);
    const QString target = QStringLiteral("/track?path=x&token=") + server->rotateAuthToken();

    QWebSocket* tunnel = relay->tunnels.first().socket;
    ASSERT_NE(tunnel, nullptr);
    bool truncated = false;
    // This signal comes for each frame and not for each message, so its first call means that the
    // answer has begun but is not complete. The file is then cut to 1000 bytes. The flag is set
    // only if that worked, so otherwise the next frame tries again.
    QObject::connect(tunnel, &QWebSocket::textFrameReceived, [&] {
        if (!truncated)
            truncated = QFile::resize(path, 1000);
    });
    relay->send(0, relayRequest(QStringLiteral("t"), QStringLiteral("GET"), target));
    relay->send(0, relayRequest(QStringLiteral("h"), QStringLiteral("GET"), QStringLiteral("/health")));
    // A closed tunnel ends the wait too, so that this failure shows at once and not after twenty
    // seconds.
    ASSERT_TRUE(waitUntil([&] { return !answersFor(*relay, QStringLiteral("h")).isEmpty() || relay->tunnels.first().closed; },
                          20000));
    EXPECT_TRUE(truncated);
    EXPECT_FALSE(relay->tunnels.first().closed) << relay->tunnels.first().closeCode;
    EXPECT_EQ(relay->tunnels.size(), 1);

    const QList<QJsonObject> ended = answersFor(*relay, QStringLiteral("t"));
    ASSERT_EQ(ended.size(), 1);
    // The message names the file but not the folder it lies in.
    EXPECT_EQ(ended.first().value(QStringLiteral("error")).toString(),
              QStringLiteral("The file \u201c01 Big One.mp3\u201d ended early."));
    const QByteArray body = QByteArray::fromBase64(ended.first().value(QStringLiteral("bodyBase64")).toString().toLatin1());
    EXPECT_LT(body.size(), 100LL * 1024 * 1024);
    // The sparse file reads as zeros. If the body consists of nothing but zeros, no error text and
    // no part of another answer has got into it, and what was sent so far still decodes.
    EXPECT_EQ(body.count('\0'), body.size());
    EXPECT_EQ(answersFor(*relay, QStringLiteral("h")).value(0).value(QStringLiteral("status")).toInt(), 200);
    EXPECT_EQ(roundTrip(relayRequest(QStringLiteral("again"), QStringLiteral("GET"), QStringLiteral("/health")))
                  .value(QStringLiteral("status")).toInt(), 200);
    EXPECT_EQ(server->cloudTunnelStatus(), CloudTunnelStatus::connected);
}

namespace {
// Answers /track only once the gate opens, as a transcode held by a slow encoder would.
class HeldAnswerHandler : public FileAnswerHandler {
public:
    // Shared by all held requests: finishing it once lets every one of them go, and any that come
    // later pass straight through.
    QPromise<void> gate;
    // The two counters tell where requests stand. The difference between this one and `left` is
    // the number being held, so tests wait on this one to know that a request has really reached
    // the handler.
    int entered = 0;
    int left = 0;
    QStringList enteredTokens;   // the token of each request let in, in order
    // The promise has to be started before it can be waited on and finished.
    HeldAnswerHandler() { gate.start(); }
    // Counts the request in, waits for the gate and counts it out again. The first count happens
    // before the wait, which lets a test see a request that has not been answered. The answer is
    // small and all in memory, so that nothing but the gate delays it.
    QCoro::Task<HttpResponse> held()
    {
        ++entered;
        co_await gate.future();
        ++left;
        co_return HttpResponse::raw(200, {{"Content-Type", "audio/mp4"}, {"Connection", "close"}}, "sound");
    }
    // Not a coroutine itself: it notes the token and hands on the task from held(). Everything
    // needed from the request is taken before the wait begins, so nothing has to be kept for it.
    QCoro::Task<HttpResponse> track(HttpRequest request) override
    {
        enteredTokens.append(request.token.value_or(QString()));
        return held();
    }
};
} // namespace

namespace {
// Fills every relayed place with a /track request that `handler` holds, from two clients (one
// client holds half the places at most).
void holdEveryPlace(FakeRelay& relay, LocalHTTPServerService& server, HeldAnswerHandler& handler)
{
    server.setLibraryRouteHandler(&handler);
    // Getting a second token leaves the first one valid, which is what makes two clients at the
    // same time possible.
    const QString first = server.rotateAuthToken();
    const QString second = server.rotateAuthToken();
    // Odd numbers use the first token and even ones the second, so each client gets half the
    // places and neither meets its own limit. The frames go to the newest tunnel. Sending does not
    // wait, so callers wait until `entered` has reached the number of places.
    for (int i = 0; i < kMaxRelayedRequestsAtOnce; ++i)
        relay.send(int(relay.tunnels.size()) - 1,
                   relayRequest(QStringLiteral("held-%1").arg(i), QStringLiteral("GET"),
                                QStringLiteral("/track?path=x&token=") + (i % 2 ? first : second)));
}
} // namespace

// Shows both sides of running requests next to each other: one held request must not delay
// another, and once all places are taken even a quick request has to wait. Opening the gate must
// then bring exactly one answer for each request.
TEST_F(RelayTest, ASlowAnswerHoldsNoOtherRequestUpToTheBound)
{
    auto server = makeConnectedServer();
    HeldAnswerHandler handler;
    server->setLibraryRouteHandler(&handler);
    const QString target = QStringLiteral("/track?path=x&token=") + server->rotateAuthToken();
    // No one client holds more than half the places: two fill them.
    const QString otherTarget = QStringLiteral("/track?path=x&token=") + server->rotateAuthToken();

    // A held track, then /health: the health answer comes while the track is still held.
    relay->send(0, relayRequest(QStringLiteral("slow-0"), QStringLiteral("GET"), target));
    // Only after the handler has the track is it certain that the health request arrives while a
    // place is in use.
    ASSERT_TRUE(waitUntil([&] { return handler.entered == 1; }, 10000));
    relay->send(0, relayRequest(QStringLiteral("h"), QStringLiteral("GET"), QStringLiteral("/health")));
    ASSERT_TRUE(waitUntil([&] { return !answersFor(*relay, QStringLiteral("h")).isEmpty(); }, 10000))
        << "the health request waited behind the held one";
    EXPECT_EQ(answersFor(*relay, QStringLiteral("h")).first().value(QStringLiteral("status")).toInt(), 200);
    // Proves that the health answer overtook the track and did not simply follow it.
    EXPECT_EQ(handler.left, 0);
    EXPECT_TRUE(answersFor(*relay, QStringLiteral("slow-0")).isEmpty());

    // Bounded: with every place taken by a held request, the next one waits for a place.
    for (int i = 1; i < kMaxRelayedRequestsAtOnce; ++i)
        relay->send(0, relayRequest(QStringLiteral("slow-%1").arg(i), QStringLiteral("GET"), i % 2 ? otherTarget : target));
    ASSERT_TRUE(waitUntil([&] { return handler.entered == kMaxRelayedRequestsAtOnce; }, 10000));
    relay->send(0, relayRequest(QStringLiteral("late"), QStringLiteral("GET"), target));
    relay->send(0, relayRequest(QStringLiteral("h2"), QStringLiteral("GET"), QStringLiteral("/health")));
    spin(300);
    // With every place taken, neither the late track nor the health request has moved. /health
    // needs a place like any other request, even though nothing holds it up once it runs.
    EXPECT_EQ(handler.entered, kMaxRelayedRequestsAtOnce);
    EXPECT_TRUE(answersFor(*relay, QStringLiteral("h2")).isEmpty());

    handler.gate.finish();
    // All the held tracks plus three more: "h", "late" and "h2". The late track is not held,
    // because the gate is open by the time it runs.
    ASSERT_TRUE(waitUntil([&] { return relay->responses.size() == kMaxRelayedRequestsAtOnce + 3; }, 20000))
        << relay->responses.size();
    for (int i = 0; i < kMaxRelayedRequestsAtOnce; ++i) {
        const QList<QJsonObject> answers = answersFor(*relay, QStringLiteral("slow-%1").arg(i));
        ASSERT_EQ(answers.size(), 1) << i;
        EXPECT_EQ(QByteArray::fromBase64(answers.first().value(QStringLiteral("bodyBase64")).toString().toLatin1()),
                  QByteArray("sound"));
    }
    EXPECT_EQ(answersFor(*relay, QStringLiteral("late")).size(), 1);
    EXPECT_EQ(answersFor(*relay, QStringLiteral("h2")).value(0).value(QStringLiteral("status")).toInt(), 200);
    EXPECT_EQ(relay->tunnels.size(), 1);
    EXPECT_EQ(server->cloudTunnelStatus(), CloudTunnelStatus::connected);
}

namespace {
// The answers received so far whose request id starts with `prefix`.
QList<QJsonObject> answersStartingWith(const FakeRelay& relay, const QString& prefix)
{
    QList<QJsonObject> found;
    for (const QJsonObject& answer : relay.responses) {
        if (answer.value(QStringLiteral("requestId")).toString().startsWith(prefix))
            found.append(answer);
    }
    return found;
}
} // namespace

// One remote client cannot take every place nor queue without end: half the places at most, and
// the same share of 16 requests as on direct connections, counted over both ways in.
TEST_F(RelayTest, OneRemoteClientHoldsHalfThePlacesAndABoundedShare)
{
    auto server = makeConnectedServer();
    HeldAnswerHandler handler;
    server->setLibraryRouteHandler(&handler);
    const QString greedy = server->rotateAuthToken();
    const QString other = server->rotateAuthToken();
    const int share = LocalHTTPServerService::kMostConnectionsPerToken;

    // Four more than the share. Of those accepted, half the number of places run and the others
    // wait, and both kinds count towards the share.
    for (int i = 0; i < share + 4; ++i)
        relay->send(0, relayRequest(QStringLiteral("g-%1").arg(i), QStringLiteral("GET"),
                                    QStringLiteral("/track?path=x&token=") + greedy));
    // The requests past the share are refused at once, as on a direct connection.
    ASSERT_TRUE(waitUntil([&] { return answersStartingWith(*relay, QStringLiteral("g-")).size() == 4; }, 20000))
        << answersStartingWith(*relay, QStringLiteral("g-")).size();
    for (const QJsonObject& answer : answersStartingWith(*relay, QStringLiteral("g-"))) {
        EXPECT_EQ(answer.value(QStringLiteral("status")).toInt(), 429);
        EXPECT_EQ(answer.value(QStringLiteral("error")).toString(), QStringLiteral("too many connections"));
        // mid(2) removes "g-" and leaves the number. With a share of 16 the refused ones are g-16
        // to g-19, so the first to arrive are kept and the last turned away.
        EXPECT_GE(answer.value(QStringLiteral("requestId")).toString().mid(2).toInt(), share);
    }
    // Refused requests no longer count; only those running or waiting do.
    EXPECT_EQ(server->relayedRequestsHeldBy(greedy), share);
    // Its direct requests share the same count.
    EXPECT_EQ(sendRequest(server->serverPort(), "GET", "/auth/refresh", {"X-Vireo-Token: " + greedy.toUtf8()}).status, 429);

    // Another client is let in beside it, and a request without a token is answered.
    relay->send(0, relayRequest(QStringLiteral("o-0"), QStringLiteral("GET"), QStringLiteral("/track?path=x&token=") + other));
    // The other client is let in although requests of the greedy one were waiting before it.
    // Waiting requests are therefore not simply taken in order of arrival: one whose client has
    // its full number of places is passed over.
    ASSERT_TRUE(waitUntil([&] { return handler.enteredTokens.contains(other); }, 10000));
    EXPECT_EQ(handler.enteredTokens.count(greedy), kMaxRelayedRequestsAtOnce / 2);
    EXPECT_EQ(roundTrip(relayRequest(QStringLiteral("h"), QStringLiteral("GET"), QStringLiteral("/health")))
                  .value(QStringLiteral("status")).toInt(), 200);

    handler.gate.finish();
    // The share, the four refusals, and the answers to "o-0" and "h"; with a share of 16 that
    // makes 22.
    ASSERT_TRUE(waitUntil([&] { return relay->responses.size() == share + 4 + 2; }, 20000)) << relay->responses.size();
    for (int i = 0; i < share; ++i)
        EXPECT_EQ(answersFor(*relay, QStringLiteral("g-%1").arg(i)).value(0).value(QStringLiteral("status")).toInt(), 200) << i;
    EXPECT_EQ(answersFor(*relay, QStringLiteral("o-0")).value(0).value(QStringLiteral("status")).toInt(), 200);
    // Each answer gives its part of the share back, so the direct request that was refused with
    // 429 above now succeeds.
    EXPECT_EQ(server->relayedRequestsHeldBy(greedy), 0);
    EXPECT_EQ(sendRequest(server->serverPort(), "GET", "/auth/refresh", {"X-Vireo-Token: " + greedy.toUtf8()}).status, 200);
}

// Frames sent faster than they are answered wait within a bound of count and bytes; past it they
// are answered 503 at once, and those that waited are served once places come free.
TEST_F(RelayTest, AFloodOfFramesWaitsWithinABoundAndTheRestIsRefused)
{
    auto server = makeConnectedServer();
    HeldAnswerHandler handler;
    holdEveryPlace(*relay, *server, handler);
    ASSERT_TRUE(waitUntil([&] { return handler.entered == kMaxRelayedRequestsAtOnce; }, 10000));
    // From several clients, each within its own share of the wait.
    QStringList clients;
    for (int i = 0; i < 8; ++i)
        clients.append(server->rotateAuthToken());

    struct Flood {
        const char* name;
        QString prefix;
        int frames;
        int padding;   // characters of the query: large frames meet the byte bound, small ones the count
    };
    // Two hundred frames of a good 60000 characters are some 12 MB, while 1 MB has room for about
    // 17 of them, so the byte bound stops these. The small ones then use up the places that are
    // left, up to 64 requests.
    const QList<Flood> floods{{"large frames", QStringLiteral("big-"), 200, 60000},
                              {"small frames", QStringLiteral("small-"), 400, 10}};
    // The requests that hold the places were sent as well and belong in the total.
    int sent = kMaxRelayedRequestsAtOnce;
    for (const Flood& flood : floods) {
        SCOPED_TRACE(flood.name);
        for (int i = 0; i < flood.frames; ++i)
            relay->send(0, relayRequest(flood.prefix + QString::number(i), QStringLiteral("GET"),
                                        QStringLiteral("/health?token=") + clients[i % clients.size()]
                                            + QStringLiteral("&pad=") + QString(flood.padding, QLatin1Char('p'))));
        sent += flood.frames;
        // Every frame has either been refused or is waiting.
        const auto settled = [&] {
            const qsizetype refused = answersStartingWith(*relay, QStringLiteral("big-")).size()
                + answersStartingWith(*relay, QStringLiteral("small-")).size();
            return refused + server->relayedRequestsWaiting() + kMaxRelayedRequestsAtOnce == sent;
        };
        ASSERT_TRUE(waitUntil(settled, 30000)) << server->relayedRequestsWaiting();
        EXPECT_LE(server->relayedRequestBytesWaiting(), 1024 * 1024);
        EXPECT_LE(server->relayedRequestsWaiting(), 64);
        const QList<QJsonObject> refused = answersStartingWith(*relay, flood.prefix);
        EXPECT_GT(refused.size(), flood.frames / 2);
        for (const QJsonObject& answer : refused) {
            EXPECT_EQ(answer.value(QStringLiteral("status")).toInt(), 503);
            EXPECT_EQ(answer.value(QStringLiteral("error")).toString(), QStringLiteral("too many relayed requests waiting"));
        }
    }
    EXPECT_EQ(server->relayedRequestsWaiting(), 64);

    // Places come free: what waited is served, each request answered once.
    const int waited = server->relayedRequestsWaiting();
    const qsizetype refusedInAll = relay->responses.size();
    handler.gate.finish();
    ASSERT_TRUE(waitUntil([&] { return relay->responses.size() == sent; }, 30000)) << relay->responses.size();
    // What arrives after the gate opens is exactly what was waiting and what was being held.
    // Nothing that was accepted gets lost, and nothing already refused is answered again.
    EXPECT_EQ(relay->responses.size() - refusedInAll, waited + kMaxRelayedRequestsAtOnce);
    QSet<QString> ids;
    for (const QJsonObject& answer : relay->responses)
        ids.insert(answer.value(QStringLiteral("requestId")).toString());
    // There are as many different ids as answers and as requests, so each request was answered
    // exactly once.
    EXPECT_EQ(ids.size(), sent);
    // Both counters return to zero. A remainder would make the wait smaller after each flood.
    EXPECT_EQ(server->relayedRequestsWaiting(), 0);
    EXPECT_EQ(server->relayedRequestBytesWaiting(), 0);
    EXPECT_EQ(roundTrip(relayRequest(QStringLiteral("h"), QStringLiteral("GET"), QStringLiteral("/health")))
                  .value(QStringLiteral("status")).toInt(), 200);
    EXPECT_EQ(relay->tunnels.size(), 1);
}

// A relay request that does not decode is answered 400 when it names its request, so the relay
// is not left waiting; frames with nothing to answer to are still passed over.
TEST_F(RelayTest, ARequestThatDoesNotDecodeIsAnsweredWhenItHasAnId)
{
    auto server = makeConnectedServer();
    struct Case {
        QByteArray frame;
        const char* answeredAs;   // null: no answer
    };
    // Deeper than the JSON reader goes.
    const QByteArray deep = QByteArray(3000, '[') + "\"]}\"" + QByteArray(3000, ']');
    // Each frame is wrong in a way of its own: nested too deeply, cut off, a field missing or of
    // the wrong type. The id may stand before or behind the part that cannot be read, and is still
    // to be found. No answer is due when the id is missing, empty or a number, or when the type is
    // not a complete "relay_request", as in "cut-early".
    const QList<Case> cases{
        {R"({"type":"relay_request","requestId":"deep","method":"GET","pathWithQuery":"/health","headers":{},"x":)" + deep
             + "}",
         "deep"},
        {R"({"type":"relay_request","x":{"a":)" + deep + R"(},"requestId":"deep-first","method":"GET","headers":{}})",
         "deep-first"},
        {R"({"type":"relay_request","x":)" + deep + R"(,"requestId":"deep-cut")", "deep-cut"},
        {R"({"x":)" + deep + R"(,"type":"notice","requestId":"deep-notice"})", nullptr},
        {R"({"type":"relay_request","requestId":"no-target","method":"GET","headers":{}})", "no-target"},
        {R"({"type":"relay_request","requestId":"number-header","method":"GET","pathWithQuery":"/health","headers":{"X-A":1}})",
         "number-header"},
        {R"({"type":"relay_request","requestId":"number-body","method":"GET","pathWithQuery":"/health","headers":{},"bodyBase64":7})",
         "number-body"},
        {R"({"type":"relay_request","requestId":"headers-list","method":"GET","pathWithQuery":"/health","headers":[]})",
         "headers-list"},
        {R"({"type":"relay_request","method":"GET","pathWithQuery":"/health","headers":{}})", nullptr},
        {R"({"type":"relay_request","requestId":7,"method":"GET","pathWithQuery":"/health","headers":{}})", nullptr},
        {R"({"type":"relay_request","requestId":"","method":"GET"})", nullptr},
        {R"({"type":"notice","requestId":"n","method":"GET"})", nullptr},
        {R"({"type":"relay_request","requestId":"cut","method":)", "cut"},
        {R"({"requestId":"cut-early","type":"relay_req)", nullptr},
        {"not json", nullptr},
    };
    for (const Case& c : cases)
        relay->send(0, c.frame);
    // Makes sure of the premise: if Qt's reader accepted this depth, the "deep" cases would no
    // longer test what they are meant to.
    ASSERT_TRUE(QJsonDocument::fromJson(cases.first().frame).isNull());
    // A good request behind all the bad ones. Its answer shows that none of them stopped the
    // tunnel.
    relay->send(0, relayRequest(QStringLiteral("after"), QStringLiteral("GET"), QStringLiteral("/health")));

    // Eight of the fifteen frames are to be answered, which together with "after" makes nine.
    QSet<QString> expected{QStringLiteral("after")};
    for (const Case& c : cases) {
        if (c.answeredAs)
            expected.insert(QString::fromLatin1(c.answeredAs));
    }
    ASSERT_TRUE(waitUntil([&] { return relay->responses.size() >= expected.size(); }, 10000)) << relay->responses.size();
    EXPECT_EQ(answersFor(*relay, QStringLiteral("after")).value(0).value(QStringLiteral("status")).toInt(), 200);
    QSet<QString> answered;
    for (const QJsonObject& answer : relay->responses)
        answered.insert(answer.value(QStringLiteral("requestId")).toString());
    // Comparing the sets finds a missing answer as well as one that should not exist. The count
    // after it finds an id that was answered twice, which a set would hide.
    EXPECT_EQ(answered, expected);
    EXPECT_EQ(relay->responses.size(), expected.size());
    for (const Case& c : cases) {
        if (!c.answeredAs)
            continue;
        SCOPED_TRACE(c.answeredAs);
        const QJsonObject answer = answersFor(*relay, QString::fromLatin1(c.answeredAs)).value(0);
        EXPECT_EQ(answer.value(QStringLiteral("status")).toInt(), 400);
        EXPECT_EQ(answer.value(QStringLiteral("error")).toString(), QStringLiteral("invalid relay request"));
        EXPECT_TRUE(answer.value(QStringLiteral("headers")).toObject().isEmpty());
    }
    EXPECT_EQ(relay->tunnels.size(), 1);
    EXPECT_EQ(server->cloudTunnelStatus(), CloudTunnelStatus::connected);
}

// The places are the server's, not one tunnel's: requests of a tunnel that went run on and keep
// theirs, so a reconnect does not let more requests run at once.
TEST_F(RelayTest, RequestsOfAGoneTunnelKeepTheirPlaces)
{
    LocalServerOptions options;
    // A short delay, because the time between the two tunnels is not what is being tested.
    options.tunnelReconnectDelayMs = 50;
    auto server = makeConnectedServer(options);
    HeldAnswerHandler handler;
    holdEveryPlace(*relay, *server, handler);
    ASSERT_TRUE(waitUntil([&] { return handler.entered == kMaxRelayedRequestsAtOnce; }, 10000));

    relay->tunnels[0].socket->close();
    ASSERT_TRUE(waitUntil([&] { return relay->tunnels.size() == 2; }, 10000));
    relay->send(1, relayRequest(QStringLiteral("h"), QStringLiteral("GET"), QStringLiteral("/health")));
    // The new tunnel's request has been accepted but waits, since the old tunnel's requests still
    // have all the places.
    ASSERT_TRUE(waitUntil([&] { return server->relayedRequestsWaiting() == 1; }, 10000)) << relay->responses.size();
    spin(300);
    EXPECT_TRUE(answersFor(*relay, QStringLiteral("h")).isEmpty()) << "served beside the gone tunnel's requests";
    EXPECT_EQ(handler.entered, kMaxRelayedRequestsAtOnce);

    handler.gate.finish();
    ASSERT_TRUE(waitUntil([&] { return !answersFor(*relay, QStringLiteral("h")).isEmpty(); }, 10000));
    EXPECT_EQ(answersFor(*relay, QStringLiteral("h")).first().value(QStringLiteral("status")).toInt(), 200);
    // The held requests did finish, but their tunnel is gone and their answers with it. They must
    // not turn up on the new tunnel, which never asked for them.
    EXPECT_TRUE(answersStartingWith(*relay, QStringLiteral("held-")).isEmpty());
    EXPECT_EQ(server->relayedRequestsWaiting(), 0);
}

// One client, also the one of all requests without a token, holds a bounded share of the wait;
// past it its requests are refused while others' still wait.
TEST_F(RelayTest, OneClientWaitsWithinItsShareOfTheWait)
{
    auto server = makeConnectedServer();
    HeldAnswerHandler handler;
    holdEveryPlace(*relay, *server, handler);
    ASSERT_TRUE(waitUntil([&] { return handler.entered == kMaxRelayedRequestsAtOnce; }, 10000));

    // Taken from the queue's own defaults, so the test follows when the limit is changed there.
    const int share = RelayRequestQueue::Limits{}.maxWaitingPerClient;
    // With every place taken, all of these have to wait. They carry no token and so count as one
    // client, of which the last four are one too many each.
    for (int i = 0; i < share + 4; ++i)
        relay->send(0, relayRequest(QStringLiteral("anon-%1").arg(i), QStringLiteral("GET"), QStringLiteral("/health")));
    ASSERT_TRUE(waitUntil([&] { return answersStartingWith(*relay, QStringLiteral("anon-")).size() == 4; }, 10000))
        << answersStartingWith(*relay, QStringLiteral("anon-")).size();
    for (const QJsonObject& answer : answersStartingWith(*relay, QStringLiteral("anon-"))) {
        EXPECT_EQ(answer.value(QStringLiteral("status")).toInt(), 503);
        // mid(5) removes "anon-": the refused ones are those that came after the share was full.
        EXPECT_GE(answer.value(QStringLiteral("requestId")).toString().mid(5).toInt(), share);
    }
    EXPECT_EQ(server->relayedRequestsWaiting(), share);
    relay->send(0, relayRequest(QStringLiteral("other"), QStringLiteral("GET"),
                                QStringLiteral("/health?token=") + server->rotateAuthToken()));
    // Another client still finds room, so it was the share of one client that was used up and not
    // the wait as a whole.
    ASSERT_TRUE(waitUntil([&] { return server->relayedRequestsWaiting() == share + 1; }, 10000));
    EXPECT_TRUE(answersFor(*relay, QStringLiteral("other")).isEmpty());

    handler.gate.finish();
    // The held requests, all the anonymous ones including the four refused, and the one from the
    // other client.
    ASSERT_TRUE(waitUntil([&] { return relay->responses.size() == kMaxRelayedRequestsAtOnce + share + 4 + 1; }, 20000))
        << relay->responses.size();
    EXPECT_EQ(answersFor(*relay, QStringLiteral("other")).value(0).value(QStringLiteral("status")).toInt(), 200);
    EXPECT_EQ(answersFor(*relay, QStringLiteral("anon-0")).value(0).value(QStringLiteral("status")).toInt(), 200);
}

namespace {

// A relay on 127.0.0.1 that answers each tunnel request with bytes of the test's making, closing
// the connection after anything but an upgrade (and every other request, the registration, with
// 500).
class RawRelay {
public:
    // Has to be set before a server is pointed at this relay, because it is called without a check
    // when a tunnel request comes in. It receives the whole request, since the answer to a
    // handshake depends on the key in it.
    std::function<QByteArray(const QByteArray& upgradeRequest)> answer;
    // Grows by one with each tunnel attempt and never shrinks, which is why tests use its size to
    // count attempts. An entry turns null if its socket is deleted, so that has to be checked
    // before using an old one.
    QList<QPointer<QTcpSocket>> tunnels;

    RawRelay()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                socket->setParent(&m_server);
                auto seen = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, seen] {
                    // Once the head is complete this handler reads no more. Whatever the server
                    // sends later is left in the socket, either for a test that attaches a reader
                    // of its own or to play a relay that does not listen.
                    if (seen->contains("\r\n\r\n"))
                        return;
                    *seen += socket->readAll();
                    if (!seen->contains("\r\n\r\n"))
                        return;
                    if (!seen->startsWith("GET /v1/tunnel/connect")) {
                        socket->write("HTTP/1.1 500 No\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                        socket->disconnectFromHost();
                        return;
                    }
                    // Noted before the answer is made and sent, so an attempt counts as soon as
                    // its request has arrived, whatever becomes of it.
                    tunnels.append(socket);
                    const QByteArray reply = answer(*seen);
                    socket->write(reply);
                    // An upgraded connection stays open for the test to use. Any other answer ends
                    // here, and the socket still sends what was written before it closes.
                    if (!reply.startsWith("HTTP/1.1 101"))
                        socket->disconnectFromHost();
                });
            }
        });
    }
    QString baseURL() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }

    // The 101 answer that completes this request's WebSocket handshake.
    static QByteArray upgrade(const QByteArray& request)
    {
        QByteArray key;
        // Header names may be written in capitals or not, so only the name is compared in lower
        // case; the key itself keeps its case. Splitting at the line feed leaves a carriage return
        // at the end, which trimmed() removes.
        for (const QByteArray& line : request.split('\n')) {
            if (line.toLower().startsWith("sec-websocket-key:"))
                key = line.mid(line.indexOf(':') + 1).trimmed();
        }
        // The WebSocket standard's calculation: the key as text with a constant appended, hashed
        // with SHA-1, and the raw digest written as base64. A client accepts the upgrade only if
        // this matches its own result.
        const QByteArray accept =
            QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
        return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
    }

private:
    QTcpServer m_server;
};

// The "Cloud tunnel disconnected" lines logged while it lives.
class TunnelLog : public LogLines {
public:
    TunnelLog() : LogLines(startingWith(nullptr, QStringLiteral("Cloud tunnel disconnected"))) {}
};

// A server whose tunnel attempts follow each other every 20 ms, reading the time from `now`
// when given.
std::unique_ptr<LocalHTTPServerService> quicklyRetryingServer(const QDateTime* now = nullptr)
{
    LocalServerOptions options;
    options.tunnelReconnectDelayMs = 20;
    auto server = std::make_unique<LocalHTTPServerService>(nullptr, nullptr, options);
    // The clock holds the pointer and reads through it at each call. A test moves the time simply
    // by assigning to its variable, which therefore has to be declared before the server and
    // outlive it.
    if (now)
        server->setClockForTesting([now] { return *now; });
    return server;
}

// Waits until `count` more tunnel attempts than so far have reached the relay.
template <typename Tunnels>
bool moreAttempts(const Tunnels& tunnels, qsizetype count)
{
    // The list is taken by reference and grows during the wait; the goal is set once, from its
    // size on entry. An attempt is counted when its request arrives, which is before its failure
    // can be logged, so callers ask for more attempts than the one they are interested in.
    const qsizetype target = tunnels.size() + count;
    return waitUntil([&] { return tunnels.size() >= target; }, 20000);
}

} // namespace

TEST_F(RelayTest, AMessageThatStallsHalfwayClosesTheTunnelAfterTheReadDeadline)
{
    // The relay completes the handshake, announces a frame of 65535 bytes, sends a few and stops.
    RawRelay stalling;
    stalling.answer = [](const QByteArray& request) {
        // A text frame whose length byte 0x7e says that two more bytes hold the length, here
        // 0xffff or 65535. Only 8 bytes follow, so the message never becomes complete. The size is
        // given explicitly so that the bytes are taken as they are, not as a terminated string.
        return RawRelay::upgrade(request) + QByteArray("\x81\x7e\xff\xff", 4) + "{\"type\":";
    };
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.baseURL"), stalling.baseURL());
    TunnelLog log;
    LocalServerOptions options;
    // Short enough for the test to see the deadline pass. It covers a message that has begun and
    // does not go on; a tunnel on which nothing is said is the business of the pings.
    options.relayReadDeadlineMs = 300;
    auto server = std::make_unique<LocalHTTPServerService>(nullptr, nullptr, options);
    ASSERT_TRUE(waitUntil([&] { return !stalling.tunnels.isEmpty(); }));
    // The stalled tunnel is given up and a new one is opened.
    ASSERT_TRUE(waitUntil([&] { return stalling.tunnels.size() >= 2; }, 8000));
    // The old connection must really be closed and not just replaced. A socket that has been
    // deleted counts as closed.
    EXPECT_TRUE(stalling.tunnels.first().isNull() || stalling.tunnels.first()->state() != QAbstractSocket::ConnectedState);
    ASSERT_FALSE(log.lines().isEmpty());
    EXPECT_TRUE(log.lines().first().contains("part of a message")) << log.lines().first().toStdString();
    EXPECT_NE(server->cloudTunnelStatus(), CloudTunnelStatus::connected);
}

// A relay that completes the handshake, says one thing and then neither reads nor sends while
// keeping the socket open: its silence to a ping ends the tunnel, and a new one is opened.
TEST_F(RelayTest, ASilentRelayIsPingedAndGivenUp)
{
    RawRelay silent;
    // The upgrade is followed by a complete text frame of two bytes, "{}". Hearing that is what
    // makes the server count the tunnel as connected, so what is tested is losing a working tunnel
    // and not failing to get one.
    silent.answer = [](const QByteArray& request) { return RawRelay::upgrade(request) + QByteArray("\x81\x02{}", 4); };
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.baseURL"), silent.baseURL());
    TunnelLog log;
    LocalServerOptions options;
    options.relayPingIntervalMs = 200;
    options.tunnelReconnectDelayMs = 20;
    auto server = std::make_unique<LocalHTTPServerService>(nullptr, nullptr, options);
    // Collects each change as it is signalled. The connected state lasts only briefly here, and
    // looking at the current status from time to time might miss it.
    QList<CloudTunnelStatus> statuses;
    QObject::connect(server.get(), &LocalHTTPServerService::cloudTunnelStatusChanged, server.get(),
                     [&] { statuses.append(server->cloudTunnelStatus()); });

    ASSERT_TRUE(waitUntil([&] { return statuses.contains(CloudTunnelStatus::connected); }, 10000));
    ASSERT_TRUE(waitUntil([&] { return silent.tunnels.size() >= 2; }, 10000)) << "the silent tunnel was kept";
    const qsizetype connectedAt = statuses.indexOf(CloudTunnelStatus::connected);
    // The very next status after "connected": losing the tunnel leads straight to another attempt.
    EXPECT_EQ(statuses.value(connectedAt + 1), CloudTunnelStatus::reconnecting);
    // The server closed its end of the silent tunnel.
    EXPECT_TRUE(waitUntil([&] {
        return silent.tunnels.first().isNull() || silent.tunnels.first()->state() != QAbstractSocket::ConnectedState;
    }));
    ASSERT_FALSE(log.lines().isEmpty());
    // The 0.2 s in the text comes from the interval of 200 ms set above.
    EXPECT_EQ(log.lines().first(), QStringLiteral("Cloud tunnel disconnected: The relay did not answer a ping for 0.2 s."));
}

// A relay that answers the pings keeps its tunnel however long nothing else is said.
TEST_F(RelayTest, ARelayThatAnswersPingsKeepsItsTunnel)
{
    RawRelay answering;
    answering.answer = [](const QByteArray& request) { return RawRelay::upgrade(request) + QByteArray("\x81\x02{}", 4); };
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.baseURL"), answering.baseURL());
    LocalServerOptions options;
    options.relayPingIntervalMs = 100;
    auto server = std::make_unique<LocalHTTPServerService>(nullptr, nullptr, options);
    ASSERT_TRUE(waitUntil([&] { return !answering.tunnels.isEmpty(); }, 10000));

    // Answers each ping (masked, as a client's frames are) with an unmasked pong.
    QTcpSocket* tunnel = answering.tunnels.first();
    int pings = 0;
    QByteArray pending;
    QObject::connect(tunnel, &QTcpSocket::readyRead, tunnel, [&] {
        pending += tunnel->readAll();
        // Six bytes are the least a masked frame can have: two of header and four of mask. One
        // read may bring several frames or only part of one, so the bytes are collected and taken
        // off frame by frame.
        while (pending.size() >= 6) {
            const quint8 opcode = quint8(pending[0]) & 0x0f;
            // The low seven bits are the length and the top bit marks the frame as masked. From
            // 126 on the length would stand in further bytes, which this small reader does not
            // handle, hence the check.
            const int length = quint8(pending[1]) & 0x7f;
            ASSERT_LT(length, 126);
            if (pending.size() < 6 + length)
                return;
            QByteArray payload = pending.mid(6, length);
            // The mask is in bytes 2 to 5 and is used over and over: payload byte 5 is combined
            // with mask byte 1, which is pending[3].
            for (int i = 0; i < length; ++i)
                payload[i] = char(payload[i] ^ pending[2 + i % 4]);
            pending.remove(0, 6 + length);
            // Opcode 9 is a ping. The reply 0x8a is a final frame with opcode 10, a pong, and has
            // to carry the same payload. Its length byte has no mask bit, because a server sends
            // its frames unmasked.
            if (opcode == 0x9) {
                ++pings;
                tunnel->write(QByteArray(1, char(0x8a)) + char(length) + payload);
            }
        }
    });
    // Five pings are several intervals in a row, so a tunnel that was going to be dropped for
    // silence would have been dropped by now.
    ASSERT_TRUE(waitUntil([&] { return pings >= 5; }, 10000)) << pings;
    EXPECT_EQ(answering.tunnels.size(), 1);
    EXPECT_EQ(tunnel->state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(server->cloudTunnelStatus(), CloudTunnelStatus::connected);
}

// A relay that sends faster than its messages are dealt with is held back by the connection: the
// tunnel hands on a bounded number of messages and reads on only as they are dealt with.
TEST_F(RelayTest, ATunnelReadsNoMoreWhileItsMessagesWaitToBeDealtWith)
{
    constexpr int kFrames = 100;
    RawRelay flooding;
    flooding.answer = [](const QByteArray& request) {
        QByteArray reply = RawRelay::upgrade(request);
        for (int i = 0; i < kFrames; ++i) {
            // From 7 bytes for {"n":0} to 8 for {"n":99}, so a single length byte is enough for
            // each frame. The numbers let the test check the order at the end.
            const QByteArray text = "{\"n\":" + QByteArray::number(i) + "}";
            reply += char(0x81) + QByteArray(1, char(text.size())) + text;
        }
        return reply;
    };
    // The socket is tested by itself, without a server, because a server would deal with the
    // messages on its own. Here the test decides when messageHandled() is called.
    RelayTunnelSocket tunnel(kMaxRelayRequestFrameBytes);
    // RawRelay never answers a ping, so pings would end this tunnel while the test holds it back
    // on purpose.
    tunnel.setPingInterval(0);
    QStringList received;
    QObject::connect(&tunnel, &RelayTunnelSocket::textMessageReceived, [&](const QString& text) { received << text; });
    tunnel.open(QUrl(flooding.baseURL() + QStringLiteral("/v1/tunnel/connect?sourceId=s")), {});

    ASSERT_TRUE(waitUntil([&] { return received.size() == RelayTunnelSocket::kMostUnhandledMessages; }, 10000));
    // Everything the relay sent has left it, and still no more is handed on.
    ASSERT_TRUE(waitUntil([&] { return !flooding.tunnels.isEmpty() && flooding.tunnels.first()->bytesToWrite() == 0; }));
    spin(100);
    EXPECT_EQ(received.size(), RelayTunnelSocket::kMostUnhandledMessages);

    // Dealt with one by one, the rest follow in order.
    int handled = 0;
    ASSERT_TRUE(waitUntil([&] {
        // Each report of a message dealt with makes room for another, so the size is looked at
        // afresh every time and the count never runs ahead of what was received.
        while (handled < received.size()) {
            ++handled;
            tunnel.messageHandled();
        }
        return received.size() == kFrames;
    }, 10000)) << received.size();
    for (int i = 0; i < kFrames; ++i)
        EXPECT_EQ(received.value(i), QStringLiteral("{\"n\":%1}").arg(i));
    EXPECT_TRUE(tunnel.isOpen());
}

TEST_F(RelayTest, ARefusedTunnelIsLoggedWithItsReasonOncePerChangeOrQuietPeriod)
{
    RawRelay refusing;
    // The stated length, 26, is that of the JSON text at the end. A length and no length are both
    // tried: the second refusal further down has none.
    QByteArray refusal = "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 26\r\n"
                         "Connection: close\r\n\r\n{\"error\":\"unknown source\"}";
    // Captures the variable and not its value, so assigning another text to it changes the answer
    // from the next attempt on.
    refusing.answer = [&](const QByteArray&) { return refusal; };
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.baseURL"), refusing.baseURL());
    TunnelLog log;
    QDateTime now = QDateTime::currentDateTimeUtc();
    auto server = quicklyRetryingServer(&now);
    const auto attemptsFrom = [&](qsizetype count) { return moreAttempts(refusing.tunnels, count); };

    // Many attempts, one line, saying why.
    ASSERT_TRUE(attemptsFrom(8));
    QStringList lines = log.lines();
    ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("Cloud tunnel disconnected: The relay refused the tunnel: HTTP 401 Unauthorized: "
                                       "{\"error\":\"unknown source\"}"));

    // Ten minutes on, one more line counts what was held back.
    now = now.addSecs(10 * 60);
    ASSERT_TRUE(attemptsFrom(3));
    lines = log.lines();
    ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[1].contains("401 Unauthorized")) << lines[1].toStdString();
    EXPECT_TRUE(lines[1].contains("more like it since")) << lines[1].toStdString();

    // Another reason is logged at once, its body read to the end even without a length.
    refusal = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n\r\ndown for\n  maintenance";
    ASSERT_TRUE(attemptsFrom(3));
    lines = log.lines();
    ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[2], QStringLiteral("Cloud tunnel disconnected: The relay refused the tunnel: HTTP 503 Service "
                                       "Unavailable: down for maintenance"));
}

namespace {
// Builds a refusal whose length is counted from the body, so the body may change from one attempt
// to the next.
QByteArray refusalAnswer(const QByteArray& status, const QByteArray& body)
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The handshake's answer followed by a close frame with this code and reason.
QByteArray closingAnswer(const QByteArray& request, quint16 code, const QByteArray& reason)
{
    // 0x88 is a final close frame. Its length covers the two bytes of the code, high byte first,
    // and the reason. Code 1008 with "source busy" gives the length 13 and the bytes 03 and f0
    // before the text. The reason must stay short enough for a single length byte.
    return RawRelay::upgrade(request) + char(0x88) + char(2 + reason.size()) + char(code >> 8) + char(code & 0xff) + reason;
}
} // namespace

// Failures are told apart by their kind, the HTTP status or the close code, and not by their text.
// Otherwise a relay that puts a new request id into each refusal would fill the log with a line
// for every attempt.
TEST_F(RelayTest, FailuresOfOneKindAreLoggedOnceWhateverTheirText)
{
    // Each attempt's answer says something new (a request id, an alternating reason); `kind`
    // switches to another kind of failure.
    struct Case {
        const char* name;
        std::function<QByteArray(const QByteArray& request, int attempt, bool otherKind)> answer;
        QString firstLine;
        QString otherLineStart;
    };
    // In the first case the text is different each time, in the second it changes back and forth.
    // Both expected first lines belong to attempt 0: the id "req-0", and the reason for an even
    // number, "source unknown".
    const QList<Case> cases{
        {"refusal with a fresh request id",
         [](const QByteArray&, int attempt, bool otherKind) {
             const QByteArray body = "{\"error\":\"unknown source\",\"requestId\":\"req-" + QByteArray::number(attempt) + "\"}";
             return refusalAnswer(otherKind ? "403 Forbidden" : "401 Unauthorized", body);
         },
         QStringLiteral("Cloud tunnel disconnected: The relay refused the tunnel: HTTP 401 Unauthorized: "
                        "{\"error\":\"unknown source\",\"requestId\":\"req-0\"}"),
         QStringLiteral("Cloud tunnel disconnected: The relay refused the tunnel: HTTP 403 Forbidden: ")},
        {"close frame with an alternating reason",
         [](const QByteArray& request, int attempt, bool otherKind) {
             return closingAnswer(request, otherKind ? 1011 : 1008, attempt % 2 ? "source busy" : "source unknown");
         },
         QStringLiteral("Cloud tunnel disconnected: source unknown"), QStringLiteral("Cloud tunnel disconnected: source ")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawRelay failing;
        int attempts = 0;
        bool otherKind = false;
        // Passes the number before raising it, so that the first attempt is number 0, as the
        // expected lines require.
        failing.answer = [&](const QByteArray& request) { return c.answer(request, attempts++, otherKind); };
        UserDefaults::instance().setValue(QStringLiteral("mac.cloud.baseURL"), failing.baseURL());
        TunnelLog log;
        auto server = quicklyRetryingServer();
        const auto attemptsFrom = [&](qsizetype count) { return moreAttempts(failing.tunnels, count); };

        ASSERT_TRUE(attemptsFrom(8));
        QStringList lines = log.lines();
        ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
        EXPECT_EQ(lines[0], c.firstLine);

        // Another kind is news; the first kind coming back is not, it was seen while the
        // tunnel was down.
        otherKind = true;
        ASSERT_TRUE(attemptsFrom(4));
        lines = log.lines();
        ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
        EXPECT_TRUE(lines[1].startsWith(c.otherLineStart)) << lines[1].toStdString();
        otherKind = false;
        ASSERT_TRUE(attemptsFrom(4));
        EXPECT_EQ(log.lines().size(), 2) << log.lines().join('\n').toStdString();
    }
}

TEST_F(RelayTest, FailuresThatAlternateBetweenKindsAreLoggedOncePerKind)
{
    // Close codes cycling through 1000, 1001, 1008, 1011 and two of 40xx, a malformed frame
    // between each two: one line per kind, however they alternate, then per kind one line a
    // quiet period that counts the repeats.
    const QList<quint16> codes{1000, 1001, 1008, 1011, 4001, 4403};
    RawRelay failing;
    int attempts = 0;
    failing.answer = [&](const QByteArray& request) {
        // Odd attempts send the malformed frame and even ones a close frame. Half the number picks
        // the code: attempt 0 gives 1000, attempt 2 gives 1001, attempt 10 gives 4403, and attempt
        // 12 starts again with 1000.
        const int attempt = attempts++;
        if (attempt % 2 == 1)
            return RawRelay::upgrade(request) + QByteArray("\xf1\x00", 2);   // reserved bits set
        return closingAnswer(request, codes[(attempt / 2) % codes.size()], "attempt " + QByteArray::number(attempt));
    };
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.baseURL"), failing.baseURL());
    TunnelLog log;
    QDateTime now = QDateTime::currentDateTimeUtc();
    auto server = quicklyRetryingServer(&now);
    // Twelve attempts go through every code once. Three rounds, 36 attempts, show each kind
    // several times over, so repeats do occur and must be held back.
    const qsizetype cycle = 2 * codes.size();
    const auto attemptsFrom = [&](qsizetype count) { return moreAttempts(failing.tunnels, count); };

    ASSERT_TRUE(attemptsFrom(3 * cycle));
    QStringList lines = log.lines();
    // Seven lines, one for each kind. If only the latest kind were remembered, each change between
    // a close and a malformed frame would be logged anew.
    EXPECT_EQ(lines.size(), codes.size() + 1) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.filter(QStringLiteral("malformed frame")).size(), 1) << lines.join('\n').toStdString();
    // The pattern is anchored at both ends: in the first round a line holds the bare reason and no
    // count of repeats.
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^Cloud tunnel disconnected: attempt \\d+$"))).size(),
              codes.size()) << lines.join('\n').toStdString();

    // A quiet period on, each kind gets one more line counting what was held back.
    now = now.addSecs(10 * 60);
    ASSERT_TRUE(attemptsFrom(3 * cycle));
    lines = log.lines();
    // Fourteen lines in all. The first seven are skipped below, and each of the others has to
    // mention the repeats.
    EXPECT_EQ(lines.size(), 2 * (codes.size() + 1)) << lines.join('\n').toStdString();
    for (const QString& line : lines.mid(codes.size() + 1))
        EXPECT_TRUE(line.contains(QLatin1String("more like it since"))) << line.toStdString();
}

// Each of these tunnels does reach "connected" for a moment. Were that enough to start the log
// afresh, a relay that speaks once and closes would produce a line for each attempt. Only a tunnel
// that has stood for some time makes the next failure news.
TEST_F(RelayTest, ARelayThatSpeaksOnceAndClosesIsLoggedAsAnUnreachableOneIs)
{
    relay->registrationStatus = 500;  // a successful registration would reconnect at once
    relay->sayThenClose = QByteArray("{}");
    TunnelLog log;
    QDateTime now = QDateTime::currentDateTimeUtc();
    auto server = quicklyRetryingServer(&now);
    int connectedTimes = 0;
    QObject::connect(server.get(), &LocalHTTPServerService::cloudTunnelStatusChanged, [&] {
        if (server->cloudTunnelStatus() == CloudTunnelStatus::connected)
            ++connectedTimes;
    });
    const auto attemptsFrom = [&](qsizetype count) { return moreAttempts(relay->tunnels, count); };

    // Every tunnel got its frame, yet the same failure is logged once.
    ASSERT_TRUE(attemptsFrom(8));
    // Shows that the tunnels really were connected in between; without that, the single line would
    // prove nothing new.
    ASSERT_TRUE(waitUntil([&] { return connectedTimes >= 4; }));
    QStringList lines = log.lines();
    ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();

    // Ten minutes on, one more line counts what was held back.
    now = now.addSecs(10 * 60);
    ASSERT_TRUE(attemptsFrom(3));
    lines = log.lines();
    ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[1].contains("more like it since")) << lines[1].toStdString();
    // The second line is the first one with the count added behind it.
    EXPECT_EQ(lines[1].left(lines[0].size()), lines[0]);

    // A tunnel that stood a while and then went is news again, whatever it says.
    relay->sayThenClose.reset();
    // The position of the next tunnel to come. Those before it were accepted while the relay still
    // closed each one, so this is the first that stays open.
    const qsizetype keptOpenFrom = relay->tunnels.size();
    ASSERT_TRUE(waitUntil([&] { return relay->tunnels.size() > keptOpenFrom; }));
    const int tunnel = int(keptOpenFrom);
    ASSERT_NE(relay->tunnels[tunnel].socket, nullptr);
    // Remembered first, so that the wait below sees this tunnel's own change to "connected" and
    // not an earlier one.
    const int connectedBefore = connectedTimes;
    relay->send(tunnel, "{}");
    ASSERT_TRUE(waitUntil([&] { return connectedTimes > connectedBefore; }));
    // The clock is moved while the tunnel is up, so to the server it has stood for 61 seconds by
    // the time it closes.
    now = now.addSecs(61);
    relay->tunnels[tunnel].socket->close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("go away"));
    ASSERT_TRUE(waitUntil([&] { return log.lines().size() >= 3; }));
    // The same text as at the very beginning, without a count: it is the first failure of a new
    // outage and not one more of the old.
    EXPECT_EQ(log.lines()[2], lines[0]);
}

// Relayed pairing codes without a token count as one stranger of their own: a flood of wrong
// ones through the relay never makes another relayed request fail, is compared no more often
// than one address's free codes and the day's shared allowance, is told when to come back, and a
// day later the right code pairs through the relay.
TEST_F(RelayTest, RelayedWrongCodesHoldUpOnlyThemselves)
{
    QDateTime now = QDateTime(QDate(2030, 1, 1), QTime(12, 0), Qt::UTC);
    auto server = makeConnectedServer();
    // The clock is replaced before the first code is sent, so that all the counting of codes
    // happens in the test's own time and a whole day can pass in one step.
    server->setClockForTesting([&now] { return now; });
    const QString code = server->pairingCode().value();
    // Takes 000000 unless that happens to be the real code, so it is wrong in every run.
    const QString wrong = code == QStringLiteral("000000") ? QStringLiteral("000001") : QStringLiteral("000000");
    constexpr int kWrong = 200;
    for (int i = 0; i < kWrong; ++i)
        relay->send(0, relayRequest(QStringLiteral("w-%1").arg(i), QStringLiteral("POST"), QStringLiteral("/pair?code=") + wrong));
    relay->send(0, relayRequest(QStringLiteral("h"), QStringLiteral("GET"), QStringLiteral("/health")));
    ASSERT_TRUE(waitUntil([&] { return !answersFor(*relay, QStringLiteral("h")).isEmpty(); }, 30000));
    EXPECT_EQ(answersFor(*relay, QStringLiteral("h")).value(0).value(QStringLiteral("status")).toInt(), 200);
    ASSERT_TRUE(waitUntil([&] { return answersStartingWith(*relay, QStringLiteral("w-")).size() == kWrong; }, 30000));
    // Compared, paused, or past the guesser's own share of the wait.
    int compared = 0;
    for (const QJsonObject& answer : answersStartingWith(*relay, QStringLiteral("w-"))) {
        const int status = answer.value(QStringLiteral("status")).toInt();
        // Counts only the 401 answers, those where the code was really compared. 429 and 503 mean
        // that the request was turned away before that.
        compared += status == 401;
        EXPECT_TRUE(status == 401 || status == 429 || status == 503) << status;
    }
    // Three free codes and the day's allowance of 100 make at most 103 comparisons, although 200
    // codes were sent.
    EXPECT_LE(compared, 3 + 100);
    // The right code this time, and still 429: while the pause lasts no code is compared, so the
    // answer does not reveal whether it was right. The Retry-After header says how long to wait.
    const QJsonObject held = roundTrip(relayRequest(QStringLiteral("p"), QStringLiteral("POST"), QStringLiteral("/pair?code=") + code));
    EXPECT_EQ(held.value(QStringLiteral("status")).toInt(), 429);
    EXPECT_FALSE(held.value(QStringLiteral("headers")).toObject().value(QStringLiteral("Retry-After")).toString().isEmpty());
    // One second past a full day, so that the day's allowance has certainly run out and begun
    // anew.
    now = now.addDays(1).addSecs(1);
    EXPECT_EQ(roundTrip(relayRequest(QStringLiteral("q"), QStringLiteral("POST"), QStringLiteral("/pair?code=") + code))
                  .value(QStringLiteral("status")).toInt(), 200);
}
