#pragma once
#include <QElapsedTimer>
#include <QObject>
#include <atomic>

class QQuickWindow;

namespace vireo {

// Keeps the window's thread from waiting on a frame that is still being drawn. The scene graph's
// render thread draws a frame while the window's thread goes on, but the next frame's sync waits
// until that drawing is done; with a software renderer on a busy machine that wait is 50-90 ms
// in which no input, timer or reply is handled. The pacer holds a frame asked for meanwhile
// until the previous one is on screen, so frames still come as fast as they are drawn.
class FramePacer : public QObject {
    Q_OBJECT
public:
    explicit FramePacer(QQuickWindow* window);

    // Frames held back so far while the previous one was being drawn.
    int heldFrames() const { return m_heldFrames; }

    // A frame is never held longer than this, should the previous one never report its end.
    // Drawing one can take this long on a busy machine: a software renderer compiles a shader
    // the first time a kind of item is drawn, 300 ms and more of the render thread's time, and
    // a frame let through meanwhile holds the window's thread until that is done.
    static constexpr int kLongestHoldMs = 5000;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void release();

    QQuickWindow* m_window;
    std::atomic<bool> m_drawing{false};
    QElapsedTimer m_holding;
    int m_heldFrames = 0;
};

} // namespace vireo
