#pragma once
#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QWaitCondition>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <thread>

namespace vireo {

// The one thread that writes the program's own small files (user defaults, the collections file)
// whole and synced, so that the window's thread hands a write over and never waits for the disk.
// Writes are keyed by the file they replace: those of one key run in the order they were posted,
// those of different keys never wait for each other's pause.
class DiskWriter {
public:
    // Lives for the whole run; whatever is still queued when the application object ends is written.
    static DiskWriter& shared();

    struct Options {
        // The write waits this long for more changes before it runs (flush() cuts it short).
        std::chrono::milliseconds pause{0};
        // A write of the same key that has not started yet is replaced instead of queued behind:
        // only the file's last content matters.
        bool coalesce = false;
        // What the write leaves in the file, for readers that must see it before it is there.
        std::optional<QByteArray> content;
    };

    // Queues job (which must not throw; a throw is logged) for the writer's thread.
    void post(const QString& key, std::function<void()> job, Options options);
    void post(const QString& key, std::function<void()> job) { post(key, std::move(job), Options{}); }
    // Posts job and returns once it has run, rethrowing what it threw. Not for the window's thread.
    void run(const QString& key, const std::function<void()>& job, std::optional<QByteArray> content = {});
    // Returns once every write of key posted before the call is done (their pauses cut short).
    void flush(const QString& key);
    void flushAll();
    // The content of the last write of key posted with one and not done yet.
    std::optional<QByteArray> pendingContent(const QString& key) const;
    // Whether the caller is the writer's thread.
    bool isWriterThread() const;

    DiskWriter() = default;
    ~DiskWriter();
    DiskWriter(const DiskWriter&) = delete;
    DiskWriter& operator=(const DiskWriter&) = delete;

private:
    struct Entry {
        quint64 sequence = 0;
        QString key;
        std::function<void()> job;
        std::optional<QByteArray> content;
        std::chrono::steady_clock::time_point notBefore;
        bool coalesce = false;
    };
    void writeLoop();
    bool waitingFor(const QString* key, quint64 upTo) const;
    void flushUpTo(const QString* key);

    mutable QMutex m_mutex;
    QWaitCondition m_wake;
    QWaitCondition m_done;
    std::deque<Entry> m_queue;
    std::optional<Entry> m_running;
    quint64 m_sequence = 0;
    bool m_stopping = false;
    std::thread m_thread;
    std::thread::id m_threadId;
};

} // namespace vireo
