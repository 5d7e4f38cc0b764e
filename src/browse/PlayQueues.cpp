/*
 * Turns stored playlist paths into tracks and puts tracks in random order. An index maps path text
 * to list positions; lookups try a path's two spellings against it, and playlist resolution
 * repeats that lookup for each path. Shuffling draws its swap positions from an unbiased random
 * number helper.
 */
#include "PlayQueues.h"

#include "browse/PathUtils.h"

#include <QRandomGenerator>
#include <QStringList>

namespace vireo {

TracksByPath makeTracksByPath(const QList<LocalTrack>& tracks)
{
    TracksByPath map{tracks, {}};
    // Room for one key per track; a second key is added where the standard form differs from the
    // track's own path.
    map.positions.reserve(tracks.size());
    for (qsizetype i = 0; i < tracks.size(); ++i) {
        const QString& url = tracks[i].url;
        map.positions.insert(url, i);
        const QString standardized = stringByStandardizingPath(url);
        if (standardized != url)
            map.positions.insert(standardized, i);
    }
    return map;
}

std::optional<LocalTrack> trackForPath(const QString& path, const TracksByPath& map, const TracksByPath* fallback)
{
    const QString standardized = stringByStandardizingPath(path);
    for (const auto* m : {&map, fallback}) {
        if (!m)
            continue;
        for (const QString& key : {path, standardized}) {
            // The position is valid as long as tracks and positions stay as makeTracksByPath built
            // them, so neither may be edited alone.
            if (auto it = m->positions.constFind(key); it != m->positions.constEnd())
                return m->tracks.at(*it);
        }
    }
    return std::nullopt;
}

QList<LocalTrack> resolvedPlaylistTracks(const QStringList& trackPaths, const TracksByPath& map,
                                         const QList<LocalTrack>& libraryTracks)
{
    TracksByPath temporary;
    // A map with entries is taken as complete: a path it lacks is skipped, not searched for in
    // libraryTracks.
    const bool useFallback = map.isEmpty() && !libraryTracks.isEmpty();
    if (useFallback)
        temporary = makeTracksByPath(libraryTracks);
    QList<LocalTrack> out;
    for (const QString& path : trackPaths) {
        if (auto track = trackForPath(path, map, useFallback ? &temporary : nullptr))
            out.append(*track);
    }
    return out;
}

quint64 secureRandomBelow(quint64 bound)
{
    // This also keeps a bound of 0 away from the modulo below.
    if (bound <= 1)
        return 0;
    // Reject the top partial block so every residue is equally likely.
    const quint64 limit = std::numeric_limits<quint64>::max() - (std::numeric_limits<quint64>::max() % bound);
    quint64 value;
    do {
        // On a scale of 0 to 255 with bound 10, the limit would be 250: 250 to 255 are drawn
        // again, leaving 25 full blocks of ten.
        value = QRandomGenerator::system()->generate64();
    } while (value >= limit);
    return value % bound;
}

QList<LocalTrack> shuffledTracks(QList<LocalTrack> tracks)
{
    if (tracks.size() < 2)
        return tracks;
    for (qsizetype i = 0; i + 1 < tracks.size(); ++i) {
        // The range starts at i itself, so an item may stay put. Three tracks draw from 3, then 2
        // choices, giving 6 equally likely orders.
        const qsizetype j = i + qsizetype(secureRandomBelow(quint64(tracks.size() - i)));
        if (j != i)
            tracks.swapItemsAt(i, j);
    }
    return tracks;
}

} // namespace vireo
