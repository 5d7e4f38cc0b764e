/*
 * Turns a flat track list into artists, albums, disc sections and lettered sidebar sections, and
 * makes signatures that show whether a displayed result changed. Tracks are bucketed by normalized
 * artist key, then each bucket is split by album key and its albums are named, totalled and
 * sorted. The engine keeps such a grouping between updates and rebuilds only the artists whose
 * tracks changed, falling back to a full rebuild when that is not possible or not worthwhile. Its
 * groups, signatures and shares are parallel lists in artist order, so an insertion or removal
 * must touch all three and be followed by reindex. A BrowseKeyCache passed through these steps
 * avoids normalizing and collating the same names again.
 */
#include "BrowseGrouping.h"
#include "BrowseGroupingEngine.h"

#include "browse/Collation.h"
#include "platform/NameText.h"
#include "library/scan/LibraryOrder.h"
#include "library/store/NameKeys.h"
#include "platform/ReleaseOffThread.h"

#include <QCryptographicHash>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <map>
#include <numeric>

namespace vireo {

// ---- key cache ---------------------------------------------------------------------------

QString BrowseKeyCache::artistKey(const QString& name)
{
    // The key is returned by value, so it stays good when a later insert moves the table's entries
    // or clear empties it.
    auto it = m_artistKeys.constFind(name);
    if (it == m_artistKeys.constEnd())
        it = m_artistKeys.insert(name, normalizedArtistKey(name, NameKeyVariant::Browsing));
    return *it;
}

QString BrowseKeyCache::albumKey(const QString& name)
{
    auto it = m_albumKeys.constFind(name);
    if (it == m_albumKeys.constEnd())
        it = m_albumKeys.insert(name, normalizedAlbumKey(name, NameKeyVariant::Browsing));
    return *it;
}

// Sort keys are compared as plain bytes, which replaces a locale comparison for each pair when
// sorting.
QByteArray BrowseKeyCache::sortKey(const QString& text)
{
    auto it = m_sortKeys.constFind(text);
    if (it == m_sortKeys.constEnd())
        it = m_sortKeys.insert(text, localizedCaseInsensitiveSortKey(text));
    return *it;
}

// The limit applies to the three tables together, and passing it drops all of them. With a limit
// of 100, sizes 40, 30 and 30 stay, while 40, 30 and 31 are cleared.
void BrowseKeyCache::trimIfLarge(qsizetype maxEntries)
{
    if (m_artistKeys.size() + m_albumKeys.size() + m_sortKeys.size() > maxEntries)
        clear();
}

void BrowseKeyCache::clear()
{
    m_artistKeys.clear();
    m_albumKeys.clear();
    m_sortKeys.clear();
}

// ---- search ------------------------------------------------------------------------------

QList<LocalTrack> filterTracksBySearch(const QList<LocalTrack>& tracks, const QString& searchText)
{
    // A blank search returns the list itself, which still shares its storage with the input.
    const QString q = searchText.trimmed();
    if (q.isEmpty())
        return tracks;
    QList<LocalTrack> out;
    // Matches keep their input order, so a list in library order is still in that order after
    // filtering.
    for (const LocalTrack& t : tracks) {
        if (localizedCaseInsensitiveContains(t.artist, q) || localizedCaseInsensitiveContains(t.album, q)
            || localizedCaseInsensitiveContains(t.title, q))
            out.append(t);
    }
    return out;
}

// ---- display names and albums ---------------------------------------------------------------

namespace {

// Winner among counted names: highest count, then locale order, then code-point order.
bool beatsName(const QString& a, int countA, const QString& b, int countB)
{
    if (countA != countB)
        return countA > countB;
    if (const int c = localizedCaseInsensitiveCompare(a, b))
        return c < 0;
    // Names that differ only in case reach this line: with equal counts "ABBA" beats "Abba",
    // because 'B' comes before 'b'. The full ordering makes the winner independent of the hash's
    // iteration order.
    return a < b;
}

// Picks the text to show for a group of spellings. Names are read through a callback taking 0 to
// count - 1, so callers need not build a list. For " Abba", "ABBA" and "Abba" the trimmed counts
// are 2 and 1, giving "Abba".
template <typename GetName>
QString preferredName(qsizetype count, GetName name)
{
    // Common case: every track carries the same text.
    bool allSame = true;
    for (qsizetype i = 1; i < count && allSame; ++i)
        allSame = name(i) == name(0);
    // The count is tested first because an empty range leaves allSame true and has no name(0) to
    // read.
    if (count > 0 && allSame) {
        const QString trimmed = name(0).trimmed();
        return trimmed.isEmpty() ? QStringLiteral("Unknown") : trimmed;
    }
    QHash<QString, int> counts;
    for (qsizetype i = 0; i < count; ++i) {
        // Blank names get no vote, so one real name wins over many empty ones.
        const QString trimmed = name(i).trimmed();
        if (!trimmed.isEmpty())
            ++counts[trimmed];
    }
    if (counts.isEmpty())
        return QStringLiteral("Unknown");
    QString best;
    int bestCount = 0;
    for (auto it = counts.constBegin(); it != counts.constEnd(); ++it) {
        if (bestCount == 0 || beatsName(it.key(), it.value(), best, bestCount)) {
            best = it.key();
            bestCount = it.value();
        }
    }
    return best;
}

// Checked through precomputed order keys: comparing tracks pair by pair would collate and
// infer disc numbers again for every pair.
bool isListInLibraryOrder(const QList<LocalTrack>& tracks)
{
    if (tracks.size() < 2)
        return true;
    const std::vector<LibraryOrderKey> keys = libraryOrderKeys(tracks);
    for (size_t i = 1; i < keys.size(); ++i) {
        // The later key is passed first: the list is out of order only if a track belongs before
        // its predecessor.
        if (isKeyInLibraryOrder(keys[i], keys[i - 1]))
            return false;
    }
    return true;
}

void sortIntoLibraryOrder(QList<LocalTrack>& tracks)
{
    // Tracks usually arrive in library order already; checking is cheaper than sorting.
    if (!isListInLibraryOrder(tracks))
        sortTracksInLibraryOrder(tracks);
}

// Declared here because buildArtistGroup calls it ahead of its body. The unnamed namespace further
// down is the same one, so both declarations mean one function.
AlbumGroup makeAlbumGroupFromTracks(const QString& albumKey, QList<LocalTrack> tracks, bool knownInLibraryOrder);

// The values an album is ordered by, computed once per album: its title without a leading "the",
// its full title, and its key as the last resort.
struct AlbumOrderKeys {
    QByteArray sortName;
    QByteArray name;
    QString key;
};

// "The Wall" and "Wall" share the sort name "Wall", so the full titles decide and "The Wall" comes
// first. Titles equal in both give false in either direction, which leaves the decision to the
// caller.
bool albumKeysBefore(const AlbumOrderKeys& a, const AlbumOrderKeys& b)
{
    if (const int c = a.sortName.compare(b.sortName))
        return c < 0;
    if (const int c = a.name.compare(b.name))
        return c < 0;
    return false;
}

// Stable sort of albums by compareAlbumNames, the album key breaking remaining ties.
void sortAlbums(QList<AlbumGroup>& albums, BrowseKeyCache& cache)
{
    if (albums.size() < 2)
        return;
    std::vector<AlbumOrderKeys> keys;
    keys.reserve(albums.size());
    for (const AlbumGroup& a : albums)
        keys.push_back({cache.sortKey(artistSortKey(a.album)), cache.sortKey(a.album), a.key});
    std::vector<qsizetype> order(albums.size());
    std::iota(order.begin(), order.end(), 0);
    // Positions are sorted instead of the albums, so the precomputed keys stay lined up with the
    // albums they came from.
    std::stable_sort(order.begin(), order.end(), [&](qsizetype x, qsizetype y) {
        if (albumKeysBefore(keys[x], keys[y]))
            return true;
        if (albumKeysBefore(keys[y], keys[x]))
            return false;
        return keys[x].key < keys[y].key;
    });
    QList<AlbumGroup> sorted;
    sorted.reserve(albums.size());
    // Each position occurs once in the order, so an album can be moved out without being needed
    // again.
    for (qsizetype i : order)
        sorted.append(std::move(albums[i]));
    albums = std::move(sorted);
}


// One artist group from the tracks at the given positions (in their given order).
// With inputInLibraryOrder, every album's tracks (a subsequence) are in library order too.
ArtistGroup buildArtistGroup(const QString& artistKey, const QList<LocalTrack>& tracks,
                             const QList<qsizetype>& members, BrowseKeyCache& cache, bool inputInLibraryOrder)
{
    ArtistGroup group;
    group.key = artistKey;
    // The artist's name is chosen over all of its tracks, whichever album they belong to.
    group.artist = preferredName(members.size(), [&](qsizetype i) -> const QString& {
        return tracks.at(members[i]).artist;
    });
    // Maps an album key to its place in albumKeys, in first-seen order. Tracks from albums A, B
    // and A give albumAt 0, 1, 0 and albumSizes 2, 1. The first pass only counts, so the second
    // can fill lists already reserved at their final size.
    QHash<QString, qsizetype> albumOf;
    QList<QString> albumKeys;
    QList<qsizetype> albumAt; // each member's album
    albumAt.reserve(members.size());
    QList<qsizetype> albumSizes;
    for (qsizetype index : members) {
        const QString& key = cache.albumKey(tracks.at(index).album);
        auto it = albumOf.constFind(key);
        if (it == albumOf.constEnd()) {
            it = albumOf.insert(key, albumKeys.size());
            albumKeys.append(key);
            albumSizes.append(0);
        }
        albumAt.append(*it);
        ++albumSizes[*it];
    }
    // Each album's list made at its size: grown track by track they held half as much again
    // (about 1.4 MiB at 10,000 tracks, for as long as the library is shown).
    QList<QList<LocalTrack>> albumTracks(albumKeys.size());
    for (qsizetype a = 0; a < albumKeys.size(); ++a)
        albumTracks[a].reserve(albumSizes[a]);
    for (qsizetype m = 0; m < members.size(); ++m)
        albumTracks[albumAt[m]].append(tracks.at(members[m]));
    group.albums.reserve(albumKeys.size());
    for (qsizetype a = 0; a < albumKeys.size(); ++a)
        group.albums.append(makeAlbumGroupFromTracks(albumKeys[a], std::move(albumTracks[a]), inputInLibraryOrder));
    sortAlbums(group.albums, cache);
    return group;
}

} // namespace

QString preferredDisplayName(const QStringList& names)
{
    return preferredName(names.size(), [&](qsizetype i) -> const QString& { return names.at(i); });
}

// A key that is not in the hash yields an empty album named "Unknown", without year or duration.
AlbumGroup makeAlbumGroup(const QString& albumKey, const QHash<QString, QList<LocalTrack>>& tracksByAlbumKey)
{
    return makeAlbumGroup(albumKey, tracksByAlbumKey.value(albumKey));
}

// Nothing is known about the order of these tracks, so it is checked and sorted if needed.
AlbumGroup makeAlbumGroup(const QString& albumKey, QList<LocalTrack> tracks)
{
    return makeAlbumGroupFromTracks(albumKey, std::move(tracks), false);
}

namespace {
AlbumGroup makeAlbumGroupFromTracks(const QString& albumKey, QList<LocalTrack> tracks, bool knownInLibraryOrder)
{
    if (!knownInLibraryOrder)
        sortIntoLibraryOrder(tracks);
    AlbumGroup album;
    album.key = albumKey;
    album.album = preferredName(tracks.size(), [&](qsizetype i) -> const QString& { return tracks.at(i).album; });
    qint64 duration = 0;
    for (const LocalTrack& t : tracks) {
        // The latest year among the tracks wins: 1999, none and 2004 give 2004. Without any year
        // the album's stays unset.
        if (t.albumYear && (!album.albumYear || *t.albumYear > *album.albumYear))
            album.albumYear = t.albumYear;
        if (t.durationSeconds)
            duration += *t.durationSeconds;
    }
    // Tracks without a length add nothing, so 200, none and 180 give 380. A sum of zero leaves the
    // total unset, which keeps "unknown" apart from a real length.
    if (duration >= 1)
        album.totalDurationSeconds = duration;
    // Moved last, because the name, year and duration above are read from this list.
    album.tracks = std::move(tracks);
    return album;
}
} // namespace

// Must agree with albumKeysBefore: makeAllArtistsGroup uses this comparison to check albums that
// sortAlbums has ordered, and a difference would make it sort them again.
bool compareAlbumNames(const AlbumGroup& a, const AlbumGroup& b)
{
    if (const int c = localizedCaseInsensitiveCompare(artistSortKey(a.album), artistSortKey(b.album)))
        return c < 0;
    return localizedCaseInsensitiveCompare(a.album, b.album) < 0;
}

// Drops a leading "the " in any case, so "The Wall" sorts as "Wall". "Theatre" keeps its start
// because no space follows the article.
QString artistSortKey(const QString& text)
{
    const QString trimmed = text.trimmed();
    // Fewer than five characters cannot hold the article, its space and a further character, so a
    // name such as "The" stays whole instead of becoming empty.
    if (trimmed.size() < 5)
        return trimmed;
    if (trimmed.left(4).toLower() == QLatin1String("the "))
        return trimmed.mid(4);
    return trimmed;
}

// ---- grouping ----------------------------------------------------------------------------

QList<ArtistGroup> groupTracksForBrowser(const QList<LocalTrack>& input, const QString& searchText,
                                         BrowseKeyCache* sharedCache)
{
    // Without a shared cache, a local one still saves repeated work within this call.
    BrowseKeyCache localCache;
    BrowseKeyCache& cache = sharedCache ? *sharedCache : localCache;
    const QList<LocalTrack> tracks = filterTracksBySearch(input, searchText);
    // One check of the filtered list serves every album, since an album's tracks are taken from it
    // in the same order.
    const bool inputSorted = isListInLibraryOrder(tracks);

    // Artist buckets in first-seen order, so nothing depends on hash iteration.
    QHash<QString, qsizetype> bucketOf;
    QList<QString> bucketKeys;
    QList<QList<qsizetype>> buckets;
    for (qsizetype i = 0; i < tracks.size(); ++i) {
        const QString& key = cache.artistKey(tracks.at(i).artist);
        auto it = bucketOf.constFind(key);
        if (it == bucketOf.constEnd()) {
            it = bucketOf.insert(key, buckets.size());
            bucketKeys.append(key);
            buckets.append(QList<qsizetype>());
        }
        // Buckets hold positions in the filtered list, so no track is copied until its album list
        // is built.
        buckets[*it].append(i);
    }

    std::vector<qsizetype> order(buckets.size());
    std::iota(order.begin(), order.end(), 0);
    std::vector<QByteArray> sortKeys;
    sortKeys.reserve(buckets.size());
    for (const QString& key : bucketKeys)
        sortKeys.push_back(cache.sortKey(key));
    // Bucket keys are unique, so the comparison on the last line settles each tie and a stable
    // sort is not needed.
    std::sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) {
        if (const int c = sortKeys[a].compare(sortKeys[b]))
            return c < 0;
        return bucketKeys[a] < bucketKeys[b];
    });

    QList<ArtistGroup> groups;
    groups.reserve(buckets.size());
    for (qsizetype b : order)
        groups.append(buildArtistGroup(bucketKeys[b], tracks, buckets[b], cache, inputSorted));
    return groups;
}

// Flattens a grouping into one artist holding all the albums. Artists are taken in order of their
// display names, not of the normalized keys that order the groups, and equal names keep their
// given order.
ArtistGroup makeAllArtistsGroup(const QList<ArtistGroup>& groups)
{
    BrowseKeyCache cache;
    std::vector<qsizetype> order(groups.size());
    std::iota(order.begin(), order.end(), 0);
    std::vector<QByteArray> names;
    names.reserve(groups.size());
    for (const ArtistGroup& g : groups)
        names.push_back(cache.sortKey(g.artist));
    std::stable_sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) { return names[a] < names[b]; });

    ArtistGroup all;
    all.key = QLatin1String(kAllArtistsKey);
    all.artist = QStringLiteral("All");
    for (qsizetype g : order) {
        const ArtistGroup& group = groups.at(g);
        QList<AlbumGroup> albums = group.albums;
        // Albums of a grouping are already in album order; only foreign input needs sorting.
        if (!std::is_sorted(albums.cbegin(), albums.cend(), compareAlbumNames))
            std::stable_sort(albums.begin(), albums.end(), compareAlbumNames);
        for (const AlbumGroup& album : albums) {
            AlbumGroup entry = album;
            // Two artists can have albums with the same key, so the artist key is put in front:
            // "abba" and "gold" give "abba|gold".
            entry.key = group.key + QLatin1Char('|') + album.key;
            entry.album = nameLine({group.artist, album.album});
            all.albums.append(std::move(entry));
        }
    }
    return all;
}

// ---- disc sections -----------------------------------------------------------------------

namespace {
// The track's own disc number comes first, then one inferred from its folder; a track with neither
// counts as disc 1.
qint64 discValue(const LocalTrack& t)
{
    if (t.discNumber)
        return *t.discNumber;
    return inferredDiscNumber(t.folder).value_or(1);
}
} // namespace

// A disc missing from the hash gives a section with a header and no tracks.
TrackDiscSection makeTrackDiscSection(qint64 discNumber, const QHash<qint64, QList<LocalTrack>>& tracksByDisc)
{
    TrackDiscSection section;
    section.id = QStringLiteral("disc-") + QString::number(discNumber);
    section.title = QStringLiteral("Disc ") + QString::number(discNumber);
    section.shouldShowHeader = true;
    section.tracks = tracksByDisc.value(discNumber);
    sortIntoLibraryOrder(section.tracks);
    return section;
}

QList<TrackDiscSection> trackDiscSections(const QList<LocalTrack>& tracks)
{
    // The map keeps discs in ascending order, which becomes the order of the sections.
    std::map<qint64, QList<LocalTrack>> byDisc;
    for (const LocalTrack& t : tracks)
        byDisc[discValue(t)].append(t);
    // No tracks, or a sole disc numbered 1 or less, gives one section without a header and with
    // the tracks in their given order. A sole disc 2 does get its header, and discs 1, 1 and 2
    // give two sections.
    if (byDisc.size() <= 1 && (byDisc.empty() || byDisc.begin()->first <= 1))
        return {TrackDiscSection{QStringLiteral("single"), QString(), false, tracks}};
    QHash<qint64, QList<LocalTrack>> map;
    for (auto& [disc, list] : byDisc)
        map.insert(disc, list);
    QList<TrackDiscSection> sections;
    for (const auto& entry : byDisc)
        sections.append(makeTrackDiscSection(entry.first, map));
    return sections;
}

// ---- sidebar -----------------------------------------------------------------------------

namespace {
QString sectionLetterOfKey(const QString& key)
{
    const QString trimmed = key.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("#");
    // The first user-perceived character: a letter with a combining mark the key kept is not
    // a plain A-Z letter.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, trimmed);
    // The finder returns -1 when it has no further boundary, so at least one character is taken.
    const qsizetype width = qMax<qsizetype>(1, graphemes.toNextBoundary());
    const QString upper = trimmed.left(width).toUpper();
    // The length is tested after upper-casing because that can lengthen the text: "ß" becomes "SS"
    // and goes under "#". Digits and letters beyond A to Z go there too.
    if (upper.size() == 1 && upper.at(0) >= QLatin1Char('A') && upper.at(0) <= QLatin1Char('Z'))
        return upper;
    return QStringLiteral("#");
}
} // namespace

// Takes the letter from the normalized key, as buildArtistSidebarSections does, so both place a
// name under the same letter.
QString artistSectionLetter(const QString& artistName)
{
    return sectionLetterOfKey(normalizedArtistKey(artistName, NameKeyVariant::Browsing));
}

QList<ArtistSidebarSection> buildArtistSidebarSections(const QList<ArtistGroup>& groups, BrowseKeyCache* sharedCache)
{
    BrowseKeyCache localCache;
    BrowseKeyCache& cache = sharedCache ? *sharedCache : localCache;
    // Holds a group's position and its sort keys, so sorting moves these small records and not
    // whole groups.
    struct Entry {
        qsizetype index;
        QByteArray keySort;
        QByteArray nameSort;
    };
    std::map<QString, std::vector<Entry>> byLetter; // code-point order: "#" before "A"
    for (qsizetype i = 0; i < groups.size(); ++i) {
        const QString& name = groups.at(i).artist;
        // The key is made from the displayed name, so an artist's letter matches what the row
        // shows.
        const QString& key = cache.artistKey(name);
        byLetter[sectionLetterOfKey(key)].push_back({i, cache.sortKey(key), cache.sortKey(name)});
    }
    QList<ArtistSidebarSection> sections;
    // A letter enters the map with its first artist, so no section is empty.
    for (auto& [letter, entries] : byLetter) {
        // Artists are ordered by key, then by displayed name; those equal in both keep the order
        // of the input groups.
        std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            if (const int c = a.keySort.compare(b.keySort))
                return c < 0;
            return a.nameSort < b.nameSort;
        });
        ArtistSidebarSection section;
        section.letter = letter;
        section.artists.reserve(qsizetype(entries.size()));
        for (const Entry& e : entries)
            section.artists.append(groups.at(e.index));
        sections.append(std::move(section));
    }
    return sections;
}

// ---- signatures --------------------------------------------------------------------------

namespace {
// Separators inside a field are escaped so that no two different inputs give one text.
void appendField(QString& out, const QString& field)
{
    // Most fields contain none of the four special characters and are then appended in one piece.
    const bool plain = std::none_of(field.cbegin(), field.cend(), [](QChar c) {
        return c == QLatin1Char('\\') || c == QLatin1Char(':') || c == QLatin1Char(',') || c == QLatin1Char('|');
    });
    if (plain) {
        out.append(field);
        return;
    }
    // Without escaping, the fields "a:b" and "c" would join to the same text as "a" and "b:c". The
    // escape character is escaped as well, so a field that already holds one stays distinct.
    for (const QChar c : field) {
        if (c == QLatin1Char('\\') || c == QLatin1Char(':') || c == QLatin1Char(',') || c == QLatin1Char('|'))
            out.append(QLatin1Char('\\'));
        out.append(c);
    }
}

// A missing number becomes empty text, which differs from the "0" of a number that is zero.
QString optionalNumber(const std::optional<qint64>& n)
{
    return n ? QString::number(*n) : QString();
}
} // namespace

// A track with url "u", title "T", track number 3, no disc, 200 seconds and no picture gives
// "u:T:3::200:". Artist and album texts are not included; group signatures carry the names chosen
// from them.
QString trackSignature(const LocalTrack& track)
{
    QString out;
    out.reserve(track.url.size() + track.title.size() + 8);
    appendField(out, track.url);
    out.append(QLatin1Char(':'));
    appendField(out, track.title);
    out.append(QLatin1Char(':'));
    out.append(optionalNumber(track.trackNumber));
    // What the pages draw from a track besides its title: without these an edited picture,
    // disc or length would stay on screen as it was.
    out.append(QLatin1Char(':'));
    out.append(optionalNumber(track.discNumber));
    out.append(QLatin1Char(':'));
    out.append(optionalNumber(track.durationSeconds));
    out.append(QLatin1Char(':'));
    if (track.albumArtURL)
        appendField(out, *track.albumArtURL);
    return out;
}

QString albumGroupSignature(const AlbumGroup& album)
{
    QString out;
    appendField(out, album.key);
    out.append(QLatin1Char(':'));
    appendField(out, album.album);
    out.append(QLatin1Char(':'));
    out.append(optionalNumber(album.albumYear));
    out.append(QLatin1Char(':'));
    // A bare "|" separates tracks, because one inside a url, title or picture address is escaped.
    for (qsizetype i = 0; i < album.tracks.size(); ++i) {
        if (i)
            out.append(QLatin1Char('|'));
        out.append(trackSignature(album.tracks.at(i)));
    }
    return out;
}

// Gives one text per artist in group order, so two results can be compared artist by artist.
QStringList artistGroupSignature(const QList<ArtistGroup>& groups)
{
    QStringList out;
    out.reserve(groups.size());
    for (const ArtistGroup& g : groups) {
        QString text;
        appendField(text, g.key);
        text.append(QLatin1Char(':'));
        appendField(text, g.artist);
        text.append(QLatin1Char(':'));
        for (qsizetype i = 0; i < g.albums.size(); ++i) {
            if (i)
                text.append(QLatin1Char(','));
            text.append(albumGroupSignature(g.albums.at(i)));
        }
        out.append(text);
    }
    return out;
}

QStringList sidebarSectionsSignature(const QList<ArtistSidebarSection>& sections)
{
    QStringList out;
    out.reserve(sections.size());
    for (const ArtistSidebarSection& s : sections) {
        QString text = s.letter + QLatin1Char(':');
        for (qsizetype i = 0; i < s.artists.size(); ++i) {
            const ArtistGroup& artist = s.artists.at(i);
            if (i)
                text.append(QLatin1Char(','));
            appendField(text, artist.key);
            // A row shows the name and its first album's picture, so a change of either shows.
            text.append(QLatin1Char(':'));
            appendField(text, artist.artist);
            for (const AlbumGroup& album : artist.albums) {
                // Each track adds a separator even without a picture, so a picture moving from one
                // track to another changes the text.
                for (const LocalTrack& track : album.tracks) {
                    text.append(QLatin1Char(':'));
                    if (track.albumArtURL)
                        appendField(text, *track.albumArtURL);
                }
                // Ends after the first album; written as a loop, this also copes with an artist
                // that has none.
                break;
            }
        }
        out.append(text);
    }
    return out;
}

// ---- incremental grouping ------------------------------------------------------------------

namespace {
// Reduces an album's track signatures to one SHA-256 digest, so the kept signatures take 32 bytes
// per album however many tracks it has.
QByteArray joinedTrackSignatures(const QList<LocalTrack>& tracks)
{
    QCryptographicHash digest(QCryptographicHash::Sha256);
    for (qsizetype i = 0; i < tracks.size(); ++i) {
        // The length is given because the literal contains a zero byte. The two bytes are "|" in
        // little-endian UTF-16, the same form as the text around them on such machines.
        if (i)
            digest.addData(QByteArrayView("|\0", 2));
        const QString text = trackSignature(tracks.at(i));
        digest.addData(QByteArrayView(reinterpret_cast<const char*>(text.constData()), text.size() * qsizetype(sizeof(QChar))));
    }
    return digest.result();
}

// A republished list mostly holds copies of the same values, whose texts share storage:
// comparing storage first skips the character comparisons.
bool sameText(const QString& a, const QString& b)
{
    // True proves the texts equal, but false proves nothing: equal texts may lie in separate
    // storage, and update then falls back to a full comparison.
    return a.size() == b.size() && a.constData() == b.constData();
}

// True makes update skip the full comparison, so a field added to LocalTrack must be added here
// too, or a change in it alone could go unnoticed.
bool sharesAllFields(const LocalTrack& a, const LocalTrack& b)
{
    return sameText(a.url, b.url) && sameText(a.title, b.title) && sameText(a.artist, b.artist)
        && sameText(a.album, b.album) && sameText(a.folder, b.folder) && sameText(a.fileExtension, b.fileExtension)
        && a.albumYear == b.albumYear && a.discNumber == b.discNumber && a.discTotal == b.discTotal
        && a.trackNumber == b.trackNumber && a.fileSize == b.fileSize && a.durationSeconds == b.durationSeconds
        && a.albumArtURL.has_value() == b.albumArtURL.has_value()
        && (!a.albumArtURL || sameText(*a.albumArtURL, *b.albumArtURL));
}

// The names and year are kept as they are, while the tracks are represented by their digest.
// Albums keep the group's order, which makeShare relies on when it pairs them by position.
ArtistSignatureParts signatureOf(const ArtistGroup& group)
{
    ArtistSignatureParts parts{group.key, group.artist, {}};
    parts.albums.reserve(group.albums.size());
    for (const AlbumGroup& a : group.albums)
        parts.albums.append({a.key, a.album, a.albumYear, joinedTrackSignatures(a.tracks)});
    return parts;
}
} // namespace

GroupingSignature groupingSignature(const QList<ArtistGroup>& groups)
{
    GroupingSignature out;
    out.reserve(groups.size());
    for (const ArtistGroup& g : groups)
        out.append(signatureOf(g));
    return out;
}

// The cache is kept as a plain pointer and used without a null check, so it must exist and outlive
// the engine.
BrowseGroupingEngine::BrowseGroupingEngine(BrowseKeyCache* cache)
    : m_cache(cache)
{
}

// Only lowers the flag: the present groups stay in place until the next update, which then
// regroups everything even if the tracks are the same.
void BrowseGroupingEngine::invalidate()
{
    m_valid = false;
}

// An insertion or removal shifts the groups after it, so the positions are recorded afresh.
// Replacing a group in place needs no call.
void BrowseGroupingEngine::reindex()
{
    m_indexOfKey.clear();
    m_indexOfKey.reserve(m_groups.size());
    for (qsizetype i = 0; i < m_groups.size(); ++i)
        m_indexOfKey.insert(m_groups.at(i).key, i);
}

void BrowseGroupingEngine::replaceTracks(const QList<LocalTrack>& tracks)
{
    // Freeing a whole library of records is slow; let a worker drop the last reference.
    QList<LocalTrack> previous = std::exchange(m_tracks, tracks);
    // A list still shared elsewhere only loses a reference here, which is cheap. Sole ownership of
    // more than 1000 tracks is what makes handing it to a worker worthwhile.
    if (previous.isDetached() && previous.size() > 1000)
        releaseOffThread(std::move(previous));
}

// Prepares one artist's part of the "All" group. It reads the group and its signature at the given
// index, so both must be in their final place before this is called.
BrowseGroupingEngine::AllArtistsShare BrowseGroupingEngine::makeShare(qsizetype groupIndex) const
{
    const ArtistGroup& group = m_groups.at(groupIndex);
    const ArtistSignatureParts& parts = m_signature.at(groupIndex);
    AllArtistsShare share;
    share.nameKey = m_cache->sortKey(group.artist);
    share.albums.reserve(group.albums.size());
    share.signatures.reserve(group.albums.size());
    for (qsizetype a = 0; a < group.albums.size(); ++a) {
        AlbumGroup entry = group.albums.at(a);
        entry.key = group.key + QLatin1Char('|') + entry.key;
        entry.album = nameLine({group.artist, entry.album});
        // The tracks are the same as in the artist's own album, so their digest is reused; only
        // the key and title differ.
        share.signatures.append({entry.key, entry.album, entry.albumYear, parts.albums.at(a).tracks});
        share.albums.append(std::move(entry));
    }
    return share;
}

// Regroups from nothing and refills each table the incremental path depends on. Groups, signatures
// and shares are appended together, so one index serves all three.
void BrowseGroupingEngine::rebuildAll(const QList<LocalTrack>& tracks)
{
    replaceTracks(tracks);
    m_artistKeyAt.clear();
    m_artistKeyAt.reserve(tracks.size());
    m_positions.clear();
    for (qsizetype i = 0; i < tracks.size(); ++i) {
        const QString& key = m_cache->artistKey(tracks.at(i).artist);
        m_artistKeyAt.append(key);
        // Positions are appended in ascending order, which update relies on when it inserts one by
        // binary search.
        m_positions[key].append(i);
    }
    QList<QString> keys = m_positions.keys();
    // The hash gives its keys in no fixed order. Sorting by sort key and then by the key itself
    // matches groupTracksForBrowser, and rebuildArtist searches by the same rule.
    std::sort(keys.begin(), keys.end(), [&](const QString& a, const QString& b) {
        if (const int c = m_cache->sortKey(a).compare(m_cache->sortKey(b)))
            return c < 0;
        return a < b;
    });
    const bool inputSorted = isListInLibraryOrder(m_tracks);
    m_groups.clear();
    m_groups.reserve(keys.size());
    m_signature.clear();
    m_signature.reserve(keys.size());
    m_shares.clear();
    m_shares.reserve(keys.size());
    for (const QString& key : keys) {
        m_groups.append(buildArtistGroup(key, m_tracks, m_positions.value(key), *m_cache, inputSorted));
        m_signature.append(signatureOf(m_groups.last()));
        m_shares.append(makeShare(m_groups.size() - 1));
    }
    reindex();
    m_valid = true;
}

// Brings one artist up to date after m_positions has changed: without tracks it is removed, an
// existing one is replaced in place, and a new one is inserted in order.
void BrowseGroupingEngine::rebuildArtist(const QString& key)
{
    const auto existing = m_indexOfKey.constFind(key);
    const QList<qsizetype> positions = m_positions.value(key);
    if (positions.isEmpty()) {
        m_positions.remove(key);
        if (existing != m_indexOfKey.constEnd()) {
            // The iterator stays good through the three removals because the index table is not
            // touched until reindex.
            m_groups.removeAt(*existing);
            m_signature.removeAt(*existing);
            m_shares.removeAt(*existing);
            reindex();
        }
        return;
    }
    // Whether the new list is in library order is not known here, so each of this artist's albums
    // is checked.
    ArtistGroup group = buildArtistGroup(key, m_tracks, positions, *m_cache, false);
    ArtistSignatureParts parts = signatureOf(group);
    if (existing != m_indexOfKey.constEnd()) {
        m_groups[*existing] = std::move(group);
        m_signature[*existing] = std::move(parts);
        // Made after the two lines above, because it reads the new group and signature. The key is
        // unchanged, so the artist keeps its place.
        m_shares[*existing] = makeShare(*existing);
        return;
    }
    const QByteArray& sortKey = m_cache->sortKey(key);
    // Finds the first group that does not sort before the new key. With "abba", "blur" and
    // "queen", adding "cream" tries index 1 and moves lo to 2, then tries 2 and moves hi to 2, so
    // it goes in before "queen".
    qsizetype lo = 0, hi = m_groups.size();
    while (lo < hi) {
        const qsizetype mid = (lo + hi) / 2;
        const QString& other = m_groups.at(mid).key;
        const int c = m_cache->sortKey(other).compare(sortKey);
        if (c < 0 || (c == 0 && other < key))
            lo = mid + 1;
        else
            hi = mid;
    }
    m_groups.insert(lo, std::move(group));
    m_signature.insert(lo, std::move(parts));
    // Inserted last, since makeShare reads the group and signature already placed at lo.
    m_shares.insert(lo, makeShare(lo));
    reindex();
}

// Old and new tracks are compared by position, so a different count means a full rebuild, as does
// an invalid or empty state.
void BrowseGroupingEngine::update(const QList<LocalTrack>& tracks)
{
    m_lastIncremental = false;
    if (!m_valid || tracks.size() != m_tracks.size() || tracks.isEmpty()) {
        rebuildAll(tracks);
        return;
    }
    // Beyond this many changed positions a fresh grouping is as cheap as patching.
    const qsizetype limit = qMax<qsizetype>(16, tracks.size() / 16);
    QList<qsizetype> changed;
    // Equal storage means an identical list, and the comparison is skipped entirely.
    if (tracks.constData() != m_tracks.constData()) {
        for (qsizetype i = 0; i < tracks.size(); ++i) {
            if (sharesAllFields(tracks.at(i), m_tracks.at(i)) || tracks.at(i) == m_tracks.at(i))
                continue;
            changed.append(i);
            // For 10,000 tracks the limit is 625, so the 626th difference starts a full rebuild;
            // for 100 tracks the floor of 16 applies.
            if (changed.size() > limit) {
                rebuildAll(tracks);
                return;
            }
        }
    }
    // The old list is needed for the comparison above, so it is replaced only now. This happens
    // even without a change, so the next update can match the new list's storage.
    replaceTracks(tracks);
    m_lastIncremental = true;
    if (changed.isEmpty())
        return;
    QList<QString> affected;
    for (qsizetype i : changed) {
        const QString oldKey = m_artistKeyAt.at(i);
        const QString& newKey = m_cache->artistKey(tracks.at(i).artist);
        // The artist that lost the track and the one that gained it both need rebuilding. An edit
        // that keeps the artist adds the same key twice, and the duplicates are removed below.
        affected << oldKey << newKey;
        if (oldKey != newKey) {
            m_positions[oldKey].removeOne(i);
            QList<qsizetype>& list = m_positions[newKey];
            // Keeps positions ascending, so albums are built from tracks in list order: adding 5
            // to 2 and 9 gives 2, 5, 9.
            list.insert(std::lower_bound(list.begin(), list.end(), i) - list.begin(), i);
            m_artistKeyAt[i] = newKey;
        }
    }
    std::sort(affected.begin(), affected.end());
    affected.erase(std::unique(affected.begin(), affected.end()), affected.end());
    // Runs after all the moves, so each artist is rebuilt once from its complete positions.
    for (const QString& key : affected)
        rebuildArtist(key);
}

// Joins the prepared shares into the "All" group, ordered by display name as in
// makeAllArtistsGroup but without making keys or titles again.
ArtistGroup BrowseGroupingEngine::allArtistsGroup(GroupingSignature* signatureOut) const
{
    std::vector<qsizetype> order(m_shares.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](qsizetype a, qsizetype b) { return m_shares.at(a).nameKey < m_shares.at(b).nameKey; });
    ArtistGroup all;
    all.key = QLatin1String(kAllArtistsKey);
    all.artist = QStringLiteral("All");
    ArtistSignatureParts parts{all.key, all.artist, {}};
    for (qsizetype g : order) {
        all.albums += m_shares.at(g).albums;
        // Signatures are joined in the same order as the albums, so entry n describes album n. A
        // null signatureOut skips this work.
        if (signatureOut)
            parts.albums += m_shares.at(g).signatures;
    }
    if (signatureOut)
        *signatureOut = GroupingSignature{parts};
    return all;
}

} // namespace vireo
