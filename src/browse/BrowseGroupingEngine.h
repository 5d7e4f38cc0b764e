#pragma once
#include "browse/BrowseGrouping.h"

#include <QHash>
#include <QList>
#include <QString>

namespace vireo {

// Structured form of the group signatures: equal exactly when the signature texts are equal,
// but cheap to compare because unchanged albums share their track part.
struct AlbumSignatureParts {
    QString key;
    QString album;
    std::optional<qint64> albumYear;
    QString tracks; // track signatures joined by "|"
    friend bool operator==(const AlbumSignatureParts&, const AlbumSignatureParts&) = default;
};
struct ArtistSignatureParts {
    QString key;
    QString artist;
    QList<AlbumSignatureParts> albums;
    friend bool operator==(const ArtistSignatureParts&, const ArtistSignatureParts&) = default;
};
using GroupingSignature = QList<ArtistSignatureParts>;

GroupingSignature groupingSignature(const QList<ArtistGroup>& groups);

// The unfiltered grouping of the library, kept up to date across publications: when a new
// track list differs from the previous one in a few positions, only the artists those tracks
// left or joined are regrouped. The result always equals groupTracksForBrowser(tracks, "").
class BrowseGroupingEngine {
public:
    explicit BrowseGroupingEngine(BrowseKeyCache* cache);

    void update(const QList<LocalTrack>& tracks);
    void invalidate();
    bool isValid() const { return m_valid; }
    // Whether the last update regrouped only some artists.
    bool lastUpdateWasIncremental() const { return m_lastIncremental; }

    const QList<ArtistGroup>& groups() const { return m_groups; }
    const GroupingSignature& signature() const { return m_signature; }

    // The all-artists group of groups() and its signature, reusing the track parts.
    ArtistGroup allArtistsGroup(GroupingSignature* signatureOut) const;

private:
    void rebuildAll(const QList<LocalTrack>& tracks);
    void rebuildArtist(const QString& key);
    void reindex();

    BrowseKeyCache* m_cache;
    bool m_valid = false;
    bool m_lastIncremental = false;
    QList<LocalTrack> m_tracks;
    QList<QString> m_artistKeyAt;                 // artist key of each track position
    QHash<QString, QList<qsizetype>> m_positions; // artist key -> ascending track positions
    QList<ArtistGroup> m_groups;
    GroupingSignature m_signature;
    QHash<QString, qsizetype> m_indexOfKey;
};

} // namespace vireo
