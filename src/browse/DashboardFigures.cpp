/*
 * Counts albums and metadata gaps in one pass over the tracks, then totals the albums without
 * artwork from the map built on the way.
 */
#include "DashboardFigures.h"

#include "browse/BrowseGrouping.h"
#include "browse/Collation.h"

namespace vireo {

DashboardStats computeDashboardStats(const QList<LocalTrack>& tracks)
{
    // Artists and albums repeat: key and test each distinct text once.
    BrowseKeyCache keys;
    QHash<QString, bool> knownArtist;
    QHash<QString, bool> knownAlbum;
    // The memo is keyed by the text alone, so each placeholder needs its own map. Blank text and
    // the placeholder in another letter case or with spaces around it count as unknown.
    auto isKnown = [](QHash<QString, bool>& memo, const QString& text, const QString& placeholder) {
        auto it = memo.constFind(text);
        if (it == memo.constEnd()) {
            const QString trimmed = text.trimmed();
            it = memo.insert(text, !trimmed.isEmpty() && localizedCaseInsensitiveCompare(trimmed, placeholder) != 0);
        }
        return *it;
    };
    const QString unknownArtist = QLatin1String(kUnknownArtist);
    const QString unknownAlbum = QLatin1String(kUnknownAlbum);

    QHash<QString, bool> hasArtwork;
    qint64 incomplete = 0;
    QString key;
    for (const LocalTrack& t : tracks) {
        key = keys.artistKey(t.artist);
        key += QLatin1Char('|');
        key += keys.albumKey(t.album);
        auto it = hasArtwork.find(key);
        if (it == hasArtwork.end())
            it = hasArtwork.insert(key, false);
        // One track with an artwork URL is enough for the album, and later tracks cannot undo it.
        if (!*it && t.albumArtURL && !t.albumArtURL->trimmed().isEmpty())
            *it = true;
        const bool complete = isKnown(knownArtist, t.artist, unknownArtist) && isKnown(knownAlbum, t.album, unknownAlbum)
            && t.albumYear.has_value() && t.trackNumber.has_value();
        // A track lacking several fields is still counted once.
        if (!complete)
            ++incomplete;
    }
    DashboardStats stats;
    stats.albumCount = hasArtwork.size();
    for (const bool art : std::as_const(hasArtwork))
        stats.missingArtworkAlbumCount += art ? 0 : 1;
    stats.incompleteMetadataTrackCount = incomplete;
    return stats;
}

} // namespace vireo
