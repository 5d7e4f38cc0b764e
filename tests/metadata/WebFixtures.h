/*
 * Builds JSON bodies for fake iTunes and MusicBrainz answers. One set of functions makes single
 * albums, releases and recordings as objects; a test gathers these in an array and passes it to
 * the matching answer function, which adds the envelope and returns the bytes to serve.
 */
#pragma once
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

// Answers shaped like the services' own, reduced to the members the lookups read plus a few
// they ignore.
namespace vireo::test::fixtures {

inline QByteArray json(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

inline QJsonObject itunesAlbum(const QString& artist, const QString& album, const QString& artwork = {},
                               const QString& releaseDate = {})
{
    QJsonObject o{{"wrapperType", "collection"}, {"collectionType", "Album"}, {"artistName", artist},
                  {"collectionName", album}, {"trackCount", 10}};
    // An empty argument leaves the member out altogether, so a test can produce an album without
    // artwork instead of one with an empty link.
    if (!artwork.isEmpty())
        o.insert("artworkUrl100", artwork);
    if (!releaseDate.isEmpty())
        o.insert("releaseDate", releaseDate);
    return o;
}

inline QByteArray itunesAnswer(const QJsonArray& results)
{
    // The count is taken from the array, so the two cannot disagree.
    return json({{"resultCount", results.size()}, {"results", results}});
}

inline QJsonObject mbRelease(const QString& id, const QString& title, const QString& date, const QString& artist)
{
    QJsonObject o{{"title", title}, {"status", "Official"},
                  {"artist-credit", QJsonArray{QJsonObject{{"name", artist}, {"artist", QJsonObject{{"id", "x"}}}}}}};
    // As with the iTunes album, an empty id or date means an absent member.
    if (!id.isEmpty())
        o.insert("id", id);
    if (!date.isEmpty())
        o.insert("date", date);
    return o;
}

inline QByteArray mbReleases(const QJsonArray& releases)
{
    return json({{"created", "2024-01-01T00:00:00.000Z"}, {"count", releases.size()}, {"offset", 0}, {"releases", releases}});
}

inline QJsonObject mbRecording(const QString& title, const QString& artist, const QJsonArray& releases)
{
    // The releases array is written even when empty, because the recording decoder rejects an
    // answer without it.
    return {{"id", "rec"}, {"score", 100}, {"title", title},
            {"artist-credit", QJsonArray{QJsonObject{{"name", artist}}}}, {"releases", releases}};
}

inline QByteArray mbRecordings(const QJsonArray& recordings)
{
    return json({{"count", recordings.size()}, {"offset", 0}, {"recordings", recordings}});
}

} // namespace vireo::test::fixtures
