#include "server/HttpRequestParser.h"

#include <QStringDecoder>
#include <QUrl>

namespace vireo {

namespace {
const QString kLineBreak = QStringLiteral("\r\n");

// Offset just past the header block, or -1 while it has not ended. Bare line feeds end it too,
// so such a request is still routed (and then read as one line).
qsizetype headerBlockEnd(const QByteArray& bytes)
{
    const qsizetype crlf = bytes.indexOf("\r\n\r\n");
    const qsizetype lf = bytes.indexOf("\n\n");
    if (crlf >= 0 && (lf < 0 || crlf <= lf))
        return crlf + 4;
    if (lf >= 0)
        return lf + 2;
    return -1;
}

qint64 declaredContentLength(const QByteArray& head)
{
    qint64 length = 0;
    for (QByteArray line : head.split('\n')) {
        line = line.trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        if (line.left(colon).trimmed().toLower() != "content-length")
            continue;
        bool ok = false;
        const qint64 value = line.mid(colon + 1).trimmed().toLongLong(&ok);
        length = (ok && value > 0) ? value : 0;
    }
    return length;
}
} // namespace

namespace {
// Calls fn(name, value) for every header line, in order: names trimmed and lower-cased, values
// trimmed; lines without a value are skipped.
template <typename Fn>
void forEachHeaderField(const QStringList& lines, Fn fn)
{
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QString& line = lines.at(i);
        if (line.isEmpty())
            break;
        qsizetype start = 0;
        while (start < line.size() && line.at(start) == QLatin1Char(':'))
            ++start;
        const qsizetype colon = line.indexOf(QLatin1Char(':'), start);
        if (colon < 0)
            continue;
        const QString value = line.mid(colon + 1);
        if (value.isEmpty())
            continue;
        fn(line.mid(start, colon - start).trimmed().toLower(), value.trimmed());
    }
}
} // namespace

QHash<QString, QString> parseHeaderFields(const QStringList& lines)
{
    QHash<QString, QString> headers;
    forEachHeaderField(lines, [&](QString name, QString value) { headers.insert(std::move(name), std::move(value)); });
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

    const QStringList lines = text.split(kLineBreak, Qt::KeepEmptyParts);
    if (lines.isEmpty())
        return HttpResponse::error(400, QStringLiteral("invalid request"));

    HttpRequest request;
    request.headers = parseHeaderFields(lines);

    const QStringList parts = lines.first().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.size() < 2)
        return HttpResponse::error(400, QStringLiteral("invalid request line"));
    request.method = parts.at(0);
    request.target = parts.at(1);
    if (!isSupportedMethod(request.method))
        return HttpResponse::error(405, QStringLiteral("only GET/HEAD/POST are supported"));
    // Only a path on this server: an absolute URL ("http://host/pairing") or a network path
    // ("//host/...") would name another host than the one the Host line and the checks see.
    if (!isOriginFormTarget(request.target) || !parseRequestTarget(request))
        return HttpResponse::error(400, QStringLiteral("invalid target"));
    // With two Host lines, one check could read one and another the other (the last one wins
    // here): such a request is refused, as HTTP/1.1 asks.
    int hostLines = 0;
    forEachHeaderField(lines, [&](const QString& name, const QString&) {
        if (name == QLatin1String("host"))
            ++hostLines;
    });
    if (hostLines > 1)
        return HttpResponse::error(400, QStringLiteral("invalid request"));

    const qsizetype blank = text.indexOf(QStringLiteral("\r\n\r\n"));
    if (blank >= 0)
        request.body = text.mid(blank + 4).toUtf8();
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

} // namespace vireo
