#pragma once
#include "library/store/LocalTrack.h"
#include "metadata/AlbumArtCacheService.h"
#include "metadata/CancelToken.h"
#include "metadata/EnrichmentDecision.h"
#include "metadata/LookupSession.h"
#include "metadata/ResponseRecords.h"
#include "metadata/TrackMetadataCandidate.h"
#include "platform/Errors.h"

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>

#include <QNetworkAccessManager>

namespace vireo {

// A failed web request or an unreadable answer inside a lookup. Never leaves the public
// operations, which turn every failure into "no result".
class WebLookupError : public VireoError {
public:
    using VireoError::VireoError;
};

// The three optional service keys: trimmed, empty meaning absent.
struct MetadataServiceKeys {
    std::optional<QString> acoustIDKey;   // VIREO_ACOUSTID_API_KEY
    std::optional<QString> discogsToken;  // VIREO_DISCOGS_TOKEN
    std::optional<QString> lastFMKey;     // VIREO_LASTFM_API_KEY

    static MetadataServiceKeys fromEnvironment();
    static std::optional<QString> cleaned(const std::optional<QString>& raw);
};

// The audio fingerprint printed by fpcalc, with the duration it reports.
struct AudioFingerprint {
    QString fingerprint;
    std::optional<qint64> durationSeconds;
};

// Every question asked of the public music-metadata web services: track enrichment, album
// release years, album artwork and artwork choices. An immutable value, cheap to copy; every
// operation works on its own copy, so the caller need not keep the value alive while it runs.
// Requests go through `session` (use it on its thread), found artwork into `artCache`.
// Base addresses come from ServiceEndpoints at request time. No operation throws or logs
// except the source functions documented as throwing WebLookupError.
class MusicBrainzMetadataService {
public:
    // One artwork choice of the album editor.
    struct AlbumArtworkOption {
        QString id;          // "itunes-<artworkKeyNumber(fullsize)>" or "musicbrainz-<release id>"
        QUrl previewURL;
        QUrl fullsizeURL;
        QString source;      // "iTunes" or "MusicBrainz"
        friend bool operator==(const AlbumArtworkOption&, const AlbumArtworkOption&) = default;
    };

    struct ArtworkAndYear {
        std::optional<QString> artworkReference;   // "cache:" + key
        std::optional<qint64> year;
    };

    static constexpr std::chrono::milliseconds kEnrichmentTimeLimit{20000};
    // The fingerprinter is stopped after this long even when nobody cancels it.
    static constexpr int kFingerprinterTimeLimitMs = 20000;
    static constexpr int kSearchTimeoutMs = 10000;
    static constexpr int kFingerprintLookupTimeoutMs = 15000;

    MusicBrainzMetadataService(QNetworkAccessManager* session, std::shared_ptr<AlbumArtCacheService> artCache,
                               MetadataServiceKeys keys = {});

    QNetworkAccessManager* session() const { return m_session; }
    const std::shared_ptr<AlbumArtCacheService>& artCache() const { return m_artCache; }
    const std::optional<QString>& acoustIDKey() const { return m_keys.acoustIDKey; }
    const std::optional<QString>& discogsToken() const { return m_keys.discogsToken; }
    const std::optional<QString>& lastFMKey() const { return m_keys.lastFMKey; }

    // The fingerprinter program; empty means "fpcalc" found by findProgram.
    const QString& fingerprinterProgram() const { return m_fingerprinterProgram; }
    MusicBrainzMetadataService withFingerprinterProgram(const QString& program) const;

    // The same service sending its requests through one job's lookup session; none: every
    // request is sent on its own.
    MusicBrainzMetadataService withLookupSession(LookupSessionPtr session) const;
    const LookupSessionPtr& lookupSession() const { return m_lookups; }

    // ---- Track enrichment ----
    // Gathers candidates, picks, accepts or rejects, merges and looks up artwork. Gives the
    // track back unchanged when nothing is accepted, and when cancelled.
    QCoro::Task<LocalTrack> enrichTrack(LocalTrack track, std::optional<EnrichmentHint> hint = std::nullopt,
                                        CancelTokenPtr cancel = {}) const;
    // enrichTrack raced against a timer: when the time runs out, the enrichment is cancelled (its
    // requests aborted, its fingerprinter killed) and the track comes back as it was.
    QCoro::Task<LocalTrack> enrichTrackWithTimeLimit(LocalTrack track, std::optional<EnrichmentHint> hint = std::nullopt,
                                                     std::chrono::milliseconds limit = kEnrichmentTimeLimit) const;

    // ---- Candidate sources, in this order: AcoustID, MusicBrainz, Discogs, Last.fm ----
    QCoro::Task<QList<TrackMetadataCandidate>> gatherTrackCandidates(LocalTrack track, CancelTokenPtr cancel = {}) const;
    // fpcalc -length 120 <path>; its FINGERPRINT= (and DURATION=) lines. None when the program is
    // missing, prints no fingerprint, runs past its limit or is cancelled.
    QCoro::Task<std::optional<AudioFingerprint>> runFpcalc(QString filePath, CancelTokenPtr cancel = {}) const;
    // The sources below throw WebLookupError where a failure ends the source.
    QCoro::Task<QList<TrackMetadataCandidate>> lookupAcoustID(AudioFingerprint fingerprint, QString key,
                                                              CancelTokenPtr cancel = {}) const;
    QCoro::Task<QList<TrackMetadataCandidate>> searchMusicBrainzRecording(LocalTrack track, CancelTokenPtr cancel = {}) const;
    QCoro::Task<QList<TrackMetadataCandidate>> searchDiscogs(LocalTrack track, QString token, CancelTokenPtr cancel = {}) const;
    QCoro::Task<QList<TrackMetadataCandidate>> fetchLastFMTrackInfo(LocalTrack track, QString key,
                                                                    CancelTokenPtr cancel = {}) const;
    static TrackMetadataCandidate makeAcoustIDCandidate(const AcoustIDRecording& recording, std::optional<double> score);
    static TrackMetadataCandidate makeDiscogsCandidate(const DiscogsResult& result, const LocalTrack& track);

    // ---- Album release year ----
    // Earliest well-matching MusicBrainz release year, else the iTunes album's year.
    QCoro::Task<std::optional<qint64>> lookupMusicBrainzReleaseYear(QString artist, QString album,
                                                                    CancelTokenPtr cancel = {}) const;
    // Throws WebLookupError on a transport failure or an unreadable answer.
    QCoro::Task<std::optional<qint64>> searchMusicBrainzRelease(QString artist, QString album,
                                                                CancelTokenPtr cancel = {}) const;

    // ---- Album artwork ----
    // "cache:" references of artwork downloaded into artCache.
    QCoro::Task<std::optional<QString>> lookupITunesArtwork(QString artist, QString album, CancelTokenPtr cancel = {}) const;
    QCoro::Task<ArtworkAndYear> lookupAlbumArtworkAndYear(QString artist, QString album, CancelTokenPtr cancel = {}) const;
    QCoro::Task<std::optional<QString>> lookupCoverArtArchiveArtwork(QString artist, QString album,
                                                                     CancelTokenPtr cancel = {}) const;
    QCoro::Task<std::optional<QString>> cacheFirstArtwork(QList<QUrl> urls, QString seed, CancelTokenPtr cancel = {}) const;

    // ---- Artwork choices of the album editor (nothing is downloaded) ----
    // Up to two iTunes and two MusicBrainz choices, repeats removed, cut to count (a negative
    // count gives an empty list). A cancelled token sends nothing more and aborts what is in flight.
    QCoro::Task<QList<AlbumArtworkOption>> albumArtworkOptions(QString artist, QString album, int count,
                                                               CancelTokenPtr cancel = {}) const;
    QCoro::Task<QList<AlbumArtworkOption>> iTunesArtworkOptions(QString artist, QString album,
                                                                CancelTokenPtr cancel = {}) const;
    // Throws WebLookupError on a transport failure or an unreadable answer.
    QCoro::Task<QList<AlbumArtworkOption>> musicBrainzArtworkOptions(QString artist, QString album,
                                                                     CancelTokenPtr cancel = {}) const;

private:
    QPointer<QNetworkAccessManager> m_session;
    std::shared_ptr<AlbumArtCacheService> m_artCache;
    MetadataServiceKeys m_keys;
    QString m_fingerprinterProgram;
    LookupSessionPtr m_lookups;
};

using AlbumArtworkOption = MusicBrainzMetadataService::AlbumArtworkOption;

// The service the library model makes: the given session (the thread's shared one when null),
// the given cache (a new one when null) and the keys read once from the environment.
MusicBrainzMetadataService makeMetadataService(QNetworkAccessManager* session = nullptr,
                                               std::shared_ptr<AlbumArtCacheService> artCache = {});

} // namespace vireo
