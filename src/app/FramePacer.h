#pragma once
#include <QElapsedTimer>
#include <QObject>
#include <atomic>
#include <pthread.h>

class QQuickWindow;

namespace vireo {

// Keeps the window's thread from waiting on a frame that is still being drawn. The scene graph's
// render thread draws a frame while the window's thread goes on, but the next frame's sync waits
// until that drawing is done; with a software renderer on a busy machine that wait is 50-90 ms
// in which no input, timer or reply is handled, and 300 ms and more while it compiles a shader
// for the first draw of a kind of item. The pacer holds a frame asked for meanwhile until the
// previous one is on screen, so frames still come as fast as they are drawn.
class FramePacer : public QObject {
    Q_OBJECT
public:
    explicit FramePacer(QQuickWindow* window, int longestHoldMs = kLongestHoldMs);

    // Frames held back so far while the previous one was being drawn.
    int heldFrames() const { return m_heldFrames; }

    // Every so often a held frame is let through, unless one frame is still being drawn with the
    // render thread busy on it: a frame that ended meanwhile means the render thread is drawing
    // short frames of its own (for an animator) that must not hold the window's changes back, and
    // a render thread spending no processor time means a frame that began and never reported its
    // end (given up). A render thread waiting for a core on a busy machine counts as busy.
    static constexpr int kCheckEveryMs = 50;
    static constexpr qint64 kBusyProcessorMs = 2;
    // And never held longer than this.
    static constexpr int kLongestHoldMs = 5000;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void release();
    void check(int hold);
    qint64 renderThreadProcessorMs() const;
    bool renderThreadRunnable() const;

    QQuickWindow* m_window;
    int m_longestHoldMs;
    std::atomic<bool> m_drawing{false};
    std::atomic<quint64> m_framesEnded{0};
    quint64 m_endedAtCheck = 0;
    int m_hold = 0;
    std::atomic<bool> m_knowRenderThread{false};
    pthread_t m_renderThread{};
    std::atomic<int> m_renderThreadId{0};
    QElapsedTimer m_holding;
    qint64 m_processorAtCheck = -1;
    bool m_letThrough = false;
    int m_heldFrames = 0;
};

} // namespace vireo
