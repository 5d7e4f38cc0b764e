#pragma once
// Counts the opens of files in some folders, by any process (the tag probe helpers included),
// through inotify. Closes are watched too, so two opens of one file in a row are never merged
// into one event.
#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <climits>
#include <sys/inotify.h>
#include <unistd.h>

namespace vireo::test {

class FileOpenWatch {
public:
    FileOpenWatch() : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~FileOpenWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileOpenWatch(const FileOpenWatch&) = delete;
    FileOpenWatch& operator=(const FileOpenWatch&) = delete;

    // Watches the files directly inside folder.
    bool watch(const QString& folder)
    {
        const int wd = ::inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), IN_OPEN | IN_CLOSE_NOWRITE);
        if (wd < 0)
            return false;
        m_folders.insert(wd, folder);
        return true;
    }

    // The paths opened since the last call, one entry per open, in the order of the opens.
    QStringList opens()
    {
        QStringList paths;
        alignas(inotify_event) char buffer[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                if ((event->mask & IN_OPEN) && !(event->mask & IN_ISDIR) && event->len > 0)
                    paths << m_folders.value(event->wd) + QLatin1Char('/') + QFile::decodeName(QByteArray(event->name));
            }
        }
        return paths;
    }

private:
    int m_fd;
    QHash<int, QString> m_folders;
};

} // namespace vireo::test
