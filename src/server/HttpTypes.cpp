/*
 * Looks up fields in a parsed request and turns an answer into the bytes sent to the client.
 * error() goes through json() to raw(), which derives the reason phrase from the status. toBytes()
 * joins the head to the body; a file part passes through open(), which yields a shared descriptor,
 * and read(), which fetches bytes by offset. json() fixes Content-Length while building the
 * answer, so a body changed afterwards no longer matches its header.
 */
#include "server/HttpTypes.h"

#include "platform/Errors.h"

#include <QFile>
#include <QFileInfo>
#include <QTimeZone>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vireo {

const HttpQueryItem* HttpRequest::queryItem(const QString& name) const
{
    for (const HttpQueryItem& item : queryItems) {
        if (item.name == name)
            return &item;
    }
    return nullptr;
}

std::optional<QString> HttpRequest::queryValue(const QString& name) const
{
    const HttpQueryItem* item = queryItem(name);
    if (!item)
        return std::nullopt;
    // Only the first item counts: for "?a&a=1" the value of "a" is nullopt, not "1".
    return item->value;
}

std::optional<QString> HttpRequest::header(const QString& lowerCaseName) const
{
    const auto it = headers.constFind(lowerCaseName);
    if (it == headers.constEnd())
        return std::nullopt;
    return it.value();
}

bool HttpRequest::isDirectLoopback() const
{
    return !viaRelay && !peerAddress.isNull() && peerAddress.isLoopback();
}

QByteArray HttpResponse::statusText() const
{
    return QByteArray::number(statusCode) + ' ' + reasonPhrase;
}

QByteArray HttpResponse::headBytes() const
{
    QByteArray head = "HTTP/1.1 " + statusText() + "\r\n";
    for (const auto& [name, value] : headers)
        head += name + ": " + value + "\r\n";
    head += "\r\n";
    return head;
}

OpenFile::~OpenFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

namespace {
[[noreturn]] void throwUnreadable(const QString& path, const QString& why)
{
    throw VireoError(QStringLiteral("The file \u201c%1\u201d couldn\u2019t be read: %2").arg(QFileInfo(path).fileName(), why));
}
} // namespace

std::shared_ptr<const OpenFile> HttpFileBody::open() const
{
    if (file)
        return file;
    // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer, so the type
    // check below is reached. O_NOCTTY keeps a terminal from becoming the controlling one, and
    // O_CLOEXEC keeps the descriptor out of executed programs.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        throwUnreadable(path, QString::fromLocal8Bit(strerror(errno)));
    // Ownership passes to OpenFile before the checks, so each throw below also closes the
    // descriptor.
    auto opened = std::make_shared<const OpenFile>(fd);
    struct stat status;
    if (::fstat(fd, &status) != 0)
        throwUnreadable(path, QString::fromLocal8Bit(strerror(errno)));
    // The type comes from the open descriptor, not the path, so it describes the very file that
    // will be read even if the path is replaced meanwhile.
    if (!S_ISREG(status.st_mode))
        throwUnreadable(path, QStringLiteral("it is not a regular file."));
    return opened;
}

QByteArray HttpFileBody::read(const OpenFile& opened, qint64 at, qint64 count) const
{
    QByteArray part(count, Qt::Uninitialized);
    qint64 done = 0;
    while (done < count) {
        // pread may return less than asked: with count 10 and a first result of 4, the next call
        // asks for 6 bytes at at + 4. The buffer starts uninitialized, so it is returned only once
        // completely filled.
        const ssize_t n = ::pread(opened.fd(), part.data() + done, size_t(count - done), off_t(at + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throwUnreadable(path, QString::fromLocal8Bit(strerror(errno)));
        // Zero means end of file, for example after the file was truncated; without this exit the
        // loop would never end.
        if (n == 0)
            throw VireoError(QStringLiteral("The file \u201c%1\u201d ended early.").arg(QFileInfo(path).fileName()));
        done += n;
    }
    return part;
}

QByteArray HttpResponse::completeBody() const
{
    QByteArray bytes = body;
    // With a length of 0 the file is not opened at all, so a missing one raises no error here.
    if (fileBody && fileBody->length > 0)
        bytes += fileBody->read(*fileBody->open(), fileBody->offset, fileBody->length);
    return bytes;
}

QByteArray HttpResponse::toBytes() const
{
    return headBytes() + completeBody();
}

std::optional<QByteArray> HttpResponse::headerValue(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

HttpResponse HttpResponse::raw(int statusCode, QList<QPair<QByteArray, QByteArray>> headers, QByteArray body)
{
    HttpResponse response;
    response.statusCode = statusCode;
    response.reasonPhrase = reasonPhraseFor(statusCode);
    response.headers = std::move(headers);
    response.body = std::move(body);
    return response;
}

HttpResponse HttpResponse::json(int statusCode, const QJsonObject& object)
{
    return json(statusCode, QJsonDocument(object));
}

HttpResponse HttpResponse::json(int statusCode, const QJsonDocument& document)
{
    QByteArray body = prettyJson(document);
    // toJson() gives no bytes for a null document; the substitute keeps the body valid JSON and
    // must come before the length is taken, here 2.
    if (body.isEmpty())
        body = "{}";
    QList<QPair<QByteArray, QByteArray>> headers{
        {"Content-Type", "application/json; charset=utf-8"},
        {"Content-Length", QByteArray::number(body.size())},
        {"Connection", "close"},
    };
    return raw(statusCode, std::move(headers), std::move(body));
}

HttpResponse HttpResponse::error(int statusCode, const QString& message)
{
    return json(statusCode, QJsonObject{{QStringLiteral("error"), message}});
}

HttpResponse HttpResponse::comeBackLater(int statusCode, const QString& message, int afterSeconds)
{
    HttpResponse response = error(statusCode, message);
    // Relies on json() putting Connection last: of three headers, the new one goes in at index 2,
    // just before it. The body is untouched, so Content-Length still holds.
    response.headers.insert(response.headers.size() - 1, {"Retry-After", QByteArray::number(afterSeconds)});
    return response;
}

QByteArray reasonPhraseFor(int statusCode)
{
    switch (statusCode) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
    }
}

QByteArray prettyJson(const QJsonDocument& document)
{
    // QJsonObject keeps its keys sorted, so the indented form is also key-sorted.
    return document.toJson(QJsonDocument::Indented);
}

QString isoDateText(const QDateTime& dateTime)
{
    // The "Z" is quoted literal text, so the conversion to UTC must come first: 12:00 at +02:00
    // becomes 10:00:00Z. Milliseconds are dropped, not rounded.
    return dateTime.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

QDateTime distantFutureDate()
{
    return QDateTime(QDate(4001, 1, 1), QTime(0, 0), Qt::UTC);
}

} // namespace vireo
