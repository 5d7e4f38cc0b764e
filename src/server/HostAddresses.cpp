#include "server/HostAddresses.h"

#include "server/CloudRelayProtocol.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QHostInfo>
#include <QNetworkInterface>

namespace vireo {

namespace {
constexpr int kAvahiTimeoutMs = 1000;
constexpr int kAvahiServerRunning = 2;

QDBusMessage callAvahi(const QDBusConnection& bus, const char* method)
{
    const QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Avahi"), QStringLiteral("/"), QStringLiteral("org.freedesktop.Avahi.Server"),
        QString::fromLatin1(method));
    return bus.call(call, QDBus::Block, kAvahiTimeoutMs);
}
} // namespace

std::optional<QString> publishedMdnsHostName()
{
    const QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return std::nullopt;
    const QDBusMessage state = callAvahi(bus, "GetState");
    if (state.type() != QDBusMessage::ReplyMessage || state.arguments().value(0).toInt() != kAvahiServerRunning)
        return std::nullopt;
    const QDBusMessage name = callAvahi(bus, "GetHostNameFqdn");
    if (name.type() != QDBusMessage::ReplyMessage)
        return std::nullopt;
    const QString fqdn = name.arguments().value(0).toString().trimmed();
    if (fqdn.isEmpty())
        return std::nullopt;
    return fqdn;
}

HostSystem HostSystem::real()
{
    HostSystem system;
    system.mdnsHostName = &publishedMdnsHostName;
    system.interfaces = [] {
        QList<HostInterface> list;
        for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
            const auto flags = interface.flags();
            HostInterface entry;
            entry.name = interface.name();
            entry.up = flags.testFlag(QNetworkInterface::IsUp);
            entry.running = flags.testFlag(QNetworkInterface::IsRunning);
            entry.loopback = flags.testFlag(QNetworkInterface::IsLoopBack);
            for (const QNetworkAddressEntry& address : interface.addressEntries())
                entry.addresses.append(address.ip());
            list.append(entry);
        }
        return list;
    };
    return system;
}

std::optional<QString> primaryIPv4Address(const QList<HostInterface>& interfaces)
{
    for (const HostInterface& interface : interfaces) {
        if (!interface.up || !interface.running || interface.loopback)
            continue;
        if (!interface.name.startsWith(QLatin1String("en")) && !interface.name.startsWith(QLatin1String("eth"))
            && !interface.name.startsWith(QLatin1String("wl")))
            continue;
        for (const QHostAddress& address : interface.addresses) {
            if (address.protocol() != QAbstractSocket::IPv4Protocol || address.isLoopback())
                continue;
            const QString text = address.toString();
            if (!text.isEmpty())
                return text;
        }
    }
    return std::nullopt;
}

std::optional<QUrl> lanBaseURL(quint16 port, const HostSystem& system)
{
    std::optional<QString> host = system.mdnsHostName ? system.mdnsHostName() : std::nullopt;
    if (!host && system.interfaces)
        host = primaryIPv4Address(system.interfaces());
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

QHostAddress plainAddress(const QHostAddress& address)
{
    bool isIPv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIPv4);
    return isIPv4 ? QHostAddress(ipv4) : address;
}

} // namespace vireo
