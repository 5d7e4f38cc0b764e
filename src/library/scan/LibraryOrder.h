#pragma once
#include "library/store/LocalTrack.h"

#include <QByteArray>
#include <QList>
#include <algorithm>
#include <numeric>
#include <utility>
#include <vector>

namespace vireo {

// Library order: artist, album (locale-aware, case-insensitive), effective disc number (the
// track's, else the one its folder names, else 1), track number (missing last), title, then
// file path. True when lhs comes strictly before rhs. Reads the current locale at each call.
bool areTracksInLibraryOrder(const LocalTrack& lhs, const LocalTrack& rhs);

// Precomputed sort keys of one track: comparing two keys gives the same answer as
// areTracksInLibraryOrder on their tracks, without collating at every comparison.
struct LibraryOrderKey {
    QByteArray artist;
    QByteArray album;
    qint64 disc = 1;
    qint64 track = 0;
    QByteArray title;
    const LocalTrack* source = nullptr; // for the final path comparison
};

// Keys for a whole list (collation keys shared between equal texts; large lists in parallel).
// The keys point into tracks, which must outlive them.
std::vector<LibraryOrderKey> libraryOrderKeys(const QList<LocalTrack>& tracks);
std::vector<LibraryOrderKey> libraryOrderKeys(const std::vector<const LocalTrack*>& tracks);
bool isKeyInLibraryOrder(const LibraryOrderKey& lhs, const LibraryOrderKey& rhs);

// Stable sort of tracks into library order, in place.
void sortTracksInLibraryOrder(QList<LocalTrack>& tracks);

// Stable sort of any list by the library order of a track each item holds:
// project(item) returns a const LocalTrack&.
template <typename T, typename Project>
void sortInLibraryOrder(QList<T>& items, Project project)
{
    if (items.size() < 2)
        return;
    std::vector<const LocalTrack*> tracks;
    tracks.reserve(size_t(items.size()));
    for (const T& item : std::as_const(items))
        tracks.push_back(&project(item));
    const std::vector<LibraryOrderKey> keys = libraryOrderKeys(tracks);
    std::vector<qsizetype> order(items.size());
    std::iota(order.begin(), order.end(), qsizetype(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](qsizetype a, qsizetype b) { return isKeyInLibraryOrder(keys[a], keys[b]); });
    QList<T> sorted;
    sorted.reserve(items.size());
    for (qsizetype index : order)
        sorted.append(items.at(index));
    items = std::move(sorted);
}

} // namespace vireo
