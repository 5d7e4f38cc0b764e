#pragma once
#include "browse/BrowseGrouping.h"

#include <QHash>
#include <QList>
#include <QString>

namespace vireo {

// Structured form of the group signatures: equal when the signature texts are equal, but
// cheap to compare and to keep: an album's track part is held as a digest of its text, since
// the texts themselves cost as much as every track's path and title again.
struct AlbumSignatureParts {
    QString key;
    QString album;
    std::optional<qint64> albumYear;
    QByteArray tracks; // digest of the track signatures joined by "|"
    // Unchanged albums share their texts, so shared storage is checked before characters.
    friend bool operator==(const AlbumSignatureParts& a, const AlbumSignatureParts& b)
    {
        auto same = [](const QString& x, const QString& y) {
            return x.size() == y.size() && (x.constData() == y.constData() || x == y);
        };
        return a.albumYear == b.albumYear && a.tracks == b.tracks && same(a.key, b.key) && same(a.album, b.album);
    }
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
    // One artist's share of the all-artists group, kept beside its group.
    struct AllArtistsShare {
        QByteArray nameKey; // collation key of the display name
        QList<AlbumGroup> albums;
        QList<AlbumSignatureParts> signatures;
    };
    AllArtistsShare makeShare(qsizetype groupIndex) const;
    void rebuildAll(const QList<LocalTrack>& tracks);
    void rebuildArtist(const QString& key);
    void reindex();
    void replaceTracks(const QList<LocalTrack>& tracks);

    BrowseKeyCache* m_cache;
    bool m_valid = false;
    bool m_lastIncremental = false;
    QList<LocalTrack> m_tracks;
    QList<QString> m_artistKeyAt;                 // artist key of each track position
    QHash<QString, QList<qsizetype>> m_positions; // artist key -> ascending track positions
    QList<ArtistGroup> m_groups;
    GroupingSignature m_signature;
    QList<AllArtistsShare> m_shares; // parallel to m_groups
    QHash<QString, qsizetype> m_indexOfKey;
};

} // namespace vireo
