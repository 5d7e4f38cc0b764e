#pragma once
#include "library/store/LocalTrack.h"
#include "server/ClientTokens.h"
#include "server/CloudRelayProtocol.h"
#include "server/HttpTypes.h"
#include "server/PairingGuessLimiter.h"
#include "server/PresenceTracker.h"
#include "server/RelayRequestQueue.h"

#include <QCoroTask>
#include <QDateTime>
#include <QElapsedTimer>
#include <QAbstractSocket>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QMutex>
#include <QSet>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QSocketNotifier;
class QThread;
class QTimer;
class QNetworkAccessManager;

namespace vireo {

class LocalLibraryStore;
class AlbumArtCacheService;
class HttpConnection;
class LibraryRouteHandler;
class RelayTunnelSocket;
class TcpListener;
class UserDefaults;

// State of the cloud relay tunnel; the text is what "/health" reports.
enum class CloudTunnelStatus { disabled, disconnected, connecting, connected, reconnecting };
QString cloudTunnelStatusText(CloudTunnelStatus status);

// Tuning of the listener; the defaults are what the application uses.
struct LocalServerOptions {
    quint16 preferredPort = 48484;                 // falls back to any free port when taken
    QHostAddress listenAddress = QHostAddress::Any;
    int requestTimeoutMs = 5000;                   // a request must be complete within this time
    int sendStallTimeoutMs = 60000;                // a peer that takes no bytes this long is dropped
    int pairingLockoutMs = 5000;                   // a stranger's first pause after too many wrong pairing codes
    int relayReadDeadlineMs = 60000;               // a relay message begun must be whole within this time
    int relayPingIntervalMs = 30000;               // pings the relay; no answer by the next one ends the tunnel
    int tunnelReconnectDelayMs = 2000;             // between tunnel attempts
    bool cloudWaitsForStartCloud = false;          // the tunnel and registration wait for startCloud()
    // Open connections at once, in all, and from one host (an IPv4 address or an IPv6 /64);
    // 0 sizes them from the descriptor limit. Past either, a connection not being answered yet
    // gives its place up, from the host holding the most, the one that has shown the least first.
    int maxConnections = 0;
    int maxConnectionsPerPeer = 0;
    // Newcomers let in beyond maxConnections while every place is held by a request being
    // answered: their heads are read at once, and only one with a valid token is served;
    // -1: a sixteenth of maxConnections, at most 64.
    int lateComerPlaces = -1;
    // While its request is read, a connection that brings fewer bytes than this in the last
    // window is slow: at the cap it goes like one that has sent nothing.
    int minimumRequestBytes = 500;
    int requestRateWindowMs = 1000;
};

// The local HTTP server object: listener, router, client tokens, pairing, presence, cloud
// registration and the relay tunnel. Lives on the main thread for the whole run.
//
// Threads, and what belongs to each (the one place this is written down):
// - Main thread: all published state, pairing (m_pairingGuesses), presence, the store, the
//   cloud registration, the tunnel's bookkeeping and the relay queue, and routing: handleRequest()
//   and every route but the refusals and the off-thread "/track" below.
// - Server thread ("vireo.localserver", objects parented to m_hub): the listener, accepting,
//   the places (m_places, m_live), the caps and their log timers. Nothing else touches them;
//   other threads ask through a blocking call (connectionsHeld()).
// - Connection threads ("vireo.connections", m_lanes): each HttpConnection with its socket, and
//   routeConnection(): parsing, the token check, the refusals that need no main thread, the
//   late comers' and per-token answers, and "/track" when the handler can give it there. Their
//   answers from the main thread come back through routeOnMainThread().
// - Tunnel thread (m_tunnelThread): the RelayTunnelSocket.
// Shared between them, each under its own guard: the client tokens (m_tokensLock), the answers
// in flight per token (m_inFlightLock), the handler's off-thread "/track" (m_offThreadTrackLock),
// the players heard of off the main thread (m_playerActivityLock), the port, the connection count
// and the cap figures (atomics), and inside each HttpConnection its standing (its own lock) and
// its descriptor (held under a lock while another thread asks the kernel about it).
class LocalHTTPServerService : public QObject {
    Q_OBJECT
    Q_PROPERTY(QUrl baseURL READ baseURL NOTIFY baseURLChanged)
    Q_PROPERTY(QString lastErrorDescription READ lastErrorDescription NOTIFY lastErrorDescriptionChanged)
    Q_PROPERTY(QString pairingCode READ pairingCodeText NOTIFY pairingCodeChanged)
    Q_PROPERTY(QDateTime pairingCodeExpiry READ pairingCodeExpiryValue NOTIFY pairingCodeChanged)
    Q_PROPERTY(QString cloudSourceID READ cloudSourceID NOTIFY cloudSourceIDChanged)
    Q_PROPERTY(QString libraryName READ libraryName NOTIFY libraryNameChanged)
    Q_PROPERTY(QString cloudQRToken READ cloudQRTokenText NOTIFY cloudQRTokenChanged)
    Q_PROPERTY(QDateTime cloudQRTokenExpiry READ cloudQRTokenExpiryValue NOTIFY cloudQRTokenChanged)
    Q_PROPERTY(qint64 connectedDeviceCount READ connectedDeviceCount NOTIFY connectedDeviceCountChanged)
    Q_PROPERTY(qint64 activeListenerCount READ activeListenerCount NOTIFY activeListenerCountChanged)
    Q_PROPERTY(QString cloudTunnelStatus READ cloudTunnelStatusName NOTIFY cloudTunnelStatusChanged)
    Q_PROPERTY(QString pairingQRPayload READ pairingQRPayloadText NOTIFY pairingQRPayloadChanged)
    Q_PROPERTY(QUrl cloudQuickLinkURL READ cloudQuickLinkURLValue NOTIFY pairingQRPayloadChanged)

public:
    // Builds the server and starts the listener. `store` may be handed later with
    // setLibraryStore() (or setLibraryStoreError()); library routes wait for it.
    // `artCache` may be null: artwork keys are then read from the cache folder directly.
    explicit LocalHTTPServerService(std::shared_ptr<LocalLibraryStore> store = nullptr,
                                    std::shared_ptr<AlbumArtCacheService> artCache = nullptr,
                                    LocalServerOptions options = {}, QObject* parent = nullptr);
    ~LocalHTTPServerService() override;

    // --- store and library routes ---
    // Opens the server's own LocalLibraryStore (migrations included) in the background and hands
    // it over, or records the opening error for the library routes. Empty path: the default database.
    void startOpeningLibraryStore(const QString& databasePath = QString());
    void setLibraryStore(std::shared_ptr<LocalLibraryStore> store);
    void setLibraryStoreError(const QString& description);
    // The server's store; waits until it is handed over, throws VireoError with the opening error.
    QCoro::Task<std::shared_ptr<LocalLibraryStore>> libraryStore();
    // The library routes' handler (not owned). Without one they answer 500.
    void setLibraryRouteHandler(LibraryRouteHandler* handler);
    std::shared_ptr<AlbumArtCacheService> artCache() const { return m_artCache; }

    // --- published state ---
    QUrl baseURL() const { return m_baseURL; }                       // empty until the listener is ready
    QString lastErrorDescription() const { return m_lastErrorDescription; }
    std::optional<QString> pairingCode() const { return m_pairingCode; }
    std::optional<QDateTime> pairingCodeExpiry() const { return m_pairingCodeExpiry; }
    QString cloudSourceID() const { return m_cloudSourceID; }
    QString libraryName() const { return m_libraryName; }
    std::optional<QString> cloudQRToken() const { return m_cloudQRToken; }
    std::optional<QDateTime> cloudQRTokenExpiry() const { return m_cloudQRTokenExpiry; }
    qint64 connectedDeviceCount() const { return m_presence.connectedDeviceCount(); }
    qint64 activeListenerCount() const { return m_presence.activeListenerCount(); }
    CloudTunnelStatus cloudTunnelStatus() const { return m_tunnelStatus; }
    QString cloudTunnelStatusName() const { return cloudTunnelStatusText(m_tunnelStatus); }
    // The port the listener holds (0 when none), and the one it asks for first.
    quint16 serverPort() const;
    quint16 preferredPort() const { return m_options.preferredPort; }
    bool isStarted() const { return m_isStarted; }
    // Connects the relay tunnel and registers with the relay once the listener is ready, when the
    // options hold them back (the application does so until its window's first frame).
    void startCloud();
    // "TranscodeCache" in the application data folder (created at start-up).
    QString transcodeCacheRoot() const { return m_transcodeCacheRoot; }
    UserDefaults& defaults() const;

    // --- routing ---
    // Routes one parsed request (direct or relayed) and returns the answer; never throws.
    QCoro::Task<HttpResponse> handleRequest(HttpRequest request);

    // Connection objects alive now (they go a turn after their socket closes).
    int openConnections() const { return m_openConnections.load(); }

    // --- connection caps ---
    // Answers in flight for one client token; a further request with it gets "429".
    static constexpr int kMostConnectionsPerToken = 16;
    // Open connections at once, in all and from one address.
    int maxConnections() const { return m_maxConnections; }
    int maxConnectionsPerPeer() const { return m_maxConnectionsPerPeer; }
    // Connections held now, known devices' and strangers'.
    int connectionsHeld() const;
    // What choosing whom to close at the caps has cost so far: choices made, connections looked
    // at and sockets asked for unread bytes (a system call each).
    struct CapChoiceWork {
        qint64 choices = 0;
        qint64 connectionsLookedAt = 0;
        qint64 socketsPeeked = 0;
    };
    CapChoiceWork capChoiceWork() const;

    // --- client tokens ---
    QString rotateAuthToken();
    bool isValidAuthToken(const std::optional<QString>& token) const;

    // --- pairing ---
    Q_INVOKABLE void regeneratePairingCode();
    // The time the pairing pause is measured with (UTC); tests set their own.
    void setClockForTesting(std::function<QDateTime()> clock) { m_clock = std::move(clock); }
    Q_INVOKABLE void ensurePairingCredentials(bool force);
    Q_INVOKABLE void applyCloudStreamingSetting();
    Q_INVOKABLE void setLibraryName(const QString& name);
    std::optional<QString> pairingQRPayload() const;
    std::optional<QUrl> cloudQuickLinkURL() const;
    bool isCloudStreamingEnabled() const;
    static QString cloudBaseURL(const UserDefaults& store);

    // --- presence, desktop playback, dashboard ---
    void recordDeviceActivity(const QHash<QString, QString>& headers, const std::optional<QString>& token);
    void noteListenerActivity(const QHash<QString, QString>& headers, const std::optional<QString>& token);
    std::optional<QUrl> desktopStreamURL(const LocalTrack& track);
    Q_INVOKABLE void updateDashboardCounters(qint64 albums, qint64 missingArtworkAlbums, qint64 incompleteTracks);
    qint64 dashboardAlbumCount() const { return m_dashboardAlbumCount; }

    // --- cloud ---
    QCoro::Task<void> registerAndConnectCloud();
    Q_INVOKABLE void connectCloudTunnel();
    Q_INVOKABLE void disconnectCloudTunnel();

    // Text forms for QML.
    QString pairingCodeText() const { return m_pairingCode.value_or(QString()); }
    QDateTime pairingCodeExpiryValue() const { return m_pairingCodeExpiry.value_or(QDateTime()); }
    QString cloudQRTokenText() const { return m_cloudQRToken.value_or(QString()); }
    QDateTime cloudQRTokenExpiryValue() const { return m_cloudQRTokenExpiry.value_or(QDateTime()); }
    QString pairingQRPayloadText() const { return pairingQRPayload().value_or(QString()); }
    QUrl cloudQuickLinkURLValue() const { return cloudQuickLinkURL().value_or(QUrl()); }

signals:
    void baseURLChanged();
    void lastErrorDescriptionChanged();
    void pairingCodeChanged();
    void cloudSourceIDChanged();
    void libraryNameChanged();
    void cloudQRTokenChanged();
    void connectedDeviceCountChanged();
    void activeListenerCountChanged();
    void cloudTunnelStatusChanged();
    void pairingQRPayloadChanged();
    void libraryStoreReady();

private:
    void seedDefaults();
    void startServer();
    void acceptConnections();
    // Takes newcomers again after `ms`.
    void restAccepting(int ms);
    class Places;
    // Finds a place for one more connection from `peer`, having one give its place up when
    // needed: false for an ordinary place, true for a late comer's, none when it is refused.
    std::optional<bool> placeFor(const QHostAddress& peer, Places& places);
    // Closes an accepted socket that gets no place, answering a head that has come already.
    static void refuseAtOnce(int descriptor);
    // A /track answered off the main thread: the main thread hears of the device and the listener
    // within kPlayerActivityBatchMs, once per device however many ranges it fetched meanwhile.
    static constexpr int kPlayerActivityBatchMs = 250;
    void notePlayerActivityOffThread(const QHash<QString, QString>& headers, const std::optional<QString>& token);
    // Counts a connection closed or refused at the caps; the count is logged once a minute at most.
    void noteCapDrop(bool refused);
    void logCapDrops();
    // One of the answers in flight that `token` may have, direct or relayed (any thread); false
    // when it holds all of them. Each one taken is given back with releaseAnswerSlot().
    bool takeAnswerSlot(const QString& token);
    void releaseAnswerSlot(const QString& token);
    // Runs on the connection's thread.
    QCoro::Task<HttpResponse> routeConnection(QPointer<HttpConnection> connection, QByteArray bytes, QHostAddress peer);
    // Routes the request on the main thread and brings the answer back to the calling thread.
    QCoro::Task<HttpResponse> routeOnMainThread(HttpRequest request);
    // Listens on the server thread; the error's description when it cannot.
    QString listenOnServerThread();
    void stopListening();
    void stopServing();
    void acceptFailed(int error);
    void setBaseURL(const QUrl& url);
    void setLastError(const QString& description);
    void setTunnelStatus(CloudTunnelStatus status);
    void publishPresence(qint64 devicesBefore, qint64 listenersBefore);
    void loadPairingCode();
    void persistPairingCode();
    void renewQRToken();
    void startRegistration();
    // Until startCloud(), when the options ask for it, nothing reaches the relay: whoever asks
    // for the tunnel or a registration meanwhile (the pairing section, a setting) is served
    // by startCloud() itself.
    bool isCloudHeldBack() const { return m_options.cloudWaitsForStartCloud && !m_cloudStartRequested; }

    QCoro::Task<HttpResponse> routeRequest(HttpRequest request);
    QCoro::Task<HttpResponse> routeLibrary(HttpRequest request);
    HttpResponse routePairing(const HttpRequest& request);
    HttpResponse routePair(const HttpRequest& request);
    QCoro::Task<HttpResponse> routeArt(HttpRequest request);
    // The resolved path of an opened file: in one of our artwork folders, or the artwork of a
    // library track inside the music folder.
    QCoro::Task<bool> isServableArtPath(QString resolvedPath);
    QJsonObject healthPayload() const;

    void tunnelFrameReceived(quint64 generation, const QString& text, bool isBinary);
    void tunnelFailed(quint64 generation, const TunnelFailure& failure);
    void tunnelCleanUp();
    void scheduleTunnelReconnect();
    // Admits one relay_request frame among those waiting, or answers it with a refusal.
    void admitTunnelFrame(quint64 generation, const QString& text);
    QCoro::Task<void> sendTunnelRefusal(quint64 generation, TunnelRelayResponse refusal);
    // A relayed request of `client` (its token, or a name of the tokenless) is over.
    void releaseRelayedSlot(const QString& client);
    // Forgets the relayed requests waiting: the tunnel they came on has gone.
    void dropWaitingFrames();
    // Starts serving waiting requests while places are free.
    void serveWaitingFrames(quint64 generation);
    QCoro::Task<void> serveTunnelFrame(quint64 generation, TunnelRelayRequest frame, QString client);
    // Serves one relay frame of the tunnel `generation`; the answer's body is in the response,
    // its file part (not read yet) beside it.
    QCoro::Task<std::pair<TunnelRelayResponse, std::optional<HttpFileBody>>> serveRelayFrame(quint64 generation,
                                                                                          TunnelRelayRequest frame);

public:
    // Relayed requests of the current tunnel waiting for a place, and the bytes of their frames.
    int relayedRequestsWaiting() const { return m_relayQueue.waitingCount(); }
    qint64 relayedRequestBytesWaiting() const { return m_relayQueue.waitingBytes(); }
    // Requests made with `token` through the tunnel, served or waiting.
    int relayedRequestsHeldBy(const QString& token) const { return m_relayQueue.heldBy(token); }

private:

    LocalServerOptions m_options;
    std::shared_ptr<LocalLibraryStore> m_store;
    std::optional<QString> m_storeError;
    bool m_storeSettled = false;
    std::shared_ptr<AlbumArtCacheService> m_artCache;
    LibraryRouteHandler* m_routeHandler = nullptr;

    QUrl m_baseURL;
    QString m_lastErrorDescription;
    std::optional<QString> m_pairingCode;
    std::optional<QDateTime> m_pairingCodeExpiry;
    QString m_cloudSourceID;
    QString m_libraryName;
    std::optional<QString> m_cloudQRToken;
    std::optional<QDateTime> m_cloudQRTokenExpiry;
    CloudTunnelStatus m_tunnelStatus = CloudTunnelStatus::disconnected;

    qint64 m_dashboardAlbumCount = 0;
    qint64 m_dashboardMissingArtworkAlbumCount = 0;
    qint64 m_dashboardIncompleteMetadataTrackCount = 0;

    // The server thread, and the object there that the listener, the places and their timers
    // belong to. Everything from m_listener to m_capDropLogTimer is used there only, but for the
    // members under a lock or atomic.
    QThread* m_serverThread = nullptr;
    QObject* m_hub = nullptr;
    // The threads connections are served on, given newcomers in turn.
    std::vector<QThread*> m_lanes;
    size_t m_nextLane = 0;
    std::atomic<quint16> m_port{0};
    std::atomic<int> m_openConnections{0};
    std::unique_ptr<TcpListener> m_listener;
    QSocketNotifier* m_acceptNotifier = nullptr;
    std::unique_ptr<Places> m_places;   // the open connections
    QSet<HttpConnection*> m_live;       // every connection not finished yet, in a place or not
    int m_maxConnections = 0;
    int m_maxConnectionsPerPeer = 0;
    int m_lateComerPlaces = 0;
    struct CapChoiceCounts {
        std::atomic<qint64> choices{0};
        std::atomic<qint64> connectionsLookedAt{0};
        std::atomic<qint64> socketsPeeked{0};
    };
    CapChoiceCounts m_capChoiceWork;
    // Answers in flight by client token, direct and relayed, on every thread.
    mutable QMutex m_inFlightLock;
    QHash<QString, int> m_inFlightByToken;
    // The handler's way to answer "/track" on a connection's thread, if it has one.
    mutable QMutex m_offThreadTrackLock;
    std::function<std::optional<HttpResponse>(const HttpRequest&)> m_offThreadTrack;
    // Devices that fetched a track off the main thread, by listener, not yet told to it.
    QMutex m_playerActivityLock;
    QHash<QString, std::pair<QHash<QString, QString>, std::optional<QString>>> m_playerActivity;
    QTimer* m_acceptRetryTimer = nullptr;
    QElapsedTimer m_acceptShortageLogged;   // since the last "not accepted for now" line
    int m_capDropsGivenUp = 0;               // not logged yet
    int m_capDropsRefused = 0;
    QTimer* m_capDropLogTimer = nullptr;
    bool m_isStarted = false;
    bool m_listenerReady = false;
    bool m_cloudStartRequested = false;
    mutable QMutex m_tokensLock;   // the connections' threads check tokens too
    ClientTokenStore m_tokens;
    PresenceTracker m_presence;
    QString m_cloudOwnerSecret;
    QString m_transcodeCacheRoot;
    std::optional<QString> m_desktopPlaybackToken;

    // Wrong pairing codes by stranger, and of all together.
    PairingGuessLimiter m_pairingGuesses;
    std::function<QDateTime()> m_clock;

    QNetworkAccessManager* m_network = nullptr;
    QPointer<RelayTunnelSocket> m_tunnel;   // lives on m_tunnelThread
    QThread* m_tunnelThread = nullptr;
    bool m_tunnelOpen = false;       // the handshake of m_tunnel has completed
    quint64 m_tunnelGeneration = 0;
    RelayRequestQueue m_relayQueue;  // relayed requests being served or sent, or waiting on this tunnel
    int m_relayRefusalsUnsent = 0;   // refusals of this tunnel not handed to its socket yet
    QTimer* m_reconnectTimer = nullptr;
    QTimer* m_handshakeTimer = nullptr;
    TunnelFailureLog m_tunnelFailureLog;
    QDateTime m_tunnelSpokeAt;       // when the relay first sent a frame on m_tunnel
};

} // namespace vireo
