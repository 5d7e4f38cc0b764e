#include "DesktopPlaybackController.h"

#include "playback/MediaBackendWarmup.h"
#include "platform/NameText.h"
#include "playback/NowPlayingBarModel.h"
#include "playback/NowPlayingInfoCenter.h"
#include "platform/AppNotifications.h"
#include "platform/Logging.h"
#include "platform/NotificationCenter.h"
#include "ui/theme/ArtworkReferences.h"

#include <QAudioOutput>
#include <QHash>
#include <QMediaPlayer>
#include <algorithm>
#include <cmath>

namespace vireo {

DesktopPlaybackController::DesktopPlaybackController(QObject* parent)
    : DesktopPlaybackController(Options{}, parent)
{
}

DesktopPlaybackController::DesktopPlaybackController(Options options, QObject* parent)
    : QObject(parent)
    , m_options(options)
    , m_nowPlaying(options.nowPlaying ? options.nowPlaying : &NowPlayingInfoCenter::defaultCenter())
    , m_notifications(options.notifications ? options.notifications : &NotificationCenter::defaultCenter())
{
    // The media objects are made when first needed, once the backend has started off this thread.
    MediaBackendWarmup& backend = MediaBackendWarmup::instance();
    backend.start();
    connect(&backend, &MediaBackendWarmup::ready, this, &DesktopPlaybackController::openPendingSource);

    m_progressTimer.setInterval(m_options.progressIntervalMs);
    m_progressTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_progressTimer, &QTimer::timeout, this, &DesktopPlaybackController::progressTick);
}

void DesktopPlaybackController::makeMediaPlayer()
{
    if (m_player) {
        // Stopping a pipeline that is still opening its source, or that failed, waits up to a
        // second for it to settle; tearing it down does not wait. Its output goes with it: an
        // output's sink belongs to one pipeline.
        m_player->disconnect(this);
        m_player->deleteLater();
    }
    m_player = new QMediaPlayer(this);
    m_audioOutput = new QAudioOutput(m_player);
    m_player->setAudioOutput(m_audioOutput);

    connect(m_player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        if (status == QMediaPlayer::EndOfMedia)
            handlePlaybackEnded();
        else if (status == QMediaPlayer::InvalidMedia)
            handleMediaFailure(m_player->errorString().isEmpty() ? tr("The file cannot be played.")
                                                                 : m_player->errorString());
        else if (status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia)
            refreshDuration();
        followMediaPlayer();
    });
    connect(m_player, &QMediaPlayer::playbackStateChanged, this, [this] { followMediaPlayer(); });
    // A new source counts as playing once its position has moved on far enough.
    connect(m_player, &QMediaPlayer::positionChanged, this, [this] {
        if (!m_isPlaying || isStopped() || !m_sourcePlayed)
            followMediaPlayer();
    });
    connect(m_player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error error, const QString& text) {
        if (error == QMediaPlayer::NoError)
            return;
        handleMediaFailure(text.isEmpty() ? tr("The file cannot be played.") : text);
    });
    connect(m_player, &QMediaPlayer::durationChanged, this, [this] { refreshDuration(); });
}

DesktopPlaybackController::~DesktopPlaybackController() = default;

QMediaPlayer* DesktopPlaybackController::mediaPlayer() const
{
    auto* self = const_cast<DesktopPlaybackController*>(this);
    self->openPendingSource();
    if (!m_player)
        self->makeMediaPlayer();
    return m_player;
}

QUrl DesktopPlaybackController::currentSource() const
{
    const_cast<DesktopPlaybackController*>(this)->openPendingSource();
    return m_currentSource;
}

QString DesktopPlaybackController::currentAlbumArtURL() const
{
    return m_currentTrack ? m_currentTrack->albumArtURL.value_or(QString()) : QString();
}

void DesktopPlaybackController::setPlayerCollapsed(bool collapsed)
{
    if (m_isPlayerCollapsed == collapsed)
        return;
    m_isPlayerCollapsed = collapsed;
    emit isPlayerCollapsedChanged();
}

void DesktopPlaybackController::clearErrorMessage()
{
    setErrorMessage(QString());
}

// ---- setters ----

void DesktopPlaybackController::setCurrentTrack(std::optional<LocalTrack> track)
{
    if (m_currentTrack == track)
        return;
    m_currentTrack = std::move(track);
    emit currentTrackChanged();
}

void DesktopPlaybackController::setIsPlaying(bool playing)
{
    if (m_isPlaying == playing)
        return;
    m_isPlaying = playing;
    emit isPlayingChanged();
}

void DesktopPlaybackController::setCurrentProgressSeconds(double seconds)
{
    if (m_currentProgressSeconds == seconds)
        return;
    m_currentProgressSeconds = seconds;
    emit currentProgressSecondsChanged();
}

void DesktopPlaybackController::setTotalDurationSeconds(double seconds)
{
    if (m_totalDurationSeconds == seconds)
        return;
    m_totalDurationSeconds = seconds;
    emit totalDurationSecondsChanged();
}

void DesktopPlaybackController::setErrorMessage(const QString& message)
{
    if (m_errorMessage == message)
        return;
    m_errorMessage = message;
    emit errorMessageChanged();
}

void DesktopPlaybackController::setStopped(bool stopped, bool failed)
{
    const bool before = isStopped();
    m_isStopped = stopped;
    m_playerFailed = failed;
    if (isStopped() != before)
        emit isStoppedChanged();
}

// ---- operations ----

void DesktopPlaybackController::playQueue(const QList<LocalTrack>& tracks, int start)
{
    if (start < 0 || start >= tracks.size()) {
        setCurrentTrack(std::nullopt);
        setIsPlaying(false);
        setCurrentProgressSeconds(0);
        setTotalDurationSeconds(0);
        // Leaving the audio running with no current track would play on with nothing to show or
        // stop it from; the queue and the now-playing information stay as they were.
        if (m_player)
            m_player->pause();
        stopProgressUpdates();
        return;
    }
    setPlayerCollapsed(false);
    m_queue = tracks;
    m_currentIndex = start;
    emit queueChanged();
    startCurrentTrack();
}

void DesktopPlaybackController::playCurrentIndex()
{
    if (m_currentIndex < 0 || m_currentIndex >= m_queue.size())
        return;
    startCurrentTrack();
}

void DesktopPlaybackController::startCurrentTrack()
{
    const LocalTrack track = m_queue.at(m_currentIndex);
    setCurrentTrack(track);
    setErrorMessage(QString());

    // Every start gets a media player of its own: changing the source of one in use stops it
    // first, which waits on the pipeline, and a pipeline that failed keeps reporting its error
    // for later sources. Asked again for a source it has not played yet (a double-click while
    // it is still being opened), it is opened afresh as well.
    countPlayRequest(track);
    m_sourcePlayed = false;
    ++m_sourceGeneration;
    if (m_playerFailed) {
        // Still reported as stopped until the new attempt really plays.
        m_isStopped = true;
        m_playerFailed = false;
    }
    // The published state stays as it was (a playing queue keeps saying so across a track
    // change) until the media player plays the new source or fails on it. The now-playing
    // information follows then too: while something plays, naming the new track there would
    // announce it as playing before it does.
    m_wantsToPlay = true;
    holdPlayClock();
    restartPlayClock(0);
    // Until the backend has started it opens the source once it has (a play at launch).
    m_openPending = !MediaBackendWarmup::instance().isReady();
    if (!m_openPending)
        openCurrentSource();

    refreshDuration();
    startProgressUpdates();
    m_infoAwaitsOutcome = m_isPlaying && !isStopped();
    if (!m_infoAwaitsOutcome)
        updateNowPlayingInfo();
    emit queueChanged();
    followMediaPlayer();
}

void DesktopPlaybackController::openCurrentSource()
{
    // Asking the backend which formats it decodes starts it too: only once it has started.
    std::optional<QUrl> url;
    if (m_streamURLProvider)
        url = m_streamURLProvider(*m_currentTrack);
    m_currentSource = url.value_or(m_currentTrack->fileUrl());
    makeMediaPlayer();
    m_player->setSource(m_currentSource);
    m_player->play();
    runPlayClock(); // opening the source may take a while; no audio comes before this
}

void DesktopPlaybackController::openPendingSource()
{
    if (!m_openPending)
        return;
    m_openPending = false;
    // Paused, stopped or cleared meanwhile: a later play opens it afresh.
    if (!m_wantsToPlay || !m_currentTrack)
        return;
    openCurrentSource();
    refreshDuration();
    followMediaPlayer();
}

void DesktopPlaybackController::countPlayRequest(const LocalTrack& track)
{
    // A second request for the track just asked for, before it started or within a
    // double-click of the first, is the same play.
    const bool sameTrack = m_lastRequestedTrackID == track.id();
    const bool samePlay = sameTrack
        && (m_startPending || (m_lastRequest.isValid() && m_lastRequest.elapsed() < m_options.repeatedRequestMs));
    m_lastRequestedTrackID = track.id();
    m_lastRequest.start();
    if (samePlay)
        return;
    ++m_playRequestSerial;
    m_startPending = true;
}

bool DesktopPlaybackController::mediaPlays() const
{
    if (!m_player || m_player->playbackState() != QMediaPlayer::PlayingState || m_player->source() != m_currentSource)
        return false;
    switch (m_player->mediaStatus()) {
    case QMediaPlayer::LoadedMedia:
    case QMediaPlayer::BufferingMedia:
    case QMediaPlayer::BufferedMedia:
    case QMediaPlayer::LoadingMedia:
        break;
    default:
        return false;
    }
    // The backend says it plays once it has read the header; a file whose audio is damaged may
    // still decode a frame or two and then end. A new source plays once its audio has gone on.
    if (m_sourcePlayed)
        return m_player->mediaStatus() != QMediaPlayer::LoadingMedia || m_player->position() > 0;
    if (positionRunsAhead())
        return false;
    const qint64 position = heardPosition();
    qint64 needed = m_options.audibleStartMs;
    if (const qint64 length = playerDuration(); length > 0)
        needed = std::min(needed, length / 2);
    return position > 0 && position >= needed;
}

void DesktopPlaybackController::followMediaPlayer()
{
    // Only a source the media player has opened and is playing counts as playing: one it is
    // still opening may yet fail, and must never have been announced as playing.
    if (!m_wantsToPlay || m_playerFailed || !m_currentTrack || !mediaPlays())
        return;
    m_sourcePlayed = true;
    const bool announce = !m_isPlaying || isStopped() || m_infoAwaitsOutcome;
    m_infoAwaitsOutcome = false;
    // Playing first, so no one reads "paused" in between.
    setIsPlaying(true);
    setStopped(false, false);
    if (announce) {
        startProgressUpdates();
        updateNowPlayingInfo();
    }
    if (m_startPending) {
        m_startPending = false;
        emit playStarted(*m_currentTrack, m_playRequestSerial);
    }
}

void DesktopPlaybackController::pause()
{
    m_wantsToPlay = false;
    m_infoAwaitsOutcome = false;
    holdPlayClock();
    if (m_player)
        m_player->pause();
    setIsPlaying(false);
    stopProgressUpdates();
    updateNowPlayingInfo();
}

void DesktopPlaybackController::resume()
{
    if (!m_currentTrack)
        return;
    // A failed player, or one stopped before it ever played the source, would only claim to
    // play: open the track again so it plays or fails anew.
    if (m_playerFailed || !m_sourcePlayed) {
        if (!m_wantsToPlay || m_playerFailed)
            playCurrentIndex(); // otherwise still being opened: it plays or fails by itself
        return;
    }
    m_wantsToPlay = true;
    m_player->play();
    runPlayClock();
    followMediaPlayer();
}

void DesktopPlaybackController::togglePlayPause()
{
    if (m_isPlaying)
        pause();
    else
        resume();
}

void DesktopPlaybackController::stop()
{
    if (!m_currentTrack)
        return;
    m_wantsToPlay = false;
    m_infoAwaitsOutcome = false;
    if (!m_playerFailed && m_player)
        m_player->stop();
    holdPlayClock();
    restartPlayClock(0);
    setStopped(true, m_playerFailed); // before isPlaying: "Stopped", never "Paused" on the way
    setIsPlaying(false);
    stopProgressUpdates();
    setCurrentProgressSeconds(0);
    updateNowPlayingInfo();
}

void DesktopPlaybackController::nextTrack()
{
    if (m_queue.isEmpty())
        return;
    const int next = m_currentIndex + 1;
    m_currentIndex = next < m_queue.size() ? next : 0;
    playCurrentIndex();
}

void DesktopPlaybackController::previousTrack()
{
    if (!m_currentTrack)
        return;
    const double now = playerSeconds();
    if (now > m_options.previousRestartThresholdSeconds) {
        restartPlayClock(0);
        if (m_player)
            m_player->setPosition(0);
        return;
    }
    if (m_currentIndex >= 1) {
        m_currentIndex -= 1;
        playCurrentIndex();
        return;
    }
    restartPlayClock(0);
    if (m_player)
        m_player->setPosition(0);
}

void DesktopPlaybackController::seekToSeconds(double seconds)
{
    double target = seconds > 0 ? seconds : 0.0;
    if (std::isnan(seconds))
        target = 0;
    const double limit = m_totalDurationSeconds > 0 ? m_totalDurationSeconds : 0.0;
    if (limit < target)
        target = limit;
    const qint64 targetMs = qint64(std::llround(target * 1000.0));
    restartPlayClock(targetMs);
    if (m_player)
        m_player->setPosition(targetMs);
    setCurrentProgressSeconds(target);
}

void DesktopPlaybackController::handlePlaybackEnded()
{
    // A source that failed may still report its end: it stays the current track.
    if (!m_currentTrack || m_playerFailed || !m_player || m_player->source() != m_currentSource)
        return;
    if (const QString reason = damagedEndReason(); !reason.isEmpty()) {
        handleMediaFailure(reason);
        return;
    }
    if (m_currentIndex + 1 >= m_queue.size()) {
        m_wantsToPlay = false;
        // Played again, it starts from its beginning.
        holdPlayClock();
        restartPlayClock(0);
        setIsPlaying(false);
        stopProgressUpdates();
        updateNowPlayingInfo();
        return;
    }
    m_currentIndex += 1;
    playCurrentIndex();
}

void DesktopPlaybackController::adoptLibraryTracks(const QList<LocalTrack>& libraryTracks)
{
    if (m_queue.isEmpty() && !m_currentTrack)
        return;
    QHash<QString, qsizetype> byID;
    byID.reserve(libraryTracks.size());
    for (qsizetype i = 0; i < libraryTracks.size(); ++i)
        byID.insert(libraryTracks.at(i).id(), i);
    const auto libraryCopy = [&](const LocalTrack& track) -> const LocalTrack* {
        const auto it = byID.constFind(track.id());
        return it == byID.constEnd() ? nullptr : &libraryTracks.at(*it);
    };
    bool replaced = false;
    for (LocalTrack& track : m_queue) {
        if (const LocalTrack* copy = libraryCopy(track); copy && !(*copy == track)) {
            track = *copy;
            replaced = true;
        }
    }
    if (replaced)
        emit queueChanged();
    if (!m_currentTrack)
        return;
    const LocalTrack* copy = libraryCopy(*m_currentTrack);
    if (!copy || *copy == *m_currentTrack)
        return;
    setCurrentTrack(*copy);
    // While a new source opens, the information still names the track before; it takes the
    // new copy once that source plays or fails.
    if (!m_infoAwaitsOutcome && m_nowPlaying->nowPlayingInfo())
        updateNowPlayingInfo();
}

QString DesktopPlaybackController::damagedEndReason() const
{
    // Never heard playing, and ended at a position no audio could have reached in the time
    // given: the backend read a file without audio to its end.
    if (!m_sourcePlayed && positionRunsAhead())
        return tr("No audio could be decoded from the file.");
    const qint64 reached = heardPosition();
    const qint64 length = playerDuration();
    // An estimated length may be somewhat off; an end before half of it, and well before, is not.
    if (length > 0 && reached * 2 < length && length - reached > 1000)
        return tr("The audio breaks off at %1 of %2.")
            .arg(formatPlaybackTime(double(reached) / 1000.0), formatPlaybackTime(double(length) / 1000.0));
    // Nothing heard and nowhere reached: no audio came, whatever length the backend gave it (a
    // file cut inside its first frame may be given a length of a moment, so the end looked due).
    if (reached <= 0 && !m_sourcePlayed)
        return tr("No audio could be decoded from the file.");
    return {};
}

void DesktopPlaybackController::handleMediaFailure(const QString& reason)
{
    if (!m_currentTrack || m_playerFailed)
        return;
    setStopped(m_isStopped, true);
    m_wantsToPlay = false;
    holdPlayClock();
    const QString title = m_currentTrack->title.isEmpty() ? m_currentTrack->path() : m_currentTrack->title;
    qCWarning(lcPlayback, "Playback failed for %s: %s", qUtf8Printable(m_currentTrack->path()),
              qUtf8Printable(reason));
    m_infoAwaitsOutcome = false;
    // That play is over: asking for the track again, however soon, is a new one.
    m_startPending = false;
    m_lastRequestedTrackID.clear();
    m_lastRequest.invalidate();
    setIsPlaying(false);
    stopProgressUpdates();
    setErrorMessage(tr("“%1” could not be played: %2").arg(isolatedName(title), reason));
    // Rewritten also for a track that never played: the information then says why it stopped.
    updateNowPlayingInfo();
}

// ---- the play clock ----

qint64 DesktopPlaybackController::playClockNow() const
{
    if (m_options.playClock)
        return m_options.playClock();
    static const QElapsedTimer steady = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return steady.elapsed();
}

void DesktopPlaybackController::runPlayClock()
{
    if (m_runStartedAt < 0)
        m_runStartedAt = playClockNow();
}

void DesktopPlaybackController::holdPlayClock()
{
    if (m_runStartedAt < 0)
        return;
    m_playedMs += playClockNow() - m_runStartedAt;
    m_runStartedAt = -1;
}

void DesktopPlaybackController::restartPlayClock(qint64 fromMs)
{
    m_playedFromMs = fromMs;
    m_playedMs = 0;
    if (m_runStartedAt >= 0)
        m_runStartedAt = playClockNow();
}

qint64 DesktopPlaybackController::playedUpTo() const
{
    qint64 played = m_playedMs;
    if (m_runStartedAt >= 0)
        played += playClockNow() - m_runStartedAt;
    return m_playedFromMs + played;
}

qint64 DesktopPlaybackController::heardPosition() const
{
    return std::min(playerPosition(), playedUpTo());
}

bool DesktopPlaybackController::positionRunsAhead() const
{
    // Some leeway for the clock's reading after the backend has started.
    constexpr qint64 leewayMs = 500;
    return playerPosition() - playedUpTo() > leewayMs;
}

// ---- progress and now-playing ----

qint64 DesktopPlaybackController::playerPosition() const
{
    return m_player ? m_player->position() : 0;
}

qint64 DesktopPlaybackController::playerDuration() const
{
    return m_player ? m_player->duration() : 0;
}

double DesktopPlaybackController::playerSeconds() const
{
    const double seconds = double(playerPosition()) / 1000.0;
    return std::isfinite(seconds) ? seconds : 0.0;
}

void DesktopPlaybackController::refreshDuration()
{
    const double media = double(playerDuration()) / 1000.0;
    if (m_player && m_player->source() == m_currentSource && std::isfinite(media) && media > 0) {
        setTotalDurationSeconds(media);
        return;
    }
    if (m_currentTrack && m_currentTrack->durationSeconds)
        setTotalDurationSeconds(double(*m_currentTrack->durationSeconds));
    else
        setTotalDurationSeconds(0);
}

void DesktopPlaybackController::startProgressUpdates()
{
    if (!m_isPlaying)
        return;
    m_progressTimer.start();
    // The first tick runs as soon as the event loop is free.
    QMetaObject::invokeMethod(this, &DesktopPlaybackController::progressTick, Qt::QueuedConnection);
}

void DesktopPlaybackController::stopProgressUpdates()
{
    m_progressTimer.stop();
}

void DesktopPlaybackController::progressTick()
{
    if (!m_isPlaying) {
        m_progressTimer.stop();
        return;
    }
    setCurrentProgressSeconds(playerSeconds());
    refreshDuration();
    refreshNowPlayingElapsed();
    emit progressTicked();
}

void DesktopPlaybackController::updateNowPlayingInfo()
{
    if (!m_currentTrack) {
        m_nowPlaying->setNowPlayingInfo(std::nullopt);
        return;
    }
    const LocalTrack& track = *m_currentTrack;
    QVariantMap info;
    info.insert(NowPlayingInfoCenter::Title, track.title);
    info.insert(NowPlayingInfoCenter::Artist, track.artist);
    info.insert(NowPlayingInfoCenter::AlbumTitle, track.album);
    info.insert(NowPlayingInfoCenter::MediaType, QVariant::fromValue(uint(1)));
    if (m_totalDurationSeconds > 0)
        info.insert(NowPlayingInfoCenter::PlaybackDuration, m_totalDurationSeconds);
    info.insert(NowPlayingInfoCenter::ElapsedPlaybackTime, m_currentProgressSeconds);
    info.insert(NowPlayingInfoCenter::PlaybackRate, m_isPlaying ? 1.0 : 0.0);
    info.insert(NowPlayingInfoCenter::TrackID, track.id());
    if (const auto art = resolveArtworkURL(track.albumArtURL))
        info.insert(NowPlayingInfoCenter::ArtworkURL, art->toString());
    info.insert(NowPlayingInfoCenter::Opening, m_wantsToPlay && !m_sourcePlayed && !m_playerFailed);
    if (m_playerFailed && !m_errorMessage.isEmpty())
        info.insert(NowPlayingInfoCenter::PlaybackError, m_errorMessage);
    m_nowPlaying->setNowPlayingInfo(info);

    QVariantMap snapshot;
    snapshot.insert(AppNotification::TitleKey, track.title);
    snapshot.insert(AppNotification::ArtistKey, track.artist);
    snapshot.insert(AppNotification::AlbumKey, track.album);
    snapshot.insert(AppNotification::AlbumArtURLKey, track.albumArtURL.value_or(QString()));
    snapshot.insert(AppNotification::ElapsedKey, m_currentProgressSeconds);
    snapshot.insert(AppNotification::DurationKey, m_totalDurationSeconds);
    snapshot.insert(AppNotification::IsPlayingKey, m_isPlaying);
    m_notifications->post(AppNotification::NowPlayingSnapshot, snapshot);
}

void DesktopPlaybackController::refreshNowPlayingElapsed()
{
    if (!m_nowPlaying->nowPlayingInfo())
        return;
    QVariantMap info = *m_nowPlaying->nowPlayingInfo();
    info.insert(NowPlayingInfoCenter::ElapsedPlaybackTime, m_currentProgressSeconds);
    info.insert(NowPlayingInfoCenter::PlaybackRate, m_isPlaying ? 1.0 : 0.0);
    if (m_totalDurationSeconds > 0)
        info.insert(NowPlayingInfoCenter::PlaybackDuration, m_totalDurationSeconds);
    m_nowPlaying->setNowPlayingInfo(info);
}

} // namespace vireo
