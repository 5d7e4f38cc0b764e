#pragma once
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>

namespace vireo {

// The polling rule shared by the tray tooltip, the tray window and the mini player: one
// repeating timer whose interval depends on the surface's state, replaced only when the wanted
// interval differs from the running one by more than 0.01 s. Timers are coarse (the system may
// shift a tick by a few percent to batch wake-ups).
class AdaptivePollTimer : public QObject {
    Q_OBJECT
public:
    explicit AdaptivePollTimer(std::function<void()> onTick, QObject* parent = nullptr);

    // Applies the rule with the wanted interval in seconds; true when a new timer was made.
    bool reschedule(double wantedSeconds);

    // The interval the running timer was made with; 0 before the first reschedule.
    double interval() const { return m_interval; }
    const QTimer* timer() const { return m_timer; }
    // How many timers were made so far.
    int timersMade() const { return m_timersMade; }

    // Whether the application is active (has a focused window); tests replace it.
    static bool applicationIsActive();

private:
    std::function<void()> m_onTick;
    QPointer<QTimer> m_timer;
    double m_interval = 0;
    int m_timersMade = 0;
};

} // namespace vireo
