// The local server over real sockets on 127.0.0.1: route table, framing, pairing, tokens, /art.
#include "ServerTestSupport.h"
#include "TestSupport.h"

#include "library/store/LocalLibraryStore.h"
#include "platform/AppPaths.h"
#include "platform/Errors.h"
#include "platform/ServiceEndpoints.h"
#include "platform/UserDefaults.h"
#include "server/HttpConnection.h"
#include "server/LibraryRouteHandler.h"
#include "server/LocalHTTPServerService.h"

#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QJsonDocument>
#include <QTcpServer>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>
#include <QCoroTimer>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <ctime>
#include <unistd.h>
#include <memory>
#include <vector>

using namespace vireo;
using namespace vireo::test;

namespace {

// The art test writes these bytes to its picture files and compares whole response bodies with
// them, so a 200 there also shows that the file came through unchanged.
const QByteArray kPng = QByteArray::fromHex("89504E470D0A1A0A0000000D49484452");

// Answers every library route with what it was handed, or fails when asked to.
class EchoRouteHandler : public LibraryRouteHandler {
public:
    // Requests in the order they reached answer(). Tests look at last() right after a call to
    // check the body or the authorisation flag the server passed on.
    QList<HttpRequest> seen;
    // Read on each call, so a test can flip it between two requests to the same server.
    bool fail = false;

    // A coroutine shared by the five overrides. The request is taken by value so that it lives in
    // the coroutine frame, and `route` must be a string that outlives the task, which the literals
    // passed below do. A throw in here is held by the task and comes out where the task is
    // awaited.
    QCoro::Task<HttpResponse> answer(const char* route, HttpRequest request)
    {
        // Recorded before the failure check, so a request that ends in an exception still shows up
        // in `seen`.
        seen.append(request);
        if (fail)
            throw VireoError(QStringLiteral("the store is gone"));
        // The route name is what lets a test tell which handler method the server picked, since
        // the five answers are otherwise alike.
        co_return HttpResponse::json(200, QJsonObject{{QStringLiteral("route"), QString::fromLatin1(route)},
                                                      {QStringLiteral("bodyBytes"), request.body.size()}});
    }
    // The overrides are plain functions, not coroutines: they move the request into answer() and
    // return its task as it is.
    QCoro::Task<HttpResponse> library(HttpRequest r) override { return answer("library", std::move(r)); }
    QCoro::Task<HttpResponse> libraryVersion(HttpRequest r) override { return answer("libraryVersion", std::move(r)); }
    QCoro::Task<HttpResponse> history(HttpRequest r) override { return answer("history", std::move(r)); }
    QCoro::Task<HttpResponse> historyEvent(HttpRequest r) override { return answer("historyEvent", std::move(r)); }
    QCoro::Task<HttpResponse> track(HttpRequest r) override { return answer("track", std::move(r)); }
};

// Answers "/track" with part of a file, streamed by the connection.
class FileRouteHandler : public EchoRouteHandler {
public:
    QString path;
    // Where in the file the body starts, counted in bytes from zero. Tests may change it between
    // requests, as it is read anew for each answer.
    qint64 offset = 0;
    // Serves as both the Content-Length header and the size of the file body, so the two cannot
    // disagree. It has to be set by the test: at its default of 0 the answer announces an empty
    // body.
    qint64 length = 0;
    // Ignores the request, its query included, and leaves nothing in `seen`. Whatever path the
    // client asks for, it gets the configured part of the configured file.
    QCoro::Task<HttpResponse> track(HttpRequest) override
    {
        // The status is 206 even when the range covers the whole file, which lets tests tell this
        // answer from any error the server produces itself.
        HttpResponse response = HttpResponse::raw(206, {{"Content-Type", "audio/mp4"},
                                                        {"Content-Length", QByteArray::number(length)},
                                                        {"Connection", "close"}});
        // Only the path and the range are handed over. The bytes are read by whoever sends the
        // response, so a bad path shows up there and not in this handler.
        response.fileBody = HttpFileBody{path, offset, length, nullptr};
        co_return response;
    }
};

// Gives each test its own data home and settings. That matters because tokens outlive a server
// object, as TokensSurviveARestart shows, so leftovers from one test could change the token list
// of the next.
class LocalServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        freshDataHome();
        ServiceEndpoints::reset();
        // No relay traffic in these tests.
        UserDefaults::instance().setValue(QStringLiteral("mac.cloud.streamingEnabled"), false);
    }

    // The base URL stays empty until the server is listening, so waiting for it makes serverPort()
    // usable on return. The check is an EXPECT because an ASSERT cannot be used in a function that
    // returns a value; after a time-out the test goes on with a server that may have no port.
    std::unique_ptr<LocalHTTPServerService> makeServer(LocalServerOptions options = {})
    {
        // The first argument is the library store. With none given, and no route handler set,
        // library routes answer 500 "library service unavailable", which the route table relies
        // on.
        auto server = std::make_unique<LocalHTTPServerService>(nullptr, nullptr, options);
        EXPECT_TRUE(waitUntil([&] { return !server->baseURL().isEmpty(); }));
        return server;
    }

    // Gives the header line without its line ending. Tests that build a request by hand must
    // append "\r\n" themselves.
    QByteArray tokenHeader(const QString& token) { return "X-Vireo-Token: " + token.toUtf8(); }

    // A server that lets a peer go once its answer has not moved for 300 ms, serving a file of
    // `bytes` for /track through `handler`; `token` is the header of a paired phone.
    std::unique_ptr<LocalHTTPServerService> makeStallingFileServer(qsizetype bytes, FileRouteHandler& handler,
                                                                   QByteArray& token)
    {
        const QString file = makeTempDir(QStringLiteral("stalled")) + QStringLiteral("/big.m4a");
        writeFile(file, QByteArray(bytes, 'v'));
        LocalServerOptions options;
        // Short enough that a stalled peer is dropped within a test's patience.
        options.sendStallTimeoutMs = 300;
        auto server = makeServer(options);
        handler.path = file;
        handler.length = bytes;
        // The server is given the address of the caller's handler, so the handler must stay alive
        // for as long as requests can reach it. That is why it comes in by reference and is not
        // created here.
        server->setLibraryRouteHandler(&handler);
        token = tokenHeader(server->rotateAuthToken());
        return server;
    }
};

} // namespace

// Runs one table against one server, so rows share its state. Two rows send a wrong or empty
// pairing code from the same address. An address has three wrong codes free before it is paused,
// so more such rows could turn later /pair rows into 429.
TEST_F(LocalServerTest, RouteTableStatusesAndMessages)
{
    auto server = makeServer();
    const quint16 port = server->serverPort();
    const QString token = server->rotateAuthToken();
    const QByteArray auth = tokenHeader(token);
    const QString code = server->pairingCode().value();
    // Picks a code that is sure to be wrong: "000000" in general, and "000001" in the one case
    // where the real code is "000000".
    const QByteArray wrongCode = code == QStringLiteral("000000") ? "000001" : "000000";

    // The rows also pin the order of checks. GET /history/event without a token is 405, so there
    // the method is looked at before the token, while an unauthorised GET on /history is 401.
    // "?code" without "=" counts as missing, but "?code=" is an empty, wrong code. An empty token
    // header falls back to the token in the query.
    struct Row {
        QByteArray method;
        QByteArray target;
        QList<QByteArray> headers;
        int status;
        const char* error;  // nullptr: no error member
    } rows[] = {
        {"GET", "/health", {}, 200, nullptr},
        {"HEAD", "/health", {}, 200, nullptr},
        {"POST", "/health", {}, 200, nullptr},
        {"GET", "/health/", {}, 404, "not found"},
        {"GET", "/Health", {}, 404, "not found"},
        {"GET", "/nowhere", {}, 404, "not found"},
        {"get", "/health", {}, 405, "only GET/HEAD/POST are supported"},
        {"DELETE", "/health", {}, 405, "only GET/HEAD/POST are supported"},
        {"GET", "/%zz", {}, 400, "invalid target"},
        {"GET", "/pairing", {}, 200, nullptr},
        {"GET", "/pair", {}, 400, "missing pairing code"},
        {"GET", "/pair?code", {}, 400, "missing pairing code"},
        {"GET", "/pair?code=", {}, 401, "invalid pairing code"},
        {"GET", "/pair?code=" + wrongCode, {}, 401, "invalid pairing code"},
        {"GET", "/pair?code=" + code.toUtf8(), {}, 200, nullptr},
        {"GET", "/auth/refresh", {}, 401, "unauthorized"},
        {"GET", "/auth/refresh", {"X-Vireo-Token: " + token.toLower().toUtf8()}, 401, "unauthorized"},
        {"GET", "/auth/refresh", {auth}, 200, nullptr},
        {"GET", "/auth/refresh?token=" + token.toUtf8(), {"X-Vireo-Token:"}, 200, nullptr},
        {"GET", "/library", {}, 401, "unauthorized or expired token"},
        {"GET", "/library", {auth}, 500, "library service unavailable"},
        {"GET", "/library/version", {}, 401, "unauthorized or expired token"},
        {"GET", "/history", {}, 401, "unauthorized or expired token"},
        {"POST", "/history", {auth}, 405, "history only supports GET"},
        {"GET", "/history/event", {}, 405, "history events require POST"},
        {"POST", "/history/event", {}, 401, "unauthorized or expired token"},
        {"GET", "/art", {}, 401, "unauthorized or expired token"},
        {"GET", "/art", {auth}, 400, "missing art key/path"},
        {"GET", "/art?path=", {auth}, 400, "missing art key/path"},
        {"GET", "/art?key=missing", {auth}, 404, "art not found"},
        {"GET", "/art?path=/etc/passwd", {auth}, 404, "art file not found"},
        {"GET", "/art?path=/no/such/file.png", {auth}, 404, "art file not found"},
        {"GET", "/track", {}, 401, "unauthorized or expired token"},
        {"GET", "/track?path=/x.mp3", {auth}, 500, "library service unavailable"},
    };
    // The trace names the request, because a failed check inside the loop would otherwise report
    // the same source line for all rows.
    for (const Row& row : rows) {
        SCOPED_TRACE((row.method + ' ' + row.target).toStdString());
        const RawResponse response = sendRequest(port, row.method, row.target, row.headers);
        EXPECT_EQ(response.status, row.status);
        if (row.error)
            EXPECT_EQ(response.error(), QString::fromLatin1(row.error));
        else
            EXPECT_FALSE(response.json().contains(QStringLiteral("error")));
        // Checked for errors as well as successes: the server closes after one answer, and the
        // socket tests count on that close to know the answer is complete.
        EXPECT_EQ(response.header("Connection"), QByteArray("close"));
    }

    // These go out as raw bytes because a request built from method and target would always have a
    // well-formed line. The second one holds byte 0xFF, which cannot occur in UTF-8, and is
    // refused as a whole and not as a bad target.
    const RawResponse invalidLine = sendRaw(port, {"GET\r\n\r\n"});
    EXPECT_EQ(invalidLine.status, 400);
    EXPECT_EQ(invalidLine.error(), QStringLiteral("invalid request line"));
    const RawResponse invalidText = sendRaw(port, {"GET /\xff HTTP/1.1\r\n\r\n"});
    EXPECT_EQ(invalidText.status, 400);
    EXPECT_EQ(invalidText.error(), QStringLiteral("invalid request"));

    // Refresh hands back the very token it was given.
    EXPECT_EQ(sendRequest(port, "GET", "/auth/refresh", {auth}).json().value(QStringLiteral("token")).toString(), token);
    // The pairing code stays valid after use: two pairings, two different working tokens.
    const QString first = sendRequest(port, "GET", "/pair?code=" + code.toUtf8()).json().value(QStringLiteral("token")).toString();
    const QString second = sendRequest(port, "GET", "/pair?code=" + code.toUtf8()).json().value(QStringLiteral("token")).toString();
    // Had pairing handed out one shared token, both validity checks below would pass all the same;
    // this comparison is what rules that out.
    EXPECT_NE(first, second);
    EXPECT_TRUE(server->isValidAuthToken(first));
    EXPECT_TRUE(server->isValidAuthToken(second));
}

TEST_F(LocalServerTest, JsonAnswersAndHealth)
{
    auto server = makeServer();
    // The negative count is deliberate. It must come out as 0 in missingArtworkAlbumCount below,
    // while 12 and 4 pass through unchanged.
    server->updateDashboardCounters(12, -3, 4);
    const RawResponse health = sendRequest(server->serverPort(), "HEAD", "/health");
    ASSERT_EQ(health.status, 200);
    // An ASSERT, since the lines below index the headers. The order is fixed too: type, length,
    // connection.
    ASSERT_EQ(health.headers.size(), 3);
    EXPECT_EQ(health.headers.at(0).first, QByteArray("Content-Type"));
    EXPECT_EQ(health.headers.at(0).second, QByteArray("application/json; charset=utf-8"));
    EXPECT_EQ(health.headers.at(1).first, QByteArray("Content-Length"));
    // Holds for HEAD as well, because the server sends the same body for it as for GET, so length
    // and bytes received must match.
    EXPECT_EQ(health.headers.at(1).second.toInt(), health.body.size());
    EXPECT_EQ(health.headers.at(2).first, QByteArray("Connection"));

    const QJsonObject payload = health.json();  // HEAD carries the body too
    EXPECT_EQ(payload.value(QStringLiteral("status")).toString(), QStringLiteral("ok"));
    EXPECT_EQ(payload.value(QStringLiteral("service")).toString(), QStringLiteral("Vireo Local Server"));
    EXPECT_TRUE(payload.value(QStringLiteral("libraryOnline")).toBool());
    EXPECT_FALSE(payload.value(QStringLiteral("cloudEnabled")).toBool());
    EXPECT_EQ(payload.value(QStringLiteral("cloudTunnelStatus")).toString(), QStringLiteral("disabled"));
    EXPECT_EQ(payload.value(QStringLiteral("libraryName")).toString(), QStringLiteral("My Library"));
    EXPECT_EQ(payload.value(QStringLiteral("albumCount")).toInt(), 12);
    EXPECT_EQ(payload.value(QStringLiteral("missingArtworkAlbumCount")).toInt(), 0);
    EXPECT_EQ(payload.value(QStringLiteral("incompleteMetadataTrackCount")).toInt(), 4);
    // The count follows requests that carry a device ID. This test sends none, so it stays at
    // zero.
    EXPECT_EQ(payload.value(QStringLiteral("connectedDeviceCount")).toInt(), 0);
}

// Occupies the preferred port first, then checks that the server still comes up elsewhere and
// reports where.
TEST_F(LocalServerTest, FallsBackToAFreePortWhenTaken)
{
    // Hold the usual port; when a parallel test process has it, hold another and prefer that
    // one, so the port the server asks for is always one this test keeps taken.
    QTcpServer squatter;
    // Port 0 asks the system for any free port. Either way the squatter listens on all addresses,
    // and its real port is read back below, so the test does not depend on which branch ran.
    if (!squatter.listen(QHostAddress::Any, 48484)) {
        ASSERT_TRUE(squatter.listen(QHostAddress::Any, 0));
    }
    LocalServerOptions options;
    options.preferredPort = squatter.serverPort();
    auto server = makeServer(options);
    EXPECT_NE(server->serverPort(), options.preferredPort);
    // Clients learn the port from the base URL, so it has to show the port really in use and not
    // the preferred one.
    EXPECT_EQ(server->baseURL().port(), server->serverPort());
    EXPECT_EQ(sendRequest(server->serverPort(), "GET", "/health").status, 200);
}

// TCP does not keep message boundaries, so the server must go on collecting until the head is
// complete and then until Content-Length bytes of body are in. The pauses between pieces make it
// likely that it sees them one at a time.
TEST_F(LocalServerTest, RequestArrivingInPiecesIsServedWhole)
{
    auto server = makeServer();
    EchoRouteHandler handler;
    server->setLibraryRouteHandler(&handler);
    const quint16 port = server->serverPort();
    const QByteArray token = server->rotateAuthToken().toUtf8();

    // The token header comes in a second segment.
    const RawResponse refreshed = sendRaw(port, {"GET /auth/refresh HTTP/1.1\r\nHost: x\r\n", "X-Vireo-Token: " + token + "\r\n\r\n"}, 150);
    EXPECT_EQ(refreshed.status, 200);

    // The body follows the header block later, in two parts.
    const QByteArray body = R"({"eventType":"play","trackPath":"/music/a.mp3"})";
    // The body is 47 bytes and goes out as 10 and then 37. A server that answered after the head,
    // or after the first part, would hand the handler a shorter body than the one compared below.
    const RawResponse event = sendRaw(port,
                                      {"POST /history/event HTTP/1.1\r\nX-Vireo-Token: " + token + "\r\nContent-Length: "
                                           + QByteArray::number(body.size()) + "\r\n\r\n",
                                       body.left(10), body.mid(10)},
                                      120);
    EXPECT_EQ(event.status, 200);
    // Guards last(), which must not be called on an empty list.
    ASSERT_FALSE(handler.seen.isEmpty());
    EXPECT_EQ(handler.seen.last().body, body);
    EXPECT_EQ(event.json().value(QStringLiteral("route")).toString(), QStringLiteral("historyEvent"));
}

// A head that was cut may have lost the very Host or Origin line that would have got it refused.
// The server must therefore answer with the limit's own error and never route what it has read so
// far. The first three cases put the foreign line behind the cut to show this.
TEST_F(LocalServerTest, HeadsCutAtTheSizeOrTimeLimitAreRefusedUnrouted)
{
    // Grows to about 50,000 bytes of head, since each padding line adds 10 bytes 5,000 times. The
    // request target stays short, so it is the header limit and not the target limit that is hit.
    QByteArray manyHeaders = "GET /pairing HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 5000; ++i)
        manyHeaders += "X-Pad: a\r\n";
    const struct {
        const char* name;
        QByteArray request;
        QByteArray late;        // sent only once the server has answered or closed
        // Either 60,000, long enough that only a size limit can end the request, or 1,000, so that
        // the time limit does.
        int requestTimeoutMs;
        int status;
        // Empty for the served cases: an answer without an error member gives an empty string,
        // which compares equal.
        const char* error;
    } cases[] = {
        {"long target, foreign host after the cut",
         "GET /pairing?pad=" + QByteArray(16400, 'a') + " HTTP/1.1\r\nHost: evil.example:48484\r\n\r\n", {}, 60000,
         414, "request target too long"},
        {"many headers, foreign origin after the cut",
         manyHeaders + "Origin: http://evil.example\r\n\r\n", {}, 60000, 431, "request header too large"},
        {"slow head, foreign host after the time-out", "GET /pairing HTTP/1.1\r\n", "Host: evil.example\r\n\r\n",
         1000, 408, "request timed out"},
        {"header block that never ends", "GET /health HTTP/1.1\r\nHost: 127.0.0.1", {}, 1000, 408,
         "request timed out"},
        // Only a body is cut: the head was read whole, so the request is routed.
        {"body past the size limit",
         "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 40000\r\n\r\n" + QByteArray(40000, 'b'), {},
         60000, 200, ""},
        {"plain loopback request", "GET /pairing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {}, 60000, 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalServerOptions options;
        options.requestTimeoutMs = c.requestTimeoutMs;
        // A new server for each case, as the time limit is set when the server is created.
        auto server = makeServer(options);
        // A case with late bytes needs a client that holds them back until the server has answered
        // or closed; the others send everything at once.
        const RawResponse answer = c.late.isEmpty() ? sendRaw(server->serverPort(), {c.request}, 0, 30000)
                                                    : sendRawThenLate(server->serverPort(), c.request, c.late, 30000);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.error().toStdString(), c.error);
        // Checks the whole body for the code, whatever the status. It may appear only in a served
        // /pairing answer, so a refusal that also leaked it would fail here. The oversized /health
        // request is served but carries no code.
        const bool sawCode = answer.body.contains(server->pairingCode().value().toUtf8());
        EXPECT_EQ(sawCode, c.status == 200 && c.request.startsWith("GET /pairing"));
    }

    // Nothing sent at all: closed without an answer.
    LocalServerOptions options;
    // With no bytes to answer there is no request to refuse, so the time limit ends in a plain
    // close and not a 408.
    options.requestTimeoutMs = 300;
    auto server = makeServer(options);
    const RawResponse silent = sendRaw(server->serverPort(), {}, 0, 5000);
    EXPECT_TRUE(silent.raw.isEmpty());
}

namespace {
// Answers only after a pause, as a real library lookup or encode does.
class SlowRouteHandler : public EchoRouteHandler {
public:
    QCoro::Task<HttpResponse> library(HttpRequest r) override
    {
        // The request is a by-value parameter, so it survives this suspension inside the coroutine
        // frame.
        co_await QCoro::sleepFor(std::chrono::milliseconds(200));
        // The qualified name calls the base version directly. An unqualified call would be
        // virtual, come back to this override and recurse.
        co_return co_await EchoRouteHandler::library(std::move(r));
    }
    QCoro::Task<HttpResponse> track(HttpRequest r) override
    {
        co_await QCoro::sleepFor(std::chrono::milliseconds(200));
        co_return co_await EchoRouteHandler::track(std::move(r));
    }
};
} // namespace

// A client may close its sending side after the request and still wait for the answer. The server
// must not take that end of input for a client that has left, even when the route needs time
// before it can answer.
TEST_F(LocalServerTest, HalfClosedClientsStillGetAnswersFromRoutesThatWait)
{
    auto server = makeServer();
    SlowRouteHandler handler;
    server->setLibraryRouteHandler(&handler);
    const QByteArray token = tokenHeader(server->rotateAuthToken());

    // The first two targets wait 200 ms in the handler, so the half-close is seen while they are
    // pending. /health does not go through the handler and covers the quick case.
    for (const QByteArray& target : {QByteArray("/library"), QByteArray("/track?path=x"), QByteArray("/health")}) {
        QTcpSocket peer;
        peer.connectToHost(QHostAddress::LocalHost, server->serverPort());
        ASSERT_TRUE(peer.waitForConnected(2000));
        peer.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token + "\r\n\r\n");
        ASSERT_TRUE(peer.waitForBytesWritten(2000));
        // The request is complete; the client says it will send nothing more.
        ASSERT_EQ(::shutdown(int(peer.socketDescriptor()), SHUT_WR), 0);
        QByteArray answer;
        // Collects data as it arrives. The loop then waits for the disconnect, which marks the end
        // because the server closes after each answer.
        QObject::connect(&peer, &QTcpSocket::readyRead, [&] { answer += peer.readAll(); });
        waitUntil([&] { return peer.state() == QAbstractSocket::UnconnectedState; }, 5000);
        // Picks up what was still buffered when the disconnect ended the wait.
        answer += peer.readAll();
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 200 OK\r\n")) << target.constData() << ": " << answer.constData();
    }
}

// Covers what lies between the socket and the handler: the token check, the choice of handler
// method, the device count, and the turning of a handler's exception into an answer.
TEST_F(LocalServerTest, LibraryRoutesReachTheHandlerAfterChecks)
{
    auto server = makeServer();
    EchoRouteHandler handler;
    server->setLibraryRouteHandler(&handler);
    const quint16 port = server->serverPort();
    const QByteArray auth = tokenHeader(server->rotateAuthToken());
    // Sent with stray blanks around the ID, which must not keep the device from being counted.
    const QByteArray device = "X-Vireo-Device-ID:  Phone-1 ";

    const struct {
        QByteArray method;
        QByteArray target;
        const char* route;
    } routes[] = {
        {"GET", "/library", "library"},
        {"GET", "/library/version", "libraryVersion"},
        {"HEAD", "/history", "history"},
        {"POST", "/history/event", "historyEvent"},
        {"GET", "/track?path=/m/a.mp3", "track"},
    };
    for (const auto& r : routes) {
        const RawResponse response = sendRequest(port, r.method, r.target, {auth});
        EXPECT_EQ(response.status, 200);
        // The echo handler names the method that ran, so a route wired to the wrong method fails
        // here even though its status is 200.
        EXPECT_EQ(response.json().value(QStringLiteral("route")).toString(), QString::fromLatin1(r.route));
        // The flag is set by the server and not by the client, which is how a handler knows that
        // the token check was passed.
        EXPECT_TRUE(handler.seen.last().authorised);
    }
    // Five requests with the same token, spread over different routes, count as one listener.
    EXPECT_EQ(server->activeListenerCount(), 1);

    // A refused POST to /history still records the device; /library/version does not.
    EXPECT_EQ(sendRequest(port, "POST", "/history", {auth, device}).status, 405);
    // The count is 1 although the request was refused with 405, so the device is noted before the
    // method is checked.
    EXPECT_EQ(server->connectedDeviceCount(), 1);

    // From here on the handler throws. The server must catch that and pass the exception's text on
    // as the error of a 500.
    handler.fail = true;
    const RawResponse failed = sendRequest(port, "GET", "/library", {auth});
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.error(), QStringLiteral("the store is gone"));
}

// Tokens are kept in the data home, so a phone stays paired when the server is replaced. The inner
// block ends the first server before the second one starts.
TEST_F(LocalServerTest, TokensSurviveARestart)
{
    QString token;
    {
        auto server = makeServer();
        token = sendRequest(server->serverPort(), "GET", "/pair?code=" + server->pairingCode()->toUtf8())
                    .json().value(QStringLiteral("token")).toString();
        ASSERT_FALSE(token.isEmpty());
    }
    auto restarted = makeServer();
    EXPECT_EQ(sendRequest(restarted->serverPort(), "GET", "/auth/refresh", {tokenHeader(token)}).status, 200);
    // Twenty-four more pairings push the first token out.
    for (int i = 0; i < 24; ++i)
        restarted->rotateAuthToken();
    // The first token and the 24 added above make 25, one more than are kept, and the oldest is
    // the one to go.
    EXPECT_EQ(sendRequest(restarted->serverPort(), "GET", "/auth/refresh", {tokenHeader(token)}).status, 401);
}

namespace {
int pairFrom(const QString& source, quint16 port, const QString& code)
{
    return sendRawFrom(source, port, "GET /pair?code=" + code.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status;
}
} // namespace

namespace {
// A wrong code that differs from `code`.
QString wrongCodeFor(const QString& code, int n = 0)
{
    // Adding 1 + n modulo a million keeps the result in range and different from `code` for the
    // small n used here. For "000041" and n = 2 it gives "000044"; for "999999" and n = 0 it wraps
    // to "000000". Padding restores the leading zeros that the number drops.
    QString wrong = QString::number((code.toInt() + 1 + n) % 1000000).rightJustified(6, QLatin1Char('0'));
    return wrong;
}
} // namespace

// A few typos never cost an address its right code, whatever others have guessed: after one or
// two wrong codes of its own, beside strangers who have spent the day's shared allowance of
// wrong codes, the right code pairs at once.
TEST_F(LocalServerTest, AFewTyposNeverCostTheRightCode)
{
    // Each round gets its own server, so the typos and the strangers' guesses of the first do not
    // count in the second.
    for (const int typos : {1, 2}) {
        SCOPED_TRACE(typos);
        auto server = makeServer();
        QDateTime now = QDateTime(QDate(2030, 1, 1), QTime(12, 0), Qt::UTC);
        // The clock reads `now` through a reference, so assigning to the variable moves the
        // server's time at once and hours can pass without waiting.
        server->setClockForTesting([&now] { return now; });
        const quint16 port = server->serverPort();
        const QString code = server->pairingCode().value();
        const QString owner = QStringLiteral("127.0.0.2");
        for (int i = 0; i < typos; ++i)
            EXPECT_EQ(pairFrom(owner, port, wrongCodeFor(code, i)), 401);
        // Fifty strangers, ten wrong codes each, an hour apart in all.
        for (int stranger = 0; stranger < 50; ++stranger) {
            // The status is ignored on purpose. Some of these are compared and others are turned
            // away, and neither is what this test is about.
            for (int i = 0; i < 10; ++i)
                pairFrom(QStringLiteral("127.0.1.%1").arg(stranger + 1), port, wrongCodeFor(code, i));
        }
        // The clock stands still during all 500 guesses and moves once, here, before the owner
        // comes back.
        now = now.addSecs(60 * 60);
        EXPECT_EQ(pairFrom(owner, port, code), 200);
        // An address that has not guessed at all must also get through while the strangers have
        // used up the shared allowance.
        EXPECT_EQ(pairFrom(QStringLiteral("127.0.0.3"), port, code), 200);
    }
}

// Past its few free codes an address is slowed: a code is compared only after a pause that
// doubles from the first one, and meanwhile it is told to come back later (not that the code is
// wrong). Every further wrong code also spends one of the day's shared allowance; once that is
// spent, such an address is not compared until the day is over.
TEST_F(LocalServerTest, WrongCodesPastTheFreeOnesArePausedAndBounded)
{
    // The first pause is set to 2,000 ms so that the doubling can be followed exactly on the test
    // clock.
    LocalServerOptions options;
    options.pairingLockoutMs = 2000;
    auto server = makeServer(options);
    QDateTime now = QDateTime(QDate(2030, 1, 1), QTime(12, 0), Qt::UTC);
    server->setClockForTesting([&now] { return now; });
    const quint16 port = server->serverPort();
    const QString code = server->pairingCode().value();
    const QString guesser = QStringLiteral("127.0.0.2");
    const auto guess = [&](const QString& from, const QString& what) {
        return sendRawFrom(from, port, "GET /pair?code=" + what.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    };

    // Three wrong codes are free: they are compared at once and bring no pause.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(guess(guesser, wrongCodeFor(code, i)).status, 401);
    // The pause starts with the first code past the free ones.
    EXPECT_EQ(guess(guesser, wrongCodeFor(code)).status, 401);
    // Sends the right code during the pause. It must get 429 like any other, since a different
    // answer would tell the guesser that the code was right.
    const RawResponse paused = guess(guesser, code);
    EXPECT_EQ(paused.status, 429);
    EXPECT_FALSE(paused.header("Retry-After").isEmpty());
    EXPECT_EQ(guess(QStringLiteral("127.0.0.3"), code).status, 200) << "anyone else pairs at once";
    // Tracks the pause the server should be in. It is 2,000 ms at first, then 4,000, 8,000 and
    // 16,000 in the loop, and 32,000 for the step after it.
    qint64 pause = options.pairingLockoutMs;
    for (int i = 0; i < 4; ++i) {
        // Stops 1 ms short, where a code is still turned away, then takes the last millisecond,
        // where it is compared. The early try must not lengthen the pause, or the second check
        // would fail.
        now = now.addMSecs(pause - 1);
        EXPECT_EQ(guess(guesser, code).status, 429) << "1 ms before the end of a " << pause << " ms pause";
        now = now.addMSecs(1);
        EXPECT_EQ(guess(guesser, wrongCodeFor(code)).status, 401);
        pause *= 2;
    }
    // Waits out the last doubled pause. Even after eight wrong codes of its own the address can
    // still pair with the right one.
    now = now.addMSecs(pause);
    EXPECT_EQ(guess(guesser, code).status, 200);

    // Thirteen addresses guessing all day, each as often as it may: at most three codes each and
    // the shared allowance are compared.
    QStringList strangers;
    // New addresses, so each begins with its three free codes whatever the first guesser has
    // spent.
    for (int i = 0; i < 13; ++i)
        strangers << QStringLiteral("127.0.2.%1").arg(i + 1);
    int compared = 0;
    for (int hour = 0; hour < 24; ++hour) {
        for (const QString& stranger : strangers) {
            for (int i = 0; i < 20; ++i) {
                const RawResponse answer = guess(stranger, wrongCodeFor(code, i));
                compared += answer.status == 401;
                // The first answer other than 401 means that this address is paused or the
                // allowance is spent. More tries at the same instant would add nothing, so the
                // next address takes its turn.
                if (answer.status != 401)
                    break;
            }
        }
        // One second less than an hour. From the first round to the last, 23 steps make 82,777 s,
        // which is under a day of 86,400 s, so the daily allowance cannot renew in the middle of
        // the count.
        now = now.addSecs(60 * 60 - 1);
    }
    RecordProperty("compared of 13 addresses in a day", compared);
    // At most 139: three free codes for each of 13 addresses, plus a shared 100. It is an upper
    // bound, as earlier wrong codes in this test have drawn on the same allowance.
    EXPECT_LE(compared, 3 * 13 + 100);
    // A day after, the allowance is back.
    now = now.addSecs(24 * 60 * 60);
    EXPECT_EQ(guess(strangers.first(), wrongCodeFor(code)).status, 401);
}

// Addresses without end (one IPv6 /64 after another) do not get ever new allowances: once the
// server remembers as many as it keeps, a new one's codes come out of the shared allowance.
TEST_F(LocalServerTest, EverNewNetworksShareOneBound)
{
    // Requests go straight to handleRequest() with a made-up peer address, because a test machine
    // cannot open real connections from thousands of IPv6 networks.
    auto server = makeServer();
    QDateTime now = QDateTime(QDate(2030, 1, 1), QTime(12, 0), Qt::UTC);
    server->setClockForTesting([&now] { return now; });
    const QString code = server->pairingCode().value();
    // 4,096 is the number of networks the server remembers; the 2,000 beyond it have to fall under
    // the shared allowance.
    const int networks = 4096 + 2000;
    int compared = 0;
    // Four rounds an hour apart, 24,384 requests in all. Coming back later must not give the same
    // networks fresh free codes.
    for (int round = 0; round < 4; ++round) {
        for (int n = 0; n < networks; ++n) {
            HttpRequest request;
            request.method = QStringLiteral("GET");
            request.target = request.path = QStringLiteral("/pair");
            // No parser runs here, so the fields it would fill are set by hand. A request marked
            // HTTP/1.1 needs a Host header, and header names are entered in lower case, the form
            // the server looks them up in.
            request.version = QStringLiteral("HTTP/1.1");
            request.queryItems.append({QStringLiteral("code"), wrongCodeFor(code, n)});
            request.headers.insert(QStringLiteral("host"), QStringLiteral("127.0.0.1:%1").arg(server->serverPort()));
            // Puts n into the third and fourth groups, so each n is a /64 of its own. The last
            // one, n = 6095, is 0x17cf and gives 2001:db8:0:17cf::1.
            request.peerAddress = QHostAddress(QStringLiteral("2001:db8:%1:%2::1").arg(n >> 16, 0, 16).arg(n & 0xffff, 0, 16));
            // waitFor() runs the event loop until the task is done, so requests are handled
            // strictly one after another.
            compared += QCoro::waitFor(server->handleRequest(request)).statusCode == 401;
        }
        now = now.addSecs(60 * 60);
    }
    RecordProperty("compared", compared);
    // At most 12,388: three free codes for each of the 4,096 remembered networks, plus the shared
    // 100. If every new network got its own three, the 6,096 of them could reach 18,288.
    EXPECT_LE(compared, 3 * 4096 + 100);
}

namespace {
// Wrong pairing codes from `sources` in turn, `perSecond` in all, sent by a child process until
// the object goes (or after `lifetimeMs`). `avoid` is the right code, never sent.
class PairingGuesser {
public:
    // Prepares the source addresses and requests here, in the parent, so that the child's loop
    // builds nothing and can keep its pace. `sources` must not be empty and `perSecond` must be at
    // least 1, as both are used as divisors.
    PairingGuesser(quint16 port, const QStringList& sources, int perSecond, const QString& avoid, int lifetimeMs = 60000)
    {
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
        std::vector<QByteArray> requests;
        // Steps through the codes by 7919, giving 000000, 007919, 015838 and so on. The step
        // shares no factor with a million, so the 1,000 codes do not repeat. The right code is
        // left out, and the loop runs on until the list is full.
        for (int guess = 0; requests.size() < 1000; guess += 7919) {
            const QByteArray code = QByteArray::number(guess % 1000000).rightJustified(6, '0');
            if (code != avoid.toUtf8())
                requests.push_back("GET /pair?code=" + code + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        }
        m_child = std::make_unique<ChildOnALeash>([&](int released) {
            // Limits how long a read waits, so a connection the server leaves open holds the child
            // up for about two seconds and not for good.
            const timeval patience{2, 0};
            // The gap between two guesses in nanoseconds; at 20 a second it is 50,000,000.
            const long gapNs = 1000000000L / perSecond;
            timespec next{};
            ::clock_gettime(CLOCK_MONOTONIC, &next);
            // Counted in whole seconds, so a lifetime below 1,000 ms ends the child before its
            // first guess.
            const time_t end = next.tv_sec + lifetimeMs / 1000;
            for (size_t i = 0;; ++i) {
                pollfd parent{released, POLLIN, 0};
                // Looks without waiting for a signal on the leash, or for the end of the lifetime.
                // _exit() leaves at once, without running the exit handlers and destructors that
                // the child copied from the test process.
                if (::poll(&parent, 1, 0) > 0 || next.tv_sec >= end)
                    ::_exit(0);
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
                ::bind(fd, reinterpret_cast<const sockaddr*>(&from[i % from.size()]), sizeof(sockaddr_in));
                // A failed connection is skipped without a retry; the socket is closed and the
                // next guess goes out at its usual time.
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
                    const QByteArray& request = requests[i % requests.size()];
                    ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
                    char scratch[4096];
                    // Throws the answer away but reads to the end, so that the exchange is
                    // finished by the server and not cut short by this client.
                    while (::recv(fd, scratch, sizeof scratch, 0) > 0) {
                    }
                }
                ::close(fd);
                // Moves the planned time on by one gap and carries full seconds over: 980,000,000
                // + 50,000,000 ns becomes one second more and 30,000,000 ns. Since the sleep is to
                // an absolute time, a slow exchange does not push later guesses back; they catch
                // up.
                next.tv_nsec += gapNs;
                next.tv_sec += next.tv_nsec / 1000000000L;
                next.tv_nsec %= 1000000000L;
                ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            }
        });
    }

private:
    std::unique_ptr<ChildOnALeash> m_child; // stops the child when the guesser goes
};
} // namespace

// Strangers sending wrong codes 20 times a second, from one address or from 50, never keep the
// owner from pairing with the right one.
TEST_F(LocalServerTest, WrongCodesFromStrangersLeaveTheOwnerPairing)
{
    const struct {
        int addresses;
        int typos;   // the owner's own wrong codes first
    } cases[] = {{1, 0}, {50, 0}, {1, 1}, {50, 1}, {1, 2}, {50, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 addresses, %2 typos").arg(c.addresses).arg(c.typos).toStdString());
        // Each case gets its own server and so its own pairing code and allowances.
        auto server = makeServer();
        const quint16 port = server->serverPort();
        QStringList sources;
        for (int i = 0; i < c.addresses; ++i)
            sources << QStringLiteral("127.0.0.%1").arg(2 + i);
        for (int i = 0; i < c.typos; ++i)
            EXPECT_EQ(pairFrom(QStringLiteral("127.0.0.1"), port, wrongCodeFor(server->pairingCode().value(), i)), 401);
        // Declared after the server, so at the end of each round the guesser is stopped before the
        // server goes.
        PairingGuesser guesser(port, sources, 20, server->pairingCode().value());
        // Three seconds at 20 a second is about 60 wrong codes before the owner first tries.
        spin(3000);
        int paired = 0;
        for (int attempt = 0; attempt < 10; ++attempt) {
            // Asks for the code again on each attempt, as the owner's own screen would, so the
            // test does not assume that it stays the same under fire.
            const QString code = sendRawFrom(QStringLiteral("127.0.0.1"), port, "GET /pairing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                                     .json().value(QStringLiteral("code")).toString();
            const RawResponse answer = sendRawFrom(QStringLiteral("127.0.0.1"), port,
                                                   "GET /pair?code=" + code.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            paired += answer.status == 200;
            spin(200);
        }
        // All ten must succeed. One refusal in ten would already mean that strangers can hold the
        // owner up.
        EXPECT_EQ(paired, 10);
    }
}

// The code is shown to a loopback peer without a token and to others only with one. A relayed
// request has no peer address and must not be taken for a local one.
TEST_F(LocalServerTest, PairingCodeOnlyForThisMachineOrPairedClients)
{
    auto server = makeServer();
    const QString token = server->rotateAuthToken();
    const auto pairing = [&](bool relayed, const QString& peer, std::optional<QString> withToken) {
        HttpRequest request;
        request.method = QStringLiteral("GET");
        request.target = request.path = QStringLiteral("/pairing");
        request.viaRelay = relayed;
        if (!peer.isEmpty())
            request.peerAddress = QHostAddress(peer);
        if (withToken)
            request.headers.insert(QStringLiteral("x-vireo-token"), *withToken);
        return QCoro::waitFor(server->handleRequest(request));
    };
    EXPECT_EQ(pairing(false, QStringLiteral("127.0.0.1"), std::nullopt).statusCode, 200);
    EXPECT_EQ(pairing(false, QStringLiteral("::1"), std::nullopt).statusCode, 200);
    const HttpResponse remote = pairing(false, QStringLiteral("192.168.1.20"), std::nullopt);
    EXPECT_EQ(remote.statusCode, 401);
    EXPECT_EQ(QJsonDocument::fromJson(remote.body).object().value(QStringLiteral("error")).toString(), QStringLiteral("unauthorized"));
    EXPECT_EQ(pairing(true, QString(), std::nullopt).statusCode, 401);
    EXPECT_EQ(pairing(true, QString(), token).statusCode, 200);

    const QJsonObject body = sendRequest(server->serverPort(), "GET", "/pairing").json();
    // The same route over a real socket, to tie the direct calls above to what a local client
    // gets.
    EXPECT_EQ(body.value(QStringLiteral("code")).toString(), server->pairingCode().value());
    EXPECT_EQ(body.value(QStringLiteral("expiresAt")).toString(), QStringLiteral("4001-01-01T00:00:00Z"));
}

// A web page can make a browser on this machine send requests to the server, and those come from a
// loopback address. The Host and Origin headers are what give them away, so the pairing routes
// check both.
TEST_F(LocalServerTest, PairingRoutesRefuseForeignHostsAndCrossOriginRequests)
{
    auto server = makeServer();
    // Each wrong code from an address of its own, so that every one is compared.
    int calls = 0;
    const auto call = [&](const QString& path, const QHash<QString, QString>& headers, bool relayed = false) {
        HttpRequest request;
        request.method = QStringLiteral("GET");
        request.target = request.path = path;
        request.viaRelay = relayed;
        if (!relayed)
            request.peerAddress = QHostAddress(QStringLiteral("127.0.4.%1").arg(1 + calls++ % 250));
        request.headers = headers;
        if (path == QLatin1String("/pair"))
            request.queryItems = {{QStringLiteral("code"), QStringLiteral("000000")}};
        return QCoro::waitFor(server->handleRequest(request));
    };
    const QString port = QString::number(server->serverPort());
    // Names without a port and in capitals are good too, as are the machine's own name and its
    // ".local" form.
    QStringList ownHosts{QStringLiteral("127.0.0.1:") + port, QStringLiteral("localhost:") + port,
                         QStringLiteral("LOCALHOST"), QStringLiteral("[::1]:") + port,
                         QHostInfo::localHostName() + QLatin1Char(':') + port,
                         QHostInfo::localHostName() + QStringLiteral(".local")};
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        // IPv6 addresses are left out, since in a Host line they would need brackets around them.
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            ownHosts << address.toString() + QLatin1Char(':') + port;
    }
    const QStringList foreignHosts{QStringLiteral("attacker.example:") + port, QStringLiteral("attacker.example"),
                                   QStringLiteral("127.0.0.1.attacker.example"), QStringLiteral("localhost.attacker.example"),
                                   QStringLiteral("203.0.113.9:") + port, QStringLiteral("[::1"), QString(),
                                   QStringLiteral("127.0.0.2")};
    for (const QString& path : {QStringLiteral("/pairing"), QStringLiteral("/pair")}) {
        const int allowed = path == QLatin1String("/pairing") ? 200 : 401; // a wrong code, but compared
        for (const QString& host : ownHosts)
            EXPECT_EQ(call(path, {{QStringLiteral("host"), host}}).statusCode, allowed) << qPrintable(path + " " + host);
        for (const QString& host : foreignHosts) {
            const HttpResponse refused = call(path, {{QStringLiteral("host"), host}});
            EXPECT_EQ(refused.statusCode, 403) << qPrintable(path + " " + host);
            EXPECT_EQ(QJsonDocument::fromJson(refused.body).object().value("error").toString(), "host not allowed");
        }
        // A browser page never gets an answer, whatever host it reached.
        const HttpResponse crossOrigin = call(path, {{QStringLiteral("host"), QStringLiteral("127.0.0.1:") + port},
                                                     {QStringLiteral("origin"), QStringLiteral("http://127.0.0.1:") + port}});
        EXPECT_EQ(crossOrigin.statusCode, 403) << qPrintable(path);
        EXPECT_EQ(QJsonDocument::fromJson(crossOrigin.body).object().value("error").toString(),
                  "cross-origin requests are not allowed");
        // A client without a Host line is no browser; the relay names its own host.
        EXPECT_EQ(call(path, {}).statusCode, allowed) << qPrintable(path);
    }
    // A relayed request with a good token is accepted under a host name that would be refused on a
    // direct one.
    const QString token = server->rotateAuthToken();
    EXPECT_EQ(call(QStringLiteral("/pairing"), {{QStringLiteral("host"), QStringLiteral("relay.example")},
                                                {QStringLiteral("x-vireo-token"), token}}, true).statusCode, 200);
    // Other routes keep answering whatever the Host line says.
    EXPECT_EQ(call(QStringLiteral("/health"), {{QStringLiteral("host"), QStringLiteral("attacker.example")}}).statusCode, 200);
    EXPECT_EQ(sendRequest(server->serverPort(), "GET", "/pairing").status, 200);
    EXPECT_EQ(sendRequest(server->serverPort(), "GET", "/pairing", {"Origin: http://attacker.example"}).status, 403);

    // A request that names two hosts, or another host in its target, is refused before any check;
    // one whose lines end in bare line feeds has its headers read and checked all the same.
    const struct {
        QByteArray request;
        int status;
        const char* error;
    } ambiguous[] = {
        {"GET /pairing HTTP/1.1\r\nHost: attacker.example\r\nHost: 127.0.0.1\r\n\r\n", 400, "invalid request"},
        {"GET /pairing HTTP/1.1\r\nHost: 127.0.0.1\r\nhost : 127.0.0.1\r\n\r\n", 400, "invalid request"},
        {"GET /pairing HTTP/1.1\r\nHost: 127.0.0.1\r\nHost:\r\n\r\n", 400, "invalid request"},
        {"GET /pairing HTTP/1.1\r\nHost: 127.0.0.1\rOrigin: http://attacker.example\r\n\r\n", 400, "invalid request"},
        {"GET http://attacker.example/pairing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, "invalid target"},
        {"GET http://127.0.0.1/pairing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, "invalid target"},
        {"GET //attacker.example/pairing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, "invalid target"},
        {"GET /pairing HTTP/1.1\nHost: attacker.example\nOrigin: http://attacker.example\n\n", 403,
         "cross-origin requests are not allowed"},
        {"GET /pairing HTTP/1.1\nHost: attacker.example\n\n", 403, "host not allowed"},
        {"GET /pairing HTTP/1.1\nHost: 127.0.0.1\nHost:\n\n", 400, "invalid request"},
    };
    // In the row with both a foreign host and an origin, the origin error is the one reported, so
    // that check comes first. Two Host lines are refused even if both are good or one is empty, as
    // it would be unclear which of them counts.
    for (const auto& c : ambiguous) {
        SCOPED_TRACE(c.request.toStdString());
        const RawResponse refused = sendRaw(server->serverPort(), {c.request});
        EXPECT_EQ(refused.status, c.status);
        EXPECT_EQ(refused.error(), QString::fromLatin1(c.error));
        // A refusal must not carry the code in any form, so the raw body is searched and not only
        // the error member.
        EXPECT_FALSE(refused.body.contains(server->pairingCode().value().toUtf8()));
    }
    // Bare line feeds from this machine's own client still get the code.
    const RawResponse plain = sendRaw(server->serverPort(), {"GET /pairing HTTP/1.1\nHost: 127.0.0.1\n\n"});
    EXPECT_EQ(plain.status, 200);
    EXPECT_TRUE(plain.body.contains(server->pairingCode().value().toUtf8()));
}

// Only "HTTP/1.0" and "HTTP/1.1" request lines are served; a line of another shape is refused
// before anything is routed.
TEST_F(LocalServerTest, RequestLinesNamingNoSupportedVersionAreRefused)
{
    auto server = makeServer();
    // Read up front so that each refusal can be searched for it. All the lines ask for /pairing,
    // where a line wrongly let through would reveal the code.
    const QByteArray code = server->pairingCode().value().toUtf8();
    const struct {
        QByteArray line;
        int status;
        const char* error;
    } cases[] = {
        {"GET /pairing HTTP/9.9", 505, "HTTP version not supported"},
        {"GET /pairing HTTP/2.0", 505, "HTTP version not supported"},
        {"GET /pairing HTTP/1.1x", 400, "invalid request line"},
        {"GET /pairing FOO/1.1", 400, "invalid request line"},
        {"GET /pairing http/1.1", 400, "invalid request line"},
        {"GET /pairing HTTP/11", 400, "invalid request line"},
        {"GET /pairing HTTP/1.1 extra", 400, "invalid request line"},
        {"GET /pairing", 400, "invalid request line"},
        {"GET /pairing HTTP/1.1", 200, nullptr},
        {"GET /pairing HTTP/1.0", 200, nullptr},
        {"GET  /pairing   HTTP/1.0", 400, "invalid request line"},
    };
    // The two errors are kept apart. A well-formed version that is not served, such as HTTP/2.0,
    // gets 505, while a line of the wrong shape gets 400. Extra blanks between the parts count as
    // a wrong shape even with a good version.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        // The Host line is a good one, so the request line is the only thing left to refuse.
        const RawResponse answer = sendRaw(server->serverPort(), {c.line + "\r\nHost: 127.0.0.1\r\n\r\n"});
        EXPECT_EQ(answer.status, c.status);
        if (c.error) {
            EXPECT_EQ(answer.error(), QString::fromLatin1(c.error));
            EXPECT_FALSE(answer.body.contains(code));
        }
    }
}

// The pairing routes answer only a Host line that names this machine as its clients write it;
// every other spelling of an address, name or port is refused, and HTTP/1.1 without one is 400.
TEST_F(LocalServerTest, PairingRoutesTakeOnlyExactHostForms)
{
    auto server = makeServer();
    const quint16 port = server->serverPort();
    const QByteArray ownPort = QByteArray::number(port);
    const QByteArray code = server->pairingCode().value().toUtf8();
    // Blanks and tabs around the value are allowed and trimmed, and the name may be in any case.
    // These entries are sent right after "Host:", so their own white space is what the server
    // sees.
    QList<QByteArray> own{"127.0.0.1", "127.0.0.1:" + ownPort, "localhost", "localhost:" + ownPort, "LocalHost",
                          "[::1]", "[::1]:" + ownPort, " 127.0.0.1 ", "127.0.0.1\t", "\t127.0.0.1", " \t127.0.0.1\t "};
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
            own << address.toString().toUtf8() + ':' + ownPort;
    }
    // A port that is valid but not the server's: 1 as a rule, or 2 should the server itself be on
    // port 1.
    const QByteArray otherPort = QByteArray::number(port == 1 ? 2 : 1);
    // Many of these mean the same address to a lenient parser: hexadecimal, octal, one decimal
    // number, or "127.1". Others bend the port with a leading zero, a plus sign or nothing after
    // the colon. The server compares spellings and does not resolve them, so all are refused.
    const QList<QByteArray> refused{
        "localhost:" + ownPort + "@evil", "0x7f.1", "0x7f000001", "2130706433",
        "017700000001", "127.1", "[127.0.0.1]", "127.0.0.1 x", "127.0.0.1:" + otherPort, "127.0.0.1:99999",
        "127.0.0.1:0", "127.0.0.1:0" + ownPort, "127.0.0.1:+" + ownPort, "127.0.0.1:", "127.0.0.1:" + ownPort + ":" + ownPort,
        "localhost.", "127.0.0.1.", "127.0.0.2", "[::1]x", "[::ffff:127.0.0.1]", "::1", "evil.example",
    };
    // Each from an address of its own, so that every wrong code is compared.
    int sources = 0;
    const auto nextSource = [&] { return QStringLiteral("127.0.5.%1").arg(1 + sources++ % 250); };
    for (const char* path : {"/pairing", "/pair?code=000000"}) {
        const int allowedStatus = QByteArray(path) == "/pairing" ? 200 : 401; // a wrong code, but compared
        for (const QByteArray& host : own) {
            const RawResponse answer = sendRawFrom(nextSource(), port, "GET " + QByteArray(path) + " HTTP/1.1\r\nHost:" + host + "\r\n\r\n");
            EXPECT_EQ(answer.status, allowedStatus) << path << " Host:" << host.toStdString();
        }
        for (const QByteArray& host : refused) {
            // Sent without changing the source address. The host is refused before a code is
            // compared, so these 22 requests do not run into the pause for wrong codes.
            const RawResponse answer = sendRaw(port, {"GET " + QByteArray(path) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"});
            EXPECT_EQ(answer.status, 403) << path << " Host: " << host.toStdString();
            EXPECT_EQ(answer.error(), QStringLiteral("host not allowed")) << path << " Host: " << host.toStdString();
            EXPECT_FALSE(answer.body.contains(code));
        }
        // Over a socket the version is known to be HTTP/1.1, which requires a Host line, so
        // leaving it out is a bad request and not merely a foreign host.
        const RawResponse noHost = sendRaw(port, {"GET " + QByteArray(path) + " HTTP/1.1\r\n\r\n"});
        EXPECT_EQ(noHost.status, 400) << path;
        EXPECT_EQ(noHost.error(), QStringLiteral("missing host")) << path;
        // A NUL would end the value early for another reader: the request is refused before any check.
        const RawResponse nul = sendRaw(port, {"GET " + QByteArray(path) + " HTTP/1.1\r\nHost: " + QByteArray("127.0.0.1\0.evil", 15) + "\r\n\r\n"});
        // The value was built with an explicit length of 15, since a plain C string would have
        // ended at the NUL and sent a perfectly good host.
        EXPECT_EQ(nul.status, 400) << path;
        EXPECT_FALSE(nul.body.contains(code));
        // A Host line that is there but empty is 403, unlike the 400 for having none.
        const RawResponse emptyHost = sendRaw(port, {"GET " + QByteArray(path) + " HTTP/1.1\r\nHost: \r\n\r\n"});
        EXPECT_EQ(emptyHost.status, 403) << path;
        // HTTP/1.0 has no Host line to ask for.
        EXPECT_EQ(sendRawFrom(nextSource(), port, "GET " + QByteArray(path) + " HTTP/1.0\r\n\r\n").status, allowedStatus) << path;
    }
}

// /art may read three things: cached art asked for by key, files in the overrides folder, and
// pictures that a track in the library names. The test surrounds these with near misses: links,
// sibling folders and ".." paths.
TEST_F(LocalServerTest, ArtServesOnlyArtwork)
{
    const QString scratch = makeTempDir(QStringLiteral("art"));
    auto store = LocalLibraryStore::openBlocking(scratch + QStringLiteral("/Library.sqlite"));
    // The two pictures sit side by side and hold the same bytes. The only difference is that a
    // track names the first, so the different answers below can come only from the library.
    const QString referenced = scratch + QStringLiteral("/music/cover.png");
    const QString unreferenced = scratch + QStringLiteral("/music/other.png");
    writeFile(referenced, kPng);
    writeFile(unreferenced, kPng);
    LocalTrack track;
    track.url = scratch + QStringLiteral("/music/a.mp3");
    track.title = QStringLiteral("A");
    track.artist = QStringLiteral("B");
    track.album = QStringLiteral("C");
    track.fileExtension = QStringLiteral("MP3");
    // This field is what makes `referenced` servable by its path, although it lies outside the
    // app's own folders.
    track.albumArtURL = referenced;
    QList<LocalTrack> tracks{track};
    QCoro::waitFor(store->replaceScannedTracks(scratch + QStringLiteral("/music"), tracks));

    // Built directly, since makeServer() passes no store.
    auto server = std::make_unique<LocalHTTPServerService>(store, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !server->baseURL().isEmpty(); }));
    // Every library route awaits the store; it stays handed over however often it is awaited.
    EXPECT_EQ(QCoro::waitFor(server->libraryStore()), store);
    EXPECT_EQ(QCoro::waitFor(server->libraryStore()), store);
    const quint16 port = server->serverPort();
    const QByteArray auth = tokenHeader(server->rotateAuthToken());

    const QString cacheDir = AppPaths::appDataPath(QStringLiteral("AlbumArtCache"));
    const QString overrides = AppPaths::appDataPath(QStringLiteral("AlbumOverrides"));
    // The name has an underscore where the key asked for below has a slash: "album/key" is looked
    // up as album_key.jpg.
    writeFile(cacheDir + QStringLiteral("/album_key.jpg"), QByteArray("\xFF\xD8\xFF\xE0 jpeg"));
    writeFile(overrides + QStringLiteral("/123.png"), kPng);
    // This folder's name begins with that of the real cache folder. A check that only compared the
    // start of the path would take the file for cached art.
    writeFile(AppPaths::appDataPath(QStringLiteral("AlbumArtCacheEvil/x.png")), kPng);
    // The links lie inside allowed folders but point outside them, so the server has to judge
    // where a link leads and not where it lies.
    ASSERT_TRUE(QFile::link(QStringLiteral("/etc/passwd"), cacheDir + QStringLiteral("/passwd.jpg")));
    ASSERT_TRUE(QFile::link(unreferenced, cacheDir + QStringLiteral("/outside.jpg")));
    ASSERT_TRUE(QFile::link(unreferenced, overrides + QStringLiteral("/through-link.png")));

    const auto get = [&](const QByteArray& query) {
        return sendRequest(port, "GET", "/art?" + query, {auth});
    };
    // Encodes the path so that none of its characters can be taken for query syntax.
    const auto pathQuery = [](const QString& path) { return "path=" + QUrl::toPercentEncoding(path); };

    const RawResponse byKey = get("key=album/key");
    EXPECT_EQ(byKey.status, 200);
    EXPECT_EQ(byKey.header("Content-Type"), QByteArray("image/jpeg"));
    EXPECT_EQ(byKey.header("Cache-Control"), QByteArray("public, max-age=604800"));
    EXPECT_EQ(byKey.header("Content-Length").toInt(), byKey.body.size());
    EXPECT_EQ(byKey.headers.size(), 4);

    // Paths are judged once "..", if present, is resolved: going out of the overrides folder and
    // back in is fine, while ending in a sibling is not. A relative path is refused. A key that is
    // not empty decides alone, so a failed key does not fall back to a good path; an empty key
    // counts as absent.
    const struct {
        QByteArray query;
        int status;
    } cases[] = {
        {pathQuery(overrides + QStringLiteral("/123.png")), 200},
        {pathQuery(overrides + QStringLiteral("/../AlbumOverrides/123.png")), 200},
        {pathQuery(referenced), 200},
        {pathQuery(unreferenced), 404},
        {pathQuery(QStringLiteral("/etc/passwd")), 404},
        {pathQuery(cacheDir + QStringLiteral("/passwd.jpg")), 404},
        {pathQuery(overrides + QStringLiteral("/through-link.png")), 404},
        {pathQuery(overrides + QStringLiteral("/../AlbumArtCacheEvil/x.png")), 404},
        {pathQuery(AppPaths::appDataPath(QStringLiteral("AlbumArtCacheEvil/x.png"))), 404},
        {pathQuery(QStringLiteral("AlbumOverrides/123.png")), 404},
        {"key=missing&" + pathQuery(referenced), 404},
        {"key=&" + pathQuery(referenced), 200},
        // Links planted in the cache, asked for by key, lead nowhere.
        {"key=passwd", 404},
        {"key=outside", 404},
        {"key=passwd&" + pathQuery(referenced), 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query.toStdString());
        const RawResponse response = get(c.query);
        EXPECT_EQ(response.status, c.status);
        if (c.status == 200) {
            // All rows with status 200 lead to a PNG with the shared bytes, so one comparison
            // serves them all.
            EXPECT_EQ(response.body, kPng);
            EXPECT_EQ(response.header("Content-Type"), QByteArray("image/png"));
        } else {
            // Looks for text from /etc/passwd, so that a refusal with the right status but the
            // file's contents in its body would still fail.
            EXPECT_FALSE(response.body.contains("root:"));
        }
    }
    EXPECT_EQ(get(pathQuery(QStringLiteral("/etc/passwd"))).error(), QStringLiteral("art file not found"));
    EXPECT_EQ(get("key=missing&" + pathQuery(referenced)).error(), QStringLiteral("art not found"));
    EXPECT_EQ(get("key=passwd").error(), QStringLiteral("art not found"));
}

TEST_F(LocalServerTest, OpensItsOwnStoreOrReportsWhyNot)
{
    auto server = makeServer();
    const QString folder = makeTempDir(QStringLiteral("store"));
    // Only starts the opening. The result, good or bad, is collected by awaiting libraryStore().
    server->startOpeningLibraryStore(folder + QStringLiteral("/Library.sqlite"));
    const std::shared_ptr<LocalLibraryStore> store = QCoro::waitFor(server->libraryStore());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->databasePath(), folder + QStringLiteral("/Library.sqlite"));

    // A file where the database folder should be: every library route gets the reason.
    writeFile(folder + QStringLiteral("/blocked"), "x");
    // Its database path runs through "blocked", which was just written as a regular file, so no
    // folder can be made there and the opening must fail.
    auto failing = makeServer();
    EchoRouteHandler handler;
    failing->setLibraryRouteHandler(&handler);
    failing->startOpeningLibraryStore(folder + QStringLiteral("/blocked/Library.sqlite"));
    // Returns the error text, or an empty string if the store opened after all, which the check
    // below counts as a failure.
    auto reasonOf = [](LocalHTTPServerService* server) {
        try {
            await(server->libraryStore());
            return QString();
        } catch (const VireoError& error) {
            return error.description();
        }
    };
    EXPECT_FALSE(reasonOf(failing.get()).isEmpty());
    // The store is unusable, yet this path answers 404 as it would with a working one, and the
    // file is not served.
    const RawResponse answer = sendRequest(failing->serverPort(), "GET", "/art?path=%2Fetc%2Fpasswd",
                                           {tokenHeader(failing->rotateAuthToken())});
    EXPECT_EQ(answer.status, 404);
}

TEST_F(LocalServerTest, LargeFileBodiesAreStreamed)
{
    const QString file = makeTempDir(QStringLiteral("big")) + QStringLiteral("/big.m4a");
    // 3,145,745 bytes, with an odd tail so that the size is no round multiple of a block.
    QByteArray content(3 * 1024 * 1024 + 17, Qt::Uninitialized);
    // Neighbouring bytes differ, so a body that starts one byte off will not match. The index is a
    // qsizetype because the product passes 32 bits: 3,145,744 times 7919 is about 25 billion.
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char((i * 7919) >> 3);
    writeFile(file, content);

    auto server = makeServer();
    FileRouteHandler handler;
    handler.path = file;
    // Leaves out 1,000 bytes at each end, so the body is 3,143,745 bytes. Sending from the start
    // of the file, or on to its end, would both be noticed.
    handler.offset = 1000;
    handler.length = content.size() - 2000;
    server->setLibraryRouteHandler(&handler);

    const QByteArray token = tokenHeader(server->rotateAuthToken());
    // Sent by the kernel from the file, and read in and sent as bytes where it cannot.
    for (const bool asBytes : {false, true}) {
        SCOPED_TRACE(asBytes ? "as bytes" : "by the kernel");
        // The switch is static and outlives this test, so it is put back straight after the
        // request and before any check.
        HttpConnection::setSendsFilesAsBytesForTesting(asBytes);
        const RawResponse response = sendRequest(server->serverPort(), "GET", "/track?path=x", {token});
        HttpConnection::setSendsFilesAsBytesForTesting(false);
        EXPECT_EQ(response.status, 206);
        EXPECT_EQ(response.header("Content-Length").toLongLong(), handler.length);
        // Compares inside EXPECT_TRUE and not with EXPECT_EQ, which would print megabytes of both
        // bodies on a mismatch.
        EXPECT_TRUE(response.body == content.mid(1000, handler.length));
    }
}

TEST_F(LocalServerTest, PeerDroppingMidFileLeavesServerAnswering)
{
    // Big enough that the server is still sending when the peer goes away.
    const QString file = makeTempDir(QStringLiteral("dropped")) + QStringLiteral("/big.m4a");
    QByteArray content(24 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char(i * 13);
    writeFile(file, content);

    auto server = makeServer();
    FileRouteHandler handler;
    handler.path = file;
    handler.length = content.size();
    server->setLibraryRouteHandler(&handler);
    const QByteArray token = tokenHeader(server->rotateAuthToken());

    // Dropped once the answer is flowing, and dropped before it starts.
    for (const bool waitForAnswer : {true, false}) {
        QTcpSocket peer;
        peer.connectToHost(QHostAddress::LocalHost, server->serverPort());
        ASSERT_TRUE(peer.waitForConnected(2000));
        peer.write("GET /track?path=x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token + "\r\n\r\n");
        peer.flush();
        QEventLoop loop;
        if (waitForAnswer) {
            // Leaves the loop at the first bytes, or after three seconds if none come; the ASSERT
            // below tells the two apart.
            QObject::connect(&peer, &QTcpSocket::readyRead, &loop, &QEventLoop::quit);
            QTimer::singleShot(3000, &loop, &QEventLoop::quit);
            loop.exec();
            ASSERT_GT(peer.bytesAvailable(), 0);
        }
        peer.abort(); // with unread bytes the kernel resets the connection
        // Gives the server 200 ms of event loop time to notice the reset and clean up before the
        // next step.
        QTimer::singleShot(200, &loop, &QEventLoop::quit);
        loop.exec();
    }

    // The same server must now serve a short range, bytes 5 to 1004, correctly. That shows that
    // the two broken transfers have left nothing behind.
    handler.offset = 5;
    handler.length = 1000;
    const RawResponse response = sendRequest(server->serverPort(), "GET", "/track?path=x", {token});
    EXPECT_EQ(response.status, 206);
    EXPECT_TRUE(response.body == content.mid(5, 1000));
}

// A peer that keeps its connection open but takes no data would otherwise hold the file and the
// connection for ever. The stall time-out must end it without the client doing anything.
TEST_F(LocalServerTest, ClientThatStopsReadingIsLetGo)
{
    // Far more than the kernel buffers of both ends hold, so the answer stalls.
    FileRouteHandler handler;
    QByteArray token;
    // 48 MiB for one connection, with the fixture's 300 ms limit for an answer that does not move.
    auto server = makeStallingFileServer(48 * 1024 * 1024, handler, token);

    QTcpSocket peer;
    peer.setReadBufferSize(1); // reads (almost) nothing
    peer.connectToHost(QHostAddress::LocalHost, server->serverPort());
    ASSERT_TRUE(peer.waitForConnected(2000));
    peer.write("GET /track?path=x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token + "\r\n\r\n");
    ASSERT_TRUE(peer.waitForBytesWritten(2000));

    // The server gives the connection up; the peer then reads only what was sent until then.
    ASSERT_TRUE(waitUntil([&] { return server->openConnections() > 0; }));
    EXPECT_TRUE(waitUntil([&] { return server->openConnections() == 0; }, 10000));
    // Zero lifts the limit. The peer has to drain what is already on its way before it can see
    // that the server closed.
    peer.setReadBufferSize(0);
    qint64 received = 0;
    QObject::connect(&peer, &QTcpSocket::readyRead, [&] { received += peer.readAll().size(); });
    waitUntil([&] { return peer.state() == QAbstractSocket::UnconnectedState; }, 10000);
    received += peer.readAll().size();
    EXPECT_EQ(peer.state(), QAbstractSocket::UnconnectedState);
    // Fewer bytes than announced arrived, so the answer was really cut off and not finished by
    // slow reading.
    EXPECT_LT(received, handler.length);
}

namespace {
// The "Connection dropped" lines of the server log while it lives.
class DropLog : public LogLines {
public:
    // Keeps only lines of the server's log category that begin with "Connection dropped", so other
    // messages do not disturb the counts.
    DropLog() : LogLines(startingWith("vireo-app.server", QStringLiteral("Connection dropped"))) {}
    // The drops the lines stand for: one for a line of its own, N for "(N more ...)".
    qint64 drops() const
    {
        // Captures the number in a summary such as "(11 more ...".
        static const QRegularExpression more(QStringLiteral("\\((\\d+) more "));
        qint64 total = 0;
        for (const QString& line : lines()) {
            const QRegularExpressionMatch match = more.match(line);
            // A line with a number stands for that many drops and any other line for one. One
            // plain line and one with "(11 more ..." therefore add up to 12.
            total += match.hasMatch() ? match.captured(1).toLongLong() : 1;
        }
        return total;
    }
};
} // namespace

// Many peers that stop reading at once are counted in a line or two, not listed one a line.
TEST_F(LocalServerTest, PeersThatStopReadingAreCountedInTheLogNotListed)
{
    FileRouteHandler handler;
    QByteArray token;
    auto server = makeStallingFileServer(8 * 1024 * 1024, handler, token);

    // Created before the first peer connects, so that no drop goes unseen.
    DropLog log;
    constexpr int kPeers = 12;
    std::vector<std::unique_ptr<QTcpSocket>> peers;
    for (int i = 0; i < kPeers; ++i) {
        auto peer = std::make_unique<QTcpSocket>();
        peer->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 1024);
        peer->setReadBufferSize(1); // reads (almost) nothing
        peer->connectToHost(QHostAddress::LocalHost, server->serverPort());
        ASSERT_TRUE(peer->waitForConnected(5000));
        peer->write("GET /track?path=x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token + "\r\n\r\n");
        // Keeps the sockets open until the test ends. A peer destroyed here would close its
        // connection, and the drop would no longer be due to a stall.
        peers.push_back(std::move(peer));
    }
    ASSERT_TRUE(waitUntil([&] { return log.drops() >= kPeers; }, 30000)) << log.drops();
    EXPECT_TRUE(waitUntil([&] { return server->openConnections() == 0; }, 10000));
    const QStringList lines = log.lines();
    // Twelve drops in at most four lines. The bound leaves room for the stalls to fall into more
    // than one summary.
    EXPECT_LE(lines.size(), 4) << lines.join('\n').toStdString();
    // The stall time is 300 ms here, and the message counts whole seconds, hence 0.
    EXPECT_EQ(lines.first(), QStringLiteral("Connection dropped: the peer took no bytes for 0 s"));
}

// A paired client whose sockets read a trickle of a track holds at most 16 answers at once, and
// loses them once they stall; the owner and other clients are served throughout.
TEST_F(LocalServerTest, SlowReadersOfOneClientHoldABoundedShareAndAreLetGo)
{
    const QString file = makeTempDir(QStringLiteral("slow")) + QStringLiteral("/big.m4a");
    const QByteArray content(32 * 1024 * 1024, 'w');
    writeFile(file, content);

    LocalServerOptions options;
    // Longer than in the other stall tests, so that all readers can be connected and refused
    // requests tried before the first answer is dropped.
    options.sendStallTimeoutMs = 1500;
    auto server = makeServer(options);
    const quint16 port = server->serverPort();
    FileRouteHandler handler;
    handler.path = file;
    handler.length = content.size();
    server->setLibraryRouteHandler(&handler);
    // Two tokens on one server: one is used up by the slow readers, while the other stands for a
    // different client that must not notice.
    const QByteArray slowToken = tokenHeader(server->rotateAuthToken());
    const QByteArray ownerToken = tokenHeader(server->rotateAuthToken());

    std::vector<std::unique_ptr<QTcpSocket>> readers;
    // Opens exactly as many connections as one token may hold, so the next request with that token
    // is the first over the limit.
    for (int i = 0; i < LocalHTTPServerService::kMostConnectionsPerToken; ++i) {
        auto reader = std::make_unique<QTcpSocket>();
        reader->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 1024);
        reader->setReadBufferSize(1024);
        reader->bind(QHostAddress(QStringLiteral("127.0.0.2")));
        reader->connectToHost(QHostAddress::LocalHost, port);
        ASSERT_TRUE(reader->waitForConnected(5000));
        reader->write("GET /track?path=x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + slowToken + "\r\n\r\n");
        readers.push_back(std::move(reader));
    }
    // Every answer has started.
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(readers.begin(), readers.end(), [](const auto& r) { return r->bytesAvailable() > 0; });
    }, 20000));

    // The same kind of request is refused with the slow token and served with the other, so the
    // limit goes by token and not for the server as a whole.
    const RawResponse refused = sendRequest(port, "GET", "/auth/refresh", {slowToken});
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.error(), QStringLiteral("too many connections"));
    EXPECT_EQ(sendRequest(port, "GET", "/auth/refresh", {ownerToken}).status, 200);
    EXPECT_EQ(sendRequest(port, "GET", "/health").status, 200);

    // About 10 KB/s each: the server's side sees no bytes go for the stall time and lets them go.
    QElapsedTimer sinceRead;
    sinceRead.start();
    QElapsedTimer sinceAsked;
    sinceAsked.start();
    // Holds the last answer seen, starting from the refusal just checked, so the wait below cannot
    // succeed before a new request has gone through.
    int status = 429;
    EXPECT_TRUE(waitUntil([&] {
        if (sinceRead.elapsed() >= 100) {
            sinceRead.restart();
            // A read makes a little room on the client's side only. It may not reach the server as
            // progress, because the buffers in between still hold plenty.
            for (const auto& reader : readers)
                reader->read(1024);
        }
        // Asks only once a second, since each try opens a connection of its own with the token
        // under test.
        if (sinceAsked.elapsed() >= 1000) {
            sinceAsked.restart();
            status = sendRequest(port, "GET", "/auth/refresh", {slowToken}).status;
        }
        return status == 200;
    }, 90000));
    // The server has let all of them go (their last bytes may still be on the way).
    EXPECT_TRUE(waitUntil([&] { return server->openConnections() == 0; }, 20000));
}

// A file body is sent only from a regular file: a device or a FIFO named by the answer is never
// read, on a connection or into a relayed answer.
TEST_F(LocalServerTest, FileBodiesComeOnlyFromRegularFiles)
{
    auto server = makeServer();
    FileRouteHandler handler;
    // /dev/zero yields bytes without end, so a server that simply opened and read it would send a
    // body of the announced length.
    handler.path = QStringLiteral("/dev/zero");
    handler.length = 1000;
    server->setLibraryRouteHandler(&handler);
    const RawResponse answer = sendRequest(server->serverPort(), "GET", "/track?path=x", {tokenHeader(server->rotateAuthToken())});
    EXPECT_NE(answer.status, 206);
    // Searches the raw answer for a run of NUL bytes, which also catches the device's data under
    // another status.
    EXPECT_FALSE(answer.raw.contains(QByteArray(100, '\0')));

    // completeBody() is the other way a file becomes a body, reading it into memory for a relayed
    // answer. It needs the same check as sending on a connection.
    HttpResponse relayed = HttpResponse::raw(206, {});
    relayed.fileBody = HttpFileBody{QStringLiteral("/dev/zero"), 0, 1000, nullptr};
    try {
        (void)relayed.completeBody();
        // Reached only if completeBody() did not throw.
        ADD_FAILURE() << "a device was read";
    } catch (const VireoError& error) {
        EXPECT_TRUE(error.description().contains(QStringLiteral("not a regular file"))) << error.description().toStdString();
    }
}
