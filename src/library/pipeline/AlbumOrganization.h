#pragma once
#include "library/store/LocalTrack.h"

#include <QList>
#include <QString>
#include <optional>
#include <utility>
#include <vector>

namespace vireo {

// Trimmed, case- and diacritic-folded, lower-cased text with white-space runs collapsed.
QString nameMatchKey(const QString& text);

// nameMatchKey of an album title with trailing variant, edition and disc markers removed;
// may be empty (a title that is only such a group).
QString albumMatchTitle(const QString& album);

// True when the folded title contains a demo, session, outtake, live or bootleg marker
// anywhere (plain substring).
bool isVariantAlbumTitle(const QString& album);

// Empty after trimming, or the untrimmed value equal to the placeholder ignoring case.
bool isPlaceholderValue(const QString& value, const QString& placeholder);

// A count map that remembers first-insertion order, so ties between names that compare equal
// are settled the same way on every run.
template <typename K>
class CountMap {
public:
    void add(const K& key, qint64 by = 1)
    {
        for (auto& entry : m_entries) {
            if (entry.first == key) {
                entry.second += by;
                return;
            }
        }
        m_entries.emplace_back(key, by);
    }
    const std::vector<std::pair<K, qint64>>& entries() const { return m_entries; }
    bool isEmpty() const { return m_entries.empty(); }

private:
    std::vector<std::pair<K, qint64>> m_entries;
};

// Highest count; equal counts go to the name that sorts first ignoring case.
std::optional<QString> dominantName(const CountMap<QString>& counts);
// Highest count; equal counts go to the smaller year.
std::optional<qint64> dominantYear(const CountMap<qint64>& counts);

// Album group key of the display-name, artwork, year and artwork-lookup steps:
// nameMatchKey(artist) | albumMatchTitle(album); empty when either part is empty.
QString albumGroupKey(const LocalTrack& track);

// Fills placeholder artists and albums and missing years from each track's folder (or, at the
// root, tag) group. A track's own real artist is only re-spelt, never replaced by another
// artist's name, so the tracks of a compilation folder keep their artists.
QList<LocalTrack> fillMissingMetadataFromGroups(const QList<LocalTrack>& tracks);

// Variant-titled tracks (live, demo, ...) take their album's plain title when one exists.
QList<LocalTrack> unifyAlbumDisplayNames(const QList<LocalTrack>& tracks);

// Every track of an album group takes the group's most common artwork reference.
QList<LocalTrack> unifyAlbumArtwork(const QList<LocalTrack>& tracks);

// The organisation steps that need no web look-up: filled from groups, names unified, artwork
// unified, library order. What a saved library (organised when it was saved) is shown with.
QList<LocalTrack> organizeWithoutLookups(const QList<LocalTrack>& tracks);

// An artwork reference the user chose for an album (a file path of our own).
bool isUserArtworkReference(const std::optional<QString>& reference);

} // namespace vireo
