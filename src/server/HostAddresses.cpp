/*
 * Finds the name or address under which this machine can be reached on the local network, and
 * decides whether a host value sent by a client means this machine. lanBaseURL() prefers the name
 * Avahi publishes and falls back to an interface's IPv4 address; both sources come in through
 * HostSystem, so a caller can supply others. isOwnHostLine() works separately and queries Qt for
 * the machine's current addresses and name on each call.
 */
#include "server/HostAddresses.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QHostInfo>
#include <QNetworkInterface>

namespace vireo {

namespace {
constexpr int kAvahiTimeoutMs = 1000;
constexpr int kAvahiServerRunning = 2;

// Blocks the calling thread for up to a second, so the two calls in publishedMdnsHostName() can
// take about two.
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
    // A reply without arguments yields 0 here and counts as not running. The name is asked for
    // only after this check.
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
        // The prefixes pick wired and wireless names such as "eth0" or "wlan0" and pass over
        // others such as "docker0" or "tun0". The first match in list order wins.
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
    // The interfaces are listed only when there is no published name.
    if (!host && system.interfaces)
        host = primaryIPv4Address(system.interfaces());
    if (!host)
        return std::nullopt;
    // Strict mode makes a malformed host name give an invalid URL, refused below, instead of being
    // corrected silently.
    QUrl url(QStringLiteral("http://%1:%2").arg(*host).arg(port), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    return url;
}

// Splits the value into host and port, checks both, then looks the host up among this machine's
// names. A value without a port passes whatever the expected port is.
bool isOwnHostLine(const QString& value, quint16 port, const QString& extraName)
{
    QString host;
    QString portText;
    bool hasPort = false;
    if (value.startsWith(QLatin1Char('['))) {
        const qsizetype close = value.indexOf(QLatin1Char(']'));
        if (close < 0)
            return false;
        // For "[::1]:8080" the bracket closes at index 4, so the host is "::1" and the port text
        // "8080".
        host = value.mid(1, close - 1).toLower();
        const QString rest = value.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':')))
                return false;
            hasPort = true;
            portText = rest.mid(1);
        }
        // Only an IPv6 address goes in brackets.
        if (QHostAddress(host).protocol() != QAbstractSocket::IPv6Protocol)
            return false;
    } else {
        // An IPv6 address without brackets fails: "::1" splits at index 0 and leaves ":1" as the
        // port, which is not a number.
        const qsizetype colon = value.indexOf(QLatin1Char(':'));
        host = (colon < 0 ? value : value.left(colon)).toLower();
        if (colon >= 0) {
            hasPort = true;
            portText = value.mid(colon + 1);
        }
        if (host.contains(QLatin1Char(':')))
            return false;
    }
    if (hasPort) {
        // Five digits at most keep toInt() from overflowing, and refusing a leading zero leaves
        // one spelling per port.
        if (portText.isEmpty() || portText.size() > 5 || portText.startsWith(QLatin1Char('0')))
            return false;
        for (const QChar c : portText) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
        }
        const int number = portText.toInt();
        // An expected port of 0 accepts any valid number.
        if (number < 1 || number > 65535 || (port != 0 && number != port))
            return false;
    }
    if (host.isEmpty())
        return false;
    for (const QChar c : std::as_const(host)) {
        const bool plain = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            || c == QLatin1Char('.') || c == QLatin1Char('-') || c == QLatin1Char(':');
        if (!plain)
            return false;
    }

    QStringList allowed{QStringLiteral("localhost"), QStringLiteral("127.0.0.1"), QStringLiteral("::1")};
    for (const QHostAddress& own : QNetworkInterface::allAddresses()) {
        if (own.isLoopback())
            continue;
        QHostAddress unscoped = own;
        // The scope is a local matter: "fe80::1%eth0" has to be listed as "fe80::1" to match. The
        // comparison is by text, so the host must be spelled as Qt writes the address.
        unscoped.setScopeId(QString());
        allowed << unscoped.toString().toLower();
    }
    const QString name = QHostInfo::localHostName().trimmed().toLower();
    if (!name.isEmpty()) {
        // A host named "studio.lan" is accepted as "studio.lan", "studio" and "studio.local".
        const QString shortName = name.section(QLatin1Char('.'), 0, 0);
        allowed << name << shortName << shortName + QStringLiteral(".local");
    }
    if (!extraName.isEmpty())
        allowed << extraName.toLower();
    return allowed.contains(host);
}

// An IPv4 peer on a dual-stack socket appears as an IPv6 address starting with "::ffff:"; this
// gives back the IPv4 form, so both compare equal. Addresses with no IPv4 form are returned
// unchanged.
QHostAddress plainAddress(const QHostAddress& address)
{
    bool isIPv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIPv4);
    return isIPv4 ? QHostAddress(ipv4) : address;
}

} // namespace vireo
