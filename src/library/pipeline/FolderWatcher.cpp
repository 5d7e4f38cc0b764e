#include "library/pipeline/FolderWatcher.h"

#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace vireo {

FolderWatcher::FolderWatcher(QObject* parent) : QObject(parent) {}

FolderWatcher::~FolderWatcher()
{
    stop();
}

bool FolderWatcher::start(const QString& path)
{
    stop();
    m_path = path;
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0) {
        m_watch = -1 - errno;
        return false;
    }
    const uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF
        | IN_ONLYDIR;
    const int wd = inotify_add_watch(m_fd, QFile::encodeName(path).constData(), mask);
    if (wd < 0) {
        m_watch = -1 - errno;
        ::close(m_fd);
        m_fd = -1;
        return false;
    }
    m_watch = wd;
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &FolderWatcher::readEvents);
    return true;
}

void FolderWatcher::stop()
{
    if (m_notifier) {
        m_notifier->setEnabled(false);
        m_notifier->deleteLater(); // may be inside its own activated() handler
        m_notifier = nullptr;
    }
    if (m_fd >= 0)
        ::close(m_fd); // closing the inotify descriptor drops its watch
    m_fd = -1;
    m_watch = -1;
}

void FolderWatcher::readEvents()
{
    alignas(inotify_event) char buffer[8192];
    int events = 0;
    bool gone = false;
    // A bounded number of reads per wake-up: a folder rewritten in a loop refills the queue as
    // fast as it is read, and the notifier wakes us again for the rest.
    for (int reads = 0; reads < 64; ++reads) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t offset = 0; offset < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer + offset);
            offset += ssize_t(sizeof(inotify_event) + ev->len);
            if (ev->mask & IN_IGNORED) {
                gone = true; // the watch ended (folder deleted or its file system unmounted)
                continue;
            }
            if (ev->mask & IN_Q_OVERFLOW) {
                ++events;
                continue;
            }
            ++events;
        }
    }
    if (gone && m_notifier)
        m_notifier->setEnabled(false);
    if (events > 0)
        emit changed(events);
}

} // namespace vireo
