#include "ConfinedFile.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMutex>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vireo {

namespace {

QString realPathOf(const QByteArray& native)
{
    char* resolved = ::realpath(native.constData(), nullptr);
    if (!resolved)
        return {};
    const QString path = QFile::decodeName(resolved);
    std::free(resolved);
    return path;
}

// The descriptor's own path from /proc; without /proc, the resolved name when it still names
// the very file that is open.
QString pathOfDescriptor(int fd, const QByteArray& native)
{
    char buffer[PATH_MAX];
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    const ssize_t length = ::readlink(link.constData(), buffer, sizeof buffer);
    if (length > 0 && size_t(length) < sizeof buffer && buffer[0] == '/')
        return QFile::decodeName(QByteArray(buffer, qsizetype(length)));
    const QString resolved = realPathOf(native);
    struct stat opened;
    struct stat named;
    if (resolved.isEmpty() || ::fstat(fd, &opened) != 0
        || ::stat(QFile::encodeName(resolved).constData(), &named) != 0 || opened.st_dev != named.st_dev
        || opened.st_ino != named.st_ino)
        return {};
    return resolved;
}

} // namespace

OpenedPath openResolved(const QString& path)
{
    OpenedPath opened;
    const QByteArray native = QFile::encodeName(path);
    int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        opened.error = errno;
        return opened;
    }
    // Child processes get the file at a number of its own; 0 to 2 are their standard streams.
    if (fd <= STDERR_FILENO) {
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        const int error = errno;
        ::close(fd);
        if (moved < 0) {
            opened.error = error;
            return opened;
        }
        fd = moved;
    }
    opened.fd = fd;
    opened.resolvedPath = pathOfDescriptor(fd, native);
    return opened;
}

QString fullyResolvedPath(const QString& path)
{
    if (path.isEmpty())
        return {};
    return realPathOf(QFile::encodeName(path));
}

bool liesInsideFolder(const QString& resolvedPath, const QString& resolvedFolder)
{
    if (resolvedPath.isEmpty() || resolvedFolder.isEmpty())
        return false;
    if (resolvedFolder == QLatin1String("/"))
        return resolvedPath.size() > 1 && resolvedPath.startsWith(QLatin1Char('/'));
    return resolvedPath.size() > resolvedFolder.size() + 1 && resolvedPath.startsWith(resolvedFolder)
        && resolvedPath.at(resolvedFolder.size()) == QLatin1Char('/');
}

namespace {
// How long a folder's resolved path is taken as it was: a player asks for thousands of ranges a
// second from one folder, and resolving it costs a system call per part of its path.
constexpr qint64 kFolderResolutionReusedMs = 1000;

QString recentlyResolvedFolder(const QString& folder)
{
    struct Resolved {
        QString folder;
        QString resolved;
        QElapsedTimer age;
    };
    static QMutex lock;
    static Resolved last;
    {
        const QMutexLocker locker(&lock);
        if (last.age.isValid() && !last.age.hasExpired(kFolderResolutionReusedMs) && last.folder == folder)
            return last.resolved;
    }
    const QString resolved = fullyResolvedPath(folder);
    const QMutexLocker locker(&lock);
    last.folder = folder;
    last.resolved = resolved;
    last.age.start();
    return resolved;
}
} // namespace

OpenedPath openInsideFolder(const QString& path, const QString& folder)
{
    OpenedPath opened = openResolved(path);
    if (opened.fd < 0)
        return opened;
    if (!liesInsideFolder(opened.resolvedPath, recentlyResolvedFolder(folder))) {
        ::close(opened.fd);
        opened.fd = -1;
        opened.error = EXDEV;
    }
    return opened;
}

} // namespace vireo
