/*
 * Translates between the relay's JSON frames and the local server's requests and answers, and
 * holds the URL, registration and logging rules of the tunnel. An incoming frame goes through
 * TunnelRelayRequest::decode() and then makeRelayedRequest(); when decoding fails,
 * idOfUndecodable() tries to find an id to answer to. An answer goes out through
 * RelayResponseFrameStream, which is built once and then drained with next() until atEnd().
 * Outgoing JSON is put together by orderedJsonObject(), because QJsonObject would not keep the
 * member order.
 */
#include "server/CloudRelayProtocol.h"

#include "platform/Errors.h"
#include "server/HttpRequestParser.h"

#include <QFileInfo>

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace vireo {

namespace {
// Works for keys, numbers and whole objects as well as strings: the text a"b becomes ["a\"b"] in
// the array, and cutting one byte off each end leaves "a\"b".
QByteArray jsonScalar(const QJsonValue& value)
{
    // Let QJsonDocument do the escaping of one value, then drop the surrounding brackets.
    QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return text.mid(1, text.size() - 2);
}
} // namespace

// Members are written as they come, so a key given twice appears twice, and an empty list gives
// {}.
QByteArray orderedJsonObject(const QList<QPair<QString, QJsonValue>>& members)
{
    QByteArray out = "{";
    bool first = true;
    for (const auto& [key, value] : members) {
        if (!first)
            out += ',';
        first = false;
        out += jsonScalar(key) + ':' + jsonScalar(value);
    }
    out += '}';
    return out;
}

// The type is only checked for being a string; whether it is "relay_request" is left to the
// caller.
std::optional<TunnelRelayRequest> TunnelRelayRequest::decode(const QByteArray& frameText)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(frameText, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue type = object.value(QStringLiteral("type"));
    const QJsonValue requestId = object.value(QStringLiteral("requestId"));
    const QJsonValue method = object.value(QStringLiteral("method"));
    const QJsonValue target = object.value(QStringLiteral("pathWithQuery"));
    const QJsonValue headers = object.value(QStringLiteral("headers"));
    const QJsonValue body = object.value(QStringLiteral("bodyBase64"));
    if (!type.isString() || !requestId.isString() || !method.isString() || !target.isString() || !headers.isObject())
        return std::nullopt;
    // An absent or null body leaves bodyBase64 unset, while an empty string sets it to empty text.
    if (!body.isUndefined() && !body.isNull() && !body.isString())
        return std::nullopt;

    TunnelRelayRequest request;
    request.type = type.toString();
    request.requestId = requestId.toString();
    request.method = method.toString();
    request.pathWithQuery = target.toString();
    const QJsonObject headerObject = headers.toObject();
    for (auto it = headerObject.begin(); it != headerObject.end(); ++it) {
        // A single header that is not text rejects the whole frame, so no request is served with
        // part of its headers.
        if (!it.value().isString())
            return std::nullopt;
        request.headers.append({it.key(), it.value().toString()});
    }
    if (body.isString())
        request.bodyBase64 = body.toString();
    return request;
}

namespace {
// The text members of a JSON object's top level, read one after another without descending into
// nested values, up to the first fault: a frame nested deeper than the JSON reader accepts, or
// broken further on, still gives what came before. Strings are decoded by the JSON reader.
QHash<QString, QString> topLevelTextMembers(const QByteArray& text)
{
    // If a key occurs twice with text values, the later one wins.
    QHash<QString, QString> members;
    qsizetype i = 0;
    const qsizetype n = text.size();
    const auto skipSpace = [&] {
        while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
            ++i;
    };
    // A string token at i (its quotes included), or nullopt; i moves past it.
    const auto readString = [&]() -> std::optional<QString> {
        if (i >= n || text[i] != '"')
            return std::nullopt;
        const qsizetype start = i++;
        // A backslash takes the next byte with it, so in "a\"b" the inner quote does not end the
        // string. The jump of 2 can land past n, which is why the check below uses >=.
        while (i < n && text[i] != '"')
            i += text[i] == '\\' ? 2 : 1;
        if (i >= n)
            return std::nullopt;
        ++i;
        // The brackets make the token a full JSON document, so escapes are decoded by the same
        // reader that decode() uses.
        const QJsonArray decoded = QJsonDocument::fromJson('[' + text.mid(start, i - start) + ']').array();
        if (decoded.size() != 1 || !decoded.first().isString())
            return std::nullopt;
        return decoded.first().toString();
    };
    // Any other value, nested or not: up to the ',' or '}' that ends it at the top level.
    const auto skipValue = [&] {
        qsizetype depth = 0;
        while (i < n) {
            const char c = text[i];
            // Strings are passed over whole, so brackets and commas inside them do not count.
            if (c == '"') {
                if (!readString())
                    return false;
                continue;
            }
            // For [1,{"a":2}], the depth goes 1, 2, 1, 0: the inner comma is met at depth 1 and
            // passed over, the last one at depth 0 ends the value. i stays on that end mark for
            // the main loop to examine.
            if (depth == 0 && (c == ',' || c == '}'))
                return true;
            if (c == '[' || c == '{')
                ++depth;
            else if ((c == ']' || c == '}') && --depth < 0)
                return false;
            ++i;
        }
        return false;
    };
    skipSpace();
    if (i >= n || text[i] != '{')
        return members;
    ++i;
    while (true) {
        skipSpace();
        const std::optional<QString> key = readString();
        skipSpace();
        if (!key || i >= n || text[i] != ':')
            return members;
        ++i;
        skipSpace();
        if (i < n && text[i] == '"') {
            const std::optional<QString> value = readString();
            if (!value)
                return members;
            members.insert(*key, *value);
        } else if (!skipValue()) {
            return members;
        }
        skipSpace();
        // A closing brace and a fault end the reading alike, with the members gathered so far.
        if (i >= n || text[i] != ',')
            return members;
        ++i;
    }
}
} // namespace

// With "type" and "requestId" placed before a "headers" value that is cut short, the id is still
// found; placed after it, they are lost. A numeric id counts as none, since only text members are
// collected.
std::optional<QString> TunnelRelayRequest::idOfUndecodable(const QByteArray& frameText)
{
    const QHash<QString, QString> members = topLevelTextMembers(frameText);
    const QString requestId = members.value(QStringLiteral("requestId"));
    if (members.value(QStringLiteral("type")) != QLatin1String("relay_request") || requestId.isEmpty())
        return std::nullopt;
    return requestId;
}

namespace {
// Input bytes per Base64 slice: whole 3-byte groups, so the slices' texts join into the whole's.
constexpr qsizetype kStreamSlice = 3 * 16 * 1024;

// Builds the frame up to and including the opening quote of "bodyBase64". The Base64 text follows
// directly, and frameTail() supplies the closing quote and brace, so the three parts only make
// valid JSON together.
QByteArray frameHead(const TunnelRelayResponse& response)
{
    QJsonObject headerObject;
    for (const auto& [name, value] : response.headers)
        headerObject.insert(name, value);
    QByteArray head = orderedJsonObject({
        {QStringLiteral("type"), QStringLiteral("relay_response")},
        {QStringLiteral("requestId"), response.requestId},
        {QStringLiteral("status"), response.status},
        {QStringLiteral("headers"), headerObject},
    });
    head.chop(1); // the closing brace
    head += ",\"bodyBase64\":\"";
    // What the text form of the frame would give back as UTF-8.
    return QString::fromUtf8(head).toUtf8();
}

QByteArray frameTail(const TunnelRelayResponse& response)
{
    // Without an error the tail is just "} and with one the "error" member comes in between, after
    // the body.
    QByteArray tail = "\"";
    if (response.error)
        tail += ",\"error\":" + jsonScalar(*response.error);
    tail += '}';
    return QString::fromUtf8(tail).toUtf8();
}
} // namespace

RelayResponseFrameStream::RelayResponseFrameStream(const TunnelRelayResponse& response, QByteArray body,
                                                   const std::optional<HttpFileBody>& file)
    : m_head(frameHead(response))
    , m_tail(frameTail(response))
    , m_body(std::move(body))
{
    // Measured on m_body, because the parameter has been moved from by now.
    qint64 total = m_body.size();
    // A file of length 0 is not opened at all; m_fileRemaining then stays 0 and readInput() leaves
    // m_file alone. Otherwise the range must fit: offset 100 with length 50 needs a file of at
    // least 150 bytes.
    if (file && file->length > 0) {
        // Read from the descriptor the route checked: the name may lead elsewhere by now.
        m_file = file;
        m_opened = file->open();
        struct stat status;
        if (::fstat(m_opened->fd(), &status) != 0)
            throw VireoError(QStringLiteral("The file \u201c%1\u201d couldn\u2019t be read: %2")
                                 .arg(QFileInfo(file->path).fileName(), QString::fromLocal8Bit(strerror(errno))));
        // Once the first piece is out the answer can no longer be replaced by a failure.
        if (qint64(status.st_size) < file->offset + file->length)
            throw VireoError(QStringLiteral("The file \u201c%1\u201d ended early.").arg(QFileInfo(file->path).fileName()));
        m_fileOffset = file->offset;
        m_fileRemaining = file->length;
        total += file->length;
    }
    // Padded Base64 gives 4 characters for each started group of 3 bytes: 5 bytes make (5 + 2) / 3
    // * 4 = 8. The division has to come before the multiplication. The figure holds for a frame
    // that runs to its normal end, not for one cut short by a failed read.
    m_size = m_head.size() + (total + 2) / 3 * 4 + m_tail.size();
}

RelayResponseFrameStream::~RelayResponseFrameStream() = default;

// Takes the body first and fills up from the file, so one slice can span both: with a 10-byte body
// and 49152 wanted, 10 bytes come from the body and up to 49142 from the file. That keeps slices
// full until the input runs out, as next() requires.
QByteArray RelayResponseFrameStream::readInput(qsizetype want)
{
    QByteArray input;
    const qsizetype fromBody = qMin<qsizetype>(want, m_body.size() - m_bodyPos);
    if (fromBody > 0) {
        input = m_body.mid(m_bodyPos, fromBody);
        m_bodyPos += fromBody;
        // m_bodyPos is not reset, so after the release the size minus the position is negative or
        // zero and later calls skip the body.
        if (m_bodyPos == m_body.size())
            m_body = QByteArray(); // no longer needed
    }
    const qint64 fromFile = qMin<qint64>(want - input.size(), m_fileRemaining);
    if (fromFile > 0) {
        input += m_file->read(*m_opened, m_fileOffset, fromFile);
        m_fileOffset += fromFile;
        m_fileRemaining -= fromFile;
    }
    return input;
}

QByteArray RelayResponseFrameStream::next()
{
    if (m_done)
        return {};
    QByteArray out;
    if (!m_headGiven) {
        m_headGiven = true;
        out = m_head;
    }
    // The read comes before anything is encoded, so if it throws, the whole slice is dropped,
    // including bytes just taken from m_body, and out holds at most the head.
    QByteArray input;
    try {
        input = readInput(kStreamSlice);
    } catch (const VireoError& error) {
        // The head, and maybe part of the body, are out: the answer can no longer be replaced.
        // It ends here as a failed one, its body cut short and marked with "error", so the
        // relay neither takes it for whole nor loses the tunnel over it. What went before
        // came in whole 3-byte slices, so the Base64 so far stands on its own.
        out += "\",\"error\":" + jsonScalar(error.description()) + '}';
        m_done = true;
        m_opened.reset();
        m_file.reset();
        return out;
    }
    out += input.toBase64();
    // A short slice marks the end. Input of exactly 49152 bytes therefore takes two calls: the
    // first gives the head and 65536 characters, the second just the tail. Empty input gives head
    // and tail in one piece.
    if (input.size() < kStreamSlice) {
        out += m_tail;
        m_done = true;
        m_opened.reset();
        m_file.reset();
    }
    return out;
}

// The message is set twice: as a JSON body for the client that made the request, and as "error"
// for the frame's own member. RelayResponseFrameStream does not look at response.body, so it has
// to be passed to it separately.
TunnelRelayResponse TunnelRelayResponse::failure(const QString& requestId, int status, const QString& message)
{
    TunnelRelayResponse response;
    response.requestId = requestId;
    response.status = status;
    response.body = orderedJsonObject({{QStringLiteral("error"), message}});
    response.error = message;
    return response;
}

std::variant<HttpRequest, HttpResponse> makeRelayedRequest(const TunnelRelayRequest& frame)
{
    HttpRequest request;
    request.viaRelay = true;
    request.method = frame.method;
    request.target = frame.pathWithQuery;
    // The form of the target is checked first, so parseRequestTarget() runs only on one that
    // passed. The method is judged after that, so a frame with both faults gets 400, not 405.
    if (!isOriginFormTarget(request.target) || !parseRequestTarget(request))
        return HttpResponse::error(400, QStringLiteral("invalid target"));
    if (!isSupportedMethod(request.method))
        return HttpResponse::error(405, QStringLiteral("only GET/HEAD/POST are supported"));
    // Names are lower-cased so that lookups need not care how the sender wrote them.
    for (const auto& [name, value] : frame.headers)
        request.headers.insert(name.trimmed().toLower(), value.trimmed());
    if (frame.bodyBase64) {
        auto decoded = QByteArray::fromBase64Encoding(frame.bodyBase64->toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        if (decoded)
            request.body = *decoded;
    }
    return request;
}

std::optional<QString> TunnelFailureLog::lineFor(const TunnelFailure& failure, const QDateTime& now)
{
    QString line = QStringLiteral("Cloud tunnel disconnected: ") + failure.text;
    QString kind = failure.kind.isEmpty() ? failure.text : failure.kind;
    // Once 64 kinds are held, the next new one is filed under the shared key, making 65 entries at
    // most. Kinds already held keep their own entry and count.
    if (!m_kinds.contains(kind) && m_kinds.size() >= kMaxKinds)
        kind = QStringLiteral("\n(other kinds)");   // no real kind has a line break
    const auto seen = m_kinds.find(kind);
    if (seen == m_kinds.end()) {
        m_kinds.insert(kind, Seen{now, 0});
        return line;
    }
    // With a failure every 2 s, the first is logged at once, those from 2 s to 598 s are held
    // back, and the one at 600 s is logged with "299 more".
    if (seen->loggedAt.msecsTo(now) < kQuietPeriodMs) {
        ++seen->heldBack;
        return std::nullopt;
    }
    // The text needs the old count and time, so it is built before the entry starts over.
    line += QStringLiteral(" (%1 more like it since %2)").arg(seen->heldBack).arg(isoDateText(seen->loggedAt));
    *seen = Seen{now, 0};
    return line;
}

void TunnelFailureLog::reset()
{
    // Counts of held-back failures are dropped too and do not show up in a later line.
    m_kinds.clear();
}

bool isLoopbackHost(const QString& host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    // QHostAddress parses literal addresses and does no name lookup, so a host name other than
    // "localhost" gives a null address and is refused, even if it would resolve to this machine.
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

bool isAllowedRelayBase(const QUrl& base)
{
    if (!base.isValid() || base.host().isEmpty())
        return false;
    const QString scheme = base.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    return scheme == QLatin1String("http") && isLoopbackHost(base.host());
}

QUrl registrationURL(const QUrl& base)
{
    QUrl url = base;
    QString path = url.path();
    // A path in the base is kept: "/relay" and "/relay/" both lead to
    // "/relay/v1/sources/register", and an empty path to "/v1/sources/register".
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    url.setPath(path + QStringLiteral("v1/sources/register"));
    return url;
}

// Unlike registrationURL(), this replaces the base's path and query instead of extending them.
QUrl tunnelURL(const QUrl& base, const QString& sourceId)
{
    QUrl url = base;
    url.setPath(QStringLiteral("/v1/tunnel/connect"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("sourceId"), sourceId);
    url.setQuery(query);
    url.setFragment(QString());
    // Whatever is not https becomes ws, so the base should have passed isAllowedRelayBase()
    // beforehand.
    url.setScheme(base.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? QStringLiteral("wss")
                                                                                           : QStringLiteral("ws"));
    return url;
}

QByteArray CloudSourceRegisterPayload::encodeRequest(const QString& ownerSecret) const
{
    QList<QPair<QString, QJsonValue>> members{
        {QStringLiteral("sourceId"), sourceId},
        {QStringLiteral("ownerSecret"), ownerSecret},
        {QStringLiteral("sourceName"), sourceName},
        {QStringLiteral("platform"), platform},
        {QStringLiteral("localBaseUrl"), localBaseUrl},
    };
    // Only an unset value is left out; one set to an empty string is still written. The order of
    // the calls below is the order in the JSON.
    const auto optional = [&](const char* key, const std::optional<QString>& value) {
        if (value)
            members.append({QString::fromLatin1(key), *value});
    };
    optional("remoteBaseUrl", remoteBaseUrl);
    optional("currentPairingCode", currentPairingCode);
    optional("currentPairingCodeExpiresAt", currentPairingCodeExpiresAt);
    optional("qrOneTimePairingToken", qrOneTimePairingToken);
    optional("qrOneTimePairingTokenExpiresAt", qrOneTimePairingTokenExpiresAt);
    optional("metadataJson", metadataJson);
    return orderedJsonObject(members);
}

// The result is text: put into metadataJson, it is escaped again and travels as a JSON string, not
// as a nested object.
QString cloudSourceMetadataJson(const QString& libraryName)
{
    return QString::fromUtf8(orderedJsonObject({{QStringLiteral("libraryName"), libraryName}}));
}

} // namespace vireo
