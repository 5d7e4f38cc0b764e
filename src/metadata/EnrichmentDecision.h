#pragma once
#include "library/store/LocalTrack.h"
#include "metadata/TrackMetadataCandidate.h"

#include <QList>
#include <optional>

namespace vireo {

// How far the best candidate may be trusted.
enum class AcceptanceLevel : int {
    Accepted = 0,
    AcceptedWithCaution = 1,
    Rejected = 2,
};

// "musicbrainz", "discogs" and "acoustid" (trimmed, any case); "lastfm" is not.
bool isAuthoritativeSource(const QString& source);

double candidateScore(const TrackMetadataCandidate& candidate, const LocalTrack& track,
                      const std::optional<EnrichmentHint>& hint);

// Highest score; the earliest candidate wins a tie. None for an empty list.
std::optional<TrackMetadataCandidate> bestCandidate(const QList<TrackMetadataCandidate>& candidates,
                                                    const LocalTrack& track,
                                                    const std::optional<EnrichmentHint>& hint);

// Matching forms of artist, album and title joined by "|".
QString candidateIdentityKey(const TrackMetadataCandidate& candidate);

AcceptanceLevel acceptanceLevel(const TrackMetadataCandidate& best, const LocalTrack& track,
                                const QList<TrackMetadataCandidate>& candidates,
                                const std::optional<EnrichmentHint>& hint);

// True when the best candidate must not be used at all.
bool candidateVeto(const TrackMetadataCandidate& best, const LocalTrack& track, AcceptanceLevel level,
                   const std::optional<EnrichmentHint>& hint);

QString mergeAlbumName(const QString& trackAlbum, const std::optional<QString>& candidateAlbum,
                       const QString& source, AcceptanceLevel level);

// Title, artist, album and year of the track after merging an accepted candidate; every other
// field is the track's own.
LocalTrack mergeCandidateFields(const LocalTrack& track, const TrackMetadataCandidate& best, AcceptanceLevel level);

} // namespace vireo
