#include "MediaBackendWarmup.h"

#include "platform/Logging.h"

#include <QCoreApplication>
#include <dlfcn.h>

namespace vireo {

MediaBackendWarmup& MediaBackendWarmup::instance()
{
    static auto* warmup = new MediaBackendWarmup; // never destroyed: its thread may still report
    return *warmup;
}

void MediaBackendWarmup::start()
{
    if (m_started)
        return;
    m_started = true;
    m_thread = std::thread([this] {
        // The library Qt's media backend itself loads; its start-up is the slow part (the
        // registry's update), and it happens once per process, whichever thread asks first.
        if (void* gst = ::dlopen("libgstreamer-1.0.so.0", RTLD_NOW | RTLD_GLOBAL)) {
            using InitCheck = int (*)(int*, char***, void**);
            if (auto init = reinterpret_cast<InitCheck>(::dlsym(gst, "gst_init_check")); init && !init(nullptr, nullptr, nullptr))
                qCWarning(lcPlayback, "The media backend did not start");
        }
        QMetaObject::invokeMethod(this, &MediaBackendWarmup::finish, Qt::QueuedConnection);
    });
    // A quit during the warm-up lets it end first: the libraries it is in go away at exit.
    if (auto* app = QCoreApplication::instance()) {
        connect(app, &QCoreApplication::aboutToQuit, this, [this] {
            if (m_thread.joinable())
                m_thread.join();
        });
    }
}

void MediaBackendWarmup::finish()
{
    if (m_ready)
        return;
    m_ready = true;
    emit ready();
}

} // namespace vireo
