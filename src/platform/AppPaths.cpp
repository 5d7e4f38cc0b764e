#include "AppPaths.h"
#include "Errors.h"
#include "Logging.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStorageInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace vireo::AppPaths {

QString appDataDir()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return QDir::cleanPath(base + QStringLiteral("/Vireo"));
}

QString configDir()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.config");
    return QDir::cleanPath(base + QStringLiteral("/Vireo"));
}

QString appDataPath(const QString& relative)
{
    return QDir::cleanPath(appDataDir() + QLatin1Char('/') + relative);
}

bool createPrivateDir(const QString& path)
{
    const QString clean = QDir::cleanPath(path);
    if (clean.isEmpty())
        return false;
    const QFileInfo info(clean);
    if (info.isDir())
        return true;
    if (info.exists() || info.isSymLink())
        return false;
    const QString parent = info.path();
    if (parent != clean && !QFileInfo(parent).isDir() && !createPrivateDir(parent))
        return false;
    if (::mkdir(QFile::encodeName(clean).constData(), S_IRWXU) == 0)
        return true;
    return errno == EEXIST && QFileInfo(clean).isDir(); // made meanwhile by another thread
}

QString ensureDir(const QString& path)
{
    QFileInfo info(path);
    if (info.isDir())
        return path;
    if (info.exists())
        throw VireoError(QStringLiteral("Cannot create the folder \"%1\": a file with that name exists.").arg(path));
    if (!createPrivateDir(path))
        throw VireoError(QStringLiteral("Cannot create the folder \"%1\".").arg(path));
    return path;
}

QString ensureAppDataDir()
{
    return ensureDir(appDataDir());
}

void restrictNewFilesToUser()
{
    const mode_t previous = ::umask(S_IRWXG | S_IRWXO);
    ::umask(previous | S_IRWXG | S_IRWXO);
}

namespace {

// Clears the group and other bits of a folder or regular file (never through a link); true
// when it changed something.
bool tightenEntry(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
        return false;
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0)
        return false;
    if (::chmod(native.constData(), st.st_mode & (S_IRWXU | S_ISVTX)) != 0) {
        qCWarning(lcLibrary, "Cannot make \"%s\" private to this user", native.constData());
        return false;
    }
    return true;
}

// A root that is a link to a folder: that folder is the one others must not open. It is
// tightened through a descriptor of what the link led to, and only when it is this user's (never
// another user's folder, even when the process could). Otherwise the log says why it stays open.
// False when the folder is not this user's, so nothing in it is touched either.
bool tightenLinkedRoot(const QString& root, const char* what, int& tightened)
{
    const QByteArray native = QFile::encodeName(root);
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const QString target = QFileInfo(root).canonicalFilePath();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    const bool ours = st.st_uid == ::geteuid();
    const bool open = (st.st_mode & (S_IRWXG | S_IRWXO)) != 0;
    QString why;
    if (open && !ours)
        why = QStringLiteral("it belongs to another user");
    else if (open && ::fchmod(fd, st.st_mode & (S_IRWXU | S_ISVTX)) != 0)
        why = QString::fromLocal8Bit(std::strerror(errno));
    else if (open)
        ++tightened;
    ::close(fd);
    if (!why.isEmpty())
        qCWarning(lcLibrary, "The %s folder \"%s\" is a link to \"%s\", which other users can open, and it cannot be "
                             "made private to this user: %s",
                  what, native.constData(), qUtf8Printable(target), qUtf8Printable(why));
    return ours;
}

// The folder and everything below it (links inside left alone); the number of items changed.
int tightenTree(const QString& root, const char* what)
{
    int tightened = 0;
    if (!QFileInfo(root).isSymLink())
        tightened += tightenEntry(root) ? 1 : 0;
    else if (!tightenLinkedRoot(root, what, tightened))
        return tightened;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        tightened += tightenEntry(it.next()) ? 1 : 0;
    return tightened;
}

} // namespace

QString prepareAppDataDir()
{
    restrictNewFilesToUser();
    const QString root = ensureAppDataDir();
    if (const int tightened = tightenTree(root, "data"); tightened > 0)
        qCInfo(lcLibrary, "Made %d item(s) in the data folder private to this user", tightened);
    return root;
}

QString prepareConfigDir()
{
    // The defaults there hold the owner secret and the client tokens.
    const QString root = ensureDir(configDir());
    if (const int tightened = tightenTree(root, "config"); tightened > 0)
        qCInfo(lcLibrary, "Made %d item(s) in the config folder private to this user", tightened);
    return root;
}

namespace {

// What made a write fail, in the system's words: the first message that names a cause, else a
// full disk when the folder has no room left.
QString writeFailureCause(const QString& path, const QString& atFlush, const QString& atCommit)
{
    const QString unknown = QStringLiteral("Unknown error");
    for (const QString& text : {atFlush, atCommit}) {
        if (!text.isEmpty() && text != unknown)
            return text;
    }
    const QStorageInfo volume(QFileInfo(path).absolutePath());
    if (volume.isValid() && volume.bytesAvailable() == 0)
        return QString::fromLocal8Bit(std::strerror(ENOSPC));
    return atCommit.isEmpty() ? unknown : atCommit;
}

} // namespace

void writeFileAtomically(const QString& path, const QByteArray& bytes)
{
    writeFileAtomically(path, [&bytes](QIODevice& file) { file.write(bytes); });
}

void writeFileAtomically(const QString& path, const std::function<void(QIODevice&)>& writeTo)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw VireoError(QStringLiteral("Cannot write \"%1\": %2").arg(path, file.errorString()));
    // The temporary file takes an existing file's mode; ours are user-only whatever it was.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    try {
        writeTo(file);
    } catch (...) {
        file.cancelWriting();
        throw;
    }
    // A short write (a full disk, say) is remembered by the file, and the commit then fails. The
    // commit's own message no longer names the cause ("Unknown error"): it is taken at the flush.
    QString cause;
    if (!file.flush())
        cause = file.errorString();
    if (!file.commit())
        throw VireoError(QStringLiteral("Cannot write \"%1\": %2").arg(path, writeFailureCause(path, cause, file.errorString())));
}

bool syncFolder(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int synced;
    do {
        synced = ::fsync(fd);
    } while (synced != 0 && errno == EINTR);
    ::close(fd);
    return synced == 0;
}

} // namespace vireo::AppPaths
