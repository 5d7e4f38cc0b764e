#pragma once
#include "library/store/LocalTrack.h"

#include <QList>
#include <QUrl>
#include <functional>
#include <optional>

namespace vireo {

// What the main window asks of the in-app player. The application adapts its player to this;
// tests hand in a recorder.
class WindowPlayer {
public:
    using StreamURLProvider = std::function<std::optional<QUrl>(const LocalTrack&)>;
    virtual ~WindowPlayer() = default;

    virtual void playQueue(const QList<LocalTrack>& tracks, int startIndex) = 0;
    virtual void previousTrack() = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual void seekToSeconds(double seconds) = 0;
    virtual void setStreamURLProvider(StreamURLProvider provider) = 0;

    virtual bool isPlaying() const = 0;
    virtual QList<LocalTrack> queue() const = 0;
    virtual int currentIndex() const = 0;
    // Makes the queue's item at index current and plays it.
    virtual void playIndex(int index) = 0;
    virtual double totalDurationSeconds() const = 0;
    virtual std::optional<LocalTrack> currentTrack() const = 0;
    virtual bool isPlayerCollapsed() const = 0;
    virtual void setPlayerCollapsed(bool collapsed) = 0;
    // Runs `started` once the play asked for last really starts: never when it fails or another
    // play replaces it first (a double-click is one play). A player that cannot tell runs it now.
    virtual void onceStarted(std::function<void()> started) { started(); }
    // Runs `started` once for every play that really starts, however it was started (a page,
    // Next, the queue moving on at the end of a track, a retry); never for one that fails.
    // False when the player cannot tell: then whoever asks for a play records it.
    virtual bool followStarts(std::function<void(const LocalTrack& track)> started)
    {
        (void)started;
        return false;
    }
};

} // namespace vireo
