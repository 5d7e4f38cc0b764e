#pragma once
#include <QObject>
#include <QQmlIncubationController>
#include <QTimer>

namespace vireo {

// Builds asynchronous QML (the library's page, a view's buffered rows) in short slices, each in
// a turn of the event loop of its own. The window's own controller builds for 10 ms at a time
// when nothing animates, and two such slices with a frame between them can come in one turn: on
// a busy machine that held input, timers and replies for 100 ms and more while a large library
// appeared. The pause after a slice is as long as the slice, so a page is built as fast as before.
class IncubationPacer : public QObject, public QQmlIncubationController {
    Q_OBJECT
public:
    explicit IncubationPacer(QObject* parent = nullptr, int sliceMs = kSliceMs);

    // Slices run so far.
    int slices() const { return m_slices; }

    static constexpr int kSliceMs = 4;

protected:
    void incubatingObjectCountChanged(int incubatingObjectCount) override;

private:
    void runSlice();

    QTimer m_timer;
    int m_sliceMs;
    int m_slices = 0;
};

} // namespace vireo
