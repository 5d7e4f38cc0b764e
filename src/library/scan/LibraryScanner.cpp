#include "LibraryScanner.h"

#include "library/scan/LibraryOrder.h"
#include "library/scan/NameHeuristics.h"
#include "library/scan/TagProbe.h"
#include "library/scan/TagReader.h"
#include "platform/Logging.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace vireo::LibraryScanner {

namespace {

const QString kFindingMessage = QStringLiteral("Finding music files");
const QString kReadingMessage = QStringLiteral("Reading local metadata");
const QString kCheckingMessage = QStringLiteral("Checking library changes");

// Folders that are bundles on the desktop platforms the library may come from; their insides are
// not music of the library.
bool isPackageFolderName(const QByteArray& name)
{
    static const char* const suffixes[] = {".app", ".bundle", ".framework", ".plugin", ".kext"};
    const QByteArray lower = name.toLower();
    return std::any_of(std::begin(suffixes), std::end(suffixes),
                       [&](const char* suffix) { return lower.endsWith(suffix); });
}

// The lower-case music extension of a file name, or null. Works on the raw name so entries that
// are not music cost no text conversion.
const QString* musicExtensionOf(const QByteArray& name)
{
    const qsizetype dot = name.lastIndexOf('.');
    if (dot <= 0 || name.size() - dot - 1 > 8)
        return nullptr;
    static const QHash<QByteArray, QString> byLowerName = [] {
        QHash<QByteArray, QString> map;
        for (const QString& extension : musicFileExtensions())
            map.insert(extension.toLatin1(), extension);
        return map;
    }();
    const QByteArray lower = name.mid(dot + 1).toLower();
    const auto it = byLowerName.constFind(lower);
    return it == byLowerName.constEnd() ? nullptr : &*it;
}

struct FolderInfo {
    QString relativeFolder;
    std::optional<qint64> discHint;
};

struct MusicFile {
    QString path;
    QString extension; // lower case
    qsizetype folder = 0; // index into the folder list
};

struct Walk {
    QString root;
    std::vector<FolderInfo> folders;
    std::vector<MusicFile> files;
    qint64 entries = 0;
};

// A link to a music file is kept unless following it fails for another reason than a missing
// target (a loop, no permission): such a link is logged and left out. A dangling link stays in
// the list and is left out when it is read, like a file that vanished after the walk.
bool linkIsUsable(int dirFd, const QByteArray& name, const QString& path)
{
    struct stat info;
    if (fstatat(dirFd, name.constData(), &info, 0) == 0)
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
        if (m_progress)
            m_progress(0, 0, kFindingMessage);
        walkFolder(dir, root, m_walk.root);
        return true;
    }

private:
    void walkFolder(DIR* dir, const QByteArray& encodedPath, const QString& path)
    {
        struct Entry {
            QByteArray name;
            unsigned char type;
        };
        std::vector<Entry> entries;
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue; // hidden, and "." and ".."
            entries.push_back({QByteArray(entry->d_name), entry->d_type});
        }
        const int dirFd = dirfd(dir);
        // Names in a fixed order, so a walk of the same tree always goes the same way.
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

        const qsizetype folderIndex = qsizetype(m_walk.folders.size());
        {
            const QString relative = relativeFolderPath(path + QStringLiteral("/x"), m_walk.root);
            m_walk.folders.push_back({relative, discNumberFromFolderPath(relative)});
        }
        const QString prefix = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
        const QByteArray encodedPrefix = encodedPath.endsWith('/') ? encodedPath : encodedPath + '/';

        qsizetype undecodable = 0;
        // A folder that can be listed but not searched (read but no execute permission): none of
        // its entries can be looked up. Found at the first entry that needs a look-up, reported once.
        std::optional<bool> searchable;
        auto canSearch = [&](const QByteArray& name) {
            if (!searchable) {
                struct stat info;
                searchable = fstatat(dirFd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != EACCES;
                if (!*searchable)
                    qCWarning(lcLibrary).noquote() << QStringLiteral("Left out the folder “%1”: %2")
                                                          .arg(path, QString::fromLocal8Bit(std::strerror(EACCES)));
            }
            return *searchable;
        };
        auto visit = [&](const Entry& entry) {
            // A name that is not valid UTF-8 cannot be turned into a path text and back: every
            // later read would look for another name. Such entries are counted and left out.
            const QString name = QFile::decodeName(entry.name);
            if (QFile::encodeName(name) != entry.name) {
                ++undecodable;
                return;
            }
            const QString* extension = musicExtensionOf(entry.name);
            unsigned char type = entry.type;
            if (type == DT_UNKNOWN || (type != DT_DIR && extension)) {
                if (!canSearch(entry.name))
                    return;
            }
            if (type == DT_UNKNOWN) {
                struct stat info;
                if (fstatat(dirFd, entry.name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0)
                    type = S_ISDIR(info.st_mode) ? DT_DIR : (S_ISLNK(info.st_mode) ? DT_LNK : DT_REG);
            }
            if (type != DT_DIR) {
                if (extension && (type != DT_LNK || linkIsUsable(dirFd, entry.name, prefix + name)))
                    m_walk.files.push_back({prefix + name, *extension, folderIndex});
                return;
            }
            if (isPackageFolderName(entry.name))
                return;
            const int childFd = openat(dirFd, entry.name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (childFd < 0) {
                const int error = errno;
                if (error == EACCES && !canSearch(entry.name))
                    return;
                qCWarning(lcLibrary).noquote() << QStringLiteral("Left out the folder “%1”: %2")
                                                      .arg(prefix + name, QString::fromLocal8Bit(std::strerror(error)));
                return;
            }
            DIR* child = fdopendir(childFd);
            if (!child) {
                ::close(childFd);
                return;
            }
            walkFolder(child, encodedPrefix + entry.name, prefix + name);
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

    Walk& m_walk;
    const ProgressHook& m_progress;
};

// What reading one new file gave.
struct ReadOutcome {
    enum class Kind { LeftOut, Read } kind = Kind::LeftOut;
    std::optional<qint64> fileSize;
    FFProbeMetadata tags;
};

ReadOutcome readNewFile(const QString& path, const ProbeSetup& probe)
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
    outcome.kind = ReadOutcome::Kind::Read;
    outcome.fileSize = qint64(info.st_size);
    outcome.tags = readMetadataBlocking(path, probe);
    return outcome;
}

// Reads new files on a pool of threads ahead of the in-order consumer: at most `width` reads at
// once and at most `window` finished or running reads waiting to be consumed.
class ReadAhead {
public:
    ReadAhead(std::vector<qsizetype> order, const std::vector<MusicFile>& files, ProbeSetup probe, int width)
        : m_order(std::move(order)), m_files(files), m_probe(std::move(probe)), m_window(qsizetype(width) * 2)
    {
        m_pool.setMaxThreadCount(width);
        m_pool.setExpiryTimeout(-1);
        m_outcomes.resize(m_order.size());
        m_done.assign(m_order.size(), false);
        fill();
    }

    ~ReadAhead()
    {
        m_stopping.store(true);
        m_pool.waitForDone();
    }

    // The outcome of the next file in order (blocks until it has been read).
    ReadOutcome next()
    {
        const qsizetype index = m_consumed++;
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return m_done[size_t(index)]; });
        ReadOutcome outcome = std::move(m_outcomes[size_t(index)]);
        lock.unlock();
        fill();
        return outcome;
    }

private:
    void fill()
    {
        while (m_submitted < qsizetype(m_order.size()) && m_submitted - m_consumed < m_window) {
            const qsizetype index = m_submitted++;
            const QString path = m_files[size_t(m_order[size_t(index)])].path;
            m_pool.start([this, index, path] {
                ReadOutcome outcome;
                if (!m_stopping.load())
                    outcome = readNewFile(path, m_probe);
                std::lock_guard lock(m_mutex);
                m_outcomes[size_t(index)] = std::move(outcome);
                m_done[size_t(index)] = true;
                m_ready.notify_all();
            });
        }
    }

    std::vector<qsizetype> m_order;
    const std::vector<MusicFile>& m_files;
    const ProbeSetup m_probe;
    const qsizetype m_window;
    QThreadPool m_pool;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::vector<ReadOutcome> m_outcomes;
    std::vector<bool> m_done;
    std::atomic_bool m_stopping{false};
    qsizetype m_submitted = 0;
    qsizetype m_consumed = 0;
};

LocalTrack reusedTrack(const LocalTrack& saved, const MusicFile& file, const FolderInfo& folder)
{
    LocalTrack track = saved;
    track.url = file.path;
    if (!track.discNumber)
        track.discNumber = folder.discHint;
    track.folder = folder.relativeFolder;
    track.fileExtension = file.extension.toUpper();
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
    track.fileExtension = file.extension.toUpper();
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

QList<LocalTrack> scanBlocking(const QString& rootPath, const ScanOptions& options, const CheckpointHook& checkpoint,
                               const ProgressHook& progress, const ScanCancellation& cancellation)
{
    if (rootPath.isEmpty())
        return {};
    Walk walk;
    walk.root = QDir::cleanPath(QDir::isAbsolutePath(rootPath) ? rootPath : QDir::current().absoluteFilePath(rootPath));
    if (!Walker(walk, progress).run())
        return {};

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
    for (qsizetype i = start; i < total; ++i) {
        const auto saved = options.existingTracksByPath.constFind(walk.files[size_t(i)].path);
        if (saved != options.existingTracksByPath.constEnd())
            savedTracks[size_t(i)] = &*saved;
        else
            newFiles.push_back(i);
    }
    ProbeSetup probe;
    probe.ffprobe = options.probeProgram;
    probe.helper = options.probeHelper;
    const int width = options.maxConcurrentReads > 0 ? options.maxConcurrentReads
                                                     : qMax(1, QThread::idealThreadCount());
    std::optional<ReadAhead> reader;
    if (!newFiles.empty())
        reader.emplace(newFiles, walk.files, probe, width);

    const qint64 interval = options.checkpointInterval < 0 ? -options.checkpointInterval : options.checkpointInterval;
    QList<LocalTrack> result;
    result.reserve(total - start);
    qint64 processed = 0;
    for (qsizetype i = start; i < total; ++i) {
        if (cancellation.isCancelled())
            throw ScanCancelledError();
        const MusicFile& file = walk.files[size_t(i)];
        const FolderInfo& folder = walk.folders[size_t(file.folder)];
        const QString* message = nullptr;
        if (const LocalTrack* saved = savedTracks[size_t(i)]) {
            result.append(reusedTrack(*saved, file, folder));
            message = &kCheckingMessage;
        } else {
            const ReadOutcome read = reader->next();
            if (read.kind == ReadOutcome::Kind::LeftOut)
                continue;
            result.append(newTrack(file, folder, read));
            message = &kReadingMessage;
        }
        ++processed;
        if (progress && (processed % 25 == 0 || processed == total))
            progress(processed, total, *message);
        if (checkpoint && interval != 0 && processed % interval == 0)
            checkpoint(file.path);
    }
    reader.reset();

    if (!result.isEmpty() && checkpoint)
        checkpoint(result.back().url);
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
