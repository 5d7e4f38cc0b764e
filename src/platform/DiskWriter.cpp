/*
 * Queues file writes under one mutex and runs them one at a time on a thread that the first post
 * starts. Callers add entries and wake the writer through m_wake; the writer moves one entry at a
 * time to m_running, runs it unlocked and reports through m_done. Waiters compare sequence
 * numbers, so a flush covers what was posted before it and nothing later. An entry is visible
 * either in the queue or in m_running until its job has ended.
 */
#include "DiskWriter.h"
#include "Logging.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSet>

#include <atomic>
#include <exception>
#include <pthread.h>

namespace vireo {

namespace {
void flushSharedWriter()
{
    DiskWriter::shared().flushAll();
}
} // namespace

DiskWriter& DiskWriter::shared()
{
    // Never destroyed: objects that post from their own destructors may outlive any static.
    static DiskWriter* const writer = new DiskWriter;
    // A call made before the application object exists leaves the flag unset, so a later one can
    // still register the routine; the exchange lets a single thread do it.
    static std::atomic<bool> flushAtQuit{false};
    if (!flushAtQuit.load(std::memory_order_relaxed) && QCoreApplication::instance()
        && !flushAtQuit.exchange(true))
        qAddPostRoutine(flushSharedWriter);
    return *writer;
}

DiskWriter::~DiskWriter()
{
    {
        // The lock must be gone before the join, since the writer needs it to drain the queue.
        // Once m_stopping is set, pauses no longer count.
        QMutexLocker lock(&m_mutex);
        m_stopping = true;
        m_wake.wakeAll();
    }
    if (m_thread.joinable())
        m_thread.join(); // writes what is still queued first
}

void DiskWriter::post(const QString& key, std::function<void()> job, Options options)
{
    QMutexLocker lock(&m_mutex);
    if (options.coalesce) {
        // Searched from the newest entry, as only the last write of a key may be replaced. With a
        // coalescing write and then a fixed one queued, a new coalescing write stops at the fixed
        // one and goes in third.
        for (auto it = m_queue.rbegin(); it != m_queue.rend(); ++it) {
            if (it->key != key)
                continue;
            if (it->coalesce) {
                // The entry keeps its sequence and notBefore: steady changes cannot push the write
                // back for ever, and a flush already waiting for it now waits for the newer job.
                it->job = std::move(job);
                it->content = std::move(options.content);
                return;
            }
            break; // behind a write that must happen as it is
        }
    }
    Entry entry;
    entry.sequence = ++m_sequence;
    entry.key = key;
    entry.job = std::move(job);
    entry.content = std::move(options.content);
    entry.notBefore = std::chrono::steady_clock::now() + options.pause;
    entry.coalesce = options.coalesce;
    m_queue.push_back(std::move(entry));
    if (!m_thread.joinable())
        m_thread = std::thread([this] { writeLoop(); });
    m_wake.wakeAll();
}

void DiskWriter::run(const QString& key, const std::function<void()>& job, std::optional<QByteArray> content)
{
    if (isWriterThread()) {
        job();
        return;
    }
    std::exception_ptr error;
    Options options;
    options.content = std::move(content);
    // The references stay valid because flush() returns only after the job has run. Options leaves
    // coalesce false, so no later post can replace this entry and drop the job.
    post(key, [&job, &error] {
        try {
            job();
        } catch (...) {
            error = std::current_exception();
        }
    }, std::move(options));
    flush(key);
    if (error)
        std::rethrow_exception(error);
}

void DiskWriter::flush(const QString& key)
{
    flushUpTo(&key);
}

void DiskWriter::flushAll()
{
    flushUpTo(nullptr);
}

void DiskWriter::flushUpTo(const QString* key)
{
    if (isWriterThread())
        return; // a write waiting for the writer would wait for ever
    QMutexLocker lock(&m_mutex);
    const quint64 upTo = m_sequence;
    bool hurried = false;
    for (Entry& entry : m_queue) {
        if ((!key || entry.key == *key) && entry.sequence <= upTo) {
            // The clock's epoch is long past, so the entry is due at once.
            entry.notBefore = {};
            hurried = true;
        }
    }
    if (hurried)
        m_wake.wakeAll();
    while (waitingFor(key, upTo))
        m_done.wait(&m_mutex);
}

bool DiskWriter::waitingFor(const QString* key, quint64 upTo) const
{
    auto matches = [&](const Entry& entry) { return (!key || entry.key == *key) && entry.sequence <= upTo; };
    if (m_running && matches(*m_running))
        return true;
    for (const Entry& entry : m_queue) {
        if (matches(entry))
            return true;
    }
    return false;
}

std::optional<QByteArray> DiskWriter::pendingContent(const QString& key) const
{
    QMutexLocker lock(&m_mutex);
    // Queued entries are newer than the running one, so they are searched first, from the back.
    for (auto it = m_queue.rbegin(); it != m_queue.rend(); ++it) {
        if (it->key == key && it->content)
            return it->content;
    }
    if (m_running && m_running->key == key && m_running->content)
        return m_running->content;
    return std::nullopt;
}

bool DiskWriter::isWriterThread() const
{
    QMutexLocker lock(&m_mutex);
    return m_thread.joinable() && std::this_thread::get_id() == m_threadId;
}

void DiskWriter::writeLoop()
{
    pthread_setname_np(pthread_self(), "disk-writer");
    QMutexLocker lock(&m_mutex);
    m_threadId = std::this_thread::get_id();
    for (;;) {
        // The first write whose pause is over and that no earlier write of its file holds back.
        const auto now = std::chrono::steady_clock::now();
        auto next = m_queue.end();
        std::optional<std::chrono::steady_clock::time_point> earliest;
        // Keys with an earlier entry still pausing. With A due in 500 ms, then A and B due now, B
        // runs first and the second A waits behind the first, which keeps the order within a key.
        QSet<QString> heldBack;
        for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
            if (heldBack.contains(it->key))
                continue;
            if (m_stopping || it->notBefore <= now) {
                next = it;
                break;
            }
            heldBack.insert(it->key);
            if (!earliest || it->notBefore < *earliest)
                earliest = it->notBefore;
        }
        if (next == m_queue.end()) {
            if (m_stopping)
                return;
            if (earliest) {
                // The cast cuts off fractions, so 2.7 ms becomes 2; the added millisecond keeps
                // the thread from waking just before the write is due and looping.
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*earliest - now) + std::chrono::milliseconds(1);
                m_wake.wait(&m_mutex, QDeadlineTimer(wait));
            } else {
                m_wake.wait(&m_mutex);
            }
            continue;
        }
        // Moved to m_running before the lock is released, so that flushes and pendingContent()
        // still find the write while it runs.
        m_running = std::move(*next);
        m_queue.erase(next);
        std::function<void()> job = std::move(m_running->job);
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            qCWarning(lcLibrary, "A file write failed: %s", e.what());
        } catch (...) {
            qCWarning(lcLibrary, "A file write failed");
        }
        job = nullptr; // what it held goes before the waiters hear it is done
        lock.relock();
        m_running.reset();
        m_done.wakeAll();
    }
}

} // namespace vireo
