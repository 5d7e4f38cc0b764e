#include "library/pipeline/SavedEdits.h"
#include "library/pipeline/AlbumOrganization.h"
#include "library/pipeline/PipelineText.h"
#include "library/store/NameKeys.h"

namespace vireo {

using pipeline::localizedCaseInsensitiveCompare;
using pipeline::localizedCaseInsensitiveContains;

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
        keys.append(key);
        if (key.isEmpty())
            continue;
        Bucket& b = buckets[key];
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

bool prefersScannedIdentity(const LocalTrack& saved, const LocalTrack& scanned)
{
    const QString a = nameMatchKey(saved.artist);
    const QString b = nameMatchKey(saved.album);
    const QString c = nameMatchKey(scanned.artist);
    const QString d = nameMatchKey(scanned.album);
    if (a.isEmpty() || b.isEmpty() || c.isEmpty() || d.isEmpty())
        return false;
    if (c == a || b != d)
        return false;
    if (a == b || a == d)
        return true;
    return localizedCaseInsensitiveContains(saved.title, scanned.title)
        && localizedCaseInsensitiveCompare(saved.title, scanned.title) != 0
        && saved.title.contains(QStringLiteral(" - "));
}

QList<LocalTrack> mergeSavedEdits(const QList<LocalTrack>& scanned, const QList<LocalTrack>& saved)
{
    if (scanned.isEmpty() || saved.isEmpty())
        return scanned;
    QHash<QString, const LocalTrack*> byPath;
    byPath.reserve(saved.size());
    for (const LocalTrack& t : saved)
        byPath.insert(t.url, &t); // a repeated path keeps the later row
    QList<LocalTrack> out;
    out.reserve(scanned.size());
    for (const LocalTrack& s : scanned) {
        const auto found = byPath.constFind(s.url);
        if (found == byPath.cend()) {
            out.append(s);
            continue;
        }
        const LocalTrack& old = **found;
        LocalTrack m = s;
        if (!prefersScannedIdentity(old, s)) {
            m.title = old.title;
            m.artist = old.artist;
            m.album = old.album;
        }
        m.albumYear = old.albumYear;
        m.discNumber = old.discNumber ? old.discNumber : s.discNumber;
        m.discTotal = old.discTotal ? old.discTotal : s.discTotal;
        m.trackNumber = old.trackNumber;
        m.durationSeconds = old.durationSeconds ? old.durationSeconds : s.durationSeconds;
        m.albumArtURL = old.albumArtURL;
        out.append(std::move(m));
    }
    return out;
}

void albumIdentifier(QStringList& ids, const LocalTrack& track, QSet<QString>& seen)
{
    const QString id = albumIdentifier(track.artist, track.album, NameKeyVariant::Store);
    if (seen.contains(id))
        return;
    seen.insert(id);
    ids.append(id);
}

LocalTrack mergePolishedTrack(const LocalTrack& saved, const LocalTrack& enriched)
{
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
    if (!saved.albumArtURL || saved.albumArtURL->trimmed().isEmpty())
        m.albumArtURL = enriched.albumArtURL;
    return m;
}

bool trackHasMetadataGap(const LocalTrack& t)
{
    return isPlaceholderText(t.artist, QString::fromLatin1(kUnknownArtist))
        || isPlaceholderText(t.album, QString::fromLatin1(kUnknownAlbum))
        || !t.albumYear || !t.trackNumber
        || !t.albumArtURL || t.albumArtURL->trimmed().isEmpty();
}

} // namespace vireo
