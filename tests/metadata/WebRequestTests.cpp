#include "MetadataTestSupport.h"

#include "metadata/WebRequest.h"

using namespace vireo;
using namespace vireo::test;

namespace {

class WebRequestTest : public WebServiceTest {
protected:
    HttpResult get(const QString& path, int timeoutMs = 10000, qint64 limit = kServiceAnswerLimit)
    {
        return QCoro::waitFor(sendGet(&session, QUrl(server.baseUrl() + path), {}, timeoutMs, {}, limit));
    }
};

FakeResponse generated(qint64 bytes, bool announced)
{
    FakeResponse response = FakeResponse::bytes({}, "application/json");
    response.generatedBytes = bytes;
    response.announceLength = announced;
    return response;
}

TEST_F(WebRequestTest, AnswersThatBreakOffOrGrowTooLargeAreTransportFailures)
{
    FakeResponse truncated = FakeResponse::bytes(pngBytes(QByteArray(2000, 'p')), "image/png");
    truncated.truncateAfter = 100;
    server.route("/truncated", truncated);
    FakeResponse truncatedError = FakeResponse::json(QByteArray(2000, ' ') + "{}", 404);
    truncatedError.truncateAfter = 10;
    server.route("/truncated-404", truncatedError);
    server.route("/missing", FakeResponse::json(R"({"error":"no"})", 404));
    server.route("/fits", generated(kServiceAnswerLimit, true));
    server.route("/announced-too-large", generated(kServiceAnswerLimit + 1, true));
    // Far larger than any limit, and without a length: only counting the bytes can stop these.
    const qint64 endless = qint64(1024) * 1024 * 1024;
    server.route("/unannounced-too-large", generated(endless, false));
    server.route("/image-too-large", generated(endless, false));

    const struct {
        const char* path;
        qint64 limit;
        HttpResult::Outcome outcome;
        int status;
    } cases[] = {
        {"/truncated", kServiceAnswerLimit, HttpResult::Outcome::TransportFailure, 0},
        {"/truncated-404", kServiceAnswerLimit, HttpResult::Outcome::TransportFailure, 0},
        {"/missing", kServiceAnswerLimit, HttpResult::Outcome::Response, 404},
        {"/fits", kServiceAnswerLimit, HttpResult::Outcome::Response, 200},
        {"/announced-too-large", kServiceAnswerLimit, HttpResult::Outcome::TransportFailure, 0},
        {"/unannounced-too-large", kServiceAnswerLimit, HttpResult::Outcome::TransportFailure, 0},
        {"/image-too-large", kImageBodyLimit, HttpResult::Outcome::TransportFailure, 0},
    };
    for (const auto& c : cases) {
        server.clearRequests();
        const HttpResult result = get(c.path, 10000, c.limit);
        EXPECT_EQ(result.outcome, c.outcome) << c.path;
        EXPECT_EQ(result.status, c.status) << c.path;
        if (c.outcome == HttpResult::Outcome::Response)
            continue;
        EXPECT_TRUE(result.body.isEmpty()) << c.path;
        EXPECT_FALSE(result.failure.isEmpty()) << c.path;
        // That request failed, not the service: it is not made to rest for it.
        EXPECT_TRUE(result.unusableAnswer) << c.path;
        EXPECT_FALSE(result.isServiceFailure()) << c.path;
        // Reading stopped early: far less than the whole answer left the server. How far past the
        // limit it got depends on how busy the machine keeps Qt's network thread.
        EXPECT_LT(server.bodyBytesSent(0), endless / 2) << c.path;
    }
    EXPECT_EQ(get("/fits").body.size(), kServiceAnswerLimit);
}

TEST_F(WebRequestTest, AHostThatTricklesIsStoppedAtTheOverallDeadline)
{
    // One byte every 150 ms never leaves the connection silent for the 400 ms time-out, and the
    // whole answer would take 9 s: the deadline (time-out plus margin) ends it first.
    FakeResponse trickle = FakeResponse::json(QByteArray(60, ' ') + "{}");
    trickle.trickleMs = 150;
    server.route("/trickle", trickle);
    const HttpResult result = get("/trickle", 400);
    EXPECT_EQ(result.outcome, HttpResult::Outcome::TransportFailure);
    EXPECT_TRUE(result.body.isEmpty());
    EXPECT_LT(server.bodyBytesSent(0), 62);
    EXPECT_TRUE(result.isServiceFailure()); // a slow service, asked again after a rest

}

} // namespace

namespace {

// Retry-After in both forms (delay seconds, or an HTTP date in any of its three forms) sets the
// service's rest: never shorter than the rest the app would take anyway, at most an hour, and
// without overflow for a number too large.
TEST(RetryAfterTest, EitherFormSetsTheRestNeverShorterThanOursAndAtMostAnHour)
{
    using std::chrono::seconds;
    const QDateTime now(QDate(2026, 12, 14), QTime(17, 42, 10), Qt::UTC);
    const struct {
        const char* value;
        int earlierFailures; // failures in a row before this one
        seconds rest;
    } cases[] = {
        {"120", 0, seconds(120)},
        {" 30 ", 0, seconds(30)},
        {"Mon, 14 Dec 2026 17:43:10 GMT", 0, seconds(60)},       // IMF-fixdate
        {"Monday, 14-Dec-26 17:43:10 GMT", 0, seconds(60)},      // RFC 850
        {"Mon Dec 14 17:43:10 2026", 0, seconds(60)},            // asctime
        {"Mon Dec  4 17:43:10 2027", 0, seconds(3600)},          // asctime, one-digit day
        {"Mon, 14 Dec 2026 17:42:00 GMT", 0, seconds(5)},        // already past: our first rest
        {"0", 0, seconds(5)},
        {"1", 2, seconds(10)},                                   // our third failure rests longer
        {"7200", 0, seconds(3600)},
        {"9223372036854775807", 0, seconds(3600)},
        {"99999999999999999999999", 0, seconds(3600)},
        {"Tue, 15 Dec 2026 17:42:10 GMT", 0, seconds(3600)},
        // Unreadable: as if none was given (a first failure has no rest of its own).
        {"soon", 0, seconds(0)},
        {"-5", 0, seconds(0)},
        {"Mon, 32 Dec 2026 17:43:10 GMT", 0, seconds(0)},
        {"Mon, 14 Dec 2026 17:43:10 CET", 0, seconds(0)},
        {"", 1, seconds(5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ServiceBackoff backoff;
        for (int i = 0; i < c.earlierFailures; ++i)
            backoff.failed(QStringLiteral("s"), std::nullopt);
        const std::optional<qint64> asked = parseRetryAfter(QByteArray(c.value), now);
        EXPECT_EQ(backoff.failed(QStringLiteral("s"), asked), c.rest);
    }
    EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), QDateTime(QDate(1994, 11, 6), QTime(8, 49, 37), Qt::UTC));
    EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994"), QDateTime(QDate(1994, 11, 6), QTime(8, 49, 37), Qt::UTC));
}

// The answer's Retry-After date reaches the rest.
TEST_F(WebRequestTest, ARetryAfterDateIsReadFromTheAnswer)
{
    FakeResponse busy = FakeResponse::statusOnly(429);
    const QDateTime later = QDateTime::currentDateTimeUtc().addSecs(600);
    busy.headers << HeaderPair("Retry-After", QLocale::c().toString(later, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'")).toLatin1());
    server.route("/busy", busy);
    const HttpResult result = get("/busy");
    ASSERT_TRUE(result.retryAfterSeconds.has_value());
    EXPECT_GT(*result.retryAfterSeconds, 500);
    EXPECT_LE(*result.retryAfterSeconds, 600);
}

} // namespace
