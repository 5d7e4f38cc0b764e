#pragma once
#include <QObject>
#include <thread>

namespace vireo {

// GStreamer's first start checks every plugin on the machine (a child process and a synced
// cache file, over a second with a new or changed set of plugins): done on a thread of its own at
// launch, so the window's thread never waits for it. Players are made once it is ready.
// Lives on the main thread; one for the whole run.
class MediaBackendWarmup : public QObject {
    Q_OBJECT
public:
    static MediaBackendWarmup& instance();

    // Starts the warm-up once; later calls do nothing.
    void start();
    // The backend is started: making a player now waits for nothing. Main thread only.
    bool isReady() const { return m_ready; }

signals:
    // Once, on the main thread.
    void ready();

private:
    MediaBackendWarmup() = default;
    void finish();

    bool m_started = false;
    bool m_ready = false;
    std::thread m_thread;
};

} // namespace vireo
