#pragma once
#include <QElapsedTimer>
#include <QObject>
#include <atomic>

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

    // Every so often a held frame is let through when a frame ended meanwhile: the render thread
    // is then drawing short frames of its own (for an animator), and those must not hold the
    // window's changes back. One frame still being drawn holds it, whether the render thread works
    // on it or waits in it (for the display server, say, which gets no more of a busy machine than
    // any other program).
    static constexpr int kCheckEveryMs = 50;
    // And never held longer than this: a frame that began and never reported its end.
    static constexpr int kLongestHoldMs = 5000;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void release();
    void check(int hold);

    QQuickWindow* m_window;
    int m_longestHoldMs;
    std::atomic<bool> m_drawing{false};
    std::atomic<quint64> m_framesEnded{0};
    quint64 m_endedAtHold = 0;
    int m_hold = 0;
    QElapsedTimer m_holding;
    bool m_letThrough = false;
    int m_heldFrames = 0;
};

} // namespace vireo
