#include "ConfinedFile.h"

#include <QFile>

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

OpenedPath openInsideFolder(const QString& path, const QString& folder)
{
    OpenedPath opened = openResolved(path);
    if (opened.fd < 0)
        return opened;
    if (!liesInsideFolder(opened.resolvedPath, fullyResolvedPath(folder))) {
        ::close(opened.fd);
        opened.fd = -1;
        opened.error = EXDEV;
    }
    return opened;
}

} // namespace vireo
