/*
 * Sorts tracks into album groups by folded names and lets each group vote on the values its tracks
 * should share. Gaps are filled within groups of the same folder and reduced title; album names
 * and artwork are unified within groups of the same artist and reduced title. Each step counts
 * values in a CountMap, picks a winner and writes it into a copy, so the caller's list stays
 * unchanged. The steps must run in order, because a filled-in artist changes the key that the
 * later steps group by.
 */
#include "library/pipeline/AlbumOrganization.h"
#include "library/pipeline/PipelineText.h"
#include "library/scan/LibraryOrder.h"

#include <QHash>
#include <QRegularExpression>
#include <algorithm>

namespace vireo {

using pipeline::foldCaseAndDiacritics;
using pipeline::localizedCaseInsensitiveCompare;

namespace {

// One compiled set per thread: organisation runs on worker threads while the GUI thread may
// compute the same keys.
const QRegularExpression& whitespaceRun()
{
    thread_local const QRegularExpression re(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

const QList<QRegularExpression>& albumSuffixPatterns()
{
    // The patterns run in list order on an already folded title. Bracketed groups must close the
    // title, and variant groups go before edition groups: "harbor lights (deluxe) (live)" first
    // loses "(live)", which puts "(deluxe)" at the end for the third pattern. The unbracketed
    // patterns need white space in front, so a title that begins with "live" is not cut there.
    thread_local const QList<QRegularExpression> patterns = [] {
        const auto options = QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption;
        const char* sources[] = {
            R"(\s*\((?:[^\)]*?(?:demo|demos|session|sessions|outtake|outtakes|live|bootleg)[^\)]*)\)$)",
            R"(\s*\[(?:[^\]]*?(?:demo|demos|session|sessions|outtake|outtakes|live|bootleg)[^\]]*)\]$)",
            R"(\s*\((?:\d{4}\s+)?(?:deluxe|expanded|special|collector'?s|anniversary|remaster(?:ed)?|version|edition|cd|disc\s*\d+)[^\)]*\)$)",
            R"(\s*\[(?:\d{4}\s+)?(?:deluxe|expanded|special|collector'?s|anniversary|remaster(?:ed)?|version|edition|cd|disc\s*\d+)[^\]]*\]$)",
            R"(\s+(?:demo|demos|session|sessions|outtake|outtakes|live|bootleg)\b.*$)",
            R"(\s+(?:cd|disc)\s*\d*$)",
            R"(\s+(?:disk|cassette|tape)\s*(?:\d+|one|two|three|four|five|six|seven|eight|nine|ten|[ivx]+)?\s*$)",
        };
        QList<QRegularExpression> list;
        for (const char* s : sources)
            list.append(QRegularExpression(QString::fromUtf8(s), options));
        return list;
    }();
    return patterns;
}

bool inYearRange(qint64 year)
{
    // Both ends count as valid: 1900 and 2100 pass, 1899 and 2101 do not.
    return year >= 1900 && year <= 2100;
}

} // namespace

QString nameMatchKey(const QString& text)
{
    QString key = foldCaseAndDiacritics(text.trimmed());
    key.replace(whitespaceRun(), QStringLiteral(" "));
    return key.trimmed();
}

QString albumMatchTitle(const QString& album)
{
    QString key = nameMatchKey(album);
    if (key.isEmpty())
        return key;
    // Each pattern gets one pass over what the earlier ones left, so "harbor lights disc 2"
    // becomes "harbor lights", while "(live)" alone becomes empty and then belongs to no album
    // group.
    for (const auto& re : albumSuffixPatterns())
        key.remove(re);
    key.replace(whitespaceRun(), QStringLiteral(" "));
    return key.trimmed();
}

bool isVariantAlbumTitle(const QString& album)
{
    static const QStringList markers = {
        QStringLiteral("demo"), QStringLiteral("session"), QStringLiteral("outtake"),
        QStringLiteral("live"), QStringLiteral("bootleg"),
    }; // the plural forms contain these
    // Tested on the folded title before any suffix is removed; albumMatchTitle would already have
    // cut off the markers looked for here.
    const QString key = nameMatchKey(album);
    for (const auto& m : markers) {
        if (key.contains(m))
            return true;
    }
    return false;
}

bool isPlaceholderValue(const QString& value, const QString& placeholder)
{
    if (value.trimmed().isEmpty())
        return true;
    return localizedCaseInsensitiveCompare(value, placeholder) == 0;
}

std::optional<QString> dominantName(const CountMap<QString>& counts)
{
    std::optional<std::pair<QString, qint64>> best;
    for (const auto& entry : counts.entries()) {
        // On equal counts a later entry wins only if it sorts strictly before the current best.
        // Names that differ only in case compare equal, so the one counted first stays.
        if (!best || entry.second > best->second
            || (entry.second == best->second && localizedCaseInsensitiveCompare(best->first, entry.first) > 0))
            best = entry;
    }
    if (!best)
        return std::nullopt;
    return best->first;
}

std::optional<qint64> dominantYear(const CountMap<qint64>& counts)
{
    std::optional<std::pair<qint64, qint64>> best;
    for (const auto& entry : counts.entries()) {
        if (!best || entry.second > best->second || (entry.second == best->second && entry.first < best->first))
            best = entry;
    }
    if (!best)
        return std::nullopt;
    return best->first;
}

QString albumGroupKey(const LocalTrack& track)
{
    const QString artistKey = nameMatchKey(track.artist);
    const QString albumKey = albumMatchTitle(track.album);
    // An empty key means "in no group". The callers must test for it, or tracks without a usable
    // artist or title would all be treated as one album.
    if (artistKey.isEmpty() || albumKey.isEmpty())
        return {};
    return artistKey + QLatin1Char('|') + albumKey;
}

QList<LocalTrack> fillMissingMetadataFromGroups(const QList<LocalTrack>& tracks)
{
    if (tracks.isEmpty())
        return tracks;

    struct Bucket {
        QList<qsizetype> tracks;
        CountMap<QString> artistCounts;
        CountMap<QString> albumCounts;
        CountMap<qint64> yearCounts;
    };
    const QString unknownArtist = QString::fromLatin1(kUnknownArtist);
    const QString unknownAlbum = QString::fromLatin1(kUnknownAlbum);

    QHash<QString, int> bucketIndex;
    std::vector<Bucket> buckets;
    for (qsizetype i = 0; i < tracks.size(); ++i) {
        const LocalTrack& t = tracks[i];
        const QString title = albumMatchTitle(t.album);
        if (title.isEmpty())
            continue;
        // The folder takes the place of the artist in the key, so differing or placeholder artists
        // in one folder still meet when their albums reduce to the same title. Without a folder
        // the artist has to match as well. The "tags|" and "folder|" prefixes keep the two kinds
        // of key apart.
        const QString folderKey = nameMatchKey(t.folder);
        const QString key = folderKey.isEmpty()
            ? QStringLiteral("tags|") + nameMatchKey(t.artist) + QLatin1Char('|') + title
            : QStringLiteral("folder|") + folderKey + QLatin1Char('|') + title;
        auto it = bucketIndex.find(key);
        if (it == bucketIndex.end()) {
            it = bucketIndex.insert(key, int(buckets.size()));
            buckets.emplace_back();
        }
        // Taken only after a possible emplace_back, since growing the vector can move the buckets.
        // The hash stores positions for the same reason.
        Bucket& b = buckets[size_t(*it)];
        b.tracks.append(i);
        // Placeholders and out-of-range years get no vote, so they cannot win however often they
        // occur.
        if (!isPlaceholderValue(t.artist, unknownArtist))
            b.artistCounts.add(t.artist);
        if (!isPlaceholderValue(t.album, unknownAlbum))
            b.albumCounts.add(t.album);
        if (t.albumYear && inYearRange(*t.albumYear))
            b.yearCounts.add(*t.albumYear);
    }

    QList<LocalTrack> out = tracks;
    for (const Bucket& b : buckets) {
        // A lone track has no neighbour to learn from and keeps its values.
        if (b.tracks.size() < 2)
            continue;
        const auto artist = dominantName(b.artistCounts);
        CountMap<QString> plainAlbums;
        // Plain titles outvote variants whatever the counts: with five "Harbor Lights (Live)" and
        // three "Harbor Lights", the plain name wins. Variant names are used only when the bucket
        // has no plain one.
        for (const auto& [name, count] : b.albumCounts.entries()) {
            if (!isVariantAlbumTitle(name))
                plainAlbums.add(name, count);
        }
        const auto album = dominantName(plainAlbums.isEmpty() ? b.albumCounts : plainAlbums);
        const auto year = dominantYear(b.yearCounts);
        const QString artistKey = artist ? nameMatchKey(*artist) : QString();
        for (qsizetype index : b.tracks) {
            LocalTrack& t = out[index];
            // Only placeholders and other spellings of the same name give way: in a
            // compilation folder each track keeps its own artist.
            if (artist && (isPlaceholderValue(t.artist, unknownArtist) || nameMatchKey(t.artist) == artistKey))
                t.artist = *artist;
            // Applies to every track of the bucket, not just those with a placeholder album, so
            // spellings and edition suffixes are levelled too.
            if (album)
                t.album = *album;
            // Only a missing year is filled. A year outside the accepted range did not vote, but
            // it stays on its own track.
            if (!t.albumYear)
                t.albumYear = year;
        }
    }
    return out;
}

QList<LocalTrack> unifyAlbumDisplayNames(const QList<LocalTrack>& tracks)
{
    if (tracks.isEmpty())
        return tracks;

    struct AlbumBucket {
        CountMap<QString> displayNameCounts;
        qint64 total = 0;
        bool hasNonVariantName = false;
    };
    QHash<QString, AlbumBucket> buckets;
    QList<QString> keys;
    keys.reserve(tracks.size());
    for (const LocalTrack& t : tracks) {
        const QString key = albumGroupKey(t);
        // Added even when empty, so that keys[i] keeps belonging to tracks[i] in the second pass.
        keys.append(key);
        if (key.isEmpty())
            continue;
        AlbumBucket& b = buckets[key];
        b.displayNameCounts.add(t.album);
        ++b.total;
        if (!isVariantAlbumTitle(t.album))
            b.hasNonVariantName = true;
    }

    QHash<QString, QString> preferred;
    for (auto it = buckets.cbegin(); it != buckets.cend(); ++it) {
        // A group made up only of variant titles, such as a live album, has no plain name to offer
        // and keeps its titles.
        if (!it->hasNonVariantName)
            continue;
        struct Entry {
            QString name;
            qint64 count;
            bool variant;
        };
        std::vector<Entry> entries;
        for (const auto& [name, count] : it->displayNameCounts.entries())
            entries.push_back({name, count, isVariantAlbumTitle(name)});
        // Most frequent first, then plain before variant, then by name. The stable sort leaves
        // names that compare equal in the order they were first counted, so the choice does not
        // change between runs.
        std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            if (a.count != b.count)
                return a.count > b.count;
            if (a.variant != b.variant)
                return !a.variant;
            return localizedCaseInsensitiveCompare(a.name, b.name) < 0;
        });
        for (const Entry& e : entries) {
            if (!e.variant) {
                preferred.insert(it.key(), e.name);
                break;
            }
        }
    }

    QList<LocalTrack> out = tracks;
    for (qsizetype i = 0; i < out.size(); ++i) {
        const QString& key = keys[i];
        if (key.isEmpty())
            continue;
        LocalTrack& t = out[i];
        // Plain titles are left alone even if they differ from the preferred one: "Harbor Lights
        // (Deluxe)" has no variant marker and keeps its suffix.
        if (!isVariantAlbumTitle(t.album))
            continue;
        const AlbumBucket& b = buckets[key];
        const auto pref = preferred.constFind(key);
        if (b.total < 2 || pref == preferred.cend())
            continue;
        if (localizedCaseInsensitiveCompare(t.album, *pref) != 0)
            t.album = *pref;
    }
    return out;
}

QList<LocalTrack> unifyAlbumArtwork(const QList<LocalTrack>& tracks)
{
    if (tracks.isEmpty())
        return tracks;

    QHash<QString, CountMap<QString>> counts;
    QList<QString> keys;
    keys.reserve(tracks.size());
    for (const LocalTrack& t : tracks) {
        const QString key = albumGroupKey(t);
        keys.append(key);
        // Tracks without artwork do not vote but still receive the winner. If two of ten tracks
        // name one picture, one names another and seven have none, all ten end up with the first.
        if (key.isEmpty() || !t.albumArtURL)
            continue;
        const QString ref = t.albumArtURL->trimmed();
        if (ref.isEmpty())
            continue;
        counts[key].add(ref);
    }
    QHash<QString, QString> preferred;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (auto name = dominantName(*it))
            preferred.insert(it.key(), *name);
    }
    if (preferred.isEmpty())
        return tracks;

    QList<LocalTrack> out = tracks;
    for (qsizetype i = 0; i < out.size(); ++i) {
        // Empty keys were never counted, so the lookup finds nothing and ungrouped tracks keep
        // their artwork.
        const auto pref = preferred.constFind(keys[i]);
        if (pref == preferred.cend())
            continue;
        LocalTrack& t = out[i];
        // The winner is a trimmed reference, so the same reference with surrounding white space is
        // rewritten as well.
        if (!t.albumArtURL || *t.albumArtURL != *pref)
            t.albumArtURL = *pref;
    }
    return out;
}

QList<LocalTrack> organizeWithoutLookups(const QList<LocalTrack>& tracks)
{
    // Evaluated from the inside out: artists and albums are filled first, then names and artwork
    // are unified by the resulting keys. Sorting comes last so that it works on the final values.
    QList<LocalTrack> out = unifyAlbumArtwork(unifyAlbumDisplayNames(fillMissingMetadataFromGroups(tracks)));
    sortTracksInLibraryOrder(out);
    return out;
}

bool isUserArtworkReference(const std::optional<QString>& reference)
{
    // Only an absolute path counts; a web address or a missing reference gives false.
    return reference && reference->trimmed().startsWith(QLatin1Char('/'));
}

} // namespace vireo
