#pragma once
#include "server/HttpTypes.h"

#include <QStringList>
#include <variant>

namespace vireo {

// Largest request the server reads; anything beyond is never looked at.
inline constexpr qsizetype kMaxRequestBytes = 16384;

// Header lines of a request (request line first, split at line ends): names trimmed and
// lower-cased, values trimmed, the last line of a name wins; stops at the first empty line.
QHash<QString, QString> parseHeaderFields(const QStringList& lines);

// True for a target in origin form: a path from "/" (not "//" or "/\\", which name a host).
bool isOriginFormTarget(const QString& target);

// Query items of an encoded query (without "?"), percent-decoded; "+" stays "+".
QList<HttpQueryItem> parseQueryItems(const QString& encodedQuery);

// Fills request.path and request.queryItems from request.target; false when the target does not
// parse as a URL reference.
bool parseRequestTarget(HttpRequest& request);

bool isSupportedMethod(const QString& method);

// Parses the bytes of one request. Gives the request (method, target, path, query, headers and
// body; no context), or the answer that refuses it ("400 Bad Request" "invalid request",
// "invalid request line", "invalid target"; "405 Method Not Allowed").
std::variant<HttpRequest, HttpResponse> parseHttpRequest(const QByteArray& bytes);

// The client token: the "x-vireo-token" header when non-empty, else the first "token" query
// item when it has a non-empty value.
std::optional<QString> extractAuthToken(const QList<HttpQueryItem>& queryItems, const QHash<QString, QString>& headers);

// Paths whose authorised requests stamp the calling device.
bool routeRequiresAuth(const QString& path);

// True once the bytes hold a whole request: the header block has ended and the body that
// "Content-Length" declares has arrived, or the size limit is reached.
bool isCompleteRequest(const QByteArray& bytes);

// True once the header block has ended (a blank line).
bool headHasEnded(const QByteArray& bytes);

// The answer to a request whose header block did not end in time or within the size limit: such
// a request is never routed, since a header line after the cut (a Host or Origin line) would go
// unseen. "408 Request Timeout" when the time ran out; at the size limit "414 URI Too Long" while
// the request line itself has not ended, else "431 Request Header Fields Too Large".
HttpResponse unfinishedHeadResponse(const QByteArray& bytes, bool timedOut);

} // namespace vireo
