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
    // Once open, the relay is pinged this often. A relay that has neither answered nor sent
    // anything by the next ping, while nothing of ours went out either, is gone even though the
    // socket stays open (a relay can hang, a NAT can forget the connection): the tunnel is closed.
    // 0: no pings. Set before open().
    void setPingInterval(int milliseconds) { m_pingIntervalMs = milliseconds; }
    static constexpr int kDefaultPingIntervalMs = 30000;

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

    // The receiver has dealt with one message of textMessageReceived or binaryMessageReceived.
    // Past kMostUnhandledMessages the socket reads nothing more, so a relay that sends faster
    // than its requests are taken in is held back by the connection itself instead of piling
    // its frames up in memory.
    void messageHandled();
    static constexpr int kMostUnhandledMessages = 16;
    // Bytes the socket reads ahead of the frames taken apart.
    static constexpr qint64 kReadBuffer = 256 * 1024;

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
    void pingOrGiveUp();
    void abortWith(const QString& reason, const QString& kind = {});
    void pump();
    void writeFrame(quint8 opcode, bool fin, QByteArrayView payload);
    void sendClose(quint16 code, const QByteArray& reason = {});
    void protocolFailure(quint16 code, const QString& reason, const QString& kind = {});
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
    QTimer* m_pingTimer = nullptr;
    int m_pingIntervalMs = kDefaultPingIntervalMs;
    bool m_pingUnanswered = false;     // a ping is out, and nothing came from the relay since
    qint64 m_bytesOut = 0;             // handed by the socket to the system, in all
    qint64 m_bytesOutAtPing = 0;
    int m_unhandled = 0;               // messages handed on and not dealt with yet
    bool m_paused = false;             // reading waits for messages to be dealt with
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
