/*
 * Lets tests talk to a server over real loopback sockets and play the remote side of its tunnel.
 * The raw clients drive a socket from the calling thread, gather bytes until the connection ends
 * or time runs out, and hand them to parseRawResponse, so an exchange without a complete response
 * head shows up as status 0. FakeRelay accepts connections on one TCP port, answers registrations
 * itself and passes WebSocket upgrades on; what arrives lands in public lists. Its handlers run
 * from the event loop, so a test must keep that turning, for instance through waitUntil.
 */
#include "ServerTestSupport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vireo::test {

ChildOnALeash::ChildOnALeash(const std::function<void(int)>& body, std::initializer_list<int> keep)
{
    int release[2];
    // On failure m_pid and m_release both stay -1, so started() is false and the destructor has
    // nothing to do.
    if (::pipe(release) != 0)
        return;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    m_pid = ::fork();
    if (m_pid == 0) {
        // Starts at 3 to leave standard input, output and error open. The child's copy of
        // release[1] has to go too: while any write end is open, reading release[0] never reports
        // end-of-file.
        for (int fd = 3; fd < int(limit.rlim_cur); ++fd) {
            if (fd != release[0] && std::find(keep.begin(), keep.end(), fd) == keep.end())
                ::close(fd);
        }
        // When body returns, _exit ends the child without running the destructors and exit
        // handlers it inherited from the parent.
        body(release[0]);
        ::_exit(0);
    }
    ::close(release[0]);
    // The parent keeps just the write end and never writes to it; closing it is the whole signal.
    m_release = release[1];
}

ChildOnALeash::~ChildOnALeash()
{
    // Must come before waitpid: a body that blocks until end-of-file would otherwise never exit,
    // and the wait would never return.
    if (m_release >= 0)
        ::close(m_release);
    if (m_pid > 0)
        ::waitpid(m_pid, nullptr, 0);
}

bool waitUntil(const std::function<bool()>& predicate, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // The thread sleeps between events rather than spinning: a server on a thread of its own must
    // not lose the processor to the test that waits for it. The tick wakes it to look at states
    // no event reports (a child process, a socket of this thread's that nothing watches).
    QTimer tick;
    tick.start(5);
    while (!predicate()) {
        // The predicate gets one last look after the deadline, so a state reached during the final
        // wait still counts.
        if (timer.elapsed() > timeoutMs)
            return predicate();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        // Deletions requested with deleteLater are delivered explicitly, as processEvents alone
        // may leave them pending until control returns to an outer loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

QByteArray RawResponse::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QJsonObject RawResponse::json() const
{
    return QJsonDocument::fromJson(body).object();
}

RawResponse sendRaw(quint16 port, const QList<QByteArray>& segments, int gapMs, int timeoutMs)
{
    QTcpSocket socket;
    RawResponse response;
    QEventLoop loop;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { response.raw += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
    // A close by the peer is followed by disconnected, which ends the loop. Other errors, such as
    // a refused connection, may never bring that signal, so they quit here instead of using up the
    // timeout.
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &loop, [&](QAbstractSocket::SocketError error) {
        if (error != QAbstractSocket::RemoteHostClosedError)
            loop.quit();
    });
    QObject::connect(&socket, &QTcpSocket::connected, [&] {
        int delay = 0;
        for (const QByteArray& segment : segments) {
            // Delays count from the moment of connection: three segments with gapMs 20 go out at
            // 0, 20 and 40 ms. The socket is the timer's context, so segments still pending when
            // it is destroyed are dropped.
            QTimer::singleShot(delay, &socket, [&socket, segment] {
                socket.write(segment);
                // Pushes the segment out now, so it does not sit in Qt's write buffer and leave
                // together with the next one.
                socket.flush();
            });
            delay += gapMs;
        }
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    socket.connectToHost(QHostAddress::LocalHost, port);
    loop.exec();
    response.raw += socket.readAll();
    return parseRawResponse(response.raw);
}

RawResponse sendRawThenLate(quint16 port, const QByteArray& first, const QByteArray& late, int timeoutMs)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, timeoutMs))
        return {};
    socket.write(first);
    QByteArray raw;
    // Reading is a side effect of the predicate: each poll moves new bytes into raw, so the first
    // part of the answer is kept for the final parse.
    const auto answeredOrClosed = [&] {
        raw += socket.readAll();
        return !raw.isEmpty() || socket.state() != QAbstractSocket::ConnectedState;
    };
    waitUntil(answeredOrClosed, timeoutMs);
    if (socket.state() == QAbstractSocket::ConnectedState) {
        socket.write(late);
        socket.flush();
    }
    waitUntil([&] {
        raw += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    }, timeoutMs);
    raw += socket.readAll();
    return parseRawResponse(raw);
}

RawResponse sendRawFrom(const QString& source, quint16 port, const QByteArray& request, int timeoutMs)
{
    QTcpSocket socket;
    // Fails when the address does not belong to this machine; the caller then sees an empty
    // response with status 0.
    if (!socket.bind(QHostAddress(source)))
        return {};
    const bool v6 = source.contains(QLatin1Char(':'));
    socket.connectToHost(v6 ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost, port);
    QByteArray raw;
    bool sent = false;
    // The predicate also sends the request, once, on the first poll that finds the socket
    // connected. A failed connection returns to UnconnectedState and ends the wait early.
    waitUntil([&] {
        if (!sent && socket.state() == QAbstractSocket::ConnectedState) {
            socket.write(request);
            sent = true;
        }
        raw += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    }, timeoutMs);
    raw += socket.readAll();
    return parseRawResponse(raw);
}

RawResponse parseRawResponse(const QByteArray& raw)
{
    RawResponse response;
    response.raw = raw;
    const qsizetype end = response.raw.indexOf("\r\n\r\n");
    if (end < 0)
        return response;
    const QList<QByteArray> lines = response.raw.left(end).split('\n');
    const QByteArray statusLine = lines.value(0).trimmed();
    // "HTTP/1.1 200 OK" becomes "200 OK" here, and its first three characters give the status 200.
    response.statusLine = statusLine.mid(statusLine.indexOf(' ') + 1);
    response.status = response.statusLine.left(3).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // Splitting at the newline leaves a carriage return on each line, which trimmed removes.
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            response.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    // Everything after the blank line is taken as it came; chunked framing, if used, is still in
    // it.
    response.body = response.raw.mid(end + 4);
    return response;
}

RawResponse sendRequest(quint16 port, const QByteArray& method, const QByteArray& target,
                        const QList<QByteArray>& headerLines, const QByteArray& body)
{
    QByteArray request = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const QByteArray& line : headerLines)
        request += line + "\r\n";
    // No Connection header is added. sendRaw reads until the server closes, so without
    // "Connection: close" in headerLines a kept-open connection lasts until the timeout.
    if (!body.isEmpty())
        request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    request += "\r\n" + body;
    return sendRaw(port, {request});
}

FakeRelay::FakeRelay()
    : m_http(new QTcpServer(this))
    , m_ws(QStringLiteral("fake relay"), QWebSocketServer::NonSecureMode)
{
    // Port 0 lets the system pick a free port, which port() then reports. m_ws never listens
    // itself; it receives sockets from onNewTcpConnection.
    m_http->listen(QHostAddress::LocalHost, 0);
    connect(m_http, &QTcpServer::newConnection, this, &FakeRelay::onNewTcpConnection);
    connect(&m_ws, &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket* ws = m_ws.nextPendingConnection()) {
            TunnelConnection connection;
            connection.url = ws->requestUrl();
            connection.ownerSecret = ws->request().rawHeader("X-Vireo-Owner-Secret");
            connection.connectedAtMs = QDateTime::currentMSecsSinceEpoch();
            connection.socket = ws;
            // The disconnect handler finds its entry by this position, so entries must not be
            // removed from tunnels while a socket lives.
            const qsizetype index = tunnels.size();
            tunnels.append(connection);
            ws->setParent(this);
            // Shared by the two handlers below: one counts frames, the other stores the count and
            // resets it when the message is complete. A message in three frames yields 3, and the
            // next starts from 0.
            auto frames = std::make_shared<int>(0);
            connect(ws, &QWebSocket::textFrameReceived, this, [frames](const QString&, bool) { ++*frames; });
            connect(ws, &QWebSocket::textMessageReceived, this, [this, frames](const QString& text) {
                responseTexts.append(text.toUtf8());
                responseFrameCounts.append(std::exchange(*frames, 0));
                responses.append(QJsonDocument::fromJson(responseTexts.last()).object());
            });
            connect(ws, &QWebSocket::disconnected, this, [this, index, ws] {
                tunnels[index].closed = true;
                tunnels[index].closeCode = int(ws->closeCode());
                // Once this is null, send and sendBinary on this tunnel do nothing instead of
                // using a deleted socket.
                tunnels[index].socket = nullptr;
                ws->deleteLater();
            });
            if (sayThenClose)
                ws->sendTextMessage(QString::fromUtf8(*sayThenClose));
            if (closeTunnelsAtOnce || sayThenClose)
                ws->close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("go away"));
        }
    });
}

FakeRelay::~FakeRelay() = default;

quint16 FakeRelay::port() const
{
    return m_http->serverPort();
}

QString FakeRelay::baseURL() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

void FakeRelay::send(int tunnelIndex, const QByteArray& text)
{
    // value() yields a default entry with a null socket for an index out of range, including -1
    // when no tunnel exists.
    if (QWebSocket* ws = tunnels.value(tunnelIndex).socket)
        ws->sendTextMessage(QString::fromUtf8(text));
}

QJsonObject FakeRelay::roundTrip(const QByteArray& frame)
{
    // Counted before sending so that older responses are not taken for the answer. A text message
    // from any tunnel raises the count, so nothing else should be arriving meanwhile.
    const qsizetype before = responses.size();
    send(int(tunnels.size() - 1), frame);
    if (!waitUntil([&] { return responses.size() > before; }))
        return {};
    return responses.last();
}

void FakeRelay::sendBinary(int tunnelIndex, const QByteArray& bytes)
{
    if (QWebSocket* ws = tunnels.value(tunnelIndex).socket)
        ws->sendBinaryMessage(bytes);
}

void FakeRelay::onNewTcpConnection()
{
    while (QTcpSocket* socket = m_http->nextPendingConnection()) {
        socket->setParent(this);
        // Held by shared pointer because the lambda needs its own connection handle, which exists
        // only after connect returns.
        auto handler = std::make_shared<QMetaObject::Connection>();
        *handler = connect(socket, &QTcpSocket::readyRead, this, [this, socket, handler] {
            // Peeking leaves the bytes in the socket, so an incomplete request can be examined
            // again on the next readyRead and the WebSocket server still gets the whole handshake.
            const QByteArray seen = socket->peek(1 << 20);
            const qsizetype end = seen.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray head = seen.left(end);
            if (head.toLower().contains("upgrade: websocket")) {
                disconnect(*handler);
                m_ws.handleConnection(socket);
                return;
            }
            Registration registration;
            const QList<QByteArray> lines = head.split('\n');
            const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
            registration.method = requestLine.value(0);
            registration.path = requestLine.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines.at(i).trimmed();
                const qsizetype colon = line.indexOf(':');
                if (colon > 0)
                    registration.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
            }
            const qsizetype length = registration.headers.value("content-length").toLongLong();
            // With the head ending at 100 and a length of 20, 124 bytes must be there. Until then
            // the handler stays connected and tries again; a missing Content-Length counts as 0.
            if (seen.size() < end + 4 + length)
                return;
            disconnect(*handler);
            socket->read(end + 4);
            registration.body = socket->read(length);
            registrations.append(registration);
            const QByteArray answer = "HTTP/1.1 " + QByteArray::number(registrationStatus)
                + " Status\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
            socket->write(answer);
            // Closes only after the pending answer has been written.
            socket->disconnectFromHost();
        });
    }
}

} // namespace vireo::test
