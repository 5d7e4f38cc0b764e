/*
 * Backs the panels for album tags and playlists: the form that creates or renames one, the page of
 * a single tag or playlist, and the overview of all of one kind. The pages keep an ID and rebuild
 * their copies of the collection and its songs whenever the store or the library caches change;
 * edits go to the store or the browsing model, not into those copies. The form keeps no draft of
 * its own but reads and writes the view's. Reordering a playlist shares the dragged path with the
 * browsing model, and a token tells the current drag from older ones.
 */
#include "ui/panels/CollectionModels.h"

#include "browse/BrowsingModel.h"
#include "browse/PathUtils.h"
#include "browse/PlayQueues.h"
#include "browse/UserCollectionsStore.h"
#include "ui/panels/ArtworkOptions.h"
#include "ui/panels/PanelText.h"
#include "ui/window/ContentView.h"

#include <QVariantMap>
#include <cmath>

namespace vireo {

namespace {
// These texts are compared with the view's draft kind and handed back to it when a draft begins,
// so both sides must spell them alike.
const QString kAlbumTag = QStringLiteral("albumTag");
const QString kPlaylist = QStringLiteral("playlist");
} // namespace

void playTagTracks(const PagePlayback& playback, const QList<LocalTrack>& tracks)
{
    if (tracks.isEmpty())
        return;
    // Either callback may be unset, and each is tested by itself: a page without recording still
    // plays.
    if (playback.playQueue)
        playback.playQueue(tracks, 0);
    if (playback.recordStarted)
        playback.recordStarted(tracks.first(), 0);
}

void shuffleTagTracks(const PagePlayback& playback, const QList<LocalTrack>& tracks)
{
    if (tracks.isEmpty())
        return;
    // The shuffled list is passed on as a whole, so the song recorded as started is the first of
    // the shuffled order, not the first on the page.
    playTagTracks(playback, shuffledTracks(tracks));
}

int overviewColumnCount(double width)
{
    // Counts how many columns of 220 fit with 12 between them: n columns need n * 232 - 12. A
    // width of 700 gives 712 / 232 = 3.07, so 3 columns, which take 684. The lower bound of 1
    // keeps a very narrow or not yet laid out page from having no column.
    return std::max(1, int(std::floor((width + 12.0) / 232.0)));
}

// ---------------------------------------------------------------- collection creator

CollectionCreatorModel::CollectionCreatorModel(ContentView* view, QObject* parent)
    : QObject(parent), m_view(view)
{
    // The getters below read straight from the view, so this one signal is enough to refresh all
    // of them.
    connect(view, &ContentView::collectionDraftChanged, this, &CollectionCreatorModel::draftChanged);
}

QString CollectionCreatorModel::kind() const
{
    return m_view->collectionDraftKindText();
}

bool CollectionCreatorModel::isRenaming() const
{
    // A rename ID in the draft is what separates renaming from creating, here and in submit.
    return m_view->collectionRenameID().has_value();
}

QString CollectionCreatorModel::name() const
{
    return m_view->newCollectionName();
}

void CollectionCreatorModel::setName(const QString& name)
{
    m_view->setNewCollectionName(name);
}

QString CollectionCreatorModel::title() const
{
    const QString k = kind();
    if (k == kAlbumTag)
        return isRenaming() ? QStringLiteral("Rename Tag") : QStringLiteral("New Album Tag");
    if (k == kPlaylist)
        return isRenaming() ? QStringLiteral("Rename Playlist") : QStringLiteral("New Playlist");
    // Reached when the view holds no draft or one of a kind not known here; the texts below fall
    // back in the same way.
    return QStringLiteral("New Collection");
}

QString CollectionCreatorModel::caption() const
{
    const QString k = kind();
    if (k == kAlbumTag)
        return QStringLiteral("Tag Name");
    if (k == kPlaylist)
        return QStringLiteral("Playlist Name");
    return QStringLiteral("Name");
}

QString CollectionCreatorModel::placeholder() const
{
    const QString k = kind();
    if (k == kAlbumTag)
        return QStringLiteral("90s, Road Trip, Favorites");
    if (k == kPlaylist)
        return QStringLiteral("Sunday Morning, Workout, Best Of");
    return QStringLiteral("Name");
}

QString CollectionCreatorModel::explanation() const
{
    const QString k = kind();
    if (k == kAlbumTag)
        return QStringLiteral("Tags group full albums together. You can play or shuffle the whole tag later.");
    if (k == kPlaylist)
        return QStringLiteral("Playlists collect individual songs from anywhere in your library.");
    return QString();
}

void CollectionCreatorModel::submit()
{
    const auto draftKind = m_view->collectionDraftKind();
    // Without a draft there is nothing to store, and the side panel is left as it is.
    if (!draftKind)
        return;
    UserCollectionsStore* store = m_view->collections();
    BrowsingModel* browsing = m_view->browsing();
    const QString name = m_view->newCollectionName();
    const bool tag = *draftKind == CollectionDraftKind::albumTag;
    if (const auto renameID = m_view->collectionRenameID()) {
        const bool renamed = tag ? store->renameAlbumTag(*renameID, name) : store->renamePlaylist(*renameID, name);
        // The selection key is a prefix for the kind followed by the ID: a tag with ID "x1" is
        // selected as "__tag__x1". The selection moves only when the store accepted the name.
        // CollectionsOverviewModel::open builds the same keys, so the prefixes must change
        // together.
        if (renamed)
            browsing->setSelectedArtistKey((tag ? QStringLiteral("__tag__") : QStringLiteral("__playlist__")) + *renameID);
    } else if (tag) {
        // The store drops a leading "__all_artists__|" from the album ID.
        if (const auto id = store->createAlbumTag(name, m_view->pendingAlbumIDForNewTag()))
            browsing->setSelectedArtistKey(QStringLiteral("__tag__") + *id);
    } else {
        if (const auto id = store->createPlaylist(name, m_view->pendingTrackPathForNewPlaylist()))
            browsing->setSelectedArtistKey(QStringLiteral("__playlist__") + *id);
    }
    // Comes last because the create calls above still read the pending album and song. It also
    // runs when the store refused the name, so the panel closes either way.
    m_view->closeSidePanel(); // clears the collection draft and the pending album and song
}

void CollectionCreatorModel::cancel()
{
    m_view->closeSidePanel();
}

// ---------------------------------------------------------------- tag page

TagPageModel::TagPageModel(BrowsingModel* browsing, QObject* parent)
    : QObject(parent), m_browsing(browsing)
{
    // Two sources can outdate the page: the tag's own list of albums, and the library from which
    // the albums and songs are looked up.
    connect(browsing->collections(), &UserCollectionsStore::albumTagsChanged, this, &TagPageModel::refresh);
    connect(browsing, &BrowsingModel::libraryCachesRefreshed, this, &TagPageModel::refresh);
}

void TagPageModel::setTagID(const QString& id)
{
    if (id == m_tagID)
        return;
    m_tagID = id;
    // The new ID must be stored first, since refresh looks the tag up by it.
    refresh();
}

void TagPageModel::refresh()
{
    // Rebuilds from nothing instead of patching. When the tag has been deleted no ID matches, so
    // the page ends up empty, and contentChanged still goes out to tell the view.
    m_tag.reset();
    m_items.clear();
    m_tracks.clear();
    if (m_browsing) {
        for (const AlbumTagCollection& t : m_browsing->collections()->albumTags())
            if (t.id == m_tagID)
                m_tag = t;
        if (m_tag) {
            m_items = m_browsing->taggedAlbumItems(m_tag->albumIDs);
            // The songs follow the order of the albums: albums of 10 and 12 songs give a list of
            // 22 whose entry 10 is the first song of the second album.
            for (const TaggedAlbumItem& item : std::as_const(m_items))
                m_tracks += item.album.tracks;
        }
    }
    emit contentChanged();
}

QString TagPageModel::summary() const
{
    return tagHeaderSummary(m_items.size(), m_tracks);
}

QVariantList TagPageModel::rows() const
{
    QVariantList rows;
    // Rows come out in the order of m_items, one for each item, because the row methods below use
    // the row number as an index into that list.
    for (const TaggedAlbumItem& item : m_items) {
        std::optional<QString> art;
        // Takes the first song that has artwork: with no address on song 1, an empty one on song 2
        // and a real one on song 3, the row shows that of song 3.
        for (const LocalTrack& t : item.album.tracks)
            if (t.albumArtURL && !t.albumArtURL->isEmpty()) {
                art = t.albumArtURL;
                break;
            }
        if (!art && !item.album.tracks.isEmpty())
            art = item.album.tracks.first().albumArtURL;
        rows << QVariantMap{{"albumID", item.albumID},
                            {"albumName", item.album.album},
                            {"detail", taggedAlbumDetailLine(item.artistName, item.album)},
                            {"artwork", art.value_or(QString())}};
    }
    return rows;
}

void TagPageModel::play()
{
    playTagTracks(m_playback, m_tracks);
}

void TagPageModel::shuffle()
{
    shuffleTagTracks(m_playback, m_tracks);
}

void TagPageModel::playAlbum(int row)
{
    // A row number may be older than the last refresh, which can have shortened the list, so one
    // that is out of range is ignored. The other row methods do the same.
    if (row >= 0 && row < m_items.size())
        playTagTracks(m_playback, m_items[row].album.tracks);
}

void TagPageModel::shuffleAlbum(int row)
{
    if (row >= 0 && row < m_items.size())
        shuffleTagTracks(m_playback, m_items[row].album.tracks);
}

void TagPageModel::openAlbum(int row)
{
    if (m_browsing && m_tag && row >= 0 && row < m_items.size())
        m_browsing->openTaggedAlbum(m_items[row], m_tag->id, m_tag->name);
}

void TagPageModel::removeAlbum(int row)
{
    // The call is a toggle, but the rows are built from the albums in the tag, so here it takes
    // the album out. The row itself goes when albumTagsChanged leads to refresh.
    if (m_browsing && m_tag && row >= 0 && row < m_items.size())
        m_browsing->collections()->toggleTagMembership(m_items[row].albumID, m_tag->id);
}

// ---------------------------------------------------------------- playlist page

PlaylistPageModel::PlaylistPageModel(BrowsingModel* browsing, QObject* parent)
    : QObject(parent), m_browsing(browsing)
{
    connect(browsing->collections(), &UserCollectionsStore::playlistsChanged, this, &PlaylistPageModel::refresh);
    connect(browsing, &BrowsingModel::libraryCachesRefreshed, this, &PlaylistPageModel::refresh);
}

void PlaylistPageModel::setPlaylistID(const QString& id)
{
    if (id == m_playlistID)
        return;
    m_playlistID = id;
    refresh();
    // isEditingOrder compares the edited ID with the one shown, so it can change without any edit.
    // After editing "p1", a switch to "p2" makes it false, and going back to "p1" makes it true
    // again, as m_editingID is kept.
    emit editingChanged();
}

void PlaylistPageModel::refresh()
{
    m_playlist.reset();
    m_tracks.clear();
    if (m_browsing) {
        for (const TrackPlaylist& p : m_browsing->collections()->playlists())
            if (p.id == m_playlistID)
                m_playlist = p;
        // The playlist is turned into library songs here, once per refresh; rows, summary and
        // playback all use this list, so their row numbers agree.
        if (m_playlist)
            m_tracks = m_browsing->resolvedPlaylistTracks(*m_playlist);
    }
    emit contentChanged();
}

QString PlaylistPageModel::summary() const
{
    return playlistSummaryText(m_tracks);
}

QVariantList PlaylistPageModel::rows() const
{
    QVariantList rows;
    // The path is put in the same standard form that beginDrag gives the dragged one, so the two
    // can be compared as text. The test for an empty current ID keeps a song without an address
    // from being marked as playing.
    for (const LocalTrack& t : m_tracks)
        rows << QVariantMap{{"path", stringByStandardizingPath(t.path())},
                            {"title", t.title},
                            {"artist", t.artist},
                            {"length", trackDurationText(t.durationSeconds)},
                            {"artwork", t.albumArtURL.value_or(QString())},
                            {"isCurrent", !m_currentTrackID.isEmpty() && t.url == m_currentTrackID}};
    return rows;
}

bool PlaylistPageModel::isEditingOrder() const
{
    return m_editingID && !m_playlistID.isEmpty() && *m_editingID == m_playlistID;
}

QString PlaylistPageModel::draggingPath() const
{
    // The dragged path lives in the browsing model, not here, because the drop delegates made by
    // that model work on it too.
    return m_browsing ? m_browsing->draggingPlaylistTrackPath().value_or(QString()) : QString();
}

void PlaylistPageModel::setCurrentTrackID(const QString& id)
{
    if (id == m_currentTrackID)
        return;
    m_currentTrackID = id;
    // Only the mark of the current song differs, so the rows are announced again without resolving
    // the playlist anew.
    emit contentChanged();
}

void PlaylistPageModel::toggleOrderEditing()
{
    if (isEditingOrder()) {
        m_editingID.reset();
        // Leaving the edit mode in the middle of a drag drops its path and, through setDragging,
        // its token. The edited ID is cleared first, so a listener of draggingChanged already sees
        // editing as off.
        setDragging(std::nullopt);
    } else {
        m_editingID = m_playlistID;
    }
    emit editingChanged();
}

void PlaylistPageModel::playRow(int row)
{
    // While the order is being edited a click on a row does not start playback.
    if (isEditingOrder() || row < 0 || row >= m_tracks.size())
        return;
    // A copy, so the song reported as started stays the clicked one even if m_tracks is rebuilt
    // during the playback call.
    const LocalTrack song = m_tracks[row];
    // The first song whose file equals the clicked one.
    int start = 0;
    // In a playlist of songs A, B, A, a click on row 2 therefore starts the queue at 0.
    for (int i = 0; i < m_tracks.size(); ++i)
        if (m_tracks[i].url == song.url) {
            start = i;
            break;
        }
    if (m_playback.playQueue)
        m_playback.playQueue(m_tracks, start);
    if (m_playback.recordStarted)
        m_playback.recordStarted(song, 0);
}

void PlaylistPageModel::play()
{
    playTagTracks(m_playback, m_tracks);
}

void PlaylistPageModel::shuffle()
{
    shuffleTagTracks(m_playback, m_tracks);
}

void PlaylistPageModel::removeRow(int row)
{
    // The store is given the song and not the row number, so which entry goes is decided by the
    // song.
    if (m_browsing && m_playlist && row >= 0 && row < m_tracks.size())
        m_browsing->collections()->removeTrackFromPlaylist(m_tracks[row], m_playlist->id);
}

int PlaylistPageModel::beginDrag(const QString& path)
{
    if (!isEditingOrder())
        return 0;
    // Tokens count up from the last one given out, and 0 stands for no drag. The token is set
    // before setDragging, whose signal may make a listener ask about the drag.
    m_dragToken = ++m_nextDragToken;
    setDragging(stringByStandardizingPath(path));
    return m_dragToken;
}

bool PlaylistPageModel::isOwnDrag(const QString& sourcePlaylistID, int token) const
{
    // Turns away events that belong to another playlist or an earlier drag: if drag 1 was followed
    // by drag 2, an event still carrying token 1 no longer counts.
    return isEditingOrder() && token != 0 && token == m_dragToken && sourcePlaylistID == m_playlistID;
}

void PlaylistPageModel::dragEntered(const QString& targetPath, const QString& sourcePlaylistID, int token)
{
    if (!m_browsing || !isOwnDrag(sourcePlaylistID, token))
        return;
    m_browsing->dropDelegate(targetPath, m_playlistID).dropEntered();
}

bool PlaylistPageModel::performDrop(const QString& targetPath, const QString& sourcePlaylistID, int token)
{
    if (!m_browsing || !isOwnDrag(sourcePlaylistID, token))
        return false;
    const bool ok = m_browsing->dropDelegate(targetPath, m_playlistID).performDrop();
    // The token is used up whether or not the delegate accepted the drop, so a second drop or a
    // later endDrag with it does nothing. The signal is sent here because this change does not
    // pass through setDragging.
    m_dragToken = 0;
    emit draggingChanged();
    return ok;
}

void PlaylistPageModel::endDrag(int token)
{
    // The end of an old drag may arrive after a new one began; without this test it would clear
    // the path of the new one.
    if (token == 0 || token != m_dragToken)
        return;
    m_dragToken = 0;
    setDragging(std::nullopt);
}

void PlaylistPageModel::setDragging(std::optional<QString> path)
{
    if (!m_browsing)
        return;
    if (path == m_browsing->draggingPlaylistTrackPath())
        return;
    m_browsing->draggingPlaylistTrackPath() = std::move(path);
    // Read back from the model because the argument has been moved from. A token never outlives
    // its path, and it is cleared before the signal so that listeners see both gone.
    if (!m_browsing->draggingPlaylistTrackPath())
        m_dragToken = 0;
    emit draggingChanged();
}

// ---------------------------------------------------------------- overviews

CollectionsOverviewModel::CollectionsOverviewModel(const QString& kind, ContentView* view, QObject* parent)
    : QObject(parent), m_kind(kind == kPlaylist ? kPlaylist : kAlbumTag), m_view(view), m_browsing(view->browsing())
{
    // Any kind other than "playlist" was turned into "albumTag" above, so the two-way choices in
    // this class cover every case.
    BrowsingModel* browsing = view->browsing();
    UserCollectionsStore* store = browsing->collections();
    if (isTags())
        connect(store, &UserCollectionsStore::albumTagsChanged, this, &CollectionsOverviewModel::cardsChanged);
    else
        connect(store, &UserCollectionsStore::playlistsChanged, this, &CollectionsOverviewModel::cardsChanged);
    // Needed for both kinds besides the store's signal; the playlist cards in particular sum up
    // songs resolved from the library, so they can change while the playlist does not.
    connect(browsing, &BrowsingModel::libraryCachesRefreshed, this, &CollectionsOverviewModel::cardsChanged);
}

QString CollectionsOverviewModel::symbol() const
{
    return isTags() ? QStringLiteral("tag.fill") : QStringLiteral("music.note.list");
}

QString CollectionsOverviewModel::title() const
{
    return isTags() ? QStringLiteral("Tags") : QStringLiteral("Playlists");
}

QString CollectionsOverviewModel::subtitle() const
{
    return isTags() ? QStringLiteral("Group full albums into custom shelves you can play or shuffle.")
                    : QStringLiteral("Build song-by-song mixes from anywhere in your library.");
}

QString CollectionsOverviewModel::createLabel() const
{
    return isTags() ? QStringLiteral("Create tag") : QStringLiteral("Create playlist");
}

QString CollectionsOverviewModel::emptyTitle() const
{
    return isTags() ? QStringLiteral("No Tags Yet") : QStringLiteral("No Playlists Yet");
}

QString CollectionsOverviewModel::emptyMessage() const
{
    return isTags() ? QStringLiteral("Create a tag, then right-click albums to add them.")
                    : QStringLiteral("Create a playlist, then right-click songs to add them.");
}

bool CollectionsOverviewModel::isEmpty() const
{
    if (!m_browsing)
        return true;
    return isTags() ? m_browsing->collections()->albumTags().isEmpty() : m_browsing->collections()->playlists().isEmpty();
}

QVariantList CollectionsOverviewModel::cards() const
{
    QVariantList cards;
    if (!m_browsing)
        return cards;
    // A tag's line counts the album IDs stored in it without looking them up, while a playlist's
    // line is made from the songs found for it, which costs one resolution per playlist at every
    // call.
    if (isTags()) {
        for (const AlbumTagCollection& t : m_browsing->collections()->albumTags())
            cards << QVariantMap{{"id", t.id}, {"name", t.name}, {"subtitle", countText(t.albumIDs.size(), QStringLiteral("album"))}};
    } else {
        for (const TrackPlaylist& p : m_browsing->collections()->playlists())
            cards << QVariantMap{{"id", p.id}, {"name", p.name},
                                 {"subtitle", playlistSummaryText(m_browsing->resolvedPlaylistTracks(p))}};
    }
    return cards;
}

void CollectionsOverviewModel::create()
{
    // Only begins a draft in the view; the store is reached later, through
    // CollectionCreatorModel::submit.
    m_view->beginNewCollectionDraft(m_kind);
}

void CollectionsOverviewModel::open(const QString& id)
{
    if (m_browsing)
        m_browsing->setSelectedArtistKey((isTags() ? QStringLiteral("__tag__") : QStringLiteral("__playlist__")) + id);
}

void CollectionsOverviewModel::rename(const QString& id)
{
    if (!m_browsing)
        return;
    // The current name is looked up so that the draft starts with it. An ID that is no longer in
    // the store begins no draft.
    if (isTags()) {
        for (const AlbumTagCollection& t : m_browsing->collections()->albumTags())
            if (t.id == id)
                return m_view->beginCollectionDraft(m_kind, id, t.name);
    } else {
        for (const TrackPlaylist& p : m_browsing->collections()->playlists())
            if (p.id == id)
                return m_view->beginCollectionDraft(m_kind, id, p.name);
    }
}

void CollectionsOverviewModel::remove(const QString& id)
{
    if (!m_browsing)
        return;
    // Deletion goes through the browsing model and not straight to the store, unlike the removal
    // of a single album or song on the pages above.
    if (isTags())
        m_browsing->deleteAlbumTag(id);
    else
        m_browsing->deletePlaylist(id);
}

} // namespace vireo
