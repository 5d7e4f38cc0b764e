/*
 * Turns artist and album names into grouping keys and uses tracks' tags to build album IDs, pick
 * an album's year, order its tracks and bucket a library. The bucketing and ID functions get their
 * keys from one cache per thread, so they share no state across threads and take no lock. Track
 * ordering rests on the disc lookup, which keeps a per-thread memory of its own.
 */
#include "ApiText.h"

#include "browse/Collation.h"
#include "library/store/NameKeys.h"

#include <QHash>
#include <QMap>
#include <QRegularExpression>

#include <algorithm>
#include <limits>

namespace vireo {

namespace {

// Trimming happens before the reference is handed out, so it comes ahead of the lookup made
// through it.
BrowseKeyCache& keyCache()
{
    thread_local BrowseKeyCache cache;
    cache.trimIfLarge();
    return cache;
}

} // namespace

QString artistGroupingKey(const QString& name)
{
    return keyCache().artistKey(name);
}

QString albumGroupingKey(const QString& name)
{
    return keyCache().albumKey(name);
}

QString albumIDForTrack(const LocalTrack& track)
{
    return artistGroupingKey(track.artist) + QLatin1Char('|') + albumGroupingKey(track.album);
}

std::optional<qint64> preferredAlbumYear(const QList<LocalTrack>& tracks)
{
    // Kept sorted by year because the tie rule depends on it: 2004, 1999, 2004, 1999 counts two
    // each and yields 1999.
    QMap<qint64, int> counts;
    for (const LocalTrack& t : tracks) {
        if (t.albumYear)
            ++counts[*t.albumYear];
    }
    std::optional<qint64> best;
    int bestCount = 0;
    for (auto it = counts.constBegin(); it != counts.constEnd(); ++it) {
        // Ascending keys: a later equal count never replaces the smaller year.
        if (it.value() > bestCount) {
            best = it.key();
            bestCount = it.value();
        }
    }
    return best;
}

std::optional<qint64> effectiveDiscNumber(const LocalTrack& track)
{
    if (track.discNumber)
        return track.discNumber;
    // Sorting asks for the same folders again and again; remember them per thread.
    thread_local QHash<QString, std::optional<qint64>> byFolder;
    const auto it = byFolder.constFind(track.folder);
    if (it != byFolder.constEnd())
        return *it;
    if (byFolder.size() > 200000)
        byFolder.clear();
    const std::optional<qint64> disc = inferredDiscNumber(track.folder);
    // A folder that names no disc is remembered too, as an empty optional, so it is not parsed
    // again.
    byFolder.insert(track.folder, disc);
    return disc;
}

namespace {
int compareDiscTrack(const LocalTrack& a, const LocalTrack& b)
{
    const qint64 discA = effectiveDiscNumber(a).value_or(1);
    const qint64 discB = effectiveDiscNumber(b).value_or(1);
    if (discA != discB)
        return discA < discB ? -1 : 1;
    // The largest value stands in for a missing number, putting such tracks after the numbered
    // ones of their disc.
    const qint64 numA = a.trackNumber.value_or(std::numeric_limits<qint64>::max());
    const qint64 numB = b.trackNumber.value_or(std::numeric_limits<qint64>::max());
    if (numA != numB)
        return numA < numB ? -1 : 1;
    return 0;
}
} // namespace

bool albumTrackOrder(const LocalTrack& a, const LocalTrack& b)
{
    if (const int c = compareDiscTrack(a, b))
        return c < 0;
    if (const int c = localizedCaseInsensitiveCompare(a.title, b.title))
        return c < 0;
    // Reached when disc, number and title all tie; comparing locations keeps the order of such
    // tracks independent of their input order.
    return a.url < b.url;
}

namespace {
template <typename KeyOf>
QList<TrackBucket> bucketTracks(const QList<LocalTrack>& tracks, KeyOf keyOf)
{
    QList<TrackBucket> buckets;
    // Maps a key to its position in the list, not to an address, since appending may move the
    // buckets. Keys A, B, A give bucket A with the first and third tracks, then B.
    QHash<QString, qsizetype> index;
    for (const LocalTrack& t : tracks) {
        const QString key = keyOf(t);
        auto it = index.constFind(key);
        if (it == index.constEnd()) {
            index.insert(key, buckets.size());
            buckets.append(TrackBucket{key, {t}});
        } else {
            buckets[*it].tracks.append(t);
        }
    }
    return buckets;
}
} // namespace

QList<TrackBucket> groupTracksByArtistKey(const QList<LocalTrack>& tracks)
{
    return bucketTracks(tracks, [](const LocalTrack& t) { return artistGroupingKey(t.artist); });
}

QList<TrackBucket> groupTracksByAlbumKey(const QList<LocalTrack>& tracks)
{
    return bucketTracks(tracks, [](const LocalTrack& t) { return albumGroupingKey(t.album); });
}

} // namespace vireo
