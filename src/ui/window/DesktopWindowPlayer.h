#pragma once
#include "ui/window/ContentView.h"
#include "ui/window/WindowPlayer.h"

#include <QObject>
#include <QPointer>

class QQmlContext;

namespace vireo {

class ContentView;
class DesktopPlaybackController;

// The application's player as the main window sees it.
class DesktopWindowPlayer : public QObject, public WindowPlayer {
    Q_OBJECT
public:
    explicit DesktopWindowPlayer(DesktopPlaybackController* player, QObject* parent = nullptr);

    void playQueue(const QList<LocalTrack>& tracks, int startIndex) override;
    void playIndex(int index) override;
    void previousTrack() override;
    void pause() override;
    void resume() override;
    void seekToSeconds(double seconds) override;
    void setStreamURLProvider(StreamURLProvider provider) override;
    bool isPlaying() const override;
    QList<LocalTrack> queue() const override;
    int currentIndex() const override;
    double totalDurationSeconds() const override;
    std::optional<LocalTrack> currentTrack() const override;
    bool isPlayerCollapsed() const override;
    void setPlayerCollapsed(bool collapsed) override;
    void onceStarted(std::function<void()> started) override;
    bool followStarts(std::function<void(const LocalTrack& track)> started) override;

signals:
    // The current track or the collapse state changed.
    void stateChanged();

private:
    QPointer<DesktopPlaybackController> m_player;
    // What to run when the play numbered `serial` starts.
    struct PendingStart {
        quint64 serial = 0;
        std::function<void()> run;
    };
    std::optional<PendingStart> m_pendingStart;
    std::function<void(const LocalTrack& track)> m_everyStart;
};

// Makes the main window's ContentView over the application's services and its player (the
// services' player field is filled here), lets it answer the preference notifications and hands
// it to QML as the context property "contentView". The view is parented to `parent`.
ContentView* installContentView(QQmlContext* context, ContentView::Services services, DesktopPlaybackController* player,
                                QObject* parent);

} // namespace vireo
