#pragma once
#include "library/scan/TagReader.h"
#include "library/store/FileStamps.h"
#include "library/store/LocalTrack.h"
#include "platform/Errors.h"

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace vireo {

// Thrown by a scan whose cancellation flag was raised (checked before each file).
class ScanCancelledError : public VireoError {
public:
    ScanCancelledError() : VireoError(QStringLiteral("The scan was cancelled.")) {}
};

// Raised by whoever owns a scan to stop it at the next file. Shared with the scanning thread.
class ScanCancellation {
public:
    ScanCancellation() : m_flag(std::make_shared<std::atomic_bool>(false)) {}
    void cancel() const { m_flag->store(true); }
    bool isCancelled() const { return m_flag->load(); }

private:
    std::shared_ptr<std::atomic_bool> m_flag;
};

// Turns a library folder into its tracks in library order. Writes nothing and looks nothing up
// on the web. Each new file is read once: its tags, and its embedded artwork when an artwork hook
// is given. A file whose read passes the time limit is read once more after the other files,
// and then keeps the names from its path for this scan (the caller is told, so that a later
// scan reads it again).
namespace LibraryScanner {

// Called for every new file whose embedded artwork was read with its tags, as soon as its read
// ends: on the reading threads, several at once and in no fixed order, so it must be thread-safe.
// Gets the artwork's bytes (absent when the file has none, or when its reads passed the time
// limit) and gives the track's artwork reference (absent: the track has none). Storing the bytes
// here keeps them out of the scan's memory.
using ArtworkHook = std::function<std::optional<QString>(const QString& path, const std::optional<QByteArray>& artwork)>;

// What a scan found of its files, for the store to keep with their rows.
struct FileFacts {
    // Stamps that are new or changed: every file read (with whether it had no picture), and every
    // saved file whose stamp was not kept yet.
    FileStamps stamps;
    // Saved files read again because their size or time changed: their tracks are what the files
    // say now.
    QSet<QString> readAgain;
};

struct ScanOptions {
    // Every file up to and including the first one with exactly this path is left out.
    std::optional<QString> resumeAfterPath;
    // The checkpoint hook runs after every processed file whose count is a multiple of this
    // (0: never; a negative value counts like its absolute value).
    qint64 checkpointInterval = 200;
    // Saved tracks keyed by path: such files are reused without opening the file.
    QHash<QString, LocalTrack> existingTracksByPath;
    // Set: the scan fills it, and a saved file is read again when its size or time differs from
    // its stamp in savedStamps (one without a stamp is taken as unchanged, and its stamp noted).
    // Unset: saved files are reused without being looked at, and a file read without a picture is
    // noted in the library database at once.
    std::shared_ptr<FileFacts> facts;
    FileStamps savedStamps;
    // With facts set: saved files read again whatever their stamps say (the folder watcher saw
    // them written, and a tag editor may keep a file's size and time).
    QSet<QString> readAgainAnyway;
    // Probe program to run instead of the one found on the system (tests); empty: look it up.
    QString probeProgram;
    // Tag probe helper kept running per reading thread instead of the one found beside the
    // executable (tests); empty: look it up. Not used when probeProgram is set.
    QString probeHelper;
    // Time allowed for each read of one file (tests shorten it).
    int probeTimeLimitMs = kProbeTimeLimitMs;
    // Tag reads at once; 0: one per core.
    int maxConcurrentReads = 0;
    // Set: each new file's embedded artwork is read with its tags and handed here.
    ArtworkHook embeddedArtwork;
    // Called on the scanning thread for each new file whose reads passed the time limit twice:
    // its record holds only what its path says.
    std::function<void(const QString& path)> readPassedLimit;
    // False: a read past the time limit is not tried once more (the file was given up before).
    bool readAgainPastLimit = true;
    // Set: the files read in full so far (not those reused unread, nor those that keep the names
    // from their paths), handed over on the scanning thread in batches, in the order they were
    // read: the first batch once the reads have run readSoFarFirstMs, then one after each wait
    // of readSoFarEveryMs or the time the reads had run at the last batch, whichever is longer. What is read after the last batch comes only with the scan's result.
    std::function<void(QList<LocalTrack> batch)> readSoFar;
    int readSoFarFirstMs = 200;
    int readSoFarEveryMs = 1500;
    // Set: a pass that reads only these files again; any other file not saved is left out unread,
    // and what the walk leaves out is not logged again. Its reads are never given up as held
    // (only their limits end them): it runs behind a library already shown.
    std::optional<QSet<QString>> readOnly;
};

// True when the folder holds a music file that is not among savedPaths, lacks one of them, or
// holds one whose size or time differs from its stamp in savedStamps (one without a stamp counts
// as unchanged, as in a scan). Looks at the files and opens none: a launch asks it before it
// reads anything again.
bool hasChangedFiles(const QString& rootPath, const QSet<QString>& savedPaths, const FileStamps& savedStamps);

using CheckpointHook = std::function<void(const QString& path)>;
using ProgressHook = std::function<void(qint64 processed, qint64 total, const QString& message)>;

// Folders that are bundles on the desktop platforms ("x.app", "y.bundle"): the walk leaves them out,
// as it does hidden entries.
bool isPackageFolderName(const QByteArray& name);

// The eleven lower-case extensions that count as music.
const QSet<QString>& musicFileExtensions();

// Scans on the calling thread (not the event-loop thread: it blocks). The progress and checkpoint
// hooks run on this thread, in file order, never at the same time; the artwork hook on the reading
// threads. Throws ScanCancelledError when cancelled. Entries that
// cannot be read (a link loop, no permission, a name that is not valid UTF-8) and file links that
// lead outside the folder are logged and left out of the list and of the progress total.
QList<LocalTrack> scanBlocking(const QString& rootPath, const ScanOptions& options,
                               const CheckpointHook& checkpoint = {}, const ProgressHook& progress = {},
                               const ScanCancellation& cancellation = {});

// The same on a thread of its own, awaited by the caller; errors are rethrown at the co_await.
// Hooks are called on the scanning thread.
QCoro::Task<QList<LocalTrack>> scan(QString rootPath, ScanOptions options, CheckpointHook checkpoint = {},
                                    ProgressHook progress = {}, ScanCancellation cancellation = {});

} // namespace LibraryScanner

} // namespace vireo
