/*
 * Puts tracks in library order, either by comparing two tracks directly or through precomputed
 * collation keys. The direct comparison, the key comparison and the shorter one without title and
 * path go through the same fields in the same sequence, so a change to one has to be made in the
 * others. The in-place sort first orders by the cheap fields, then collates titles just for tracks
 * that still tie, and moves the records last. Keys hold pointers to the tracks, so the list must
 * stay put while they are in use.
 */
#include "LibraryOrder.h"

#include "library/scan/LocaleCollator.h"
#include "library/store/NameKeys.h"

#include <QHash>
#include <QLocale>
#include <QtConcurrent/QtConcurrentMap>

#include <limits>
#include <memory>
#include <numeric>
#include <utility>

namespace vireo {

namespace {

// The largest value, so tracks without a number follow the numbered ones of their disc.
constexpr qint64 kMissingTrack = std::numeric_limits<qint64>::max();

// Case is ignored while accents and width still count.
const LocaleCollator& collatorForOrder()
{
    return LocaleCollator::current(LocaleCollator::FoldCase);
}

// A tagged disc wins over the one inferred from the folder; with neither, the track sorts among
// those of disc 1.
qint64 effectiveDisc(const LocalTrack& track)
{
    if (track.discNumber)
        return *track.discNumber;
    return inferredDiscNumber(track.folder).value_or(1);
}

qint64 effectiveTrack(const LocalTrack& track)
{
    return track.trackNumber.value_or(kMissingTrack);
}

// Case-sensitive order of paths by Unicode scalar values after canonical normalisation.
bool isAscii(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x80)
            return false;
    }
    return true;
}

bool isPathBefore(const QString& a, const QString& b)
{
    if (a == b)
        return false;
    // ASCII text is unchanged by normalisation and its UTF-16 order is its scalar order, so the
    // costly steps below can be skipped.
    if (isAscii(a) && isAscii(b))
        return a < b;
    const QString na = a.normalized(QString::NormalizationForm_C);
    const QString nb = b.normalized(QString::NormalizationForm_C);
    // Paths that differ only in composition, such as é as one character or as e plus U+0301, tie
    // here.
    if (na == nb)
        return false;
    // UTF-16 units would misplace characters beyond U+FFFF: U+1F600 starts with the surrogate
    // 0xD83D and would come before U+FF01, although its scalar value is greater.
    const QList<uint> ua = na.toUcs4();
    const QList<uint> ub = nb.toUcs4();
    return std::lexicographical_compare(ua.begin(), ua.end(), ub.begin(), ub.end());
}

} // namespace

bool areTracksInLibraryOrder(const LocalTrack& lhs, const LocalTrack& rhs)
{
    const LocaleCollator& collator = collatorForOrder();
    if (const int c = collator.compare(lhs.artist, rhs.artist))
        return c < 0;
    if (const int c = collator.compare(lhs.album, rhs.album))
        return c < 0;
    const qint64 discA = effectiveDisc(lhs);
    const qint64 discB = effectiveDisc(rhs);
    if (discA != discB)
        return discA < discB;
    const qint64 trackA = effectiveTrack(lhs);
    const qint64 trackB = effectiveTrack(rhs);
    if (trackA != trackB)
        return trackA < trackB;
    if (const int c = collator.compare(lhs.title, rhs.title))
        return c < 0;
    return isPathBefore(lhs.url, rhs.url);
}

bool isKeyInLibraryOrder(const LibraryOrderKey& lhs, const LibraryOrderKey& rhs)
{
    if (const int c = lhs.artist.compare(rhs.artist))
        return c < 0;
    if (const int c = lhs.album.compare(rhs.album))
        return c < 0;
    if (lhs.disc != rhs.disc)
        return lhs.disc < rhs.disc;
    if (lhs.track != rhs.track)
        return lhs.track < rhs.track;
    if (const int c = lhs.title.compare(rhs.title))
        return c < 0;
    // Without both tracks there is no path to compare, so the keys count as equal.
    if (!lhs.source || !rhs.source)
        return false;
    return isPathBefore(lhs.source->url, rhs.source->url);
}

std::vector<LibraryOrderKey> libraryOrderKeys(const QList<LocalTrack>& tracks)
{
    std::vector<const LocalTrack*> pointers;
    pointers.reserve(size_t(tracks.size()));
    for (const LocalTrack& track : tracks)
        pointers.push_back(&track);
    // The pointer list ends with this call, but the keys point at the tracks themselves and stay
    // valid.
    return libraryOrderKeys(pointers);
}

namespace {

// Keys without the title key: artist, album, disc and track order most of a library alone.
std::vector<LibraryOrderKey> keysBeforeTitle(const std::vector<const LocalTrack*>& tracks)
{
    // keys[i] belongs to tracks[i]; callers rely on the shared index to fill in titles or sort
    // indices.
    std::vector<LibraryOrderKey> keys(tracks.size());
    // Artists, albums and folders repeat across tracks: collate and infer each distinct text once.
    {
        const LocaleCollator& collator = collatorForOrder();
        QHash<QString, QByteArray> names;
        QHash<QString, qint64> folderDiscs;
        auto nameKey = [&](const QString& text) {
            auto it = names.constFind(text);
            if (it == names.constEnd())
                it = names.insert(text, collator.sortKey(text));
            return *it;
        };
        for (size_t i = 0; i < tracks.size(); ++i) {
            const LocalTrack& track = *tracks[i];
            LibraryOrderKey& key = keys[i];
            key.source = &track;
            key.artist = nameKey(track.artist);
            key.album = nameKey(track.album);
            if (track.discNumber) {
                key.disc = *track.discNumber;
            } else {
                // Cached by folder, since the inferred disc depends on the folder text alone; a
                // tagged disc never enters this cache.
                auto it = folderDiscs.constFind(track.folder);
                if (it == folderDiscs.constEnd())
                    it = folderDiscs.insert(track.folder, inferredDiscNumber(track.folder).value_or(1));
                key.disc = *it;
            }
            key.track = effectiveTrack(track);
        }
    }
    return keys;
}

// Compares the leading fields of isKeyInLibraryOrder. Tracks that tie here therefore form one
// unbroken run in the full order, which lets sortTracksInLibraryOrder finish each run separately.
bool isBeforeTitle(const LibraryOrderKey& lhs, const LibraryOrderKey& rhs)
{
    if (const int c = lhs.artist.compare(rhs.artist))
        return c < 0;
    if (const int c = lhs.album.compare(rhs.album))
        return c < 0;
    if (lhs.disc != rhs.disc)
        return lhs.disc < rhs.disc;
    return lhs.track < rhs.track;
}

} // namespace

std::vector<LibraryOrderKey> libraryOrderKeys(const std::vector<const LocalTrack*>& tracks)
{
    std::vector<LibraryOrderKey> keys = keysBeforeTitle(tracks);
    // Titles are mostly distinct: collate them in parallel on large lists.
    auto titleKeys = [&](size_t begin, size_t end) {
        const LocaleCollator& collator = collatorForOrder();
        // Each call writes only the titles of its own index range, so parallel chunks need no
        // lock.
        for (size_t i = begin; i < end; ++i)
            keys[i].title = collator.sortKey(tracks[i]->title);
    };
    constexpr size_t kChunk = 4096;
    // Up to 8191 tracks are collated on the calling thread. 10000 tracks give the chunks 0–4096,
    // 4096–8192 and 8192–10000, the last cut to the list's size.
    if (keys.size() < 2 * kChunk) {
        titleKeys(0, keys.size());
    } else {
        std::vector<std::pair<size_t, size_t>> chunks;
        for (size_t begin = 0; begin < keys.size(); begin += kChunk)
            chunks.emplace_back(begin, std::min(keys.size(), begin + kChunk));
        // Blocks until every chunk is done, so the locals captured by reference outlive the work.
        QtConcurrent::blockingMap(chunks, [&](const std::pair<size_t, size_t>& chunk) {
            titleKeys(chunk.first, chunk.second);
        });
    }
    return keys;
}

void sortTracksInLibraryOrder(QList<LocalTrack>& tracks)
{
    if (tracks.size() < 2)
        return;
    std::vector<const LocalTrack*> pointers;
    pointers.reserve(size_t(tracks.size()));
    for (const LocalTrack& track : std::as_const(tracks))
        pointers.push_back(&track);
    std::vector<LibraryOrderKey> keys = keysBeforeTitle(pointers);
    // order[i] will name the present index of the track that belongs at position i; sorting these
    // indices leaves the records unmoved.
    std::vector<qsizetype> order(tracks.size());
    std::iota(order.begin(), order.end(), qsizetype(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](qsizetype a, qsizetype b) { return isBeforeTitle(keys[size_t(a)], keys[size_t(b)]); });
    // Titles and paths only break ties: collate the titles of tracks that share artist, album,
    // disc and track, and order each such run by the whole key (the run keeps its stable order).
    const LocaleCollator& collator = collatorForOrder();
    for (size_t begin = 0; begin < order.size();) {
        size_t end = begin + 1;
        // The list is already sorted by these fields, so "not before" can only mean a tie, and the
        // run ends at the first track that differs.
        while (end < order.size() && !isBeforeTitle(keys[size_t(order[begin])], keys[size_t(order[end])]))
            ++end;
        // A track alone in its run is already in place and its title is never collated.
        if (end - begin > 1) {
            for (size_t i = begin; i < end; ++i) {
                LibraryOrderKey& key = keys[size_t(order[i])];
                key.title = collator.sortKey(key.source->title);
            }
            std::stable_sort(order.begin() + qsizetype(begin), order.begin() + qsizetype(end),
                             [&](qsizetype a, qsizetype b) { return isKeyInLibraryOrder(keys[size_t(a)], keys[size_t(b)]); });
        }
        begin = end;
    }
    // Put each record in place by following the permutation's cycles: moves only, no new list.
    LocalTrack* data = tracks.data(); // detaches a shared list once
    // The keys are finished with from here on: the moves below change what their source pointers
    // lead to.
    std::vector<bool> placed(order.size(), false);
    for (size_t start = 0; start < order.size(); ++start) {
        // Skips positions filled by an earlier cycle and tracks that already stand where they
        // belong.
        if (placed[start] || size_t(order[start]) == start) {
            placed[start] = true;
            continue;
        }
        // Lifting out the first record frees a slot for the next. With A, B, C and order 2, 0, 1,
        // A is held, C moves to 0, B to 2, and A lands in 1, giving C, A, B.
        LocalTrack held = std::move(data[start]);
        size_t at = start;
        while (true) {
            const size_t from = size_t(order[at]);
            placed[at] = true;
            // The cycle is closed: the record wanted here was moved out of the start slot, so it
            // comes from held.
            if (from == start) {
                data[at] = std::move(held);
                break;
            }
            data[at] = std::move(data[from]);
            at = from;
        }
    }
}

} // namespace vireo
