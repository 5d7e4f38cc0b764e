#pragma once
#include <QList>
#include <QString>
#include <QUrl>
#include <QtGlobal>
#include <optional>

namespace vireo {

// One web source's proposal for one track. Texts hold what the service sent, untrimmed.
struct TrackMetadataCandidate {
    QString source;                 // "acoustid", "musicbrainz", "discogs" or "lastfm"
    double confidence = 0.5;        // the source's base confidence, at least 0.5
    std::optional<QString> title;
    std::optional<QString> artist;
    std::optional<QString> album;
    std::optional<qint64> albumYear;
    QList<QUrl> artworkURLs;        // most wanted first

    friend bool operator==(const TrackMetadataCandidate&, const TrackMetadataCandidate&) = default;
};

// Artist and album of the track's group in the library, handed to every enrichment of the group.
struct EnrichmentHint {
    QString artist;
    QString album;
    friend bool operator==(const EnrichmentHint&, const EnrichmentHint&) = default;
};

namespace CandidateSource {
inline constexpr const char* AcoustID = "acoustid";
inline constexpr const char* MusicBrainz = "musicbrainz";
inline constexpr const char* Discogs = "discogs";
inline constexpr const char* LastFM = "lastfm";
} // namespace CandidateSource

} // namespace vireo
