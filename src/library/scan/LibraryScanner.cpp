#include "LibraryScanner.h"
#include "library/store/LocalLibraryStore.h"

#include "library/scan/LibraryOrder.h"
#include "library/scan/NameHeuristics.h"
#include "library/scan/TagProbe.h"
#include "library/scan/TagReader.h"
#include "platform/ConfinedFile.h"
#include "platform/Logging.h"
#include "platform/ProcessWatch.h"
#include "platform/ThreadLatency.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace vireo::LibraryScanner {

// Folders that are bundles on the desktop platforms the library may come from; their insides are
// not music of the library.
bool isPackageFolderName(const QByteArray& name)
{
    static const char* const suffixes[] = {".app", ".bundle", ".framework", ".plugin", ".kext"};
    const QByteArray lower = name.toLower();
    return std::any_of(std::begin(suffixes), std::end(suffixes),
                       [&](const char* suffix) { return lower.endsWith(suffix); });
}

namespace {

const QString kFindingMessage = QStringLiteral("Finding music files");
const QString kReadingMessage = QStringLiteral("Reading local metadata");
const QString kCheckingMessage = QStringLiteral("Checking library changes");

// The lower-case music extension of a file name, or null. Works on the raw name so entries that
// are not music cost no text conversion.
const QString* musicExtensionOf(const char* name, size_t length)
{
    const char* dot = static_cast<const char*>(memrchr(name, '.', length));
    if (!dot || dot == name)
        return nullptr;
    const size_t size = length - size_t(dot + 1 - name);
    char lower[8];
    if (size == 0 || size > sizeof lower)
        return nullptr;
    for (size_t i = 0; i < size; ++i) {
        const char c = dot[1 + i];
        lower[i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    static const std::vector<std::pair<QByteArray, QString>> byLowerName = [] {
        std::vector<std::pair<QByteArray, QString>> list;
        for (const QString& extension : musicFileExtensions())
            list.emplace_back(extension.toLatin1(), extension);
        return list;
    }();
    for (const auto& [latin, extension] : byLowerName) {
        if (size_t(latin.size()) == size && std::memcmp(latin.constData(), lower, size) == 0)
            return &extension;
    }
    return nullptr;
}

// The same extension in upper case, as records carry it; one shared text per extension.
const QString& upperExtension(const QString& lower)
{
    static const QHash<QString, QString> byLower = [] {
        QHash<QString, QString> map;
        for (const QString& extension : musicFileExtensions())
            map.insert(extension, extension.toUpper());
        return map;
    }();
    return *byLower.constFind(lower);
}

bool isAsciiName(const char* name, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        if (static_cast<unsigned char>(name[i]) >= 0x80)
            return false;
    }
    return true;
}

struct FolderInfo {
    QString relativeFolder;
    std::optional<qint64> discHint;
};

struct MusicFile {
    QString path;
    const QString* extension = nullptr; // lower case, from musicFileExtensions()
    qsizetype folder = 0; // index into the folder list
};

struct Walk {
    QString root;
    std::vector<FolderInfo> folders;
    std::vector<MusicFile> files;
    qint64 entries = 0;
    QStringList linksLeadingOut; // music file links whose target lies outside the root
};

// A link to a music file is kept unless following it fails for another reason than a missing
// target (a loop, no permission): such a link is logged and left out. A dangling link stays in
// the list and is left out when it is read, like a file that vanished after the walk.
bool linkIsUsable(int dirFd, const char* name, const QString& path)
{
    struct stat info;
    if (fstatat(dirFd, name, &info, 0) == 0)
        return true;
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR)
        return true;
    qCWarning(lcLibrary).noquote()
        << QStringLiteral("Left out “%1”: %2").arg(path, QString::fromLocal8Bit(std::strerror(error)));
    return false;
}

class Walker {
public:
    Walker(Walk& walk, const ProgressHook& progress) : m_walk(walk), m_progress(progress) {}

    // False when the root cannot be listed.
    bool run()
    {
        const QByteArray root = QFile::encodeName(m_walk.root);
        DIR* dir = opendir(root.constData());
        if (!dir)
            return false;
        m_resolvedRoot = fullyResolvedPath(m_walk.root);
        if (m_progress)
            m_progress(0, 0, kFindingMessage);
        walkFolder(dir, root, m_walk.root, QString(), std::nullopt);
        return true;
    }

private:
    // `relative` is the folder's path below the root (empty for the root itself) and `parentDisc`
    // the disc hint of its parent: a folder's hint comes from its own name first, then from the
    // nearest folder above that names a disc.
    void walkFolder(DIR* dir, const QByteArray& encodedPath, const QString& path, const QString& relative,
                    std::optional<qint64> parentDisc)
    {
        // Names of one folder side by side in one buffer: no allocation per entry.
        struct Entry {
            size_t offset;
            size_t length;
            unsigned char type;
        };
        std::string names;
        std::vector<Entry> entries;
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue; // hidden, and "." and ".."
            const size_t length = std::strlen(entry->d_name);
            entries.push_back({names.size(), length, entry->d_type});
            names.append(entry->d_name, length + 1);
        }
        const int dirFd = dirfd(dir);
        // Names in a fixed order, so a walk of the same tree always goes the same way.
        const char* base = names.data();
        std::sort(entries.begin(), entries.end(), [base](const Entry& a, const Entry& b) {
            const int c = std::memcmp(base + a.offset, base + b.offset, std::min(a.length, b.length));
            return c != 0 ? c < 0 : a.length < b.length;
        });

        const qsizetype folderIndex = qsizetype(m_walk.folders.size());
        std::optional<qint64> discHint = parentDisc;
        if (!relative.isEmpty()) {
            const qsizetype slash = relative.lastIndexOf(QLatin1Char('/'));
            if (const auto own = discNumberFromFolderName(cleanedFolderName(relative.mid(slash + 1))))
                discHint = own;
        }
        m_walk.folders.push_back({relative, discHint});
        const QString prefix = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
        const QByteArray encodedPrefix = encodedPath.endsWith('/') ? encodedPath : encodedPath + '/';

        qsizetype undecodable = 0;
        // A folder that can be listed but not searched (read but no execute permission): none of
        // its entries can be looked up. Found at the first entry that needs a look-up, reported once.
        std::optional<bool> searchable;
        auto canSearch = [&](const char* name) {
            if (!searchable) {
                struct stat info;
                searchable = fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != EACCES;
                if (!*searchable)
                    qCWarning(lcLibrary).noquote() << QStringLiteral("Left out the folder “%1”: %2")
                                                          .arg(path, QString::fromLocal8Bit(std::strerror(EACCES)));
            }
            return *searchable;
        };
        auto visit = [&](const Entry& entry) {
            const char* rawName = base + entry.offset;
            // A name that is not valid UTF-8 cannot be turned into a path text and back: every
            // later read would look for another name. Such entries are counted and left out.
            // Plain ASCII always turns back into itself.
            const bool ascii = isAsciiName(rawName, entry.length);
            QString decoded;
            if (!ascii) {
                const QByteArray raw = QByteArray::fromRawData(rawName, qsizetype(entry.length));
                decoded = QFile::decodeName(raw);
                if (QFile::encodeName(decoded) != raw) {
                    ++undecodable;
                    return;
                }
            }
            auto name = [&]() -> QString {
                return ascii ? QString::fromLatin1(rawName, qsizetype(entry.length)) : decoded;
            };
            auto pathOf = [&]() {
                QString full;
                full.reserve(prefix.size() + qsizetype(entry.length));
                full.append(prefix);
                if (ascii)
                    full.append(QLatin1StringView(rawName, qsizetype(entry.length)));
                else
                    full.append(decoded);
                return full;
            };
            const QString* extension = musicExtensionOf(rawName, entry.length);
            unsigned char type = entry.type;
            if (type == DT_UNKNOWN || (type != DT_DIR && extension)) {
                if (!canSearch(rawName))
                    return;
            }
            if (type == DT_UNKNOWN) {
                struct stat info;
                if (fstatat(dirFd, rawName, &info, AT_SYMLINK_NOFOLLOW) == 0)
                    type = S_ISDIR(info.st_mode) ? DT_DIR : (S_ISLNK(info.st_mode) ? DT_LNK : DT_REG);
            }
            if (type != DT_DIR) {
                if (!extension)
                    return;
                QString filePath = pathOf();
                if (type == DT_LNK) {
                    if (!linkIsUsable(dirFd, rawName, filePath))
                        return;
                    // Only what lies in the chosen folder is the library: a link to a file
                    // elsewhere would hand that file to every paired client.
                    if (leadsOutOfRoot(filePath)) {
                        m_walk.linksLeadingOut.append(filePath);
                        return;
                    }
                }
                m_walk.files.push_back({std::move(filePath), extension, folderIndex});
                return;
            }
            if (isPackageFolderName(QByteArray::fromRawData(rawName, qsizetype(entry.length))))
                return;
            const int childFd = openat(dirFd, rawName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (childFd < 0) {
                const int error = errno;
                if (error == EACCES && !canSearch(rawName))
                    return;
                qCWarning(lcLibrary).noquote() << QStringLiteral("Left out the folder “%1”: %2")
                                                      .arg(pathOf(), QString::fromLocal8Bit(std::strerror(error)));
                return;
            }
            DIR* child = fdopendir(childFd);
            if (!child) {
                ::close(childFd);
                return;
            }
            const QString childName = name();
            walkFolder(child, encodedPrefix + QByteArray::fromRawData(rawName, qsizetype(entry.length)), pathOf(),
                       relative.isEmpty() ? childName : relative + QLatin1Char('/') + childName, discHint);
        };
        for (const Entry& entry : entries) {
            ++m_walk.entries;
            visit(entry);
            if (m_progress && m_walk.entries % 250 == 0)
                m_progress(qint64(m_walk.files.size()), 0, kFindingMessage);
        }
        if (undecodable > 0)
            qCWarning(lcLibrary).noquote()
                << QStringLiteral("Left out %1 entries whose names are not valid UTF-8 in the folder “%2”")
                       .arg(undecodable)
                       .arg(path);
        closedir(dir);
    }

    // A dangling link is not judged here: it is left out when it is read.
    bool leadsOutOfRoot(const QString& linkPath) const
    {
        const QString target = fullyResolvedPath(linkPath);
        return !target.isEmpty() && !liesInsideFolder(target, m_resolvedRoot);
    }

    Walk& m_walk;
    const ProgressHook& m_progress;
    QString m_resolvedRoot;
};

// The first few paths, then how many more: one line per scan however many there are.
QString namedPaths(const QStringList& paths)
{
    constexpr qsizetype kNamed = 3;
    QStringList named;
    for (qsizetype i = 0; i < qMin(kNamed, paths.size()); ++i)
        named << QStringLiteral("\u201c%1\u201d").arg(paths.at(i));
    QString list = named.join(QStringLiteral(", "));
    if (paths.size() > kNamed)
        list += QStringLiteral(" and %1 more").arg(paths.size() - kNamed);
    return list;
}

void logLinksLeadingOut(const QStringList& links)
{
    if (links.isEmpty())
        return;
    qCWarning(lcLibrary).noquote() << QStringLiteral("Left out %1 file link(s) that lead outside the music folder: %2")
                                          .arg(links.size())
                                          .arg(namedPaths(links));
}

void logUnreadableFiles(const QStringList& files)
{
    if (files.isEmpty())
        return;
    qCWarning(lcLibrary).noquote()
        << QStringLiteral("Left out %1 file(s) that cannot be read: %2").arg(files.size()).arg(namedPaths(files));
}

// What reading one new file gave. Its artwork has gone to the artwork hook on the reading thread,
// so an outcome waiting for its turn holds a reference, never a picture.
struct ReadOutcome {
    // Unreadable: a file that may not be opened at all (no permission); it could never play.
    enum class Kind { LeftOut, Unreadable, Read } kind = Kind::LeftOut;
    std::optional<qint64> fileSize;
    FFProbeMetadata tags;
    std::optional<QString> artworkReference;
    bool reachedLimit = false;
    std::optional<FileStamp> stamp; // as it was before the read
    bool coverless = false;         // read in full and found without a picture
};

ReadOutcome readNewFile(const QString& path, const ProbeSetup& probe, bool withArtwork, const ArtworkHook& artworkHook)
{
    ReadOutcome outcome;
    struct stat info;
    const QByteArray encoded = QFile::encodeName(path);
    if (::stat(encoded.constData(), &info) != 0) {
        const int error = errno;
        // Gone since the walk (a copy or move in progress): left out like any non-file. Any
        // other failure (a link loop, no permission) leaves this one file out, said once.
        if (error != ENOENT && error != ENOTDIR)
            qCWarning(lcLibrary).noquote()
                << QStringLiteral("Left out “%1”: %2").arg(path, QString::fromLocal8Bit(std::strerror(error)));
        return outcome;
    }
    if (!S_ISREG(info.st_mode))
        return outcome;
    // Asked without opening it: the reader's own open is the file's only one.
    if (::faccessat(AT_FDCWD, encoded.constData(), R_OK, AT_EACCESS) != 0) {
        if (errno == EACCES || errno == EPERM)
            outcome.kind = ReadOutcome::Kind::Unreadable;
        return outcome;
    }
    outcome.kind = ReadOutcome::Kind::Read;
    outcome.fileSize = qint64(info.st_size);
    FileReading reading = readFileBlocking(path, probe, withArtwork);
    outcome.tags = std::move(reading.tags);
    outcome.reachedLimit = reading.reachedLimit;
    // A read past the limit (or given up) says nothing about the artwork: the scan tells the hook
    // once it stops trying.
    if (withArtwork && !reading.reachedLimit)
        outcome.artworkReference = artworkHook(path, reading.artwork);
    // The size and time it had before the read: a file changed meanwhile is read again.
    outcome.stamp = FileStamp{qint64(info.st_size), qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
    outcome.coverless = reading.artworkAnswered && (!reading.artwork || reading.artwork->isEmpty());
    return outcome;
}

// Reads new files on a pool of threads, at most `width` at once, and hands their outcomes over as
// they end, in whatever order that is. A file that takes long holds up only itself; it can be read
// once more (queued behind the files not yet read) or given up while its read goes on.
class ReadAhead {
public:
    ReadAhead(std::vector<qsizetype> files, const std::vector<MusicFile>& walked, ProbeSetup probe, int width,
              const ArtworkHook& artworkHook)
        : m_probe(std::move(probe)), m_artworkHook(artworkHook), m_reads(files.size())
    {
        m_pool.setMaxThreadCount(width);
        m_pool.setExpiryTimeout(-1);
        for (size_t index = 0; index < files.size(); ++index) {
            m_reads[index].file = files[index];
            m_reads[index].path = walked[size_t(files[index])].path;
        }
        for (size_t index = 0; index < files.size(); ++index)
            schedule(index);
    }

    ~ReadAhead()
    {
        m_stopping.store(true);
        {
            std::lock_guard lock(m_mutex);
            for (Read& read : m_reads) {
                if (read.giveUp)
                    read.giveUp->giveUp();
            }
        }
        m_pool.clear();
        m_pool.waitForDone();
    }

    size_t size() const { return m_reads.size(); }
    qsizetype fileOf(size_t index) const { return m_reads[index].file; }

    // Reads the file once more, after the files not yet read.
    void readAgain(size_t index) { schedule(index); }

    // The next read that ended and has not been taken, waiting until `untilMs` (monotonic) at most.
    std::optional<std::pair<size_t, ReadOutcome>> take(qint64 untilMs)
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (!m_ended.empty()) {
                const size_t index = m_ended.front();
                m_ended.pop_front();
                return std::make_pair(index, std::move(m_reads[index].outcome));
            }
            const qint64 left = untilMs - ProcessWatch::monotonicMs();
            if (left <= 0)
                return std::nullopt;
            m_ready.wait_for(lock, std::chrono::milliseconds(left));
        }
    }

    // The longest any read that ended has taken, in milliseconds.
    qint64 longestReadMs() const
    {
        std::lock_guard lock(m_mutex);
        return m_longestMs;
    }

    // When every read not yet taken is under way (none waits for a thread, none has ended), gives
    // them all up (their helpers are ended) and returns them; otherwise returns nothing.
    std::vector<size_t> giveUpHeld(const std::vector<bool>& taken)
    {
        std::lock_guard lock(m_mutex);
        if (!m_ended.empty())
            return {};
        std::vector<size_t> held;
        for (size_t index = 0; index < m_reads.size(); ++index) {
            if (taken[index])
                continue;
            if (m_reads[index].startedMs < 0)
                return {};
            held.push_back(index);
        }
        for (const size_t index : held)
            m_reads[index].giveUp->giveUp();
        return held;
    }

private:
    struct Read {
        qsizetype file = 0;
        QString path;
        ReadOutcome outcome;
        qint64 startedMs = -1; // under way since; -1: waiting for a thread
        std::shared_ptr<ReadGiveUp> giveUp;
    };

    void schedule(size_t index)
    {
        {
            std::lock_guard lock(m_mutex);
            m_reads[index].startedMs = -1;
            m_reads[index].giveUp = std::make_shared<ReadGiveUp>();
        }
        m_pool.start([this, index] {
            // The reads run beside the window's thread, which shows them as they come: it gets
            // a core first, as it does before the reading helpers.
            lowerThisThread();
            std::shared_ptr<ReadGiveUp> giveUp;
            QString path;
            {
                std::lock_guard lock(m_mutex);
                m_reads[index].startedMs = ProcessWatch::monotonicMs();
                giveUp = m_reads[index].giveUp;
                path = m_reads[index].path;
            }
            const qint64 started = ProcessWatch::monotonicMs();
            ReadOutcome outcome;
            if (!m_stopping.load()) {
                ReadGiveUp::setForThisThread(giveUp);
                outcome = readNewFile(path, m_probe, bool(m_artworkHook), m_artworkHook);
                ReadGiveUp::setForThisThread(nullptr);
            }
            std::lock_guard lock(m_mutex);
            if (giveUp->isGivenUp())
                return; // already handed over as given up
            if (!outcome.reachedLimit)
                m_longestMs = qMax(m_longestMs, ProcessWatch::monotonicMs() - started);
            m_reads[index].outcome = std::move(outcome);
            m_ended.push_back(index);
            m_ready.notify_all();
        });
    }

    const ProbeSetup m_probe;
    const ArtworkHook m_artworkHook;
    QThreadPool m_pool;
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::vector<Read> m_reads;
    std::deque<size_t> m_ended;
    qint64 m_longestMs = 0;
    std::atomic_bool m_stopping{false};
};

LocalTrack reusedTrack(const LocalTrack& saved, const MusicFile& file, const FolderInfo& folder)
{
    LocalTrack track = saved;
    track.url = file.path;
    if (!track.discNumber)
        track.discNumber = folder.discHint;
    track.folder = folder.relativeFolder;
    track.fileExtension = upperExtension(*file.extension);
    return track;
}

LocalTrack newTrack(const MusicFile& file, const FolderInfo& folder, const ReadOutcome& read)
{
    const FFProbeMetadata& tags = read.tags;
    const qsizetype slash = file.path.lastIndexOf(QLatin1Char('/'));
    const QString fileName = file.path.mid(slash + 1);
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot > 0 ? fileName.left(dot) : fileName;
    const FilenameGuess nameGuess = parseFilename(stem);
    const FolderGuess folderGuess = artistAlbumFromFolders(folder.relativeFolder);

    LocalTrack track;
    track.url = file.path;
    track.title = chooseTrackTitle(tags.title, nameGuess.title, stem);
    track.artist = tags.albumArtist.value_or(tags.artist.value_or(
        folderGuess.artist.value_or(nameGuess.artist.value_or(QString::fromLatin1(kUnknownArtist)))));
    track.album = tags.album.value_or(
        folderGuess.album.value_or(nameGuess.album.value_or(QString::fromLatin1(kUnknownAlbum))));
    track.albumYear = tags.albumYear;
    track.discNumber = tags.discNumber ? tags.discNumber : folder.discHint;
    track.discTotal = tags.discTotal;
    track.trackNumber = tags.trackNumber ? tags.trackNumber : nameGuess.trackNumber;
    track.folder = folder.relativeFolder;
    track.fileExtension = upperExtension(*file.extension);
    track.fileSize = read.fileSize;
    track.durationSeconds = tags.durationSeconds;
    return track;
}

QThreadPool& scanThreads()
{
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(4);
        return p;
    }();
    return *pool;
}

} // namespace

const QSet<QString>& musicFileExtensions()
{
    static const QSet<QString> extensions{
        QStringLiteral("aac"),  QStringLiteral("aif"), QStringLiteral("aiff"), QStringLiteral("alac"),
        QStringLiteral("caf"),  QStringLiteral("flac"), QStringLiteral("m4a"), QStringLiteral("m4b"),
        QStringLiteral("mp3"),  QStringLiteral("ogg"), QStringLiteral("wav")};
    return extensions;
}

bool hasChangedFiles(const QString& rootPath, const QSet<QString>& savedPaths, const FileStamps& savedStamps)
{
    Walk walk;
    walk.root = QDir::cleanPath(QDir::isAbsolutePath(rootPath) ? rootPath : QDir::current().absoluteFilePath(rootPath));
    if (!Walker(walk, {}).run())
        return !savedPaths.isEmpty();
    if (qsizetype(walk.files.size()) != savedPaths.size())
        return true;
    for (const MusicFile& file : walk.files) {
        if (!savedPaths.contains(file.path))
            return true;
        const auto kept = savedStamps.constFind(file.path);
        if (kept == savedStamps.cend() || !kept->stamp)
            continue;
        const std::optional<FileStamp> now = fileStampOf(file.path);
        if (now && *now != *kept->stamp)
            return true;
    }
    return false;
}

QList<LocalTrack> scanBlocking(const QString& rootPath, const ScanOptions& options, const CheckpointHook& checkpoint,
                               const ProgressHook& progress, const ScanCancellation& cancellation)
{
    if (rootPath.isEmpty())
        return {};
    Walk walk;
    walk.root = QDir::cleanPath(QDir::isAbsolutePath(rootPath) ? rootPath : QDir::current().absoluteFilePath(rootPath));
    if (!Walker(walk, progress).run())
        return {};
    if (!options.readOnly)
        logLinksLeadingOut(walk.linksLeadingOut);

    const qint64 total = qint64(walk.files.size());
    if (progress)
        progress(0, total, kReadingMessage);

    // Files before the resume point are left out without any work.
    qsizetype start = 0;
    if (options.resumeAfterPath) {
        start = total;
        for (qsizetype i = 0; i < total; ++i) {
            if (walk.files[size_t(i)].path == *options.resumeAfterPath) {
                start = i + 1;
                break;
            }
        }
    }

    // One lookup per file: the saved record, or null for a file to read.
    std::vector<const LocalTrack*> savedTracks(size_t(total), nullptr);
    std::vector<qsizetype> newFiles;
    std::vector<bool> leftUnread(size_t(total), false);
    FileFacts* const facts = options.facts.get();
    for (qsizetype i = start; i < total; ++i) {
        const QString& path = walk.files[size_t(i)].path;
        const auto saved = options.existingTracksByPath.constFind(path);
        if (saved != options.existingTracksByPath.constEnd() && facts) {
            // Looked at, not opened: a file changed under its path is read again.
            const std::optional<FileStamp> now = fileStampOf(path);
            const auto kept = options.savedStamps.constFind(path);
            const bool stamped = kept != options.savedStamps.cend() && kept->stamp;
            if (now && ((stamped && *kept->stamp != *now) || options.readAgainAnyway.contains(path))) {
                facts->readAgain.insert(path);
                newFiles.push_back(i);
                continue;
            }
            if (now && !stamped)
                facts->stamps.insert(path, StoredFileStamp{*now, kept != options.savedStamps.cend() ? kept->coverlessAt : std::nullopt});
            savedTracks[size_t(i)] = &*saved;
        } else if (saved != options.existingTracksByPath.constEnd())
            savedTracks[size_t(i)] = &*saved;
        else if (!options.readOnly || options.readOnly->contains(path))
            newFiles.push_back(i);
        else
            leftUnread[size_t(i)] = true;
    }
    ProbeSetup probe;
    probe.ffprobe = options.probeProgram;
    probe.helper = options.probeHelper;
    probe.timeLimitMs = options.probeTimeLimitMs;
    const int width = options.maxConcurrentReads > 0 ? options.maxConcurrentReads
                                                     : qMax(1, QThread::idealThreadCount());
    const bool withArtwork = bool(options.embeddedArtwork);
    std::optional<ReadAhead> reader;
    if (!newFiles.empty())
        reader.emplace(newFiles, walk.files, probe, width, options.embeddedArtwork);

    const qint64 interval = options.checkpointInterval < 0 ? -options.checkpointInterval : options.checkpointInterval;
    QList<LocalTrack> result;
    result.reserve(total - start);
    // The count counts files as they are read; checkpoints follow the walk's order, each file's
    // once every file before it is done, so that resuming after one never skips a file not read.
    qint64 processed = 0;
    qint64 checkpointed = 0;
    enum class Done : char { No, Counted, LeftOut };
    std::vector<Done> done(size_t(total), Done::No);
    qsizetype nextInWalk = start;
    auto advanceCheckpoints = [&] {
        for (; nextInWalk < total && done[size_t(nextInWalk)] != Done::No; ++nextInWalk) {
            if (done[size_t(nextInWalk)] != Done::Counted)
                continue;
            if (cancellation.isCancelled())
                throw ScanCancelledError(); // a hook may cancel: no file's checkpoint after that
            ++checkpointed;
            if (checkpoint && interval != 0 && checkpointed % interval == 0)
                checkpoint(walk.files[size_t(nextInWalk)].path);
        }
    };
    // Files that cannot be read at all are taken out of the total as they are found.
    qint64 shownTotal = total;
    QStringList unreadable;
    auto counted = [&](qsizetype i, const QString& message) {
        ++processed;
        done[size_t(i)] = Done::Counted;
        if (progress && (processed % 25 == 0 || processed == shownTotal))
            progress(processed, shownTotal, message);
        advanceCheckpoints();
    };
    // What was read in full since the last batch handed to readSoFar.
    QList<LocalTrack> unhanded;
    const qint64 readsStartedMs = ProcessWatch::monotonicMs();
    qint64 lastHandedMs = readsStartedMs;
    bool handedAny = false;
    auto handOverIfDue = [&] {
        if (unhanded.isEmpty())
            return;
        const qint64 now = ProcessWatch::monotonicMs();
        // Each batch shows the whole library read so far: the steps grow with the time the reads
        // have run, so a large folder is shown a handful of times, not once per step.
        const qint64 wait = handedAny ? std::max<qint64>(options.readSoFarEveryMs, lastHandedMs - readsStartedMs)
                                      : options.readSoFarFirstMs;
        if (now - lastHandedMs < wait)
            return;
        options.readSoFar(std::exchange(unhanded, {}));
        lastHandedMs = now;
        handedAny = true;
    };
    auto appendNew = [&](qsizetype i, const ReadOutcome& read, bool readInFull) {
        const MusicFile& file = walk.files[size_t(i)];
        LocalTrack track = newTrack(file, walk.folders[size_t(file.folder)], read);
        if (withArtwork)
            track.albumArtURL = read.artworkReference;
        if (read.stamp && facts)
            facts->stamps.insert(file.path, StoredFileStamp{read.stamp, read.coverless ? read.stamp : std::nullopt});
        else if (read.stamp && read.coverless)
            CoverlessFiles::note(defaultDatabaseURL(), file.path, *read.stamp);
        if (options.readSoFar && readInFull)
            unhanded.append(track);
        result.append(std::move(track));
        counted(i, kReadingMessage);
        handOverIfDue();
    };
    // A file that keeps the names from its path in this scan; a later scan reads it again.
    auto keepPathNames = [&](qsizetype i, const QString& why) {
        const MusicFile& file = walk.files[size_t(i)];
        qCWarning(lcLibrary).noquote()
            << QStringLiteral("Reading “%1” %2; it keeps the names from its path until it is read again")
                   .arg(file.path, why);
        if (options.readPassedLimit)
            options.readPassedLimit(file.path);
        ReadOutcome unread;
        struct stat info;
        if (::stat(QFile::encodeName(file.path).constData(), &info) == 0)
            unread.fileSize = qint64(info.st_size);
        if (withArtwork)
            unread.artworkReference = options.embeddedArtwork(file.path, std::nullopt); // nothing read
        appendNew(i, unread, false);
    };

    for (qsizetype i = start; i < total; ++i) {
        if (const LocalTrack* saved = savedTracks[size_t(i)]) {
            if (cancellation.isCancelled())
                throw ScanCancelledError();
            const MusicFile& file = walk.files[size_t(i)];
            result.append(reusedTrack(*saved, file, walk.folders[size_t(file.folder)]));
            counted(i, kCheckingMessage);
        } else if (leftUnread[size_t(i)]) {
            done[size_t(i)] = Done::LeftOut;
            advanceCheckpoints();
        }
    }
    if (reader) {
        // Reads still under way when every other file has been read, and still going twice as
        // long as the longest read after that (at least half a second), are held by their files (a
        // stuck device, a hostile file on a busy machine): they are given up at once, so that they
        // never keep the library off screen. The files are owed, and read again in the background
        // once the library is shown. That pass (reading only given-up files) keeps nothing off
        // screen: a slow read there ends only at its own limits, however the others went.
        const bool giveUpHeldReads = !options.readOnly;
        constexpr qint64 kHeldAfterAtLeastMs = 500;
        constexpr qint64 kLookEveryMs = 100;
        std::vector<bool> taken(reader->size(), false);
        std::vector<bool> readAgain(reader->size(), false);
        size_t left = reader->size();
        qint64 lastEndedMs = ProcessWatch::monotonicMs();
        while (left > 0) {
            if (cancellation.isCancelled())
                throw ScanCancelledError();
            handOverIfDue(); // also while no read ends
            if (auto ended = reader->take(ProcessWatch::monotonicMs() + kLookEveryMs)) {
                lastEndedMs = ProcessWatch::monotonicMs();
                const auto& [index, read] = *ended;
                const qsizetype i = reader->fileOf(index);
                if (read.kind == ReadOutcome::Kind::Read && read.reachedLimit && !readAgain[index]
                    && options.readAgainPastLimit) {
                    // Once more after the others: a busy moment must not cost an honest file its tags.
                    readAgain[index] = true;
                    reader->readAgain(index);
                    continue;
                }
                taken[index] = true;
                --left;
                if (read.kind != ReadOutcome::Kind::Read) {
                    done[size_t(i)] = Done::LeftOut;
                    advanceCheckpoints();
                    if (read.kind == ReadOutcome::Kind::Unreadable) {
                        unreadable.append(walk.files[size_t(i)].path);
                        --shownTotal;
                        if (progress && processed == shownTotal && processed > 0)
                            progress(processed, shownTotal, kReadingMessage);
                    }
                } else if (read.reachedLimit) {
                    keepPathNames(i, options.readAgainPastLimit ? QStringLiteral("passed the time limit twice")
                                                                : QStringLiteral("passed the time limit again"));
                } else {
                    appendNew(i, read, true);
                }
                continue;
            }
            if (!giveUpHeldReads)
                continue;
            const qint64 longest = reader->longestReadMs();
            if (longest <= 0)
                continue; // nothing read yet: no read can be told from the others
            if (ProcessWatch::monotonicMs() - lastEndedMs < qMax(kHeldAfterAtLeastMs, 2 * longest))
                continue;
            const std::vector<size_t> held = reader->giveUpHeld(taken);
            for (const size_t index : held) {
                taken[index] = true;
                --left;
                keepPathNames(reader->fileOf(index), QStringLiteral("was held up while the other files were read"));
            }
            if (!held.empty())
                lastEndedMs = ProcessWatch::monotonicMs();
        }
        reader.reset();
        if (!options.readOnly)
            logUnreadableFiles(unreadable);
    }

    // Once more for the last file of the walk that is in the list.
    if (checkpoint) {
        for (qsizetype i = total - 1; i >= start; --i) {
            if (done[size_t(i)] == Done::Counted) {
                checkpoint(walk.files[size_t(i)].path);
                break;
            }
        }
    }
    sortTracksInLibraryOrder(result);
    return result;
}

QCoro::Task<QList<LocalTrack>> scan(QString rootPath, ScanOptions options, CheckpointHook checkpoint,
                                    ProgressHook progress, ScanCancellation cancellation)
{
    struct Outcome {
        QList<LocalTrack> tracks;
        std::exception_ptr error;
    };
    QFuture<Outcome> future = QtConcurrent::run(&scanThreads(), [=]() {
        Outcome outcome;
        try {
            outcome.tracks = scanBlocking(rootPath, options, checkpoint, progress, cancellation);
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    });
    Outcome outcome = co_await future;
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    co_return std::move(outcome.tracks);
}

} // namespace vireo::LibraryScanner
