/*
 * Turns tag results and artwork sizes into single JSON objects and back. A "kind" member tells the
 * two answers apart, and each decoder accepts only its own kind. Absent values are left out when
 * encoding, and a missing member decodes as absent, so optional fields survive the round trip. A
 * member that is present but malformed makes the whole answer invalid instead of being dropped.
 */
#include "MediaReadRequests.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace vireo {

namespace {
// Encoders and decoders share these keys, so changing one changes the format on both sides at
// once.
const QString kTitle = QStringLiteral("title");
const QString kArtist = QStringLiteral("artist");
const QString kAlbum = QStringLiteral("album");
const QString kYear = QStringLiteral("year");
const QString kDisc = QStringLiteral("disc");
const QString kDiscTotal = QStringLiteral("discTotal");
const QString kTrack = QStringLiteral("track");
const QString kDuration = QStringLiteral("duration");
const QString kBytes = QStringLiteral("bytes");
const QString kKind = QStringLiteral("kind");

std::optional<QJsonObject> objectOf(const QByteArray& line, const QString& kind)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    QJsonObject object = document.object();
    // A missing or non-text kind reads as an empty string, which matches neither answer and is
    // refused.
    if (object.value(kKind).toString() != kind)
        return std::nullopt;
    return object;
}

// Numbers travel as text: JSON numbers are doubles and would round large values.
void putNumber(QJsonObject& object, const QString& key, const std::optional<qint64>& value)
{
    if (value)
        object.insert(key, QString::number(*value));
}

bool takeNumber(const QJsonObject& object, const QString& key, std::optional<qint64>& out)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined())
        return true;
    bool ok = false;
    // Only text is accepted: "7" gives 7, while a bare JSON 7 reads as an empty string, fails to
    // convert and is refused.
    const qint64 number = value.toString().toLongLong(&ok);
    if (!ok)
        return false;
    out = number;
    return true;
}

bool takeText(const QJsonObject& object, const QString& key, std::optional<QString>& out)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined())
        return true;
    // JSON null is not the same as undefined, so a null member is refused here, not taken as
    // absent.
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}
} // namespace

QByteArray encodeMediaTagsAnswer(const FFProbeMetadata& tags)
{
    QJsonObject object{{kKind, QStringLiteral("tags")}};
    // An empty title is still written, which keeps it distinct from an absent one.
    if (tags.title)
        object.insert(kTitle, *tags.title);
    if (tags.artist)
        object.insert(kArtist, *tags.artist);
    if (tags.album)
        object.insert(kAlbum, *tags.album);
    putNumber(object, kYear, tags.albumYear);
    putNumber(object, kDisc, tags.discNumber);
    putNumber(object, kDiscTotal, tags.discTotal);
    putNumber(object, kTrack, tags.trackNumber);
    putNumber(object, kDuration, tags.durationSeconds);
    // Compact output contains no line breaks, so the answer fits on one line, for example
    // {"kind":"tags","title":"A","track":"7"}.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<FFProbeMetadata> decodeMediaTagsAnswer(const QByteArray& line)
{
    const std::optional<QJsonObject> object = objectOf(line, QStringLiteral("tags"));
    if (!object)
        return std::nullopt;
    FFProbeMetadata tags;
    // The chain stops at the first malformed member, and the partly filled tags are then
    // discarded.
    const bool ok = takeText(*object, kTitle, tags.title) && takeText(*object, kArtist, tags.artist)
        && takeText(*object, kAlbum, tags.album) && takeNumber(*object, kYear, tags.albumYear)
        && takeNumber(*object, kDisc, tags.discNumber) && takeNumber(*object, kDiscTotal, tags.discTotal)
        && takeNumber(*object, kTrack, tags.trackNumber) && takeNumber(*object, kDuration, tags.durationSeconds);
    if (!ok)
        return std::nullopt;
    return tags;
}

QByteArray encodeArtworkAnswerLine(std::optional<qint64> byteCount)
{
    QJsonObject object{{kKind, QStringLiteral("artwork")}};
    // Without a byte count the answer holds only its kind. It decodes to an ArtworkAnswer with no
    // count, which differs from the empty result for an unusable line.
    putNumber(object, kBytes, byteCount);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<ArtworkAnswer> decodeArtworkAnswer(const QByteArray& line)
{
    const std::optional<QJsonObject> object = objectOf(line, QStringLiteral("artwork"));
    if (!object)
        return std::nullopt;
    ArtworkAnswer answer;
    // Zero is a valid count; a negative one is refused.
    if (!takeNumber(*object, kBytes, answer.byteCount) || (answer.byteCount && *answer.byteCount < 0))
        return std::nullopt;
    return answer;
}

} // namespace vireo
