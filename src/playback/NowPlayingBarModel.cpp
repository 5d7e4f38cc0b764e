/*
 * Turns player state into the texts, numbers and flags of the now-playing bar, and its button
 * presses into player calls. Nothing is cached: each getter reads the player, and for artwork the
 * library too, when asked. Signals from both are forwarded to the single changed signal, which
 * makes QML read all bound properties again. The browsing model is only acted upon, when an artist
 * is revealed, so its signals are not connected. The models are held by QPointer and checked
 * before use, so the bar falls back to neutral values once one is destroyed.
 */
#include "NowPlayingBarModel.h"

#include "browse/BrowsingModel.h"
#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/store/NameKeys.h"
#include "playback/DesktopPlaybackController.h"

#include <algorithm>
#include <cmath>

namespace vireo {

QString formatPlaybackTime(double seconds)
{
    // Must come before the integer conversion below, which is undefined for infinity and NaN.
    if (!std::isfinite(seconds) || !(seconds > 0))
        return QStringLiteral("0:00");
    // Fractions are dropped, not rounded: 3725.9 gives n = 3725 and 62 minutes, shown as "62:05".
    const qint64 n = qint64(std::floor(seconds));
    const qint64 minutes = n / 60;
    return QStringLiteral("%1:%2").arg(minutes).arg(n - minutes * 60, 2, 10, QLatin1Char('0'));
}

namespace {
bool hasArtwork(const LocalTrack& track)
{
    return track.albumArtURL.has_value() && !track.albumArtURL->isEmpty();
}
} // namespace

std::optional<LocalTrack> albumArtworkTrack(const AlbumGroup& album)
{
    // Prefers the first track that has a picture; without one the album's first track still stands
    // for it, and only an empty album gives nothing.
    for (const LocalTrack& t : album.tracks)
        if (hasArtwork(t))
            return t;
    if (album.tracks.isEmpty())
        return std::nullopt;
    return album.tracks.first();
}

std::optional<LocalTrack> nowPlayingArtworkTrack(const std::optional<LocalTrack>& current,
                                                 const QList<LocalTrack>& libraryTracks)
{
    if (!current)
        return std::nullopt;
    if (hasArtwork(*current))
        return current;
    // Only reached when the current track has no picture. Artist and album are compared by
    // normalized key, and both must match, so an album of the same name by another artist lends
    // nothing.
    const QString artistKey = normalizedArtistKey(current->artist, NameKeyVariant::Browsing);
    const QString albumKey = normalizedAlbumKey(current->album, NameKeyVariant::Browsing);
    for (const LocalTrack& t : libraryTracks) {
        if (hasArtwork(t) && normalizedArtistKey(t.artist, NameKeyVariant::Browsing) == artistKey
            && normalizedAlbumKey(t.album, NameKeyVariant::Browsing) == albumKey)
            return t;
    }
    return current;
}

NowPlayingBarModel::NowPlayingBarModel(DesktopPlaybackController* player, BrowsingModel* browsing,
                                       LibraryScannerViewModel* library, QObject* parent)
    : QObject(parent)
    , m_player(player)
    , m_browsing(browsing)
    , m_library(library)
{
    if (m_player) {
        // The braced list deduces one pointer type, so a signal added here must have the same
        // signature as the others.
        for (auto signal : {&DesktopPlaybackController::currentTrackChanged, &DesktopPlaybackController::isPlayingChanged,
                            &DesktopPlaybackController::currentProgressSecondsChanged,
                            &DesktopPlaybackController::totalDurationSecondsChanged,
                            &DesktopPlaybackController::isPlayerCollapsedChanged, &DesktopPlaybackController::queueChanged,
                            &DesktopPlaybackController::errorMessageChanged})
            connect(m_player, signal, this, &NowPlayingBarModel::changed);
    }
    if (m_library)
        connect(m_library, &LibraryScannerViewModel::tracksChanged, this, &NowPlayingBarModel::changed);
}

QString NowPlayingBarModel::titleText() const
{
    return m_player && m_player->hasCurrentTrack() ? m_player->currentTitle() : QStringLiteral("Not Playing");
}

QString NowPlayingBarModel::artistText() const
{
    return m_player ? m_player->currentArtist() : QString();
}

QString NowPlayingBarModel::elapsedText() const
{
    return formatPlaybackTime(m_player ? m_player->currentProgressSeconds() : 0);
}

QString NowPlayingBarModel::remainingText() const
{
    double remaining = m_player ? m_player->totalDurationSeconds() - m_player->currentProgressSeconds() : 0;
    // Written as a negation so that NaN also becomes 0, as does progress beyond the duration.
    // Elapsed and remaining are cut to whole seconds separately: at 40.5 s of 100 s the bar shows
    // "0:40" and "-0:59", one second short of the total.
    if (!(remaining > 0))
        remaining = 0;
    return QStringLiteral("-") + formatPlaybackTime(remaining);
}

double NowPlayingBarModel::sliderValue() const
{
    return m_player ? m_player->currentProgressSeconds() : 0;
}

double NowPlayingBarModel::sliderMaximum() const
{
    const double duration = m_player ? m_player->totalDurationSeconds() : 0;
    // Keeps the slider's range at 1 or more while the duration is unknown, zero or very short.
    return duration > 1 ? duration : 1.0;
}

bool NowPlayingBarModel::previousEnabled() const
{
    return m_player && m_player->currentIndex() >= 1;
}

bool NowPlayingBarModel::nextEnabled() const
{
    if (!m_player)
        return false;
    // Being on the last track disables the button only if the queue has fewer than two: index 0 of
    // 1 is disabled, index 2 of 3 stays enabled.
    const bool onLast = m_player->currentIndex() + 1 >= m_player->queueLength();
    return !(onLast && m_player->queueLength() < 2);
}

QString NowPlayingBarModel::playSymbol() const
{
    return m_player && m_player->isPlaying() ? QStringLiteral("pause.fill") : QStringLiteral("play.fill");
}

QString NowPlayingBarModel::artworkReference() const
{
    if (!m_player)
        return {};
    const QList<LocalTrack> tracks = m_library ? m_library->tracks() : QList<LocalTrack>();
    std::optional<LocalTrack> current = m_player->currentTrack();
    // The library's copy of the song: the player keeps the copy it was given, which still names
    // the album's earlier picture once the user gave the album a new one.
    if (current) {
        // Matched by URL. This replacement has to precede the sibling search, which returns at
        // once if the track it is given has a picture, even an outdated one.
        const auto same = std::find_if(tracks.begin(), tracks.end(), [&](const LocalTrack& t) { return t.url == current->url; });
        if (same != tracks.end())
            current = *same;
    }
    const auto track = nowPlayingArtworkTrack(current, tracks);
    return track ? track->albumArtURL.value_or(QString()) : QString();
}

bool NowPlayingBarModel::isCollapsed() const
{
    return m_player && m_player->isPlayerCollapsed();
}

QString NowPlayingBarModel::errorText() const
{
    return m_player && m_player->hasCurrentTrack() ? m_player->errorMessage() : QString();
}

void NowPlayingBarModel::revealNowPlayingArtist()
{
    if (!m_player || !m_player->hasCurrentTrack() || !m_browsing)
        return;
    // Must use the same key variant as the browsing groups, or the comparison below finds no
    // match.
    const QString key = normalizedArtistKey(m_player->currentArtist(), NameKeyVariant::Browsing);
    // A local copy, so the iterator stays valid while the calls below change the browsing model.
    const auto groups = m_browsing->groupedTracks();
    const auto it = std::find_if(groups.begin(), groups.end(), [&](const ArtistGroup& g) { return g.key == key; });
    // Without a matching group, both selection and search stay as they were.
    if (it == groups.end())
        return;
    m_browsing->setSelectedArtistKey(it->key);
    // Either text can be set without the other, so both are tested. The caches are refreshed only
    // after clearing, so that they are not rebuilt from the old search.
    if (!m_browsing->searchText().isEmpty() || !m_browsing->debouncedSearchText().isEmpty()) {
        m_browsing->clearSearchTexts();
        m_browsing->refreshLibraryCaches();
    }
}

void NowPlayingBarModel::selectNowPlayingArtist()
{
    if (m_player && m_player->isPlayerCollapsed()) {
        m_player->setPlayerCollapsed(false);
        return;
    }
    revealNowPlayingArtist();
}

void NowPlayingBarModel::collapse()
{
    if (m_player)
        m_player->setPlayerCollapsed(true);
}

void NowPlayingBarModel::playOrPause()
{
    if (!m_player)
        return;
    if (m_player->isPlaying())
        m_player->pause();
    else
        m_player->resume();
}

void NowPlayingBarModel::previous()
{
    // Checked again here because QML can invoke this whatever the button's state.
    if (m_player && previousEnabled())
        m_player->previousTrack();
}

void NowPlayingBarModel::next()
{
    if (m_player && nextEnabled())
        m_player->nextTrack();
}

void NowPlayingBarModel::seek(double seconds)
{
    if (m_player)
        m_player->seekToSeconds(seconds);
}

} // namespace vireo
