#pragma once
#include "server/CloudRelayProtocol.h"

#include <QHash>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <deque>
#include <optional>

namespace vireo {

// The relayed requests: those being served (they hold a place) and those waiting for one. Both
// are bounded: the relay may send frames faster than they are answered, and one remote client
// must hold neither every place nor the whole wait. A client is named by its valid token;
// requests without one share the empty name. Places are held until the request ends, also when
// the tunnel it came on has gone meanwhile; only the waiting requests belong to one tunnel.
// Used on the main thread; its counts may be read from any thread.
class RelayRequestQueue {
public:
    struct Limits {
        int places = kMaxRelayedRequestsAtOnce;
        // Places one client holds at most; its further requests let others' pass them.
        int placesPerClient = kMaxRelayedRequestsAtOnce / 2;
        int maxWaiting = 64;
        // Requests one client has waiting at most; its further ones are refused.
        int maxWaitingPerClient = 16;
        qint64 maxWaitingBytes = 1024 * 1024;   // of frame text
    };
    struct Entry {
        TunnelRelayRequest frame;
        QString client;
        qint64 bytes = 0;
    };

    RelayRequestQueue() = default;
    explicit RelayRequestQueue(Limits limits) : m_limits(limits) {}

    // Adds a request to those waiting; false (nothing added) when the wait, or the client's
    // share of it, is full.
    bool add(Entry entry);
    // The oldest waiting request whose client holds fewer than its share of the places, moved
    // into a place; nullopt when none may start now.
    std::optional<Entry> takeNext();
    // A request of `client` left its place.
    void finished(const QString& client);
    // Forgets the waiting requests: the tunnel they came on went. Those being served keep their
    // places until they end. The clients of those forgotten, one entry per request.
    QStringList dropWaiting();

    int waitingCount() const;
    qint64 waitingBytes() const;
    // Requests of `client` being served or waiting.
    int heldBy(const QString& client) const;
    const Limits& limits() const { return m_limits; }

private:
    Limits m_limits;
    mutable QMutex m_lock;
    std::deque<Entry> m_waiting;
    qint64 m_waitingBytes = 0;
    int m_serving = 0;
    QHash<QString, int> m_servingBy;
    QHash<QString, int> m_waitingBy;
};

} // namespace vireo
