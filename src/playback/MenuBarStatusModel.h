#pragma once
#include "playback/AdaptivePollTimer.h"
#include "playback/PlaybackFailureState.h"

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>

namespace vireo {

class NotificationCenter;
class NowPlayingInfoCenter;

// The tray window's now-playing card: the snapshot notification updates it at once (and is the
// only source of its artwork); a poll of the now-playing information every 0.8 s (4.0 s while
// nothing plays and the application is inactive) overwrites title, subtitle and playing state.
// Whether the track failed, and why, or is being opened comes from the information, read on
// both occasions.
// Its transport buttons only post the app-wide notifications. QML: `menuBarStatus`.
class MenuBarStatusModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString trackTitle READ trackTitle NOTIFY changed)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
    Q_PROPERTY(bool isPlaying READ isPlaying NOTIFY changed)
    Q_PROPERTY(QString albumArtURL READ albumArtURLText NOTIFY changed)
    // Why the track shown could not be played; empty while nothing failed. Kept while the same
    // track is tried again, until that try plays or fails.
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    // The player is opening the track shown (asked to play it, not yet playing nor failed).
    Q_PROPERTY(bool isOpening READ isOpening NOTIFY changed)
public:
    static constexpr double kShortInterval = 0.8;
    static constexpr double kLongInterval = 4.0;

    explicit MenuBarStatusModel(NowPlayingInfoCenter* info = nullptr, NotificationCenter* centre = nullptr,
                                QObject* parent = nullptr);
    ~MenuBarStatusModel() override;

    QString trackTitle() const { return m_trackTitle; }
    QString subtitle() const { return m_subtitle; }
    bool isPlaying() const { return m_isPlaying; }
    std::optional<QString> albumArtURL() const { return m_albumArtURL; }
    QString albumArtURLText() const { return m_albumArtURL.value_or(QString()); }
    QString errorText() const { return m_failure.errorText(); }
    bool isOpening() const { return m_failure.isOpening(); }

    void refreshFromNowPlayingInfo();
    void applyNowPlayingSnapshot(const QVariantMap& userInfo);
    void rescheduleTimer();
    const AdaptivePollTimer& pollTimer() const { return m_poll; }
    void setApplicationActiveProvider(std::function<bool()> provider) { m_isActive = std::move(provider); }

    Q_INVOKABLE void previous();
    Q_INVOKABLE void togglePlayPause();
    Q_INVOKABLE void next();

signals:
    // On every refresh or snapshot.
    void changed();

private:
    NowPlayingInfoCenter* m_info;
    NotificationCenter* m_centre;
    QString m_trackTitle = QStringLiteral("Nothing playing");
    QString m_subtitle = QStringLiteral("Pick a track in Vireo");
    bool m_isPlaying = false;
    std::optional<QString> m_albumArtURL;
    PlaybackFailureState m_failure;
    AdaptivePollTimer m_poll;
    std::function<bool()> m_isActive = &AdaptivePollTimer::applicationIsActive;
    int m_observer = 0;
};

} // namespace vireo
