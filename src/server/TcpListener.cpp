/*
 * Opens a listening TCP socket through the system calls and hands out its connections as bare
 * descriptors. listen() works on a local descriptor and stores it in m_fd only once everything has
 * succeeded, so a failed call leaves the object closed with port 0. accept() then takes one
 * connection per call from m_fd, and the descriptor it returns is the caller's to close. The
 * listening descriptor stays with the object, which closes it on close(), on another listen() and
 * on destruction.
 */
#include "server/TcpListener.h"

#include "server/HostAddresses.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vireo {

namespace {
QString systemError(int error)
{
    return QString::fromLocal8Bit(strerror(error));
}
} // namespace

TcpListener::~TcpListener()
{
    close();
}

void TcpListener::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_port = 0;
}

QString TcpListener::listen(const QHostAddress& address, quint16 port, int backlog)
{
    close();
    const bool any = address == QHostAddress::Any;
    bool isIPv4 = false;
    // An IPv6 address that merely maps an IPv4 one converts as well, so it gets a plain AF_INET
    // socket and not an IPv6 one.
    const quint32 ipv4 = address.toIPv4Address(&isIPv4);
    const bool v6 = any || (!isIPv4 && address.protocol() == QAbstractSocket::IPv6Protocol);

    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    bool dualStack = any;
    // Only a kernel without IPv6 leads to the IPv4 retry; other failures, such as running out of
    // descriptors, are reported as they are.
    if (fd < 0 && any && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        dualStack = false;
    }
    if (fd < 0)
        return systemError(errno);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // An answer is written in full at once, so nothing is gained by holding back its last
    // segment; accepted sockets take the option from here, one system call fewer per connection.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    sockaddr_storage storage{};
    socklen_t length = 0;
    if (any && dualStack) {
        const int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        auto& v6addr = reinterpret_cast<sockaddr_in6&>(storage);
        v6addr.sin6_family = AF_INET6;
        v6addr.sin6_addr = in6addr_any;
        v6addr.sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    } else if (any || isIPv4) {
        auto& v4addr = reinterpret_cast<sockaddr_in&>(storage);
        v4addr.sin_family = AF_INET;
        v4addr.sin_addr.s_addr = any ? htonl(INADDR_ANY) : htonl(ipv4);
        v4addr.sin_port = htons(port);
        length = sizeof(sockaddr_in);
    } else {
        // An IPv6 address given as such takes IPv6 only.
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto& v6addr = reinterpret_cast<sockaddr_in6&>(storage);
        v6addr.sin6_family = AF_INET6;
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(v6addr.sin6_addr.s6_addr, bytes.c, 16);
        v6addr.sin6_scope_id = address.scopeId().toUInt();
        v6addr.sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) < 0 || ::listen(fd, backlog) < 0) {
        // Kept before ::close(), which may overwrite errno and so hide why bind or listen failed.
        const int error = errno;
        ::close(fd);
        return systemError(error);
    }
    // Asked back from the kernel because with port 0 it is the kernel that picks the number;
    // port() then reports the real one.
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    m_port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(bound).sin_port
                                              : reinterpret_cast<const sockaddr_in6&>(bound).sin6_port);
    m_fd = fd;
    return {};
}

TcpListener::Accepted TcpListener::accept() const
{
    Accepted accepted;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd;
    do {
        // Linux does not pass the listener's non-blocking and close-on-exec flags on to accepted
        // sockets, so they are requested again here.
        fd = ::accept4(m_fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Folded into one value so that callers need to test only EAGAIN for an empty queue.
        accepted.error = errno == EWOULDBLOCK ? EAGAIN : errno;
        return accepted;
    }
    accepted.descriptor = fd;
    accepted.peer = plainAddress(QHostAddress(reinterpret_cast<const sockaddr*>(&peer)));
    return accepted;
}

} // namespace vireo
