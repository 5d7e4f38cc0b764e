/*
 * Turns the bytes of a web service's JSON answer into a typed record, or into nothing and a
 * reason. Each public decoder hands decode a reader, which builds the record from the root object
 * with the small helpers for texts, numbers, objects and arrays. A helper that meets a wrong value
 * calls fail, whose exception unwinds through however many nested readers are running and is
 * caught in decode, so the caller sees an empty optional. No state is kept between calls.
 */
#include "ResponseRecords.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <cmath>
#include <functional>
#include <stdexcept>

namespace vireo {

namespace {

// A type of its own, so that decode catches just the rejections raised here; another exception, a
// failed allocation say, passes on to the caller.
struct DecodeFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Being noreturn, it lets the helpers go on after a check without an else, and lets discogsYear
// end without a return. The key is put in quotes: fail(key, "expected digits") for the key year
// gives "year": expected digits.
[[noreturn]] void fail(const QString& key, const char* what)
{
    throw DecodeFailure(QStringLiteral("\"%1\": %2").arg(key, QLatin1String(what)).toStdString());
}

// Missing or null: absent. Present: must be text.
std::optional<QString> optionalText(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    // QJsonObject::value gives Undefined for a missing key and Null for a JSON null; both mean no
    // value here, while an empty text is kept as a value that is present.
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isString())
        fail(key, "expected text");
    return value.toString();
}

// An empty text passes: presence and type are checked, not the content.
QString requiredText(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        fail(key, "required value missing");
    if (!value.isString())
        fail(key, "expected text");
    return value.toString();
}

// A number sent as text, such as "0.9", is rejected, not converted.
std::optional<double> optionalNumber(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isDouble())
        fail(key, "expected a number");
    return value.toDouble();
}

// The bound 9.0e15 lies just below 2^53 (9007199254740992), up to which a double holds each whole
// number exactly, so the cast neither rounds nor overflows. 1999.0 gives 1999, 1999.5 is rejected,
// and a negative whole number passes.
qint64 integerOf(double number, const QString& key)
{
    if (!std::isfinite(number) || std::floor(number) != number || std::fabs(number) > 9.0e15)
        fail(key, "expected an integer");
    return static_cast<qint64>(number);
}

// The key only labels the error. For an array element it is the key of the array, so the message
// does not tell which element was wrong.
QJsonObject objectOf(const QJsonValue& value, const QString& key)
{
    if (!value.isObject())
        fail(key, "expected an object");
    return value.toObject();
}

QJsonObject requiredObject(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    // Tested before objectOf so that a missing value gets its own message; objectOf would reject
    // it too, but as "expected an object".
    if (value.isUndefined() || value.isNull())
        fail(key, "required value missing");
    return objectOf(value, key);
}

std::optional<QJsonObject> optionalObject(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    return objectOf(value, key);
}

// Keeps the order of the elements, each of which must be an object: one bad element, a null
// included, throws and so gives up the whole list, while an empty array gives an empty list.
// Callers have to name T, since it cannot be deduced from a lambda.
template <typename T>
QList<T> requiredArray(const QJsonObject& object, const QString& key, const std::function<T(const QJsonObject&)>& element)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        fail(key, "required value missing");
    if (!value.isArray())
        fail(key, "expected an array");
    QList<T> out;
    const QJsonArray array = value.toArray();
    out.reserve(array.size());
    for (const QJsonValue& item : array)
        out << element(objectOf(item, key));
    return out;
}

QJsonObject rootObject(const QByteArray& body)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        throw DecodeFailure(("malformed JSON: " + parseError.errorString()).toStdString());
    // Well-formed JSON can still have another root: [1, 2] parses without an error and is rejected
    // here.
    if (!document.isObject())
        throw DecodeFailure("expected a JSON object");
    return document.object();
}

// The one place where a rejection becomes a return value. The body is parsed inside the try as
// well, so malformed JSON is reported the same way as a wrong value. error is written on failure
// only: a caller that reuses the string must go by the returned optional, not by the text.
template <typename T>
std::optional<T> decode(const QByteArray& body, QString* error, const std::function<T(const QJsonObject&)>& reader)
{
    try {
        return reader(rootObject(body));
    } catch (const DecodeFailure& failure) {
        if (error)
            *error = QString::fromUtf8(failure.what());
        return std::nullopt;
    }
}

MBArtistCredit artistCredit(const QJsonObject& o)
{
    return {optionalText(o, QStringLiteral("name"))};
}

// Shared by the release and the recording search. An entry without a name stays in the list with
// its name unset.
QList<MBArtistCredit> artistCredits(const QJsonObject& o)
{
    return requiredArray<MBArtistCredit>(o, QStringLiteral("artist-credit"), artistCredit);
}

} // namespace

std::optional<ITunesSearchResponse> decodeITunesSearchResponse(const QByteArray& body, QString* error)
{
    return decode<ITunesSearchResponse>(body, error, [](const QJsonObject& root) {
        ITunesSearchResponse response;
        response.results = requiredArray<ITunesAlbumResult>(root, QStringLiteral("results"), [](const QJsonObject& o) {
            // Filled by position, in the order the struct declares its fields. All four have the
            // same type, so a swapped pair would still compile and mix up the values.
            return ITunesAlbumResult{optionalText(o, QStringLiteral("artistName")),
                                     optionalText(o, QStringLiteral("collectionName")),
                                     optionalText(o, QStringLiteral("artworkUrl100")),
                                     optionalText(o, QStringLiteral("releaseDate"))};
        });
        return response;
    });
}

std::optional<MBReleaseSearchResponse> decodeMBReleaseSearchResponse(const QByteArray& body, QString* error)
{
    return decode<MBReleaseSearchResponse>(body, error, [](const QJsonObject& root) {
        MBReleaseSearchResponse response;
        response.releases = requiredArray<MBReleaseSearchItem>(root, QStringLiteral("releases"), [](const QJsonObject& o) {
            MBReleaseSearchItem item;
            item.id = optionalText(o, QStringLiteral("id"));
            item.title = optionalText(o, QStringLiteral("title"));
            item.date = optionalText(o, QStringLiteral("date"));
            item.artistCredit = artistCredits(o);
            return item;
        });
        return response;
    });
}

std::optional<MBRecordingSearchResponse> decodeMBRecordingSearchResponse(const QByteArray& body, QString* error)
{
    return decode<MBRecordingSearchResponse>(body, error, [](const QJsonObject& root) {
        MBRecordingSearchResponse response;
        response.recordings = requiredArray<MBRecording>(root, QStringLiteral("recordings"), [](const QJsonObject& o) {
            MBRecording recording;
            recording.title = optionalText(o, QStringLiteral("title"));
            recording.artistCredit = artistCredits(o);
            // An empty list is fine, but one recording without "releases" rejects the other
            // recordings as well.
            recording.releases = requiredArray<MBRelease>(o, QStringLiteral("releases"), [](const QJsonObject& r) {
                return MBRelease{optionalText(r, QStringLiteral("id")), optionalText(r, QStringLiteral("title")),
                                 optionalText(r, QStringLiteral("date"))};
            });
            return recording;
        });
        return response;
    });
}

std::optional<AcoustIDResponse> decodeAcoustIDResponse(const QByteArray& body, QString* error)
{
    return decode<AcoustIDResponse>(body, error, [](const QJsonObject& root) {
        AcoustIDResponse response;
        response.results = requiredArray<AcoustIDResult>(root, QStringLiteral("results"), [](const QJsonObject& o) {
            AcoustIDResult result;
            result.score = optionalNumber(o, QStringLiteral("score"));
            // The required arrays are nested three deep (results, recordings, then artists and
            // releases), and a gap at the innermost level still discards all results.
            result.recordings = requiredArray<AcoustIDRecording>(o, QStringLiteral("recordings"), [](const QJsonObject& r) {
                AcoustIDRecording recording;
                recording.title = optionalText(r, QStringLiteral("title"));
                recording.artists = requiredArray<AcoustIDArtist>(r, QStringLiteral("artists"), [](const QJsonObject& a) {
                    return AcoustIDArtist{optionalText(a, QStringLiteral("name"))};
                });
                recording.releases = requiredArray<AcoustIDRelease>(r, QStringLiteral("releases"), [](const QJsonObject& e) {
                    return AcoustIDRelease{optionalText(e, QStringLiteral("id")), optionalText(e, QStringLiteral("title")),
                                           optionalText(e, QStringLiteral("date"))};
                });
                return recording;
            });
            return result;
        });
        return response;
    });
}

namespace {
// Discogs sends "year" as text ("1999"); a number is accepted too, an empty text is no year.
std::optional<qint64> discogsYear(const QJsonObject& o)
{
    const QString key = QStringLiteral("year");
    const QJsonValue value = o.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (value.isDouble())
        return integerOf(value.toDouble(), key);
    if (value.isString()) {
        const QString text = value.toString();
        if (text.isEmpty())
            return std::nullopt;
        // At most nine digits, so toLongLong cannot overflow. The loop below then rejects a sign,
        // a space or a digit of another script; without it toLongLong would turn a text like
        // "19a9" into 0, which would pass for a year.
        if (text.size() > 9)
            fail(key, "expected a year");
        for (QChar c : text) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                fail(key, "expected digits");
        }
        return text.toLongLong();
    }
    fail(key, "expected a number or digits");
}
} // namespace

std::optional<DiscogsSearchResponse> decodeDiscogsSearchResponse(const QByteArray& body, QString* error)
{
    return decode<DiscogsSearchResponse>(body, error, [](const QJsonObject& root) {
        DiscogsSearchResponse response;
        response.results = requiredArray<DiscogsResult>(root, QStringLiteral("results"), [](const QJsonObject& o) {
            DiscogsResult result;
            // The only field of a result that must be present; cover image and year may be
            // missing.
            result.title = requiredText(o, QStringLiteral("title"));
            result.coverImage = optionalText(o, QStringLiteral("cover_image"));
            result.year = discogsYear(o);
            return result;
        });
        return response;
    });
}

std::optional<LastFMTrackInfoResponse> decodeLastFMTrackInfoResponse(const QByteArray& body, QString* error)
{
    return decode<LastFMTrackInfoResponse>(body, error, [](const QJsonObject& root) {
        LastFMTrackInfoResponse response;
        // An answer without "track" still decodes, with track left unset, so a successful decode
        // does not mean that a track was found.
        if (const std::optional<QJsonObject> track = optionalObject(root, QStringLiteral("track"))) {
            LastFMTrack out;
            out.name = optionalText(*track, QStringLiteral("name"));
            // A missing "artist" object rejects the answer, whereas an artist without "name" just
            // leaves the name unset.
            out.artist.name = optionalText(requiredObject(*track, QStringLiteral("artist")), QStringLiteral("name"));
            // The album may be missing, but once present it needs its "image" array, and each
            // image its "#text", which may be empty.
            if (const std::optional<QJsonObject> album = optionalObject(*track, QStringLiteral("album"))) {
                LastFMAlbum a;
                a.title = optionalText(*album, QStringLiteral("title"));
                a.image = requiredArray<LastFMImage>(*album, QStringLiteral("image"), [](const QJsonObject& i) {
                    return LastFMImage{requiredText(i, QStringLiteral("#text"))};
                });
                out.album = a;
            }
            response.track = out;
        }
        return response;
    });
}

} // namespace vireo
