/*
 * Sends the web requests of a lookup job so that identical ones share a single answer, and leaves
 * alone services that are resting or unreachable. serviceRequest is the way in: it goes through
 * LookupSession::get when there is a session and sends directly when there is none, and both ways
 * end in noted, which reports the outcome. get and sharedPicture follow one pattern: the first
 * asker puts its key in m_inFlight, later ones wait on RequestEnd and then look again. Whoever
 * inserted a key must remove it and emit requestEnded on each way out while the session lives, or
 * the waiters stay suspended. A session can vanish during an await, hence the checks of self.
 */
#include "LookupSession.h"

#include "metadata/RequestPacer.h"
#include "platform/Logging.h"
#include "platform/ServiceEndpoints.h"

#include <QPointer>
#include <QStringList>
#include <coroutine>

namespace vireo {

namespace {

// Awaits the end of the identical request under way, or the service turning unreachable.
struct RequestEnd {
    LookupSession* session;
    QString key;
    // The askers have just seen the key in flight and have not suspended since, so the end cannot
    // slip by before the connection is made.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const
    {
        // Resuming a coroutine handle twice is undefined behaviour, and a second queued call may
        // already be posted when the links are cut. The shared flag turns such a call into
        // nothing.
        auto resumed = std::make_shared<bool>(false);
        auto links = std::make_shared<QList<QMetaObject::Connection>>();
        auto resume = [handle, resumed, links] {
            if (*resumed)
                return;
            *resumed = true;
            for (const auto& link : *links)
                QObject::disconnect(link);
            handle.resume();
        };
        // The slot works on copies because the awaiter is a local of the waiting coroutine and may
        // be destroyed while handle.resume() runs.
        const QString wanted = key;
        // Queued, so a waiter resumes from the event loop and not inside the emit of the coroutine
        // that ended the request.
        links->append(QObject::connect(
            session, &LookupSession::requestEnded, session,
            [wanted, resume](const QString& ended) {
                if (ended == wanted)
                    resume();
            },
            Qt::QueuedConnection));
    }
    void await_resume() const noexcept {}
};

// The unreachable mark makes noted skip both the backoff and the session's list of failed
// services.
HttpResult unreachableResult(const QString& service)
{
    HttpResult result;
    result.outcome = HttpResult::Outcome::TransportFailure;
    result.unreachable = true;
    result.failure = QStringLiteral("%1 cannot be reached").arg(service);
    return result;
}

} // namespace

// The resting mark keeps noted from reporting a new failure to the backoff for a request that was
// never sent.
HttpResult restingResult(const QString& service)
{
    HttpResult result;
    result.outcome = HttpResult::Outcome::TransportFailure;
    result.failure = QStringLiteral("%1 asked to be left alone for a while").arg(service);
    result.resting = true;
    return result;
}

LookupSession::LookupSession(QString jobName, QObject* parent) : QObject(parent), m_jobName(std::move(jobName)) {}

LookupSession::~LookupSession() = default;

QCoro::Task<HttpResult> LookupSession::get(QString service, QNetworkAccessManager* network, QUrl url,
                                           QList<RawHeader> headers, int timeoutMs, CancelTokenPtr cancel,
                                           RequestPacer* pacer, qint64 maxBodyBytes)
{
    QPointer<LookupSession> self(this);
    // Headers, timeout and size limit are not part of the key: a second request for the same
    // address gets the answer to the first, whatever its own values are.
    const QString key = service + QLatin1Char(' ') + url.toString(QUrl::FullyEncoded);
    // Each wake-up starts again from the top, because things may have changed. If A's request
    // fails while B and C wait, both wake: B finds no answer and sends its own, and C finds the
    // key in flight again and waits for B.
    for (;;) {
        if (!self || m_unreachable.contains(service))
            co_return unreachableResult(service);
        // Tested before the kept answers, so while a service rests even an address already
        // answered gives the resting result.
        if (serviceBackoff().restLeft(service).count() > 0)
            co_return restingResult(service);
        if (const auto found = m_answers.constFind(key); found != m_answers.cend()) {
            ++m_shared[service];
            co_return *found;
        }
        if (!m_inFlight.contains(key))
            break;
        // The same request is under way: its answer is shared. When it ends without one (it
        // was cancelled or timed out), this request is sent after all.
        RequestEnd ended{this, key}; // a local: GCC 12 destroys a temporary awaiter twice
        co_await ended;
        // Returns without touching m_inFlight, since a waiter never owned the key.
        if (isCancelled(cancel)) {
            HttpResult cancelled;
            cancelled.outcome = HttpResult::Outcome::TransportFailure;
            cancelled.failure = QStringLiteral("the request was cancelled");
            co_return cancelled;
        }
    }

    // Nothing suspends between the test of m_inFlight and this insert, so two askers cannot both
    // claim the key.
    m_inFlight.insert(key);
    // A request that has no valid address, no network or a cancelled token takes no turn from the
    // pacer.
    if (pacer && url.isValid() && network && !isCancelled(cancel)) {
        // A service found unreachable meanwhile ends the wait for the turn at once.
        auto waiting = std::make_shared<CancelToken>();
        // The waiting token is cancelled by the caller or by the service turning unreachable. The
        // caller's own token is not used for the second case, as cancelling it would end the whole
        // lookup.
        QMetaObject::Connection fromCaller;
        if (cancel)
            fromCaller = connect(cancel.get(), &CancelToken::cancelled, waiting.get(), &CancelToken::cancel);
        const QMetaObject::Connection fromService =
            connect(this, &LookupSession::serviceUnreachable, waiting.get(), [waiting, service](const QString& s) {
                if (s == service)
                    waiting->cancel();
            });
        auto turn = pacer->waitForTurn(waiting);
        co_await std::move(turn);
        // Left connected, the lambda would hold the waiting token for as long as the session
        // lives, one for each paced request.
        QObject::disconnect(fromCaller);
        QObject::disconnect(fromService);
        if (!self)
            co_return unreachableResult(service);
        // The wait for the turn let other requests run, so both conditions are tested anew. These
        // early exits release the key and wake its waiters just as the normal end does.
        if (m_unreachable.contains(service)) {
            m_inFlight.remove(key);
            emit requestEnded(key);
            co_return unreachableResult(service);
        }
        // The service asked for a rest while this request waited for its turn.
        if (serviceBackoff().restLeft(service).count() > 0) {
            m_inFlight.remove(key);
            emit requestEnded(key);
            co_return restingResult(service);
        }
    }
    // Counted as it goes out: a job stopped before the answer has still asked.
    if (url.isValid() && network && !isCancelled(cancel))
        ++m_sent[service];
    auto request = sendGet(network, url, headers, timeoutMs, cancel, maxBodyBytes);
    const HttpResult answer = co_await std::move(request);
    // Without a session the caller still gets its answer, but there is nowhere left to keep it.
    if (!self)
        co_return answer;
    m_inFlight.remove(key);
    // A failed answer is no answer to share: asked again later, the service may well know. A
    // download larger than a service answer (a picture) is shared by what it was stored as
    // (sharedPicture), so its bytes are not kept here.
    if (answer.isResponse() && !answer.isServiceFailure() && maxBodyBytes <= kServiceAnswerLimit) {
        m_answers.insert(key, answer);
        // The key cannot be in the list yet, because a kept answer would have been returned above;
        // so each key stands here once.
        m_answerOrder.append(key);
        m_answerBytes += answer.body.size();
        // The oldest answers go first, and the newest stays even if it alone exceeds the limit.
        // With a limit of 10, answers of 4, 5 and 6 bytes make 15; dropping the first leaves 11,
        // dropping the second leaves 6.
        while (m_answerBytes > kKeptAnswerBytes && m_answerOrder.size() > 1) {
            m_answerBytes -= m_answers.take(m_answerOrder.takeFirst()).body.size();
        }
    } else if (answer.unreachable && !m_unreachable.contains(service)) {
        // Several requests to one service may fail side by side; the test above lets only the
        // first of them log and signal.
        m_unreachable.insert(service);
        qCWarning(lcLibrary).noquote() << QStringLiteral("%1 cannot be reached (%2); no more requests to it in %3")
                                               .arg(service, answer.failure,
                                                    m_jobName.isEmpty() ? QStringLiteral("this job") : m_jobName);
        // Requests to this service that still wait for a turn give up at once through their
        // waiting token.
        emit serviceUnreachable(service);
    }
    emit requestEnded(key);
    co_return answer;
}

QCoro::Task<std::optional<QString>> LookupSession::sharedPicture(QUrl url, PictureDownload download,
                                                                 CancelTokenPtr cancel)
{
    QPointer<LookupSession> self(this);
    // m_inFlight is shared with get, so the prefix keeps this key apart from that of a request for
    // the same address. A download that goes through get would otherwise wait for itself.
    const QString key = QStringLiteral("picture ") + url.toString(QUrl::FullyEncoded);
    for (;;) {
        if (!self)
            co_return std::nullopt;
        if (const auto found = m_pictures.constFind(key); found != m_pictures.cend()) {
            ++m_sharedPictures;
            co_return *found;
        }
        if (!m_inFlight.contains(key))
            break;
        RequestEnd ended{this, key}; // a local: GCC 12 destroys a temporary awaiter twice
        co_await ended;
        if (isCancelled(cancel))
            co_return std::nullopt;
    }
    m_inFlight.insert(key);
    // The download callable is a by-value parameter kept in this coroutine's frame, so whatever it
    // captured lives until the fetch has ended.
    auto fetch = download();
    const std::optional<QString> picture = co_await std::move(fetch);
    if (!self)
        co_return picture;
    m_inFlight.remove(key);
    // Only a success is kept; after a failure the next waiter to wake finds nothing and downloads
    // the picture itself.
    if (picture)
        m_pictures.insert(key, *picture);
    emit requestEnded(key);
    co_return picture;
}

// Reading empties the list, so a failure is handed out once. Sorting makes the result independent
// of the container's order.
QStringList LookupSession::takeFailedServices()
{
    QStringList services(m_failed.cbegin(), m_failed.cend());
    services.sort();
    m_failed.clear();
    return services;
}

namespace {

HttpResult noted(const LookupSessionPtr& lookups, const QString& service, HttpResult answer, const CancelTokenPtr& cancel)
{
    // A resting service is recorded in the session but not reported to the backoff again; an
    // unreachable one only marks the lookup incomplete. An answer that fits none of the three
    // branches passes through with nothing recorded.
    if (answer.isServiceFailure()) {
        noteIncomplete(cancel);
        if (!answer.resting && !answer.unreachable)
            serviceBackoff().failed(service, answer.retryAfterSeconds);
        if (lookups && !answer.unreachable)
            lookups->noteServiceFailed(service);
    } else if (answer.unusableAnswer) {
        noteIncomplete(cancel); // looked up again by a later job; the service needs no rest
    } else if (answer.isSuccess()) {
        serviceBackoff().succeeded(service);
    }
    return answer;
}

} // namespace

QCoro::Task<HttpResult> serviceRequest(LookupSessionPtr lookups, QString service, QNetworkAccessManager* network,
                                       QUrl url, QList<RawHeader> headers, int timeoutMs, CancelTokenPtr cancel,
                                       RequestPacer* pacer, qint64 maxBodyBytes)
{
    // The shared pointer sits in this coroutine's frame, so the session outlives the request it is
    // asked for here.
    if (lookups) {
        auto shared = lookups->get(service, network, url, headers, timeoutMs, cancel, pacer, maxBodyBytes);
        const HttpResult answer = co_await std::move(shared);
        co_return noted(lookups, service, answer, cancel);
    }
    if (url.isValid() && serviceBackoff().restLeft(service).count() > 0)
        co_return noted(lookups, service, restingResult(service), cancel);
    if (pacer && url.isValid() && network && !isCancelled(cancel)) {
        auto turn = pacer->waitForTurn(cancel);
        co_await std::move(turn);
        // A rest may have begun during the wait. A cancelled caller is let through to sendGet, so
        // its result is not reported as a resting service.
        if (serviceBackoff().restLeft(service).count() > 0 && !isCancelled(cancel))
            co_return noted(lookups, service, restingResult(service), cancel);
    }
    auto request = sendGet(network, url, headers, timeoutMs, cancel, maxBodyBytes);
    const HttpResult answer = co_await std::move(request);
    co_return noted(lookups, service, answer, cancel);
}

QString pictureService(const QUrl& url)
{
    const QUrl archive(ServiceEndpoints::current().coverArtArchive);
    // The port is compared too, so another server on the same host is not taken for the archive.
    // The name returned is the one that rests and request counts are kept under.
    if (url.host() == archive.host() && url.port() == archive.port())
        return QStringLiteral("Cover Art Archive");
    return url.host();
}

QString LookupSession::summary() const
{
    QStringList services;
    for (auto it = m_sent.cbegin(); it != m_sent.cend(); ++it)
        services << it.key();
    for (auto it = m_shared.cbegin(); it != m_shared.cend(); ++it) {
        if (!services.contains(it.key()))
            services << it.key();
    }
    if (services.isEmpty())
        return QStringLiteral("no web requests");
    services.sort();
    QStringList parts;
    for (const QString& s : services) {
        // Gives for example "Discogs 3 sent (1 shared), MusicBrainz 2 sent (unreachable)". Shared
        // pictures have a counter of their own and do not appear here.
        QString part = QStringLiteral("%1 %2 sent").arg(s).arg(m_sent.value(s));
        if (const int shared = m_shared.value(s))
            part += QStringLiteral(" (%1 shared)").arg(shared);
        if (m_unreachable.contains(s))
            part += QStringLiteral(" (unreachable)");
        parts << part;
    }
    return parts.join(QStringLiteral(", "));
}

} // namespace vireo
