/*
 * Turns the JSON that a tag probe prints into one metadata record, and can run ffprobe for a
 * single file to get that JSON. The output goes through a strict decode into plain structs, then
 * tag names are brought to one form, and then each field is picked from a list of accepted names.
 * A failure at any stage of the ffprobe run gives the empty record instead of an error. The entry
 * points at the end pass the read on to the ProbeSetup overload, either on the calling thread or
 * on a Qt worker thread.
 */
#include "TagReader.h"

#include "library/scan/MediaMetadataReader.h"
#include "library/scan/NameHeuristics.h"
#include "library/scan/TagProbe.h"
#include "library/store/NameKeys.h"
#include "platform/ProcessRunner.h"

#include <QCoroFuture>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtConcurrent/QtConcurrentRun>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace vireo {

namespace {

// Optional text member: absent when missing or null; false when it holds another type.
bool readOptionalText(const QJsonObject& object, const char* key, std::optional<QString>& out)
{
    // A missing key yields an Undefined value, not an error; like null, it leaves `out` untouched
    // and counts as success.
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull())
        return true;
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}

// One tag whose value isn't a string fails the whole object. The map is built locally and moved to
// `out` only at the end, so a failure never leaves half the tags behind.
bool readOptionalTags(const QJsonObject& object, std::optional<QMap<QString, QString>>& out)
{
    const QJsonValue value = object.value(QLatin1String("tags"));
    if (value.isUndefined() || value.isNull())
        return true;
    if (!value.isObject())
        return false;
    QMap<QString, QString> tags;
    const QJsonObject tagObject = value.toObject();
    for (auto it = tagObject.begin(); it != tagObject.end(); ++it) {
        if (!it.value().isString())
            return false;
        tags.insert(it.key(), it.value().toString());
    }
    out = std::move(tags);
    return true;
}

// The first key present decides, and later keys are not tried even if its value turns out
// unusable. Keys must be given in the form normalizedProbeTags produces.
std::optional<QString> firstPresent(const QMap<QString, QString>& tags, std::initializer_list<const char*> keys)
{
    for (const char* key : keys) {
        const auto it = tags.constFind(QLatin1String(key));
        if (it != tags.constEnd())
            return nonEmptyTrimmed(*it);
    }
    return std::nullopt;
}

// Created once, on first use, and kept for the life of the process, so callers must not free it.
locale_t cLocale()
{
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    return locale;
}

} // namespace

std::optional<FFProbeResponse> decodeFFProbeResponse(const QByteArray& json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject root = document.object();
    FFProbeResponse response;

    const QJsonValue format = root.value(QLatin1String("format"));
    // A missing format is accepted and stays absent, while "streams" below must be an array,
    // though an empty one will do.
    if (!format.isUndefined() && !format.isNull()) {
        if (!format.isObject())
            return std::nullopt;
        FFProbeFormat decoded;
        const QJsonObject object = format.toObject();
        if (!readOptionalText(object, "duration", decoded.duration) || !readOptionalTags(object, decoded.tags))
            return std::nullopt;
        response.format = std::move(decoded);
    }

    const QJsonValue streams = root.value(QLatin1String("streams"));
    if (!streams.isArray())
        return std::nullopt;
    for (const QJsonValue& stream : streams.toArray()) {
        if (!stream.isObject())
            return std::nullopt;
        const QJsonObject object = stream.toObject();
        FFProbeStream decoded;
        if (!readOptionalText(object, "codec_type", decoded.codecType)
            || !readOptionalText(object, "duration", decoded.duration) || !readOptionalTags(object, decoded.tags))
            return std::nullopt;
        response.streams << std::move(decoded);
    }
    return response;
}

// Names that become equal collapse into one entry, and the last in map order wins: "ALBUM-ARTIST"
// sorts before "album_artist", so the latter's value stays. A blank value is skipped and so can't
// replace an earlier one.
QMap<QString, QString> normalizedProbeTags(const std::optional<QMap<QString, QString>>& tags)
{
    QMap<QString, QString> result;
    if (!tags)
        return result;
    for (auto it = tags->constBegin(); it != tags->constEnd(); ++it) {
        QString key = foldedName(it.key()).toLower();
        key.replace(QLatin1Char('-'), QLatin1Char('_'));
        const QString value = it.value().trimmed();
        if (!key.isEmpty() && !value.isEmpty())
            result.insert(key, value);
    }
    return result;
}

std::optional<qint64> parseProbeDuration(const QString& text)
{
    // strtod skips leading white space by itself, so " 12" would otherwise be accepted.
    if (text.isEmpty() || text.front().isSpace())
        return std::nullopt;
    const QByteArray bytes = text.toUtf8();
    char* end = nullptr;
    // Plain strtod follows the process locale; where the decimal sign is a comma, it would stop at
    // the point in "215.5".
    const double value = strtod_l(bytes.constData(), &end, cLocale());
    // The whole text must be consumed: "12s" stops at the "s" and "N/A" at its start, so both give
    // nothing.
    if (end != bytes.constData() + bytes.size())
        return std::nullopt;
    // strtod also reads "inf" and "nan" as valid numbers; they are dropped here.
    if (!std::isfinite(value) || value <= 0)
        return std::nullopt;
    // The test against 0 precedes the rounding, so "215.5" gives 216 and "0.4" gives 0.
    const double rounded = std::round(value);
    // The bound is 2^63, the first double past the qint64 range; converting it or anything larger
    // would be undefined.
    if (rounded >= 9.2233720368547758e18)
        return std::nullopt;
    return qint64(rounded);
}

FFProbeMetadata ffprobeMetadata(const FFProbeResponse& response)
{
    FFProbeMetadata result;
    const QMap<QString, QString> containerTags =
        normalizedProbeTags(response.format ? response.format->tags : std::nullopt);

    // Points into the caller's response, so it is valid only while that list is unchanged.
    const FFProbeStream* stream = nullptr;
    for (const FFProbeStream& candidate : response.streams) {
        if (candidate.codecType.value_or(QString()).toLower() == QLatin1String("audio")) {
            stream = &candidate;
            break;
        }
    }
    // With no audio stream, the first stream of whatever type supplies tags and duration.
    if (!stream && !response.streams.isEmpty())
        stream = &response.streams.front();

    QMap<QString, QString> tags = normalizedProbeTags(stream ? stream->tags : std::nullopt);
    // Container tags only fill gaps: a stream title "A" beats a container title "B", but a
    // container album is used when the stream has none.
    for (auto it = containerTags.constBegin(); it != containerTags.constEnd(); ++it) {
        if (!tags.contains(it.key()))
            tags.insert(it.key(), it.value());
    }

    // The order of names in each list below is the order of preference, so a composer serves as
    // artist only when the other three names are absent.
    result.title = firstPresent(tags, {"title", "tracktitle"});
    result.artist = firstPresent(tags, {"artist", "artists", "performer", "composer"});
    result.albumArtist = firstPresent(tags, {"album_artist", "albumartist", "album artist", "albumartists"});
    result.album = firstPresent(tags, {"album"});
    result.albumYear = parseYear(firstPresent(tags, {"date", "year", "originaldate", "originalyear", "releasedate",
                                                     "release_date"}));
    result.trackNumber = parseNumberPair(firstPresent(tags, {"track", "tracknumber", "track_number", "trkn"})).number;
    const NumberPair disc = parseNumberPair(firstPresent(
        tags, {"disc", "discnumber", "disc_number", "disk", "disknumber", "disk_number", "tpos", "partofset"}));
    result.discNumber = disc.number;
    result.discTotal = disc.total;

    if (response.format && response.format->duration)
        result.durationSeconds = parseProbeDuration(*response.format->duration);
    // Also reached when the container's duration is present but didn't parse, such as "N/A".
    if (!result.durationSeconds && stream && stream->duration)
        result.durationSeconds = parseProbeDuration(*stream->duration);
    return result;
}

QString locateFFProbe()
{
    return findProgram(QStringLiteral("ffprobe"));
}

FFProbeMetadata runFFProbe(const QString& filePath, const QString& probeProgram, bool* reachedLimit)
{
    // Cleared before the early return, so the caller never sees a stale value when no probe is
    // found.
    if (reachedLimit)
        *reachedLimit = false;
    const QString program = probeProgram.isEmpty() ? locateFFProbe() : probeProgram;
    if (program.isEmpty())
        return {};
    // An absolute path, so a file name can never read as an option or a protocol.
    const QString path = QFileInfo(filePath).absoluteFilePath();
    const QStringList arguments{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-print_format"),
                                QStringLiteral("json"), QStringLiteral("-show_format"),
                                QStringLiteral("-show_streams"), path};
    ProcessOptions options;
    options.processorTimeLimitMs = kProbeTimeLimitMs;
    // Processor time alone would never stop a blocked probe; with the 8000 ms limit, the stall
    // period comes to 16000 ms.
    options.stallPeriodMs = probeStallPeriodMs(kProbeTimeLimitMs);
    const ProcessResult result = runProcessBlocking(program, arguments, options);
    // Set before the result is checked, since a stopped run returns the empty record and only this
    // flag tells it from other failures.
    if (reachedLimit)
        *reachedLimit = result.timedOut;
    if (!result.ok())
        return {};
    const std::optional<FFProbeResponse> response = decodeFFProbeResponse(result.standardOutput);
    if (!response)
        return {};
    return ffprobeMetadata(*response);
}

// Only the ffprobe field is filled; the helper and its time limit keep the defaults of ProbeSetup.
FFProbeMetadata readMetadataBlocking(const QString& filePath, const QString& probeProgram)
{
    ProbeSetup setup;
    setup.ffprobe = probeProgram;
    return readMetadataBlocking(filePath, setup);
}

QCoro::Task<FFProbeMetadata> readMetadata(QString filePath, QString probeProgram)
{
    // The lambda owns both strings, so the worker doesn't depend on the coroutine's parameters
    // while it runs.
    QFuture<FFProbeMetadata> future = QtConcurrent::run(
        [path = std::move(filePath), probe = std::move(probeProgram)] { return readMetadataBlocking(path, probe); });
    co_return co_await future;
}

} // namespace vireo
