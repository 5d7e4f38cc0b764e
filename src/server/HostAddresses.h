#pragma once
#include <QString>
#include <QUrl>
#include <optional>

namespace vireo {

// The computer's host name, trimmed; none when empty, "localhost" or "localhost.localdomain".
std::optional<QString> localHostName();
// The first IPv4 address of an up, running, non-loopback interface whose name begins with "en"
// (wired and wireless interfaces under systemd's predictable names: enp3s0, eno1, ens33), else of
// one beginning with "wl" or "eth"; "127.0.0.1" is never given.
std::optional<QString> primaryIPv4Address();
// "http://<host>:<port>" from the host name, else from the first LAN IPv4 address; none when
// neither gives a valid URL.
std::optional<QUrl> lanBaseURL(quint16 port);

// The host a Host header line names, lower-cased, without port, brackets or a final dot; none when
// the value is malformed.
std::optional<QString> hostOfHostHeader(const QString& value);
// The host is a loopback name or address, or one of this machine's own names or addresses.
bool isOwnHost(const QString& host);

} // namespace vireo
