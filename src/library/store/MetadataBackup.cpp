/*
 * Converts a metadata backup between its payload structure and indented JSON. Each row record
 * lists its fields once in forEachField; recordJson and readRecord walk that list, and the type of
 * each member picks the overload that writes or reads it. Writing encodes the document with empty
 * texts in place of the long lists, then copies it out and streams the records into those gaps.
 * Decoding goes member by member and throws a VireoError naming the place at the first value that
 * is missing or of the wrong type.
 */
#include "MetadataBackup.h"

#include "platform/Errors.h"

#include <QIODevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QVariant>

#include <algorithm>
#include <concepts>
#include <cmath>
#include <functional>
#include <vector>

namespace vireo {

namespace {

void putText(QJsonObject& o, const char* key, const std::optional<QString>& value)
{
    if (value)
        o.insert(QLatin1String(key), *value);
}

// The qint64 goes in as an integer; passing it through a double would lose digits above 2^53.
void putInt(QJsonObject& o, const char* key, const std::optional<qint64>& value)
{
    if (value)
        o.insert(QLatin1String(key), QJsonValue(*value));
}

template <typename R>
QJsonArray toArray(const QList<R>& records)
{
    QJsonArray array;
    for (const R& r : records)
        array.append(toJson(r));
    return array;
}

// Strict readers. `where` names the place in the document for the error message.
[[noreturn]] void reject(const QString& where, const QString& why)
{
    throw VireoError(QStringLiteral("The metadata backup cannot be read: %1 %2.").arg(where, why));
}

// Builds the place from the inside out: key `title` in the fourth track reads "title" of entry 3
// of "tracks". An empty `where` means the top level, where the key stands alone.
QString keyPath(const QString& where, const char* key)
{
    return where.isEmpty() ? QStringLiteral("\"%1\"").arg(QLatin1String(key))
                           : QStringLiteral("\"%1\" of %2").arg(QLatin1String(key), where);
}

// Missing and null are both refused, with different words, so callers only have the type left to
// check.
QJsonValue required(const QJsonObject& o, const char* key, const QString& where)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined())
        reject(keyPath(where, key), QStringLiteral("is missing"));
    if (v.isNull())
        reject(keyPath(where, key), QStringLiteral("is null"));
    return v;
}

// Null counts as absent. A value that is present still has to pass its type check in the caller,
// so a wrong type is an error and not an absence.
std::optional<QJsonValue> optionalValue(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    return v;
}

QString asText(const QJsonValue& v, const QString& place)
{
    if (!v.isString())
        reject(place, QStringLiteral("is not text"));
    return v.toString();
}

// isDouble() is true for every JSON number, whole or not; the variant's type tells whether Qt
// holds it as an integer, which then passes without rounding. Otherwise the double must be whole:
// 1e3 gives 1000, 2.5 is refused.
qint64 asInteger(const QJsonValue& v, const QString& place)
{
    if (!v.isDouble())
        reject(place, QStringLiteral("is not an integer"));
    const QVariant variant = v.toVariant();
    if (variant.typeId() == QMetaType::LongLong || variant.typeId() == QMetaType::Int)
        return variant.toLongLong();
    // Written as a floating-point number: accept only an exact integer inside the 64-bit range.
    const double d = v.toDouble();
    // The bounds are -2^63 and 2^63. The lower one is itself a valid qint64; the upper one is one
    // past the largest, and casting it would be undefined, hence `>=`.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        reject(place, QStringLiteral("is not a 64-bit integer"));
    return static_cast<qint64>(d);
}

bool asBool(const QJsonValue& v, const QString& place)
{
    if (!v.isBool())
        reject(place, QStringLiteral("is not true or false"));
    return v.toBool();
}

QString requiredText(const QJsonObject& o, const char* key, const QString& where)
{
    return asText(required(o, key, where), keyPath(where, key));
}

std::optional<QString> optionalText(const QJsonObject& o, const char* key, const QString& where)
{
    if (auto v = optionalValue(o, key))
        return asText(*v, keyPath(where, key));
    return std::nullopt;
}

std::optional<qint64> optionalInteger(const QJsonObject& o, const char* key, const QString& where)
{
    if (auto v = optionalValue(o, key))
        return asInteger(*v, keyPath(where, key));
    return std::nullopt;
}

QJsonObject asObject(const QJsonValue& v, const QString& place)
{
    if (!v.isObject())
        reject(place, QStringLiteral("is not an object"));
    return v.toObject();
}

QJsonArray asArray(const QJsonValue& v, const QString& place)
{
    if (!v.isArray())
        reject(place, QStringLiteral("is not an array"));
    return v.toArray();
}

// Entries are counted from 0 in error messages. `where` is passed on to `read`, so a bad field is
// reported together with the entry it sits in.
template <typename R, typename Read>
QList<R> readArray(const QJsonArray& array, const char* key, Read read)
{
    QList<R> out;
    out.reserve(array.size());
    for (qsizetype i = 0; i < array.size(); ++i) {
        const QString where = QStringLiteral("entry %1 of \"%2\"").arg(i).arg(QLatin1String(key));
        out.append(read(asObject(array.at(i), where), where));
    }
    return out;
}

// Each row record's fields, listed once for reading and writing: the JSON key (the column name)
// and the member. A plain text is required; an absent optional value is left out.
template <typename R, typename F>
    requires std::same_as<std::remove_const_t<R>, BackupTrackRecord>
void forEachField(R& r, F&& f)
{
    // R may be const or not, so this one list serves the writer with a const record and the reader
    // with a fresh one. A field missing from it would be neither written nor read. The order has
    // no effect on the output, since QJsonObject sorts its keys; it only settles which of several
    // bad fields is reported.
    f("path", r.path);
    f("title", r.title);
    f("artist", r.artist);
    f("album", r.album);
    f("album_year", r.albumYear);
    f("disc_number", r.discNumber);
    f("disc_total", r.discTotal);
    f("track_number", r.trackNumber);
    f("folder", r.folder);
    f("file_extension", r.fileExtension);
    f("file_size", r.fileSize);
    f("duration_seconds", r.durationSeconds);
    f("album_art_url", r.albumArtURL);
}

template <typename R, typename F>
    requires std::same_as<std::remove_const_t<R>, BackupTrackOverrideRecord>
void forEachField(R& r, F&& f)
{
    f("path", r.path);
    f("artist_override", r.artistOverride);
    f("album_override", r.albumOverride);
    f("title_override", r.titleOverride);
    f("track_number_override", r.trackNumberOverride);
}

template <typename R, typename F>
    requires std::same_as<std::remove_const_t<R>, BackupAlbumOverrideRecord>
void forEachField(R& r, F&& f)
{
    f("artist_key", r.artistKey);
    f("album_key", r.albumKey);
    f("album_name_override", r.albumNameOverride);
    f("album_year_override", r.albumYearOverride);
    f("album_art_url_override", r.albumArtURLOverride);
}

template <typename R, typename F>
    requires std::same_as<std::remove_const_t<R>, BackupArtistNameOverrideRecord>
void forEachField(R& r, F&& f)
{
    f("artist_key", r.artistKey);
    f("artist_name_override", r.artistNameOverride);
}

// The three overloads carry the rule for absent values: a QString member makes its key required,
// an optional one accepts a missing or null key. Changing a member's type in the record thus
// changes which backups can be read.
void readField(const QJsonObject& o, const char* key, const QString& where, QString& value)
{
    value = requiredText(o, key, where);
}

void readField(const QJsonObject& o, const char* key, const QString& where, std::optional<QString>& value)
{
    value = optionalText(o, key, where);
}

void readField(const QJsonObject& o, const char* key, const QString& where, std::optional<qint64>& value)
{
    value = optionalInteger(o, key, where);
}

// Written even when empty, because the reader requires the key of a plain text.
void putField(QJsonObject& o, const char* key, const QString& value)
{
    o.insert(QLatin1String(key), value);
}

void putField(QJsonObject& o, const char* key, const std::optional<QString>& value)
{
    putText(o, key, value);
}

void putField(QJsonObject& o, const char* key, const std::optional<qint64>& value)
{
    putInt(o, key, value);
}

// Each field is read straight into its member. A refused field throws out of the walk, so a
// half-filled record is never returned.
template <typename R>
R readRecord(const QJsonObject& o, const QString& where)
{
    R r;
    forEachField(r, [&](const char* key, auto& value) { readField(o, key, where, value); });
    return r;
}

template <typename R>
QJsonObject recordJson(const R& r)
{
    QJsonObject o;
    forEachField(r, [&](const char* key, const auto& value) { putField(o, key, value); });
    return o;
}

} // namespace

QJsonObject toJson(const BackupTrackRecord& r)
{
    return recordJson(r);
}

QJsonObject toJson(const BackupTrackOverrideRecord& r)
{
    return recordJson(r);
}

QJsonObject toJson(const BackupAlbumOverrideRecord& r)
{
    return recordJson(r);
}

QJsonObject toJson(const BackupArtistNameOverrideRecord& r)
{
    return recordJson(r);
}

QJsonObject toJson(const MetadataBackupPayload& p)
{
    QJsonObject o;
    o.insert(QLatin1String("schemaVersion"), QJsonValue(p.schemaVersion));
    // Milliseconds since 1970, the unit decodeMetadataBackup expects.
    o.insert(QLatin1String("createdAt"), QJsonValue(p.createdAt.toMSecsSinceEpoch()));
    o.insert(QLatin1String("reason"), p.reason);
    o.insert(QLatin1String("automatic"), p.automatic);
    putText(o, "selectedFolderPath", p.selectedFolderPath);
    QJsonObject settings;
    for (auto it = p.settings.cbegin(); it != p.settings.cend(); ++it)
        settings.insert(it.key(), it.value());
    o.insert(QLatin1String("settings"), settings);
    o.insert(QLatin1String("tracks"), toArray(p.tracks));
    o.insert(QLatin1String("trackOverrides"), toArray(p.trackOverrides));
    o.insert(QLatin1String("albumOverrides"), toArray(p.albumOverrides));
    // An absent list leaves its key out, while a present but empty one is written as an empty
    // array. Decoding keeps the two apart.
    if (p.artistNameOverrides)
        o.insert(QLatin1String("artistNameOverrides"), toArray(*p.artistNameOverrides));
    putText(o, "collectionsJSON", p.collectionsJSON);
    if (p.pendingLookups)
        o.insert(QLatin1String("pendingLookups"), toArray(*p.pendingLookups));
    return o;
}

namespace {

// The text of QJsonDocument(record).toJson(Indented) as an element of a list in the document's
// top level: every line after the first two levels further in, without the final line break.
void appendListElement(QByteArray& out, const QJsonObject& record)
{
    static constexpr char kTwoLevels[] = "        ";
    const QByteArray text = QJsonDocument(record).toJson(QJsonDocument::Indented);
    // The final line break is dropped because the caller puts a comma or the closing bracket after
    // the element.
    const qsizetype end = text.endsWith('\n') ? text.size() - 1 : text.size();
    out += kTwoLevels;
    qsizetype start = 0;
    // Copies one line with its break, then the indent for the line that follows. A record with one
    // field, whose lines stand 0, 4 and 0 spaces in, comes out at 8, 12 and 8.
    for (qsizetype lineEnd = text.indexOf('\n'); lineEnd >= 0 && lineEnd < end; lineEnd = text.indexOf('\n', start)) {
        out.append(text.constData() + start, lineEnd + 1 - start);
        out += kTwoLevels;
        start = lineEnd + 1;
    }
    out.append(text.constData() + start, end - start);
}

// What the encoder has written and not handed on yet: handed on in pieces of about this size.
class Pieces {
public:
    explicit Pieces(QIODevice& out)
        : m_out(out)
    {
    }
    QByteArray& text() { return m_text; }
    // Called after a whole record, so a piece handed on here ends with one and may run somewhat
    // past 262,144 bytes.
    void handOnIfLarge()
    {
        if (m_text.size() >= kPieceBytes)
            handOn();
    }
    void handOn()
    {
        m_out.write(m_text);
        m_text.resize(0); // keeps its room for the next piece
    }

private:
    static constexpr qsizetype kPieceBytes = 256 * 1024;
    // Held by reference, so the device must outlive this object.
    QIODevice& m_out;
    QByteArray m_text;
};

// A list the encoder writes one record at a time: its member in the document is first encoded
// with an empty text, then that value is replaced by the records' text.
struct LongList {
    QLatin1String key;
    std::function<void(Pieces&)> write;
};

// The lambda keeps a reference to `records`, so the list must outlive the result;
// writeMetadataBackup passes the caller's payload, never its own trimmed copy. The list must not
// be empty either: the fixed opening and closing texts would leave a blank line between the
// brackets, which Qt's encoder does not write.
template <typename R>
LongList longList(const char* key, const QList<R>& records)
{
    return {QLatin1String(key), [&records](Pieces& out) {
                out.text() += "[\n";
                for (qsizetype i = 0; i < records.size(); ++i) {
                    // The comma goes before each record but the first, so none trails after the
                    // last.
                    if (i > 0)
                        out.text() += ",\n";
                    appendListElement(out.text(), toJson(records.at(i)));
                    out.handOnIfLarge();
                }
                out.text() += "\n    ]";
            }};
}

} // namespace

void writeMetadataBackup(const MetadataBackupPayload& payload, QIODevice& out)
{
    // QJsonObject keeps its keys sorted, so the output has sorted members at every level. The
    // long lists are written record by record rather than built as one tree first, and handed on
    // as they are written (at 10,000 tracks the tree and the text took 50 MB); the text is the
    // same, byte for byte.
    std::vector<LongList> lists;
    // Only lists with records are streamed; empty ones stay in the shell, and Qt encodes them
    // there.
    if (!payload.tracks.isEmpty())
        lists.push_back(longList("tracks", payload.tracks));
    if (!payload.trackOverrides.isEmpty())
        lists.push_back(longList("trackOverrides", payload.trackOverrides));
    if (payload.pendingLookups && !payload.pendingLookups->isEmpty())
        lists.push_back(longList("pendingLookups", *payload.pendingLookups));
    // Shares the lists' data; the long ones are let go below (by assignment: clearing a shared
    // list would make it a new block as large as the old one).
    MetadataBackupPayload head = payload;
    head.tracks = {};
    head.trackOverrides = {};
    // A present but empty list is kept, so the shell still writes its key. One with records is
    // dropped here and gets its key back as an empty text below.
    if (head.pendingLookups && !head.pendingLookups->isEmpty())
        head.pendingLookups.reset();
    QJsonObject shell = toJson(head);
    // For `tracks` and `trackOverrides` this replaces the empty array that toJson wrote; for
    // `pendingLookups` it adds the key.
    for (const LongList& list : lists)
        shell.insert(list.key, QString());
    const QByteArray text = QJsonDocument(shell).toJson(QJsonDocument::Indented);

    // Members of the top level are the only lines four spaces in (a text holds no line break of
    // its own), so each list's member is found by its key alone.
    struct Place {
        qsizetype at;
        const LongList* list;
    };
    std::vector<Place> places;
    for (const LongList& list : lists) {
        // The line break and exactly four spaces are part of the search, so a setting that happens
        // to be named "tracks", eight spaces in, does not match.
        const QByteArray member = "\n    \"" + QByteArray(list.key.data(), list.key.size()) + "\": \"\"";
        const qsizetype at = text.indexOf(member);
        // Nothing has gone to `out` yet at this point, so the whole document can still be written
        // the plain way.
        if (at < 0) { // not expected; the tree then
            out.write(QJsonDocument(toJson(payload)).toJson(QJsonDocument::Indented));
            return;
        }
        // Points at the opening quote of the empty text. For "tracks" the member is 17 bytes long,
        // so the gap starts at `at` + 15. The pointer stays valid because `lists` no longer
        // changes.
        places.push_back({at + member.size() - 2, &list});
    }
    // The copy below only moves forward, so the gaps must be in document order. The lists were
    // collected as tracks, trackOverrides, pendingLookups, but sorted keys put them as
    // pendingLookups, trackOverrides, tracks.
    std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) { return a.at < b.at; });
    Pieces pieces(out);
    qsizetype from = 0;
    for (const Place& place : places) {
        // Copies what stands between the previous gap and this one, including the key and its
        // colon.
        pieces.text().append(text.constData() + from, place.at - from);
        place.list->write(pieces);
        from = place.at + 2; // past the empty text
    }
    // The rest after the last gap. Without any long list `from` is still 0, and this writes the
    // whole shell.
    pieces.text().append(text.constData() + from, text.size() - from);
    pieces.handOn();
}

// Returns a payload only when each member it reads has passed its check; keys it does not know are
// ignored.
MetadataBackupPayload decodeMetadataBackup(const QByteArray& json)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        throw VireoError(QStringLiteral("The metadata backup cannot be read: it is not valid JSON (%1 at offset %2).")
                             .arg(error.errorString())
                             .arg(error.offset));
    if (!doc.isObject())
        throw VireoError(QStringLiteral("The metadata backup cannot be read: it is not a JSON object."));
    const QJsonObject o = doc.object();
    const QString root;

    MetadataBackupPayload p;
    p.schemaVersion = asInteger(required(o, "schemaVersion", root), keyPath(root, "schemaVersion"));
    const QJsonValue created = required(o, "createdAt", root);
    // Looser than asInteger: a fraction is accepted and rounded to whole milliseconds, so 1500.6
    // becomes 1501.
    if (!created.isDouble())
        reject(keyPath(root, "createdAt"), QStringLiteral("is not a number"));
    p.createdAt = QDateTime::fromMSecsSinceEpoch(qRound64(created.toDouble()), Qt::UTC);
    p.reason = requiredText(o, "reason", root);
    p.automatic = asBool(required(o, "automatic", root), keyPath(root, "automatic"));
    p.selectedFolderPath = optionalText(o, "selectedFolderPath", root);

    const QJsonObject settings = asObject(required(o, "settings", root), keyPath(root, "settings"));
    // Setting names are free, but each value must be text; a single number or null among them
    // refuses the whole backup.
    for (auto it = settings.constBegin(); it != settings.constEnd(); ++it)
        p.settings.insert(it.key(), asText(it.value(), QStringLiteral("setting \"%1\"").arg(it.key())));

    // These three lists must be present even when they hold nothing. An empty array passes, a
    // missing key does not.
    p.tracks = readArray<BackupTrackRecord>(asArray(required(o, "tracks", root), keyPath(root, "tracks")),
                                            "tracks", readRecord<BackupTrackRecord>);
    p.trackOverrides = readArray<BackupTrackOverrideRecord>(
        asArray(required(o, "trackOverrides", root), keyPath(root, "trackOverrides")), "trackOverrides",
        readRecord<BackupTrackOverrideRecord>);
    p.albumOverrides = readArray<BackupAlbumOverrideRecord>(
        asArray(required(o, "albumOverrides", root), keyPath(root, "albumOverrides")), "albumOverrides",
        readRecord<BackupAlbumOverrideRecord>);
    // Left unset when the key is missing or null, which differs from an empty list and is written
    // back the same way by toJson.
    if (auto v = optionalValue(o, "artistNameOverrides"))
        p.artistNameOverrides = readArray<BackupArtistNameOverrideRecord>(
            asArray(*v, keyPath(root, "artistNameOverrides")), "artistNameOverrides", readRecord<BackupArtistNameOverrideRecord>);
    // Carried along as plain text; whether it is valid JSON is not checked here.
    p.collectionsJSON = optionalText(o, "collectionsJSON", root);
    if (auto v = optionalValue(o, "pendingLookups"))
        p.pendingLookups = readArray<BackupTrackRecord>(asArray(*v, keyPath(root, "pendingLookups")), "pendingLookups",
                                                        readRecord<BackupTrackRecord>);
    return p;
}

} // namespace vireo
