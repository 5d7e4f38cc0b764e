#include "PlayQueues.h"

#include "browse/PathUtils.h"

#include <QRandomGenerator>
#include <QStringList>

namespace vireo {

QHash<QString, LocalTrack> makeTracksByPath(const QList<LocalTrack>& tracks)
{
    QHash<QString, LocalTrack> map;
    map.reserve(tracks.size());
    for (const LocalTrack& t : tracks) {
        map.insert(t.url, t);
        const QString standardized = stringByStandardizingPath(t.url);
        if (standardized != t.url)
            map.insert(standardized, t);
    }
    return map;
}

std::optional<LocalTrack> trackForPath(const QString& path, const QHash<QString, LocalTrack>& map,
                                       const QHash<QString, LocalTrack>* fallback)
{
    const QString standardized = stringByStandardizingPath(path);
    for (const auto* m : {&map, fallback}) {
        if (!m)
            continue;
        if (auto it = m->constFind(path); it != m->constEnd())
            return *it;
        if (auto it = m->constFind(standardized); it != m->constEnd())
            return *it;
    }
    return std::nullopt;
}

QList<LocalTrack> resolvedPlaylistTracks(const QStringList& trackPaths, const QHash<QString, LocalTrack>& map,
                                         const QList<LocalTrack>& libraryTracks)
{
    QHash<QString, LocalTrack> temporary;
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
    if (bound <= 1)
        return 0;
    // Reject the top partial block so every residue is equally likely.
    const quint64 limit = std::numeric_limits<quint64>::max() - (std::numeric_limits<quint64>::max() % bound);
    quint64 value;
    do {
        value = QRandomGenerator::system()->generate64();
    } while (value >= limit);
    return value % bound;
}

QList<LocalTrack> shuffledTracks(QList<LocalTrack> tracks)
{
    if (tracks.size() < 2)
        return tracks;
    for (qsizetype i = 0; i + 1 < tracks.size(); ++i) {
        const qsizetype j = i + qsizetype(secureRandomBelow(quint64(tracks.size() - i)));
        if (j != i)
            tracks.swapItemsAt(i, j);
    }
    return tracks;
}

} // namespace vireo
