#pragma once
#include "library/store/LocalTrack.h"
#include "metadata/MusicBrainzMetadataService.h"

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>

namespace vireo {

class AlbumArtCacheService;
class LibraryJob;

// The look-up steps every job shares: gaps filled from embedded artwork and the web services,
// and the organisation with each album's release year and artwork looked up. The jobs are given
// them by the model; they read no store and publish nothing, and what they find is the job's to
// save. Each step runs on the event loop's thread, its list work on workers; a cancelled job (or
// a model gone meanwhile) ends it with the job-cancelled error.
class LookupSteps {
public:
    using JobPtr = std::shared_ptr<LibraryJob>;

    struct Bounds {
        int enrichmentsInFlight = 6;   // track enrichments at once
        int enrichmentTimeLimitMs = 20000; // and the time one may take
        int albumLookupsInFlight = 4;  // per-album year and artwork look-ups at once
    };
    // Where the steps tell their progress (the window's strip), while the job may tell it.
    struct Progress {
        std::function<bool(const JobPtr& job)> mayReport = [](const JobPtr&) { return false; };
        std::function<void(qint64 current, qint64 total, const QString& message)> update = [](qint64, qint64, const QString&) {};
        std::function<void(qint64 total)> begin = [](qint64) {}; // 0 of total, the message kept
        std::function<void()> step = [] {};                      // one more done
    };

    // owner: whose life the steps share (a step that finds it gone ends); service and cache
    // outlive the steps.
    LookupSteps(QObject* owner, const MusicBrainzMetadataService* service, std::shared_ptr<AlbumArtCacheService> cache,
                Bounds bounds, Progress progress);

    // The metadata service asking through the job's web session (identical requests go once).
    MusicBrainzMetadataService serviceFor(const JobPtr& job) const;

    // Same length and order; gaps filled (every track when force) from embedded artwork (unless
    // in artworkRead) and the web. incomplete (when given) gains the tracks a service failed or
    // time cut short. ownProgress false: the caller set the counters for more than these tracks.
    QCoro::Task<QList<LocalTrack>> enrichTracks(JobPtr job, QList<LocalTrack> tracks, bool force,
                                                QSet<QString> artworkRead = {}, QSet<QString>* incomplete = nullptr,
                                                bool ownProgress = true);
    // Filled from groups, names unified, years and artwork looked up per album, library order.
    // incomplete (when given) gains the tracks of albums a service failed.
    QCoro::Task<QList<LocalTrack>> organizeTracks(JobPtr job, QList<LocalTrack> tracks, QSet<QString>* incomplete = nullptr);
    // The embedded artwork of the tracks without any (not those in alreadyRead) into the cache.
    QCoro::Task<QList<LocalTrack>> storeEmbeddedArtwork(JobPtr job, QList<LocalTrack> tracks, QSet<QString> alreadyRead = {});

private:
    QCoro::Task<QList<LocalTrack>> resolveAlbumReleaseYears(JobPtr job, QList<LocalTrack> tracks, QSet<QString>* incomplete);
    QCoro::Task<QList<LocalTrack>> checkITunesArtwork(JobPtr job, QList<LocalTrack> tracks, QSet<QString>* incomplete);

    const QPointer<QObject> m_owner;
    const MusicBrainzMetadataService* m_service;
    const std::shared_ptr<AlbumArtCacheService> m_cache;
    const Bounds m_bounds;
    const Progress m_progress;
};

} // namespace vireo
