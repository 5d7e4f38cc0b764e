#pragma once
// What fake web handlers of the look-up tests share: a gate that holds their answers, and the
// bytes of a picture answer.
#include "fakeweb/FakeWebServer.h"

#include <QByteArray>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace vireo::test {

// Holds every answer of a fake server (its one thread waits in wait()) until opened; closed
// again, the answers after wait once more. wait() gives up after a minute, so a test that
// forgets to open it still ends.
struct AnswerGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool isOpen = false;
    void setOpen(bool value)
    {
        {
            std::lock_guard lock(mutex);
            isOpen = value;
        }
        changed.notify_all();
    }
    void open() { setOpen(true); }
    void wait()
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(60), [this] { return isOpen; });
    }
};

// Opens the gate when the test ends, so the server can stop.
struct GateOpener {
    std::shared_ptr<AnswerGate> gate;
    ~GateOpener() { gate->open(); }
};

// A picture download's answer: the PNG signature and a header chunk's start, enough for the
// artwork cache to take it as a PNG.
inline QByteArray pngAnswerBytes()
{
    return QByteArray("\x89PNG\r\n\x1A\n", 8) + QByteArray("\0\0\0\rIHDRimage", 13);
}

} // namespace vireo::test
