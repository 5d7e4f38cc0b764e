#include "server/HttpRequestParser.h"

#include <QStringDecoder>
#include <QUrl>

#include <algorithm>
#include <cstring>

namespace vireo {

namespace {
// Offset just past the header block, or -1 while it has not ended. A line may end in "\r\n" or
// in a bare "\n" (as nginx reads them), so the block ends at "\n\n" or "\n\r\n" too.
qsizetype headerBlockEnd(const QByteArray& bytes)
{
    for (qsizetype i = bytes.indexOf('\n'); i >= 0; i = bytes.indexOf('\n', i + 1)) {
        if (i + 1 < bytes.size() && bytes.at(i + 1) == '\n')
            return i + 2;
        if (i + 2 < bytes.size() && bytes.at(i + 1) == '\r' && bytes.at(i + 2) == '\n')
            return i + 3;
    }
    return -1;
}

// A value without the optional white space (spaces and tabs) around it; nothing else is trimmed.
template <typename Text>
Text withoutOptionalWhiteSpace(Text text)
{
    qsizetype from = 0;
    qsizetype to = text.size();
    const auto isOws = [](auto c) { return c == decltype(c)(' ') || c == decltype(c)('\t'); };
    while (from < to && isOws(text.at(from)))
        ++from;
    while (to > from && isOws(text.at(to - 1)))
        --to;
    return text.mid(from, to - from);
}

// The body length that "Content-Length" values give: none without any, -1 when they do not give
// one decimal number (a sign, other characters, or two different numbers, also within one list).
std::optional<qint64> contentLengthOf(const QList<QByteArray>& values)
{
    std::optional<qint64> length;
    for (const QByteArray& value : values) {
        for (const QByteArray& member : value.split(',')) {
            const QByteArray digits = withoutOptionalWhiteSpace(member);
            if (digits.isEmpty() || digits.size() > 18)
                return -1;
            for (char c : digits) {
                if (c < '0' || c > '9')
                    return -1;
            }
            const qint64 number = digits.toLongLong();
            if (length && *length != number)
                return -1;
            length = number;
        }
    }
    return length;
}

// The "Content-Length" values of a head as the parser reads its lines; the body length the
// connection waits for (0 when the head gives none, or gives a transfer coding or a length that
// will be refused).
qint64 declaredContentLength(const QByteArray& head)
{
    QList<QByteArray> values;
    for (QByteArray line : head.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).toLower();
        if (name == "transfer-encoding")
            return 0;
        if (name == "content-length")
            values.append(line.mid(colon + 1));
    }
    return qMax<qint64>(0, contentLengthOf(values).value_or(0));
}
} // namespace

namespace {
// Calls fn(name, value) for every header line with a colon after a non-empty name, in order, up
// to the end of the header block: names lower-cased, values without the white space around them
// (possibly empty).
template <typename Fn>
void forEachHeaderLine(const QStringList& lines, Fn fn)
{
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QString& line = lines.at(i);
        if (line.isEmpty())
            break;
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon <= 0)
            continue;
        fn(line.left(colon).trimmed().toLower(), withoutOptionalWhiteSpace(line.mid(colon + 1)));
    }
}

// A token character (RFC 9110): what a method and a field name are made of.
bool isTokenChar(QChar c)
{
    if (c.unicode() >= 128)
        return false;
    const char ascii = char(c.unicode());
    return (ascii >= 'a' && ascii <= 'z') || (ascii >= 'A' && ascii <= 'Z') || (ascii >= '0' && ascii <= '9')
        || (ascii != 0 && std::strchr("!#$%&'*+-.^_`|~", ascii) != nullptr);
}

bool isToken(QStringView text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// Control characters other than the tab have no place in a field value; NUL, in particular,
// ends it for some readers.
bool isValidFieldValue(QStringView value)
{
    return std::none_of(value.begin(), value.end(), [](QChar c) {
        return (c.unicode() < 0x20 && c != QLatin1Char('\t')) || c.unicode() == 0x7f;
    });
}

// Each line of a header block is "name:value" with a token for a name (no white space before the
// colon); a line that begins with white space would continue the previous one for an older reader
// (a folded line) and is refused too.
bool isValidHeaderBlock(const QStringList& lines)
{
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QString& line = lines.at(i);
        if (line.isEmpty())
            break;
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon <= 0 || !isToken(QStringView(line).left(colon)) || !isValidFieldValue(QStringView(line).mid(colon + 1)))
            return false;
    }
    return true;
}

bool isHttpVersionForm(const QString& text)
{
    return text.size() == 8 && text.startsWith(QLatin1String("HTTP/")) && text.at(5).isDigit()
        && text.at(5).unicode() < 128 && text.at(6) == QLatin1Char('.') && text.at(7).isDigit() && text.at(7).unicode() < 128;
}

struct SplitRequest {
    QStringList lines; // request line, header lines and, when the block ended, one empty line
    QString body;
    bool strayCarriageReturn = false;
};

// Lines end in "\n", with or without a "\r" before it; the body is whatever follows the first
// empty line. A "\r" anywhere else in the head is no line end here but would be one to another
// reader, so it is reported.
SplitRequest splitRequest(const QString& text)
{
    SplitRequest split;
    qsizetype start = 0;
    while (start <= text.size()) {
        qsizetype end = text.indexOf(QLatin1Char('\n'), start);
        const bool lastLine = end < 0;
        if (lastLine)
            end = text.size();
        QStringView line = QStringView(text).mid(start, end - start);
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (line.contains(QLatin1Char('\r')))
            split.strayCarriageReturn = true;
        split.lines.append(line.toString());
        if (lastLine)
            break;
        start = end + 1;
        if (line.isEmpty() && split.lines.size() > 1) {
            split.body = text.mid(start);
            break;
        }
    }
    return split;
}
} // namespace

QHash<QString, QString> parseHeaderFields(const QStringList& lines)
{
    QHash<QString, QString> headers;
    forEachHeaderLine(lines, [&](QString name, const QString& value) {
        if (!value.isEmpty())
            headers.insert(std::move(name), value);
    });
    return headers;
}

bool isOriginFormTarget(const QString& target)
{
    return target.startsWith(QLatin1Char('/')) && !target.startsWith(QStringLiteral("//"))
        && !target.startsWith(QStringLiteral("/\\"));
}

QList<HttpQueryItem> parseQueryItems(const QString& encodedQuery)
{
    QList<HttpQueryItem> items;
    if (encodedQuery.isEmpty())
        return items;
    const auto decode = [](QStringView text) {
        return QUrl::fromPercentEncoding(text.toUtf8());
    };
    for (QStringView piece : QStringView(encodedQuery).split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        HttpQueryItem item;
        const qsizetype equals = piece.indexOf(QLatin1Char('='));
        if (equals < 0) {
            item.name = decode(piece);
        } else {
            item.name = decode(piece.left(equals));
            item.value = decode(piece.mid(equals + 1));
        }
        items.append(std::move(item));
    }
    return items;
}

bool parseRequestTarget(HttpRequest& request)
{
    const QUrl url(request.target, QUrl::StrictMode);
    if (!url.isValid())
        return false;
    request.path = url.path(QUrl::FullyDecoded);
    request.queryItems.clear();
    // Items are taken from the text as sent, so "a" (no value) and "a=" (empty) stay apart.
    QString target = request.target;
    const qsizetype hash = target.indexOf(QLatin1Char('#'));
    if (hash >= 0)
        target.truncate(hash);
    const qsizetype question = target.indexOf(QLatin1Char('?'));
    if (question >= 0)
        request.queryItems = parseQueryItems(target.mid(question + 1));
    return true;
}

bool isSupportedMethod(const QString& method)
{
    return method == QLatin1String("GET") || method == QLatin1String("HEAD") || method == QLatin1String("POST");
}

std::variant<HttpRequest, HttpResponse> parseHttpRequest(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError() || bytes.isEmpty())
        return HttpResponse::error(400, QStringLiteral("invalid request"));

    const SplitRequest split = splitRequest(text);
    const QStringList& lines = split.lines;
    if (lines.isEmpty())
        return HttpResponse::error(400, QStringLiteral("invalid request"));
    if (split.strayCarriageReturn)
        return HttpResponse::error(400, QStringLiteral("invalid request"));

    // Exactly "<method> <target> HTTP/<digit>.<digit>", one space apart: a line of another shape
    // may be read differently by another reader on the way.
    const QStringList parts = lines.first().split(QLatin1Char(' '));
    if (parts.size() != 3 || !isToken(parts.at(0)) || parts.at(1).isEmpty() || !isHttpVersionForm(parts.at(2))
        || std::any_of(parts.at(1).begin(), parts.at(1).end(), [](QChar c) { return c.unicode() <= 0x20 || c.unicode() == 0x7f; }))
        return HttpResponse::error(400, QStringLiteral("invalid request line"));
    HttpRequest request;
    request.method = parts.at(0);
    request.target = parts.at(1);
    request.version = parts.at(2);
    if (request.version != QLatin1String("HTTP/1.1") && request.version != QLatin1String("HTTP/1.0"))
        return HttpResponse::error(505, QStringLiteral("HTTP version not supported"));
    if (!isSupportedMethod(request.method))
        return HttpResponse::error(405, QStringLiteral("only GET/HEAD/POST are supported"));
    // Only a path on this server: an absolute URL ("http://host/pairing") or a network path
    // ("//host/...") would name another host than the one the Host line and the checks see.
    if (!isOriginFormTarget(request.target) || !parseRequestTarget(request))
        return HttpResponse::error(400, QStringLiteral("invalid target"));
    if (!isValidHeaderBlock(lines))
        return HttpResponse::error(400, QStringLiteral("invalid request"));

    // With two Host lines, one check could read one and another the other (the last one wins
    // here): such a request is refused, as HTTP/1.1 asks, also when one of them is empty.
    int hostLines = 0;
    bool transferCoding = false;
    QList<QByteArray> contentLengths;
    forEachHeaderLine(lines, [&](const QString& name, const QString& value) {
        if (name == QLatin1String("host")) {
            ++hostLines;
            request.hostLine = value;
        } else if (name == QLatin1String("transfer-encoding")) {
            transferCoding = true;
        } else if (name == QLatin1String("content-length")) {
            contentLengths.append(value.toUtf8());
        }
    });
    if (hostLines > 1)
        return HttpResponse::error(400, QStringLiteral("invalid request"));
    // No transfer coding is decoded here. Next to a length, or in HTTP/1.0 (which has none), it
    // frames the body one way for one reader and another way for the next.
    if (transferCoding && (!contentLengths.isEmpty() || request.version == QLatin1String("HTTP/1.0")))
        return HttpResponse::error(400, QStringLiteral("invalid request"));
    if (transferCoding)
        return HttpResponse::error(501, QStringLiteral("transfer coding not supported"));
    const std::optional<qint64> length = contentLengthOf(contentLengths);
    if (length && *length < 0)
        return HttpResponse::error(400, QStringLiteral("invalid content length"));
    request.headers = parseHeaderFields(lines);

    request.body = split.body.toUtf8();
    // The body is what the length says; whatever follows it belongs to no request.
    if (length && request.body.size() > *length)
        request.body.truncate(*length);
    return request;
}

std::optional<QString> extractAuthToken(const QList<HttpQueryItem>& queryItems, const QHash<QString, QString>& headers)
{
    const auto header = headers.constFind(QStringLiteral("x-vireo-token"));
    if (header != headers.constEnd() && !header.value().isEmpty())
        return header.value();
    for (const HttpQueryItem& item : queryItems) {
        if (item.name == QLatin1String("token")) {
            if (item.value && !item.value->isEmpty())
                return *item.value;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool routeRequiresAuth(const QString& path)
{
    static const QStringList bookkeeping{
        QStringLiteral("/library"), QStringLiteral("/history"), QStringLiteral("/history/event"),
        QStringLiteral("/track"),   QStringLiteral("/art"),     QStringLiteral("/auth/refresh"),
    };
    return bookkeeping.contains(path);
}

bool isCompleteRequest(const QByteArray& bytes)
{
    if (bytes.size() >= kMaxRequestBytes)
        return true;
    const qsizetype end = headerBlockEnd(bytes);
    if (end < 0)
        return false;
    const qint64 bodyLength = declaredContentLength(bytes.left(end));
    return bytes.size() - end >= bodyLength;
}

bool headHasEnded(const QByteArray& bytes)
{
    return headerBlockEnd(bytes) >= 0;
}

HttpResponse unfinishedHeadResponse(const QByteArray& bytes, bool timedOut)
{
    if (timedOut)
        return HttpResponse::error(408, QStringLiteral("request timed out"));
    if (!bytes.contains('\n'))
        return HttpResponse::error(414, QStringLiteral("request target too long"));
    return HttpResponse::error(431, QStringLiteral("request header too large"));
}

} // namespace vireo
