#pragma once
#include "library/store/LocalTrack.h"

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <optional>

namespace vireo {

// The side panels of the main window, in menu order. The text names ("settings", "editTrack",
// ...) are what QML sees in ContentView.activePanel; "" means no panel.
enum class SidePanel { settings, editTrack, editAlbum, editArtist, fixArtwork, createCollection };
QString sidePanelName(SidePanel panel);
std::optional<SidePanel> sidePanelFromName(const QString& name);
// 370 for the preferences panel and the collection creator, 300 for the editors.
int sidePanelWidth(SidePanel panel);

enum class CollectionDraftKind { albumTag, playlist };
QString collectionDraftKindName(CollectionDraftKind kind); // "albumTag", "playlist"
std::optional<CollectionDraftKind> collectionDraftKindFromName(const QString& name);

struct TrackEditDraft {
    LocalTrack track;
    QString artist;
    QString album;
    QString title;
    QString trackNumber;
    QString originalArtist;
    QString originalAlbum;
    QString originalTitle;
    QString originalTrackNumber;
    friend bool operator==(const TrackEditDraft&, const TrackEditDraft&) = default;
};

struct AlbumEditDraft {
    QString artistKey;
    QString albumKey;
    QString artist;
    QString album;
    QStringList trackPaths;
    QString albumName;
    QString releaseYear;
    std::optional<QString> currentAlbumArtURL;
    std::optional<QString> artOverrideSourceURL;
    std::optional<QString> artOverrideRemoteURL;
    bool clearArtOverride = false;
    QString originalAlbumName;
    QString originalReleaseYear;
    friend bool operator==(const AlbumEditDraft&, const AlbumEditDraft&) = default;
};

struct ArtistEditDraft {
    QString artistKey;
    QString originalArtistName;
    QString artistName;
    QStringList trackPaths;
    friend bool operator==(const ArtistEditDraft&, const ArtistEditDraft&) = default;
};

struct ArtworkFixDraft {
    QString artistKey;
    QString albumKey;
    QString artist;
    QString album;
    QStringList trackPaths;
    std::optional<QString> currentAlbumArtURL;
    std::optional<QString> selectedRemoteArtworkURL;
    friend bool operator==(const ArtworkFixDraft&, const ArtworkFixDraft&) = default;
};

// What the polish wizard offers after the first completed scan of a folder.
struct LibraryPolishSummary {
    QUuid id;
    QString folderPath;
    qint64 trackCount = 0;
    qint64 albumCount = 0;
    qint64 missingArtworkAlbumCount = 0;
    qint64 incompleteMetadataTrackCount = 0;
    // The web services the scan's look-ups could not reach, and the songs left to look up later.
    QStringList unreachedServices;
    qint64 lookupsPutOffTrackCount = 0;
    friend bool operator==(const LibraryPolishSummary&, const LibraryPolishSummary&) = default;
};

} // namespace vireo

Q_DECLARE_METATYPE(vireo::TrackEditDraft)
Q_DECLARE_METATYPE(vireo::AlbumEditDraft)
Q_DECLARE_METATYPE(vireo::ArtistEditDraft)
Q_DECLARE_METATYPE(vireo::ArtworkFixDraft)
Q_DECLARE_METATYPE(vireo::LibraryPolishSummary)
