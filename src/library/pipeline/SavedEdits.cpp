/*
 * Decides which track fields count as gaps, and prepares and applies what fills them. Tracks are
 * grouped by normalized artist and album so that each group's dominant spellings can serve as
 * hints for its members. Enriched values are then merged into a saved track only where it has a
 * gap, so what was already saved wins.
 */
#include "library/pipeline/SavedEdits.h"
#include "library/pipeline/AlbumOrganization.h"
#include "library/pipeline/PipelineText.h"
#include "library/store/NameKeys.h"

namespace vireo {

using pipeline::localizedCaseInsensitiveCompare;

bool isPlaceholderText(const QString& value, const QString& placeholder)
{
    const QString t = value.trimmed();
    if (t.isEmpty())
        return true;
    return localizedCaseInsensitiveCompare(t, placeholder) == 0;
}

QString enrichmentGroupKey(const LocalTrack& track)
{
    const QString artistKey = normalizedArtistKey(track.artist);
    const QString albumKey = normalizedAlbumKey(track.album);
    // Both keys are required; otherwise an artist's tracks without an album name would all fall
    // into one false group.
    if (artistKey.isEmpty() || albumKey.isEmpty())
        return QString();
    return artistKey + QLatin1Char('|') + albumKey;
}

QHash<qsizetype, EnrichmentHint> groupTracksForEnrichment(const QList<LocalTrack>& tracks)
{
    QHash<qsizetype, EnrichmentHint> hints;
    if (tracks.isEmpty())
        return hints;
    struct Bucket {
        CountMap<QString> artistCounts;
        CountMap<QString> albumCounts;
    };
    QHash<QString, Bucket> buckets;
    QList<QString> keys;
    keys.reserve(tracks.size());
    for (const LocalTrack& t : tracks) {
        const QString key = enrichmentGroupKey(t);
        // Empty keys are appended too, so that position i here stays the position of track i in
        // the last loop.
        keys.append(key);
        if (key.isEmpty())
            continue;
        Bucket& b = buckets[key];
        // The spellings as written are counted, not the keys, since the hint has to be a readable
        // name.
        b.artistCounts.add(t.artist);
        b.albumCounts.add(t.album);
    }
    QHash<QString, EnrichmentHint> groupHints;
    for (auto it = buckets.cbegin(); it != buckets.cend(); ++it) {
        const auto artist = dominantName(it->artistCounts);
        const auto album = dominantName(it->albumCounts);
        if (artist && album)
            groupHints.insert(it.key(), EnrichmentHint{*artist, *album});
    }
    for (qsizetype i = 0; i < keys.size(); ++i) {
        if (keys[i].isEmpty())
            continue;
        const auto hint = groupHints.constFind(keys[i]);
        if (hint != groupHints.cend())
            hints.insert(i, *hint);
    }
    return hints;
}

void albumIdentifier(QStringList& ids, const LocalTrack& track, QSet<QString>& seen)
{
    // This is the overload that builds the ID from names, not a call back into this function.
    const QString id = albumIdentifier(track.artist, track.album, NameKeyVariant::Store);
    if (seen.contains(id))
        return;
    seen.insert(id);
    ids.append(id);
}

LocalTrack mergePolishedTrack(const LocalTrack& saved, const LocalTrack& enriched)
{
    // Starting from the saved track keeps every field not named below as saved. A saved year of
    // 2004 stays even if the enriched track says 2010.
    LocalTrack m = saved;
    if (isPlaceholderText(saved.artist, QString::fromLatin1(kUnknownArtist)))
        m.artist = enriched.artist;
    if (isPlaceholderText(saved.album, QString::fromLatin1(kUnknownAlbum)))
        m.album = enriched.album;
    if (!m.albumYear)
        m.albumYear = enriched.albumYear;
    if (!m.discNumber)
        m.discNumber = enriched.discNumber;
    if (!m.discTotal)
        m.discTotal = enriched.discTotal;
    if (!m.trackNumber)
        m.trackNumber = enriched.trackNumber;
    if (!m.durationSeconds)
        m.durationSeconds = enriched.durationSeconds;
    // A blank reference counts as missing, as in trackHasMetadataGap; otherwise a track could be
    // reported as having a gap that this merge never fills.
    if (!saved.albumArtURL || saved.albumArtURL->trimmed().isEmpty())
        m.albumArtURL = enriched.albumArtURL;
    return m;
}

bool trackHasMetadataGap(const LocalTrack& t)
{
    // Disc numbers and duration are not tested: a track lacking only those has no gap, though
    // mergePolishedTrack fills them when it is given one.
    return isPlaceholderText(t.artist, QString::fromLatin1(kUnknownArtist))
        || isPlaceholderText(t.album, QString::fromLatin1(kUnknownAlbum))
        || !t.albumYear || !t.trackNumber
        || !t.albumArtURL || t.albumArtURL->trimmed().isEmpty();
}

} // namespace vireo
