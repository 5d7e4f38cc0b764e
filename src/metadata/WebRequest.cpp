#include "WebRequest.h"

#include "platform/ServiceEndpoints.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QThread>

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

QCoro::Task<HttpResult> sendGet(QNetworkAccessManager* session, QUrl url, QList<RawHeader> headers, int timeoutMs,
                                CancelTokenPtr cancel)
{
    HttpResult result;
    if (!url.isValid() || url.isEmpty()) {
        result.outcome = HttpResult::Outcome::NoAddress;
        co_return result;
    }
    result.outcome = HttpResult::Outcome::TransportFailure;
    if (!session || isCancelled(cancel))
        co_return result;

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
    QNetworkReply* pending = reply.data();
    co_await pending;
    QObject::disconnect(abortConnection);
    if (!reply)
        co_return result;

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && reply->error() != QNetworkReply::OperationCanceledError
        && reply->error() != QNetworkReply::TimeoutError) {
        result.outcome = HttpResult::Outcome::Response;
        result.status = status.toInt();
        result.body = reply->readAll();
        result.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString().toUtf8();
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
