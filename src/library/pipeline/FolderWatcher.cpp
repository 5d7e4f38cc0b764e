#include "library/pipeline/FolderWatcher.h"
#include "library/scan/LibraryScanner.h"
#include "platform/Logging.h"

#include <QFile>
#include <QFutureWatcher>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <cerrno>
#include <cstring>
#include <memory>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vireo {

namespace {

// What changes the library: entries added, removed, renamed or moved, files written or given new
// times, and the watched folder itself going away.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB
    | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// A burst rewriting a whole library names each file once; past this many the rescan goes by the
// files' stamps alone, so the list cannot grow without bound.
constexpr qsizetype kMaxChangedFiles = 20000;

bool isHidden(const char* name)
{
    return name[0] == '.';
}

// The folders below `folder` that a scan walks into, by their full paths. Links are not followed.
std::vector<QByteArray> walkedChildFolders(const QByteArray& folder)
{
    std::vector<QByteArray> children;
    DIR* dir = opendir(folder.constData());
    if (!dir)
        return children;
    const int dirFd = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        if (isHidden(entry->d_name))
            continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat info;
            if (fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode))
                type = DT_DIR;
        }
        const QByteArray name(entry->d_name);
        if (type == DT_DIR && !LibraryScanner::isPackageFolderName(name))
            children.push_back(folder + '/' + name);
    }
    closedir(dir);
    return children;
}

quint64 mixed(quint64 x)
{
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// One number for the tree as a scan sees it: every entry's path, size, times and file number.
// Entries are summed, so the order the folders list them in does not matter. None when the root
// cannot be listed.
std::optional<quint64> treeSignature(const QByteArray& root)
{
    DIR* rootDir = opendir(root.constData());
    if (!rootDir)
        return std::nullopt;
    closedir(rootDir);
    quint64 sum = 0;
    std::vector<QByteArray> folders{root};
    while (!folders.empty()) {
        const QByteArray folder = std::move(folders.back());
        folders.pop_back();
        DIR* dir = opendir(folder.constData());
        if (!dir)
            continue;
        const int dirFd = dirfd(dir);
        while (const dirent* entry = readdir(dir)) {
            if (isHidden(entry->d_name))
                continue;
            struct stat info;
            if (fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            const QByteArray path = folder + '/' + entry->d_name;
            quint64 h = qHash(path, 0);
            for (const qint64 part : {qint64(info.st_size), qint64(info.st_mtim.tv_sec), qint64(info.st_mtim.tv_nsec),
                                      qint64(info.st_ctim.tv_sec), qint64(info.st_ctim.tv_nsec), qint64(info.st_ino)})
                h = mixed(h ^ quint64(part));
            sum += h;
            if (S_ISDIR(info.st_mode) && !LibraryScanner::isPackageFolderName(QByteArray(entry->d_name)))
                folders.push_back(path);
        }
        closedir(dir);
    }
    return sum;
}

} // namespace

// Watches added by one walk of folders: each folder's watch and path.
struct FolderWatcher::AddedWatches {
    std::vector<std::pair<int, QByteArray>> folders;
    bool limitReached = false;
    std::optional<quint64> treeSignature; // what the tree was when the limit was reached
};

namespace {

// Adds a watch to each folder and to every folder below it that the scan walks, each watched before
// it is listed: what is added meanwhile raises an event. A folder watched already keeps its watch
// (under the path given now). Stops at the system's limit of watches.
FolderWatcher::AddedWatches watchFolders(int fd, std::vector<QByteArray> pending)
{
    FolderWatcher::AddedWatches added;
    while (!pending.empty()) {
        QByteArray next = std::move(pending.back());
        pending.pop_back();
        const int wd = inotify_add_watch(fd, next.constData(), kFolderEvents | IN_DONT_FOLLOW);
        if (wd < 0) {
            if (errno == ENOSPC) {
                added.limitReached = true;
                break;
            }
            continue; // gone already, or not ours to read: the scan leaves it out too
        }
        for (QByteArray& child : walkedChildFolders(next))
            pending.push_back(std::move(child));
        added.folders.emplace_back(wd, std::move(next));
    }
    return added;
}

} // namespace

FolderWatcher::FolderWatcher(QObject* parent) : QObject(parent) {}

FolderWatcher::~FolderWatcher()
{
    stop();
}

bool FolderWatcher::start(const QString& path)
{
    stop();
    m_path = path;
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        m_rootWatch = -1 - errno;
        return false;
    }
    // The root itself may be a link to the music (the scan follows it); nothing below it is followed.
    const QByteArray root = QFile::encodeName(path);
    const int wd = inotify_add_watch(fd, root.constData(), kFolderEvents);
    if (wd < 0) {
        m_rootWatch = -1 - errno;
        ::close(fd);
        return false;
    }
    m_fd = fd;
    // Shared with the walk below, which may outlive this watch: the descriptor (and its watches)
    // goes when both have let go.
    m_inotify = std::shared_ptr<int>(new int(fd), [](int* held) {
        ::close(*held);
        delete held;
    });
    m_rootWatch = wd;
    m_folders.insert(wd, root);
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    m_notifier->setEnabled(false);
    connect(m_notifier, &QSocketNotifier::activated, this, &FolderWatcher::readEvents);

    // The folders below are watched on a worker: listing those of a large library from a cold disk
    // takes a second or more. Their events wait in the kernel's queue until the walk is done.
    m_starting = true;
    const quint64 generation = m_generation;
    auto* walk = new QFutureWatcher<AddedWatches>(this);
    connect(walk, &QFutureWatcherBase::finished, this, [this, walk, generation] {
        walk->deleteLater();
        if (generation != m_generation)
            return;
        m_starting = false;
        AddedWatches added = walk->result();
        if (!adopt(added))
            walkInstead(added.treeSignature);
        if (m_notifier)
            m_notifier->setEnabled(true);
        emit ready();
    });
    walk->setFuture(QtConcurrent::run([held = m_inotify, root] {
        AddedWatches added = watchFolders(*held, walkedChildFolders(root));
        if (added.limitReached)
            added.treeSignature = treeSignature(root);
        return added;
    }));
    return true;
}

void FolderWatcher::stop()
{
    ++m_generation;
    if (m_notifier) {
        m_notifier->setEnabled(false);
        m_notifier->deleteLater(); // may be inside its own activated() handler
        m_notifier = nullptr;
    }
    m_inotify.reset(); // closing the inotify descriptor drops all its watches
    m_fd = -1;
    m_starting = false;
    m_rootWatch = -1;
    m_folders.clear();
    m_folders.squeeze();
    m_changedFiles.clear();
    delete m_walkTimer;
    m_walkTimer = nullptr;
    m_walking = false;
    m_treeSignature.reset();
}

void FolderWatcher::setWalkInterval(int ms)
{
    m_walkIntervalMs = ms;
    if (m_walkTimer)
        m_walkTimer->setInterval(ms);
}

bool FolderWatcher::adopt(const AddedWatches& added)
{
    for (const auto& [wd, folder] : added.folders)
        m_folders.insert(wd, folder); // a folder moved within the tree keeps its watch
    return !added.limitReached;
}

bool FolderWatcher::watchTree(const QByteArray& folder)
{
    return adopt(watchFolders(m_fd, {folder}));
}

void FolderWatcher::forgetTree(const QByteArray& folder)
{
    const QByteArray below = folder + '/';
    for (auto it = m_folders.begin(); it != m_folders.end();) {
        if (it.key() != m_rootWatch && (it.value() == folder || it.value().startsWith(below))) {
            inotify_rm_watch(m_fd, it.key());
            it = m_folders.erase(it);
        } else {
            ++it;
        }
    }
}

void FolderWatcher::noteChangedFile(const QByteArray& folder, const char* name)
{
    if (m_changedFiles.size() < kMaxChangedFiles)
        m_changedFiles.insert(QFile::decodeName(folder + '/' + name));
}

void FolderWatcher::readEvents()
{
    alignas(inotify_event) char buffer[8192];
    int events = 0;
    bool rootGone = false;
    bool overflow = false;
    // Folders moved away, by the move's cookie: unless they arrive elsewhere in the tree, their
    // watches would go on reporting a folder that is no longer the library's.
    QHash<uint32_t, QByteArray> movedAway;
    // A bounded number of reads per wake-up: a folder rewritten in a loop refills the queue as
    // fast as it is read, and the notifier wakes us again for the rest.
    for (int reads = 0; reads < 64; ++reads) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t offset = 0; offset < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer + offset);
            offset += ssize_t(sizeof(inotify_event) + ev->len);
            if (ev->mask & IN_Q_OVERFLOW) {
                overflow = true;
                ++events;
                continue;
            }
            if (ev->mask & IN_IGNORED) {
                // The watch ended: its folder was deleted, or moved away and let go.
                m_folders.remove(ev->wd);
                rootGone = rootGone || ev->wd == m_rootWatch;
                continue;
            }
            const bool isRoot = ev->wd == m_rootWatch;
            if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                // Folders below the root are reported by the folder above them as well.
                if (isRoot) {
                    rootGone = true;
                    ++events;
                }
                continue;
            }
            const char* name = ev->len > 0 ? ev->name : "";
            if (isHidden(name))
                continue; // the scan leaves hidden entries out; a rename from one still counts
            ++events;
            const auto folder = m_folders.constFind(ev->wd);
            if (ev->len == 0 || folder == m_folders.cend())
                continue; // the folder's own times, or a folder let go meanwhile
            const QByteArray path = folder.value() + '/' + name;
            if (!(ev->mask & IN_ISDIR)) {
                if (ev->mask & (IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_MOVED_TO))
                    noteChangedFile(folder.value(), name);
                continue;
            }
            if (ev->mask & IN_MOVED_FROM) {
                movedAway.insert(ev->cookie, path);
            } else if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) && !m_walkTimer
                       && !LibraryScanner::isPackageFolderName(QByteArray(name))) {
                movedAway.remove(ev->cookie);
                // A folder added, or moved within the tree (its watches take the new path).
                if (!watchTree(path))
                    walkInstead();
            }
        }
    }
    for (const QByteArray& gone : std::as_const(movedAway))
        forgetTree(gone);
    if (overflow && !rootGone && !m_walkTimer) {
        // Events were lost, folders added among them: every folder is watched again.
        m_changedFiles.clear();
        for (const QByteArray& child : walkedChildFolders(QFile::encodeName(m_path))) {
            if (!watchTree(child)) {
                walkInstead();
                break;
            }
        }
    }
    if (rootGone)
        stop(); // nothing is left to follow: a new start finds out whether the folder is back
    if (events > 0)
        emit changed(events);
}

void FolderWatcher::walkInstead(std::optional<quint64> treeNow)
{
    if (m_walkTimer)
        return;
    if (!m_limitLogged) {
        m_limitLogged = true;
        qCWarning(lcLibrary).noquote()
            << QStringLiteral("The system's limit of folder watches is reached: changes below \u201c%1\u201d are "
                              "found by walking it every %2 s")
                   .arg(m_path)
                   .arg(m_walkIntervalMs / 1000.0);
    }
    // Only the root stays watched; the others are given back to the system.
    for (auto it = m_folders.begin(); it != m_folders.end();) {
        if (it.key() != m_rootWatch) {
            inotify_rm_watch(m_fd, it.key());
            it = m_folders.erase(it);
        } else {
            ++it;
        }
    }
    m_folders.squeeze();
    m_changedFiles.clear();
    m_walkTimer = new QTimer(this);
    m_walkTimer->setInterval(m_walkIntervalMs);
    connect(m_walkTimer, &QTimer::timeout, this, &FolderWatcher::startWalk);
    m_walkTimer->start();
    // What the tree is now, for the next walk to compare with (taken before the watch is ready),
    // so that every change made once it is ready is found.
    m_treeSignature = treeNow ? treeNow : treeSignature(QFile::encodeName(m_path));
}

void FolderWatcher::startWalk()
{
    if (m_walking)
        return;
    m_walking = true;
    const quint64 generation = m_generation;
    auto* walk = new QFutureWatcher<std::optional<quint64>>(this);
    connect(walk, &QFutureWatcherBase::finished, this, [this, walk, generation] {
        walk->deleteLater();
        if (generation != m_generation)
            return;
        m_walking = false;
        const std::optional<quint64> signature = walk->result();
        if (!signature)
            return; // the root is gone: its own watch says so
        const bool differs = m_treeSignature && *m_treeSignature != *signature;
        m_treeSignature = signature;
        if (differs)
            emit changed(1);
    });
    walk->setFuture(QtConcurrent::run(treeSignature, QFile::encodeName(m_path)));
}

} // namespace vireo
