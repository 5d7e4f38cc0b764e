#include "LibraryScanner.h"

#include "library/scan/LibraryOrder.h"
#include "library/scan/NameHeuristics.h"
#include "library/scan/TagProbe.h"
#include "library/scan/TagReader.h"
#include "platform/ConfinedFile.h"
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
#include <string>
#include <vector>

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

// One line per scan however many links there are.
void logLinksLeadingOut(const QStringList& links)
{
    if (links.isEmpty())
        return;
    constexpr qsizetype kNamed = 3;
    QStringList named;
    for (qsizetype i = 0; i < qMin(kNamed, links.size()); ++i)
        named << QStringLiteral("\u201c%1\u201d").arg(links.at(i));
    QString list = named.join(QStringLiteral(", "));
    if (links.size() > kNamed)
        list += QStringLiteral(" and %1 more").arg(links.size() - kNamed);
    qCWarning(lcLibrary).noquote()
        << QStringLiteral("Left out %1 file link(s) that lead outside the music folder: %2").arg(links.size()).arg(list);
}

// What reading one new file gave. Its artwork has gone to the artwork hook on the reading thread,
// so an outcome waiting for its turn holds a reference, never a picture.
struct ReadOutcome {
    enum class Kind { LeftOut, Read } kind = Kind::LeftOut;
    std::optional<qint64> fileSize;
    FFProbeMetadata tags;
    std::optional<QString> artworkReference;
    bool reachedLimit = false;
};

ReadOutcome readNewFile(const QString& path, const ProbeSetup& probe, bool withArtwork, const ArtworkHook& artworkHook,
                        bool lastAttempt)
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
    FileReading reading = readFileBlocking(path, probe, withArtwork);
    outcome.tags = std::move(reading.tags);
    outcome.reachedLimit = reading.reachedLimit;
    // A read past the limit that will be made again says nothing about the artwork yet; after the
    // last attempt the file has none.
    if (withArtwork && (!reading.reachedLimit || lastAttempt))
        outcome.artworkReference = artworkHook(path, reading.reachedLimit ? std::nullopt : reading.artwork);
    return outcome;
}

// Reads new files on a pool of threads ahead of the in-order consumer, at most `width` at once.
// Reading never waits for the consumer: a file that takes long holds up only its own outcome, and
// the others are read meanwhile. Outcomes are small (no picture bytes), so every file may be read
// ahead.
class ReadAhead {
public:
    ReadAhead(std::vector<qsizetype> order, const std::vector<MusicFile>& files, ProbeSetup probe, int width,
              const ArtworkHook& artworkHook, bool lastAttempt)
        : m_probe(std::move(probe))
        , m_artworkHook(artworkHook)
        , m_lastAttempt(lastAttempt)
        , m_outcomes(order.size())
        , m_done(order.size(), false)
    {
        m_pool.setMaxThreadCount(width);
        m_pool.setExpiryTimeout(-1);
        for (size_t index = 0; index < order.size(); ++index) {
            m_pool.start([this, index, path = files[size_t(order[index])].path] {
                ReadOutcome outcome;
                if (!m_stopping.load())
                    outcome = readNewFile(path, m_probe, bool(m_artworkHook), m_artworkHook, m_lastAttempt);
                std::lock_guard lock(m_mutex);
                m_outcomes[index] = std::move(outcome);
                m_done[index] = true;
                m_ready.notify_all();
            });
        }
    }

    ~ReadAhead()
    {
        m_stopping.store(true);
        m_pool.clear();
        m_pool.waitForDone();
    }

    // The outcome of the next file in order (blocks until it has been read).
    ReadOutcome next()
    {
        const size_t index = m_consumed++;
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return bool(m_done[index]); });
        return std::move(m_outcomes[index]);
    }

private:
    const ProbeSetup m_probe;
    const ArtworkHook m_artworkHook;
    const bool m_lastAttempt;
    QThreadPool m_pool;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::vector<ReadOutcome> m_outcomes;
    std::vector<bool> m_done;
    std::atomic_bool m_stopping{false};
    size_t m_consumed = 0;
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

QList<LocalTrack> scanBlocking(const QString& rootPath, const ScanOptions& options, const CheckpointHook& checkpoint,
                               const ProgressHook& progress, const ScanCancellation& cancellation)
{
    if (rootPath.isEmpty())
        return {};
    Walk walk;
    walk.root = QDir::cleanPath(QDir::isAbsolutePath(rootPath) ? rootPath : QDir::current().absoluteFilePath(rootPath));
    if (!Walker(walk, progress).run())
        return {};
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
    probe.timeLimitMs = options.probeTimeLimitMs;
    const int width = options.maxConcurrentReads > 0 ? options.maxConcurrentReads
                                                     : qMax(1, QThread::idealThreadCount());
    const bool withArtwork = bool(options.embeddedArtwork);
    std::optional<ReadAhead> reader;
    if (!newFiles.empty())
        reader.emplace(newFiles, walk.files, probe, width, options.embeddedArtwork, false);

    const qint64 interval = options.checkpointInterval < 0 ? -options.checkpointInterval : options.checkpointInterval;
    QList<LocalTrack> result;
    result.reserve(total - start);
    qint64 processed = 0;
    auto appendNew = [&](const MusicFile& file, const ReadOutcome& read) {
        LocalTrack track = newTrack(file, walk.folders[size_t(file.folder)], read);
        if (withArtwork)
            track.albumArtURL = read.artworkReference;
        result.append(std::move(track));
    };
    auto counted = [&](const MusicFile& file, const QString& message) {
        ++processed;
        if (progress && (processed % 25 == 0 || processed == total))
            progress(processed, total, message);
        if (checkpoint && interval != 0 && processed % interval == 0)
            checkpoint(file.path);
    };
    // Files whose read passed the time limit: read once more after the others, so that a busy
    // moment does not cost an honest file its tags.
    std::vector<qsizetype> slowFiles;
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
            if (read.reachedLimit) {
                slowFiles.push_back(i);
                continue;
            }
            appendNew(file, read);
            message = &kReadingMessage;
        }
        counted(file, *message);
    }
    reader.reset();
    if (!slowFiles.empty()) {
        ReadAhead again(slowFiles, walk.files, probe, width, options.embeddedArtwork, true);
        for (const qsizetype i : slowFiles) {
            if (cancellation.isCancelled())
                throw ScanCancelledError();
            const MusicFile& file = walk.files[size_t(i)];
            ReadOutcome read = again.next();
            if (read.kind == ReadOutcome::Kind::LeftOut)
                continue;
            if (read.reachedLimit) {
                // Twice past the limit: the file keeps what its path says in this scan.
                qCWarning(lcLibrary).noquote()
                    << QStringLiteral("Reading “%1” passed the time limit twice; it keeps the names from its path "
                                      "until a later scan reads it")
                           .arg(file.path);
                read.tags = {};
                if (options.readPassedLimit)
                    options.readPassedLimit(file.path);
            }
            appendNew(file, read);
            counted(file, kReadingMessage);
        }
    }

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
