/*
 * Turns tags and playlists into JSON text and back. JsonWriter, a small hand-written writer,
 * produces the saved document, the compact mirror arrays and the fingerprint, with writeTag,
 * writePlaylist and writeLists fixing the key order. Reading goes through Qt's JSON parser and the
 * shared readTag and readPlaylist, under two policies: the document decoder keeps well-formed
 * entries and reports the rest, while the mirror decoders reject the whole text when one entry is
 * bad.
 */
#include "CollectionsCodec.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QTimeZone>

namespace vireo {

namespace {

// Escapes byte by byte over UTF-8. Bytes of multi-byte characters are 0x80 or higher, so they
// match no case and are copied unchanged.
void appendJsonString(QByteArray& out, const QString& text)
{
    out.append('"');
    const QByteArray utf8 = text.toUtf8();
    for (const char c : utf8) {
        // Where char is signed, such bytes are negative and would pass the control-character test
        // below without this cast.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '/': out.append("\\/"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
            if (u < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", u);
                out.append(buf);
            } else {
                out.append(c);
            }
        }
    }
    out.append('"');
}

// Minimal writer: values are written in the member order given by the caller.
class JsonWriter {
public:
    explicit JsonWriter(bool pretty) : m_pretty(pretty) {}

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }
    // Exactly one value must follow. The flag set here makes the next separate() write nothing, so
    // the value stays on the key's line.
    void key(const char* name)
    {
        separate();
        appendJsonString(m_out, QString::fromLatin1(name));
        m_out.append(m_pretty ? " : " : ":");
        m_afterKey = true;
    }
    void string(const QString& value)
    {
        separate();
        appendJsonString(m_out, value);
    }
    // Writes the bytes unquoted and unescaped, so they must already form a JSON value.
    void raw(const QByteArray& number)
    {
        separate();
        m_out.append(number);
    }
    void stringArray(const QStringList& values)
    {
        beginArray();
        for (const QString& v : values)
            string(v);
        endArray();
    }
    QByteArray take() { return std::move(m_out); }

private:
    void open(char c)
    {
        // Runs before the push so that the comma and indentation belong to the enclosing
        // container.
        separate();
        m_out.append(c);
        m_first.push_back(true);
    }
    void close(char c)
    {
        const bool empty = m_first.back();
        // Popping first puts the closing bracket at the parent's indentation: an array directly
        // inside the root object closes after 2 spaces, not 4. An empty container closes on the
        // same line, as [].
        m_first.pop_back();
        if (m_pretty && !empty)
            newline();
        m_out.append(c);
    }
    // Writes the comma and indentation that go before a value or key.
    void separate()
    {
        if (m_afterKey) {
            m_afterKey = false;
            return;
        }
        if (m_first.empty())
            return;
        if (!m_first.back())
            m_out.append(',');
        m_first.back() = false;
        if (m_pretty)
            newline();
    }
    void newline()
    {
        m_out.append('\n');
        m_out.append(QByteArray(2 * qsizetype(m_first.size()), ' '));
    }

    bool m_pretty;
    bool m_afterKey = false;
    // One entry per open container, innermost last; true until its first item is written.
    std::vector<bool> m_first;
    QByteArray m_out;
};

// The document and the fingerprint use sorted keys, the mirror the declared order; both branches
// must write the same members.
void writeTag(JsonWriter& w, const AlbumTagCollection& tag, bool sortedKeys)
{
    w.beginObject();
    if (sortedKeys) {
        w.key("albumIDs"); w.stringArray(tag.albumIDs);
        w.key("id"); w.string(tag.id);
        w.key("name"); w.string(tag.name);
    } else {
        w.key("id"); w.string(tag.id);
        w.key("name"); w.string(tag.name);
        w.key("albumIDs"); w.stringArray(tag.albumIDs);
    }
    w.endObject();
}

void writePlaylist(JsonWriter& w, const TrackPlaylist& playlist)
{
    // "id", "name", "trackPaths" is both the declared and the sorted order.
    w.beginObject();
    w.key("id"); w.string(playlist.id);
    w.key("name"); w.string(playlist.name);
    w.key("trackPaths"); w.stringArray(playlist.trackPaths);
    w.endObject();
}

// Without a header, schemaVersion and updatedAt are left out. The keys are put in alphabetical
// order by hand, so a new one has to be placed where it sorts.
void writeLists(JsonWriter& w, const QList<AlbumTagCollection>& tags, const QList<TrackPlaylist>& playlists,
                const std::optional<UserCollectionsPayload>& header)
{
    w.beginObject();
    w.key("playlists");
    w.beginArray();
    for (const TrackPlaylist& p : playlists)
        writePlaylist(w, p);
    w.endArray();
    if (header) {
        w.key("schemaVersion");
        w.raw(QByteArray::number(header->schemaVersion));
    }
    w.key("tags");
    w.beginArray();
    for (const AlbumTagCollection& t : tags)
        writeTag(w, t, true);
    w.endArray();
    if (header) {
        w.key("updatedAt");
        // An invalid date is replaced by the one the decoder assumes for a missing updatedAt.
        const QDateTime when = header->updatedAt.isValid() ? header->updatedAt : distantPastDate();
        w.raw(QByteArray::number(when.toMSecsSinceEpoch()));
    }
    w.endObject();
}

// One non-string element fails the list. The output may then hold the elements before it, so
// callers drop the entry on false. A missing key arrives as an undefined value and fails the array
// test.
bool readStringList(const QJsonValue& value, QStringList& out)
{
    if (!value.isArray())
        return false;
    const QJsonArray array = value.toArray();
    out.clear();
    out.reserve(array.size());
    for (const QJsonValue& v : array) {
        if (!v.isString())
            return false;
        out.append(v.toString());
    }
    return true;
}

// All three members must be present with the right type. Unknown members are ignored, and neither
// the form nor the uniqueness of IDs is checked here.
bool readTag(const QJsonValue& value, AlbumTagCollection& tag)
{
    if (!value.isObject())
        return false;
    const QJsonObject o = value.toObject();
    if (!o.value(QLatin1String("id")).isString() || !o.value(QLatin1String("name")).isString())
        return false;
    tag.id = o.value(QLatin1String("id")).toString();
    tag.name = o.value(QLatin1String("name")).toString();
    return readStringList(o.value(QLatin1String("albumIDs")), tag.albumIDs);
}

bool readPlaylist(const QJsonValue& value, TrackPlaylist& playlist)
{
    if (!value.isObject())
        return false;
    const QJsonObject o = value.toObject();
    if (!o.value(QLatin1String("id")).isString() || !o.value(QLatin1String("name")).isString())
        return false;
    playlist.id = o.value(QLatin1String("id")).toString();
    playlist.name = o.value(QLatin1String("name")).toString();
    return readStringList(o.value(QLatin1String("trackPaths")), playlist.trackPaths);
}

// An empty array is a valid result and differs from nullopt, which means a parse error or another
// top-level type.
std::optional<QJsonArray> parseArray(const QString& text)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return std::nullopt;
    return doc.array();
}

} // namespace

QDateTime distantPastDate()
{
    return QDateTime(QDate(1, 1, 1), QTime(0, 0), QTimeZone::utc());
}

QByteArray encodeCollectionsDocument(const UserCollectionsPayload& payload)
{
    JsonWriter w(true);
    writeLists(w, payload.tags, payload.playlists, payload);
    QByteArray out = w.take();
    out.append('\n');
    return out;
}

// Only a parse error or a top-level value other than an object leaves the payload unset. A missing
// field keeps its default silently; one of the wrong type keeps it and is reported.
CollectionsDocumentRead decodeCollectionsDocument(const QByteArray& bytes)
{
    CollectionsDocumentRead result;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        result.problems << QStringLiteral("not valid JSON (%1 at offset %2)").arg(error.errorString()).arg(error.offset);
        return result;
    }
    if (!doc.isObject()) {
        result.problems << QStringLiteral("not a JSON object");
        return result;
    }
    const QJsonObject root = doc.object();
    UserCollectionsPayload payload;
    payload.updatedAt = distantPastDate();

    const QJsonValue version = root.value(QLatin1String("schemaVersion"));
    // JSON numbers are read as doubles here, so the round trip through qint64 tests for a whole
    // number: 2.0 is accepted, while 2.5 becomes 2, differs, and leaves the default of 1.
    if (version.isDouble() && version.toDouble() == double(qint64(version.toDouble())))
        payload.schemaVersion = qint64(version.toDouble());
    else if (!version.isUndefined())
        result.problems << QStringLiteral("\"schemaVersion\" is not an integer");

    const QJsonValue updated = root.value(QLatin1String("updatedAt"));
    if (updated.isDouble())
        payload.updatedAt = QDateTime::fromMSecsSinceEpoch(qint64(updated.toDouble()), QTimeZone::utc());
    else if (!updated.isUndefined())
        result.problems << QStringLiteral("\"updatedAt\" is not a number");

    const QJsonValue tags = root.value(QLatin1String("tags"));
    if (tags.isArray()) {
        // Counts malformed entries too, so the number in a problem is the zero-based position in
        // the array.
        int index = 0;
        for (const QJsonValue& v : tags.toArray()) {
            AlbumTagCollection tag;
            if (readTag(v, tag))
                payload.tags.append(tag);
            else
                result.problems << QStringLiteral("tag %1 is malformed").arg(index);
            ++index;
        }
    } else if (!tags.isUndefined()) {
        result.problems << QStringLiteral("\"tags\" is not an array");
    }

    const QJsonValue playlists = root.value(QLatin1String("playlists"));
    if (playlists.isArray()) {
        int index = 0;
        for (const QJsonValue& v : playlists.toArray()) {
            TrackPlaylist playlist;
            if (readPlaylist(v, playlist))
                payload.playlists.append(playlist);
            else
                result.problems << QStringLiteral("playlist %1 is malformed").arg(index);
            ++index;
        }
    } else if (!playlists.isUndefined()) {
        result.problems << QStringLiteral("\"playlists\" is not an array");
    }

    result.payload = payload;
    return result;
}

QByteArray encodeMirrorTags(const QList<AlbumTagCollection>& tags)
{
    JsonWriter w(false);
    w.beginArray();
    for (const AlbumTagCollection& t : tags)
        writeTag(w, t, false);
    w.endArray();
    return w.take();
}

QByteArray encodeMirrorPlaylists(const QList<TrackPlaylist>& playlists)
{
    JsonWriter w(false);
    w.beginArray();
    for (const TrackPlaylist& p : playlists)
        writePlaylist(w, p);
    w.endArray();
    return w.take();
}

// All or nothing: a single malformed entry discards the others, so the caller does not get a
// partial list.
std::optional<QList<AlbumTagCollection>> decodeLegacyTags(const QString& text)
{
    const auto array = parseArray(text);
    if (!array)
        return std::nullopt;
    QList<AlbumTagCollection> out;
    for (const QJsonValue& v : *array) {
        AlbumTagCollection tag;
        if (!readTag(v, tag))
            return std::nullopt;
        out.append(tag);
    }
    return out;
}

std::optional<QList<TrackPlaylist>> decodeLegacyPlaylists(const QString& text)
{
    const auto array = parseArray(text);
    if (!array)
        return std::nullopt;
    QList<TrackPlaylist> out;
    for (const QJsonValue& v : *array) {
        TrackPlaylist playlist;
        if (!readPlaylist(v, playlist))
            return std::nullopt;
        out.append(playlist);
    }
    return out;
}

// Leaves out the version and save time, so saving again without edits gives the same text. List
// order counts: the same playlists in another order give a different fingerprint.
QString collectionsFingerprint(const UserCollectionsPayload& payload)
{
    JsonWriter w(false);
    writeLists(w, payload.tags, payload.playlists, std::nullopt);
    return QString::fromUtf8(w.take());
}

} // namespace vireo
