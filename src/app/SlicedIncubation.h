#pragma once
#include <QObject>
#include <QQmlIncubationController>

namespace vireo {

// Creates the window's asynchronous items (a published library's rows and cards) a few
// milliseconds at a time, letting the event loop in between. The window's own controller
// creates them in slices of about 10 ms between frames; on a busy machine, where the thread gets
// a third of a core, such a slice and the frame beside it held the window 50-60 ms.
class SlicedIncubation : public QObject, public QQmlIncubationController {
    Q_OBJECT
public:
    explicit SlicedIncubation(QObject* parent = nullptr);

    static constexpr int kSliceMs = 3;

protected:
    void incubatingObjectCountChanged(int count) override;

private:
    void slice();

    bool m_scheduled = false;
};

} // namespace vireo
