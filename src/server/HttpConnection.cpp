#include "server/HttpConnection.h"

#include "platform/Errors.h"
#include "platform/Logging.h"
#include "server/HostAddresses.h"
#include "server/HttpRequestParser.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/sendfile.h>

namespace vireo {

namespace {
constexpr qint64 kChunkBytes = 64 * 1024;
// Bodies up to this size go out with the head in one write.
constexpr qsizetype kInlineBodyBytes = 16 * 1024;
// At most this much is handed to the kernel per turn of the event loop, so one fast reader of
// a large answer never holds up the other connections.
constexpr qint64 kBurstBytes = 512 * 1024;

std::atomic<bool> filesSentAsBytes{false};

enum class SendOutcome { Sent, SocketFull, Unsupported, PeerGone, Failed };
struct SendResult {
    qint64 bytes = 0;
    SendOutcome outcome = SendOutcome::Sent;
    QString error;
};

// Whether the peer of the open socket `fd` has gone (closed its end or reset).
bool peerGone(int fd)
{
    if (fd < 0)
        return true;
    char byte;
    ssize_t n;
    do {
        n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

SendResult sendResult(ssize_t n, int error)
{
    SendResult result;
    if (n > 0) {
        result.bytes = n;
    } else if (n == 0) {
        result.outcome = SendOutcome::Failed;
        result.error = QStringLiteral("The file ended early");
    } else if (error == EAGAIN || error == EWOULDBLOCK) {
        result.outcome = SendOutcome::SocketFull;
    } else if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
        result.outcome = SendOutcome::Unsupported;
    } else if (error == EPIPE || error == ECONNRESET) {
        result.outcome = SendOutcome::PeerGone;
    } else {
        result.outcome = SendOutcome::Failed;
        result.error = QString::fromLocal8Bit(strerror(error));
    }
    return result;
}

// A vanished peer must show up as EPIPE on a write, never end the process. The signal is ignored
// once for the whole process where nobody handles it (the socket library does so too); then no
// write has to hold it back. Whether it is ignored now.
bool brokenPipesIgnored()
{
    static const bool ignored = [] {
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) != 0)
            return false;
        if (current.sa_handler == SIG_IGN && !(current.sa_flags & SA_SIGINFO))
            return true;
        if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO))
            return false;
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        return ::sigaction(SIGPIPE, &ignore, nullptr) == 0;
    }();
    return ignored;
}

// sendfile(2) from `fileFd` at `offset` to the non-blocking socket: the kernel copies straight from
// the page cache. Where SIGPIPE has a handler of someone else's, it is held back for this thread
// meanwhile.
SendResult sendFileToSocket(int socketFd, int fileFd, qint64 offset, qint64 length)
{
    if (socketFd < 0 || fileFd < 0) {
        SendResult result;
        result.outcome = SendOutcome::Unsupported;
        return result;
    }
    const bool holdBack = !brokenPipesIgnored();
    sigset_t pipeOnly, previous;
    bool pipeWasPending = false;
    if (holdBack) {
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
        sigset_t pendingBefore;
        sigpending(&pendingBefore);
        pipeWasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
    }

    off_t at = off_t(offset);
    ssize_t n;
    do {
        n = ::sendfile(socketFd, fileFd, &at, size_t(qMin<qint64>(length, 1 << 30)));
    } while (n < 0 && errno == EINTR);
    const int error = errno;

    if (holdBack) {
        if (n < 0 && error == EPIPE && !pipeWasPending) {
            const timespec zero{0, 0};
            while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    return sendResult(n, error);
}

// send(2) of bytes that stay where they are (the shared body) to the non-blocking socket.
SendResult sendBytesToSocket(int socketFd, const char* data, qint64 length)
{
    ssize_t n;
    do {
        n = ::send(socketFd, data, size_t(qMin<qint64>(length, 1 << 30)), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    const int error = errno;
    SendResult result = sendResult(n, error);
    if (result.outcome == SendOutcome::Unsupported) {
        result.outcome = SendOutcome::Failed;
        result.error = QString::fromLocal8Bit(strerror(error));
    }
    return result;
}
} // namespace

HttpConnection::HttpConnection(int descriptor, const QHostAddress& peer, Router router, int requestTimeoutMs,
                               QObject* parent)
    : QObject(parent)
    , m_descriptor(descriptor)
    , m_requestTimeoutMs(requestTimeoutMs)
    , m_peer(plainAddress(peer))
    , m_peerKey(keyOf(m_peer))
    , m_addressKey(addressKeyOf(m_peer))
    , m_router(std::move(router))
    , m_liveDescriptor(std::make_shared<LiveDescriptor>())
{
    m_liveDescriptor->fd = descriptor;
    m_age.start();
}

void HttpConnection::setSendsFilesAsBytesForTesting(bool asBytes)
{
    filesSentAsBytes = asBytes;
}

HttpConnection::~HttpConnection()
{
    m_liveDescriptor->letGo();
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

void HttpConnection::start()
{
    if (m_released || m_started)
        return;
    m_started = true;
    // The time limit counts from the accept.
    m_requestTimer = startTimer(qMax<qint64>(1, m_requestTimeoutMs - m_age.elapsed()));
    // A client sends its request as it connects: what is there already is read now, not a turn
    // of this thread's loop later.
    readNow();
}

void HttpConnection::release()
{
    if (m_released)
        return;
    m_released = true;
    // Let go before the descriptor closes: from then on the number may name someone else's file.
    m_liveDescriptor->letGo();
    m_file.reset();
    m_body.clear();
    m_out.clear();
    watchReadable(false);
    watchWritable(false);
    if (m_descriptor >= 0) {
        ::close(m_descriptor);
        m_descriptor = -1;
    }
    if (m_requestTimer)
        killTimer(m_requestTimer);
    if (m_stallTimer)
        killTimer(m_stallTimer);
    m_requestTimer = m_stallTimer = 0;
    emit finished();
}

void HttpConnection::watchReadable(bool on)
{
    watch(m_readNotifier, QSocketNotifier::Read, on, &HttpConnection::readNow);
}

void HttpConnection::watchWritable(bool on)
{
    watch(m_writeNotifier, QSocketNotifier::Write, on, &HttpConnection::writeMore);
}

void HttpConnection::watch(QSocketNotifier*& notifier, int type, bool on, void (HttpConnection::*then)())
{
    if (notifier) {
        notifier->setEnabled(on);
    } else if (on && m_descriptor >= 0) {
        notifier = new QSocketNotifier(m_descriptor, QSocketNotifier::Type(type), this);
        connect(notifier, &QSocketNotifier::activated, this, then);
    }
}

namespace {
QEvent::Type startEventType()
{
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}
} // namespace

void HttpConnection::startSoon(bool first)
{
    QCoreApplication::postEvent(this, new QEvent(startEventType()), first ? Qt::HighEventPriority : Qt::NormalEventPriority);
}

bool HttpConnection::event(QEvent* event)
{
    if (event->type() != startEventType())
        return QObject::event(event);
    start();
    return true;
}

void HttpConnection::giveUpPlaceSoon()
{
    QMetaObject::invokeMethod(this, &HttpConnection::giveUpPlace, Qt::QueuedConnection);
}

void HttpConnection::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == m_requestTimer) {
        killTimer(m_requestTimer);
        m_requestTimer = 0;
        onTimeout();
    } else if (event->timerId() == m_stallTimer) {
        // Progress restarts the count without touching the timer: it is checked when it fires.
        const qint64 quietMs = m_age.elapsed() - m_lastSendProgressMs;
        if (quietMs < m_sendStallTimeoutMs) {
            killTimer(m_stallTimer);
            m_stallTimer = startTimer(int(m_sendStallTimeoutMs - quietMs));
            return;
        }
        killTimer(m_stallTimer);
        m_stallTimer = 0;
        emit stalled();
        release();
    }
}

std::function<bool()> HttpConnection::stillWantedCheck() const
{
    return [descriptor = m_liveDescriptor] { return descriptor->with([](int fd) { return !peerGone(fd); }, false); };
}

HttpConnection::PeerKey HttpConnection::addressKeyOf(const QHostAddress& address)
{
    // IPv4 addresses come mapped (::ffff:a.b.c.d) either way.
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    quint64 high = 0;
    quint64 low = 0;
    for (int i = 0; i < 8; ++i) {
        high = (high << 8) | bytes[i];
        low = (low << 8) | bytes[i + 8];
    }
    return {high, low};
}

HttpConnection::PeerKey HttpConnection::keyOf(const QHostAddress& address)
{
    PeerKey key = addressKeyOf(address);
    // A host on IPv6 may send from any address of its /64 (privacy addresses, or just as many as it
    // likes): the network is what counts. IPv4 addresses stay whole.
    bool isIPv4 = false;
    address.toIPv4Address(&isIPv4);
    if (!isIPv4)
        key.second = 0;
    return key;
}

bool HttpConnection::isOpen() const
{
    return m_liveDescriptor->with([](int) { return true; }, false);
}

void HttpConnection::setMinimumRate(int bytes, int windowMs)
{
    m_minimumBytes = bytes;
    m_rateWindowMs = qMax(kQuarters, windowMs);
}

void HttpConnection::noteArrived(qsizetype bytes)
{
    const std::lock_guard lock(m_standingLock);
    if (bytes <= m_bytesSeen)
        return;
    const qint64 quarter = m_age.elapsed() / (m_rateWindowMs / kQuarters);
    for (qint64 q = m_newestQuarter + 1; q <= quarter && q <= m_newestQuarter + kQuarters; ++q)
        m_quarterBytes[q % kQuarters] = 0;
    m_newestQuarter = qMax(m_newestQuarter, quarter);
    m_quarterBytes[quarter % kQuarters] += bytes - m_bytesSeen;
    m_bytesSeen = bytes;
}

HttpConnection::Standing HttpConnection::standing() const
{
    const std::lock_guard lock(m_standingLock);
    if (m_dispatched)
        return Standing::Routed;
    if (m_bytesSeen == 0)
        return Standing::Nothing;
    // The rate over the last window, once the connection has had a whole one: a head or a body
    // trickled a byte at a time is no request to keep a place for.
    const qint64 age = m_age.elapsed();
    const Standing atRate = m_headEnded ? Standing::Coming : Standing::HeadComing;
    if (age < m_rateWindowMs)
        return atRate;
    const qint64 quarter = age / (m_rateWindowMs / kQuarters);
    qint64 recent = 0;
    for (qint64 q = quarter - kQuarters + 1; q <= m_newestQuarter; ++q) {
        if (q >= 0)
            recent += m_quarterBytes[q % kQuarters];
    }
    return recent < m_minimumBytes ? Standing::Slow : atRate;
}

bool HttpConnection::hasUnreadBytes() const
{
    {
        const std::lock_guard lock(m_standingLock);
        if (m_bytesSeen > 0)
            return true;
    }
    return m_liveDescriptor->with(
        [](int fd) {
            int waiting = 0;
            return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
        },
        false);
}

void HttpConnection::readNow()
{
    if (!m_started || m_released || m_dispatched)
        return;
    // The request is read up to the size limit; anything after it stays in the kernel until the
    // answer is written (see dropUnreadInput()).
    bool ended = false;
    int error = 0;
    for (;;) {
        const qsizetype have = m_buffer.size();
        if (have >= kMaxRequestBytes)
            break;
        // Only what has come: a buffer sized for the largest request, made per read, costs the
        // allocator more than the rest of a refusal does when a flood comes and goes.
        char scratch[4096];
        ssize_t n;
        do {
            n = ::recv(m_descriptor, scratch, size_t(qMin<qsizetype>(sizeof scratch, kMaxRequestBytes - have)), MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            m_buffer.append(scratch, n);
            // A whole request is all that is read: asking the kernel again would only be told so.
            if (isCompleteRequest(m_buffer))
                break;
            continue;
        }
        if (n == 0)
            ended = true;
        else if (errno != EAGAIN && errno != EWOULDBLOCK)
            error = errno;
        break;
    }
    noteArrived(m_buffer.size());
    const bool headEnded = headHasEnded(m_buffer);
    {
        const std::lock_guard lock(m_standingLock);
        m_headEnded = headEnded;
    }
    if (isCompleteRequest(m_buffer)) {
        dispatch(false);
        return;
    }
    if (error && error != ECONNRESET) {
        qCCritical(lcServer, "Connection receive error: %s", strerror(error));
        release();
        return;
    }
    // The peer closed or reset before its request was whole: nothing to answer.
    if (ended || error) {
        release();
        return;
    }
    watchReadable(true);
}

void HttpConnection::giveUpPlace()
{
    if (m_released || m_dispatched)
        return;
    m_mustComeBack = true;
    // What the kernel holds already is read first: a head there is owed an answer.
    if (!m_started)
        start();
    else
        readNow();
    if (m_released || m_dispatched)
        return;
    if (headHasEnded(m_buffer))
        dispatch(false);
    else
        release();
}

void HttpConnection::dropUnreadInput()
{
    // Whatever follows the request is dropped straight from the kernel, so closing does not reset
    // the connection before the peer has read the answer. recv() never consumes the end of input.
    if (m_descriptor < 0)
        return;
    char scratch[16384];
    while (::recv(m_descriptor, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
    }
}

void HttpConnection::onTimeout()
{
    if (m_dispatched)
        return;
    if (m_buffer.isEmpty()) {
        release();
        return;
    }
    // A request whose body is still coming is answered from what has arrived; one whose header
    // block has not ended is refused.
    dispatch(true);
}

void HttpConnection::dispatch(bool timedOut)
{
    {
        const std::lock_guard lock(m_standingLock);
        m_dispatched = true;
    }
    if (m_requestTimer) {
        killTimer(m_requestTimer);
        m_requestTimer = 0;
    }
    // Nothing more is read: a client may half-close once its request is sent, and the answer is
    // still owed.
    watchReadable(false);
    if (!headHasEnded(m_buffer)) {
        startWriting(unfinishedHeadResponse(m_buffer, timedOut));
        return;
    }
    if (m_mustComeBack) {
        startWriting(HttpResponse::comeBackLater(503, QStringLiteral("server busy")));
        return;
    }
    QCoro::connect(m_router(m_buffer, m_peer), this,
                   [this](HttpResponse response) { startWriting(std::move(response)); });
}

void HttpConnection::startWriting(HttpResponse response)
{
    if (m_released) {
        release();
        return;
    }
    // A peer that stops reading would hold this connection and its file open for good.
    m_lastSendProgressMs = m_age.elapsed();
    m_stallTimer = startTimer(m_sendStallTimeoutMs);
    m_out = response.headBytes();
    m_outOffset = 0;
    // A large body is sent from the answer's own bytes, which every connection sending the same
    // answer shares; it is never copied whole.
    if (response.body.size() <= kInlineBodyBytes)
        m_out += response.body;
    else
        m_body = std::move(response.body);
    if (response.fileBody && response.fileBody->length > 0) {
        // Opened before anything is sent: a path that is no regular file gets no answer at all.
        try {
            m_file = response.fileBody->open();
        } catch (...) {
            failSend(describeException(std::current_exception()));
            return;
        }
        m_fileOffset = response.fileBody->offset;
        m_fileRemaining = response.fileBody->length;
        m_sendfileWorks = !filesSentAsBytes;
    }
    writeMore();
}

bool HttpConnection::bodyPending() const
{
    return m_bodyOffset < m_body.size() || (m_file && m_fileRemaining > 0);
}

void HttpConnection::noteSendProgress(qint64 bytes)
{
    if (bytes > 0)
        m_lastSendProgressMs = m_age.elapsed();
}

void HttpConnection::writeMore()
{
    if (!m_dispatched || m_finishing || m_writing || m_released)
        return;
    m_writing = true;
    const bool alive = pumpBody();
    m_writing = false;
    if (!alive)
        return;
    if (outPending() || bodyPending()) {
        watchWritable(true); // called back once the socket has room again
        return;
    }
    m_body.clear();
    m_file.reset();
    finish();
}

// Moves as much of the answer to the kernel as it takes now, at most kBurstBytes of it per
// turn. Returns false once the connection has been dropped.
bool HttpConnection::pumpBody()
{
    qint64 burst = 0;
    while (burst < kBurstBytes) {
        SendResult sent;
        bool fromOut = false;
        bool fromBytes = false;
        if (outPending()) {
            // The head waits for the body's first bytes, so both leave in one segment.
            const int more = bodyPending() ? MSG_MORE : 0;
            fromOut = true;
            ssize_t n;
            do {
                n = ::send(m_descriptor, m_out.constData() + m_outOffset, size_t(m_out.size() - m_outOffset),
                           MSG_NOSIGNAL | MSG_DONTWAIT | more);
            } while (n < 0 && errno == EINTR);
            sent = sendResult(n, errno);
            if (sent.outcome == SendOutcome::Unsupported) {
                sent.outcome = SendOutcome::Failed;
                sent.error = QString::fromLocal8Bit(strerror(errno));
            }
        } else if (!bodyPending()) {
            return true;
        } else if (m_bodyOffset < m_body.size()) {
            fromBytes = true;
            sent = sendBytesToSocket(m_descriptor, m_body.constData() + m_bodyOffset,
                                     qMin(kBurstBytes - burst, m_body.size() - m_bodyOffset));
        } else if (m_sendfileWorks) {
            sent = sendFileToSocket(m_descriptor, m_file->fd(), m_fileOffset, qMin(kBurstBytes - burst, m_fileRemaining));
        } else {
            // Where the kernel cannot send this file itself: a chunk read in and sent as bytes.
            m_out.resize(qMin(kChunkBytes, m_fileRemaining));
            m_outOffset = 0;
            ssize_t n;
            do {
                n = ::pread(m_file->fd(), m_out.data(), size_t(m_out.size()), off_t(m_fileOffset));
            } while (n < 0 && errno == EINTR);
            if (n <= 0) {
                failSend(n == 0 ? QStringLiteral("The file ended early") : QString::fromLocal8Bit(strerror(errno)));
                return false;
            }
            m_out.truncate(n);
            m_fileOffset += n;
            m_fileRemaining -= n;
            continue;
        }
        switch (sent.outcome) {
        case SendOutcome::Sent:
            if (fromOut) {
                m_outOffset += sent.bytes;
                if (!outPending()) {
                    m_out.clear();
                    m_outOffset = 0;
                }
            } else if (fromBytes) {
                m_bodyOffset += sent.bytes;
            } else {
                m_fileOffset += sent.bytes;
                m_fileRemaining -= sent.bytes;
            }
            burst += sent.bytes;
            noteSendProgress(sent.bytes);
            continue;
        case SendOutcome::SocketFull:
            return true;
        case SendOutcome::Unsupported:
            m_sendfileWorks = false;
            continue;
        case SendOutcome::PeerGone:
            // A closed peer is no error: the connection simply ends.
            release();
            return false;
        case SendOutcome::Failed:
            failSend(sent.error);
            return false;
        }
    }
    return true;
}

void HttpConnection::failSend(const QString& reason)
{
    qCCritical(lcServer, "Connection send error: %s", qUtf8Printable(reason));
    release();
}

void HttpConnection::finish()
{
    m_finishing = true;
    dropUnreadInput();
    // Every byte of the answer is with the kernel, which sends it before the end of the stream.
    release();
}

} // namespace vireo
