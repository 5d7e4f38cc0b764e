#include "server/HostAddresses.h"

#include "server/CloudRelayProtocol.h"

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

std::optional<QString> hostOfHostHeader(const QString& value)
{
    QString host = value.trimmed().toLower();
    if (host.startsWith(QLatin1Char('['))) {
        const qsizetype close = host.indexOf(QLatin1Char(']'));
        if (close < 0)
            return std::nullopt;
        const QString rest = host.mid(close + 1);
        if (!rest.isEmpty() && !rest.startsWith(QLatin1Char(':')))
            return std::nullopt;
        host = host.mid(1, close - 1);
    } else if (host.count(QLatin1Char(':')) == 1) {
        host = host.left(host.indexOf(QLatin1Char(':')));
    } else if (host.contains(QLatin1Char(':'))) {
        return std::nullopt; // an IPv6 address must be bracketed
    }
    if (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    if (host.isEmpty())
        return std::nullopt;
    return host;
}

bool isOwnHost(const QString& host)
{
    if (isLoopbackHost(host))
        return true;
    const QHostAddress address(host);
    if (!address.isNull()) {
        for (const QHostAddress& own : QNetworkInterface::allAddresses()) {
            if (own.isEqual(address, QHostAddress::TolerantConversion))
                return true;
        }
        return false;
    }
    const QString name = QHostInfo::localHostName().trimmed().toLower();
    if (name.isEmpty())
        return false;
    const QString shortName = name.section(QLatin1Char('.'), 0, 0);
    return host == name || host == shortName || host == shortName + QStringLiteral(".local");
}

} // namespace vireo
