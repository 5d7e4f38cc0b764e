#pragma once
#include "browse/BrowseTypes.h"
#include "browse/CollectionTypes.h"
#include "library/store/LocalTrack.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <functional>
#include <optional>

namespace vireo {

class BrowsingModel;
class ContentView;

// What the collection pages need of the player and the listening history; the window fills
// them in. Unset members do nothing.
struct PagePlayback {
    // A "started" listening event with source "macos" at the position, once the play asked
    // for just before really starts.
    std::function<void(const LocalTrack& track, double positionSeconds)> recordStarted;
    std::function<void(const QList<LocalTrack>& queue, int startIndex)> playQueue;
};

// Plays the list from its start and records "started" for the first song. Empty: nothing.
void playTagTracks(const PagePlayback& playback, const QList<LocalTrack>& tracks);
void shuffleTagTracks(const PagePlayback& playback, const QList<LocalTrack>& tracks);

// Columns of the overview grid (220 pt minimum, 12 pt apart) at a content width.
int overviewColumnCount(double width);

// ---------------------------------------------------------------- collection creator
class CollectionCreatorModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the window's panels")
    Q_PROPERTY(QString kind READ kind NOTIFY draftChanged)
    Q_PROPERTY(bool isRenaming READ isRenaming NOTIFY draftChanged)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY draftChanged)
    Q_PROPERTY(QString title READ title NOTIFY draftChanged)
    Q_PROPERTY(QString caption READ caption NOTIFY draftChanged)
    Q_PROPERTY(QString placeholder READ placeholder NOTIFY draftChanged)
    Q_PROPERTY(QString explanation READ explanation NOTIFY draftChanged)
    Q_PROPERTY(QString confirmTitle READ confirmTitle NOTIFY draftChanged)
    Q_PROPERTY(bool canConfirm READ canConfirm NOTIFY draftChanged)
public:
    explicit CollectionCreatorModel(ContentView* view, QObject* parent = nullptr);

    // "albumTag", "playlist" or "" (no draft).
    QString kind() const;
    bool isRenaming() const;
    QString name() const;
    void setName(const QString& name);
    QString title() const;
    QString caption() const;
    QString placeholder() const;
    QString explanation() const;
    QString confirmTitle() const { return isRenaming() ? QStringLiteral("Save") : QStringLiteral("Create"); }
    bool canConfirm() const { return !name().trimmed().isEmpty(); }

    // Creates or renames (a refused name changes nothing), then closes and clears the draft.
    Q_INVOKABLE void submit();
    Q_INVOKABLE void cancel();

signals:
    void draftChanged();

private:
    ContentView* m_view;
};

// ---------------------------------------------------------------- tag page
class TagPageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the window's panels")
    Q_PROPERTY(QString tagID READ tagID WRITE setTagID NOTIFY contentChanged)
    Q_PROPERTY(bool exists READ exists NOTIFY contentChanged)
    Q_PROPERTY(QString name READ name NOTIFY contentChanged)
    Q_PROPERTY(QString summary READ summary NOTIFY contentChanged)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY contentChanged)
    Q_PROPERTY(bool canPlay READ canPlay NOTIFY contentChanged)
public:
    TagPageModel(BrowsingModel* browsing, QObject* parent = nullptr);
    void setPlayback(PagePlayback playback) { m_playback = std::move(playback); }

    QString tagID() const { return m_tagID; }
    void setTagID(const QString& id);
    bool exists() const { return m_tag.has_value(); }
    QString name() const { return m_tag ? m_tag->name : QString(); }
    QString summary() const;
    QVariantList rows() const;
    bool canPlay() const { return !m_tracks.isEmpty(); }
    const QList<TaggedAlbumItem>& items() const { return m_items; }
    const QList<LocalTrack>& tracks() const { return m_tracks; }

    Q_INVOKABLE void play();
    Q_INVOKABLE void shuffle();
    Q_INVOKABLE void playAlbum(int row);
    Q_INVOKABLE void shuffleAlbum(int row);
    Q_INVOKABLE void openAlbum(int row);
    Q_INVOKABLE void removeAlbum(int row);
    Q_INVOKABLE void refresh();

signals:
    void contentChanged();

private:
    QPointer<BrowsingModel> m_browsing;
    PagePlayback m_playback;
    QString m_tagID;
    std::optional<AlbumTagCollection> m_tag;
    QList<TaggedAlbumItem> m_items;
    QList<LocalTrack> m_tracks;
};

// ---------------------------------------------------------------- playlist page
class PlaylistPageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the window's panels")
    Q_PROPERTY(QString playlistID READ playlistID WRITE setPlaylistID NOTIFY contentChanged)
    Q_PROPERTY(bool exists READ exists NOTIFY contentChanged)
    Q_PROPERTY(QString name READ name NOTIFY contentChanged)
    Q_PROPERTY(QString summary READ summary NOTIFY contentChanged)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY contentChanged)
    Q_PROPERTY(bool canPlay READ canPlay NOTIFY contentChanged)
    Q_PROPERTY(bool showsOrderToggle READ showsOrderToggle NOTIFY contentChanged)
    Q_PROPERTY(bool isEditingOrder READ isEditingOrder NOTIFY editingChanged)
    Q_PROPERTY(QString draggingPath READ draggingPath NOTIFY draggingChanged)
    Q_PROPERTY(QString currentTrackID READ currentTrackID WRITE setCurrentTrackID NOTIFY contentChanged)
public:
    PlaylistPageModel(BrowsingModel* browsing, QObject* parent = nullptr);
    void setPlayback(PagePlayback playback) { m_playback = std::move(playback); }

    QString playlistID() const { return m_playlistID; }
    void setPlaylistID(const QString& id);
    bool exists() const { return m_playlist.has_value(); }
    QString name() const { return m_playlist ? m_playlist->name : QString(); }
    QString summary() const;
    QVariantList rows() const;
    bool canPlay() const { return !m_tracks.isEmpty(); }
    bool showsOrderToggle() const { return m_tracks.size() >= 2; }
    bool isEditingOrder() const;
    QString draggingPath() const;
    QString currentTrackID() const { return m_currentTrackID; }
    void setCurrentTrackID(const QString& id);
    const QList<LocalTrack>& tracks() const { return m_tracks; }
    // The playlist whose order is being edited (window-wide; one at a time).
    std::optional<QString> editingPlaylistOrderID() const { return m_editingID; }

    Q_INVOKABLE void toggleOrderEditing();
    Q_INVOKABLE void playRow(int row);
    Q_INVOKABLE void play();
    Q_INVOKABLE void shuffle();
    Q_INVOKABLE void removeRow(int row);

    // Drag and drop of rows while the order is edited. beginDrag marks the row dragged and
    // gives the drag's token; only a drag carrying the current token from this playlist moves
    // rows (foreign text dragged over a row does nothing). The drag state is cleared by a drop
    // on a row, by the end of the drag wherever it ends, and by leaving order editing.
    Q_INVOKABLE int beginDrag(const QString& path);
    Q_INVOKABLE void dragEntered(const QString& targetPath, const QString& sourcePlaylistID, int token);
    Q_INVOKABLE bool performDrop(const QString& targetPath, const QString& sourcePlaylistID, int token);
    Q_INVOKABLE void endDrag(int token);
    Q_INVOKABLE void refresh();

signals:
    void contentChanged();
    void editingChanged();
    void draggingChanged();

private:
    bool isOwnDrag(const QString& sourcePlaylistID, int token) const;
    void setDragging(std::optional<QString> path);

    QPointer<BrowsingModel> m_browsing;
    PagePlayback m_playback;
    QString m_playlistID;
    std::optional<TrackPlaylist> m_playlist;
    QList<LocalTrack> m_tracks;
    QString m_currentTrackID;
    std::optional<QString> m_editingID;
    int m_dragToken = 0;
    int m_nextDragToken = 0;
};

// ---------------------------------------------------------------- overviews
class CollectionsOverviewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the window's panels")
    Q_PROPERTY(QString kind READ kind CONSTANT)
    Q_PROPERTY(QString symbol READ symbol CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString subtitle READ subtitle CONSTANT)
    Q_PROPERTY(QString createLabel READ createLabel CONSTANT)
    Q_PROPERTY(QString emptyTitle READ emptyTitle CONSTANT)
    Q_PROPERTY(QString emptyMessage READ emptyMessage CONSTANT)
    Q_PROPERTY(bool isEmpty READ isEmpty NOTIFY cardsChanged)
    Q_PROPERTY(QVariantList cards READ cards NOTIFY cardsChanged)
public:
    // kind: "albumTag" (the Tags page) or "playlist" (the Playlists page).
    CollectionsOverviewModel(const QString& kind, ContentView* view, QObject* parent = nullptr);

    QString kind() const { return m_kind; }
    bool isTags() const { return m_kind == QLatin1String("albumTag"); }
    QString symbol() const;
    QString title() const;
    QString subtitle() const;
    QString createLabel() const;
    QString emptyTitle() const;
    QString emptyMessage() const;
    bool isEmpty() const;
    QVariantList cards() const;

    Q_INVOKABLE static int columnCount(double width) { return overviewColumnCount(width); }
    Q_INVOKABLE void create();
    Q_INVOKABLE void open(const QString& id);
    Q_INVOKABLE void rename(const QString& id);
    Q_INVOKABLE void remove(const QString& id);

signals:
    void cardsChanged();

private:
    QString m_kind;
    ContentView* m_view;
    QPointer<BrowsingModel> m_browsing;
};

} // namespace vireo
