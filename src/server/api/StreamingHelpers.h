#pragma once
#include <sys/stat.h>
#include <QByteArray>
#include <QString>
#include <optional>

namespace vireo {

// A closed byte range [first, last] inside a file of at least one byte.
struct ByteRange {
    qint64 first = 0;
    qint64 last = 0;
    qint64 length() const { return last - first + 1; }
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// An optional sign and decimal digits only, within 64 bits.
std::optional<qint64> parseStrictInteger(const QString& text);

// The first range of a "bytes=" Range header value, clamped to the file; none when the value
// is malformed, unsupported or cannot be satisfied. size must be at least 1.
std::optional<ByteRange> parseByteRange(const QString& headerValue, qint64 size);

// Audio MIME type by the path's lower-cased extension.
QString mimeTypeForExtension(const QString& path);

// "224k" for "excellent", "112k" for "constrained", "160k" otherwise (exact comparison).
QString transcodeBitrate(const std::optional<QString>& hint);

// SHA-256 of "v2|path|format|bitrate" as 64 lower-case hex digits.
QString transcodeCacheKey(const QString& path, const QString& format, const QString& bitrate);
// The cache file of a key for one version of its source: "<key>.<size>-<mtime ns>-<inode>-<ctime ns>.<format>".
// The file number and change time tell a file replaced by one of the same size and time (a copy
// that keeps times, a tag editor that puts the time back): nothing can set the change time back.
QString transcodeCacheFileName(const QString& key, const struct stat& source, const QString& format);

// Short telemetry id of a text: the first 6 bytes of its SHA-256, as 12 lower-case hex digits.
QString sha256Hex(const QString& text);

} // namespace vireo
