#include "server/HttpConnection.h"

#include "platform/Logging.h"
#include "server/HttpRequestParser.h"

#include <QFile>
#include <QTcpSocket>
#include <QTimer>

namespace vireo {

namespace {
constexpr qint64 kChunkBytes = 64 * 1024;
// Keep at most this much queued in the socket while streaming a file.
constexpr qint64 kHighWaterBytes = 256 * 1024;
} // namespace

HttpConnection::HttpConnection(QTcpSocket* socket, Router router, int requestTimeoutMs, QObject* parent)
    : QObject(parent)
    , m_socket(socket)
    , m_router(std::move(router))
    , m_timer(new QTimer(this))
{
    m_socket->setParent(this);
    m_socket->setReadBufferSize(kMaxRequestBytes);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &HttpConnection::onTimeout);
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &HttpConnection::writeMore);
    connect(m_socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError)
            return; // the peer closed; disconnected() follows
        const char* stage = m_dispatched ? "Connection send error: %s" : "Connection receive error: %s";
        qCCritical(lcServer, stage, qUtf8Printable(m_socket->errorString()));
        m_socket->abort();
        deleteLater();
    });
    m_timer->start(requestTimeoutMs);
    // Bytes may already be waiting.
    QTimer::singleShot(0, this, &HttpConnection::onReadyRead);
}

HttpConnection::~HttpConnection() = default;

void HttpConnection::onReadyRead()
{
    if (m_dispatched) {
        // Whatever follows the request is drained and dropped, so closing does not reset the
        // connection before the peer has read the answer.
        m_socket->readAll();
        return;
    }
    const qint64 room = kMaxRequestBytes - m_buffer.size();
    if (room > 0)
        m_buffer += m_socket->read(room);
    if (isCompleteRequest(m_buffer))
        dispatch();
}

void HttpConnection::onTimeout()
{
    if (m_dispatched)
        return;
    if (m_buffer.isEmpty()) {
        m_socket->abort();
        deleteLater();
        return;
    }
    // A slow or incomplete request is answered from what has arrived.
    dispatch();
}

void HttpConnection::dispatch()
{
    m_dispatched = true;
    m_timer->stop();
    QCoro::connect(m_router(m_buffer, m_socket->peerAddress()), this,
                   [this](HttpResponse response) { startWriting(std::move(response)); });
}

void HttpConnection::startWriting(HttpResponse response)
{
    if (m_socket->state() != QAbstractSocket::ConnectedState) {
        deleteLater();
        return;
    }
    m_socket->write(response.headBytes());
    if (!response.body.isEmpty())
        m_socket->write(response.body);
    if (response.fileBody && response.fileBody->length > 0) {
        auto file = std::make_unique<QFile>(response.fileBody->path);
        if (!file->open(QIODevice::ReadOnly) || !file->seek(response.fileBody->offset)) {
            qCCritical(lcServer, "Connection send error: %s", qUtf8Printable(file->errorString()));
            m_socket->abort();
            deleteLater();
            return;
        }
        m_file = std::move(file);
        m_fileRemaining = response.fileBody->length;
    }
    writeMore();
}

void HttpConnection::writeMore()
{
    if (!m_dispatched || m_finishing)
        return;
    while (m_file && m_fileRemaining > 0 && m_socket->bytesToWrite() < kHighWaterBytes) {
        const QByteArray chunk = m_file->read(qMin(kChunkBytes, m_fileRemaining));
        if (chunk.isEmpty()) {
            qCCritical(lcServer, "Connection send error: %s", qUtf8Printable(m_file->errorString()));
            m_socket->abort();
            deleteLater();
            return;
        }
        m_fileRemaining -= chunk.size();
        m_socket->write(chunk);
    }
    if (m_file && m_fileRemaining > 0)
        return;
    m_file.reset();
    finish();
}

void HttpConnection::finish()
{
    m_finishing = true;
    // Flushes what is queued, then closes; disconnected() deletes this object.
    m_socket->disconnectFromHost();
    if (m_socket->state() == QAbstractSocket::UnconnectedState)
        deleteLater();
}

} // namespace vireo
