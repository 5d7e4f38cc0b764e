/*
 * Admits relayed requests to a bounded wait and hands them out as places come free. A request
 * enters through add(), moves to a place in takeNext(), and gives it back when the caller reports
 * finished() with the same client name. Totals and per-client counts change together under one
 * mutex.
 */
#include "server/RelayRequestQueue.h"

namespace vireo {

namespace {
// Erases a key that reaches zero, so the hash holds just clients with something counted. An
// unknown key is ignored.
void decrement(QHash<QString, int>& counts, const QString& key)
{
    const auto it = counts.find(key);
    if (it == counts.end())
        return;
    if (--*it <= 0)
        counts.erase(it);
}
} // namespace

bool RelayRequestQueue::add(Entry entry)
{
    const QMutexLocker lock(&m_lock);
    if (int(m_waiting.size()) >= m_limits.maxWaiting || m_waitingBytes + entry.bytes > m_limits.maxWaitingBytes
        || m_waitingBy.value(entry.client) >= m_limits.maxWaitingPerClient)
        return false;
    m_waitingBytes += entry.bytes;
    ++m_waitingBy[entry.client];
    m_waiting.push_back(std::move(entry));
    return true;
}

std::optional<RelayRequestQueue::Entry> RelayRequestQueue::takeNext()
{
    const QMutexLocker lock(&m_lock);
    if (m_serving >= m_limits.places)
        return std::nullopt;
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
        // A client at its share is skipped, not dropped: its request keeps its position while a
        // later client's goes first.
        if (m_servingBy.value(it->client) >= m_limits.placesPerClient)
            continue;
        Entry entry = std::move(*it);
        m_waiting.erase(it);
        m_waitingBytes -= entry.bytes;
        decrement(m_waitingBy, entry.client);
        ++m_serving;
        ++m_servingBy[entry.client];
        return entry;
    }
    return std::nullopt;
}

void RelayRequestQueue::finished(const QString& client)
{
    const QMutexLocker lock(&m_lock);
    // Never lets the count go below zero, which would admit more than the allowed places.
    if (m_serving > 0)
        --m_serving;
    decrement(m_servingBy, client);
}

QStringList RelayRequestQueue::dropWaiting()
{
    const QMutexLocker lock(&m_lock);
    QStringList clients;
    for (const Entry& entry : m_waiting)
        clients.append(entry.client);
    m_waiting.clear();
    m_waitingBytes = 0;
    m_waitingBy.clear();
    return clients;
}

int RelayRequestQueue::waitingCount() const
{
    const QMutexLocker lock(&m_lock);
    return int(m_waiting.size());
}

qint64 RelayRequestQueue::waitingBytes() const
{
    const QMutexLocker lock(&m_lock);
    return m_waitingBytes;
}

int RelayRequestQueue::heldBy(const QString& client) const
{
    const QMutexLocker lock(&m_lock);
    return m_servingBy.value(client) + m_waitingBy.value(client);
}

} // namespace vireo
