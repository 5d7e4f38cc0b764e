/*
 * Picks the best of several metadata candidates for a track, decides how far to trust it and
 * merges its fields into the track. bestCandidate ranks by candidateScore, and acceptanceLevel
 * turns the same score into a level, looking for further support when the score is middling. That
 * level is an input to candidateVeto and to the merge functions, so it has to be known first.
 * mergeCandidateFields does not itself refuse a Rejected level or ask for the veto; the caller has
 * to stop before it. All functions work on their arguments alone.
 */
#include "EnrichmentDecision.h"

#include "metadata/TextMatching.h"

namespace vireo {

namespace {
// An exact comparison: unlike isAuthoritativeSource, it forgives neither case nor surrounding
// blanks.
bool isAcoustID(const QString& source)
{
    return source == QLatin1String(CandidateSource::AcoustID);
}

// Trimmed value, absent when empty.
std::optional<QString> usable(const std::optional<QString>& value)
{
    if (!value)
        return std::nullopt;
    const QString trimmed = value->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}
} // namespace

bool isAuthoritativeSource(const QString& source)
{
    const QString s = source.trimmed().toLower();
    return s == QLatin1String("musicbrainz") || s == QLatin1String("discogs") || s == QLatin1String("acoustid");
}

double candidateScore(const TrackMetadataCandidate& candidate, const LocalTrack& track,
                      const std::optional<EnrichmentHint>& hint)
{
    // The sum is not capped at 1. Confidence 0.5 with a title similarity of 0.9, an artist
    // similarity of 0.8 and a year gives 0.5 + 0.18 + 0.16 + 0.05 = 0.89. The limits in
    // acceptanceLevel are measured on this scale, so changing a weight here moves them too.
    double score = candidate.confidence;
    if (candidate.title)
        score += 0.2 * textSimilarity(*candidate.title, track.title);
    // A placeholder artist or album says nothing about the recording, so it neither adds points
    // nor is compared.
    if (candidate.artist && !isUnknownArtist(track.artist))
        score += 0.2 * textSimilarity(*candidate.artist, track.artist);
    if (candidate.album && !isUnknownAlbum(track.album))
        score += 0.15 * textSimilarity(*candidate.album, track.album);
    if (candidate.albumYear)
        score += 0.05;
    if (!candidate.artworkURLs.isEmpty())
        score += 0.05;
    if (hint && candidate.artist)
        score += 0.18 * textSimilarity(*candidate.artist, hint->artist);
    if (hint && candidate.album)
        score += 0.22 * textSimilarity(*candidate.album, hint->album);
    return score;
}

std::optional<TrackMetadataCandidate> bestCandidate(const QList<TrackMetadataCandidate>& candidates,
                                                    const LocalTrack& track,
                                                    const std::optional<EnrichmentHint>& hint)
{
    std::optional<TrackMetadataCandidate> best;
    double bestScore = 0.0;
    for (const TrackMetadataCandidate& candidate : candidates) {
        const double score = candidateScore(candidate, track, hint);
        // The first candidate is taken whatever its score, even 0; later ones need a strictly
        // higher score.
        if (!best || score > bestScore) {
            best = candidate;
            bestScore = score;
        }
    }
    return best;
}

QString candidateIdentityKey(const TrackMetadataCandidate& candidate)
{
    // A missing field leaves its place empty but keeps the bars, so an album can never be mistaken
    // for a title in the key.
    return normalizedMatchText(candidate.artist.value_or(QString())) + QLatin1Char('|')
        + normalizedMatchText(candidate.album.value_or(QString())) + QLatin1Char('|')
        + normalizedMatchText(candidate.title.value_or(QString()));
}

AcceptanceLevel acceptanceLevel(const TrackMetadataCandidate& best, const LocalTrack& track,
                                const QList<TrackMetadataCandidate>& candidates,
                                const std::optional<EnrichmentHint>& hint)
{
    const double score = candidateScore(best, track, hint);
    // From 0.8 up the score alone is enough, and below 0.62 nothing can save the candidate. Only
    // the band between, 0.7 for example, goes through the checks below.
    if (score >= 0.8)
        return AcceptanceLevel::Accepted;
    if (score < 0.62)
        return AcceptanceLevel::Rejected;

    const QString bestKey = candidateIdentityKey(best);
    // When best comes from this list it counts itself, so the limit of 2 below asks for one more
    // candidate with the same key.
    int agreeing = 0;
    for (const TrackMetadataCandidate& candidate : candidates) {
        if (candidateIdentityKey(candidate) == bestKey)
            ++agreeing;
    }
    const double titleMatch = textSimilarity(best.title.value_or(QString()), track.title);
    const bool complete = usable(best.artist).has_value() && usable(best.album).has_value();
    const bool trackUnknown = isUnknownArtist(track.artist) || isUnknownAlbum(track.album);
    const bool trackMatch = textSimilarity(best.artist.value_or(QString()), track.artist) >= 0.45
        || textSimilarity(best.album.value_or(QString()), track.album) >= 0.45;

    // All three are required together: a similar title, a named artist and album, and a second
    // candidate that agrees.
    if (titleMatch < 0.55 || !complete || agreeing < 2)
        return AcceptanceLevel::Rejected;
    // Unknown tags cannot contradict the candidate; known ones must resemble it in artist or
    // album.
    if (trackUnknown || trackMatch)
        return AcceptanceLevel::AcceptedWithCaution;
    // Reached when the track's known tags resemble neither name, so the hint has the last word.
    // Similarities of 0.5 for the artist and 0.7 for the album give 0.225 + 0.385 = 0.61, which
    // passes 0.58.
    if (hint) {
        const double hintMatch = 0.45 * textSimilarity(best.artist.value_or(QString()), hint->artist)
            + 0.55 * textSimilarity(best.album.value_or(QString()), hint->album);
        return hintMatch >= 0.58 ? AcceptanceLevel::AcceptedWithCaution : AcceptanceLevel::Rejected;
    }
    return AcceptanceLevel::Rejected;
}

bool candidateVeto(const TrackMetadataCandidate& best, const LocalTrack& track, AcceptanceLevel level,
                   const std::optional<EnrichmentHint>& hint)
{
    if (level == AcceptanceLevel::Accepted)
        return false;
    const std::optional<QString> candAlbum = usable(best.album);
    if (!candAlbum)
        return false;
    // AcoustID identifies a recording by its sound, not by its texts, so the hint, live and demo
    // tests are skipped for it. The album comparison at the end still applies.
    const bool acoustID = isAcoustID(best.source);

    // Stands before the unknown-album exit so that the hint is also tested for tracks without an
    // album. Either name falling below 0.28 is enough to refuse.
    if (hint && !acoustID) {
        if (textSimilarity(*candAlbum, hint->album) < 0.28
            || textSimilarity(best.artist.value_or(QString()), hint->artist) < 0.28)
            return true;
    }
    if (isUnknownAlbum(track.album))
        return false;

    // A live mark in the candidate's album or title counts, while the track's side is read from
    // its title.
    const bool candidateLive = isLiveRelease(*candAlbum) || (best.title && isLiveRelease(*best.title));
    const bool trackLive = isLiveRelease(track.title);
    if (!acoustID && candidateLive && !trackLive)
        return true;

    const bool candidateDemo = isDemoOrOuttake(*candAlbum);
    const bool trackDemo = isDemoOrOuttake(track.title);
    if (!acoustID && candidateDemo && !trackDemo)
        return true;

    return textSimilarity(*candAlbum, track.album) < 0.25;
}

QString mergeAlbumName(const QString& trackAlbum, const std::optional<QString>& candidateAlbum,
                       const QString& source, AcceptanceLevel level)
{
    const std::optional<QString> c = usable(candidateAlbum);
    if (!c)
        return trackAlbum;
    const QString trackStripped = stripEditionSuffix(trackAlbum);
    const QString candStripped = stripEditionSuffix(*c);
    // A name that consists of nothing but a suffix would strip to an empty text, so the full name
    // is kept then.
    const QString candChoice = candStripped.isEmpty() ? *c : candStripped;
    const bool trusted = isAuthoritativeSource(source);
    const bool levelZero = level == AcceptanceLevel::Accepted;

    // With no usable album of its own the track takes the candidate's name on either ground, full
    // acceptance or an authoritative source.
    if (isUnknownAlbum(trackAlbum) || trackStripped.isEmpty())
        return (levelZero || trusted) ? candChoice : trackAlbum;
    // Replacing a real album name needs both grounds and a similarity of at least 0.6.
    if (trusted && levelZero && textSimilarity(candStripped, trackStripped) >= 0.6)
        return candChoice;
    // The candidate's name is not taken here, yet the track's album still comes back without its
    // edition suffix.
    return trackStripped;
}

LocalTrack mergeCandidateFields(const LocalTrack& track, const TrackMetadataCandidate& best, AcceptanceLevel level)
{
    LocalTrack merged = track;
    const bool trusted = isAuthoritativeSource(best.source);
    const bool levelZero = level == AcceptanceLevel::Accepted;

    // Filling a gap takes full acceptance or an authoritative source; replacing a known artist
    // takes both, plus a similarity of 0.55. At similarity 0.6 a fully accepted Discogs name
    // replaces the artist, a Last.fm one does not.
    if (const std::optional<QString> c = usable(best.artist)) {
        if (track.artist.isEmpty() || isUnknownArtist(track.artist)) {
            if (levelZero || trusted)
                merged.artist = *c;
        } else if (levelZero && trusted && textSimilarity(*c, track.artist) >= 0.55) {
            merged.artist = *c;
        }
    }

    // The same two cases as for the artist, with a higher bar of 0.7 for replacing a title.
    if (const std::optional<QString> c = usable(best.title)) {
        if (track.title.isEmpty()) {
            if (levelZero || trusted)
                merged.title = *c;
        } else if (levelZero && trusted && textSimilarity(*c, track.title) >= 0.7) {
            merged.title = *c;
        }
    }

    merged.album = mergeAlbumName(track.album, best.album, best.source, level);

    const QString source = best.source;
    const bool yearSource = source == QLatin1String(CandidateSource::MusicBrainz)
        || source == QLatin1String(CandidateSource::Discogs) || source == QLatin1String(CandidateSource::AcoustID);
    // Years outside 1900 to 2100 are ignored. A candidate accepted with caution may fill a missing
    // year but not replace one.
    if (best.albumYear && *best.albumYear >= 1900 && *best.albumYear <= 2100 && yearSource
        && (levelZero || !track.albumYear))
        merged.albumYear = best.albumYear;

    return merged;
}

} // namespace vireo
