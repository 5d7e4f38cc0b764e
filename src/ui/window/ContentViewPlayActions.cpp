// The window's play actions: Discover and artist-page plays, recorded in the play history and
// the listening history once the player really starts them.
#include "ContentView.h"

#include "browse/BrowsingModel.h"
#include "browse/PlayQueues.h"
#include "server/api/LibraryApiHandler.h"
#include "ui/window/WindowModels.h"

#include <QPointer>

namespace vireo {

// ---- Discover page ---------------------------------------------------------------------------

void ContentView::playDiscoverAlbum(const QString& albumID)
{
    // An ID that matches no Discover album ends the action here: nothing is queued or recorded and
    // albumPlayStarted stays silent.
    const std::optional<DiscoverAlbum> album = discoverAlbum(albumID);
    if (!album)
        return;
    const QList<LocalTrack> tracks = album->album.tracks;
    if (!tracks.isEmpty() && m_player)
        m_player->playQueue(tracks, 0);
    // This must follow playQueue, because the recording waits for the player to start what it was
    // just asked to play. An album without tracks passes nullopt, which skips that wait.
    recordDesktopAlbumPlay(album->id, tracks.isEmpty() ? std::nullopt : std::optional<LocalTrack>(tracks.first()));
    emit albumPlayStarted(album->id);
}

void ContentView::shuffleDiscoverAlbum(const QString& albumID)
{
    const std::optional<DiscoverAlbum> album = discoverAlbum(albumID);
    if (!album)
        return;
    // Shuffled once and kept, so the queue and the track handed to the history share one order:
    // the recorded track is the one the queue begins with.
    const QList<LocalTrack> tracks = shuffledTracks(album->album.tracks);
    if (!tracks.isEmpty() && m_player)
        m_player->playQueue(tracks, 0);
    recordDesktopAlbumPlay(album->id, tracks.isEmpty() ? std::nullopt : std::optional<LocalTrack>(tracks.first()));
    emit albumPlayStarted(album->id);
}

void ContentView::recordDesktopAlbumPlay(const QString& albumID, const std::optional<LocalTrack>& first)
{
    // Called once the player was asked to play: a play counts once it really starts.
    if (first && m_player) {
        // The callback may run after this call has returned, so it holds its own copies of the ID
        // and track, and the QPointer turns it into a no-op if the window has been destroyed by
        // then.
        m_player->onceStarted([view = QPointer<ContentView>(this), albumID, first] {
            if (view)
                view->recordStartedAlbumPlay(albumID, first);
        });
        return;
    }
    // Without a first track or a player there is no start to wait for, so the album play is
    // recorded at once.
    recordStartedAlbumPlay(albumID, first);
}

void ContentView::recordStartedAlbumPlay(const QString& albumID, const std::optional<LocalTrack>& first)
{
    const bool recorded = m_browsing->recordAlbumPlay(albumID);
    if (first) {
        // When the player reports its own starts, the event is left to that path; adding it here
        // as well would count one play twice.
        if (m_history && !m_playerRecordsStarts)
            m_history->recordDesktopPlaybackEvent(*first, 0);
        const bool changed = refreshListeningHistorySummaries();
        // A true result means the shelves were already rebuilt with the new summaries. Only a
        // recorded play that left the summaries unchanged still needs a rebuild here.
        if (recorded && !changed)
            refreshDiscoverShelves();
    } else if (recorded) {
        refreshDiscoverShelves();
    }
    noteDiscoverShelvesChanged(); // captions carry the new play date
}

void ContentView::recordStartedTrack(const LocalTrack& track)
{
    if (!m_history)
        return;
    // The event goes in before the summaries are asked for, so that they can include this play.
    m_history->recordDesktopPlaybackEvent(track, 0);
    refreshListeningHistorySummaries();
}

// ---- artist page -----------------------------------------------------------------------------

std::optional<AlbumGroup> ContentView::shownAlbum(const QString& albumKey) const
{
    for (const AlbumGroup& album : m_artistPageModel->group().albums) {
        if (album.key == albumKey)
            return album;
    }
    return std::nullopt;
}

void ContentView::playArtistPageAlbum(const QString& albumKey)
{
    const std::optional<AlbumGroup> album = shownAlbum(albumKey);
    if (!album)
        return;
    const QString albumID = artistPageAlbumID(m_artistPageModel->groupKey(), album->key);
    // The reference points into the local optional, which outlives every use below.
    const QList<LocalTrack>& tracks = album->tracks;
    if (!tracks.isEmpty() && m_player)
        m_player->playQueue(tracks, 0);
    recordDesktopAlbumPlay(albumID, tracks.isEmpty() ? std::nullopt : std::optional<LocalTrack>(tracks.first()));
    emit albumPlayStarted(albumID);
}

void ContentView::shuffleArtistPageAlbum(const QString& albumKey)
{
    const std::optional<AlbumGroup> album = shownAlbum(albumKey);
    if (!album)
        return;
    const QString albumID = artistPageAlbumID(m_artistPageModel->groupKey(), album->key);
    const QList<LocalTrack> tracks = shuffledTracks(album->tracks);
    if (!tracks.isEmpty() && m_player)
        m_player->playQueue(tracks, 0);
    recordDesktopAlbumPlay(albumID, tracks.isEmpty() ? std::nullopt : std::optional<LocalTrack>(tracks.first()));
    emit albumPlayStarted(albumID);
}

void ContentView::playArtistPageTrack(const QString& albumKey, const QString& trackPath)
{
    const std::optional<AlbumGroup> album = shownAlbum(albumKey);
    if (!album)
        return;
    for (const LocalTrack& track : album->tracks) {
        if (track.path() != trackPath)
            continue;
        const QString albumID = artistPageAlbumID(m_artistPageModel->groupKey(), album->key);
        // The whole album is queued, starting at the chosen song: picking the third of ten tracks
        // gives playQueue(album->tracks, 2).
        playTrackInList(track, album->tracks);
        recordDesktopAlbumPlay(albumID, track);
        emit albumPlayStarted(albumID);
        return;
    }
}

void ContentView::playTrackInList(const LocalTrack& track, const QList<LocalTrack>& list)
{
    if (!m_player)
        return;
    for (qsizetype i = 0; i < list.size(); ++i) {
        // Tracks are matched by id, and the first match sets the start index if the list holds
        // duplicates.
        if (list.at(i).id() == track.id()) {
            m_player->playQueue(list, int(i));
            return;
        }
    }
    // A track missing from the list still plays, as a queue of one.
    m_player->playQueue({track}, 0);
}

} // namespace vireo
