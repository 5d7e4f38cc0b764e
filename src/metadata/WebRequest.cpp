#include "WebRequest.h"

#include "platform/ServiceEndpoints.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QDateTime>
#include <QRegularExpression>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <memory>

namespace vireo {

QString encodeQuery(const QList<QueryItem>& items)
{
    QString query;
    for (const QueryItem& item : items) {
        if (!query.isEmpty())
            query += QLatin1Char('&');
        query += QString::fromLatin1(QUrl::toPercentEncoding(item.name));
        if (!item.value)
            continue;
        query += QLatin1Char('=');
        query += item.literal ? *item.value : QString::fromLatin1(QUrl::toPercentEncoding(*item.value));
    }
    return query;
}

QUrl buildServiceUrl(const QString& base, const QString& path, const QList<QueryItem>& items)
{
    QString text = base + path;
    if (!items.isEmpty())
        text += QLatin1Char('?') + encodeQuery(items);
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        return QUrl();
    return url;
}

QByteArray standardUserAgent()
{
    return "Vireo/1.0 (" + ServiceEndpoints::current().contactURL.toUtf8() + ")";
}

QByteArray discogsUserAgent()
{
    return "Vireo/1.0 +" + ServiceEndpoints::current().contactURL.toUtf8();
}

namespace {
constexpr qint64 kReadChunkBytes = 256 * 1024;

// Errors that only mirror the HTTP status of a complete answer (4xx and 5xx); every other error
// means the answer did not arrive whole.
bool isStatusOnlyError(QNetworkReply::NetworkError error)
{
    return (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError)
        || (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
}

HttpResult transportFailure(QString why)
{
    HttpResult result;
    result.outcome = HttpResult::Outcome::TransportFailure;
    result.failure = std::move(why);
    return result;
}
} // namespace

std::optional<QDateTime> parseHttpDate(const QByteArray& value)
{
    // IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", and the obsolete forms a recipient still takes:
    // RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT" and asctime "Sun Nov  6 08:49:37 1994".
    static const QRegularExpression imf(
        QStringLiteral(R"(^[A-Za-z]{3}, (\d{2}) ([A-Za-z]{3}) (\d{4}) (\d{2}):(\d{2}):(\d{2}) GMT$)"));
    static const QRegularExpression rfc850(
        QStringLiteral(R"(^[A-Za-z]{6,9}, (\d{2})-([A-Za-z]{3})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) GMT$)"));
    static const QRegularExpression asctime(
        QStringLiteral(R"(^[A-Za-z]{3} ([A-Za-z]{3}) +(\d{1,2}) (\d{2}):(\d{2}):(\d{2}) (\d{4})$)"));
    static const QStringList months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QString text = QString::fromLatin1(value.trimmed());
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    QRegularExpressionMatch m;
    if ((m = imf.match(text)).hasMatch()) {
        day = m.captured(1).toInt();
        month = months.indexOf(m.captured(2)) + 1;
        year = m.captured(3).toInt();
        hour = m.captured(4).toInt();
        minute = m.captured(5).toInt();
        second = m.captured(6).toInt();
    } else if ((m = rfc850.match(text)).hasMatch()) {
        day = m.captured(1).toInt();
        month = months.indexOf(m.captured(2)) + 1;
        // A two-digit year more than 50 years ahead is one of the past century.
        year = 2000 + m.captured(3).toInt();
        if (year > QDateTime::currentDateTimeUtc().date().year() + 50)
            year -= 100;
        hour = m.captured(4).toInt();
        minute = m.captured(5).toInt();
        second = m.captured(6).toInt();
    } else if ((m = asctime.match(text)).hasMatch()) {
        month = months.indexOf(m.captured(1)) + 1;
        day = m.captured(2).toInt();
        hour = m.captured(3).toInt();
        minute = m.captured(4).toInt();
        second = m.captured(5).toInt();
        year = m.captured(6).toInt();
    } else {
        return std::nullopt;
    }
    const QDate date(year, month, day);
    const QTime time(hour, minute, second == 60 ? 59 : second);
    if (month < 1 || !date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, Qt::UTC);
}

std::optional<qint64> parseRetryAfter(const QByteArray& value, const QDateTime& now)
{
    const QByteArray text = value.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    if (std::all_of(text.cbegin(), text.cend(), [](char c) { return c >= '0' && c <= '9'; })) {
        bool number = false;
        const qint64 seconds = text.toLongLong(&number);
        // Too many digits for a number is a very long wait all the same (the rest caps it).
        return number ? seconds : std::numeric_limits<qint64>::max();
    }
    const std::optional<QDateTime> when = parseHttpDate(text);
    if (!when)
        return std::nullopt;
    return std::max<qint64>(0, now.secsTo(*when));
}

std::optional<qint64> parseRetryAfter(const QByteArray& value)
{
    return parseRetryAfter(value, QDateTime::currentDateTimeUtc());
}

QCoro::Task<HttpResult> sendGet(QNetworkAccessManager* session, QUrl url, QList<RawHeader> headers, int timeoutMs,
                                CancelTokenPtr cancel, qint64 maxBodyBytes)
{
    HttpResult result;
    if (!url.isValid() || url.isEmpty()) {
        result.outcome = HttpResult::Outcome::NoAddress;
        co_return result;
    }
    result.outcome = HttpResult::Outcome::TransportFailure;
    if (!session || isCancelled(cancel)) {
        result.failure = QStringLiteral("the request was cancelled");
        result.cancelled = true;
        co_return result;
    }

    QNetworkRequest request(url);
    request.setTransferTimeout(timeoutMs);
    for (const RawHeader& header : headers)
        request.setRawHeader(header.first, header.second);

    QPointer<QNetworkReply> reply = session->get(request);
    QMetaObject::Connection abortConnection;
    if (cancel)
        abortConnection = QObject::connect(cancel.get(), &CancelToken::cancelled, reply.data(), [reply] {
            if (reply)
                reply->abort();
        });
    // Why this side gave up, when it did; shared with the handlers below (owned by the reply).
    auto stopped = std::make_shared<QString>();
    auto oversized = std::make_shared<bool>(false);
    QNetworkReply* pending = reply.data();
    auto stop = [pending, stopped](const QString& why) {
        if (stopped->isEmpty())
            *stopped = why;
        pending->abort();
    };
    auto tooLarge = [maxBodyBytes, stop, stopped, oversized](qint64 size) {
        if (size <= maxBodyBytes)
            return;
        *oversized = *oversized || stopped->isEmpty();
        stop(QStringLiteral("the answer is larger than %1 bytes").arg(maxBodyBytes));
    };
    QObject::connect(pending, &QNetworkReply::metaDataChanged, pending, [pending, tooLarge] {
        const QVariant length = pending->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid())
            tooLarge(length.toLongLong());
    });
    // The body is taken out as it comes, and the reply holds little more: a small read buffer
    // makes the network stop reading while this side is busy, instead of piling up the answer.
    auto body = std::make_shared<QByteArray>();
    pending->setReadBufferSize(kReadChunkBytes);
    QObject::connect(pending, &QNetworkReply::readyRead, pending, [pending, body, tooLarge] {
        body->append(pending->readAll());
        tooLarge(body->size());
    });
    // The transfer time-out only measures silence: a host sending a byte now and then would hold
    // the request for ever without an overall deadline.
    auto* deadline = new QTimer(pending);
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, pending, [stop] { stop(QStringLiteral("the request took too long")); });
    deadline->start(timeoutMs + kRequestDeadlineMarginMs);

    co_await pending;
    QObject::disconnect(abortConnection);
    result.cancelled = isCancelled(cancel);
    if (!reply)
        co_return result;
    deadline->stop();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    if (stopped->isEmpty() && status.isValid() && (error == QNetworkReply::NoError || isStatusOnlyError(error))) {
        result.outcome = HttpResult::Outcome::Response;
        result.status = status.toInt();
        body->append(reply->readAll());
        result.body = *body;
        result.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString().toUtf8();
        result.retryAfterSeconds = parseRetryAfter(reply->rawHeader("Retry-After"));
        // A reply that broke off may still report only its status (a 404 cut short, say): an
        // uncompressed body shorter than its announced length is not an answer.
        const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
        const bool plain = reply->rawHeader("Content-Encoding").isEmpty()
            || reply->rawHeader("Content-Encoding").compare("identity", Qt::CaseInsensitive) == 0;
        if (plain && announced.isValid() && result.body.size() < announced.toLongLong()) {
            result = transportFailure(QStringLiteral("the answer broke off"));
            result.unusableAnswer = true;
        } else if (result.body.size() > maxBodyBytes) {
            // A body that was sent compressed can only be measured once unpacked.
            result = transportFailure(QStringLiteral("the answer is larger than %1 bytes").arg(maxBodyBytes));
            result.unusableAnswer = true;
        }
    } else {
        result.failure = stopped->isEmpty() ? reply->errorString() : *stopped;
        // An answer begun and then cut off is that answer's fault; a connection closed before any
        // answer is the service's.
        result.unusableAnswer = *oversized
            || (stopped->isEmpty() && status.isValid() && error == QNetworkReply::RemoteHostClosedError);
        result.unreachable = stopped->isEmpty()
            && (error == QNetworkReply::HostNotFoundError || error == QNetworkReply::ConnectionRefusedError);
    }
    reply->deleteLater();
    co_return result;
}

QNetworkAccessManager* sharedNetworkSession()
{
    thread_local QPointer<QNetworkAccessManager> session;
    if (!session) {
        auto* app = QCoreApplication::instance();
        const bool mainThread = app && QThread::currentThread() == app->thread();
        session = new QNetworkAccessManager(mainThread ? app : nullptr);
    }
    return session;
}

} // namespace vireo
