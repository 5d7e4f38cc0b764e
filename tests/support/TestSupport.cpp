#include "TestSupport.h"

#include "platform/ProcessRunner.h"
#include "platform/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QUuid>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>
#include <gtest/gtest.h>

namespace vireo::test {

namespace {
// While a test process lives it holds a lock on the ".owner" file of its scratch root; a root
// whose lock is free was left by a process that ended without removing it (killed at its time
// limit, crashed), and the next test process removes it.
const QString kOwnerFile = QStringLiteral(".owner");

// Removes a root's contents, then its owner file and the root itself. Names are taken as bytes:
// a test may leave a file whose name is no text, which QDir cannot name. A root that is only
// partly gone keeps its owner file, so the next sweep tries it again.
void removeRoot(const QString& path)
{
    namespace fs = std::filesystem;
    const fs::path root(QFile::encodeName(path).toStdString());
    const std::string owner = QFile::encodeName(kOwnerFile).toStdString();
    std::error_code error;
    bool whole = true;
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename() == owner)
            continue;
        std::error_code removing;
        fs::remove_all(it->path(), removing); // a link is removed, never what it points at
        whole = whole && !removing;
    }
    if (error || !whole)
        return;
    fs::remove(root / owner, error);
    fs::remove(root, error);
}

void removeOrphanedRoots()
{
    QDir temp(QDir::tempPath());
    for (const QString& name : temp.entryList({QStringLiteral("vireo-test-??????")}, QDir::Dirs | QDir::NoSymLinks | QDir::Hidden)) {
        const QString root = temp.filePath(name);
        const int fd = ::open(QFile::encodeName(root + QLatin1Char('/') + kOwnerFile).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue; // not a root of ours, or one made before roots named their owner
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            removeRoot(root);
        ::close(fd);
    }
}

// The root, removed when the process that made it ends. A forked child that exits normally
// leaves it to its parent; a child started from the test binary makes a root of its own.
class Scratch {
public:
    Scratch()
    {
        removeOrphanedRoots();
        QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/vireo-test-XXXXXX"));
        dir.setAutoRemove(false);
        m_path = dir.path();
        // Locked before it is in place, so a sweep never sees a live root's file unlocked. The
        // descriptor is closed on exec and the lock goes with the process.
        const QByteArray claim = QFile::encodeName(m_path + QStringLiteral("/.owner-claim"));
        m_lock = ::open(claim.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_lock >= 0 && ::flock(m_lock, LOCK_EX) == 0)
            ::rename(claim.constData(), QFile::encodeName(m_path + QLatin1Char('/') + kOwnerFile).constData());
    }
    ~Scratch()
    {
        if (::getpid() == m_owner)
            removeRoot(m_path);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const QString& path() const { return m_path; }

private:
    QString m_path;
    pid_t m_owner = ::getpid();
    int m_lock = -1;
};
} // namespace

QString scratchRoot()
{
    // Made by main() before anything else of the test's, so it is among the last statics destroyed.
    static Scratch scratch;
    return scratch.path();
}

QString makeTempDir(const QString& hint)
{
    const QString path = scratchRoot() + QLatin1Char('/') + hint + QLatin1Char('-')
        + QUuid::createUuid().toString(QUuid::Id128).left(12);
    QDir().mkpath(path);
    return path;
}

SmallFilesystem::SmallFilesystem(const QString& folder, qint64 bytes) : m_folder(folder)
{
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
    if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, options.constData()) == 0)
        m_mounted = true;
    else
        m_why = QString::fromLocal8Bit(std::strerror(errno));
}

SmallFilesystem::~SmallFilesystem()
{
    if (m_mounted)
        ::umount2(QFile::encodeName(m_folder).constData(), MNT_DETACH);
}

bool SmallFilesystem::fill()
{
    const int fd = ::open(QFile::encodeName(m_folder + QStringLiteral("/filler")).constData(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno == ENOSPC;
    const QByteArray chunk(4096, 'x');
    bool full = false;
    for (;;) {
        const ssize_t n = ::write(fd, chunk.constData(), size_t(chunk.size()));
        if (n < 0) {
            full = errno == ENOSPC;
            break;
        }
        if (n < chunk.size()) {
            full = true;
            break;
        }
    }
    ::close(fd);
    return full;
}

QString freshDataHome()
{
    const QString data = makeTempDir(QStringLiteral("data"));
    const QString config = makeTempDir(QStringLiteral("config"));
    qputenv("XDG_DATA_HOME", QFile::encodeName(data));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
    UserDefaults::resetForTesting();
    return data;
}

bool runFfmpeg(const QStringList& arguments)
{
    const QString ffmpeg = findProgram(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty()) {
        ADD_FAILURE() << "ffmpeg not found";
        return false;
    }
    QStringList args{QStringLiteral("-y"), QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error")};
    args << arguments;
    ProcessOptions options;
    options.timeoutMs = 60000;
    const ProcessResult result = runProcessBlocking(ffmpeg, args, options);
    if (!result.ok()) {
        // A fixture that could not be made fails the test here, whether or not the caller looks.
        ADD_FAILURE() << "ffmpeg " << args.join(QLatin1Char(' ')).toStdString()
                      << " failed: " << result.standardError.toStdString();
        return false;
    }
    return true;
}

bool runShell(const QString& folder, const QString& script)
{
    QProcess shell;
    shell.setWorkingDirectory(folder);
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
    if (!shell.waitForFinished(120000) || shell.exitStatus() != QProcess::NormalExit || shell.exitCode() != 0) {
        ADD_FAILURE() << "sh -c " << script.toStdString() << " failed: " << shell.readAllStandardError().toStdString();
        return false;
    }
    return true;
}

bool makeTone(const QString& outputPath, const QStringList& extraArguments, double seconds)
{
    if (!QDir().mkpath(QFileInfo(outputPath).absolutePath())) {
        ADD_FAILURE() << "cannot make the folder of " << outputPath.toStdString();
        return false;
    }
    QStringList args{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                     QStringLiteral("sine=frequency=440:duration=%1").arg(seconds)};
    args << extraArguments << outputPath;
    return runFfmpeg(args);
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    const bool written = QDir().mkpath(QFileInfo(path).absolutePath()) && file.open(QIODevice::WriteOnly)
        && file.write(bytes) == bytes.size() && file.flush();
    if (!written)
        ADD_FAILURE() << "cannot write the fixture file " << path.toStdString() << ": " << file.errorString().toStdString();
    return written;
}

bool makeEmptyFileAt(const QByteArray& path)
{
    const int fd = ::open(path.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

QString writeScript(const QString& dir, const QString& name, const QByteArray& body)
{
    const QString path = dir + QLatin1Char('/') + name;
    writeFile(path, "#!/bin/sh\n" + body + "\n");
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

namespace {
std::mutex& logLock()
{
    static std::mutex lock;
    return lock;
}
LogLines*& currentLog()
{
    static LogLines* log = nullptr;
    return log;
}
} // namespace

LogLines::Keep LogLines::startingWith(const char* category, const QString& prefix)
{
    const QByteArray wanted(category ? category : "");
    return [wanted, prefix](QtMsgType, const char* logged, const QString& message) {
        return (wanted.isEmpty() || wanted == logged) && message.startsWith(prefix);
    };
}

LogLines::LogLines(Keep keep) : m_keep(std::move(keep))
{
    std::lock_guard lock(logLock());
    currentLog() = this;
    m_previous = qInstallMessageHandler(&LogLines::handle);
}

LogLines::~LogLines()
{
    std::lock_guard lock(logLock());
    qInstallMessageHandler(m_previous);
    currentLog() = nullptr;
}

QStringList LogLines::lines(const QString& prefix) const
{
    std::lock_guard lock(logLock());
    QStringList out;
    for (const QString& line : m_lines) {
        if (line.startsWith(prefix))
            out << line;
    }
    return out;
}

void LogLines::handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    QtMessageHandler passOn = nullptr;
    {
        std::lock_guard lock(logLock());
        LogLines* log = currentLog();
        if (!log)
            return;
        if (!log->m_keep || log->m_keep(type, context.category ? context.category : "", message)) {
            log->m_lines << message;
            return;
        }
        passOn = log->m_previous;
    }
    if (passOn)
        passOn(type, context, message);
}

} // namespace vireo::test
