/*
 * Derives the two counts from the times of recorded requests. Each recording method stores the
 * time passed in and then calls prune(), which drops old entries and refreshes the counts. The
 * token map lets a request that carries only a token refresh the device last seen with it.
 */
#include "server/PresenceTracker.h"

namespace vireo {

namespace {
QString tokenText(const std::optional<QString>& token)
{
    return token ? token->trimmed().toLower() : QString();
}
} // namespace

QString PresenceTracker::deviceIdentifier(const QHash<QString, QString>& headers)
{
    // The hash matches names exactly, so just these two spellings are found; a lower-case entry
    // wins even when its value is empty.
    auto it = headers.constFind(QStringLiteral("x-vireo-device-id"));
    if (it == headers.constEnd())
        it = headers.constFind(QStringLiteral("X-Vireo-Device-ID"));
    if (it == headers.constEnd())
        return {};
    return it.value().trimmed().toLower();
}

// A device id " ABC " gives "device:abc". Requests with neither id nor token share one entry.
QString PresenceTracker::listenerKey(const QHash<QString, QString>& headers, const std::optional<QString>& token)
{
    const QString device = deviceIdentifier(headers);
    if (!device.isEmpty())
        return QStringLiteral("device:") + device;
    const QString text = tokenText(token);
    if (!text.isEmpty())
        return QStringLiteral("token:") + text;
    return QStringLiteral("local");
}

void PresenceTracker::recordDeviceActivity(const QHash<QString, QString>& headers,
                                           const std::optional<QString>& token, const QDateTime& now)
{
    const QString device = deviceIdentifier(headers);
    const QString text = tokenText(token);
    if (!device.isEmpty()) {
        const QString key = QStringLiteral("device:") + device;
        if (!text.isEmpty())
            m_tokenToDeviceID.insert(text, key);
        m_devices.insert(key, now);
    } else if (!text.isEmpty()) {
        // A token not yet seen with a device id adds no device.
        const auto mapped = m_tokenToDeviceID.constFind(text);
        if (mapped != m_tokenToDeviceID.constEnd())
            m_devices.insert(mapped.value(), now);
    }
    prune(now);
}

void PresenceTracker::noteListenerActivity(const QHash<QString, QString>& headers,
                                           const std::optional<QString>& token, const QDateTime& now)
{
    m_listeners.insert(listenerKey(headers, token), now);
    prune(now);
}

void PresenceTracker::prune(const QDateTime& now)
{
    // The comparison is strict, so a device seen exactly 120 s ago still counts.
    const QDateTime deviceCutoff = now.addMSecs(-kDeviceWindowMs);
    m_devices.removeIf([&](QHash<QString, QDateTime>::iterator it) { return it.value() < deviceCutoff; });
    // Runs after the device sweep, so a token is forgotten together with its device and cannot
    // bring it back later.
    m_tokenToDeviceID.removeIf([&](QHash<QString, QString>::iterator it) { return !m_devices.contains(it.value()); });
    m_connectedDeviceCount = m_devices.size();

    const QDateTime listenerCutoff = now.addMSecs(-kListenerWindowMs);
    m_listeners.removeIf([&](QHash<QString, QDateTime>::iterator it) { return it.value() < listenerCutoff; });
    m_activeListenerCount = m_listeners.size();
}

} // namespace vireo
