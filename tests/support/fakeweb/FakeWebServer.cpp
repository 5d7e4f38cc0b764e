/*
 * Answers HTTP requests on the loopback address from canned or computed responses, and records
 * each one for the test to inspect. The calling thread sets routes, handler and fallback in a
 * mutex-guarded state, while a worker object on its own thread accepts sockets, parses requests
 * and picks answers from that same state. A request is collected until complete, recorded, matched
 * to an answer, then sent whole, paced or cut short as the response asks. The server has to be
 * started before its port or base address mean anything, and its destructor tears the sockets down
 * on the thread that owns them.
 */
#include "FakeWebServer.h"

#include "platform/ServiceEndpoints.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QMutexLocker>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

namespace vireo::test {

// Shared by the test's thread and the server's. The mutex guards all the other fields; pending
// sends hold a shared pointer to the state, so their byte counts have somewhere to go.
struct FakeWebServer::State {
    mutable QMutex mutex;
    QHash<QString, QList<FakeResponse>> routes;
    // How many answers each path has given so far; a path not yet asked for has no entry and
    // counts as 0.
    QHash<QString, int> sequencePosition;
    Handler handler;
    FakeResponse fallback = FakeResponse::json(R"({"error":"not found"})", 404);
    QList<RecordedRequest> requests;
    QHash<int, qint64> bodyBytesSent;

    // Counts bytes when they are handed to the socket, which may still be buffering them; it does
    // not show that the client has read them.
    void noteSent(int index, qint64 bytes)
    {
        QMutexLocker lock(&mutex);
        bodyBytesSent[index] += bytes;
    }

    // Order of choice: handler, then the path's route, then the fallback. A route with an empty
    // list of answers also gets the fallback.
    FakeResponse answerFor(const RecordedRequest& request)
    {
        // The handler is copied out and called without the lock, because the mutex is not
        // recursive: a handler that asks the server for its requests or changes a route would
        // otherwise deadlock.
        Handler h;
        {
            QMutexLocker lock(&mutex);
            h = handler;
        }
        if (h) {
            if (std::optional<FakeResponse> answer = h(request))
                return *answer;
        }
        QMutexLocker lock(&mutex);
        // The path is matched as sent, still percent-encoded, so a route for a name with a space
        // has to be written with %20.
        const QString path = QString::fromUtf8(request.path);
        const auto it = routes.constFind(path);
        if (it == routes.constEnd() || it->isEmpty())
            return fallback;
        int& position = sequencePosition[path];
        // With two answers A and B, positions 0, 1, 2 give A, B, B: the index is capped at the
        // last one while the position goes on counting.
        const FakeResponse answer = it->at(std::min<int>(position, it->size() - 1));
        ++position;
        return answer;
    }
};

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Parses one complete request from the buffer; nothing while more bytes are needed.
std::optional<RecordedRequest> parseRequest(const QByteArray& buffer)
{
    // Called again with the whole buffer after each read, so it keeps no state between calls and a
    // request may arrive in pieces of any size.
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return std::nullopt;
    RecordedRequest request;
    // Splitting at the line feed leaves a carriage return on each line, which trimmed() removes.
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    request.requestLine = lines.value(0).trimmed();
    // value() gives an empty array for a missing part, so a short request line yields empty fields
    // instead of an out-of-range access.
    const QList<QByteArray> parts = request.requestLine.split(' ');
    request.method = parts.value(0);
    request.target = parts.value(1);
    request.version = parts.value(2);
    // "/a?b=1" has its question mark at 2, giving path "/a" and query "b=1".
    const qsizetype question = request.target.indexOf('?');
    request.path = question < 0 ? request.target : request.target.left(question);
    request.query = question < 0 ? QByteArray() : request.target.mid(question + 1);
    qsizetype contentLength = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // Skips lines with no colon or with nothing before it.
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        request.headers << HeaderPair(name, value);
        if (name.compare("content-length", Qt::CaseInsensitive) == 0)
            contentLength = value.toLongLong();
    }
    // The 4 is the length of the blank-line separator. With headerEnd 40 and a Content-Length of
    // 5, the body starts at 44 and the request is complete at 49 bytes. Without that header the
    // body is empty.
    const qsizetype bodyStart = headerEnd + 4;
    if (buffer.size() - bodyStart < contentLength)
        return std::nullopt;
    request.body = buffer.mid(bodyStart, contentLength);
    return request;
}

class Worker : public QObject {
public:
    explicit Worker(std::shared_ptr<FakeWebServer::State> state)
        : m_state(std::move(state))
    {
    }

    // Has to run on the worker's thread, so that the listening server and its sockets belong to
    // that thread's event loop. Port 0 lets the system choose a free one; a return of 0 means
    // failure.
    quint16 listen()
    {
        m_server = new QTcpServer(this);
        if (!m_server->listen(QHostAddress::LocalHost, 0))
            return 0;
        connect(m_server, &QTcpServer::newConnection, this, [this] {
            // One signal can stand for several waiting connections, so the queue is emptied each
            // time.
            while (QTcpSocket* socket = m_server->nextPendingConnection())
                accept(socket);
        });
        return m_server->serverPort();
    }

    void shutDown()
    {
        if (m_server)
            m_server->close();
        const auto sockets = findChildren<QTcpSocket*>();
        for (QTcpSocket* socket : sockets)
            socket->abort();
    }

private:
    void accept(QTcpSocket* socket)
    {
        socket->setParent(this);
        // Shared pointers, because the slot's captured copies have to refer to the same buffer and
        // flag on every read.
        auto buffer = std::make_shared<QByteArray>();
        auto answered = std::make_shared<bool>(false);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer, answered] {
            buffer->append(socket->readAll());
            // Later bytes on an answered connection are read but ignored, which keeps it to one
            // record and one answer.
            if (*answered)
                return;
            const std::optional<RecordedRequest> request = parseRequest(*buffer);
            if (!request)
                return;
            *answered = true;
            int index = 0;
            {
                // Recorded before the answer is chosen, so a test can see a request whose handler
                // is still blocking. The lock ends with this block because answerFor takes it
                // again.
                QMutexLocker lock(&m_state->mutex);
                index = int(m_state->requests.size());
                m_state->requests << *request;
                QElapsedTimer clock;
                clock.start();
                m_state->requests.back().arrivedMs = clock.msecsSinceReference();
            }
            const FakeResponse response = m_state->answerFor(*request);
            QPointer<QTcpSocket> guard(socket);
            std::shared_ptr<FakeWebServer::State> state = m_state;
            // Captures copies, since with a delay it runs after this slot has returned. The modes
            // exclude each other in this order: drop, generated body, trickle, plain body.
            auto send = [guard, response, state, index] {
                if (!guard)
                    return;
                if (response.dropConnection) {
                    guard->abort();
                    return;
                }
                // The full length is announced even when the body is cut: 10 bytes with
                // truncateAfter 4 announces 10 and sends 4.
                const qint64 length = response.generatedBytes > 0 ? response.generatedBytes : response.body.size();
                QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
                for (const HeaderPair& header : response.headers)
                    out += header.first + ": " + header.second + "\r\n";
                if (response.announceLength)
                    out += "Content-Length: " + QByteArray::number(length) + "\r\n";
                out += "Connection: close\r\n\r\n";
                guard->write(out);

                if (response.generatedBytes > 0) {
                    // Written as the client drains it, so an early close shows how much was taken.
                    auto left = std::make_shared<qint64>(response.generatedBytes);
                    auto pump = [guard, left, state, index] {
                        static const QByteArray chunk(256 * 1024, 'x');
                        // Queues another chunk only while less than 1 MiB is waiting, so a slow
                        // client holds the generator back. A body of 600 KiB goes out as 256, 256
                        // and 88 KiB.
                        while (guard && guard->state() == QAbstractSocket::ConnectedState && *left > 0
                               && guard->bytesToWrite() < 1024 * 1024) {
                            const qint64 n = std::min<qint64>(*left, chunk.size());
                            guard->write(chunk.constData(), n);
                            *left -= n;
                            state->noteSent(index, n);
                        }
                        if (guard && *left == 0) {
                            *left = -1;
                            guard->disconnectFromHost();
                        }
                    };
                    // The first call fills the buffer; from then on each bytesWritten signal
                    // refills it.
                    QObject::connect(guard.data(), &QTcpSocket::bytesWritten, guard.data(), pump);
                    pump();
                    return;
                }
                if (response.trickleMs > 0) {
                    auto position = std::make_shared<qsizetype>(0);
                    auto* timer = new QTimer(guard.data());
                    QObject::connect(timer, &QTimer::timeout, guard.data(), [guard, timer, position, response, state, index] {
                        if (guard->state() != QAbstractSocket::ConnectedState) {
                            timer->stop();
                            return;
                        }
                        // The close comes one tick after the last byte: 3 bytes at 50 ms go out at
                        // 50, 100 and 150, and the connection closes at 200.
                        if (*position >= response.body.size()) {
                            timer->stop();
                            guard->disconnectFromHost();
                            return;
                        }
                        guard->write(response.body.mid((*position)++, 1));
                        state->noteSent(index, 1);
                    });
                    timer->start(response.trickleMs);
                    return;
                }
                const QByteArray body = response.truncateAfter >= 0 ? response.body.left(response.truncateAfter) : response.body;
                guard->write(body);
                state->noteSent(index, body.size());
                // Qt sends what is still buffered before it closes, unlike the abort() used for a
                // dropped connection.
                guard->disconnectFromHost();
            };
            if (response.delayMs > 0)
                QTimer::singleShot(response.delayMs, socket, send);
            else
                send();
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

    std::shared_ptr<FakeWebServer::State> m_state;
    QTcpServer* m_server = nullptr;
};

} // namespace

FakeResponse FakeResponse::json(const QByteArray& body, int status)
{
    return bytes(body, "application/json; charset=utf-8", status);
}

FakeResponse FakeResponse::bytes(const QByteArray& body, const QByteArray& contentType, int status)
{
    FakeResponse response;
    response.status = status;
    response.body = body;
    response.headers << HeaderPair("Content-Type", contentType);
    return response;
}

FakeResponse FakeResponse::statusOnly(int status)
{
    FakeResponse response;
    response.status = status;
    return response;
}

FakeResponse FakeResponse::delayed(int ms) const
{
    // Works on a copy, so one response can serve as the base for several routes.
    FakeResponse copy = *this;
    copy.delayMs = ms;
    return copy;
}

QByteArray RecordedRequest::header(const QByteArray& name) const
{
    for (const HeaderPair& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return {};
}

// Tells a missing header from one sent with an empty value, which header() cannot.
bool RecordedRequest::hasHeader(const QByteArray& name) const
{
    for (const HeaderPair& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QUrlQuery RecordedRequest::queryItems() const
{
    return QUrlQuery(QString::fromUtf8(query));
}

QString RecordedRequest::queryValue(const QString& name) const
{
    return queryItems().queryItemValue(name, QUrl::FullyDecoded);
}

FakeWebServer::FakeWebServer()
    : m_state(std::make_shared<State>())
{
}

FakeWebServer::~FakeWebServer()
{
    if (m_thread) {
        // Sockets must be closed and deleted on their own thread while its event loop still runs,
        // so this precedes quit(). The call blocks until a running handler returns, and would
        // deadlock if made from the server's thread.
        QMetaObject::invokeMethod(m_worker, [w = static_cast<Worker*>(m_worker)] { w->shutDown(); delete w; },
                                  Qt::BlockingQueuedConnection);
        m_thread->quit();
        m_thread->wait();
        delete m_thread;
    }
}

bool FakeWebServer::start()
{
    // A repeated call starts nothing new and reports the first result, even when that was a
    // failure.
    if (m_thread)
        return m_port != 0;
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("fakeweb"));
    auto* worker = new Worker(m_state);
    worker->moveToThread(m_thread);
    m_worker = worker;
    m_thread->start();
    quint16 port = 0;
    // Blocks until listen() has returned, which makes the reference to the local port valid and
    // the port known on return.
    QMetaObject::invokeMethod(worker, [worker, &port] { port = worker->listen(); }, Qt::BlockingQueuedConnection);
    m_port = port;
    return m_port != 0;
}

QString FakeWebServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

void FakeWebServer::pointWebServicesHere() const
{
    // Needs a started server, because the address contains the port.
    ServiceEndpoints::overrideAllWebServices(baseUrl());
}

void FakeWebServer::route(const QString& path, const FakeResponse& response)
{
    routeSequence(path, {response});
}

void FakeWebServer::routeSequence(const QString& path, const QList<FakeResponse>& responses)
{
    QMutexLocker lock(&m_state->mutex);
    m_state->routes.insert(path, responses);
    // Forgets the old position, so a replaced route begins at its first answer.
    m_state->sequencePosition.remove(path);
}

void FakeWebServer::setHandler(Handler handler)
{
    QMutexLocker lock(&m_state->mutex);
    // Takes effect from the next request; a call already running keeps its own copy.
    m_state->handler = std::move(handler);
}

void FakeWebServer::setFallback(const FakeResponse& response)
{
    QMutexLocker lock(&m_state->mutex);
    m_state->fallback = response;
}

// Keeps the fallback and the recorded requests.
void FakeWebServer::clearRoutes()
{
    QMutexLocker lock(&m_state->mutex);
    m_state->routes.clear();
    m_state->sequencePosition.clear();
    m_state->handler = nullptr;
}

QList<RecordedRequest> FakeWebServer::requests() const
{
    QMutexLocker lock(&m_state->mutex);
    return m_state->requests;
}

QList<RecordedRequest> FakeWebServer::requestsTo(const QString& path) const
{
    QList<RecordedRequest> out;
    const QByteArray wanted = path.toUtf8();
    for (const RecordedRequest& request : requests()) {
        if (request.path == wanted)
            out << request;
    }
    return out;
}

int FakeWebServer::requestCount() const
{
    QMutexLocker lock(&m_state->mutex);
    return int(m_state->requests.size());
}

// Indexes begin at 0 again afterwards, so the byte counts filed under them are cleared too.
void FakeWebServer::clearRequests()
{
    QMutexLocker lock(&m_state->mutex);
    m_state->requests.clear();
    m_state->bodyBytesSent.clear();
}

qint64 FakeWebServer::bodyBytesSent(int requestIndex) const
{
    QMutexLocker lock(&m_state->mutex);
    // Gives 0 for an index that has sent nothing or does not exist.
    return m_state->bodyBytesSent.value(requestIndex);
}

bool FakeWebServer::waitForRequests(int count, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    // Counts all requests since the last clearRequests(), not just new ones. The count is checked
    // before the deadline, so requests already there succeed even with a timeout of 0.
    while (requestCount() < count) {
        if (deadline.hasExpired())
            return false;
        // Lets clients living on the calling thread make progress; the short sleep keeps the loop
        // from spinning when no events are waiting.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

} // namespace vireo::test
