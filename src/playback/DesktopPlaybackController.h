#pragma once
#include "library/store/LocalTrack.h"

#include <QList>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

class QAudioOutput;
class QMediaPlayer;

namespace vireo {

class NotificationCenter;
class NowPlayingInfoCenter;

// The application's one audio player (QMediaPlayer + QAudioOutput over GStreamer). The pages
// hand it a queue and a start index; the now-playing bar, the app-wide playback notifications
// (relayed by the shell) and MPRIS drive it. It publishes its state, keeps the now-playing
// information current and posts "vireoNowPlayingSnapshot" on every transport change.
// Main thread only. Owned by the shell for the whole run; QML sees it as `playbackController`.
//
// Rules: next wraps to the first track; the natural end of the queue's last track stops;
// previous restarts the track when more than 3.0 s in or on the first track; seeks clamp to
// 0..duration; progress is sampled every 0.5 s while playing. isPlaying turns true only once
// audio of the source is really going (its position has moved on by audibleStartMs), so a
// track the backend cannot open, or whose header opens but whose audio breaks off at once, never
// counts as playing; across a track change the state, and the now-playing information that
// MPRIS and the tray show, stay as they were until the new source plays or fails.
// A track the media backend cannot open or decode, or whose audio ends long before the length
// its file gives, stops playback on that track (isPlaying false, isStopped true, the queue does
// not move on) and sets errorMessage; resuming it starts the track afresh, so a second failure
// is reported again rather than reported as playing. So does a second request for a source that
// has not played yet (a double-click on a row): it is opened afresh, never merely rewound.
class DesktopPlaybackController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The shell owns the player")
    Q_PROPERTY(QString currentTrackID READ currentTrackID NOTIFY currentTrackChanged)
    Q_PROPERTY(bool hasCurrentTrack READ hasCurrentTrack NOTIFY currentTrackChanged)
    Q_PROPERTY(QString currentTitle READ currentTitle NOTIFY currentTrackChanged)
    Q_PROPERTY(QString currentArtist READ currentArtist NOTIFY currentTrackChanged)
    Q_PROPERTY(QString currentAlbum READ currentAlbum NOTIFY currentTrackChanged)
    Q_PROPERTY(QString currentAlbumArtURL READ currentAlbumArtURL NOTIFY currentTrackChanged)
    Q_PROPERTY(bool isPlaying READ isPlaying NOTIFY isPlayingChanged)
    Q_PROPERTY(double currentProgressSeconds READ currentProgressSeconds NOTIFY currentProgressSecondsChanged)
    Q_PROPERTY(double totalDurationSeconds READ totalDurationSeconds NOTIFY totalDurationSecondsChanged)
    Q_PROPERTY(bool isPlayerCollapsed READ isPlayerCollapsed WRITE setPlayerCollapsed NOTIFY isPlayerCollapsedChanged)
    Q_PROPERTY(int currentIndex READ currentIndex NOTIFY queueChanged)
    Q_PROPERTY(int queueLength READ queueLength NOTIFY queueChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(bool isStopped READ isStopped NOTIFY isStoppedChanged)

public:
    // Chooses the address to play for a track; nothing plays the track's own file.
    using StreamURLProvider = std::function<std::optional<QUrl>(const LocalTrack&)>;

    struct Options {
        // Where the information and the snapshot go; null: the default centres.
        NowPlayingInfoCenter* nowPlaying = nullptr;
        NotificationCenter* notifications = nullptr;
        int progressIntervalMs = 500;
        double previousRestartThresholdSeconds = 3.0;
        // A second request for the same track within this long is the same play (a double-click).
        int repeatedRequestMs = 500;
        // How far a new source must have played before it counts as playing (at most half its
        // length): a damaged file often decodes a frame or two before it breaks off.
        int audibleStartMs = 250;
        // Milliseconds of a steady clock, which bounds how far the audio can have played; null:
        // the monotonic clock.
        std::function<qint64()> playClock;
    };

    explicit DesktopPlaybackController(QObject* parent = nullptr);
    explicit DesktopPlaybackController(Options options, QObject* parent = nullptr);
    ~DesktopPlaybackController() override;

    // ---- Published state ----
    const std::optional<LocalTrack>& currentTrack() const { return m_currentTrack; }
    QString currentTrackID() const { return m_currentTrack ? m_currentTrack->id() : QString(); }
    bool hasCurrentTrack() const { return m_currentTrack.has_value(); }
    QString currentTitle() const { return m_currentTrack ? m_currentTrack->title : QString(); }
    QString currentArtist() const { return m_currentTrack ? m_currentTrack->artist : QString(); }
    QString currentAlbum() const { return m_currentTrack ? m_currentTrack->album : QString(); }
    QString currentAlbumArtURL() const;
    bool isPlaying() const { return m_isPlaying; }
    double currentProgressSeconds() const { return m_currentProgressSeconds; }
    double totalDurationSeconds() const { return m_totalDurationSeconds; }
    bool isPlayerCollapsed() const { return m_isPlayerCollapsed; }
    void setPlayerCollapsed(bool collapsed);
    const QList<LocalTrack>& queue() const { return m_queue; }
    int currentIndex() const { return m_currentIndex; }
    int queueLength() const { return int(m_queue.size()); }
    // Why the last track stopped playing on its own (cannot open, cannot decode); empty otherwise.
    QString errorMessage() const { return m_errorMessage; }
    Q_INVOKABLE void clearErrorMessage();
    // Nothing is loaded to resume from: nothing played yet, stopped by `stop`, or the track failed.
    bool isStopped() const { return m_isStopped || m_playerFailed; }

    // ---- Operations ----
    // Replaces the queue and plays tracks[start]. A start outside the list clears the current
    // track and pauses the player, leaving the queue and the now-playing information as they were.
    void playQueue(const QList<LocalTrack>& tracks, int start);
    Q_INVOKABLE void playCurrentIndex();
    Q_INVOKABLE void pause();
    Q_INVOKABLE void resume();
    Q_INVOKABLE void togglePlayPause();
    // Pauses and rewinds the current track to its start (MPRIS Stop).
    Q_INVOKABLE void stop();
    Q_INVOKABLE void nextTrack();
    Q_INVOKABLE void previousTrack();
    Q_INVOKABLE void seekToSeconds(double seconds);
    // The natural end of the current item (the media backend's end of media).
    void handlePlaybackEnded();
    // The library published its tracks again (an edit, an album's new picture): the queue and
    // the current track take the library's copies of their files, and the now-playing
    // information follows at once. Files the library no longer holds keep their copies.
    void adoptLibraryTracks(const QList<LocalTrack>& libraryTracks);

    void setStreamURLProvider(StreamURLProvider provider) { m_streamURLProvider = std::move(provider); }
    // The address the current (or last) track was given to the media backend with.
    QUrl currentSource() const;

    // Made when first needed (a play, or asked for here). Before the backend has started, a
    // play opens its track once it has; asking for either of these meanwhile opens it at once
    // and so waits for the backend.
    QMediaPlayer* mediaPlayer() const;
    // Null until the first media player is made.
    QAudioOutput* audioOutput() const { return m_audioOutput; }
    bool isProgressTicking() const { return m_progressTimer.isActive(); }
    // Numbers the plays asked for: a request that repeats the one before (the same track asked
    // again before it started, or within a double-click) keeps the number. Once a play has
    // failed, asking for it again is a new play.
    quint64 playRequestSerial() const { return m_playRequestSerial; }

signals:
    void currentTrackChanged();
    void isPlayingChanged();
    void currentProgressSecondsChanged();
    void totalDurationSecondsChanged();
    void isPlayerCollapsedChanged();
    void queueChanged();
    void errorMessageChanged();
    void isStoppedChanged();
    // After every progress tick (tests and the MPRIS position follow it).
    void progressTicked();
    // Once for each play (see playRequestSerial) when its source really starts playing, however
    // it was asked for (playQueue, Next, Previous, the queue moving on, a retry); never for one
    // that fails or that another request replaced before it played.
    void playStarted(const vireo::LocalTrack& track, quint64 serial);

private:
    void makeMediaPlayer();
    void startCurrentTrack();
    // Gives the current track's address to a new media player and plays it.
    void openCurrentSource();
    void openPendingSource();
    qint64 playerPosition() const;
    qint64 playerDuration() const;
    void countPlayRequest(const LocalTrack& track);
    void setCurrentTrack(std::optional<LocalTrack> track);
    void setIsPlaying(bool playing);
    void setCurrentProgressSeconds(double seconds);
    void setTotalDurationSeconds(double seconds);
    void setErrorMessage(const QString& message);
    void setStopped(bool stopped, bool failed);
    void refreshDuration();
    void startProgressUpdates();
    void stopProgressUpdates();
    void progressTick();
    void updateNowPlayingInfo();
    void refreshNowPlayingElapsed();
    void handleMediaFailure(const QString& reason);
    // Why an end of media is a failure (nothing or little of the audio decoded); empty when the
    // track simply played out.
    QString damagedEndReason() const;
    // Publishes "playing" once the media player really plays what it was asked to.
    void followMediaPlayer();
    bool mediaPlays() const;
    double playerSeconds() const;
    // The play clock: runs while the audio is asked to play and restarts from a seek.
    qint64 playClockNow() const;
    void runPlayClock();
    void holdPlayClock();
    void restartPlayClock(qint64 fromMs);
    // How far the audio can have played: where it started from and the time since.
    qint64 playedUpTo() const;
    // The media player's position, but no further than the audio can have played in the time
    // it was given: a backend that reads a file with no audio in it to its end may report that
    // end at once.
    qint64 heardPosition() const;
    bool positionRunsAhead() const;

    Options m_options;
    NowPlayingInfoCenter* m_nowPlaying = nullptr;
    NotificationCenter* m_notifications = nullptr;
    QMediaPlayer* m_player = nullptr;
    QAudioOutput* m_audioOutput = nullptr;
    QTimer m_progressTimer;
    StreamURLProvider m_streamURLProvider;

    std::optional<LocalTrack> m_currentTrack;
    bool m_isPlaying = false;
    double m_currentProgressSeconds = 0;
    double m_totalDurationSeconds = 0;
    bool m_isPlayerCollapsed = false;
    QList<LocalTrack> m_queue;
    int m_currentIndex = 0;
    QString m_errorMessage;
    QUrl m_currentSource;
    // Raised with every new source: an end or error of an earlier source is ignored.
    quint64 m_sourceGeneration = 0;
    bool m_playerFailed = false; // the media player reported a failure for its source
    bool m_isStopped = true;
    bool m_wantsToPlay = false; // asked to play and not paused, stopped or failed since
    bool m_sourcePlayed = false; // the media player has played m_currentSource
    bool m_openPending = false; // the current track opens once the backend has started
    // The now-playing information still names the track played before: it changes once the
    // new source plays or fails.
    bool m_infoAwaitsOutcome = false;
    quint64 m_playRequestSerial = 0;
    bool m_startPending = false; // the play m_playRequestSerial numbers has not started yet
    QString m_lastRequestedTrackID;
    QElapsedTimer m_lastRequest;
    // Where the audio last started from and the clock time it has been asked to play since:
    // no position past that can have been heard.
    qint64 m_playedFromMs = 0;
    qint64 m_playedMs = 0; // asked to play for this long before the current run
    qint64 m_runStartedAt = -1; // the clock when the current run began; -1: not running
};

} // namespace vireo
