// Request routing of LocalHTTPServerService: the route table and the small routes.
#include "server/LocalHTTPServerService.h"

#include "library/store/LocalLibraryStore.h"
#include "metadata/AlbumArtCacheService.h"
#include "platform/AppPaths.h"
#include "platform/ConfinedFile.h"
#include "platform/Errors.h"
#include "platform/Logging.h"
#include "server/HostAddresses.h"
#include "server/HttpConnection.h"
#include "server/HttpRequestParser.h"
#include "server/LibraryRouteHandler.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTimer>

#include <cerrno>
#include <coroutine>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

namespace vireo {

namespace {
const QString kUnauthorizedOrExpired = QStringLiteral("unauthorized or expired token");

QString describe(const std::exception_ptr& error)
{
    return describeException(error);
}

bool constantTimeEquals(const QString& a, const QString& b)
{
    const QByteArray x = a.toUtf8();
    const QByteArray y = b.toUtf8();
    unsigned char diff = x.size() == y.size() ? 0 : 1;
    const qsizetype n = qMin(x.size(), y.size());
    for (qsizetype i = 0; i < n; ++i)
        diff |= static_cast<unsigned char>(x[i] ^ y[i]);
    return diff == 0;
}

QByteArray imageContentType(const QByteArray& bytes)
{
    if (bytes.startsWith("\xFF\xD8\xFF"))
        return "image/jpeg";
    if (bytes.startsWith("\x89PNG"))
        return "image/png";
    return "application/octet-stream";
}

// A web page the user opens can reach this machine's loopback address under a name of its own
// (DNS rebinding). The pairing routes therefore answer direct requests only when they name this
// machine and do not come from a page.
std::optional<HttpResponse> refuseBrowserPage(const HttpRequest& request, const QUrl& baseURL, quint16 port)
{
    if (request.viaRelay)
        return std::nullopt;
    if (request.header(QStringLiteral("origin")))
        return HttpResponse::error(403, QStringLiteral("cross-origin requests are not allowed"));
    const std::optional<QString> hostLine = request.hostLine ? request.hostLine : request.header(QStringLiteral("host"));
    // HTTP/1.1 asks every request to name its host.
    if (!hostLine && request.version == QLatin1String("HTTP/1.1"))
        return HttpResponse::error(400, QStringLiteral("missing host"));
    if (hostLine && !isOwnHostLine(*hostLine, port, baseURL.host()))
        return HttpResponse::error(403, QStringLiteral("host not allowed"));
    return std::nullopt;
}

HttpResponse imageResponse(const QByteArray& bytes)
{
    QList<QPair<QByteArray, QByteArray>> headers{
        {"Content-Type", imageContentType(bytes)},
        {"Content-Length", QByteArray::number(bytes.size())},
        {"Cache-Control", "public, max-age=604800"},
        {"Connection", "close"},
    };
    return HttpResponse::raw(200, std::move(headers), bytes);
}

// The file an artwork reference names on this machine, if it names one.
QString artworkReferenceFile(const QString& reference)
{
    if (reference.startsWith(QLatin1String("cache:")))
        return AlbumArtCacheService::fileForReference(reference).value_or(QString());
    if (reference.startsWith(QLatin1String("file:")))
        return QUrl(reference).toLocalFile();
    if (reference.startsWith(QLatin1Char('/')))
        return reference;
    return {};
}

bool isInsideFolder(const QString& resolvedFile, const QString& folder)
{
    return liesInsideFolder(resolvedFile, fullyResolvedPath(folder));
}

// The whole of an opened regular file; nullopt when it is not a regular file or cannot be read.
std::optional<QByteArray> readOpenedImage(int fd)
{
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        return std::nullopt;
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

// The answers that need nothing but the request and whether its token is valid: unknown paths,
// wrong methods, missing tokens. They are given on the connection's thread, so a flood of them never
// reaches the main thread.
std::optional<HttpResponse> routeRefusal(const HttpRequest& request)
{
    const QString& path = request.path;
    const QString& method = request.method;
    if (path == QLatin1String("/health") || path == QLatin1String("/pairing") || path == QLatin1String("/pair"))
        return std::nullopt;
    if (path == QLatin1String("/auth/refresh"))
        return request.authorised ? std::nullopt : std::optional(HttpResponse::error(401, QStringLiteral("unauthorized")));
    if (path == QLatin1String("/history") && method != QLatin1String("GET") && method != QLatin1String("HEAD"))
        return HttpResponse::error(405, QStringLiteral("history only supports GET"));
    if (path == QLatin1String("/history/event") && method != QLatin1String("POST"))
        return HttpResponse::error(405, QStringLiteral("history events require POST"));
    if (path == QLatin1String("/library") || path == QLatin1String("/library/version") || path == QLatin1String("/history")
        || path == QLatin1String("/history/event") || path == QLatin1String("/art") || path == QLatin1String("/track"))
        return request.authorised ? std::nullopt : std::optional(HttpResponse::error(401, kUnauthorizedOrExpired));
    return HttpResponse::error(404, QStringLiteral("not found"));
}

// Brings one answer made on the main thread back to the connection's thread. It comes as an event of
// high priority and resumes the waiting route at once: queued behind a flood's events, or
// resumed a turn later as a signal would, each answer would wait for rounds of strangers' sockets.
class MainThreadAnswer : public QObject {
public:
    static QEvent::Type eventType()
    {
        static const auto type = QEvent::Type(QEvent::registerEventType());
        return type;
    }
    class Ready : public QEvent {
    public:
        explicit Ready(HttpResponse r)
            : QEvent(eventType())
            , response(std::move(r))
        {
        }
        HttpResponse response;
    };

    // What a route awaits: the answer, once it is here.
    struct Awaiter {
        MainThreadAnswer* answer;
        bool await_ready() const noexcept { return answer->m_response.has_value(); }
        void await_suspend(std::coroutine_handle<> waiter) noexcept { answer->m_waiter = waiter; }
        HttpResponse await_resume() { return std::move(*answer->m_response); }
    };
    Awaiter arrival() { return {this}; }

protected:
    bool event(QEvent* e) override
    {
        if (e->type() != eventType())
            return QObject::event(e);
        m_response = std::move(static_cast<Ready*>(e)->response);
        if (const std::coroutine_handle<> waiter = std::exchange(m_waiter, nullptr))
            waiter.resume();
        return true;
    }

private:
    std::optional<HttpResponse> m_response;
    std::coroutine_handle<> m_waiter;
};

// Closes the descriptor when the route is done with it, however it ends.
struct DescriptorGuard {
    int fd;
    ~DescriptorGuard()
    {
        if (fd >= 0)
            ::close(fd);
    }
};
} // namespace

QCoro::Task<HttpResponse> LocalHTTPServerService::routeConnection(QPointer<HttpConnection> connection, QByteArray bytes,
                                                                   QHostAddress peer)
{
    auto parsed = parseHttpRequest(bytes);
    if (auto* refusal = std::get_if<HttpResponse>(&parsed))
        co_return std::move(*refusal);
    HttpRequest request = std::move(std::get<HttpRequest>(parsed));
    request.peerAddress = peer;
    if (connection)
        request.stillWanted = connection->stillWantedCheck();
    // One paired client holds a bounded share of the answers in flight, however slowly it
    // reads; what it asks through the relay counts too.
    const std::optional<QString> token = extractAuthToken(request.queryItems, request.headers);
    const bool authorised = isValidAuthToken(token);
    if (connection && authorised) {
        if (!takeAnswerSlot(*token))
            co_return HttpResponse::comeBackLater(429, QStringLiteral("too many connections"));
        connection->setClientToken(*token);
    }
    // Let in while every place was held: only a paired client is served now.
    if (connection && connection->isLateComer() && !authorised)
        co_return HttpResponse::comeBackLater(503, QStringLiteral("server busy"));
    request.token = token;
    request.authorised = authorised;
    // A paired device's refusals go the usual way: they still record the device.
    if (!authorised) {
        if (std::optional<HttpResponse> refusal = routeRefusal(request))
            co_return std::move(*refusal);
    }
    // A track the handler can serve here is served without the main thread; it only hears of
    // the listener afterwards.
    if (authorised && request.path == QLatin1String("/track")) {
        std::function<std::optional<HttpResponse>(const HttpRequest&)> offThread;
        {
            const QMutexLocker lock(&m_offThreadTrackLock);
            offThread = m_offThreadTrack;
        }
        if (offThread) {
            if (std::optional<HttpResponse> answer = offThread(request)) {
                notePlayerActivityOffThread(request.headers, token);
                co_return std::move(*answer);
            }
        }
    }
    co_return co_await routeOnMainThread(std::move(request));
}

void LocalHTTPServerService::notePlayerActivityOffThread(const QHash<QString, QString>& headers,
                                                        const std::optional<QString>& token)
{
    {
        const QMutexLocker lock(&m_playerActivityLock);
        const bool told = !m_playerActivity.isEmpty();
        m_playerActivity.insert(PresenceTracker::listenerKey(headers, token), {headers, token});
        if (told)
            return;
    }
    // Told in batches a moment apart: a player fetching thousands of ranges a second costs the
    // main thread a few turns a second, not one per range.
    QMetaObject::invokeMethod(this, [this] {
        QTimer::singleShot(kPlayerActivityBatchMs, this, [this] {
            QHash<QString, std::pair<QHash<QString, QString>, std::optional<QString>>> pending;
            {
                const QMutexLocker lock(&m_playerActivityLock);
                pending.swap(m_playerActivity);
            }
            for (const auto& [headers, token] : std::as_const(pending)) {
                recordDeviceActivity(headers, token);
                noteListenerActivity(headers, token);
            }
        });
    }, Qt::QueuedConnection);
}

QCoro::Task<HttpResponse> LocalHTTPServerService::routeOnMainThread(HttpRequest request)
{
    // Made on the calling thread and let go there (deleteLater), whichever thread lets go last.
    std::shared_ptr<MainThreadAnswer> answer(new MainThreadAnswer, [](MainThreadAnswer* a) { a->deleteLater(); });
    QMetaObject::invokeMethod(this, [this, request = std::move(request), answer]() mutable {
        QCoro::connect(handleRequest(std::move(request)), this, [answer](HttpResponse response) {
            QCoreApplication::postEvent(answer.get(), new MainThreadAnswer::Ready(std::move(response)), Qt::HighEventPriority);
        });
    }, Qt::QueuedConnection);
    co_return co_await answer->arrival();
}

QCoro::Task<HttpResponse> LocalHTTPServerService::handleRequest(HttpRequest request)
{
    request.token = extractAuthToken(request.queryItems, request.headers);
    request.authorised = isValidAuthToken(request.token);
    if (request.authorised && routeRequiresAuth(request.path))
        recordDeviceActivity(request.headers, request.token);
    try {
        co_return co_await routeRequest(std::move(request));
    } catch (...) {
        co_return HttpResponse::error(500, describe(std::current_exception()));
    }
}

QJsonObject LocalHTTPServerService::healthPayload() const
{
    return QJsonObject{
        {QStringLiteral("status"), QStringLiteral("ok")},
        {QStringLiteral("service"), QStringLiteral("Vireo Local Server")},
        {QStringLiteral("libraryOnline"), !m_baseURL.isEmpty()},
        {QStringLiteral("cloudEnabled"), isCloudStreamingEnabled()},
        {QStringLiteral("cloudTunnelStatus"), cloudTunnelStatusText(m_tunnelStatus)},
        {QStringLiteral("connectedDeviceCount"), connectedDeviceCount()},
        {QStringLiteral("activeListenerCount"), activeListenerCount()},
        {QStringLiteral("libraryName"), m_libraryName},
        {QStringLiteral("albumCount"), m_dashboardAlbumCount},
        {QStringLiteral("missingArtworkAlbumCount"), m_dashboardMissingArtworkAlbumCount},
        {QStringLiteral("incompleteMetadataTrackCount"), m_dashboardIncompleteMetadataTrackCount},
    };
}

QCoro::Task<HttpResponse> LocalHTTPServerService::routeRequest(HttpRequest request)
{
    if (std::optional<HttpResponse> refusal = routeRefusal(request))
        co_return std::move(*refusal);
    const QString& path = request.path;
    if (path == QLatin1String("/health"))
        co_return HttpResponse::json(200, healthPayload());
    if (path == QLatin1String("/pairing"))
        co_return routePairing(request);
    if (path == QLatin1String("/pair"))
        co_return routePair(request);
    if (path == QLatin1String("/auth/refresh"))
        co_return HttpResponse::json(200, QJsonObject{{QStringLiteral("token"), *request.token}});
    if (path == QLatin1String("/art"))
        co_return co_await routeArt(std::move(request));
    if (path == QLatin1String("/track"))
        noteListenerActivity(request.headers, request.token);
    // "/library", "/library/version", "/history", "/history/event" and "/track".
    co_return co_await routeLibrary(std::move(request));
}

QCoro::Task<HttpResponse> LocalHTTPServerService::routeLibrary(HttpRequest request)
{
    LibraryRouteHandler* handler = m_routeHandler;
    if (!handler)
        co_return HttpResponse::error(500, QStringLiteral("library service unavailable"));
    const QString path = request.path;
    try {
        if (path == QLatin1String("/library"))
            co_return co_await handler->library(std::move(request));
        if (path == QLatin1String("/library/version"))
            co_return co_await handler->libraryVersion(std::move(request));
        if (path == QLatin1String("/history"))
            co_return co_await handler->history(std::move(request));
        if (path == QLatin1String("/history/event"))
            co_return co_await handler->historyEvent(std::move(request));
        co_return co_await handler->track(std::move(request));
    } catch (...) {
        co_return HttpResponse::error(500, describe(std::current_exception()));
    }
}

HttpResponse LocalHTTPServerService::routePairing(const HttpRequest& request)
{
    if (auto refusal = refuseBrowserPage(request, m_baseURL, serverPort()))
        return *refusal;
    // The code is a secret: only this machine (not through the relay) or a paired client reads it.
    if (!request.isDirectLoopback() && !request.authorised)
        return HttpResponse::error(401, QStringLiteral("unauthorized"));
    if (!m_pairingCode || !m_pairingCodeExpiry)
        return HttpResponse::error(500, QStringLiteral("pairing unavailable"));
    return HttpResponse::json(200, QJsonObject{
                                       {QStringLiteral("code"), *m_pairingCode},
                                       {QStringLiteral("expiresAt"), isoDateText(*m_pairingCodeExpiry)},
                                   });
}

HttpResponse LocalHTTPServerService::routePair(const HttpRequest& request)
{
    if (auto refusal = refuseBrowserPage(request, m_baseURL, serverPort()))
        return *refusal;
    const std::optional<QString> code = request.queryValue(QStringLiteral("code"));
    if (!code)
        return HttpResponse::error(400, QStringLiteral("missing pairing code"));
    if (!m_pairingCode) {
        regeneratePairingCode();
        return HttpResponse::error(400, QStringLiteral("pairing code unavailable, request a new one"));
    }
    // Wrong codes slow the stranger who sends them (by address, an IPv6 host by its /64) and,
    // past a few, spend an allowance shared by all; relayed requests count as one stranger.
    const QDateTime now = m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
    const PairingGuessLimiter::Key guesser = request.viaRelay || request.peerAddress.isNull()
        ? PairingGuessLimiter::Key{~quint64(0), ~quint64(0)}
        : HttpConnection::keyOf(plainAddress(request.peerAddress));
    if (const qint64 waitMs = m_pairingGuesses.waitBeforeGuess(guesser, now); waitMs > 0)
        return HttpResponse::comeBackLater(429, QStringLiteral("too many wrong pairing codes, try again later"),
                                           int(qMin<qint64>((waitMs + 999) / 1000, PairingGuessLimiter::kDayMs / 1000)));
    if (!constantTimeEquals(*code, *m_pairingCode)) {
        m_pairingGuesses.noteWrong(guesser, now);
        return HttpResponse::error(401, QStringLiteral("invalid pairing code"));
    }
    m_pairingGuesses.noteRight(guesser);
    const QString token = rotateAuthToken();
    return HttpResponse::json(200, QJsonObject{{QStringLiteral("token"), token}});
}

QCoro::Task<HttpResponse> LocalHTTPServerService::routeArt(HttpRequest request)
{
    if (request.queryItems.isEmpty())
        co_return HttpResponse::error(400, QStringLiteral("missing art key/path"));

    const std::optional<QString> key = request.queryValue(QStringLiteral("key"));
    if (key && !key->isEmpty()) {
        const QString folder = m_artCache ? m_artCache->cacheDirectory() : AlbumArtCacheService::defaultCacheDirectory();
        const QString file = m_artCache ? m_artCache->fileForKey(*key)
                                        : folder + QLatin1Char('/') + AlbumArtCacheService::fileNameForKey(*key);
        // Only what really lies in the cache: a link planted there leads nowhere.
        const OpenedPath opened = openInsideFolder(file, folder);
        const DescriptorGuard guard{opened.fd};
        const std::optional<QByteArray> bytes = opened.fd >= 0 ? readOpenedImage(opened.fd) : std::nullopt;
        if (!bytes)
            co_return HttpResponse::error(404, QStringLiteral("art not found"));
        co_return imageResponse(*bytes);
    }

    const std::optional<QString> path = request.queryValue(QStringLiteral("path"));
    if (!path || path->isEmpty())
        co_return HttpResponse::error(400, QStringLiteral("missing art key/path"));
    if (!QFileInfo(*path).isAbsolute())
        co_return HttpResponse::error(404, QStringLiteral("art file not found"));
    // Opened first and judged by the file that was really opened, as its descriptor names it: a
    // link swapped in after the check cannot lead elsewhere.
    const OpenedPath opened = openResolved(*path);
    const DescriptorGuard guard{opened.fd};
    if (opened.fd < 0) {
        if (opened.error == ENOENT || opened.error == ENOTDIR || opened.error == ELOOP || opened.error == ENAMETOOLONG)
            co_return HttpResponse::error(404, QStringLiteral("art file not found"));
        // Unreadable: said only of a file that would be served.
        const QString canonical = QFileInfo(*path).canonicalFilePath();
        bool servable = false;
        if (!canonical.isEmpty() && QFileInfo(canonical).isFile())
            servable = co_await isServableArtPath(canonical);
        co_return servable ? HttpResponse::error(500, QStringLiteral("failed to read art file"))
                           : HttpResponse::error(404, QStringLiteral("art file not found"));
    }
    struct stat status;
    if (opened.resolvedPath.isEmpty() || ::fstat(opened.fd, &status) != 0 || !S_ISREG(status.st_mode))
        co_return HttpResponse::error(404, QStringLiteral("art file not found"));
    const bool servable = co_await isServableArtPath(opened.resolvedPath);
    if (!servable)
        co_return HttpResponse::error(404, QStringLiteral("art file not found"));
    const std::optional<QByteArray> bytes = readOpenedImage(opened.fd);
    if (!bytes)
        co_return HttpResponse::error(500, QStringLiteral("failed to read art file"));
    co_return imageResponse(*bytes);
}

QCoro::Task<bool> LocalHTTPServerService::isServableArtPath(QString resolvedPath)
{
    // Vireo's own artwork folders, compared after resolving links so neither a link nor a
    // sibling folder sharing a prefix gets through.
    QStringList folders{
        AppPaths::appDataPath(QStringLiteral("AlbumOverrides")),
        AppPaths::appDataPath(QStringLiteral("AlbumArtCache")),
        AppPaths::appDataPath(QStringLiteral("AlbumArtStaging")),
    };
    if (m_artCache)
        folders.append(m_artCache->cacheDirectory());
    for (const QString& folder : folders) {
        if (isInsideFolder(resolvedPath, folder))
            co_return true;
    }

    // Otherwise only the artwork a library track refers to, and only from inside the music
    // folder. A store that is still opening vouches for nothing (the request must not hang on it).
    if (!m_storeSettled || !m_store)
        co_return false;
    try {
        std::shared_ptr<LocalLibraryStore> store = m_store;
        const LibrarySnapshot snapshot = co_await store->loadLibrarySnapshot();
        if (!snapshot.selectedFolder || !isInsideFolder(resolvedPath, *snapshot.selectedFolder))
            co_return false;
        for (const LocalTrack& track : snapshot.tracks) {
            if (!track.albumArtURL)
                continue;
            const QString file = artworkReferenceFile(*track.albumArtURL);
            if (!file.isEmpty() && QFileInfo(file).canonicalFilePath() == resolvedPath)
                co_return true;
        }
    } catch (...) {
        // No library to vouch for the path.
    }
    co_return false;
}

} // namespace vireo

