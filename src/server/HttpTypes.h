#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace vireo {

// One item of a request target's query, percent-decoded. "?flag" has no value, "?flag=" an
// empty one; the routes tell the two apart.
struct HttpQueryItem {
    QString name;
    std::optional<QString> value;

    friend bool operator==(const HttpQueryItem&, const HttpQueryItem&) = default;
};

// A request as the router and the route handlers see it.
struct HttpRequest {
    QString method;                   // exactly as sent; the router only passes "GET", "HEAD", "POST" on
    QString target;                   // request target as sent (path and query, still encoded)
    QString version;                  // "HTTP/1.1" or "HTTP/1.0"; empty when not parsed from bytes
    QString path;                     // percent-decoded path; routes compare it exactly
    QList<HttpQueryItem> queryItems;  // in order of appearance; empty when there is no query
    QHash<QString, QString> headers;  // names lower-cased, values without the spaces and tabs around them; last line wins
    QByteArray body;                  // bytes after the header block; empty when there is none
    // The Host line's value as sent, only the spaces and tabs around it removed, also when empty;
    // none when the request has no Host line or was not parsed from bytes.
    std::optional<QString> hostLine;

    // Where it came from and who sent it (filled by the server before routing).
    bool viaRelay = false;            // arrived as a relay frame through the cloud tunnel
    QHostAddress peerAddress;         // the TCP peer of a direct connection; null for relayed requests
    std::optional<QString> token;     // client token ("x-vireo-token" header, else the "token" item)
    bool authorised = false;          // the token is one of the active client tokens
    // False once nobody waits for the answer any more (the peer closed its connection, the
    // tunnel it came through went); unset: always wanted.
    std::function<bool()> stillWanted;

    bool isHead() const { return method == QLatin1String("HEAD"); }
    // The first query item named `name` (exact, case matters), or null.
    const HttpQueryItem* queryItem(const QString& name) const;
    // The value of the first item named `name`; nullopt when absent or when it has no value.
    std::optional<QString> queryValue(const QString& name) const;
    // Header by lower-case name; nullopt when absent.
    std::optional<QString> header(const QString& lowerCaseName) const;
    // A direct TCP connection from this machine's loopback address (never true when relayed).
    bool isDirectLoopback() const;
};

// A file descriptor opened for reading, closed when the last holder lets go. Holders read it
// by offset (pread, sendfile with an offset), never moving its position, so any number of
// them may share it.
class OpenFile {
public:
    explicit OpenFile(int fd) : m_fd(fd) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// A part of a file sent as (the rest of) an answer's body. The connection writer streams it in
// chunks as the peer drains the socket; the relay reads it into its frame.
struct HttpFileBody {
    QString path;
    qint64 offset = 0;
    qint64 length = 0;
    // The file as the route opened and checked it; when null, `path` is opened for sending.
    std::shared_ptr<const OpenFile> file;

    // The descriptor to send from: `file`, else `path` opened without blocking and kept only when
    // it is a regular file (a FIFO would hang the reader). Throws VireoError.
    std::shared_ptr<const OpenFile> open() const;
    // `count` bytes at `at` of the opened file, read by offset. Throws VireoError when the read
    // fails or the file ends first.
    QByteArray read(const OpenFile& opened, qint64 at, qint64 count) const;
};

// An answer: status line, headers in order, body bytes and optionally a file part after them.
// Nothing is added on the wire: callers put "Content-Type", "Content-Length" and "Connection"
// into `headers` themselves (json() and error() do it for JSON answers).
struct HttpResponse {
    int statusCode = 200;
    QByteArray reasonPhrase = "OK";
    QList<QPair<QByteArray, QByteArray>> headers;
    // Sent as it is: a large body (the library answer) is shared by every connection that sends
    // it, each writing from its own offset, so keep it unmodified once handed over.
    QByteArray body;
    std::optional<HttpFileBody> fileBody;  // sent after `body`; Content-Length must count both

    // "200 OK"
    QByteArray statusText() const;
    // "HTTP/1.1 <status>\r\n", each header "Name: value\r\n", then "\r\n".
    QByteArray headBytes() const;
    // Body bytes with the file part read in (for the relay and tests). Throws VireoError when the
    // file cannot be read.
    QByteArray completeBody() const;
    // headBytes() + completeBody().
    QByteArray toBytes() const;
    // First header with this name, compared case-insensitively.
    std::optional<QByteArray> headerValue(const QByteArray& name) const;

    // Raw answer with caller-supplied headers (artwork, audio).
    static HttpResponse raw(int statusCode, QList<QPair<QByteArray, QByteArray>> headers, QByteArray body = {});
    // JSON answer: body pretty-printed with sorted keys; headers Content-Type
    // "application/json; charset=utf-8", Content-Length, Connection "close", in that order.
    static HttpResponse json(int statusCode, const QJsonObject& object);
    static HttpResponse json(int statusCode, const QJsonDocument& document);
    // {"error": message} through json().
    static HttpResponse error(int statusCode, const QString& message);
    // An error answer that tells the client when to ask again ("429", "503").
    static HttpResponse comeBackLater(int statusCode, const QString& message, int afterSeconds = 1);
};

// Reason phrase of the statuses the server uses ("OK", "Partial Content", "Bad Request", ...).
QByteArray reasonPhraseFor(int statusCode);

// Pretty-printed JSON with sorted keys, as every JSON answer carries it.
QByteArray prettyJson(const QJsonDocument& document);

// ISO 8601 in UTC with whole seconds and "Z" ("2024-05-01T10:00:00Z").
QString isoDateText(const QDateTime& dateTime);
// The date that stands for "never expires": 4001-01-01T00:00:00Z.
QDateTime distantFutureDate();

} // namespace vireo
