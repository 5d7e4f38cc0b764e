#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>
#include <optional>

namespace vireo {

// Read-only records of the web services' JSON answers, holding only the values the lookups
// use. Decoding is strict: a required key that is missing or null, or any listed value of
// another JSON type (also under an optional key), rejects the whole answer. Unlisted members
// are ignored at every level.

// iTunes Search API, album search.
struct ITunesAlbumResult {
    std::optional<QString> artistName;
    std::optional<QString> collectionName;
    std::optional<QString> artworkUrl100;
    std::optional<QString> releaseDate;
};
struct ITunesSearchResponse {
    QList<ITunesAlbumResult> results;                 // required
};

// MusicBrainz release and recording searches.
struct MBArtistCredit {
    std::optional<QString> name;
};
struct MBReleaseSearchItem {
    std::optional<QString> id;
    std::optional<QString> title;
    std::optional<QString> date;
    QList<MBArtistCredit> artistCredit;               // "artist-credit", required
};
struct MBReleaseSearchResponse {
    QList<MBReleaseSearchItem> releases;              // required
};
struct MBRelease {
    std::optional<QString> id;
    std::optional<QString> title;
    std::optional<QString> date;
};
struct MBRecording {
    std::optional<QString> title;
    QList<MBArtistCredit> artistCredit;               // "artist-credit", required
    QList<MBRelease> releases;                        // required
};
struct MBRecordingSearchResponse {
    QList<MBRecording> recordings;                    // required
};

// AcoustID fingerprint lookup.
struct AcoustIDArtist {
    std::optional<QString> name;
};
struct AcoustIDRelease {
    std::optional<QString> id;
    std::optional<QString> title;
    std::optional<QString> date;
};
struct AcoustIDRecording {
    std::optional<QString> title;
    QList<AcoustIDArtist> artists;                    // required
    QList<AcoustIDRelease> releases;                  // required
};
struct AcoustIDResult {
    std::optional<double> score;
    QList<AcoustIDRecording> recordings;              // required
};
struct AcoustIDResponse {
    QList<AcoustIDResult> results;                    // required
};

// Discogs database search.
struct DiscogsResult {
    QString title;                                    // required
    std::optional<QString> coverImage;                // "cover_image"
    // "year": a JSON integer, or a text of ASCII digits (the service sends text); an empty
    // text counts as no year; any other value rejects the answer.
    std::optional<qint64> year;
};
struct DiscogsSearchResponse {
    QList<DiscogsResult> results;                     // required
};

// Last.fm track.getInfo.
struct LastFMImage {
    QString text;                                     // "#text", required
};
struct LastFMAlbum {
    std::optional<QString> title;
    QList<LastFMImage> image;                         // required
};
struct LastFMArtist {
    std::optional<QString> name;
};
struct LastFMTrack {
    std::optional<QString> name;
    LastFMArtist artist;                              // object, required
    std::optional<LastFMAlbum> album;
};
struct LastFMTrackInfoResponse {
    std::optional<LastFMTrack> track;
};

// Each gives the whole tree or nothing; error (when given) receives why it failed.
std::optional<ITunesSearchResponse> decodeITunesSearchResponse(const QByteArray& body, QString* error = nullptr);
std::optional<MBReleaseSearchResponse> decodeMBReleaseSearchResponse(const QByteArray& body, QString* error = nullptr);
std::optional<MBRecordingSearchResponse> decodeMBRecordingSearchResponse(const QByteArray& body, QString* error = nullptr);
std::optional<AcoustIDResponse> decodeAcoustIDResponse(const QByteArray& body, QString* error = nullptr);
std::optional<DiscogsSearchResponse> decodeDiscogsSearchResponse(const QByteArray& body, QString* error = nullptr);
std::optional<LastFMTrackInfoResponse> decodeLastFMTrackInfoResponse(const QByteArray& body, QString* error = nullptr);

} // namespace vireo
