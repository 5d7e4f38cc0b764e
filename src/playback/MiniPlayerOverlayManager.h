#pragma once
#include "playback/AdaptivePollTimer.h"
#include "playback/PlaybackFailureState.h"
#include "platform/NameText.h"

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>

class QQmlEngine;
#include <QQuickWindow>
class QWindow;

namespace vireo {

class NotificationCenter;
class NowPlayingInfoCenter;
class UserDefaults;

// The floating mini player: a 300 x 82 frameless, always-on-top tool window that never takes
// focus, shown in the chosen corner of the primary screen's available area only while the
// setting "vireo_enable_mini_player" is on, the main window is hidden or minimised, and a
// track is loaded. It follows the snapshot notification and polls the now-playing information
// (0.4 s while it matters, else 3.0 s); its buttons only post app-wide notifications.
// Corners apply where the window system lets clients place windows (X11); on Wayland the
// compositor chooses. QML: `miniPlayerManager` (the panel's own model).
class MiniPlayerOverlayManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString artist READ artist NOTIFY changed)
    Q_PROPERTY(QString album READ album NOTIFY changed)
    Q_PROPERTY(QString song READ song NOTIFY changed)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
    Q_PROPERTY(QString albumArtURL READ albumArtURLText NOTIFY changed)
    Q_PROPERTY(double elapsed READ elapsed NOTIFY changed)
    Q_PROPERTY(double duration READ duration NOTIFY changed)
    Q_PROPERTY(bool isPlaying READ isPlaying NOTIFY changed)
    Q_PROPERTY(bool hasActiveTrack READ hasActiveTrack NOTIFY changed)
    Q_PROPERTY(double progressRatio READ playbackProgressRatio NOTIFY changed)
    // Why the song shown could not be played (as the now-playing bar and the tray window say
    // it); empty while nothing failed.
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
public:
    static constexpr int kPanelWidth = 300;
    static constexpr int kPanelHeight = 82;
    static constexpr double kShortInterval = 0.4;
    static constexpr double kLongInterval = 3.0;

    explicit MiniPlayerOverlayManager(NowPlayingInfoCenter* info = nullptr, NotificationCenter* centre = nullptr,
                                      UserDefaults* defaults = nullptr, QObject* parent = nullptr);
    ~MiniPlayerOverlayManager() override;

    // The engine that builds the panel (qrc:/Vireo/Playback/MiniPlayerPanel.qml).
    void setEngine(QQmlEngine* engine) { m_engine = engine; }
    // Shows the main window (true when there is one); the expand button uses it.
    void setShowMainWindow(std::function<bool(bool activate)> show) { m_showMainWindow = std::move(show); }
    QString mainWindowIdentifier() const { return m_mainWindowIdentifier; }
    void setMainWindowIdentifier(const QString& identifier) { m_mainWindowIdentifier = identifier; }
    void setApplicationActiveProvider(std::function<bool()> provider) { m_isActive = std::move(provider); }
    // The area the corners are computed in; default: the primary screen's available geometry.
    void setAvailableAreaProvider(std::function<std::optional<QRect>()> provider) { m_area = std::move(provider); }

    QString artist() const { return m_artist; }
    QString album() const { return m_album; }
    QString song() const { return m_song; }
    QString subtitle() const { return nameLine({m_artist, m_album}); }
    std::optional<QString> albumArtURL() const { return m_albumArtURL; }
    QString albumArtURLText() const { return m_albumArtURL.value_or(QString()); }
    double elapsed() const { return m_elapsed; }
    double duration() const { return m_duration; }
    bool isPlaying() const { return m_isPlaying; }
    bool hasActiveTrack() const { return m_hasActiveTrack; }
    QString errorText() const { return m_failure.errorText(); }
    double playbackProgressRatio() const;

    QQuickWindow* panel() const { return m_panel; }
    bool isPanelShown() const;

    void handleTimerTick();
    void updatePanelVisibility();
    void refreshFromNowPlayingInfo();
    void applyNowPlayingSnapshot(const QVariantMap& userInfo);
    void rescheduleTimer();
    bool isMainWindowHiddenOrMinimized() const;
    void showPanel();
    void positionPanel();
    const AdaptivePollTimer& pollTimer() const { return m_poll; }

    // The panel's top-left corner for a corner name inside an area whose y grows downward.
    static QPoint panelOrigin(const QRect& area, const QString& position, const QSize& panel);

    Q_INVOKABLE void expand();
    Q_INVOKABLE void previous();
    Q_INVOKABLE void togglePlayPause();
    Q_INVOKABLE void next();
    // The scrub bar: fraction 0..1 of the track.
    Q_INVOKABLE void postSeekRatio(double fraction);
    // The fraction a press at x of a bar width wide asks for.
    Q_INVOKABLE static double scrubFraction(double x, double width);

signals:
    void changed();
    void panelShownChanged();

private:
    void handleOpenMainWindowNotification();
    UserDefaults& defaults() const;
    bool miniPlayerEnabled() const;

    NowPlayingInfoCenter* m_info;
    NotificationCenter* m_centre;
    UserDefaults* m_defaults;
    QQmlEngine* m_engine = nullptr;
    QPointer<QQuickWindow> m_panel;
    AdaptivePollTimer m_poll;
    std::function<bool(bool)> m_showMainWindow;
    std::function<bool()> m_isActive = &AdaptivePollTimer::applicationIsActive;
    std::function<std::optional<QRect>()> m_area;
    QString m_mainWindowIdentifier = QStringLiteral("VireoMainWindow");

    QString m_artist = QStringLiteral("Unknown Artist");
    QString m_album = QStringLiteral("Unknown Album");
    QString m_song = QStringLiteral("Unknown Song");
    std::optional<QString> m_albumArtURL;
    double m_elapsed = 0;
    double m_duration = 0;
    bool m_isPlaying = false;
    bool m_hasActiveTrack = false;
    PlaybackFailureState m_failure;
    QList<int> m_observers;
};

} // namespace vireo
