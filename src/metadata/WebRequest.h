#pragma once
#include "metadata/CancelToken.h"

#include <QByteArray>
#include <QDateTime>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <optional>

class QNetworkAccessManager;

namespace vireo {

// One query item. A value taken from outside text is percent-encoded completely (a "+" in a
// title reaches the service as "%2B", not as a space); a literal value is sent as written.
// An absent value is sent as the bare name, without "=".
struct QueryItem {
    QString name;
    std::optional<QString> value;
    bool literal = false;

    static QueryItem text(const QString& name, const QString& value) { return {name, value, false}; }
    static QueryItem fixed(const QString& name, const QString& value) { return {name, value, true}; }
    static QueryItem bare(const QString& name) { return {name, std::nullopt, false}; }
};

// The encoded query text of the items, in order.
QString encodeQuery(const QList<QueryItem>& items);

// base ("scheme://host[:port]") + path + "?" + query; an invalid URL when they do not form one.
QUrl buildServiceUrl(const QString& base, const QString& path, const QList<QueryItem>& items = {});

// "Vireo/1.0 (<contact>)": every request except the Discogs search.
QByteArray standardUserAgent();
// "Vireo/1.0 +<contact>": the Discogs search only.
QByteArray discogsUserAgent();

using RawHeader = QPair<QByteArray, QByteArray>;

struct HttpResult {
    enum class Outcome {
        NoAddress,          // no valid address; nothing was sent
        TransportFailure,   // no HTTP response (connection, time-out, cancellation)
        Response,           // an HTTP response with a status code
    };
    Outcome outcome = Outcome::NoAddress;
    QString failure;        // why there is no response (transport failures), for messages
    int status = 0;
    QByteArray body;
    QByteArray contentType;
    bool unreachable = false; // the host could not be resolved or refused the connection
    bool cancelled = false;   // this side gave up on it (its token was cancelled): not the service's doing
    bool resting = false;     // not sent: the service asked to be left alone for a while
    // The answer itself was unusable (larger than taken, or broken off): this request failed,
    // the service did not; asked again at once it would most likely answer the same.
    bool unusableAnswer = false;
    // The answer's Retry-After, in seconds from when it came (a date is turned into seconds).
    std::optional<qint64> retryAfterSeconds;

    bool isResponse() const { return outcome == Outcome::Response; }
    bool isSuccess() const { return isResponse() && status >= 200 && status <= 299; }
    // The service did not answer the question: busy (429), failing (5xx), too slow, out of reach
    // or cut off. Says nothing of what it knows: asked later, it may well answer.
    bool isServiceFailure() const
    {
        if (outcome == Outcome::TransportFailure)
            return !cancelled && !unusableAnswer;
        return isResponse() && (status == 429 || status >= 500);
    }
};

// Seconds a Retry-After value asks for (delay seconds, or an HTTP date in any of its three
// forms, counted from now); none when unreadable. Digits too many for a number give the largest.
std::optional<qint64> parseRetryAfter(const QByteArray& value);
std::optional<qint64> parseRetryAfter(const QByteArray& value, const QDateTime& now);
// An HTTP date (IMF-fixdate, RFC 850 or asctime form) in UTC; none when it is not one.
std::optional<QDateTime> parseHttpDate(const QByteArray& value);

// Largest answers taken: a picture, and a web service's answer. A larger one is a failed request,
// stopped as soon as its announced length or the bytes received pass the limit.
constexpr qint64 kImageBodyLimit = 20 * 1024 * 1024;
constexpr qint64 kServiceAnswerLimit = 5 * 1024 * 1024;
// Added to a request's time-out to give its overall deadline.
constexpr int kRequestDeadlineMarginMs = 2000;

// One GET, sent once without retry, whole body in memory (at most maxBodyBytes). The time-out is
// the longest pause in the transfer, and the whole exchange must end within the time-out plus
// kRequestDeadlineMarginMs. A reply that breaks off (fewer bytes than announced, a connection
// error after the status line) is a transport failure, never a response. A cancelled token aborts
// it (a transport failure); one already cancelled sends nothing. Never throws.
QCoro::Task<HttpResult> sendGet(QNetworkAccessManager* session, QUrl url, QList<RawHeader> headers, int timeoutMs,
                                CancelTokenPtr cancel = {}, qint64 maxBodyBytes = kServiceAnswerLimit);

// A network access manager for the calling thread, parented to the application on the main
// thread. The services use it when they are given none.
QNetworkAccessManager* sharedNetworkSession();

} // namespace vireo
