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


// True when a Host value names this machine in one of the exact forms a client of ours writes:
// "localhost", "127.0.0.1", "[::1]", one of the machine's LAN addresses (IPv6 ones bracketed) or
// names, or `extraName`, with at most one port, which must be `port` (any port from 1 to 65535
// when `port` is 0). Other spellings of an address ("127.1", "0x7f000001"), a final dot, other
// characters or a second port are refused.
bool isOwnHostLine(const QString& value, quint16 port, const QString& extraName = QString());

// The address in its plain form: an IPv4 address that came as a mapped IPv6 one becomes IPv4.
QHostAddress plainAddress(const QHostAddress& address);

} // namespace vireo
