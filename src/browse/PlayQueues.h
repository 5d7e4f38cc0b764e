#pragma once
#include "library/store/LocalTrack.h"

#include <QHash>
#include <QList>
#include <QString>

namespace vireo {

// Every track under its own path and under the standardised form of that path; a later
// track replaces an earlier one under a shared key. Holds positions in the list it was made
// from (a shared copy of it), not copies of the tracks: a copy of every track was 3.8 MiB at
// 10,000 tracks, kept for as long as the library was shown.
struct TracksByPath {
    QList<LocalTrack> tracks;
    QHash<QString, qsizetype> positions;
    bool isEmpty() const { return positions.isEmpty(); }
};
TracksByPath makeTracksByPath(const QList<LocalTrack>& tracks);

// The path as given, then standardised, first in map, then in fallback.
std::optional<LocalTrack> trackForPath(const QString& path, const TracksByPath& map, const TracksByPath* fallback = nullptr);

// A playlist's songs in playlist order; paths without a track are skipped (and stay in the
// playlist). With an empty map, a temporary one is made from libraryTracks for this call.
QList<LocalTrack> resolvedPlaylistTracks(const QStringList& trackPaths, const TracksByPath& map,
                                         const QList<LocalTrack>& libraryTracks);

// Uniform random order (Fisher-Yates) from the system's secure random source.
QList<LocalTrack> shuffledTracks(QList<LocalTrack> tracks);

// Uniform integer in [0, bound) from the system's secure random source, without modulo bias.
quint64 secureRandomBelow(quint64 bound);

} // namespace vireo
