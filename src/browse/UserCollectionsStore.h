#pragma once
#include "browse/CollectionTypes.h"
#include "library/store/LocalTrack.h"

#include <QDateTime>
#include <QObject>
#include <functional>
#include <optional>

namespace vireo {

class UserDefaults;

// The user's album tags and playlists: the document "Collections.json" in the application data
// folder, its backups in "CollectionBackups" (newest 25 kept) and the compact mirror in the
// user defaults "mac.collections.albumTags" and "mac.collections.playlists". Main thread only.
//
// Saves are written by the shared disk writer in the order they were made; loads see a save that
// is not in the file yet. A save that fails is logged at error level and reported through
// errorMessage; the lists in memory and the mirror keep the user's change.
class UserCollectionsStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<vireo::AlbumTagCollection> albumTags READ albumTags NOTIFY albumTagsChanged)
    Q_PROPERTY(QList<vireo::TrackPlaylist> playlists READ playlists NOTIFY playlistsChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
public:
    static constexpr int kBackupsKept = 25;

    // Uses the shared user defaults when none is given. With watchMirror, a change of either
    // mirror text reloads the lists (after the current event, so a reload never nests).
    explicit UserCollectionsStore(UserDefaults* defaults = nullptr, bool watchMirror = true,
                                  QObject* parent = nullptr);

    // Locations (nothing is created): "<data>/Vireo/Collections.json" and
    // "<data>/Vireo/CollectionBackups".
    static QString collectionsFileURL();
    static QString collectionBackupsDirectoryURL();

    QList<AlbumTagCollection> albumTags() const { return m_albumTags; }
    QList<TrackPlaylist> playlists() const { return m_playlists; }
    QString errorMessage() const { return m_errorMessage; }
    void clearErrorMessage();

    // Reads the document and the mirror, merges them, saves when the merge differs from the
    // document (or there is none) and always mirrors. A document that cannot be read in full
    // is first renamed aside ("Collections.unreadable-<time>.json") and logged.
    UserCollectionsPayload loadCollections();
    // Stores the normalised lists; saves and mirrors when normalisation changed them.
    void normalizeCollections(const UserCollectionsPayload& payload);
    // loadCollections, then normalizeCollections of the result.
    void reload();

    // Copies the file into the backup folder, then prunes it. Returns the backup's path.
    static QString backupCollectionsFile(const QString& filePath);
    static void pruneCollectionBackups(const QString& directoryPath);
    void mirrorCollectionsToDefaults(const UserCollectionsPayload& payload);

    // The two replace operations through which every change is stored.
    void setAlbumTags(const QList<AlbumTagCollection>& tags);
    void setPlaylists(const QList<TrackPlaylist>& playlists);

    // Album tags. IDs given with the all-artists prefix are stripped first.
    void addAlbumToTag(const QString& albumID, const QString& tagID);
    void removeAlbumFromTag(const QString& albumID, const QString& tagID);
    void toggleTagMembership(const QString& albumID, const QString& tagID);
    void deleteAlbumTag(const QString& tagID);

    // Playlists.
    // Reloads from disk first; returns true when the playlist exists (the caller then shows it).
    bool appendTrackToPlaylist(const LocalTrack& track, const QString& playlistID);
    void removeTrackFromPlaylist(const LocalTrack& track, const QString& playlistID);
    void deletePlaylist(const QString& playlistID);
    // Removes the path at sourceIndex and inserts it at min(destinationIndex, remaining count).
    void movePlaylistTrack(QStringList paths, int sourceIndex, int destinationIndex,
                           QList<TrackPlaylist> playlists, int playlistIndex);
    // The drag-and-drop move of the playlist page: a song dragged downwards lands after the
    // target row, upwards before it. Returns whether anything moved.
    bool movePlaylistTrackByPaths(const QString& draggedPath, const QString& targetPath,
                                  const QString& playlistID);

    // The collection creator. Names are trimmed; an empty name or one already used by another
    // collection of the same kind (case-insensitive) changes nothing and gives nullopt.
    // Returns the new collection's id.
    std::optional<QString> createAlbumTag(const QString& name, const std::optional<QString>& firstAlbumID = {});
    std::optional<QString> createPlaylist(const QString& name, const std::optional<QString>& firstTrackPath = {});
    bool renameAlbumTag(const QString& tagID, const QString& name);
    bool renamePlaylist(const QString& playlistID, const QString& name);

    // Pure helpers.
    static QString stripAllArtistsPrefix(const QString& albumID);
    static AlbumTagCollection normalizeTagAlbumIDs(const AlbumTagCollection& tag);
    static UserCollectionsPayload mergeLegacyCollections(const std::optional<UserCollectionsPayload>& filePayload,
                                                         const UserCollectionsPayload& legacyPayload);
    static QString backupFileName(const QDateTime& when);

signals:
    void albumTagsChanged();
    void playlistsChanged();
    void errorMessageChanged();

private:
    void storeLists(const QList<AlbumTagCollection>& tags, const QList<TrackPlaylist>& playlists);
    void saveReportingFailure(const UserCollectionsPayload& payload);
    void setErrorMessage(const QString& message);
    void setAsideUnreadableDocument(const QString& filePath, const QStringList& problems);
    UserCollectionsPayload currentPayload() const;

    UserDefaults* m_defaults;
    QList<AlbumTagCollection> m_albumTags;
    QList<TrackPlaylist> m_playlists;
    QString m_errorMessage;
    bool m_reloadQueued = false;
};

// The drop target of one playlist row. The page owns one per row; `draggedPath` is the
// page's shared "path being dragged" and `move` its move action.
struct PlaylistTrackDropDelegate {
    QString targetPath;
    std::optional<QString>* draggedPath = nullptr;
    std::function<void(const QString& dragged, const QString& target)> move;

    // Moves the dragged song to this row when it is another song.
    void dropEntered() const;
    // Ends the drag; always succeeds.
    bool performDrop() const;
};

} // namespace vireo
