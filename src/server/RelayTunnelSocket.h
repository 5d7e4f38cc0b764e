#pragma once
#include "server/CloudRelayProtocol.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class QTcpSocket;
class QTimer;

namespace vireo {

// The client end of the relay tunnel: a WebSocket (ws or wss) of our own, so a large answer can
// go out as one text message whose frames are encoded and masked only as the socket drains;
// a general WebSocket client wants the whole message text at once and copies it several times.
// Lives on one thread; every call and signal belongs to that thread.
class RelayTunnelSocket : public QObject {
    Q_OBJECT
public:
    using SendDone = std::function<void(std::optional<TunnelFailure> failure)>;

    // Incoming frames and messages larger than this close the tunnel with 1009.
    explicit RelayTunnelSocket(qint64 maxIncomingMessageBytes, QObject* parent = nullptr);
    ~RelayTunnelSocket() override;

    // A message whose first bytes have arrived must be whole within this time, or the tunnel is
    // closed: a relay that stalls in the middle of one would otherwise hold it for good. Set
    // before open().
    void setReadDeadline(int milliseconds) { m_readDeadlineMs = milliseconds; }
    static constexpr int kDefaultReadDeadlineMs = 60000;

    // Connects and sends the opening handshake with the extra header fields.
    void open(const QUrl& url, const QList<QPair<QByteArray, QByteArray>>& headers);
    // Sends the stream's text as one message; messages wait their turn, since the frames of two
    // cannot mix. `done` runs once: with nothing after the last frame was handed to the socket,
    // or with why it was not.
    void sendText(std::unique_ptr<RelayResponseFrameStream> stream, SendDone done);
    // Starts the closing handshake; the socket goes away once the peer answers, or after 5 s.
    void closeAndDelete(quint16 code);
    // Lets unsent bytes go out, then closes and goes away.
    void shutdownAndDelete();

    bool isOpen() const { return m_state == State::Open; }

    // Largest number of bytes let wait in the socket before the next frame is made.
    static constexpr qint64 kWriteWindow = 256 * 1024;
    // Text bytes per frame of an outgoing message.
    static constexpr qsizetype kFramePayload = 64 * 1024;

signals:
    void connected();
    void textMessageReceived(const QString& text);
    void binaryMessageReceived();
    // The tunnel is gone: a failed connection, a refused handshake, a socket error, a close.
    // Emitted at most once, with the failure's kind (see TunnelFailure; empty when the reason is
    // its own kind).
    void failed(const QString& kind, const QString& reason);

private:
    // Refused: the relay answered the upgrade with another status; its reason is being read.
    enum class State { Idle, Connecting, Handshaking, Refused, Open, Closing, Gone };

    void onConnected();
    void onReadyRead();
    void onSocketError();
    void onDisconnected();
    bool readHandshake();
    void readRefusal(bool ended);
    bool readAnswerLeftBehind();
    bool readFrames();
    void watchReadDeadline();
    void abortWith(const QString& reason, const QString& kind = {});
    void pump();
    void writeFrame(quint8 opcode, bool fin, QByteArrayView payload);
    void sendClose(quint16 code, const QByteArray& reason = {});
    void protocolFailure(quint16 code, const QString& reason);
    // An empty kind: the reason is its own kind.
    void fail(const QString& reason, const QString& kind = {});
    void finishSend(std::optional<TunnelFailure> failure);
    // Takes the next waiting message when none is being sent; false when there is none.
    bool takeNextSend();
    void failWaitingSends(const TunnelFailure& failure);
    qint64 pendingWriteBytes() const;

    qint64 m_maxIncoming;
    QTcpSocket* m_socket = nullptr;
    QTimer* m_closeTimer = nullptr;
    QTimer* m_readTimer = nullptr;
    int m_readDeadlineMs = kDefaultReadDeadlineMs;
    State m_state = State::Idle;
    QByteArray m_handshakeRequest;
    QByteArray m_expectedAccept;
    QByteArray m_in;
    QByteArray m_message;          // the incoming message so far
    quint8 m_messageOpcode = 0;    // 0 while no message is under way
    std::unique_ptr<RelayResponseFrameStream> m_sending;
    SendDone m_sendDone;
    struct WaitingSend {
        std::unique_ptr<RelayResponseFrameStream> stream;
        SendDone done;
    };
    std::deque<WaitingSend> m_waitingSends;
    bool m_sentFirstFrame = false;
    bool m_closeSent = false;
    bool m_failed = false;
    QString m_closeReason;
    // The refused upgrade: its status and how its body is framed.
    QString m_refusalStatus;
    qint64 m_refusalBodyLength = -1;   // -1: up to the close
    bool m_refusalChunked = false;
};

} // namespace vireo
