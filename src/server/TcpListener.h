#pragma once
#include <QHostAddress>
#include <QString>

namespace vireo {

// A listening TCP socket whose connections are taken one at a time as plain descriptors. The
// server decides per newcomer whether it gets a place before anything is made for it, and takes
// no more than it wants per turn: the rest wait in the kernel's queue.
class TcpListener {
public:
    TcpListener() = default;
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Binds and listens; the error's description when it cannot. `Any` listens on IPv6 and IPv4
    // alike where the machine has IPv6. Port 0 takes any free port.
    QString listen(const QHostAddress& address, quint16 port, int backlog);
    void close();
    int descriptor() const { return m_fd; }
    quint16 port() const { return m_port; }

    struct Accepted {
        int descriptor = -1;   // non-blocking, closed on exec
        QHostAddress peer;     // an IPv4 peer as a plain IPv4 address
        int error = 0;         // errno when descriptor is -1 (EAGAIN: none waiting)
    };
    Accepted accept() const;

private:
    int m_fd = -1;
    quint16 m_port = 0;
};

} // namespace vireo
