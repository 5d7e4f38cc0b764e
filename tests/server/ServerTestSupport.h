#pragma once
#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QWebSocketServer>
#include <functional>
#include <initializer_list>
#include <optional>

class QTcpServer;
class QTcpSocket;
class QWebSocket;

namespace vireo::test {

// Runs the event loop until the predicate holds or the time is up; returns the predicate.
bool waitUntil(const std::function<bool()>& predicate, int timeoutMs = 5000);
// Runs the event loop for a while.
void spin(int ms);

// A child process that runs `body` and exits. `body` gets a descriptor that reads end-of-file
// once the parent lets go (when the object goes); the child is waited for then. Every other
// inherited descriptor except those in `keep` is closed first, so nothing of the parent's
// server stays open through the child. The parent has threads: `body` makes system calls only.
class ChildOnALeash {
public:
    explicit ChildOnALeash(const std::function<void(int released)>& body, std::initializer_list<int> keep = {});
    ~ChildOnALeash();
    ChildOnALeash(const ChildOnALeash&) = delete;
    ChildOnALeash& operator=(const ChildOnALeash&) = delete;
    bool started() const { return m_pid > 0; }

private:
    int m_pid = -1;
    int m_release = -1;
};

struct RawResponse {
    QByteArray raw;
    int status = 0;
    QByteArray statusLine;                       // "200 OK"
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QByteArray header(const QByteArray& name) const;
    QJsonObject json() const;
    QString error() const { return json().value(QStringLiteral("error")).toString(); }
};

// Sends raw bytes to 127.0.0.1:port over a real socket, the segments apart by gapMs, and reads
// the answer until the server closes the connection.
RawResponse sendRaw(quint16 port, const QList<QByteArray>& segments, int gapMs = 0, int timeoutMs = 10000);
// Sends `first`, waits until the server has answered or closed the connection, then sends `late`
// (when the connection is still open) and reads on until the server closes it.
RawResponse sendRawThenLate(quint16 port, const QByteArray& first, const QByteArray& late, int timeoutMs = 10000);
// Sends `request` from the local address `source` to the server on the loopback address of the
// source's family, and reads the answer until the server closes the connection or the time is up.
RawResponse sendRawFrom(const QString& source, quint16 port, const QByteArray& request, int timeoutMs = 10000);
RawResponse parseRawResponse(const QByteArray& raw);
// "GET <target> HTTP/1.1" with the given extra header lines.
RawResponse sendRequest(quint16 port, const QByteArray& method, const QByteArray& target,
                        const QList<QByteArray>& headerLines = {}, const QByteArray& body = {});

// A stand-in for the cloud relay on 127.0.0.1: an HTTP endpoint for registrations and a
// WebSocket endpoint for the tunnel on the same port.
class FakeRelay : public QObject {
    Q_OBJECT
public:
    struct Registration {
        QByteArray method;
        QByteArray path;
        QHash<QByteArray, QByteArray> headers;   // lower-case names
        QByteArray body;
    };
    struct TunnelConnection {
        QUrl url;
        QByteArray ownerSecret;
        qint64 connectedAtMs = 0;
        QWebSocket* socket = nullptr;
        int closeCode = -1;
        bool closed = false;
    };

    FakeRelay();
    ~FakeRelay() override;
    QString baseURL() const;   // "http://127.0.0.1:<port>"
    quint16 port() const;

    int registrationStatus = 200;
    bool closeTunnelsAtOnce = false;
    std::optional<QByteArray> sayThenClose;   // a new tunnel gets this text frame, then is closed

    QList<Registration> registrations;
    QList<TunnelConnection> tunnels;
    QList<QJsonObject> responses;           // relay_response frames received
    QList<QByteArray> responseTexts;        // the same messages as UTF-8, as they arrived
    QList<int> responseFrameCounts;         // WebSocket frames each message came in

    void send(int tunnelIndex, const QByteArray& text);
    // Sends one frame down the newest tunnel and waits for its answer (empty when none came).
    QJsonObject roundTrip(const QByteArray& frame);
    void sendBinary(int tunnelIndex, const QByteArray& bytes);

private:
    void onNewTcpConnection();
    QTcpServer* m_http;
    QWebSocketServer m_ws;
};

} // namespace vireo::test
