#pragma once
// Internal helpers of the library model; not for use outside this folder.
#include "library/scan/LibraryScanner.h"
#include "library/store/LibraryDatabase.h"
#include "metadata/CancelToken.h"
#include "metadata/LookupSession.h"
#include "platform/Errors.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <QObject>
#include <QVariant>
#include <QPointer>
#include <atomic>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>

namespace vireo {

class AlbumArtCacheService;
class LibraryScannerViewModel;
class LibraryStoreAccess;

// Embedded artwork that a tag read found, kept in the artwork cache under the key the enrichment
// uses; gives the track's artwork reference (none: the file has none, or it could not be kept).
// Thread-safe: called on the reading threads.
std::optional<QString> keepReadArtwork(const std::shared_ptr<AlbumArtCacheService>& cache, const QString& path,
                                       const std::optional<QByteArray>& bytes);

// Thrown inside a job that was cancelled or superseded, or whose model is gone.
class JobCancelledError : public VireoError {
public:
    JobCancelledError() : VireoError(QStringLiteral("The library job was cancelled.")) {}
};

// True for the error a cancelled or superseded job or scan ends with.
bool isCancellation(const std::exception_ptr& error);

// Release years outside this range are taken for typing or tagging mistakes.
inline bool inYearRange(qint64 year)
{
    return year >= 1900 && year <= 2100;
}

// Awaits the next emission of a signal without arguments. The coroutine resumes from the event
// loop, never inside the emission, so it may destroy the sender as soon as it runs again.
template <typename Sender, typename Signal>
struct NextSignal {
    Sender* sender;
    Signal signal;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const
    {
        QObject::connect(sender, signal, sender, [handle] { handle.resume(); },
                         Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
    }
    void await_resume() const noexcept {}
};

template <typename Sender, typename Signal>
NextSignal<Sender, Signal> nextSignal(Sender* sender, Signal signal)
{
    return NextSignal<Sender, Signal>{sender, signal};
}

// Runs a pure step on the shared worker pool and resumes on the calling thread with its result,
// so a step over a large library does not hold the event loop. The step must own what it reads
// (capture copies, never references to the caller's frame).
template <typename Step>
QCoro::Task<std::invoke_result_t<Step&>> onWorker(Step step)
{
    QFuture<std::invoke_result_t<Step&>> future = QtConcurrent::run(std::move(step));
    co_return co_await future;
}

// A one-shot notification to await.
class PipelineSignal : public QObject {
    Q_OBJECT
signals:
    void fired();
};

// One whole-library job (scan, refresh, polish): its identity and its cancellation, shared with
// the scanner thread and the web lookups.
class LibraryJob : public QObject {
    Q_OBJECT
public:
    // BackgroundLookups: the web look-ups that run over a library already shown (after the launch
    // load, a reload after an edit or a restore, or a scan's local steps); never the active job,
    // they give way to any job or publication after them.
    enum Kind { Scan, ArtistRefresh, AlbumRefresh, Polish, BackgroundLookups };
    LibraryJob(quint64 id, Kind kind, LibraryScannerViewModel* model);

    const quint64 id;
    const Kind kind;
    QPointer<LibraryScannerViewModel> model;
    const CancelTokenPtr token;
    const ScanCancellation scanCancellation;
    // The job's web requests: identical ones go once, an unreachable service is asked no more.
    const LookupSessionPtr webSession;
    // Set while a restore finds out whether it restores anything: the look-ups' saves write
    // nothing meanwhile and are made again once it is cleared (a restore that goes ahead stops
    // the look-ups instead).
    const std::shared_ptr<std::atomic<bool>> savesHeld = std::make_shared<std::atomic<bool>>(false);

    void cancel();
    bool isCancelled() const { return m_cancelled; }
    bool hasEnded() const { return m_ended; }
    void markEnded();

signals:
    void ended();

private:
    bool m_cancelled = false;
    bool m_ended = false;
};

// What a scan hands to its background look-ups: the library its local steps saved and showed,
// and what the look-ups still do to it (the steps a scan ran in one go before). The tracks the
// look-ups owe are kept in the store (pending look-ups), so look-ups cut short are taken up by
// the next job that looks up.
struct LookupPlan {
    QString folder;
    bool walked = false;               // the folder was walked (not the unchanged-folder path)
    bool endsScan = true;              // the look-ups finish a scan (false: taken up after a load)
    bool enrichSaved = false;          // every saved track with a gap is enriched, not only pending ones
    QString reason;                    // backup reason of the scan's local save
    QList<LocalTrack> rows;            // the library's rows with the walk's file changes laid over them
    LibraryDatabase::TrackRowChanges fileChanges; // what the walk changed: files added, removed, read again
    QList<LocalTrack> toEnrich;        // the tracks the look-ups owe, as they stand before them
    QSet<QString> artworkRead;         // files whose embedded artwork the walk read (found or not)
    QStringList tagReadsOwed;          // files whose reads were given up: read again once the library is shown
    FileStamps fileStamps;             // what the walk found of its files, saved with the library
    QSet<QString> readAgain;           // saved files the walk read again because they changed
    // Set on the store's thread by a first scan's first save of what it had read: the backup
    // taken before it, which the scan's own save stands behind too.
    std::shared_ptr<QString> backupTaken;
    std::optional<QVariant> discoveryBefore; // the recent-discovery value before the local record
};
// The model's store, opened once in the background; awaited by every store use.
class StoreSlot : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool settled = false;
    std::shared_ptr<LibraryStoreAccess> store;
    std::exception_ptr error;
    void settle(std::shared_ptr<LibraryStoreAccess> s, std::exception_ptr e)
    {
        store = std::move(s);
        error = e;
        settled = true;
        emit didSettle();
    }
signals:
    void didSettle();
};

// For a coroutine on the event loop's thread whose steps may all finish at once (a service known
// to be unreachable answers without waiting): it lets the event loop in every few milliseconds,
// so a long run of such steps never holds the window. Only its own pause counts as the event
// loop's turn: a wait for a step's signal may end inside another coroutine's run of work.
class EventLoopShare {
public:
    EventLoopShare() { m_held.start(); }
    QCoro::Task<void> turn()
    {
        if (m_held.elapsed() < kHoldMs)
            co_return;
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        m_held.restart();
    }

private:
    static constexpr qint64 kHoldMs = 4;
    QElapsedTimer m_held;
};

// Runs start(i) for i in [0, count) with at most `limit` in flight, calling finished(i, result)
// on this thread in order of completion. Stops starting new items once stop() is true; items in
// flight are still waited for. Items that finish at once (a service known to be unreachable)
// would run back to back: the loop lets the event loop in every few milliseconds.
template <typename Out>
QCoro::Task<void> runBounded(qsizetype count, int limit, std::function<QCoro::Task<Out>(qsizetype)> start,
                             std::function<void(qsizetype, Out)> finished, std::function<bool()> stop = {})
{
    struct Done {
        qsizetype index;
        Out value;
    };
    auto signal = std::make_unique<PipelineSignal>();
    auto queue = std::make_shared<std::deque<Done>>();
    qsizetype next = 0;
    qsizetype running = 0;
    if (limit < 1)
        limit = 1;
    EventLoopShare share;
    for (;;) {
        co_await share.turn();
        while (running < limit && next < count && !(stop && stop())) {
            const qsizetype index = next++;
            ++running;
            PipelineSignal* sig = signal.get();
            QCoro::connect(start(index), sig, [queue, sig, index](Out value) {
                queue->push_back(Done{index, std::move(value)});
                emit sig->fired();
            });
        }
        if (running == 0)
            break;
        if (queue->empty()) {
            co_await nextSignal(signal.get(), &PipelineSignal::fired);
        }
        while (!queue->empty()) {
            Done d = std::move(queue->front());
            queue->pop_front();
            --running;
            finished(d.index, std::move(d.value));
        }
    }
}

} // namespace vireo
