#pragma once
#include <QDateTime>
#include <QHash>
#include <QString>
#include <optional>

namespace vireo {

// Connected devices and active listeners, derived from request activity. A device counts for
// 120 s after its last authorised request, a listener for 30 s after its last track request.
// Counts change only when activity is recorded (there is no timer).
class PresenceTracker {
public:
    static constexpr qint64 kDeviceWindowMs = 120000;
    static constexpr qint64 kListenerWindowMs = 30000;

    void recordDeviceActivity(const QHash<QString, QString>& headers, const std::optional<QString>& token,
                              const QDateTime& now);
    void noteListenerActivity(const QHash<QString, QString>& headers, const std::optional<QString>& token,
                              const QDateTime& now);
    void prune(const QDateTime& now);

    qint64 connectedDeviceCount() const { return m_connectedDeviceCount; }
    qint64 activeListenerCount() const { return m_activeListenerCount; }
    const QHash<QString, QDateTime>& connectedDeviceLastSeen() const { return m_devices; }
    const QHash<QString, QDateTime>& activeListenerLastSeen() const { return m_listeners; }

    // "x-vireo-device-id" (else "X-Vireo-Device-ID"), trimmed and lower-cased; empty when none.
    static QString deviceIdentifier(const QHash<QString, QString>& headers);
    // "device:<id>", else "token:<token>", else "local".
    static QString listenerKey(const QHash<QString, QString>& headers, const std::optional<QString>& token);

private:
    QHash<QString, QDateTime> m_devices;
    QHash<QString, QDateTime> m_listeners;
    QHash<QString, QString> m_tokenToDeviceID;
    qint64 m_connectedDeviceCount = 0;
    qint64 m_activeListenerCount = 0;
};

} // namespace vireo
