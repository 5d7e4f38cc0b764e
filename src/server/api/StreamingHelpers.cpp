/*
 * Stateless helpers for streaming audio files: they read a byte range header, pick a MIME type and
 * bitrate, and build cache names. parseByteRange() relies on parseStrictInteger() to refuse loose
 * number text, and answers nullopt for whatever it cannot use.
 */
#include "StreamingHelpers.h"

#include "platform/Errors.h"

#include <QCryptographicHash>
#include <QFileInfo>

#include <limits>

namespace vireo {

// Accepts one optional sign followed by ASCII digits only; spaces, a lone sign and values beyond
// 64 bits give nullopt.
std::optional<qint64> parseStrictInteger(const QString& text)
{
    if (text.isEmpty())
        return std::nullopt;
    int i = 0;
    bool negative = false;
    if (text[0] == QLatin1Char('+') || text[0] == QLatin1Char('-')) {
        negative = text[0] == QLatin1Char('-');
        i = 1;
    }
    if (i >= text.size())
        return std::nullopt;
    // Accumulate as a negative number so the 64-bit minimum is reachable.
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        const int digit = c.unicode() - '0';
        // Tested before multiplying, since signed overflow is undefined. At -922337203685477580 a
        // further digit 8 just reaches the minimum, while 9 is refused.
        if (value < (std::numeric_limits<qint64>::min() + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    // The minimum has no positive counterpart, so unsigned 9223372036854775808 is refused rather
    // than negated.
    if (value == std::numeric_limits<qint64>::min())
        return std::nullopt;
    return -value;
}

std::optional<ByteRange> parseByteRange(const QString& headerValue, qint64 size)
{
    if (size < 1)
        return std::nullopt;
    const QString value = headerValue.trimmed();
    static const QString prefix = QStringLiteral("bytes=");
    if (!value.startsWith(prefix, Qt::CaseSensitive))
        return std::nullopt;
    const QStringList pieces = value.mid(prefix.size()).split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (pieces.isEmpty())
        return std::nullopt;
    // Only the first range is used; further ones are ignored.
    const QString& spec = pieces.first();
    const qsizetype dash = spec.indexOf(QLatin1Char('-'));
    if (dash < 0)
        return std::nullopt;
    const QString firstPart = spec.left(dash);
    const QString secondPart = spec.mid(dash + 1);
    // No start means the last n bytes: for size 1000, "-200" gives 800 to 999 and "-5000" the
    // whole file.
    if (firstPart.isEmpty()) {
        const auto n = parseStrictInteger(secondPart);
        if (!n || *n < 1)
            return std::nullopt;
        return ByteRange{std::max<qint64>(0, size - *n), size - 1};
    }
    const auto start = parseStrictInteger(firstPart);
    if (!start || *start < 0 || *start >= size)
        return std::nullopt;
    if (secondPart.isEmpty())
        return ByteRange{*start, size - 1};
    const auto end = parseStrictInteger(secondPart);
    if (!end || *end < *start)
        return std::nullopt;
    // Both ends are inclusive, so the end is clipped to the last byte: "900-2000" of 1000 bytes
    // gives 900 to 999.
    return ByteRange{*start, std::min(*end, size - 1)};
}

QString mimeTypeForExtension(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A dot at position 0 does not count, so a file named just ".mp3" has no extension and gets
    // the generic type.
    const QString ext = dot > 0 ? name.mid(dot + 1).toLower() : QString();
    if (ext == QLatin1String("mp3"))
        return QStringLiteral("audio/mpeg");
    if (ext == QLatin1String("m4a") || ext == QLatin1String("m4b"))
        return QStringLiteral("audio/mp4");
    if (ext == QLatin1String("aac"))
        return QStringLiteral("audio/aac");
    if (ext == QLatin1String("wav"))
        return QStringLiteral("audio/wav");
    if (ext == QLatin1String("flac"))
        return QStringLiteral("audio/flac");
    if (ext == QLatin1String("aiff") || ext == QLatin1String("aif"))
        return QStringLiteral("audio/aiff");
    if (ext == QLatin1String("ogg"))
        return QStringLiteral("audio/ogg");
    return QStringLiteral("application/octet-stream");
}

QString transcodeBitrate(const std::optional<QString>& hint)
{
    // The match is exact; a missing or different hint gets the middle rate.
    if (hint && *hint == QLatin1String("excellent"))
        return QStringLiteral("224k");
    if (hint && *hint == QLatin1String("constrained"))
        return QStringLiteral("112k");
    return QStringLiteral("160k");
}

QString transcodeCacheKey(const QString& path, const QString& format, const QString& bitrate)
{
    // Hashing turns a path of any length, slashes included, into 64 hex characters that fit in a
    // file name.
    const QString text = QStringLiteral("v2|") + path + QLatin1Char('|') + format + QLatin1Char('|') + bitrate;
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString transcodeCacheFileName(const QString& key, const struct stat& source, const QString& format)
{
    // Whole nanoseconds: 5 s and 20 ns become 5000000020. A source whose size, times or inode
    // differ thus gets another name.
    const auto ns = [](const timespec& t) { return qint64(t.tv_sec) * 1000000000 + t.tv_nsec; };
    return QStringLiteral("%1.%2-%3-%4-%5.%6")
        .arg(key)
        .arg(qint64(source.st_size))
        .arg(ns(source.st_mtim))
        .arg(quint64(source.st_ino))
        .arg(ns(source.st_ctim))
        .arg(format);
}

QString sha256Hex(const QString& text)
{
    // Keeps 6 of the 32 digest bytes, giving 12 hex characters.
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).left(6).toHex());
}

} // namespace vireo
