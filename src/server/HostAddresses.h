#pragma once
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

namespace vireo {

// One network interface as the LAN address choice sees it.
struct HostInterface {
    QString name;                     // "enp3s0", "wlan0", "lo"
    bool up = false;
    bool running = false;
    bool loopback = false;
    QList<QHostAddress> addresses;
};

// What the LAN address choice asks of the system, replaceable in tests.
struct HostSystem {
    // The name an mDNS responder publishes for this machine ("<name>.local"); none when no
    // responder runs.
    std::function<std::optional<QString>()> mdnsHostName;
    std::function<QList<HostInterface>()> interfaces;

    // avahi-daemon over the system D-Bus, and the kernel's interface list.
    static HostSystem real();
};

// The machine's mDNS name as avahi-daemon publishes it; none when avahi is not running.
std::optional<QString> publishedMdnsHostName();
// The first IPv4 address of an up, running, non-loopback Ethernet or Wi-Fi interface (names that
// begin with "en", "eth" or "wl"); "127.0.0.1" is never given.
std::optional<QString> primaryIPv4Address(const QList<HostInterface>& interfaces);
// "http://<host>:<port>" for phones on the network: the mDNS name when one is published, else
// the first LAN IPv4 address; none when neither gives a valid URL. A bare host name is never
// used: other machines cannot resolve it.
std::optional<QUrl> lanBaseURL(quint16 port, const HostSystem& system = HostSystem::real());

// The host a Host header line names, lower-cased, without port, brackets or a final dot; none when
// the value is malformed.
std::optional<QString> hostOfHostHeader(const QString& value);
// The host is a loopback name or address, or one of this machine's own names or addresses.
bool isOwnHost(const QString& host);

// The address in its plain form: an IPv4 address that came as a mapped IPv6 one becomes IPv4.
QHostAddress plainAddress(const QHostAddress& address);

} // namespace vireo
