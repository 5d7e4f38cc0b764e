// Cloud source registration and the relay tunnel of LocalHTTPServerService.
#include "server/LocalHTTPServerService.h"

#include "platform/Errors.h"
#include "platform/Logging.h"
#include "platform/ThreadLatency.h"
#include "platform/UserDefaults.h"
#include "server/HttpRequestParser.h"
#include "server/RelayTunnelSocket.h"

#include <QCoroFuture>
#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSysInfo>
#include <QPromise>
#include <QThread>
#include <QTimer>

namespace vireo {

namespace {
constexpr int kRegistrationTimeoutMs = 8000;
constexpr int kTunnelHandshakeTimeoutMs = 10000;
// A tunnel that served this long before it failed was really up: its failure is news again.
constexpr qint64 kTunnelStoodMs = 60 * 1000;
const QString kInsecureRelay = QStringLiteral("the relay address must use https (plain http only to this machine)");

const QString kAnswerTooLarge = QStringLiteral("answer too large to relay (over 256 MB); ask for a byte range");
const QString kInvalidRelayRequest = QStringLiteral("invalid relay request");
const QString kRelayBusy = QStringLiteral("too many relayed requests waiting");
// The name tokenless pairing attempts wait under (no token has a space).
const QString kRelayedPairingClient = QStringLiteral(" pairing");

template <typename Built>
bool isPairingAttempt(const Built& built)
{
    const auto* request = std::get_if<HttpRequest>(&built);
    return request && request->path == QLatin1String("/pair");
}
// Refusals on their way to the relay at once; see sendTunnelRefusal.
constexpr int kMostRefusalsUnsent = 4096;

// Sends the answer on the tunnel's thread, where its frame text is made piece by piece as the
// socket drains; resolves once the last frame was handed to the socket: with nothing, or with
// why it was not. A file that cannot be opened gives a failure answer instead.
QCoro::Task<std::optional<TunnelFailure>> sendOnTunnelThread(RelayTunnelSocket* socket, TunnelRelayResponse response,
                                                             std::optional<HttpFileBody> file)
{
    struct Outcome {
        std::optional<TunnelFailure> failure;
        QPromise<void> done;
    };
    auto outcome = std::make_shared<Outcome>();
    QFuture<void> sent = outcome->done.future();
    outcome->done.start();
    // Should the socket go first, the promise is dropped unfinished and the wait still ends.
    QMetaObject::invokeMethod(socket, [socket, outcome, response = std::move(response), file = std::move(file)]() mutable {
        std::unique_ptr<RelayResponseFrameStream> stream;
        try {
            QByteArray body = std::exchange(response.body, QByteArray());
            stream = std::make_unique<RelayResponseFrameStream>(response, std::move(body), file);
        } catch (...) {
            const TunnelRelayResponse failure = TunnelRelayResponse::failure(
                response.requestId, 502, describeException(std::current_exception()));
            stream = std::make_unique<RelayResponseFrameStream>(failure, failure.body, std::nullopt);
        }
        socket->sendText(std::move(stream), [outcome](std::optional<TunnelFailure> failure) {
            outcome->failure = std::move(failure);
            outcome->done.finish();
        });
    });
    co_await sent;
    co_return outcome->failure;
}

QString sourceName()
{
    const QString name = QSysInfo::machineHostName().trimmed();
    return name.isEmpty() ? QStringLiteral("Vireo Desktop") : name;
}
} // namespace

QCoro::Task<void> registerCloudSource(QNetworkAccessManager* network, QString base, QString ownerSecret,
                                      CloudSourceRegisterPayload payload)
{
    const QUrl baseURL(base, QUrl::StrictMode);
    if (!baseURL.isValid() || baseURL.host().isEmpty())
        throw VireoError(QStringLiteral("The relay address \"%1\" is not a valid URL.").arg(base));
    // The owner secret, code and token never travel in the clear to another machine.
    if (!isAllowedRelayBase(baseURL))
        throw VireoError(kInsecureRelay);

    QNetworkRequest request(registrationURL(baseURL));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(kRegistrationTimeoutMs);
    const QByteArray body = payload.encodeRequest(ownerSecret);
    QNetworkReply* reply = network->post(request, body);
    co_await reply;
    reply->deleteLater();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) {
        const int code = status.toInt();
        if (code < 200 || code > 299)
            throw VireoError(QStringLiteral("The relay answered with status %1.").arg(code));
        co_return;
    }
    if (reply->error() != QNetworkReply::NoError)
        throw VireoError(reply->errorString());
    throw VireoError(QStringLiteral("The relay did not answer over HTTP."));
}

QCoro::Task<void> LocalHTTPServerService::registerAndConnectCloud()
{
    if (!isCloudStreamingEnabled())
        co_return;
    const QString base = cloudBaseURL(defaults());
    if (m_baseURL.isEmpty() || !m_pairingCode || !m_pairingCodeExpiry || !m_cloudQRToken || !m_cloudQRTokenExpiry)
        co_return;

    CloudSourceRegisterPayload payload;
    payload.sourceId = m_cloudSourceID;
    payload.sourceName = sourceName();
    payload.platform = QStringLiteral("macOS");
    payload.localBaseUrl = m_baseURL.toString(QUrl::FullyEncoded);
    payload.currentPairingCode = *m_pairingCode;
    payload.currentPairingCodeExpiresAt = isoDateText(*m_pairingCodeExpiry);
    payload.qrOneTimePairingToken = *m_cloudQRToken;
    payload.qrOneTimePairingTokenExpiresAt = isoDateText(*m_cloudQRTokenExpiry);
    payload.metadataJson = cloudSourceMetadataJson(m_libraryName);

    QPointer<LocalHTTPServerService> self(this);
    bool registered = false;
    try {
        co_await registerCloudSource(m_network, base, m_cloudOwnerSecret, std::move(payload));
        registered = true;
    } catch (...) {
        qCCritical(lcServer, "Cloud source registration failed: %s",
                   qUtf8Printable(describeException(std::current_exception())));
    }
    if (registered && self)
        connectCloudTunnel();
}

void LocalHTTPServerService::setTunnelStatus(CloudTunnelStatus status)
{
    if (m_tunnelStatus == status)
        return;
    m_tunnelStatus = status;
    emit cloudTunnelStatusChanged();
}

void LocalHTTPServerService::connectCloudTunnel()
{
    if (m_tunnel || isCloudHeldBack())
        return;
    m_reconnectTimer->stop();
    if (!isCloudStreamingEnabled()) {
        setTunnelStatus(CloudTunnelStatus::disabled);
        return;
    }
    const QString base = cloudBaseURL(defaults());
    if (base.isEmpty()) {
        setTunnelStatus(CloudTunnelStatus::disconnected);
        return;
    }
    const QUrl baseURL(base);
    if (!baseURL.isValid())
        return;
    if (!isAllowedRelayBase(baseURL)) {
        // Retrying cannot help until the setting changes.
        qCCritical(lcServer, "Cloud tunnel disconnected: %s", qUtf8Printable(kInsecureRelay));
        setTunnelStatus(CloudTunnelStatus::disconnected);
        return;
    }
    const QUrl url = tunnelURL(baseURL, m_cloudSourceID);
    if (!url.isValid())
        return;

    const QList<QPair<QByteArray, QByteArray>> headers{{"X-Vireo-Owner-Secret", m_cloudOwnerSecret.toUtf8()}};

    const quint64 generation = ++m_tunnelGeneration;
    // The tunnel lives on a thread of its own, so masking and writing a large answer never
    // stalls the other clients.
    if (!m_tunnelThread) {
        m_tunnelThread = new QThread(this);
        m_tunnelThread->setObjectName(QStringLiteral("vireo.tunnel"));
        QObject::connect(m_tunnelThread, &QThread::started, [] { yieldToTheWindow(); });
        m_tunnelThread->start();
    }
    // A relayed request is never larger than a direct one; a bigger frame closes the tunnel
    // before it is read into memory.
    auto* socket = new RelayTunnelSocket(kMaxRelayRequestFrameBytes);
    socket->setReadDeadline(m_options.relayReadDeadlineMs);
    socket->setPingInterval(m_options.relayPingIntervalMs);
    connect(socket, &RelayTunnelSocket::connected, this, [this, generation] {
        if (generation == m_tunnelGeneration) {
            m_tunnelOpen = true;
            m_handshakeTimer->stop();
        }
    });
    connect(socket, &RelayTunnelSocket::textMessageReceived, this,
            [this, generation](const QString& text) { tunnelFrameReceived(generation, text, false); });
    connect(socket, &RelayTunnelSocket::binaryMessageReceived, this,
            [this, generation] { tunnelFrameReceived(generation, QString(), true); });
    connect(socket, &RelayTunnelSocket::failed, this,
            [this, generation](const QString& kind, const QString& reason) { tunnelFailed(generation, {kind, reason}); });

    m_handshakeTimer->disconnect();
    connect(m_handshakeTimer, &QTimer::timeout, this, [this, generation] {
        if (generation == m_tunnelGeneration && m_tunnel && !m_tunnelOpen)
            tunnelFailed(generation, {{}, QStringLiteral("The relay did not answer within 10 seconds.")});
    });

    setTunnelStatus(CloudTunnelStatus::connecting);
    m_tunnel = socket;
    m_tunnelOpen = false;
    dropWaitingFrames();
    m_relayRefusalsUnsent = 0;
    socket->moveToThread(m_tunnelThread);
    QMetaObject::invokeMethod(socket, [socket, url, headers] { socket->open(url, headers); });
    m_handshakeTimer->start(kTunnelHandshakeTimeoutMs);
}

void LocalHTTPServerService::tunnelFrameReceived(quint64 generation, const QString& text, bool isBinary)
{
    if (generation != m_tunnelGeneration || !m_tunnel)
        return;
    // Dealt with by the end of this call: the socket may read the next one.
    RelayTunnelSocket* socket = m_tunnel;
    QMetaObject::invokeMethod(socket, [socket] { socket->messageHandled(); });
    if (m_tunnelStatus != CloudTunnelStatus::connected)
        setTunnelStatus(CloudTunnelStatus::connected);
    // A relay that sends one frame and closes fails the same way every 2 s: only a tunnel
    // that then stood for a while clears the failures logged before (see tunnelFailed).
    if (!m_tunnelSpokeAt.isValid())
        m_tunnelSpokeAt = m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
    if (isBinary)
        return;
    admitTunnelFrame(generation, text);
    serveWaitingFrames(generation);
}

void LocalHTTPServerService::admitTunnelFrame(quint64 generation, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::optional<TunnelRelayRequest> frame = TunnelRelayRequest::decode(bytes);
    if (!frame) {
        // The relay would wait for its answer until it gave up.
        if (const std::optional<QString> id = TunnelRelayRequest::idOfUndecodable(bytes))
            QCoro::connect(sendTunnelRefusal(generation, TunnelRelayResponse::failure(*id, 400, kInvalidRelayRequest)),
                           this, [] {});
        return;
    }
    if (frame->type != QLatin1String("relay_request"))
        return;
    // A paired client holds the same bounded share through the relay as on direct connections.
    QString client;
    const auto built = makeRelayedRequest(*frame);
    if (const auto* request = std::get_if<HttpRequest>(&built)) {
        const std::optional<QString> token = extractAuthToken(request->queryItems, request->headers);
        if (isValidAuthToken(token))
            client = *token;
    }
    std::optional<TunnelRelayResponse> refusal;
    if (!client.isEmpty() && !takeAnswerSlot(client)) {
        refusal = TunnelRelayResponse::failure(frame->requestId, 429, QStringLiteral("too many connections"));
    } else {
        // Pairing codes without a token wait apart from other tokenless requests: a remote
        // stranger guessing fills only its own share of the wait.
        const QString waitsAs = client.isEmpty() && isPairingAttempt(built) ? kRelayedPairingClient : client;
        if (!m_relayQueue.add({*frame, waitsAs, bytes.size()})) {
            if (!client.isEmpty())
                releaseAnswerSlot(client);
            refusal = TunnelRelayResponse::failure(frame->requestId, 503, kRelayBusy);
        }
    }
    if (refusal)
        QCoro::connect(sendTunnelRefusal(generation, std::move(*refusal)), this, [] {});
}

QCoro::Task<void> LocalHTTPServerService::sendTunnelRefusal(quint64 generation, TunnelRelayResponse refusal)
{
    // A relay that sends and never reads would have refusals pile up unsent: past a bound they
    // are not made at all.
    if (generation != m_tunnelGeneration || !m_tunnel || m_relayRefusalsUnsent >= kMostRefusalsUnsent)
        co_return;
    ++m_relayRefusalsUnsent;
    QPointer<LocalHTTPServerService> self(this);
    const std::optional<TunnelFailure> failure = co_await sendOnTunnelThread(m_tunnel, std::move(refusal), std::nullopt);
    if (!self || generation != m_tunnelGeneration)
        co_return;
    --m_relayRefusalsUnsent;
    if (failure)
        tunnelFailed(generation, *failure);
}

void LocalHTTPServerService::releaseRelayedSlot(const QString& client)
{
    if (!client.isEmpty() && client != kRelayedPairingClient)
        releaseAnswerSlot(client);
}

void LocalHTTPServerService::dropWaitingFrames()
{
    for (const QString& client : m_relayQueue.dropWaiting())
        releaseRelayedSlot(client);
}

void LocalHTTPServerService::serveWaitingFrames(quint64 generation)
{
    // Side by side, so a slow answer (a transcode) holds no other request; started in arrival
    // order, a bounded number at once, and no client in more than its share of the places. Each
    // answer names its request, so they may go back in any order.
    while (generation == m_tunnelGeneration) {
        std::optional<RelayRequestQueue::Entry> next = m_relayQueue.takeNext();
        if (!next)
            break;
        QCoro::connect(serveTunnelFrame(generation, std::move(next->frame), std::move(next->client)), this, [] {});
    }
}

QCoro::Task<void> LocalHTTPServerService::serveTunnelFrame(quint64 generation, TunnelRelayRequest frame, QString client)
{
    QPointer<LocalHTTPServerService> self(this);
    auto [response, file] = co_await serveRelayFrame(generation, std::move(frame));
    if (self && generation == m_tunnelGeneration && m_tunnel) {
        // Answers leave one whole message after another; the socket keeps them in line.
        const std::optional<TunnelFailure> failure =
            co_await sendOnTunnelThread(m_tunnel, std::move(response), std::move(file));
        if (self && failure)
            tunnelFailed(generation, *failure);
    }
    if (!self)
        co_return;
    // Its place is free only now, whichever tunnel is up: a reconnect does not let more
    // requests run at once.
    m_relayQueue.finished(client);
    releaseRelayedSlot(client);
    serveWaitingFrames(m_tunnelGeneration);
}

QCoro::Task<std::pair<TunnelRelayResponse, std::optional<HttpFileBody>>>
LocalHTTPServerService::serveRelayFrame(quint64 generation, TunnelRelayRequest frame)
{
    using Served = std::pair<TunnelRelayResponse, std::optional<HttpFileBody>>;
    auto built = makeRelayedRequest(frame);
    if (auto* request = std::get_if<HttpRequest>(&built)) {
        // Its answer can only go up the tunnel it came through.
        request->stillWanted = [self = QPointer<LocalHTTPServerService>(this), generation] {
            return self && self->m_tunnelGeneration == generation && self->m_tunnel;
        };
    }

    // Presence first, as for a direct request of a bookkeeping route.
    if (auto* request = std::get_if<HttpRequest>(&built)) {
        const std::optional<QString> token = extractAuthToken(request->queryItems, request->headers);
        if (token && isValidAuthToken(token) && routeRequiresAuth(request->path))
            recordDeviceActivity(request->headers, token);
    }
    if (m_baseURL.isEmpty())
        co_return Served{TunnelRelayResponse::failure(frame.requestId, 503, QStringLiteral("local server offline")), {}};

    HttpResponse answer;
    if (auto* refusal = std::get_if<HttpResponse>(&built)) {
        if (refusal->statusCode == 400)
            co_return Served{TunnelRelayResponse::failure(frame.requestId, 400, QStringLiteral("invalid target")), {}};
        answer = *refusal;
    } else {
        answer = co_await handleRequest(std::move(std::get<HttpRequest>(built)));
    }

    TunnelRelayResponse response;
    response.requestId = frame.requestId;
    response.status = answer.statusCode;
    for (const auto& [name, value] : answer.headers) {
        const QString key = QString::fromUtf8(name);
        response.headers.removeIf([&](const QPair<QString, QString>& entry) { return entry.first == key; });
        response.headers.append({key, QString::fromUtf8(value)});
    }
    // Its frame would take several times its size in memory; a player can ask for byte ranges.
    const qint64 bodyBytes = answer.body.size() + (answer.fileBody ? answer.fileBody->length : 0);
    if (bodyBytes > kMaxRelayedBodyBytes)
        co_return Served{TunnelRelayResponse::failure(frame.requestId, 413, kAnswerTooLarge), {}};
    response.body = std::move(answer.body);
    co_return Served{std::move(response), std::move(answer.fileBody)};
}

void LocalHTTPServerService::tunnelFailed(quint64 generation, const TunnelFailure& failure)
{
    if (generation != m_tunnelGeneration || !m_tunnel)
        return;
    // Retried every 2 s while the relay cannot be reached: the same kind of failure is not repeated.
    const QDateTime now = m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
    if (m_tunnelSpokeAt.isValid() && m_tunnelSpokeAt.msecsTo(now) >= kTunnelStoodMs)
        m_tunnelFailureLog.reset();
    if (const std::optional<QString> line = m_tunnelFailureLog.lineFor(failure, now))
        qCCritical(lcServer, "%s", qUtf8Printable(*line));
    tunnelCleanUp();
}

void LocalHTTPServerService::tunnelCleanUp()
{
    if (m_tunnel) {
        RelayTunnelSocket* socket = m_tunnel;
        socket->disconnect(this);
        QMetaObject::invokeMethod(socket, [socket] { socket->shutdownAndDelete(); });
    }
    m_tunnel = nullptr;
    m_tunnelOpen = false;
    m_tunnelSpokeAt = QDateTime();
    ++m_tunnelGeneration;
    dropWaitingFrames();
    m_relayRefusalsUnsent = 0;
    m_handshakeTimer->stop();
    if (isCloudStreamingEnabled()) {
        setTunnelStatus(CloudTunnelStatus::reconnecting);
        scheduleTunnelReconnect();
    } else {
        setTunnelStatus(CloudTunnelStatus::disabled);
    }
}

void LocalHTTPServerService::scheduleTunnelReconnect()
{
    // A fixed delay with no limit on attempts, for as long as streaming stays on.
    m_reconnectTimer->start(m_options.tunnelReconnectDelayMs);
}

void LocalHTTPServerService::disconnectCloudTunnel()
{
    if (m_tunnel) {
        RelayTunnelSocket* socket = m_tunnel;
        socket->disconnect(this);
        // A peer that never answers the close still lets the socket go.
        QMetaObject::invokeMethod(socket, [socket] { socket->closeAndDelete(1001); });
        qCCritical(lcServer, "Cloud tunnel disconnected: %s", "cloud streaming was switched off");
    }
    m_tunnelFailureLog.reset();
    m_tunnel = nullptr;
    m_tunnelOpen = false;
    m_tunnelSpokeAt = QDateTime();
    ++m_tunnelGeneration;
    dropWaitingFrames();
    m_relayRefusalsUnsent = 0;
    m_handshakeTimer->stop();
    m_reconnectTimer->stop();
    setTunnelStatus(isCloudStreamingEnabled() ? CloudTunnelStatus::disconnected : CloudTunnelStatus::disabled);
}

} // namespace vireo
