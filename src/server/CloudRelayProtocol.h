#pragma once
#include "server/HttpTypes.h"

#include <QByteArray>
#include <QHash>
#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QJsonValue>
#include <memory>
#include <optional>
#include <variant>

class QNetworkAccessManager;

namespace vireo {

// A remote request sent down the tunnel (one JSON text frame).
struct TunnelRelayRequest {
    QString type;                               // "relay_request" to be served
    QString requestId;
    QString method;
    QString pathWithQuery;
    QList<QPair<QString, QString>> headers;     // in frame order
    std::optional<QString> bodyBase64;

    // Nullopt when a required member is missing or has the wrong type.
    static std::optional<TunnelRelayRequest> decode(const QByteArray& frameText);
    // The request id of a frame that says it is a relay request but does not decode (nested
    // too deep for the JSON reader, cut short, a member of the wrong type), so the relay is told
    // instead of left waiting; nullopt when there is none to answer to: no object, another type
    // of frame, or no id among the members before the first fault.
    static std::optional<QString> idOfUndecodable(const QByteArray& frameText);
};

// Largest relay frame taken from the relay: a request never needs more than a direct connection's
// 16384 bytes, and Base64 and JSON framing add about a third to that.
inline constexpr qint64 kMaxRelayRequestFrameBytes = 64 * 1024;
// Largest answer body sent up the tunnel; a larger one is refused with a clear answer.
inline constexpr qint64 kMaxRelayedBodyBytes = 256LL * 1024 * 1024;
// Relayed requests served at once on one tunnel; later ones wait for one of them to be answered.
inline constexpr int kMaxRelayedRequestsAtOnce = 8;

// The answer sent back up the tunnel.
struct TunnelRelayResponse {
    QString requestId;
    int status = 0;
    QList<QPair<QString, QString>> headers;     // a later equal name replaces an earlier one
    QByteArray body;
    std::optional<QString> error;

    static TunnelRelayResponse failure(const QString& requestId, int status, const QString& message);
};

// The relay_response frame of `response` whose body is `body` followed by `file` (`response.body`
// is not used): compact JSON with "type", "requestId", "status", "headers", "bodyBase64"[,
// "error"], as UTF-8 bytes handed out piece by piece, so a large answer goes out while only one
// piece of its text exists at a time. The body is kept as given; the file is read as the pieces
// are asked for.
class RelayResponseFrameStream {
public:
    // Takes the file's descriptor (opened by path only when it has none, and only a regular
    // file). Throws VireoError when it cannot be read or is shorter than asked for, so a failure
    // answer can still be sent instead.
    RelayResponseFrameStream(const TunnelRelayResponse& response, QByteArray body, const std::optional<HttpFileBody>& file);
    ~RelayResponseFrameStream();

    // The next piece (about 64 KiB at most beyond the frame's head); empty once all was given.
    // When the file fails or ends early, the piece ends the frame as a failed answer: the body
    // cut where it stopped and an "error" member saying why.
    QByteArray next();
    bool atEnd() const { return m_done; }
    // Bytes of the whole frame text.
    qint64 size() const { return m_size; }

private:
    QByteArray readInput(qsizetype want);

    QByteArray m_head;
    QByteArray m_tail;
    QByteArray m_body;
    qsizetype m_bodyPos = 0;
    std::optional<HttpFileBody> m_file;
    std::shared_ptr<const OpenFile> m_opened;
    qint64 m_fileOffset = 0;
    qint64 m_fileRemaining = 0;
    qint64 m_size = 0;
    bool m_headGiven = false;
    bool m_done = false;
};

// The request a relay frame stands for, served by the local router (marked as relayed), or the
// answer that refuses it. Only targets that begin with a single "/" are accepted ("400",
// "invalid target"), so a frame can never name another host or a "file:" URL.
std::variant<HttpRequest, HttpResponse> makeRelayedRequest(const TunnelRelayRequest& frame);

// Relay base URLs carry secrets: only https, or plain http to this machine's loopback address.
bool isAllowedRelayBase(const QUrl& base);
bool isLoopbackHost(const QString& host);

// "<base>/v1/sources/register" with exactly one "/" before "v1".
QUrl registrationURL(const QUrl& base);
// wss (https base) or ws, path "/v1/tunnel/connect", query "sourceId=<id>".
QUrl tunnelURL(const QUrl& base, const QString& sourceId);

// The registration request ("CloudSourceRegisterPayload" plus the owner secret).
struct CloudSourceRegisterPayload {
    QString sourceId;
    QString sourceName;
    QString platform;
    QString localBaseUrl;
    std::optional<QString> remoteBaseUrl;
    std::optional<QString> currentPairingCode;
    std::optional<QString> currentPairingCodeExpiresAt;
    std::optional<QString> qrOneTimePairingToken;
    std::optional<QString> qrOneTimePairingTokenExpiresAt;
    std::optional<QString> metadataJson;

    // Compact JSON in member order, absent members left out.
    QByteArray encodeRequest(const QString& ownerSecret) const;
};

// POSTs the registration to "<base>/v1/sources/register" (8 s time-out). Throws VireoError on a
// bad or insecure base, a transport failure or a status outside 200..299.
QCoro::Task<void> registerCloudSource(QNetworkAccessManager* network, QString base, QString ownerSecret,
                                      CloudSourceRegisterPayload payload);

// Why the tunnel went. Failures of one kind share `kind` however their text differs (a refusal's
// body or a close frame's reason may carry a fresh request id every time).
struct TunnelFailure {
    QString kind;   // "HTTP 401", "close 1008", "socket 1"; empty: the text is its own kind
    QString text;
};

// Which tunnel failures reach the log while the relay cannot be reached (one attempt every
// 2 s): the first of each kind (with its text), and for a kind seen before at most one line per
// quiet period, which says how many like it were held back. Every kind seen is remembered, so
// failures that alternate between kinds do not make each one news again.
class TunnelFailureLog {
public:
    static constexpr qint64 kQuietPeriodMs = 10 * 60 * 1000;
    // Kinds remembered at most; past that, new kinds share one entry (a relay making up a new
    // reason each time still cannot flood the log).
    static constexpr int kMaxKinds = 64;

    // The line to log for this failure, or nullopt to stay quiet.
    std::optional<QString> lineFor(const TunnelFailure& failure, const QDateTime& now);
    // The relay was reached: the next failure is logged whatever it is.
    void reset();

private:
    struct Seen {
        QDateTime loggedAt;
        qint64 heldBack = 0;
    };
    QHash<QString, Seen> m_kinds;
};

// {"libraryName": name} as compact JSON text.
QString cloudSourceMetadataJson(const QString& libraryName);

// Compact JSON object with members in the given order (QJsonObject would sort them).
QByteArray orderedJsonObject(const QList<QPair<QString, QJsonValue>>& members);

} // namespace vireo
