#pragma once
#include <QtGlobal>
#include <functional>
#include <memory>

namespace vireo {

// A log line that can come thousands of times a second (a folder rewritten in a loop, peers that
// all stop reading): what comes within one interval is counted, not listed, so the log grows by
// a line or two per interval however hard it rains. A run that goes on gives one line per
// interval. Belongs to the thread it is used on, which runs an event loop.
class RepeatedLogLine {
public:
    enum class First {
        Written,   // the first of a run is written at once, the rest counted
        Counted,   // the first is counted too: one line per run, written at its end
    };
    // Writes the line standing for `count` occurrences; `first` when it is the first of a run,
    // written as it happened (then `count` is 1).
    using Writer = std::function<void(qint64 count, bool first)>;

    RepeatedLogLine(int intervalMs, First first, Writer write);
    ~RepeatedLogLine();
    RepeatedLogLine(const RepeatedLogLine&) = delete;
    RepeatedLogLine& operator=(const RepeatedLogLine&) = delete;

    // Takes effect from the next interval on.
    void setInterval(int ms);
    // `count` more occurrences.
    void note(qint64 count = 1);
    // The run has ended: writes what is counted and not written yet; the next occurrence begins
    // a new run.
    void flush();
    // Occurrences counted and not written yet.
    qint64 pending() const;
    // Within a run: the next occurrence is counted with the others, not a first.
    bool inRun() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace vireo
