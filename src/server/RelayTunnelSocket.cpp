/*
 * Speaks the client side of the WebSocket protocol directly over a TCP or TLS socket. open()
 * writes an HTTP upgrade request; the answer either opens the tunnel or is read as a refusal.
 * Incoming bytes collect in m_in, are cut into frames and leave as signals, while outgoing streams
 * queue up and are turned into masked frames as the socket drains. m_state decides what each
 * socket event may do, and failures meet in fail(), which settles the sends still owed an answer
 * and emits failed at most once. Timers bound stalled messages, silent relays and the closing
 * handshake.
 */
#include "server/RelayTunnelSocket.h"

#include "platform/Errors.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

namespace vireo {

namespace {
constexpr quint8 kContinuation = 0x0;
constexpr quint8 kText = 0x1;
constexpr quint8 kBinary = 0x2;
constexpr quint8 kClose = 0x8;
constexpr quint8 kPing = 0x9;
constexpr quint8 kPong = 0xA;

constexpr quint16 kCloseProtocolError = 1002;
constexpr quint16 kClosePolicyViolation = 1008;
constexpr quint16 kCloseTooBig = 1009;
constexpr quint16 kCloseInternalError = 1011;
constexpr quint16 kCloseNoCode = 1005;

// Checked only while the blank line that ends the header has not been found.
constexpr qsizetype kMaxHandshakeBytes = 16 * 1024;
constexpr int kClosingGraceMs = 5000;
// Of a refused upgrade's body, what is read and what is shown in the log.
constexpr qsizetype kRefusalBodyBytes = 1024;
constexpr qsizetype kRefusalShownChars = 300;
constexpr int kRefusalBodyWaitMs = 2000;

// The WebSocket protocol fixes this text and the SHA-1 step. A matching answer shows that the peer
// understood this very upgrade request; it does not prove who the peer is.
QByteArray acceptFor(const QByteArray& key)
{
    return QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
}

// Such headers hold comma-separated lists, so "keep-alive, Upgrade" has to match "upgrade", which
// a plain comparison of the whole value would miss.
bool headerHasToken(const QByteArray& value, const QByteArray& token)
{
    for (const QByteArray& part : value.split(','))
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QString closedText(quint16 code)
{
    return QStringLiteral("The relay closed the connection (code %1).").arg(code);
}

// The chunks of a chunked body that have arrived whole.
QByteArray dechunked(const QByteArray& bytes)
{
    // For "5\r\nhello\r\n0\r\n\r\n" the first size line ends at 1, the chunk starts at 3, and the
    // next size line is sought at 1 + 2 + 5 + 2 = 10, where the size 0 ends the loop. A chunk cut
    // short is kept as far as it came.
    QByteArray body;
    qsizetype at = 0;
    while (at < bytes.size()) {
        const qsizetype lineEnd = bytes.indexOf("\r\n", at);
        if (lineEnd < 0)
            break;
        bool ok = false;
        // The size is hexadecimal, and anything after a semicolon is a chunk extension, which is
        // dropped.
        const qint64 size = bytes.mid(at, lineEnd - at).split(';').value(0).trimmed().toLongLong(&ok, 16);
        if (!ok || size <= 0)
            break;
        const QByteArray chunk = bytes.mid(lineEnd + 2, qsizetype(size));
        body += chunk;
        if (chunk.size() < size)
            break;
        at = lineEnd + 2 + qsizetype(size) + 2;
    }
    return body;
}
} // namespace

RelayTunnelSocket::RelayTunnelSocket(qint64 maxIncomingMessageBytes, QObject* parent)
    : QObject(parent)
    , m_maxIncoming(maxIncomingMessageBytes)
{
}

// Runs the callbacks still owed, first that of the message being sent and then those waiting, so
// that each sendText() gets its one answer. It does not emit failed.
RelayTunnelSocket::~RelayTunnelSocket()
{
    const TunnelFailure closed{{}, QStringLiteral("The tunnel was closed.")};
    if (m_sendDone)
        finishSend(closed);
    failWaitingSends(closed);
}

// Prepares the whole request and the expected answer before connecting; onConnected() then only
// has to write it.
void RelayTunnelSocket::open(const QUrl& url, const QList<QPair<QByteArray, QByteArray>>& headers)
{
    const bool secure = url.scheme().compare(QLatin1String("wss"), Qt::CaseInsensitive) == 0;
    const int port = url.port(secure ? 443 : 80);
    QByteArray key(16, Qt::Uninitialized);
    QRandomGenerator::system()->generate(key.begin(), key.end());
    key = key.toBase64();
    m_expectedAccept = acceptFor(key);

    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    // An IPv6 address needs its brackets back in the Host field, or its colons would read as a
    // port separator.
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() != -1)
        host += ':' + QByteArray::number(port);
    m_handshakeRequest = "GET " + target + " HTTP/1.1\r\nHost: " + host
        + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key
        + "\r\nSec-WebSocket-Version: 13\r\n";
    for (const auto& [name, value] : headers) {
        // A line break would let a value add header fields of its own.
        if (name.contains('\r') || name.contains('\n') || value.contains('\r') || value.contains('\n')) {
            // Leaving Idle at once makes sendText() refuse, while the failure itself is reported
            // from the event loop, after open() has returned.
            m_state = State::Gone;
            QTimer::singleShot(0, this, [this] { fail(QStringLiteral("A tunnel header holds a line break.")); });
            return;
        }
        m_handshakeRequest += name + ": " + value + "\r\n";
    }
    m_handshakeRequest += "\r\n";

    m_readTimer = new QTimer(this);
    m_readTimer->setSingleShot(true);
    // One timer serves two waits that cannot overlap: the body of a refused upgrade, and the rest
    // of a message once the tunnel is open. The state tells which one ran out.
    connect(m_readTimer, &QTimer::timeout, this, [this] {
        if (m_state == State::Refused) {
            readRefusal(true);
        } else if (m_state == State::Open) {
            protocolFailure(kClosePolicyViolation,
                            QStringLiteral("The relay sent part of a message and then nothing more for %1 s.")
                                .arg(m_readDeadlineMs / 1000.0));
        }
    });

    m_pingTimer = new QTimer(this);
    connect(m_pingTimer, &QTimer::timeout, this, &RelayTunnelSocket::pingOrGiveUp);

    m_state = State::Connecting;
    const auto countOut = [this](qint64 bytes) { m_bytesOut += bytes; };
    if (secure) {
        auto* ssl = new QSslSocket(this);
        m_socket = ssl;
        connect(ssl, &QSslSocket::encrypted, this, &RelayTunnelSocket::onConnected);
        // Under TLS, data waits first as plain bytes and then as encrypted ones. pump() listens to
        // both signals because its window counts both buffers.
        connect(ssl, &QSslSocket::encryptedBytesWritten, this, &RelayTunnelSocket::pump);
        // Only encrypted bytes are counted here, since those are what leaves for the network;
        // plain bytesWritten would report progress of a different kind.
        connect(ssl, &QSslSocket::encryptedBytesWritten, this, countOut);
    } else {
        m_socket = new QTcpSocket(this);
        connect(m_socket, &QTcpSocket::connected, this, &RelayTunnelSocket::onConnected);
        connect(m_socket, &QTcpSocket::bytesWritten, this, countOut);
    }
    // The limit is what makes pausing work: once this buffer is full the socket stops taking data
    // from the system, and TCP flow control slows the relay.
    m_socket->setReadBufferSize(kReadBuffer);
    connect(m_socket, &QTcpSocket::readyRead, this, &RelayTunnelSocket::onReadyRead);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &RelayTunnelSocket::pump);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &RelayTunnelSocket::onSocketError);
    connect(m_socket, &QTcpSocket::disconnected, this, &RelayTunnelSocket::onDisconnected);
    if (secure)
        static_cast<QSslSocket*>(m_socket)->connectToHostEncrypted(url.host(), quint16(port));
    else
        m_socket->connectToHost(url.host(), quint16(port));
}

void RelayTunnelSocket::onConnected()
{
    // For wss this slot is tied to encrypted, not connected, so the request and its extra headers
    // are not written before TLS is up.
    if (m_state != State::Connecting)
        return;
    m_state = State::Handshaking;
    m_socket->write(m_handshakeRequest);
}

void RelayTunnelSocket::onReadyRead()
{
    if (m_state != State::Handshaking && m_state != State::Refused && m_state != State::Open
        && m_state != State::Closing)
        return;
    if (m_paused)
        return;   // messageHandled() reads on
    const QByteArray arrived = m_socket->readAll();
    if (!arrived.isEmpty())
        m_pingUnanswered = false;   // whatever the relay sends shows it is there
    m_in += arrived;
    if (m_state == State::Refused) {
        readRefusal(false);
        return;
    }
    // After a successful handshake control falls through to readFrames(), because the relay's
    // first frames may have come in the same read as its answer and no further readyRead need
    // follow.
    if (m_state == State::Handshaking && !readHandshake())
        return;
    readFrames();
    watchReadDeadline();
}

void RelayTunnelSocket::messageHandled()
{
    // Must be called once per message signal. Reading stops at 16 messages outstanding and resumes
    // as soon as one of them is dealt with, at 15.
    --m_unhandled;
    if (!m_paused || m_unhandled >= kMostUnhandledMessages)
        return;
    m_paused = false;
    // Frames already in m_in come first to keep the order. The socket is then read by hand, since
    // readyRead is not repeated for bytes it has already announced.
    if (readFrames() && !m_paused)
        onReadyRead();   // what waited in the socket meanwhile
    if (m_state == State::Open)
        watchReadDeadline();
}

void RelayTunnelSocket::watchReadDeadline()
{
    // While reading waits on us, a message cut short in the buffer is not the relay's doing.
    const bool partial = m_state == State::Open && !m_paused && (!m_in.isEmpty() || m_messageOpcode != 0);
    if (!partial)
        m_readTimer->stop();
    else if (!m_readTimer->isActive())
        m_readTimer->start(m_readDeadlineMs); // from the message's first bytes, not renewed by more
}

void RelayTunnelSocket::abortWith(const QString& reason, const QString& kind)
{
    // Said before the socket goes: its disconnection must not stand in for the reason.
    fail(reason, kind);
    if (m_socket->state() != QAbstractSocket::UnconnectedState)
        m_socket->abort();
}

// Returns true only when the tunnel has just opened. False covers an answer still incomplete, a
// refusal whose body is being read, and a failure already reported.
bool RelayTunnelSocket::readHandshake()
{
    const qsizetype end = m_in.indexOf("\r\n\r\n");
    if (end < 0) {
        if (m_in.size() > kMaxHandshakeBytes)
            abortWith(QStringLiteral("The relay's answer to the tunnel request is too long."));
        return false;
    }
    const QList<QByteArray> lines = m_in.left(end).split('\n');
    // Only the header is removed. What follows it stays in m_in, as the first frames or as the
    // start of a refusal's body.
    m_in.remove(0, end + 4);
    const QByteArray statusLine = lines.value(0).trimmed();
    const QList<QByteArray> status = statusLine.split(' ');
    QByteArray upgrade, connection, accept, contentLength, transferEncoding;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "upgrade")
            upgrade = value;
        else if (name == "connection")
            connection = value;
        else if (name == "sec-websocket-accept")
            accept = value;
        else if (name == "content-length")
            contentLength = value;
        else if (name == "transfer-encoding")
            transferEncoding = value;
    }
    if (status.value(0) != "HTTP/1.1" || status.value(1) != "101") {
        // Its body usually says why (an unknown source, a wrong secret): read it before failing.
        const qsizetype space = statusLine.indexOf(' ');
        m_refusalStatus = QString::fromUtf8(statusLine.startsWith("HTTP/") && space > 0 ? statusLine.mid(space + 1) : statusLine)
                              .simplified()
                              .left(int(kRefusalShownChars));
        bool ok = false;
        const qint64 length = contentLength.toLongLong(&ok);
        // Without a usable Content-Length the body has no known end, so it is read until the
        // connection closes, enough has come or the timer fires.
        m_refusalBodyLength = ok && length >= 0 ? length : -1;
        m_refusalChunked = headerHasToken(transferEncoding, "chunked");
        m_state = State::Refused;
        m_readTimer->start(kRefusalBodyWaitMs);
        // The body may have arrived along with the header, in which case no later readyRead would
        // bring it here.
        readRefusal(false);
        return false;
    }
    QString refusal;
    if (upgrade.compare("websocket", Qt::CaseInsensitive) != 0 || !headerHasToken(connection, "upgrade"))
        refusal = QStringLiteral("The relay did not upgrade the connection to a WebSocket.");
    else if (accept != m_expectedAccept)
        refusal = QStringLiteral("The relay's WebSocket handshake does not match the request.");
    if (!refusal.isEmpty()) {
        abortWith(refusal);
        return false;
    }
    // The state changes before the signal, so a receiver of connected() can already call
    // sendText().
    m_state = State::Open;
    if (m_pingIntervalMs > 0)
        m_pingTimer->start(m_pingIntervalMs);
    emit connected();
    return true;
}

// Ticks alternate between asking and judging. At an interval of 30 s, a ping sent at 30 s that
// meets complete silence closes the tunnel at 60 s; if anything arrived in between, the tick at 60
// s sends the next ping instead.
void RelayTunnelSocket::pingOrGiveUp()
{
    if (m_state != State::Open) {
        m_pingTimer->stop();
        return;
    }
    if (m_pingUnanswered) {
        // A large answer may still be going out ahead of the ping: while the relay takes its
        // bytes, it is there. So it is while what it sent waits for us to read it.
        const bool taking = m_bytesOut > m_bytesOutAtPing && pendingWriteBytes() > 0;
        if (!taking && !m_paused && m_socket->bytesAvailable() == 0) {
            m_pingTimer->stop();
            protocolFailure(kClosePolicyViolation, QStringLiteral("The relay did not answer a ping for %1 s.")
                                                       .arg(m_pingIntervalMs / 1000.0),
                            QStringLiteral("no pong"));
            return;
        }
        // Moving the mark means the next tick demands fresh progress; bytes that went out earlier
        // cannot excuse the relay twice.
        m_bytesOutAtPing = m_bytesOut;
        return;
    }
    m_pingUnanswered = true;
    writeFrame(kPing, true, "vireo");
    m_bytesOutAtPing = m_bytesOut;
}

// Reports the refusal once its body is complete, long enough to show, or known to bring nothing
// more (ended is true after the timeout or a close). Until then it returns and waits for the next
// bytes. abortWith() moves the state on, so a later call does nothing.
void RelayTunnelSocket::readRefusal(bool ended)
{
    if (m_state != State::Refused)
        return;
    QByteArray body;
    bool whole = false;
    if (m_refusalChunked) {
        body = dechunked(m_in);
        whole = m_in.contains("0\r\n\r\n");
    } else if (m_refusalBodyLength >= 0) {
        body = m_in.left(qsizetype(qMin<qint64>(m_refusalBodyLength, kRefusalBodyBytes)));
        whole = m_in.size() >= m_refusalBodyLength;
    } else {
        body = m_in;
    }
    if (!ended && !whole && m_in.size() < kRefusalBodyBytes)
        return;
    QString reason = QStringLiteral("The relay refused the tunnel: HTTP %1").arg(m_refusalStatus);
    const QString text = QString::fromUtf8(body.left(kRefusalBodyBytes)).simplified();
    if (!text.isEmpty()) {
        reason += QStringLiteral(": ") + text.left(int(kRefusalShownChars));
        if (text.size() > kRefusalShownChars)
            reason += QStringLiteral("\u2026");
    }
    m_readTimer->stop();
    // The kind keeps just the status number: "403 Forbidden" gives "HTTP 403", while the reason
    // carries the full status and the body text.
    abortWith(reason, QStringLiteral("HTTP ") + m_refusalStatus.section(QLatin1Char(' '), 0, 0));
}

// Takes apart as many whole frames as m_in holds. Nothing is removed until a frame is complete, so
// an early return simply parses its header again next time. True means more bytes or a resumed
// reader are needed; false means the tunnel has failed or is closing. The loop condition is
// checked on each pass because a receiver may close the tunnel from within a signal.
bool RelayTunnelSocket::readFrames()
{
    while (!m_failed && (m_state == State::Open || m_state == State::Closing)) {
        if (m_in.size() < 2)
            return true;
        // The check comes before the frame is looked at, so pings and close frames behind a full
        // backlog wait as well.
        if (m_unhandled >= kMostUnhandledMessages) {
            m_paused = true;
            return true;
        }
        const auto* bytes = reinterpret_cast<const uchar*>(m_in.constData());
        const bool fin = bytes[0] & 0x80;
        const quint8 opcode = bytes[0] & 0x0F;
        const bool masked = bytes[1] & 0x80;
        quint64 length = bytes[1] & 0x7F;
        qsizetype headerSize = 2;
        // Lengths up to 125 stand in the second byte itself; 126 announces a 16-bit length and 127
        // a 64-bit one, both big-endian. The bytes 0x81 0x05 thus begin a final text frame with a
        // payload of five bytes.
        if (length == 126) {
            if (m_in.size() < 4)
                return true;
            length = qFromBigEndian<quint16>(bytes + 2);
            headerSize = 4;
        } else if (length == 127) {
            if (m_in.size() < 10)
                return true;
            length = qFromBigEndian<quint64>(bytes + 2);
            headerSize = 10;
        }
        // The three reserved bits belong to extensions, and the upgrade request asked for none. A
        // server must not mask its frames.
        if ((bytes[0] & 0x70) != 0 || masked) {
            protocolFailure(kCloseProtocolError, QStringLiteral("The relay sent a malformed frame."));
            return false;
        }
        const bool control = opcode & 0x8;
        if (control && (!fin || length > 125)) {
            protocolFailure(kCloseProtocolError, QStringLiteral("The relay sent a malformed control frame."));
            return false;
        }
        // Refused before its payload is read into memory.
        if (length > quint64(m_maxIncoming)
            || (opcode == kContinuation && m_message.size() + qint64(length) > m_maxIncoming)) {
            protocolFailure(kCloseTooBig, QStringLiteral("The relay sent a frame larger than any request."));
            return false;
        }
        // Here the length is at most m_maxIncoming, so narrowing it to qsizetype loses nothing.
        if (m_in.size() < headerSize + qsizetype(length))
            return true;
        const QByteArray payload = m_in.mid(headerSize, qsizetype(length));
        m_in.remove(0, headerSize + qsizetype(length));

        switch (opcode) {
        case kContinuation:
        case kText:
        case kBinary:
            // Catches both wrong orders: a continuation while no message is under way, and a new
            // text or binary frame while the last message is unfinished. Control frames may come
            // between fragments and leave this state alone.
            if ((opcode == kContinuation) != (m_messageOpcode != 0)) {
                protocolFailure(kCloseProtocolError, QStringLiteral("The relay sent frames out of order."));
                return false;
            }
            if (opcode != kContinuation) {
                m_messageOpcode = opcode;
                m_message.clear();
            }
            m_message += payload;
            if (fin) {
                const quint8 kind = m_messageOpcode;
                // The message is moved out and the opcode cleared before any signal, so code
                // called from a receiver finds no message under way.
                const QByteArray message = std::exchange(m_message, QByteArray());
                m_messageOpcode = 0;
                // Once closing has begun a finished message is dropped uncounted; no
                // messageHandled() is expected for it.
                if (m_state != State::Open)
                    break;
                // Counted before the signal, so that the receiver may call messageHandled()
                // directly from its slot. Binary messages count too, though their content is not
                // passed on.
                ++m_unhandled;
                if (kind == kText)
                    emit textMessageReceived(QString::fromUtf8(message));
                else
                    emit binaryMessageReceived();
            }
            break;
        case kClose: {
            const quint16 code = payload.size() >= 2 ? qFromBigEndian<quint16>(payload.constData()) : kCloseNoCode;
            m_closeReason = QString::fromUtf8(payload.mid(2));
            // The code is echoed unless our own close frame went out first. 1005 only stands for
            // "no code given" and may not be sent, so it becomes 0, which makes an empty payload.
            if (!m_closeSent)
                sendClose(code == kCloseNoCode ? 0 : code);
            m_state = State::Closing;
            m_socket->disconnectFromHost();
            fail(m_closeReason.isEmpty() ? closedText(code) : m_closeReason, QStringLiteral("close %1").arg(code));
            return false;
        }
        case kPing:
            // After a close frame of ours no further frames may follow, so a ping arriving then
            // stays unanswered.
            if (m_state == State::Open)
                writeFrame(kPong, true, payload);
            break;
        case kPong:
            break;
        default:
            protocolFailure(kCloseProtocolError, QStringLiteral("The relay sent an unknown frame."));
            return false;
        }
    }
    return true;
}

// The callback can run before this returns: at once when the tunnel is not open, or from pump()
// when the whole text fits into the write window.
void RelayTunnelSocket::sendText(std::unique_ptr<RelayResponseFrameStream> stream, SendDone done)
{
    if (m_state != State::Open) {
        done(TunnelFailure{{}, QStringLiteral("The tunnel is not open.")});
        return;
    }
    m_waitingSends.push_back({std::move(stream), std::move(done)});
    pump();
}

bool RelayTunnelSocket::takeNextSend()
{
    if (m_sending)
        return true;
    if (m_waitingSends.empty())
        return false;
    WaitingSend next = std::move(m_waitingSends.front());
    m_waitingSends.pop_front();
    m_sending = std::move(next.stream);
    m_sendDone = std::move(next.done);
    // Makes the new message start with a text frame instead of a continuation of the previous one.
    m_sentFirstFrame = false;
    return true;
}

void RelayTunnelSocket::failWaitingSends(const TunnelFailure& failure)
{
    // The queue is emptied before the callbacks run, so one that calls back into this object
    // cannot change the list being walked.
    std::deque<WaitingSend> waiting = std::exchange(m_waitingSends, {});
    for (WaitingSend& send : waiting)
        send.done(failure);
}

qint64 RelayTunnelSocket::pendingWriteBytes() const
{
    // With TLS, bytes leave the plain buffer when they are encrypted, not when they are sent.
    // Counting that buffer alone would let a large answer pile up in the encrypted one.
    qint64 pending = m_socket->bytesToWrite();
    if (auto* ssl = qobject_cast<QSslSocket*>(m_socket))
        pending += ssl->encryptedBytesToWrite();
    return pending;
}

void RelayTunnelSocket::pump()
{
    // The next frames are made only once the socket has taken most of the previous ones, so the
    // message never exists whole, neither as text nor masked.
    while (m_state == State::Open && pendingWriteBytes() < kWriteWindow && takeNextSend()) {
        QByteArray piece;
        try {
            piece = m_sending->next();
        } catch (...) {
            // The stream ends a failed file read itself; what is left (no memory) cannot be
            // answered in this message, part of which may be out already.
            const QString reason = describeException(std::current_exception());
            // The current send is settled first with the exception's text; protocolFailure() then
            // deals with the waiting ones and closes the tunnel, as a half-sent message cannot be
            // withdrawn.
            m_sending.reset();
            finishSend(TunnelFailure{{}, reason});
            protocolFailure(kCloseInternalError, reason);
            return;
        }
        const bool last = m_sending->atEnd();
        qsizetype at = 0;
        // A last piece of 150000 bytes goes out as frames of 65536, 65536 and 18928 bytes, with
        // only the third marked final. The body runs at least once, so an empty last piece still
        // yields the frame that ends the message.
        do {
            const qsizetype take = qMin(kFramePayload, piece.size() - at);
            const bool fin = last && at + take == piece.size();
            writeFrame(m_sentFirstFrame ? kContinuation : kText, fin, QByteArrayView(piece).sliced(at, take));
            m_sentFirstFrame = true;
            at += take;
        } while (at < piece.size());
        if (last) {
            // The stream is released before the callback, which may itself call sendText() and
            // start the next message.
            m_sending.reset();
            finishSend(std::nullopt);
        }
    }
}

// Builds one frame in a single buffer: at most 2 + 8 + 4 = 14 header bytes, then the masked
// payload. A payload of 300 bytes gives 0xFE as the second byte, 0x01 0x2C as the length, four
// mask bytes and 308 bytes in all.
void RelayTunnelSocket::writeFrame(quint8 opcode, bool fin, QByteArrayView payload)
{
    const qsizetype length = payload.size();
    QByteArray frame;
    frame.reserve(14 + length);
    frame.append(char((fin ? 0x80 : 0x00) | opcode));
    if (length < 126) {
        frame.append(char(0x80 | length));
    } else if (length <= 0xFFFF) {
        frame.append(char(0x80 | 126));
        uchar size[2];
        qToBigEndian<quint16>(quint16(length), size);
        frame.append(reinterpret_cast<const char*>(size), 2);
    } else {
        frame.append(char(0x80 | 127));
        uchar size[8];
        qToBigEndian<quint64>(quint64(length), size);
        frame.append(reinterpret_cast<const char*>(size), 8);
    }
    // The protocol requires each client frame to carry its own fresh mask. The mask travels in the
    // frame, so it hides nothing from the receiver, who undoes it with the same XOR.
    uchar mask[4];
    qToUnaligned(QRandomGenerator::global()->generate(), mask);
    frame.append(reinterpret_cast<const char*>(mask), 4);
    const qsizetype start = frame.size();
    frame.resize(start + length);
    auto* out = reinterpret_cast<uchar*>(frame.data()) + start;
    const auto* in = reinterpret_cast<const uchar*>(payload.data());
    for (qsizetype i = 0; i < length; ++i)
        out[i] = in[i] ^ mask[i & 3];
    m_socket->write(frame);
}

void RelayTunnelSocket::sendClose(quint16 code, const QByteArray& reason)
{
    if (m_closeSent || !m_socket || m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    m_closeSent = true;
    QByteArray payload;
    if (code != 0) {
        uchar bytes[2];
        qToBigEndian<quint16>(code, bytes);
        // Control frames hold at most 125 bytes, which leaves 123 for the reason after the
        // two-byte code.
        payload = QByteArray(reinterpret_cast<const char*>(bytes), 2) + reason.left(123);
    }
    writeFrame(kClose, true, payload);
}

void RelayTunnelSocket::protocolFailure(quint16 code, const QString& reason, const QString& kind)
{
    sendClose(code);
    // Closing is set before fail(), which would otherwise mark the tunnel Gone;
    // shutdownAndDelete() would then abort the socket and could lose the close frame.
    m_state = State::Closing;
    // Lets the close frame go out first.
    m_socket->disconnectFromHost();
    fail(reason, kind);
}

// By the time callbacks run the state is no longer Open, so a sendText() from one of them is
// refused at once. The m_failed check guards just the signal: sends are settled on every call.
void RelayTunnelSocket::fail(const QString& reason, const QString& kind)
{
    if (m_state != State::Closing)
        m_state = State::Gone;
    if (m_sendDone) {
        m_sending.reset();
        finishSend(TunnelFailure{kind, reason});
    }
    failWaitingSends(TunnelFailure{kind, reason});
    if (m_failed)
        return;
    m_failed = true;
    emit failed(kind, reason);
}

void RelayTunnelSocket::finishSend(std::optional<TunnelFailure> failure)
{
    // Taking the callback out first ensures it runs once and leaves the slot free for a send it
    // may start.
    if (SendDone done = std::exchange(m_sendDone, nullptr))
        done(std::move(failure));
}

// A relay that refuses the tunnel often closes at once: what it said before closing is the
// reason, whichever of the socket's signals comes first. True when that settled the failure.
bool RelayTunnelSocket::readAnswerLeftBehind()
{
    if (m_state != State::Handshaking && m_state != State::Refused)
        return false;
    m_in += m_socket->readAll();
    // This may turn the state into Refused, so the next check is a separate one and not an else.
    // If the header is still incomplete after that, the relay broke off before or during its
    // answer.
    if (m_state == State::Handshaking)
        readHandshake();
    if (m_state == State::Refused)
        readRefusal(true);
    if (m_state == State::Handshaking && !m_failed) {
        const QByteArray firstLine = m_in.left(m_in.indexOf('\n')).trimmed().left(kRefusalShownChars);
        if (firstLine.isEmpty())
            fail(QStringLiteral("The relay closed the connection without answering the tunnel request."));
        else
            fail(QStringLiteral("The relay closed the connection in the middle of its answer: %1").arg(QString::fromUtf8(firstLine)),
                 QStringLiteral("cut answer"));
    }
    return m_failed;
}

void RelayTunnelSocket::onSocketError()
{
    if (m_state == State::Closing)
        return; // the close under way ends it anyway
    // A relay that closes early raises a socket error first; its own words, if some arrived,
    // explain more than the error text.
    if (readAnswerLeftBehind())
        return;
    fail(m_socket->errorString(), QStringLiteral("socket %1").arg(int(m_socket->error())));
}

void RelayTunnelSocket::onDisconnected()
{
    readAnswerLeftBehind();
    // 1006 is the code for a connection lost without a close frame. When a failure was reported
    // earlier this emits nothing more.
    fail(m_closeReason.isEmpty() ? closedText(1006) : m_closeReason, QStringLiteral("close 1006"));
    m_state = State::Gone;
}

// Does not disconnect by itself: the relay's close frame makes readFrames() do that, and the timer
// covers a relay that never answers. Leaving Open also stops pump(), so an unfinished message gets
// its callback from fail() or the destructor.
void RelayTunnelSocket::closeAndDelete(quint16 code)
{
    if (m_state == State::Open && m_socket->state() == QAbstractSocket::ConnectedState) {
        sendClose(code);
        m_state = State::Closing;
        m_closeTimer = new QTimer(this);
        m_closeTimer->setSingleShot(true);
        connect(m_closeTimer, &QTimer::timeout, this, &QObject::deleteLater);
        m_closeTimer->start(kClosingGraceMs);
        connect(m_socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
        return;
    }
    deleteLater();
}

void RelayTunnelSocket::shutdownAndDelete()
{
    if (m_socket && m_socket->state() != QAbstractSocket::UnconnectedState) {
        // Only a close already under way is given time, up to 5 s, to send what is buffered. In
        // other states the connection is aborted and unsent bytes are discarded.
        if (m_state == State::Closing) {
            connect(m_socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
            QTimer::singleShot(kClosingGraceMs, this, &QObject::deleteLater);
            m_socket->disconnectFromHost();
            return;
        }
        m_socket->abort();
    }
    m_state = State::Gone;
    deleteLater();
}

} // namespace vireo
