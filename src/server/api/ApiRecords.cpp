/*
 * Converts the server's records to JSON and back. The toJson overloads build QJsonObjects, the
 * larger ones calling the smaller through recordArray, while encodeLibraryPayload writes the same
 * library shape straight to bytes without an object tree in between. The reading functions pull
 * fields through a Reader, which notes a failure and carries on, and they check its flag once
 * before returning the record. A malformed record yields nullopt, never a half-filled one.
 * Optional values are left out when written with toJson, and on reading a missing key and a null
 * mean the same.
 */
#include "ApiRecords.h"

#include "server/api/JsonWriter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <cmath>

namespace vireo {

namespace {

// An unset value leaves the key out altogether instead of writing null. A set value is written
// even if it is 0, so readers can tell "zero" from "unknown".
void putOptional(QJsonObject& o, const char* key, const std::optional<qint64>& v)
{
    if (v)
        o.insert(QLatin1String(key), QJsonValue(*v));
}
// Qt writes a NaN or infinite double as null, which optNumber would read back as absent.
void putOptional(QJsonObject& o, const char* key, const std::optional<double>& v)
{
    if (v)
        o.insert(QLatin1String(key), QJsonValue(*v));
}
// Presence is decided by the optional alone: a set but empty string is still written, as "".
void putOptional(QJsonObject& o, const char* key, const std::optional<QString>& v)
{
    if (v)
        o.insert(QLatin1String(key), QJsonValue(*v));
}
QJsonArray stringArray(const QStringList& list)
{
    QJsonArray a;
    for (const QString& s : list)
        a.append(s);
    return a;
}
// toJson is chosen by the element type, so a new record type needs only its own toJson overload to
// be usable in a list. List order is kept, and an empty list gives [] and not a missing key.
template <typename T>
QJsonArray recordArray(const QList<T>& list)
{
    QJsonArray a;
    for (const T& v : list)
        a.append(toJson(v));
    return a;
}

// Reading: a required key must be present, not null, and of the right type.
struct Reader {
    // A reference, not a copy: the object must outlive the Reader. That is why callers first put
    // value.toObject() into a local variable instead of passing the temporary.
    const QJsonObject& o;
    // Once false it stays false. A failed read returns an empty placeholder, so results mean
    // nothing until this has been checked after the last read.
    bool ok = true;

    QString text(const char* key)
    {
        const QJsonValue v = o.value(QLatin1String(key));
        if (!v.isString()) {
            ok = false;
            return {};
        }
        return v.toString();
    }
    // Absent and null both give nullopt and leave ok alone; a value of another type, such as a
    // number, also gives nullopt but fails the whole record.
    std::optional<QString> optText(const char* key)
    {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull())
            return std::nullopt;
        if (!v.isString()) {
            ok = false;
            return std::nullopt;
        }
        return v.toString();
    }
    // Accepts JSON numbers without a fractional part: 3 and 3.0 give 3, while 3.5 and "3" give
    // nullopt. It leaves ok untouched, so the callers decide what a refusal means.
    static std::optional<qint64> integral(const QJsonValue& v)
    {
        if (!v.isDouble())
            return std::nullopt;
        const double d = v.toDouble();
        // The limit lies just under 2^63 (about 9.223e18), so the cast to qint64 below cannot
        // overflow. The few integers between the two are refused as well.
        if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > 9.2e18)
            return std::nullopt;
        return v.toInteger(static_cast<qint64>(d));
    }
    qint64 integer(const char* key)
    {
        const auto r = integral(o.value(QLatin1String(key)));
        if (!r)
            ok = false;
        return r.value_or(0);
    }
    // Returning the empty result is not enough for a wrong value: without clearing ok, a year sent
    // as "1999" would pass for a year that was not given.
    std::optional<qint64> optInteger(const char* key)
    {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull())
            return std::nullopt;
        const auto r = integral(v);
        if (!r)
            ok = false;
        return r;
    }
    double number(const char* key)
    {
        const QJsonValue v = o.value(QLatin1String(key));
        if (!v.isDouble()) {
            ok = false;
            return 0;
        }
        return v.toDouble();
    }
    std::optional<double> optNumber(const char* key)
    {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull())
            return std::nullopt;
        if (!v.isDouble()) {
            ok = false;
            return std::nullopt;
        }
        return v.toDouble();
    }
    // The key is required, but an empty array is a valid value. One element that is not a string
    // discards the strings already gathered and fails the record.
    QStringList texts(const char* key)
    {
        const QJsonValue v = o.value(QLatin1String(key));
        if (!v.isArray()) {
            ok = false;
            return {};
        }
        QStringList out;
        for (const QJsonValue& e : v.toArray()) {
            if (!e.isString()) {
                ok = false;
                return {};
            }
            out << e.toString();
        }
        return out;
    }
};

// All or nothing: the first element readOne refuses makes the whole list nullopt, so a caller
// never gets a list with entries silently missing. An empty array gives an empty list, which is
// different from nullopt.
template <typename T, typename F>
std::optional<QList<T>> readList(const QJsonValue& v, F readOne)
{
    if (!v.isArray())
        return std::nullopt;
    QList<T> out;
    for (const QJsonValue& e : v.toArray()) {
        auto item = readOne(e);
        if (!item)
            return std::nullopt;
        out.append(std::move(*item));
    }
    return out;
}

// The top level must be an object. Valid JSON with an array at the top is turned down just like
// text that does not parse.
std::optional<QJsonObject> parseObject(const QByteArray& bytes)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

} // namespace

// The track loop in encodeLibraryPayload writes these same keys by hand, so a field added or
// renamed here has to be changed there too. The order of the inserts does not matter, since
// QJsonObject sorts its keys.
QJsonObject toJson(const LibraryTrack& v)
{
    QJsonObject o;
    o.insert(QLatin1String("title"), v.title);
    o.insert(QLatin1String("artist"), v.artist);
    o.insert(QLatin1String("album"), v.album);
    putOptional(o, "albumYear", v.albumYear);
    putOptional(o, "discNumber", v.discNumber);
    putOptional(o, "discTotal", v.discTotal);
    putOptional(o, "trackNumber", v.trackNumber);
    putOptional(o, "albumArtURL", v.albumArtURL);
    o.insert(QLatin1String("folder"), v.folder);
    o.insert(QLatin1String("fileExtension"), v.fileExtension);
    putOptional(o, "fileSize", v.fileSize);
    putOptional(o, "durationSeconds", v.durationSeconds);
    o.insert(QLatin1String("path"), v.path);
    putOptional(o, "streamURL", v.streamURL);
    return o;
}

// Tracks are named by their paths only, not embedded. The keys are repeated in the albumGroups
// loop of encodeLibraryPayload and must stay in step with it.
QJsonObject toJson(const LibraryAlbumGroup& v)
{
    QJsonObject o;
    o.insert(QLatin1String("id"), v.id);
    o.insert(QLatin1String("artistID"), v.artistID);
    o.insert(QLatin1String("artist"), v.artist);
    o.insert(QLatin1String("album"), v.album);
    putOptional(o, "albumYear", v.albumYear);
    putOptional(o, "albumArtURL", v.albumArtURL);
    o.insert(QLatin1String("trackPaths"), stringArray(v.trackPaths));
    return o;
}

QJsonObject toJson(const LibraryAlbumTagCollection& v)
{
    QJsonObject o;
    o.insert(QLatin1String("id"), v.id);
    o.insert(QLatin1String("name"), v.name);
    o.insert(QLatin1String("albumIDs"), stringArray(v.albumIDs));
    return o;
}

QJsonObject toJson(const LibraryTrackPlaylist& v)
{
    QJsonObject o;
    o.insert(QLatin1String("id"), v.id);
    o.insert(QLatin1String("name"), v.name);
    o.insert(QLatin1String("trackPaths"), stringArray(v.trackPaths));
    return o;
}

QJsonObject toJson(const LibraryCollectionsPayload& v)
{
    QJsonObject o;
    o.insert(QLatin1String("tags"), recordArray(v.tags));
    o.insert(QLatin1String("playlists"), recordArray(v.playlists));
    return o;
}

// Builds the complete tree in memory, every track included; encodeLibraryPayload produces the same
// keys without that tree. trackCount is copied from its own field and is not derived from the
// length of tracks.
QJsonObject toJson(const LibraryPayload& v)
{
    QJsonObject o;
    o.insert(QLatin1String("libraryName"), v.libraryName);
    putOptional(o, "selectedFolder", v.selectedFolder);
    putOptional(o, "lastScanCompletedAt", v.lastScanCompletedAt);
    o.insert(QLatin1String("trackCount"), QJsonValue(v.trackCount));
    o.insert(QLatin1String("tracks"), recordArray(v.tracks));
    o.insert(QLatin1String("albumGroups"), recordArray(v.albumGroups));
    o.insert(QLatin1String("recentDiscoveryAlbumIDs"), stringArray(v.recentDiscoveryAlbumIDs));
    o.insert(QLatin1String("collections"), toJson(v.collections));
    return o;
}

QJsonObject toJson(const LibraryVersionPayload& v)
{
    QJsonObject o;
    putOptional(o, "lastScanCompletedAt", v.lastScanCompletedAt);
    o.insert(QLatin1String("trackCount"), QJsonValue(v.trackCount));
    return o;
}

// historyEventFromJson reads this form back. What is inserted unconditionally here is required
// there, and what goes through putOptional is optional there, so a field has to change sides in
// both functions together.
QJsonObject toJson(const ListeningHistoryEvent& v)
{
    QJsonObject o;
    o.insert(QLatin1String("id"), v.id);
    o.insert(QLatin1String("eventType"), v.eventType);
    o.insert(QLatin1String("trackPath"), v.trackPath);
    o.insert(QLatin1String("title"), v.title);
    o.insert(QLatin1String("artist"), v.artist);
    o.insert(QLatin1String("album"), v.album);
    o.insert(QLatin1String("albumID"), v.albumID);
    putOptional(o, "albumYear", v.albumYear);
    putOptional(o, "discNumber", v.discNumber);
    putOptional(o, "discTotal", v.discTotal);
    putOptional(o, "trackNumber", v.trackNumber);
    putOptional(o, "positionSeconds", v.positionSeconds);
    putOptional(o, "durationSeconds", v.durationSeconds);
    putOptional(o, "source", v.source);
    o.insert(QLatin1String("occurredAt"), v.occurredAt);
    return o;
}

QJsonObject toJson(const ListeningHistoryAlbumSummary& v)
{
    QJsonObject o;
    o.insert(QLatin1String("albumID"), v.albumID);
    o.insert(QLatin1String("artist"), v.artist);
    o.insert(QLatin1String("album"), v.album);
    putOptional(o, "albumYear", v.albumYear);
    putOptional(o, "lastPlayedAt", v.lastPlayedAt);
    o.insert(QLatin1String("playCount"), QJsonValue(v.playCount));
    o.insert(QLatin1String("completedTrackCount"), QJsonValue(v.completedTrackCount));
    return o;
}

QJsonObject toJson(const ListeningHistoryResumeAlbum& v)
{
    QJsonObject o;
    o.insert(QLatin1String("albumID"), v.albumID);
    o.insert(QLatin1String("artist"), v.artist);
    o.insert(QLatin1String("album"), v.album);
    putOptional(o, "albumYear", v.albumYear);
    o.insert(QLatin1String("trackPath"), v.trackPath);
    o.insert(QLatin1String("title"), v.title);
    o.insert(QLatin1String("positionSeconds"), v.positionSeconds);
    o.insert(QLatin1String("updatedAt"), v.updatedAt);
    return o;
}

// Both lists are written even when empty, whereas resumeAlbum is missing when there is none.
QJsonObject toJson(const ListeningHistoryPayload& v)
{
    QJsonObject o;
    o.insert(QLatin1String("recentEvents"), recordArray(v.recentEvents));
    o.insert(QLatin1String("albumSummaries"), recordArray(v.albumSummaries));
    if (v.resumeAlbum)
        o.insert(QLatin1String("resumeAlbum"), toJson(*v.resumeAlbum));
    return o;
}

std::optional<LibraryAlbumTagCollection> tagCollectionFromJson(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    Reader r{o};
    // The values fill the members by position, and braces guarantee that they are read from left
    // to right. id and name are both strings, so swapping those members in the struct would still
    // compile and exchange their contents.
    LibraryAlbumTagCollection v{r.text("id"), r.text("name"), r.texts("albumIDs")};
    if (!r.ok)
        return std::nullopt;
    return v;
}

std::optional<LibraryTrackPlaylist> trackPlaylistFromJson(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    Reader r{o};
    LibraryTrackPlaylist v{r.text("id"), r.text("name"), r.texts("trackPaths")};
    if (!r.ok)
        return std::nullopt;
    return v;
}

// Each list may be missing or null, which leaves its member unset, so a caller can tell "not
// stored" from a stored empty list. A list that is present but malformed rejects the whole
// payload, even if the other one is fine.
std::optional<StoredUserCollectionsPayload> storedCollectionsFromJson(const QByteArray& bytes)
{
    const auto o = parseObject(bytes);
    if (!o)
        return std::nullopt;
    StoredUserCollectionsPayload payload;
    const QJsonValue tags = o->value(QLatin1String("tags"));
    if (!tags.isUndefined() && !tags.isNull()) {
        // readList's nullopt would look exactly like an absent list once assigned, hence the check
        // right after it.
        payload.tags = readList<LibraryAlbumTagCollection>(tags, tagCollectionFromJson);
        if (!payload.tags)
            return std::nullopt;
    }
    const QJsonValue playlists = o->value(QLatin1String("playlists"));
    if (!playlists.isUndefined() && !playlists.isNull()) {
        payload.playlists = readList<LibraryTrackPlaylist>(playlists, trackPlaylistFromJson);
        if (!payload.playlists)
            return std::nullopt;
    }
    return payload;
}

// Checks types only: any string passes as eventType or occurredAt, and unknown keys are ignored.
std::optional<ListeningHistoryEvent> historyEventFromJson(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    Reader r{o};
    ListeningHistoryEvent e;
    e.id = r.text("id");
    e.eventType = r.text("eventType");
    e.trackPath = r.text("trackPath");
    e.title = r.text("title");
    e.artist = r.text("artist");
    e.album = r.text("album");
    e.albumID = r.text("albumID");
    e.albumYear = r.optInteger("albumYear");
    e.discNumber = r.optInteger("discNumber");
    e.discTotal = r.optInteger("discTotal");
    e.trackNumber = r.optInteger("trackNumber");
    e.positionSeconds = r.optNumber("positionSeconds");
    // Whole seconds, unlike the position above: a durationSeconds of 187.5 fails the record, while
    // a positionSeconds of 187.5 is kept.
    e.durationSeconds = r.optInteger("durationSeconds");
    e.source = r.optText("source");
    e.occurredAt = r.text("occurredAt");
    if (!r.ok)
        return std::nullopt;
    return e;
}

// Looser than historyEventFromJson: occurredAt may be left out here, and title, artist, album and
// ids are not read at all, so a client that sends them has no effect.
std::optional<ListeningHistoryEventRequest> historyEventRequestFromJson(const QByteArray& bytes)
{
    const auto o = parseObject(bytes);
    if (!o)
        return std::nullopt;
    // Refers to the object inside the optional, which lives until the function returns.
    Reader r{*o};
    ListeningHistoryEventRequest req;
    req.eventType = r.text("eventType");
    req.trackPath = r.text("trackPath");
    req.positionSeconds = r.optNumber("positionSeconds");
    req.durationSeconds = r.optInteger("durationSeconds");
    req.source = r.optText("source");
    req.occurredAt = r.optText("occurredAt");
    if (!r.ok)
        return std::nullopt;
    return req;
}

// Feeds the streaming overload from the list already in memory. With two tracks the callback is
// called three times: twice it copies a track and returns true, then it returns false and ends the
// array.
QByteArray encodeLibraryPayload(const LibraryPayload& p)
{
    qsizetype next = 0;
    return encodeLibraryPayload(p, p.tracks.size(), [&](LibraryTrack& track) {
        if (next >= p.tracks.size())
            return false;
        track = p.tracks[next++];
        return true;
    });
}

// Takes its tracks from nextTrack, one at a time, and ignores p.tracks, so a large library need
// not be held as a list. trackCount only sizes the writer's argument (1000 tracks give 904096);
// the count in the output is p.trackCount. Neither is compared with the number of tracks
// delivered, so the caller has to keep them consistent.
QByteArray encodeLibraryPayload(const LibraryPayload& p, qsizetype trackCount,
                                const std::function<bool(LibraryTrack&)>& nextTrack)
{
    // Keys in sorted (code-unit) order, as QJsonObject keeps them.
    JsonWriter w(qsizetype(trackCount) * 900 + 4096);
    w.beginObject();
    w.key("albumGroups");
    w.beginArray();
    for (const LibraryAlbumGroup& g : p.albumGroups) {
        w.beginObject();
        w.field("album", g.album);
        w.field("albumArtURL", g.albumArtURL);
        w.field("albumYear", g.albumYear);
        w.field("artist", g.artist);
        w.field("artistID", g.artistID);
        w.field("id", g.id);
        w.field("trackPaths", g.trackPaths);
        w.endObject();
    }
    w.endArray();
    w.key("collections");
    w.beginObject();
    w.key("playlists");
    w.beginArray();
    for (const LibraryTrackPlaylist& pl : p.collections.playlists) {
        w.beginObject();
        w.field("id", pl.id);
        w.field("name", pl.name);
        w.field("trackPaths", pl.trackPaths);
        w.endObject();
    }
    w.endArray();
    w.key("tags");
    w.beginArray();
    for (const LibraryAlbumTagCollection& t : p.collections.tags) {
        w.beginObject();
        w.field("albumIDs", t.albumIDs);
        w.field("id", t.id);
        w.field("name", t.name);
        w.endObject();
    }
    w.endArray();
    w.endObject();
    w.field("lastScanCompletedAt", p.lastScanCompletedAt);
    w.field("libraryName", p.libraryName);
    w.field("recentDiscoveryAlbumIDs", p.recentDiscoveryAlbumIDs);
    w.field("selectedFolder", p.selectedFolder);
    w.field("trackCount", p.trackCount);
    w.key("tracks");
    w.beginArray();
    // One object is reused for all tracks. nextTrack must therefore set every field, clearing the
    // optional ones too, or a year or artwork reference of the previous track would be written for
    // the next.
    LibraryTrack t;
    // Reached only after the albums and collections are written, since "tracks" sorts last. A
    // false return ends the array normally, so a source that fails midway yields well-formed but
    // shorter output.
    while (nextTrack(t)) {
        w.beginObject();
        w.field("album", t.album);
        w.field("albumArtURL", t.albumArtURL);
        w.field("albumYear", t.albumYear);
        w.field("artist", t.artist);
        w.field("discNumber", t.discNumber);
        w.field("discTotal", t.discTotal);
        w.field("durationSeconds", t.durationSeconds);
        w.field("fileExtension", t.fileExtension);
        w.field("fileSize", t.fileSize);
        w.field("folder", t.folder);
        w.field("path", t.path);
        w.field("streamURL", t.streamURL);
        w.field("title", t.title);
        w.field("trackNumber", t.trackNumber);
        w.endObject();
    }
    w.endArray();
    w.endObject();
    return w.take();
}

// Keys come out in QJsonObject's sorted order, whatever order toJson inserted them in.
QByteArray encodeJson(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

QByteArray encodeJson(const QJsonArray& array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Indented);
}

} // namespace vireo
