#include "server/HostAddresses.h"

#include <QHostInfo>
#include <QNetworkInterface>

namespace vireo {

std::optional<QString> localHostName()
{
    const QString name = QHostInfo::localHostName().trimmed();
    if (name.isEmpty() || name == QLatin1String("localhost") || name == QLatin1String("localhost.localdomain"))
        return std::nullopt;
    return name;
}

std::optional<QString> primaryIPv4Address()
{
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const char* prefix : {"en", "wl", "eth"}) {
        for (const QNetworkInterface& interface : interfaces) {
            const auto flags = interface.flags();
            if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning)
                || flags.testFlag(QNetworkInterface::IsLoopBack))
                continue;
            if (!interface.name().startsWith(QLatin1String(prefix)))
                continue;
            for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
                const QHostAddress address = entry.ip();
                if (address.protocol() != QAbstractSocket::IPv4Protocol)
                    continue;
                const QString text = address.toString();
                if (text.isEmpty() || text == QLatin1String("127.0.0.1"))
                    continue;
                return text;
            }
        }
    }
    return std::nullopt;
}

std::optional<QUrl> lanBaseURL(quint16 port)
{
    std::optional<QString> host = localHostName();
    if (!host)
        host = primaryIPv4Address();
    if (!host)
        return std::nullopt;
    QUrl url(QStringLiteral("http://%1:%2").arg(*host).arg(port), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    return url;
}

} // namespace vireo
