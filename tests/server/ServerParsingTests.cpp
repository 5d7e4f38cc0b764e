// Request parsing, framing, client tokens, presence and relay frames; the reading of a request's
// head also over real sockets.
#include "ServerTestSupport.h"
#include "TestSupport.h"

#include "platform/Errors.h"
#include "platform/ServiceEndpoints.h"
#include "platform/UserDefaults.h"
#include "server/ClientTokens.h"
#include "server/CloudRelayProtocol.h"
#include "server/HostAddresses.h"
#include "server/HttpRequestParser.h"
#include "server/LocalHTTPServerService.h"
#include "server/PresenceTracker.h"
#include "server/RandomIds.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace vireo;

namespace {

// The whole relay_response frame as the stream hands it out.
QByteArray streamedFrame(const TunnelRelayResponse& response, const QByteArray& body,
                         const std::optional<HttpFileBody>& file = std::nullopt)
{
    // The constructor and next() may both throw VireoError; nothing is caught here, so callers can
    // check for the exception through this helper.
    RelayResponseFrameStream stream(response, body, file);
    QByteArray joined;
    while (!stream.atEnd())
        joined += stream.next();
    return joined;
}

// The same frame written out here member by member, the body's Base64 in one piece.
QByteArray referenceFrame(const TunnelRelayResponse& response, const QByteArray& body)
{
    // QJsonDocument takes only an array or an object at the top, so the value is wrapped in a
    // one-element array and the two brackets are cut off: ["r"] becomes "r", quotes and escapes
    // included.
    const auto json = [](const QJsonValue& value) {
        const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        return text.mid(1, text.size() - 2);
    };
    // QJsonObject keeps its keys sorted, so the headers appear by name and not in the order of the
    // response's list. The stream must do the same, as the frames are compared byte for byte.
    QJsonObject headers;
    for (const auto& [name, value] : response.headers)
        headers.insert(name, value);
    QByteArray frame = R"({"type":"relay_response","requestId":)" + json(response.requestId) + R"(,"status":)"
        + QByteArray::number(response.status) + R"(,"headers":)" + QJsonDocument(headers).toJson(QJsonDocument::Compact)
        + R"(,"bodyBase64":")" + body.toBase64() + '"';
    // The member is left out when there is no error, not written as null, and it comes after the
    // body.
    if (response.error)
        frame += R"(,"error":)" + json(*response.error);
    return frame + '}';
}

// An accepted request comes back as a default response, so the caller's comparisons report the
// mismatch and no bad variant access ends the test.
HttpResponse refusalOf(const QByteArray& bytes)
{
    auto parsed = parseHttpRequest(bytes);
    if (auto* refusal = std::get_if<HttpResponse>(&parsed))
        return *refusal;
    return HttpResponse{};
}

// A body that is not a JSON object, or has no "error" text, gives an empty string, because the Qt
// JSON classes answer missing values with defaults.
QString errorOf(const HttpResponse& response)
{
    return QJsonDocument::fromJson(response.body).object().value(QStringLiteral("error")).toString();
}

} // namespace

// Each row is parsed directly, without a socket, and both the status and the exact error text must
// match. Method names are case-sensitive, so "get" gets 405 just as PUT does, while a broken
// request line gets 400.
TEST(RequestParsing, RefusesWhatItCannotRead)
{
    struct Case {
        QByteArray bytes;
        int status;
        const char* error;
    } cases[] = {
        {"get /health HTTP/1.1\r\n\r\n", 405, "only GET/HEAD/POST are supported"},
        {"PUT /health HTTP/1.1\r\n\r\n", 405, "only GET/HEAD/POST are supported"},
        {"GET\r\n\r\n", 400, "invalid request line"},
        {"   \r\n", 400, "invalid request line"},
        {"GET /%zz HTTP/1.1\r\n\r\n", 400, "invalid target"},
        {"GET /a\xff\xfe HTTP/1.1\r\n\r\n", 400, "invalid request"},
        {"GET /\\evil.example/pairing HTTP/1.1\r\n\r\n", 400, "invalid target"},
        {"GET pairing HTTP/1.1\r\n\r\n", 400, "invalid target"},
        // Two Host lines, also when one of them is empty or written another way.
        {"GET /pairing HTTP/1.1\r\nHost: 127.0.0.1\r\nHost:\r\n\r\n", 400, "invalid request"},
        {"GET /pairing HTTP/1.1\r\nHost:\r\nHost: evil.example\r\n\r\n", 400, "invalid request"},
        {"GET /pairing HTTP/1.1\r\nHost: 127.0.0.1\r\nHost:   \r\n\r\n", 400, "invalid request"},
        {"GET /pairing HTTP/1.1\nHost: 127.0.0.1\nHOST :\n\n", 400, "invalid request"},
        {"GET /pairing HTTP/1.1\r\nHost: 127.0.0.1\nHost: evil.example\r\n\r\n", 400, "invalid request"},
        // A carriage return that ends no line would end one for another reader.
        {"GET /pairing HTTP/1.1\r\nHost: 127.0.0.1\rOrigin: http://evil.example\r\n\r\n", 400, "invalid request"},
        {"GET /pairing HTTP/1.1\rHost: evil.example\r\n\r\n", 400, "invalid request"},
        // Heads another reader could read another way.
        {"GET  /health HTTP/1.1\r\n\r\n", 400, "invalid request line"},
        {"GET /health HTTP/1.1 \r\n\r\n", 400, "invalid request line"},
        {"G(T /health HTTP/1.1\r\n\r\n", 400, "invalid request line"},
        {"GET /health HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n", 400, "invalid request"},
        {"GET /health HTTP/1.1\r\nX-A: 1\r\n\tHost: 127.0.0.1\r\n\r\n", 400, "invalid request"},
        {"GET /health HTTP/1.1\r\nno colon here\r\n\r\n", 400, "invalid request"},
        {"GET /health HTTP/1.1\r\nX(A): 1\r\n\r\n", 400, "invalid request"},
        {"GET /health HTTP/1.1\r\nX-A: 1\x7f\r\n\r\n", 400, "invalid request"},
        {"POST /health HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400, "invalid content length"},
        {"POST /health HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, "invalid content length"},
        {"POST /health HTTP/1.1\r\nContent-Length: 1 2\r\n\r\nab", 400, "invalid content length"},
        {"POST /health HTTP/1.1\r\nContent-Length:\r\n\r\n", 400, "invalid content length"},
        {"POST /health HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501, "transfer coding not supported"},
    };
    for (const Case& c : cases) {
        // The raw request is the only label a row has, so a failure prints it.
        SCOPED_TRACE(c.bytes.toStdString());
        const HttpResponse refusal = refusalOf(c.bytes);
        EXPECT_EQ(refusal.statusCode, c.status);
        EXPECT_EQ(errorOf(refusal), QString::fromLatin1(c.error));
    }
}

// One request carries an example for each reading rule: percent-decoding, items without a value,
// lower-cased header names, trimmed values and repeated headers.
TEST(RequestParsing, ReadsTargetHeadersAndBody)
{
    // There is no Content-Length, so everything after the blank line is the body, even a line that
    // looks like a header.
    auto parsed = parseHttpRequest("POST /history/event?x=1&flag&empty=&p=%2Fa%20b+c HTTP/1.1\r\n"
                                   "X-Vireo-Token: \t ABC \t\r\n"
                                   "host:127.0.0.1:48484\r\n"
                                   "Empty:\r\n"
                                   "X-Inner: a \t b\r\n"
                                   "X-Twice: one\r\nx-twice: two\r\n"
                                   "\r\n"
                                   "{\"a\":1}\r\nNot-A-Header: x");
    ASSERT_TRUE(std::holds_alternative<HttpRequest>(parsed));
    const HttpRequest request = std::get<HttpRequest>(parsed);
    EXPECT_EQ(request.method, QStringLiteral("POST"));
    EXPECT_EQ(request.path, QStringLiteral("/history/event"));
    ASSERT_EQ(request.queryItems.size(), 4);
    EXPECT_EQ(request.queryValue(QStringLiteral("x")), QStringLiteral("1"));
    // "flag" has no equals sign: the item exists but holds no value. "empty=" holds an empty value
    // instead, which compares equal to QString() where a missing one would not.
    EXPECT_NE(request.queryItem(QStringLiteral("flag")), nullptr);
    EXPECT_FALSE(request.queryValue(QStringLiteral("flag")).has_value());
    EXPECT_EQ(request.queryValue(QStringLiteral("empty")), QString());
    // Percent escapes are decoded but a plus sign stays a plus: "%2Fa%20b+c" reads as "/a b+c".
    EXPECT_EQ(request.queryValue(QStringLiteral("p")), QStringLiteral("/a b+c"));
    EXPECT_EQ(request.header(QStringLiteral("x-vireo-token")), QStringLiteral("ABC"));
    EXPECT_EQ(request.header(QStringLiteral("host")), QStringLiteral("127.0.0.1:48484"));
    // The "Empty:" line is accepted, yet looking it up gives nothing, the same as for a header
    // that was not sent.
    EXPECT_FALSE(request.header(QStringLiteral("empty")).has_value());
    // For a repeated ordinary header the last line wins. Host is stricter: the refusal table turns
    // a second one away.
    EXPECT_EQ(request.header(QStringLiteral("x-twice")), QStringLiteral("two"));
    // Only the white space around a value is trimmed; the blanks and tab inside it stay.
    EXPECT_EQ(request.header(QStringLiteral("x-inner")), QStringLiteral("a \t b"));
    EXPECT_FALSE(request.header(QStringLiteral("not-a-header")).has_value());
    EXPECT_EQ(request.body, QByteArray("{\"a\":1}\r\nNot-A-Header: x"));
}

// With length 2, "{}GET /pairing ..." gives the body "{}". With length 9 and two bytes present,
// the parser takes the two bytes and does not complain; telling that a body is still short is the
// work of isCompleteRequest.
TEST(RequestParsing, TheBodyIsWhatTheLengthSays)
{
    // Bytes past the announced length belong to no request; without a length the rest is the body.
    const struct {
        QByteArray bytes;
        QByteArray body;
    } cases[] = {
        {"POST /history/event HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}GET /pairing HTTP/1.1\r\n\r\n", "{}"},
        {"POST /history/event HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}x", "{}"},
        {"POST /history/event HTTP/1.1\r\nContent-Length: 0\r\n\r\n{}", ""},
        {"POST /history/event HTTP/1.1\r\nContent-Length: 9\r\n\r\n{}", "{}"},
        {"POST /history/event HTTP/1.1\r\n\r\n{}", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.toStdString());
        auto parsed = parseHttpRequest(c.bytes);
        ASSERT_TRUE(std::holds_alternative<HttpRequest>(parsed));
        EXPECT_EQ(std::get<HttpRequest>(parsed).body, c.body);
    }
}

TEST(RequestParsing, BareLineFeedsEndLinesAsCarriageReturnsWithThemDo)
{
    // Each request must read exactly as its "\r\n" form does: headers, body and all.
    struct Case {
        // The fourth row has no blank line at all and still yields both headers. In the fifth, the
        // announced 10 bytes are "{}" (2), a line feed (1), "A: b" (4), "\r\n" (2) and "\n" (1),
        // so "A: b" is body text. In the last, the first blank line ends the head and the next
        // line feed opens the body.
        QByteArray bytes;
        QStringList headers; // "name=value", sorted
        QByteArray body;
    } cases[] = {
        {"GET /pairing HTTP/1.1\r\nHost: evil.example\r\nOrigin: http://evil.example\r\n\r\n",
         {"host=evil.example", "origin=http://evil.example"}, ""},
        {"GET /pairing HTTP/1.1\nHost: evil.example\nOrigin: http://evil.example\n\n",
         {"host=evil.example", "origin=http://evil.example"}, ""},
        {"GET /pairing HTTP/1.1\nHost: evil.example\r\nOrigin: http://evil.example\n\r\n",
         {"host=evil.example", "origin=http://evil.example"}, ""},
        {"GET /pairing HTTP/1.1\nHost: evil.example\nOrigin: http://evil.example",
         {"host=evil.example", "origin=http://evil.example"}, ""},
        {"POST /history/event HTTP/1.1\nX-Vireo-Token: H\nContent-Length: 10\n\n{}\nA: b\r\n\n",
         {"content-length=10", "x-vireo-token=H"}, "{}\nA: b\r\n\n"},
        {"POST /history/event HTTP/1.1\r\nX-Vireo-Token: H\r\n\r\n\nA: b", {"x-vireo-token=H"}, "\nA: b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.toStdString());
        auto parsed = parseHttpRequest(c.bytes);
        ASSERT_TRUE(std::holds_alternative<HttpRequest>(parsed));
        const HttpRequest request = std::get<HttpRequest>(parsed);
        // Flattened to "name=value" and sorted, so the comparison does not depend on the order in
        // which the header container is walked.
        QStringList headers;
        for (auto it = request.headers.constBegin(); it != request.headers.constEnd(); ++it)
            headers << it.key() + "=" + it.value();
        headers.sort();
        EXPECT_EQ(headers, c.headers);
        EXPECT_EQ(request.body, c.body);
    }
    // The target and the header carry different tokens. Getting "H" shows that the header was
    // found behind a bare line feed; had it been missed, the query's "T" would come back.
    auto parsed = parseHttpRequest("GET /health?token=T HTTP/1.1\nX-Vireo-Token: H\n\n");
    ASSERT_TRUE(std::holds_alternative<HttpRequest>(parsed));
    const HttpRequest request = std::get<HttpRequest>(parsed);
    EXPECT_EQ(request.path, QStringLiteral("/health"));
    EXPECT_EQ(extractAuthToken(request.queryItems, request.headers), QStringLiteral("H"));
}

// A head that two readers could read differently (the server one way, a proxy or a check on the
// way another) is refused before anything is routed; optional white space (spaces and tabs)
// around a value is not part of it. Sent over a real socket, as a client would.
TEST(RequestParsing, OneReadingOfTheHeadOverASocket)
{
    test::freshDataHome();
    ServiceEndpoints::reset();
    // Data home, endpoints and this setting are put in place before the server is constructed,
    // because they are process-wide and earlier tests may have changed them.
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.streamingEnabled"), false);
    LocalHTTPServerService server(nullptr, nullptr);
    // The port is read only after the base URL has appeared, since the requests below are built
    // from it.
    ASSERT_TRUE(test::waitUntil([&] { return !server.baseURL().isEmpty(); }));
    const quint16 port = server.serverPort();
    // The code serves as the mark of a real /pairing answer: it must be in the body of an accepted
    // request and in no refusal.
    const QByteArray code = server.pairingCode().value().toUtf8();
    const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
    const QByteArray get = "GET /pairing HTTP/1.1\r\n";
    // The NUL row passes its length of 12 because a QByteArray made from a plain literal would
    // stop at the NUL. The control character row splits its literal, as "\x01b" would be read as
    // one longer hex escape. A transfer coding alone gets 501, but together with a length, or in
    // HTTP/1.0, it gets 400.
    const struct {
        const char* name;
        QByteArray request;
        int status;
    } cases[] = {
        {"plain", get + host + "\r\n", 200},
        {"tab before the host", get + "Host:\t127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n", 200},
        {"spaces and tabs around the host", get + "Host: \t127.0.0.1 \t\r\n\r\n", 200},
        {"no white space after the colon", get + "Host:127.0.0.1\r\n\r\n", 200},
        {"an empty value", get + host + "X-Empty:\r\n\r\n", 200},
        {"the same length twice", get + host + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 200},
        {"the same length listed twice", get + host + "Content-Length: 3, 3\r\n\r\nabc", 200},
        {"two spaces in the request line", "GET  /pairing HTTP/1.1\r\n" + host + "\r\n", 400},
        {"a leading space in the request line", " GET /pairing HTTP/1.1\r\n" + host + "\r\n", 400},
        {"a trailing space in the request line", "GET /pairing HTTP/1.1 \r\n" + host + "\r\n", 400},
        {"a tab in the request line", "GET\t/pairing HTTP/1.1\r\n" + host + "\r\n", 400},
        {"white space before the colon", get + "Host : 127.0.0.1\r\n\r\n", 400},
        {"a folded line", get + "X-A: 1\r\n Host: 127.0.0.1\r\n\r\n", 400},
        {"white space after the request line", get + " Host: 127.0.0.1\r\n\r\n", 400},
        {"a line without a colon", get + host + "NoColonHere\r\n\r\n", 400},
        {"a line with an empty name", get + host + ": x\r\n\r\n", 400},
        {"two different lengths", get + host + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc", 400},
        {"two different lengths in one list", get + host + "Content-Length: 3, 2\r\n\r\nabc", 400},
        {"a signed length", get + host + "Content-Length: +3\r\n\r\nabc", 400},
        {"a length that is no number", get + host + "Content-Length: three\r\n\r\n", 400},
        {"NUL in a value", get + host + QByteArray("X-A: a\0b\r\n\r\n", 12), 400},
        {"a control character in a value", get + host + "X-A: a\x01" "b\r\n\r\n", 400},
        {"a chunked body", get + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
        {"another transfer coding", get + host + "Transfer-Encoding: gzip\r\n\r\n", 501},
        {"a transfer coding and a length", get + host + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
        {"a transfer coding in HTTP/1.0", "GET /pairing HTTP/1.0\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::RawResponse answer = test::sendRaw(port, {c.request});
        EXPECT_EQ(answer.status, c.status);
        // One comparison covers both directions: a 200 without the code fails, and so does a
        // refusal that contains it.
        EXPECT_EQ(answer.body.contains(code), c.status == 200);
    }
}

// The header wins over the query. An empty header counts as absent and lets the query's token
// through, and an empty or valueless query token gives no token at all, not an empty one.
TEST(RequestParsing, TokenComesFromHeaderThenQuery)
{
    const QList<HttpQueryItem> query{{QStringLiteral("token"), QStringLiteral("Q")}};
    EXPECT_EQ(extractAuthToken(query, {{QStringLiteral("x-vireo-token"), QStringLiteral("H")}}), QStringLiteral("H"));
    EXPECT_EQ(extractAuthToken(query, {{QStringLiteral("x-vireo-token"), QString()}}), QStringLiteral("Q"));
    EXPECT_FALSE(extractAuthToken({{QStringLiteral("token"), QString()}}, {}).has_value());
    EXPECT_FALSE(extractAuthToken({{QStringLiteral("token"), std::nullopt}}, {}).has_value());
}

// isCompleteRequest decides whether to go on reading or to hand the bytes to the parser. It needs
// the blank line that ends the head, in any mix of line endings, and then as many body bytes as
// were announced: with length 3, "ab" has to wait and "abc" is complete.
TEST(RequestFraming, WaitsForHeadersAndDeclaredBody)
{
    struct Case {
        // "Complete" does not mean valid: a length such as "nonsense" or -4 ends the wait so that
        // the parser can refuse at once. "5, 5" reads as 5 and still waits. A buffer of
        // kMaxRequestBytes is complete whatever it holds, so reading stops there even if the
        // announced length is larger.
        QByteArray bytes;
        bool complete;
    } cases[] = {
        {"GET /health HTTP/1.1\r\nHost: x\r\n", false},
        {"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"GET /health HTTP/1.1\n\n", true},
        {"GET /health HTTP/1.1\nHost: x\n", false},
        {"GET /health HTTP/1.1\nHost: x\n\r\n", true},
        {"GET /health HTTP/1.1\r\nHost: x\r\n\n", true},
        {"POST /history/event HTTP/1.1\nContent-Length: 3\n\r\nab", false},
        {"POST /history/event HTTP/1.1\nContent-Length: 3\n\r\nabc", true},
        {"POST /history/event HTTP/1.1\r\ncontent-LENGTH: 5\r\n\r\nabc", false},
        {"POST /history/event HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", true},
        {"POST /history/event HTTP/1.1\r\nContent-Length: nonsense\r\n\r\n", true},
        {"POST /history/event HTTP/1.1\r\nContent-Length: -4\r\n\r\n", true},
        // Lengths that will be refused, and a transfer coding, are not waited for.
        {"POST /history/event HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 5\r\n\r\nab", true},
        {"POST /history/event HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\nab", true},
        {"POST /history/event HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\nab", false},
        {"POST /history/event HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n" + QByteArray(kMaxRequestBytes, 'a'), true},
        {QByteArray(kMaxRequestBytes, 'x'), true},
    };
    for (const Case& c : cases) {
        // Two rows hold kMaxRequestBytes or more, so the label is cut to its first 80 bytes.
        SCOPED_TRACE(c.bytes.left(80).toStdString());
        EXPECT_EQ(isCompleteRequest(c.bytes), c.complete);
    }
}

// Inputs the fuzzer found troublesome are kept in fuzz-cases and must parse without harm, each
// to the outcome written down for it here: a refusal's status, or what an accepted parse holds.
TEST(RequestParsing, SurvivesKeptFuzzCases)
{
    // With a status other than 0 only the status is compared; the remaining fields count for
    // accepted requests alone.
    struct Expected {
        int status = 0; // 0: accepted
        QString method;
        QString path;
        QStringList query;   // "name" or "name=value", in order
        QStringList headers; // "name=value", sorted
        QByteArray body;
    };
    const auto refused = [](int status) {
        Expected outcome;
        outcome.status = status;
        return outcome;
    };
    // Keyed by file name, so a new file in the folder needs an entry here or the test fails. In
    // the query list "x" is an item without a value, while "=" is one with an empty name and an
    // empty value; the repeated "token" stays in the list twice, in order.
    const QHash<QString, Expected> expected{
        {"colons-and-double-slash", refused(400)},
        {"huge-length-split-utf8", refused(400)},
        {"odd-query", refused(400)},
        {"only-blank-lines", refused(400)},
        {"mixed-case-headers", {0, "POST", "/history/event", {"token=a b", "x", "=", "token=second"},
                                {"content-length=4", "host=127.0.0.1", "x-vireo-token=t1"}, "{}\r\n"}},
    };
    // QStringLiteral takes only a string literal, so the macro has to expand to a quoted path.
    const QDir dir(QStringLiteral(VIREO_FUZZ_CASES_DIR));
    const QStringList files = dir.entryList(QDir::Files);
    // With an empty or missing folder the loop below would run zero times and the test would pass
    // without checking a thing.
    ASSERT_FALSE(files.isEmpty());
    for (const QString& name : files) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        SCOPED_TRACE(name.toStdString());
        ASSERT_TRUE(expected.contains(name)) << "a kept case needs its outcome written down";
        const Expected& want = expected[name];
        (void)isCompleteRequest(bytes);
        // Cut to the size at which isCompleteRequest stops waiting, so the parser sees no more
        // than that limit here.
        auto parsed = parseHttpRequest(bytes.left(kMaxRequestBytes));
        // If a case that should be accepted is refused, its expected status of 0 differs from the
        // refusal's and the failure shows here.
        if (auto* refusal = std::get_if<HttpResponse>(&parsed)) {
            EXPECT_EQ(refusal->statusCode, want.status);
            continue;
        }
        // Reached only when the parser accepted the bytes. A case written down as refused stops
        // the test here, before its unset fields are compared.
        ASSERT_EQ(want.status, 0) << "accepted";
        const HttpRequest& request = std::get<HttpRequest>(parsed);
        EXPECT_EQ(request.method, want.method);
        EXPECT_EQ(request.path, want.path);
        QStringList query;
        // The equals sign is written only when a value exists, which keeps "x" and "x=" apart in
        // the comparison.
        for (const HttpQueryItem& item : request.queryItems)
            query << (item.value ? item.name + "=" + *item.value : item.name);
        EXPECT_EQ(query, want.query);
        QStringList headers;
        for (auto it = request.headers.constBegin(); it != request.headers.constEnd(); ++it)
            headers << it.key() + "=" + it.value();
        headers.sort();
        EXPECT_EQ(headers, want.headers);
        EXPECT_EQ(request.body, want.body);
    }
}

// The token store keeps its list in UserDefaults, so each test starts with a fresh data home.
// Within a test, several stores share that storage, which is how reloading is checked.
class ClientTokenTest : public ::testing::Test {
protected:
    void SetUp() override { test::freshDataHome(); }
};

// The store holds 24 entries. Of the 25 tokens issued, index 0 has been pushed out by the last
// rotation, and indexes 1 to 24 must still be valid.
TEST_F(ClientTokenTest, TwentyFifthRotationEvictsTheFirst)
{
    ClientTokenStore store;
    QStringList issued;
    for (int i = 0; i < 25; ++i)
        issued << store.rotate();
    EXPECT_EQ(store.entries().size(), 24);
    EXPECT_FALSE(store.isValid(issued.first()));
    for (int i = 1; i < 25; ++i)
        EXPECT_TRUE(store.isValid(issued.at(i)));
    // Tokens are 32 upper-case hex digits. The comparison is exact, so the lower-case spelling of
    // a valid token is refused, as are an empty and a missing one.
    static const QRegularExpression form(QStringLiteral("^[0-9A-F]{32}$"));
    EXPECT_TRUE(form.match(issued.last()).hasMatch());
    EXPECT_FALSE(store.isValid(issued.last().toLower()));
    EXPECT_FALSE(store.isValid(QString()));
    EXPECT_FALSE(store.isValid(std::nullopt));
}

TEST_F(ClientTokenTest, KeepsOnlyDigestsAndSurvivesReload)
{
    // A value left under the previousToken key must be gone once rotate() has returned.
    UserDefaults::instance().setValue(QStringLiteral("mac.server.auth.previousToken"), QStringLiteral("OLD"));
    ClientTokenStore store;
    const QString token = store.rotate();
    EXPECT_FALSE(UserDefaults::instance().contains(QStringLiteral("mac.server.auth.previousToken")));

    // The test reads the settings file itself, so pending values have to be written out first.
    UserDefaults::instance().flush();
    QFile file(UserDefaults::instance().filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray onDisk = file.readAll();
    // The token in the clear exists only in what rotate() returned; the file must not contain it
    // anywhere.
    EXPECT_FALSE(onDisk.contains(token.toUtf8()));
    const QByteArray stored = UserDefaults::instance().value(QStringLiteral("mac.server.auth.activeToken")).toByteArray();
    // The stored form is pinned to the byte: a JSON array with one object per token, whose "value"
    // is the digest. Changing the form means load() must still read lists saved this way.
    EXPECT_EQ(stored, QByteArray("[{\"value\":\"") + tokenDigest(token).toUtf8() + "\"}]");
    // Both read bits are masked out and compared with no permissions at all, so either one being
    // set fails the test.
    EXPECT_EQ(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());

    // The second store has not seen the token. It can accept it only by taking the digest of what
    // it is given and finding that in the loaded list.
    ClientTokenStore reloaded;
    reloaded.load();
    EXPECT_TRUE(reloaded.isValid(token));
}

TEST_F(ClientTokenTest, EarlierStoredFormsStillWork)
{
    const QString key = QStringLiteral("mac.server.auth.activeToken");
    // The earlier form is a single object, not an array, with the token itself as its value.
    UserDefaults::instance().setValue(key, QByteArray("{\"value\":\"0123456789ABCDEF0123456789ABCDEF\"}"));
    ClientTokenStore single;
    // load() also writes: it accepts the earlier form and stores it again as a digest array, which
    // is why the key is read once more afterwards.
    single.load();
    EXPECT_TRUE(single.isValid(QStringLiteral("0123456789ABCDEF0123456789ABCDEF")));
    // The token in the clear is gone from the stored list, replaced by its digest array.
    const QByteArray rewritten = UserDefaults::instance().value(key).toByteArray();
    EXPECT_TRUE(rewritten.startsWith("[{\"value\":\""));
    EXPECT_FALSE(rewritten.contains("0123456789ABCDEF0123456789ABCDEF"));

    // A value that cannot be parsed leaves the store empty and is removed, so the next load does
    // not meet it again.
    UserDefaults::instance().setValue(key, QByteArray("not json"));
    ClientTokenStore broken;
    broken.load();
    EXPECT_TRUE(broken.entries().isEmpty());
    EXPECT_FALSE(UserDefaults::instance().contains(key));
}

TEST(Presence, WindowsAndKeys)
{
    // The tracker is given each moment as an argument, so the test moves through minutes without
    // waiting.
    PresenceTracker presence;
    const QDateTime t0 = QDateTime::currentDateTimeUtc();
    const QHash<QString, QString> device{{QStringLiteral("x-vireo-device-id"), QStringLiteral("  Phone-A ")}};

    // A valid token without a device header and no earlier mapping stamps nothing.
    presence.recordDeviceActivity({}, QStringLiteral("TOKEN"), t0);
    EXPECT_EQ(presence.connectedDeviceCount(), 0);

    // This call does two things: it stamps the device, with its id trimmed and lower-cased to
    // "device:phone-a", and it ties the token to that device.
    presence.recordDeviceActivity(device, QStringLiteral("TOKEN"), t0);
    EXPECT_EQ(presence.connectedDeviceCount(), 1);
    EXPECT_TRUE(presence.connectedDeviceLastSeen().contains(QStringLiteral("device:phone-a")));

    // The token alone now finds the device.
    presence.recordDeviceActivity({}, QStringLiteral("token"), t0.addSecs(60));
    // "token" finds what "TOKEN" was tied to, so case does not matter. The later sighting replaces
    // the earlier one and moves the time to t0 + 60 s.
    EXPECT_EQ(presence.connectedDeviceLastSeen().value(QStringLiteral("device:phone-a")), t0.addSecs(60));

    // The device was last seen at t0 + 60 s, so its age here is 120 s, the whole window. One
    // millisecond more, in the next prune, drops it.
    presence.prune(t0.addSecs(180));  // exactly at the edge: kept
    EXPECT_EQ(presence.connectedDeviceCount(), 1);
    presence.prune(t0.addMSecs(180001));
    EXPECT_EQ(presence.connectedDeviceCount(), 0);
    // Pruning the device also ends its tie to the token, so the token alone stamps nothing again.
    presence.recordDeviceActivity({}, QStringLiteral("TOKEN"), t0.addSecs(200));
    EXPECT_EQ(presence.connectedDeviceCount(), 0);

    // Listeners are kept apart from devices. With neither a device header nor a token the key is
    // "local"; with a token it is "token:" and the trimmed, lower-cased text, so " DESK " becomes
    // "token:desk".
    presence.noteListenerActivity({}, std::nullopt, t0);
    EXPECT_TRUE(presence.activeListenerLastSeen().contains(QStringLiteral("local")));
    presence.noteListenerActivity({}, QStringLiteral(" DESK "), t0);
    EXPECT_TRUE(presence.activeListenerLastSeen().contains(QStringLiteral("token:desk")));
    EXPECT_EQ(presence.activeListenerCount(), 2);
    // The listeners' window is shorter than the devices': 30.001 seconds without activity is
    // enough to drop both.
    presence.prune(t0.addMSecs(30001));
    EXPECT_EQ(presence.activeListenerCount(), 0);
}

TEST(RandomIds, Forms)
{
    // A code is text, not a number, so small values need their leading zeros: 42 would have to
    // appear as "000042". Repeated draws make a lost zero likely to show.
    static const QRegularExpression code(QStringLiteral("^[0-9]{6}$"));
    // The fixed 4 is the UUID version for random ids, and the digit from 8, 9, a or b carries the
    // variant bits.
    static const QRegularExpression lowerUuid(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    for (int i = 0; i < 200; ++i)
        EXPECT_TRUE(code.match(makePairingCode()).hasMatch());
    EXPECT_TRUE(lowerUuid.match(randomUuidTextLower()).hasMatch());
    EXPECT_NE(randomUuidHexUpper(), randomUuidHexUpper());
    // The bound itself is excluded: the results for 7 lie between 0 and 6.
    for (int i = 0; i < 1000; ++i)
        EXPECT_LT(secureUniform(7), 7u);
}

TEST(RelayProtocol, AddressesAndSecurity)
{
    // Only scheme, host and port of the base are kept; its own path and query are replaced. https
    // turns into wss and http into ws.
    EXPECT_EQ(tunnelURL(QUrl(QStringLiteral("https://connect.example.org/some/path?x=1")), QStringLiteral("abc")).toString(),
              QStringLiteral("wss://connect.example.org/v1/tunnel/connect?sourceId=abc"));
    EXPECT_EQ(tunnelURL(QUrl(QStringLiteral("http://127.0.0.1:9000")), QStringLiteral("abc")).toString(),
              QStringLiteral("ws://127.0.0.1:9000/v1/tunnel/connect?sourceId=abc"));
    // Any scheme but https falls back to ws here without an error. Turning ftp away is left to
    // isAllowedRelayBase, so the two belong together.
    EXPECT_EQ(tunnelURL(QUrl(QStringLiteral("ftp://relay.example.org")), QStringLiteral("abc")).scheme(), QStringLiteral("ws"));
    // The base with and without its trailing slash must give the same address, with no doubled
    // slash.
    EXPECT_EQ(registrationURL(QUrl(QStringLiteral("https://connect.example.org/"))).toString(),
              QStringLiteral("https://connect.example.org/v1/sources/register"));
    EXPECT_EQ(registrationURL(QUrl(QStringLiteral("https://connect.example.org"))).toString(),
              QStringLiteral("https://connect.example.org/v1/sources/register"));

    EXPECT_TRUE(isAllowedRelayBase(QUrl(QStringLiteral("https://connect.example.org"))));
    EXPECT_TRUE(isAllowedRelayBase(QUrl(QStringLiteral("http://127.0.0.1:9000"))));
    EXPECT_TRUE(isAllowedRelayBase(QUrl(QStringLiteral("http://localhost:9000"))));
    EXPECT_TRUE(isAllowedRelayBase(QUrl(QStringLiteral("http://[::1]:9000"))));
    EXPECT_FALSE(isAllowedRelayBase(QUrl(QStringLiteral("http://connect.example.org"))));
    EXPECT_FALSE(isAllowedRelayBase(QUrl(QStringLiteral("http://192.168.1.10:9000"))));
    EXPECT_FALSE(isAllowedRelayBase(QUrl(QStringLiteral("ftp://connect.example.org"))));
}

TEST(RelayProtocol, FramesAndTargets)
{
    // A frame is refused as a whole when a member is missing, as "headers" is in the second, or
    // has another type, such as the number for "requestId" in the third.
    EXPECT_FALSE(TunnelRelayRequest::decode("{}").has_value());
    EXPECT_FALSE(TunnelRelayRequest::decode(R"({"type":"relay_request","requestId":"1","method":"GET","pathWithQuery":"/health"})").has_value());
    EXPECT_FALSE(TunnelRelayRequest::decode(R"({"type":"relay_request","requestId":1,"method":"GET","pathWithQuery":"/health","headers":{}})").has_value());
    // A null body is legal and reads like an absent one, unlike a missing "headers".
    const auto frame = TunnelRelayRequest::decode(
        R"({"type":"relay_request","requestId":"r","method":"POST","pathWithQuery":"/history/event?token=T","headers":{"X-Vireo-Token":" A "},"bodyBase64":null})");
    ASSERT_TRUE(frame.has_value());
    EXPECT_FALSE(frame->bodyBase64.has_value());

    // makeRelayedRequest gives either a request or a ready refusal, the same pair as
    // parseHttpRequest, and it treats headers alike: the name is lower-cased and " A " is trimmed
    // to "A".
    auto built = makeRelayedRequest(*frame);
    ASSERT_TRUE(std::holds_alternative<HttpRequest>(built));
    const HttpRequest request = std::get<HttpRequest>(built);
    EXPECT_TRUE(request.viaRelay);
    EXPECT_EQ(request.header(QStringLiteral("x-vireo-token")), QStringLiteral("A"));
    // A relayed request must not pass for one made directly on this machine, whatever else it
    // carries.
    EXPECT_FALSE(request.isDirectLoopback());

    // Only a path with a single leading slash is accepted. Two slashes or a slash and a backslash
    // could be read as naming another host, and a full address or an empty target has no place in
    // a relayed request.
    for (const char* target : {"//evil.example/health", "file:///etc/passwd", "http://127.0.0.1/health", "health", "/\\evil", ""}) {
        SCOPED_TRACE(target);
        // A copy of the good frame with just the target changed, so the 400 can come from nothing
        // else.
        TunnelRelayRequest bad = *frame;
        bad.pathWithQuery = QString::fromLatin1(target);
        auto refused = makeRelayedRequest(bad);
        ASSERT_TRUE(std::holds_alternative<HttpResponse>(refused));
        EXPECT_EQ(std::get<HttpResponse>(refused).statusCode, 400);
    }

    // Text that is not Base64 leads to an empty body, not to a refusal, so the request still
    // reaches its handler.
    TunnelRelayRequest badBody = *frame;
    badBody.bodyBase64 = QStringLiteral("not base64 !!");
    EXPECT_TRUE(std::get<HttpRequest>(makeRelayedRequest(badBody)).body.isEmpty());
    badBody.bodyBase64 = QStringLiteral("aGVsbG8=");
    EXPECT_EQ(std::get<HttpRequest>(makeRelayedRequest(badBody)).body, QByteArray("hello"));

    // failure() puts the message in two places: as a JSON body, here in Base64, and as the frame's
    // own "error" member.
    const TunnelRelayResponse failure = TunnelRelayResponse::failure(QStringLiteral("r"), 503, QStringLiteral("local server offline"));
    EXPECT_EQ(streamedFrame(failure, failure.body), QByteArray(R"({"type":"relay_response","requestId":"r","status":503,"headers":{},"bodyBase64":")")
                                    + QByteArray(R"({"error":"local server offline"})").toBase64()
                                    + R"(","error":"local server offline"})");
}

TEST(HostAddresses, PhonesGetThePublishedMdnsNameElseTheFirstLanAddress)
{
    const auto iface = [](const char* name, bool up, bool running, bool loopback, QStringList addresses) {
        HostInterface entry{QString::fromLatin1(name), up, running, loopback, {}};
        for (const QString& address : addresses)
            entry.addresses.append(QHostAddress(address));
        return entry;
    };
    // The order matters, as the first usable address wins. docker0 is up and running but passed
    // over, wlp2s0 offers its IPv4 address after an IPv6 one, and eno1 would do as well but comes
    // later.
    const QList<HostInterface> machine{
        iface("lo", true, true, true, {"127.0.0.1", "::1"}),
        iface("docker0", true, true, false, {"172.17.0.1"}),
        iface("enp3s0", false, false, false, {"10.0.0.5"}),      // down
        iface("eth0", true, false, false, {"10.0.0.6"}),         // no carrier
        iface("wlan0", true, true, false, {"fe80::1"}),          // IPv6 only
        iface("wlp2s0", true, true, false, {"fe80::2", "192.168.1.20"}),
        iface("eno1", true, true, false, {"192.168.1.30"}),
    };
    // HostSystem holds its lookups as replaceable functions, so the made-up machine stands in for
    // the real one and the result does not depend on where the test runs.
    HostSystem system;
    system.interfaces = [&] { return machine; };

    // A published name goes before any address, even though usable addresses exist.
    system.mdnsHostName = [] { return std::optional<QString>(QStringLiteral("studio.local")); };
    EXPECT_EQ(lanBaseURL(48484, system), QUrl(QStringLiteral("http://studio.local:48484")));

    // No responder: the bare host name is no use to a phone; the first LAN address is.
    system.mdnsHostName = [] { return std::optional<QString>(); };
    EXPECT_EQ(lanBaseURL(48484, system), QUrl(QStringLiteral("http://192.168.1.20:48484")));

    // The first five entries are lo, docker0, the one that is down, the one without carrier and
    // the one with IPv6 only. None is usable, so there is no URL at all, not one with a loopback
    // address.
    system.interfaces = [&] { return machine.mid(0, 5); };
    EXPECT_EQ(lanBaseURL(48484, system), std::nullopt);

    // The real system: every machine has its loopback interface, seen as up, running and
    // loopback with 127.0.0.1, and never chosen.
    const HostSystem realSystem = HostSystem::real();
    const QList<HostInterface> present = realSystem.interfaces();
    // Found by its address and not by its name, as the name of the loopback interface is not the
    // same on every system.
    const auto loopback = std::find_if(present.begin(), present.end(), [](const HostInterface& i) {
        return i.addresses.contains(QHostAddress(QHostAddress::LocalHost));
    });
    ASSERT_NE(loopback, present.end());
    EXPECT_TRUE(loopback->up && loopback->running && loopback->loopback) << loopback->name.toStdString();
    // With loopback as the only choice the answer must be empty; it is no last resort.
    const QList<HostInterface> onlyLoopback{*loopback};
    EXPECT_EQ(primaryIPv4Address(onlyLoopback), std::nullopt);
    // Its answer is the published name, else the first LAN address, with the port asked for.
    std::optional<QString> expectedHost = realSystem.mdnsHostName();
    if (!expectedHost)
        expectedHost = primaryIPv4Address(present);
    // Called without a system, so it looks at the real machine. Whether it has a name or a LAN
    // address is unknown here, so the expected host was worked out by the same rule just above.
    const std::optional<QUrl> real = lanBaseURL(1234);
    ASSERT_EQ(real.has_value(), expectedHost.has_value());
    if (real) {
        EXPECT_EQ(real->port(), 1234);
        // QUrl lower-cases host names, so a published name with capitals has to be lowered before
        // comparing.
        EXPECT_EQ(real->host(), expectedHost->toLower());
        EXPECT_NE(real->host(), QStringLiteral("127.0.0.1"));
    }
}

namespace {
// Writes `size` bytes of a pattern that does not repeat in step with Base64's groups; returns them.
QByteArray writePatternFile(const QString& path, qsizetype size)
{
    // Left uninitialized because the loop below writes every byte.
    QByteArray content(size, Qt::Uninitialized);
    // The value wraps at 256, so i * 7 alone would repeat every 256 bytes. Adding i / 251 shifts
    // the pattern by one every 251 bytes, so a slice read from a neighbouring place does not look
    // the same.
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char(i * 7 + i / 251);
    vireo::test::writeFile(path, content);
    return content;
}
} // namespace

TEST(RelayProtocol, AnswerFramesEncodeFileBodiesInSlices)
{
    // Lengths around the encoder's 49152-byte slices and the 3-byte groups of Base64.
    using namespace vireo::test;
    const QString folder = makeTempDir(QStringLiteral("frames"));
    const QString file = folder + QStringLiteral("/body.bin");
    // Long enough for the largest case: offset 2 plus length 100000 ends at 100002, within the
    // 100003 bytes.
    const QByteArray content = writePatternFile(file, 100003);

    TunnelRelayResponse response;
    // The accented letter takes two bytes in UTF-8, so the id also checks the frame's encoding.
    response.requestId = QStringLiteral("r\u00e9-1");
    response.status = 206;
    response.headers = {{QStringLiteral("Content-Type"), QStringLiteral("audio/mp4")}};
    // The prefix is body held in memory that goes before the file. With one or two bytes of it, a
    // Base64 group starts in memory and ends in the file: after "ab", the first group takes one
    // file byte. Encoding the two parts separately would put padding in the middle.
    for (const QByteArray& prefix : {QByteArray(), QByteArray("a"), QByteArray("ab")}) {
        for (const qint64 offset : {0, 1, 2}) {
            // 49152 is 3 x 16384, so a full slice becomes 65536 characters without padding. The
            // lengths beside it leave one or two bytes over.
            for (const qint64 length : {0, 1, 2, 3, 49150, 49151, 49152, 49153, 100000}) {
                TunnelRelayResponse whole = response;
                whole.body = prefix + content.mid(offset, length);
                const QByteArray streamed = streamedFrame(response, prefix, HttpFileBody{file, offset, length, nullptr});
                // Compared first with the stream fed from memory alone, then with the frame built
                // independently. The second check catches a mistake that both streams would share.
                EXPECT_EQ(streamed, streamedFrame(whole, whole.body)) << prefix.size() << " " << offset << " " << length;
                EXPECT_EQ(streamed, referenceFrame(whole, whole.body)) << prefix.size() << " " << offset << " " << length;
            }
        }
    }
    // Written out in full, so the order of the members and the lack of white space are fixed
    // without help from referenceFrame.
    TunnelRelayResponse failed = TunnelRelayResponse::failure(QStringLiteral("x"), 502, QStringLiteral("relay failed"));
    EXPECT_EQ(streamedFrame(failed, failed.body), QByteArray("{\"type\":\"relay_response\",\"requestId\":\"x\",\"status\":502,\"headers\":{},"
                                          "\"bodyBase64\":\"eyJlcnJvciI6InJlbGF5IGZhaWxlZCJ9\",\"error\":\"relay failed\"}"));
    EXPECT_THROW(streamedFrame(response, {}, HttpFileBody{folder + QStringLiteral("/missing"), 0, 10, nullptr}), VireoError);
    // Ten bytes from offset 100000 would end at 100010, past the file's 100003. The stream refuses
    // this and does not send a shorter body.
    EXPECT_THROW(streamedFrame(response, {}, HttpFileBody{file, 100000, 10, nullptr}), VireoError);
}

TEST(RelayProtocol, AnswerStreamsGiveTheSameFramePieceByPiece)
{
    // The pieces joined must be the whole frame's UTF-8 bytes, whatever the lengths, whether the
    // body is held in memory, read from a file, or both, and with an "error" member.
    using namespace vireo::test;
    const QString folder = makeTempDir(QStringLiteral("streams"));
    QByteArray content(250001, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char(i * 13 + i / 257);
    const QString file = folder + QStringLiteral("/body.bin");
    writeFile(file, content);

    TunnelRelayResponse plain;
    // The note lies outside the 16-bit range: two units in a QString but four bytes in UTF-8. A
    // size counted in characters would come out too small.
    plain.requestId = QStringLiteral("r\u00e9-\U0001F3B5");
    plain.status = 200;
    // The quotes must be escaped in the frame, which also makes the header longer than its text.
    plain.headers = {{QStringLiteral("Content-Type"), QStringLiteral("audio/flac")},
                     {QStringLiteral("X-Name"), QStringLiteral("caf\u00e9 \"quoted\"")}};
    TunnelRelayResponse failing = TunnelRelayResponse::failure(QStringLiteral("e"), 502, QStringLiteral("gone \u2013 away"));

    struct Case {
        const TunnelRelayResponse* response;
        qsizetype bodyBytes;   // from memory
        qint64 offset;
        qint64 fileBytes;      // then from the file
    };
    // The rows put the border between memory and file at various places. {2, 5, 150000} means two
    // bytes from memory, then the file's bytes 5 to 150004; the row with 250001 reads the whole
    // file.
    const Case cases[] = {
        {&plain, 0, 0, 0},           {&plain, 1, 0, 0},         {&plain, 49152, 0, 0},
        {&plain, 49153, 0, 0},       {&plain, 200000, 0, 0},    {&plain, 0, 0, 98304},
        {&plain, 0, 1, 98305},       {&plain, 2, 5, 150000},    {&plain, 49151, 0, 250001},
        {&plain, 100000, 7, 49152},  {&failing, 0, 0, 0},       {&failing, 3, 0, 100000},
    };
    for (const Case& c : cases) {
        const QByteArray body = content.left(c.bodyBytes);
        // A row with no file bytes passes no file at all, which differs from passing a file with
        // length 0.
        std::optional<HttpFileBody> fileBody;
        if (c.fileBytes > 0)
            fileBody = HttpFileBody{file, c.offset, c.fileBytes, nullptr};
        const QByteArray expected = referenceFrame(*c.response, body + content.mid(c.offset, c.fileBytes));

        RelayResponseFrameStream stream(*c.response, body, fileBody);
        // The size is asked for before the first piece is taken, so the stream must know the exact
        // byte count of the frame in advance.
        EXPECT_EQ(stream.size(), expected.size());
        QByteArray joined;
        int pieces = 0;
        while (!stream.atEnd()) {
            const QByteArray piece = stream.next();
            // 64 * 1024 is one full 49152-byte slice in Base64; the extra 1024 leaves room for the
            // head or the closing members. A stream that gathered a long body into one piece would
            // exceed it.
            EXPECT_LE(piece.size(), 64 * 1024 + 1024);
            joined += piece;
            ++pieces;
        }
        // Asking again after the end gives an empty piece and does not throw.
        EXPECT_TRUE(stream.next().isEmpty());
        EXPECT_EQ(joined, expected) << c.bodyBytes << " " << c.offset << " " << c.fileBytes;
        // 100000 bytes from memory and 49152 from the file are 149152, which holds three full
        // slices, so at least four pieces are due.
        EXPECT_GE(pieces, 1 + int((c.bodyBytes + c.fileBytes) / 49152));
    }
    // Refused before anything is given, so a failure answer can still take its place.
    EXPECT_THROW(RelayResponseFrameStream(plain, {}, HttpFileBody{folder + QStringLiteral("/missing"), 0, 10, nullptr}), VireoError);
    // The range would end at 250010, past the 250001 bytes. The constructor itself throws, before
    // next() has been called.
    EXPECT_THROW(RelayResponseFrameStream(plain, {}, HttpFileBody{file, 250000, 10, nullptr}), VireoError);
}

TEST(RelayProtocol, AnAnswerWhoseFileEndsEarlyEndsAsAFailedAnswer)
{
    // The file shrinks after the head and the first slice are out: the frame still closes as
    // valid JSON, with the body cut where the file stopped and an "error" member.
    using namespace vireo::test;
    const QString file = makeTempDir(QStringLiteral("shrinks")) + QStringLiteral("/01 Big One.mp3");
    const QByteArray content = writePatternFile(file, 200000);
    TunnelRelayResponse response;
    response.requestId = QStringLiteral("t");
    response.status = 200;
    // The stream is built while the file still has its full 200000 bytes, so the length check in
    // the constructor passes.
    RelayResponseFrameStream stream(response, QByteArray("ab"), HttpFileBody{file, 0, content.size(), nullptr});
    QByteArray joined = stream.next();
    // The stream must not be finished yet, or shrinking the file afterwards would have no effect.
    ASSERT_FALSE(stream.atEnd());
    ASSERT_TRUE(QFile::resize(file, 60000));
    // Once a piece is out, no other answer can replace this one, so next() must not throw for the
    // shortened file. The catch turns such an exception into a failure with its message.
    try {
        while (!stream.atEnd())
            joined += stream.next();
    } catch (const VireoError& error) {
        FAIL() << "the stream gave up: " << error.description().toStdString();
    }

    // If the joined pieces are not valid JSON, the last 200 bytes are printed, as that is where
    // the closing would have gone astray.
    QJsonParseError error{};
    const QJsonObject frame = QJsonDocument::fromJson(joined, &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << joined.right(200).toStdString();
    EXPECT_EQ(frame.value(QStringLiteral("requestId")).toString(), QStringLiteral("t"));
    // The message names the file without its folder.
    EXPECT_EQ(frame.value(QStringLiteral("error")).toString(), QStringLiteral("The file \u201c01 Big One.mp3\u201d ended early."));
    const QByteArray body = QByteArray::fromBase64(frame.value(QStringLiteral("bodyBase64")).toString().toLatin1());
    // The prefix and everything left in the file would be 60002 bytes. Strictly fewer are
    // expected, so the short remainder at the cut is not delivered in full.
    EXPECT_LT(body.size(), 60000 + 2);
    // What did arrive must be the prefix and then the file from its start, without gaps or filler;
    // the 2 taken off is the length of "ab".
    EXPECT_TRUE(body == "ab" + content.left(body.size() - 2));
}
