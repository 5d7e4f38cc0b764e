#pragma once
#include "browse/BrowseTypes.h"
#include "library/scan/LibraryOrder.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

namespace vireo {

// Memo of the browsing name keys and collation keys of texts seen before. Name keys are
// costly and artists and albums repeat across thousands of tracks. One cache per thread.
class BrowseKeyCache {
public:
    // Values, not references: a later lookup may grow the tables and move entries.
    QString artistKey(const QString& name);  // normalizedArtistKey, browsing variant
    QString albumKey(const QString& name);   // normalizedAlbumKey, browsing variant
    QByteArray sortKey(const QString& text); // localizedCaseInsensitiveSortKey
    // Keeps memory bounded across many library changes.
    void trimIfLarge(qsizetype maxEntries = 400000);
    void clear();

private:
    QHash<QString, QString> m_artistKeys;
    QHash<QString, QString> m_albumKeys;
    QHash<QString, QByteArray> m_sortKeys;
};

// Tracks whose artist, album or title contains the trimmed search text (case-insensitive), in
// their given order; every track for a blank text.
QList<LocalTrack> filterTracksBySearch(const QList<LocalTrack>& tracks, const QString& searchText);

// Artists (by browsing artist key, locale order) with their albums (compareAlbumNames order)
// and tracks (library order). Ties the collation leaves open are broken by code-point order.
QList<ArtistGroup> groupTracksForBrowser(const QList<LocalTrack>& tracks, const QString& searchText,
                                         BrowseKeyCache* cache = nullptr);

// Most frequent trimmed name; equal counts: the one first in locale order (then code-point
// order); "Unknown" when every name is blank.
QString preferredDisplayName(const QStringList& names);

AlbumGroup makeAlbumGroup(const QString& albumKey, const QHash<QString, QList<LocalTrack>>& tracksByAlbumKey);
// Same, given the album's tracks directly.
AlbumGroup makeAlbumGroup(const QString& albumKey, QList<LocalTrack> tracks);

// True when a's album goes before b's: artistSortKey of the names, then the names.
bool compareAlbumNames(const AlbumGroup& a, const AlbumGroup& b);

// Trimmed text without a leading "the " (any case) when it has at least 5 characters.
QString artistSortKey(const QString& text);

// The "All" group: artists by display name (stable), each one's albums as "<artist> • <album>"
// keyed by album ID.
ArtistGroup makeAllArtistsGroup(const QList<ArtistGroup>& groups);

// Disc blocks of one album: one headerless "single" block, or one per disc in numeric order.
QList<TrackDiscSection> trackDiscSections(const QList<LocalTrack>& tracks);
TrackDiscSection makeTrackDiscSection(qint64 discNumber, const QHash<qint64, QList<LocalTrack>>& tracksByDisc);

// Sidebar letter of a display name: "A".."Z" from its folded artist key, else "#".
QString artistSectionLetter(const QString& artistName);
QList<ArtistSidebarSection> buildArtistSidebarSections(const QList<ArtistGroup>& groups,
                                                       BrowseKeyCache* cache = nullptr);

// Signatures: equal inputs give equal texts, a change of a listed field a different text.
// Track: file path, title, track number, disc, length, artwork. Album: key, name, year, tracks.
// Group: key, name, albums. Sidebar: each artist's key, name and first album's artwork.
QString trackSignature(const LocalTrack& track);
QString albumGroupSignature(const AlbumGroup& album);
QStringList artistGroupSignature(const QList<ArtistGroup>& groups);
QStringList sidebarSectionsSignature(const QList<ArtistSidebarSection>& sections);

} // namespace vireo
