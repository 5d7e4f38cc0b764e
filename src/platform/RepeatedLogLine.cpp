/*
 * Counts repeats of an event and hands them to the writer in batches. The first note() opens a run
 * and arms a single-shot timer; when that fires, the pending count is written and the timer armed
 * again, until an interval with nothing pending closes the run. With First::Written, note(5)
 * writes 1 at once and leaves 4 for the timer.
 */
#include "platform/RepeatedLogLine.h"

#include <QTimer>

namespace vireo {

struct RepeatedLogLine::State : std::enable_shared_from_this<State> {
    int intervalMs = 0;
    First first = First::Written;
    Writer write;
    bool inRun = false;
    quint64 generation = 0;   // a timer armed for an earlier interval or run does nothing
    qint64 pending = 0;

    void arm()
    {
        const quint64 armed = ++generation;
        // Held weakly, so a timer that fires after the owner is destroyed does nothing.
        std::weak_ptr<State> weak = weak_from_this();
        QTimer::singleShot(intervalMs, [weak, armed] {
            const std::shared_ptr<State> self = weak.lock();
            if (self && self->generation == armed)
                self->intervalEnded();
        });
    }

    void intervalEnded()
    {
        if (pending == 0) {
            inRun = false;   // a quiet interval ends the run
            return;
        }
        const qint64 count = std::exchange(pending, 0);
        arm();
        write(count, false);
    }
};

RepeatedLogLine::RepeatedLogLine(int intervalMs, First first, Writer write)
    : m_state(std::make_shared<State>())
{
    m_state->intervalMs = intervalMs;
    m_state->first = first;
    m_state->write = std::move(write);
}

RepeatedLogLine::~RepeatedLogLine() = default;

void RepeatedLogLine::setInterval(int ms)
{
    m_state->intervalMs = ms;
}

void RepeatedLogLine::note(qint64 count)
{
    State& state = *m_state;
    if (count <= 0)
        return;
    if (!state.inRun) {
        // Set before the writer runs, so an occurrence noted from inside it is counted and opens
        // no second run.
        state.inRun = true;
        state.arm();
        if (state.first == First::Written) {
            --count;
            state.write(1, true);
        }
    }
    state.pending += count;
}

void RepeatedLogLine::flush()
{
    State& state = *m_state;
    // Makes a timer still armed stale, so it cannot touch a later run.
    ++state.generation;
    state.inRun = false;
    if (const qint64 count = std::exchange(state.pending, 0); count > 0)
        state.write(count, false);
}

qint64 RepeatedLogLine::pending() const
{
    return m_state->pending;
}

bool RepeatedLogLine::inRun() const
{
    return m_state->inRun;
}

} // namespace vireo
