#include "SingleInstanceGuard.h"

#include "platform/Logging.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

namespace vireo {

namespace {
const QByteArray kShowRequest = "show\n";
const QByteArray kShowAnswer = "ok\n";
} // namespace

SingleInstanceGuard::SingleInstanceGuard(QString socketPath, QObject* parent)
    : QObject(parent)
    , m_socketPath(socketPath.isEmpty() ? defaultSocketPath() : std::move(socketPath))
{
}

SingleInstanceGuard::~SingleInstanceGuard()
{
    if (m_server)
        m_server->close(); // removes the socket file
}

QString SingleInstanceGuard::defaultSocketPath()
{
    QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty())
        runtime = QDir::tempPath();
    return runtime + QStringLiteral("/vireo-instance.sock");
}

SingleInstanceGuard::Outcome SingleInstanceGuard::claim(int timeoutMs)
{
    // Ask a running instance first.
    {
        QLocalSocket socket;
        socket.connectToServer(m_socketPath);
        if (socket.waitForConnected(timeoutMs)) {
            socket.write(kShowRequest);
            socket.waitForBytesWritten(timeoutMs);
            // The answer tells that the window is being shown; a peer that took the request but
            // died before answering still counts as running (it held the socket).
            while (socket.bytesAvailable() < kShowAnswer.size() && socket.waitForReadyRead(timeoutMs)) {
            }
            qCInfo(lcShell, "Vireo is already running; asked it to show its window");
            return Outcome::HandedOver;
        }
    }

    // Nobody answered: a socket file left there belongs to a process that is gone.
    if (QFile::exists(m_socketPath)) {
        qCInfo(lcShell, "Removing the stale instance socket %s", qUtf8Printable(m_socketPath));
        QLocalServer::removeServer(m_socketPath);
    }
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_socketPath)) {
        qCWarning(lcShell, "Cannot listen on %s: %s", qUtf8Printable(m_socketPath),
                  qUtf8Printable(m_server->errorString()));
        delete m_server;
        m_server = nullptr;
        return Outcome::Failed;
    }
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstanceGuard::acceptConnections);
    return Outcome::Primary;
}

void SingleInstanceGuard::acceptConnections()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // Only complete requests are acted on; anything else is dropped with the connection.
            if (!socket->canReadLine())
                return;
            const QByteArray line = socket->readLine(64);
            if (line == kShowRequest) {
                emit activationRequested();
                socket->write(kShowAnswer);
                socket->flush();
            }
            socket->disconnectFromServer();
        });
    }
}

} // namespace vireo
