#pragma once
#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QString>
#include <QUrlQuery>
#include <functional>
#include <memory>
#include <optional>

class QThread;

namespace vireo::test {

using HeaderPair = QPair<QByteArray, QByteArray>;

// One canned answer.
struct FakeResponse {
    int status = 200;
    QList<HeaderPair> headers;     // sent as given, after the status line
    QByteArray body;               // Content-Length is added
    int delayMs = 0;               // wait this long before answering
    bool dropConnection = false;   // close the connection without any answer
    // Misbehaving hosts:
    qint64 truncateAfter = -1;     // close after this many body bytes (Content-Length still tells the whole)
    int trickleMs = 0;             // send the body one byte at a time, this far apart
    qint64 generatedBytes = 0;     // a body of this many filler bytes, written as fast as the client takes it
    bool announceLength = true;    // false: no Content-Length, the body ends when the connection closes

    static FakeResponse json(const QByteArray& body, int status = 200);
    static FakeResponse bytes(const QByteArray& body, const QByteArray& contentType, int status = 200);
    static FakeResponse statusOnly(int status);
    FakeResponse delayed(int ms) const;
};

// One request as it arrived.
struct RecordedRequest {
    QByteArray requestLine;        // "GET /path?query HTTP/1.1"
    QByteArray method;
    QByteArray target;             // "/path?query", as sent
    QByteArray path;               // "/path", still percent-encoded
    QByteArray query;              // raw query text after "?", empty when none
    QByteArray version;
    QList<HeaderPair> headers;     // names as sent, in order
    QByteArray body;
    qint64 arrivedMs = 0;          // when it was complete, on a monotonic clock (milliseconds)

    // First value of a header, name compared case-insensitively; empty when missing.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
    // Decoded query items ("+" kept as "+", not read as a space).
    QUrlQuery queryItems() const;
    QString queryValue(const QString& name) const;
};

// A small HTTP/1.1 server on 127.0.0.1 with canned answers per path. It runs on a thread of its
// own, so clients may await it or block on it. Every connection gets one answer and is closed.
// Requests without a route get the fallback (404 with a JSON error body unless set).
class FakeWebServer {
public:
    // Returns the answer for a request, or nothing to go on with the routes. Runs on the server's
    // thread.
    using Handler = std::function<std::optional<FakeResponse>(const RecordedRequest&)>;

    FakeWebServer();
    ~FakeWebServer();
    FakeWebServer(const FakeWebServer&) = delete;
    FakeWebServer& operator=(const FakeWebServer&) = delete;

    // Listens on 127.0.0.1 at a free port. False when it cannot.
    bool start();
    quint16 port() const { return m_port; }
    QString baseUrl() const;   // "http://127.0.0.1:PORT"
    // Points every web service of ServiceEndpoints at this server.
    void pointWebServicesHere() const;

    // Answer for an exact path (query ignored), replacing an earlier one.
    void route(const QString& path, const FakeResponse& response);
    // Answers for an exact path taken in turn; the last one repeats.
    void routeSequence(const QString& path, const QList<FakeResponse>& responses);
    void setHandler(Handler handler);
    void setFallback(const FakeResponse& response);
    void clearRoutes();

    QList<RecordedRequest> requests() const;
    QList<RecordedRequest> requestsTo(const QString& path) const;
    int requestCount() const;
    // Body bytes handed to the connection of the request with this index (in arrival order).
    qint64 bodyBytesSent(int requestIndex) const;
    void clearRequests();
    // Runs the caller's event loop until count requests have arrived or the time passes.
    bool waitForRequests(int count, int timeoutMs = 5000) const;

    struct State;

private:
    std::shared_ptr<State> m_state;
    QThread* m_thread = nullptr;
    QObject* m_worker = nullptr;
    quint16 m_port = 0;
};

} // namespace vireo::test
