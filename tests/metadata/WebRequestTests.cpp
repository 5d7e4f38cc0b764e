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
}

} // namespace
