#include "server/LocalHTTPServerService.h"

#include "library/store/LocalLibraryStore.h"
#include "metadata/AlbumArtCacheService.h"
#include "platform/AppPaths.h"
#include "platform/DescriptorLimit.h"
#include "platform/Errors.h"
#include "platform/Logging.h"
#include "platform/ServiceEndpoints.h"
#include "platform/ThreadLatency.h"
#include "platform/UserDefaults.h"
#include "server/DroppedPeerLog.h"
#include "server/HostAddresses.h"
#include "server/HttpConnection.h"
#include "server/HttpRequestParser.h"
#include "server/LibraryRouteHandler.h"
#include "server/RandomIds.h"
#include "server/RelayTunnelSocket.h"
#include "server/ServerDefaultsKeys.h"
#include "server/TcpListener.h"

#include <QCoroSignal>
#include <QDir>
#include <QNetworkAccessManager>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <list>
#include <sys/socket.h>
#include <unistd.h>
#include <map>
#include <vector>

namespace vireo {

namespace {
const QString kSourceIDKey = QStringLiteral("mac.cloud.sourceID");
const QString kOwnerSecretKey = QStringLiteral("mac.cloud.ownerSecret");
const QString kDefaultLibraryName = QStringLiteral("My Library");

QString trimmedString(const UserDefaults& defaults, const QString& key)
{
    return defaults.string(key).value_or(QString()).trimmed();
}

// Descriptors kept for everything but client connections: the library store, the tunnel, files
// being scanned, playback and the window system.
constexpr long kReservedDescriptors = 256;
constexpr int kMostConnections = 4096;
constexpr int kMostConnectionsPerPeer = 64;
// A late comer's head must be whole within this time.
constexpr int kLateComerHeadMs = 2000;
// How long accepting rests after a turn had to refuse a newcomer.
constexpr int kTurnAfterRefusalMs = 20;
// Newcomers taken per turn of the server thread's loop; the rest wait in the kernel's queue.
constexpr int kAcceptsPerTurn = 64;
// The kernel's queue of connections not taken yet (it may shorten it).
constexpr int kListenBacklog = 4096;

int connectionCapFor(long descriptorLimit)
{
    // A connection serving a file holds two descriptors.
    return int(std::clamp((descriptorLimit - kReservedDescriptors) / 2, 8L, long(kMostConnections)));
}
} // namespace

// The places held, kept up to date as connections come and go, and the choice of one that gives
// its place up: whatever its age, one that has sent nothing goes first, then one whose request
// comes slower than the minimum rate, then one whose head has not ended (a client of ours sends
// its head at once), then the oldest whole head not answered yet (it is answered "503"). A
// request being answered keeps its place. Holders are kept by how many they hold, so a choice
// looks only at those holding the most, and at no more connections than two full holders have,
// however many are open: it runs on the server thread once per newcomer at the cap. There are two
// sets of places: the ordinary ones, and those of late comers, let in while the ordinary ones were
// all held so that their heads show whether they carry a valid token.
class LocalHTTPServerService::Places {
public:
    using Key = HttpConnection::PeerKey;

    Places(int looksPerChoice, CapChoiceCounts& work)
        : m_looksPerChoice(looksPerChoice)
        , m_work(work)
    {
    }
    int held(bool known) const { return m_sides[known].total; }
    int heldBy(bool known, const Key& key) const
    {
        const auto holder = m_sides[known].holders.constFind(key);
        return holder == m_sides[known].holders.cend() ? 0 : int(holder->connections.size());
    }
    int size() const { return int(m_entries.size()); }
    QList<HttpConnection*> connections() const { return m_entries.keys(); }
    // A new turn of accepting.
    void startTurn() { m_strangersDropped = false; }
    // A stranger's connection was closed for a newcomer this turn.
    bool strangersDropped() const { return m_strangersDropped; }

    void add(HttpConnection* connection)
    {
        const bool known = connection->isLateComer();
        const Key key = connection->peerKey();
        m_entries.insert(connection, {known, key});
        Side& side = m_sides[known];
        Holder& holder = side.holders[key];
        holder.connections.push_back(connection);
        ++side.total;
        side.recount(key, holder, int(holder.connections.size()) - 1);
    }
    // The connection has closed (or gone): its place is free. Nothing when it holds none.
    void remove(const HttpConnection* connection)
    {
        const auto entry = m_entries.constFind(const_cast<HttpConnection*>(connection));
        if (entry == m_entries.cend())
            return;
        const auto [known, key] = entry.value();
        m_entries.erase(entry);
        Side& side = m_sides[known];
        const auto holder = side.holders.find(key);
        std::vector<HttpConnection*>& held = holder->connections;
        held.erase(std::find(held.begin(), held.end(), connection));
        --side.total;
        side.recount(key, *holder, int(held.size()) + 1);
        if (held.empty())
            side.holders.erase(holder);
    }

    // Has one connection of the ordinary places (or the late comers') give its place up: one of
    // `onlyFrom`'s when given, else one of the holders holding the most, which must hold more
    // than `newcomer`'s (its own aside). Among those, by what it has shown, the least first, then
    // the oldest; never by address. False when none may go among those looked at.
    bool dropOne(bool known, const Key* onlyFrom, const Key* newcomer)
    {
        ++m_work.choices;
        Side& side = m_sides[known];
        Choice choice{m_looksPerChoice, kPeeksPerChoice};
        if (onlyFrom)
            return dropFrom(known, std::array<Key, 1>{*onlyFrom}, choice);
        const int newcomerHolds = newcomer ? heldBy(known, *newcomer) : -1;
        for (auto count = side.byCount.crbegin(); count != side.byCount.crend() && count->first > newcomerHolds
             && choice.looks > 0;
             ++count) {
            if (dropFrom(known, count->second, choice))
                return true;
        }
        return newcomer && choice.looks > 0 && dropFrom(known, std::array<Key, 1>{*newcomer}, choice);
    }

private:
    // Sockets asked for unread bytes per choice (a system call each).
    static constexpr int kPeeksPerChoice = 4;
    struct Holder {
        std::vector<HttpConnection*> connections;   // oldest first
        std::list<Key>::iterator place;             // in Side::byCount
    };
    struct Side {
        int total = 0;
        QHash<Key, Holder> holders;
        // Holders by how many they hold; within a count, in the order they came to hold it.
        std::map<int, std::list<Key>> byCount;
        void recount(const Key& key, Holder& holder, int before)
        {
            if (before > 0) {
                const auto count = byCount.find(before);
                count->second.erase(holder.place);
                if (count->second.empty())
                    byCount.erase(count);
            }
            const int now = int(holder.connections.size());
            if (now > 0) {
                std::list<Key>& holders = byCount[now];
                holder.place = holders.insert(holders.end(), key);
            }
        }
    };
    struct Choice {
        int looks;
        int peeks;
    };
    struct Candidate {
        HttpConnection* connection;
        HttpConnection::Standing standing;
        qint64 ageMs;
    };

    // One connection of the holders `keys` that may go, while looks are left.
    template <typename Keys>
    bool dropFrom(bool known, const Keys& keys, Choice& choice)
    {
        std::vector<Candidate> candidates;
        const Side& side = m_sides[known];
        for (const Key& key : keys) {
            const auto holder = side.holders.constFind(key);
            if (holder == side.holders.cend())
                continue;
            for (HttpConnection* connection : holder->connections) {
                if (choice.looks == 0)
                    break;
                --choice.looks;
                ++m_work.connectionsLookedAt;
                if (!connection->isOpen()) {
                    // Closed and not gone yet: its place is free already.
                    close(connection, known);
                    return true;
                }
                const HttpConnection::Standing standing = connection->standing();
                if (standing < HttpConnection::Standing::Routed)
                    candidates.push_back({connection, standing, connection->ageMs()});
            }
        }
        std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
            return a.standing != b.standing ? a.standing < b.standing : a.ageMs > b.ageMs;
        });
        for (const Candidate& candidate : candidates) {
            // Its bytes may be waiting in the kernel, unread yet: asked of the few chosen only.
            if (candidate.standing == HttpConnection::Standing::Nothing) {
                if (choice.peeks == 0)
                    continue;
                --choice.peeks;
                ++m_work.socketsPeeked;
                if (candidate.connection->hasUnreadBytes())
                    continue;
            }
            close(candidate.connection, known);
            return true;
        }
        return false;
    }
    void close(HttpConnection* connection, bool known)
    {
        remove(connection);
        m_strangersDropped = true;
        connection->giveUpPlaceSoon();
    }

    int m_looksPerChoice;
    CapChoiceCounts& m_work;
    Side m_sides[2];   // the ordinary places, the late comers'
    QHash<HttpConnection*, std::pair<bool, Key>> m_entries;
    bool m_strangersDropped = false;
};

QString cloudTunnelStatusText(CloudTunnelStatus status)
{
    switch (status) {
    case CloudTunnelStatus::disabled: return QStringLiteral("disabled");
    case CloudTunnelStatus::disconnected: return QStringLiteral("disconnected");
    case CloudTunnelStatus::connecting: return QStringLiteral("connecting");
    case CloudTunnelStatus::connected: return QStringLiteral("connected");
    case CloudTunnelStatus::reconnecting: return QStringLiteral("reconnecting");
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Construction and listener

LocalHTTPServerService::LocalHTTPServerService(std::shared_ptr<LocalLibraryStore> store,
                                               std::shared_ptr<AlbumArtCacheService> artCache,
                                               LocalServerOptions options, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_artCache(std::move(artCache))
    , m_network(new QNetworkAccessManager(this))
    , m_reconnectTimer(new QTimer(this))
    , m_handshakeTimer(new QTimer(this))
{
    if (store)
        setLibraryStore(std::move(store));
    if (!m_artCache)
        m_artCache = std::make_shared<AlbumArtCacheService>(m_network);

    m_reconnectTimer->setSingleShot(true);
    connect(m_reconnectTimer, &QTimer::timeout, this, &LocalHTTPServerService::connectCloudTunnel);
    m_handshakeTimer->setSingleShot(true);
    // The connections' side: made here, then handed to the server thread with all it owns.
    m_hub = new QObject;
    m_acceptRetryTimer = new QTimer(m_hub);
    m_acceptRetryTimer->setSingleShot(true);
    connect(m_acceptRetryTimer, &QTimer::timeout, m_hub, [this] {
        if (m_acceptNotifier)
            m_acceptNotifier->setEnabled(true);
    });
    m_capDropLogTimer = new QTimer(m_hub);
    m_capDropLogTimer->setSingleShot(true);
    connect(m_capDropLogTimer, &QTimer::timeout, m_hub, [this] { logCapDrops(); });
    m_serverThread = new QThread;
    m_serverThread->setObjectName(QStringLiteral("vireo.localserver"));
    m_hub->moveToThread(m_serverThread);
    QObject::connect(m_serverThread, &QThread::started, [] { yieldToTheWindow(); });
    m_serverThread->start();
    const int lanes = qBound(1, QThread::idealThreadCount() / 2, 4);
    for (int i = 0; i < lanes; ++i) {
        auto* lane = new QThread;
        lane->setObjectName(QStringLiteral("vireo.connections"));
        QObject::connect(lane, &QThread::started, [] { yieldToTheWindow(); });
        lane->start();
        m_lanes.push_back(lane);
    }
    m_maxConnections = m_options.maxConnections > 0 ? m_options.maxConnections : connectionCapFor(descriptorLimit());
    m_maxConnectionsPerPeer = m_options.maxConnectionsPerPeer > 0
        ? m_options.maxConnectionsPerPeer
        : qBound(4, m_maxConnections / 8, kMostConnectionsPerPeer);
    m_lateComerPlaces = qBound(0, m_options.lateComerPlaces >= 0 ? m_options.lateComerPlaces : m_maxConnections / 16, 64);
    // A choice at the cap looks at no more connections than two hosts hold.
    m_places = std::make_unique<Places>(2 * m_maxConnectionsPerPeer, m_capChoiceWork);
    m_pairingGuesses.setFirstPause(m_options.pairingLockoutMs);

    m_transcodeCacheRoot = AppPaths::appDataPath(QStringLiteral("TranscodeCache"));
    seedDefaults();

    loadPairingCode();
    if (!m_pairingCode || m_pairingCode->isEmpty())
        regeneratePairingCode();
    m_tokens.load();
    AppPaths::createPrivateDir(m_transcodeCacheRoot);
    startServer();
}

LocalHTTPServerService::~LocalHTTPServerService()
{
    if (m_routeHandler)
        m_routeHandler->stopPrograms();
    // The listener and every connection go on their own thread, before it stops.
    QMetaObject::invokeMethod(m_hub, [this] { stopServing(); }, Qt::BlockingQueuedConnection);
    m_serverThread->quit();
    m_serverThread->wait();
    delete m_serverThread;
    for (QThread* lane : m_lanes) {
        lane->quit();
        lane->wait();
        delete lane;
    }
    if (m_tunnel) {
        RelayTunnelSocket* socket = m_tunnel;
        socket->disconnect(this);
        // Its thread stops below, so it goes now.
        QMetaObject::invokeMethod(
            socket,
            [socket] {
                socket->disconnect();
                delete socket;
            },
            Qt::BlockingQueuedConnection);
    }
    if (m_tunnelThread) {
        m_tunnelThread->quit();
        m_tunnelThread->wait();
    }
}

UserDefaults& LocalHTTPServerService::defaults() const
{
    return UserDefaults::instance();
}

void LocalHTTPServerService::seedDefaults()
{
    UserDefaults& store = defaults();
    const QString name = trimmedString(store, serverkeys::kLibraryName);
    m_libraryName = name.isEmpty() ? kDefaultLibraryName : name;

    const QString sourceID = store.string(kSourceIDKey).value_or(QString());
    if (sourceID.isEmpty()) {
        m_cloudSourceID = randomUuidTextLower();
        store.setValue(kSourceIDKey, m_cloudSourceID);
    } else {
        m_cloudSourceID = sourceID;
    }

    const QString secret = store.string(kOwnerSecretKey).value_or(QString());
    if (secret.isEmpty()) {
        m_cloudOwnerSecret = randomUuidHexUpper() + randomUuidHexUpper();
        store.setValue(kOwnerSecretKey, m_cloudOwnerSecret);
    } else {
        m_cloudOwnerSecret = secret;
    }

    if (!store.contains(serverkeys::kStreamingEnabled))
        store.setValue(serverkeys::kStreamingEnabled, true);
    if (trimmedString(store, serverkeys::kCloudBaseURL).isEmpty())
        store.setValue(serverkeys::kCloudBaseURL, ServiceEndpoints::current().cloudRelay);
}

void LocalHTTPServerService::stopListening()
{
    delete m_acceptNotifier;
    m_acceptNotifier = nullptr;
    m_listener.reset();
}

void LocalHTTPServerService::stopServing()
{
    stopListening();
    // Each connection goes on its own thread, the places first.
    const QSet<HttpConnection*> live = std::exchange(m_live, {});
    for (HttpConnection* connection : live) {
        connection->disconnect(m_hub);
        QMetaObject::invokeMethod(connection, [connection] { delete connection; }, Qt::BlockingQueuedConnection);
    }
    delete m_hub;
    m_hub = nullptr;
}

void LocalHTTPServerService::startServer()
{
    if (m_isStarted)
        return;
    QString failure;
    QMetaObject::invokeMethod(m_hub, [this, &failure] { failure = listenOnServerThread(); }, Qt::BlockingQueuedConnection);
    if (!failure.isEmpty()) {
        qCCritical(lcServer, "Failed to start local server: %s", qUtf8Printable(failure));
        setLastError(failure);
        return;
    }
    m_isStarted = true;

    // The listener reports ready from the event loop, after the initialiser has returned.
    QTimer::singleShot(0, this, [this] {
        const quint16 port = serverPort();
        if (port == 0)
            return;
        const QUrl url = lanBaseURL(port).value_or(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));
        setBaseURL(url);
        qCInfo(lcServer, "Local server ready on port %hu", port);
        m_listenerReady = true;
        if (!m_options.cloudWaitsForStartCloud || m_cloudStartRequested) {
            connectCloudTunnel();
            startRegistration();
        }
    });
}

QString LocalHTTPServerService::listenOnServerThread()
{
    // A full accept queue drops new handshakes, and a host that reconnects at once whenever one
    // of its sockets is closed keeps it full: the owner's connection would wait for seconds of
    // retries. A long queue keeps a place for it.
    auto listener = std::make_unique<TcpListener>();
    QString failure = listener->listen(m_options.listenAddress, m_options.preferredPort, kListenBacklog);
    if (!failure.isEmpty() && m_options.preferredPort != 0)
        failure = listener->listen(m_options.listenAddress, 0, kListenBacklog);
    if (!failure.isEmpty())
        return failure;
    m_port = listener->port();
    m_listener = std::move(listener);
    m_acceptNotifier = new QSocketNotifier(m_listener->descriptor(), QSocketNotifier::Read, m_hub);
    connect(m_acceptNotifier, &QSocketNotifier::activated, m_hub, [this] { acceptConnections(); });
    return {};
}

void LocalHTTPServerService::startCloud()
{
    if (m_cloudStartRequested)
        return;
    m_cloudStartRequested = true;
    if (m_listenerReady && m_options.cloudWaitsForStartCloud) {
        connectCloudTunnel();
        startRegistration();
    }
}

quint16 LocalHTTPServerService::serverPort() const
{
    return m_port.load();
}

LocalHTTPServerService::CapChoiceWork LocalHTTPServerService::capChoiceWork() const
{
    return {m_capChoiceWork.choices.load(), m_capChoiceWork.connectionsLookedAt.load(),
            m_capChoiceWork.socketsPeeked.load()};
}

void LocalHTTPServerService::restAccepting(int ms)
{
    if (!m_acceptNotifier)
        return;
    m_acceptNotifier->setEnabled(false);
    m_acceptRetryTimer->start(ms);
}

void LocalHTTPServerService::acceptConnections()
{
    if (!m_listener)
        return;
    // Idle sockets cost the server descriptors, and past the limit nothing can be accepted or
    // opened (the tunnel included): the caps keep hosts that hold sockets open from getting there.
    // A turn takes a bounded number: a host that reconnects at once cannot keep this loop
    // accepting while the places' other work waits.
    Places& places = *m_places;
    places.startTurn();
    bool refused = false;
    for (int taken = 0; taken < kAcceptsPerTurn && m_listener; ++taken) {
        const TcpListener::Accepted accepted = m_listener->accept();
        if (accepted.descriptor < 0) {
            if (accepted.error != EAGAIN)
                acceptFailed(accepted.error);
            break;
        }
        const std::optional<bool> lateComer = placeFor(accepted.peer, places);
        if (!lateComer) {
            refuseAtOnce(accepted.descriptor);
            refused = true;
            continue;
        }
        QThread* lane = m_lanes[m_nextLane++ % m_lanes.size()];
        auto self = std::make_shared<QPointer<HttpConnection>>();
        auto* connection = new HttpConnection(
            accepted.descriptor, accepted.peer,
            [this, self](QByteArray bytes, QHostAddress peer) { return routeConnection(*self, std::move(bytes), peer); },
            *lateComer ? qMin(m_options.requestTimeoutMs, kLateComerHeadMs) : m_options.requestTimeoutMs);
        *self = connection;
        ++m_openConnections;
        connection->setSendStallTimeout(m_options.sendStallTimeoutMs);
        connection->setMinimumRate(m_options.minimumRequestBytes, m_options.requestRateWindowMs);
        connection->setLateComer(*lateComer);
        places.add(connection);
        m_live.insert(connection);
        // On the connection's thread as it finishes: its answer is no longer in flight.
        connect(connection, &HttpConnection::finished, connection, [this, connection] {
            const QString token = connection->clientToken();
            if (!token.isEmpty()) {
                connection->setClientToken(QString());
                releaseAnswerSlot(token);
            }
        });
        // Here: its place is free, and it goes.
        connect(connection, &HttpConnection::finished, m_hub, [this, connection] {
            m_places->remove(connection);
            if (m_live.remove(connection))
                connection->deleteLater();
        });
        connect(connection, &QObject::destroyed, [this] { --m_openConnections; });
        // One log for every thread's connections: a run of stalled peers is counted, not listed.
        connect(connection, &HttpConnection::stalled, m_hub, [this] { logSlowPeerDropped(m_options.sendStallTimeoutMs); });
        connection->moveToThread(lane);
        // Its head is read as soon as its thread turns to it: what it sends decides how it is served.
        connection->startSoon(true);
    }
    // A refusal means every place is held by requests that may still come. A flood that
    // reconnects at once would take each place the moment it frees, turn after turn, and a
    // stranger's newcomer would rarely find one: the next turn waits a moment, so places are free
    // then. So it does after strangers pushed each other out: a flood that comes back as fast as it
    // is closed would keep the loop accepting, and a known device's connection waits behind it.
    if ((refused || places.strangersDropped()) && !m_acceptRetryTimer->isActive())
        restAccepting(kTurnAfterRefusalMs);
}

std::optional<bool> LocalHTTPServerService::placeFor(const QHostAddress& peer, Places& places)
{
    // Nobody is known by address: another account on the owner's machine, or a stranger in a
    // phone's network, comes from the same place. Only a head with a valid token tells.
    const HttpConnection::PeerKey key = HttpConnection::keyOf(peer);
    bool placed = true;
    if (places.heldBy(false, key) >= m_maxConnectionsPerPeer)
        placed = places.dropOne(false, &key, nullptr);
    else if (places.held(false) >= m_maxConnections)
        placed = places.dropOne(false, nullptr, &key);
    else
        return false;
    if (placed) {
        noteCapDrop(false);
        return false;
    }
    // Every place is held by a request being answered: the newcomer waits among the late comers
    // until its head shows what it is.
    if (places.held(true) < m_lateComerPlaces)
        return true;
    if (places.dropOne(true, nullptr, nullptr)) {
        noteCapDrop(false);
        return true;
    }
    noteCapDrop(true);
    return std::nullopt;
}

void LocalHTTPServerService::refuseAtOnce(int descriptor)
{
    // A head that has come already is owed an answer; what else has come is read so that closing
    // does not reset the connection before the peer reads it.
    QByteArray head(kMaxRequestBytes, Qt::Uninitialized);
    qsizetype have = 0;
    ssize_t n;
    while (have < head.size() && (n = ::recv(descriptor, head.data() + have, size_t(head.size() - have), MSG_DONTWAIT)) > 0)
        have += n;
    head.truncate(have);
    if (headHasEnded(head)) {
        const QByteArray answer = HttpResponse::comeBackLater(503, QStringLiteral("server busy")).toBytes();
        ::send(descriptor, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(descriptor, SHUT_WR);
    }
    ::close(descriptor);
}

void LocalHTTPServerService::noteCapDrop(bool refused)
{
    ++(refused ? m_capDropsRefused : m_capDropsGivenUp);
    // The first of a run is logged at once, the rest as one count a minute later.
    if (!m_capDropLogTimer->isActive())
        logCapDrops();
}

void LocalHTTPServerService::logCapDrops()
{
    if (m_capDropsGivenUp == 0 && m_capDropsRefused == 0)
        return;
    qCWarning(lcServer, "Connections dropped at the connection cap: %d closed, %d refused", m_capDropsGivenUp,
              m_capDropsRefused);
    m_capDropsGivenUp = 0;
    m_capDropsRefused = 0;
    m_capDropLogTimer->start(60000);
}

int LocalHTTPServerService::connectionsHeld() const
{
    if (QThread::currentThread() == m_serverThread)
        return m_places->size();
    int held = 0;
    QMetaObject::invokeMethod(m_hub, [this, &held] { held = m_places->size(); }, Qt::BlockingQueuedConnection);
    return held;
}

bool LocalHTTPServerService::takeAnswerSlot(const QString& token)
{
    // Checked and counted in one step: two threads cannot both take the last one.
    const QMutexLocker lock(&m_inFlightLock);
    int& held = m_inFlightByToken[token];
    if (held >= kMostConnectionsPerToken)
        return false;
    ++held;
    return true;
}

void LocalHTTPServerService::releaseAnswerSlot(const QString& token)
{
    const QMutexLocker lock(&m_inFlightLock);
    const auto held = m_inFlightByToken.find(token);
    if (held != m_inFlightByToken.end() && --*held <= 0)
        m_inFlightByToken.erase(held);
}

void LocalHTTPServerService::acceptFailed(int error)
{
    const QString description = QString::fromLocal8Bit(strerror(error));
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        // Out of descriptors for the moment: the listener itself is fine. Give one back and try
        // again shortly instead of refusing every connection for the rest of the run.
        // Once a minute at most: a shortage that lasts would otherwise log every retry.
        if (!m_acceptShortageLogged.isValid() || m_acceptShortageLogged.hasExpired(60000)) {
            qCWarning(lcServer, "Connections not accepted for now: %s", qUtf8Printable(description));
            m_acceptShortageLogged.start();
        }
        if (m_places->dropOne(false, nullptr, nullptr))
            noteCapDrop(false);
        restAccepting(100);
        return;
    }
    // A newcomer that went before it was taken, and the like: the next one is taken as usual.
    if (error != EBADF && error != EINVAL && error != ENOTSOCK && error != EOPNOTSUPP)
        return;
    qCCritical(lcServer, "Local server failed: %s", qUtf8Printable(description));
    stopListening();
    QMetaObject::invokeMethod(this, [this, description] {
        m_isStarted = false;
        setLastError(description);
    }, Qt::QueuedConnection);
}

void LocalHTTPServerService::setBaseURL(const QUrl& url)
{
    if (m_baseURL == url)
        return;
    m_baseURL = url;
    emit baseURLChanged();
    emit pairingQRPayloadChanged();
}

void LocalHTTPServerService::setLastError(const QString& description)
{
    m_lastErrorDescription = description;
    emit lastErrorDescriptionChanged();
}

// ---------------------------------------------------------------------------------------------
// Store and route handler

void LocalHTTPServerService::startOpeningLibraryStore(const QString& databasePath)
{
    const QString path = databasePath.isEmpty() ? defaultDatabaseURL() : databasePath;
    auto open = [](QPointer<LocalHTTPServerService> self, QString path) -> QCoro::Task<void> {
        std::shared_ptr<LocalLibraryStore> store;
        QString failure;
        try {
            store = co_await LocalLibraryStore::open(path);
        } catch (...) {
            failure = describeException(std::current_exception());
        }
        if (!self)
            co_return;
        if (store)
            self->setLibraryStore(std::move(store));
        else
            self->setLibraryStoreError(failure);
    };
    QCoro::connect(open(QPointer<LocalHTTPServerService>(this), path), this, [] {});
}

void LocalHTTPServerService::setLibraryStore(std::shared_ptr<LocalLibraryStore> store)
{
    m_store = std::move(store);
    m_storeError.reset();
    m_storeSettled = true;
    emit libraryStoreReady();
}

void LocalHTTPServerService::setLibraryStoreError(const QString& description)
{
    m_store.reset();
    m_storeError = description;
    m_storeSettled = true;
    emit libraryStoreReady();
}

QCoro::Task<std::shared_ptr<LocalLibraryStore>> LocalHTTPServerService::libraryStore()
{
    if (!m_storeSettled)
        co_await qCoro(this, &LocalHTTPServerService::libraryStoreReady);
    if (m_storeError)
        throw VireoError(*m_storeError);
    // A copy: QCoro's co_return of a non-const lvalue moves from it, which would empty the member.
    const std::shared_ptr<LocalLibraryStore> store = m_store;
    if (!store)
        throw VireoError(QStringLiteral("The library is not available."));
    co_return store;
}

void LocalHTTPServerService::setLibraryRouteHandler(LibraryRouteHandler* handler)
{
    m_routeHandler = handler;
    const QMutexLocker lock(&m_offThreadTrackLock);
    m_offThreadTrack = handler ? handler->offThreadTrack() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Client tokens

QString LocalHTTPServerService::rotateAuthToken()
{
    const QMutexLocker lock(&m_tokensLock);
    return m_tokens.rotate();
}

bool LocalHTTPServerService::isValidAuthToken(const std::optional<QString>& token) const
{
    const QMutexLocker lock(&m_tokensLock);
    return m_tokens.isValid(token);
}

// ---------------------------------------------------------------------------------------------
// Presence, desktop stream URL and dashboard counters

void LocalHTTPServerService::publishPresence(qint64 devicesBefore, qint64 listenersBefore)
{
    if (m_presence.connectedDeviceCount() != devicesBefore)
        emit connectedDeviceCountChanged();
    if (m_presence.activeListenerCount() != listenersBefore)
        emit activeListenerCountChanged();
}

void LocalHTTPServerService::recordDeviceActivity(const QHash<QString, QString>& headers,
                                                  const std::optional<QString>& token)
{
    const qint64 devices = connectedDeviceCount();
    const qint64 listeners = activeListenerCount();
    m_presence.recordDeviceActivity(headers, token, QDateTime::currentDateTimeUtc());
    publishPresence(devices, listeners);
}

void LocalHTTPServerService::noteListenerActivity(const QHash<QString, QString>& headers,
                                                  const std::optional<QString>& token)
{
    const qint64 devices = connectedDeviceCount();
    const qint64 listeners = activeListenerCount();
    m_presence.noteListenerActivity(headers, token, QDateTime::currentDateTimeUtc());
    publishPresence(devices, listeners);
}

std::optional<QUrl> LocalHTTPServerService::desktopStreamURL(const LocalTrack& track)
{
    const QString extension = track.fileExtension.toLower();
    if (extension != QLatin1String("m4a") && extension != QLatin1String("m4b"))
        return std::nullopt;
    if (m_baseURL.isEmpty())
        return std::nullopt;
    QUrl url = m_baseURL;
    url.setHost(QStringLiteral("127.0.0.1"));
    if (!url.isValid())
        return std::nullopt;

    if (!m_desktopPlaybackToken || !isValidAuthToken(m_desktopPlaybackToken))
        m_desktopPlaybackToken = rotateAuthToken();

    QString path = url.path();
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    url.setPath(path + QStringLiteral("track"));
    const auto encode = [](const QString& value) { return QString::fromLatin1(QUrl::toPercentEncoding(value)); };
    url.setQuery(QStringLiteral("path=%1&token=%2&transcode=m4a").arg(encode(track.url), encode(*m_desktopPlaybackToken)),
                 QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

void LocalHTTPServerService::updateDashboardCounters(qint64 albums, qint64 missingArtworkAlbums, qint64 incompleteTracks)
{
    albums = qMax<qint64>(0, albums);
    missingArtworkAlbums = qMax<qint64>(0, missingArtworkAlbums);
    incompleteTracks = qMax<qint64>(0, incompleteTracks);
    m_dashboardAlbumCount = albums;
    m_dashboardMissingArtworkAlbumCount = missingArtworkAlbums;
    m_dashboardIncompleteMetadataTrackCount = incompleteTracks;
}

} // namespace vireo
