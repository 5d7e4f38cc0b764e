#pragma once
#include "server/HttpTypes.h"

#include <QByteArray>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

class QSocketNotifier;

namespace vireo {

// One TCP connection carrying one request and one answer ("Connection: close"). Reads until the
// header block has ended and the declared body has arrived (at most kMaxRequestBytes, within the
// time limit), routes once, writes the answer (streaming a file body as the peer drains the
// socket) and closes. It works on the descriptor itself: a connection lives for one request, and
// a socket object's set-up and signals would cost more than the request's own system calls. A header block that does not end within those limits is refused, never
// routed. Made where the connection was accepted, then moved to the thread that serves it and
// started there. Whoever made it deletes it once it has finished.
class HttpConnection : public QObject {

    Q_OBJECT
public:
    using Router = std::function<QCoro::Task<HttpResponse>(QByteArray request, QHostAddress peer)>;

    // Takes over the accepted, non-blocking `descriptor` of `peer`.
    HttpConnection(int descriptor, const QHostAddress& peer, Router router, int requestTimeoutMs, QObject* parent = nullptr);
    ~HttpConnection() override;

    // Starts reading; on the thread the connection lives on.
    void start();
    // The same, from any thread: done on the connection's own thread, ahead of other events when
    // `first`.
    void startSoon(bool first);

    // Files are read in and sent as bytes, as where the kernel cannot send a file itself.
    static void setSendsFilesAsBytesForTesting(bool asBytes);

    // A peer that takes no bytes of the answer for this long is dropped (default 60 s).
    void setSendStallTimeout(int ms) { m_sendStallTimeoutMs = ms; }

    // The peer's address (an IPv4 address also when it came as a mapped IPv6 one).
    QHostAddress peer() const { return m_peer; }
    // The host the peer is, as a number cheap to compare: its IPv4 address, or the /64 network of
    // its IPv6 address (one host is given a whole /64).
    using PeerKey = std::pair<quint64, quint64>;
    PeerKey peerKey() const { return m_peerKey; }
    static PeerKey keyOf(const QHostAddress& address);
    // The peer's whole address as such a number (an IPv6 address is not cut to its /64).
    PeerKey addressKey() const { return m_addressKey; }
    static PeerKey addressKeyOf(const QHostAddress& address);
    // Let in beyond the places while they were all held: its head must come at once, and a
    // request without a valid token is told to come back later rather than served.
    bool isLateComer() const { return m_lateComer; }
    void setLateComer(bool lateComer) { m_lateComer = lateComer; }
    // While the request is read, fewer than `bytes` in the last `windowMs` (once the connection
    // is that old) make it slow (default 500 bytes a second).
    void setMinimumRate(int bytes, int windowMs);
    // How the request is coming, from what the socket has read so far (no system call): no byte
    // yet, slower than the minimum rate, a head not ended yet (coming at the rate), a whole head
    // whose body is coming at the rate, or routed. Any thread.
    enum class Standing { Nothing, Slow, HeadComing, Coming, Routed };
    Standing standing() const;
    // Bytes wait in the kernel that the socket has not read yet. Any thread.
    bool hasUnreadBytes() const;
    // Since the connection was accepted. Any thread.
    qint64 ageMs() const { return m_age.elapsed(); }
    // The client token the request was routed with (empty when none).
    QString clientToken() const { return m_clientToken; }
    void setClientToken(const QString& token) { m_clientToken = token; }
    // Still holds its socket. Any thread.
    bool isOpen() const;
    // The same question, asked from any thread, also once this object has gone (then: no).
    std::function<bool()> stillWantedCheck() const;
    // Gives its place up for a newcomer: a request whose head has come is answered "503" with
    // Retry-After, anything less is closed. Nothing once the request is being answered.
    void giveUpPlace();
    // The same, from any thread: done on the connection's own thread soon.
    void giveUpPlaceSoon();

signals:
    // The connection is over (answered, dropped or failed): once, on its own thread.
    void finished();
    // It was dropped because the peer took no bytes for the send stall time.
    void stalled();

protected:
    bool event(QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    // Reads what has come now rather than a turn later, and routes a request once it is whole.
    void readNow();
    void onTimeout();
    // Watches the descriptor for bytes to read or room to write; made on first need.
    void watchReadable(bool on);
    void watchWritable(bool on);
    // `type` is a QSocketNotifier::Type; `then` is called while it is on and the descriptor ready.
    void watch(QSocketNotifier*& notifier, int type, bool on, void (HttpConnection::*then)());
    void noteArrived(qsizetype bytes);
    void noteSendProgress(qint64 bytes);
    void dispatch(bool timedOut);
    void startWriting(HttpResponse response);
    void writeMore();
    bool pumpBody();
    bool bodyPending() const;
    bool outPending() const { return m_outOffset < m_out.size(); }
    void failSend(const QString& reason);
    void dropUnreadInput();
    void finish();
    // Closes what is still open and reports the connection finished, once.
    void release();

    int m_descriptor;               // ours until released, then -1
    bool m_started = false;
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    int m_requestTimeoutMs;
    bool m_released = false;
    QHostAddress m_peer;
    PeerKey m_peerKey;
    PeerKey m_addressKey;
    Router m_router;
    // Plain timer ids rather than QTimer objects: a connection is made and gone thousands of
    // times a second.
    int m_requestTimer = 0;
    int m_stallTimer = 0;
    int m_sendStallTimeoutMs = 60000;
    qint64 m_lastSendProgressMs = 0;   // of m_age
    // The socket's descriptor while it is open, -1 after. Other threads ask the kernel about it
    // under the lock, and it is let go (set to -1) under the lock before the socket closes, so
    // the number is never used once it may name someone else's file.
    struct LiveDescriptor {
        std::mutex lock;
        int fd = -1;
        // `use(fd)` with the descriptor held open, or `otherwise` once it has been let go.
        template <typename Use>
        auto with(Use use, decltype(use(0)) otherwise)
        {
            const std::lock_guard hold(lock);
            return fd >= 0 ? use(fd) : otherwise;
        }
        void letGo()
        {
            const std::lock_guard hold(lock);
            fd = -1;
        }
    };
    std::shared_ptr<LiveDescriptor> m_liveDescriptor;
    QString m_clientToken;
    QByteArray m_buffer;
    bool m_lateComer = false;
    bool m_mustComeBack = false;    // gave its place up: a head gets "503", never the router
    // What standing() reads, written on the connection's thread, read on the accepting one.
    mutable std::mutex m_standingLock;
    bool m_headEnded = false;
    qsizetype m_bytesSeen = 0;      // of the request, as the socket has read it
    QElapsedTimer m_age;            // since accepted
    // Bytes of the request per quarter of the rate window, the newest at m_newestQuarter.
    static constexpr int kQuarters = 4;
    qint64 m_quarterBytes[kQuarters] = {};
    qint64 m_newestQuarter = 0;
    int m_minimumBytes = 500;
    int m_rateWindowMs = 1000;
    bool m_dispatched = false;
    bool m_finishing = false;
    bool m_writing = false;         // writeMore is on the stack
    bool m_sendfileWorks = true;    // cleared once the kernel refuses sendfile for this file
    QByteArray m_out;               // head bytes, or a chunk of the file read in, the kernel has not taken yet
    qsizetype m_outOffset = 0;
    QByteArray m_body;              // shared with every connection sending the same answer
    qint64 m_bodyOffset = 0;
    std::shared_ptr<const OpenFile> m_file;
    qint64 m_fileOffset = 0;
    qint64 m_fileRemaining = 0;
};

} // namespace vireo
