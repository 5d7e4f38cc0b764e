#pragma once
#include "platform/Errors.h"
#include "platform/ProcessRunner.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace vireo {

class OpenFile;

// Failure of an encode or of the check of its output (domain "VireoTranscode").
class TranscodeError : public VireoError {
public:
    TranscodeError(int code, const QString& description) : VireoError(description), m_code(code) {}
    int code() const { return m_code; }
    static QString domain() { return QStringLiteral("VireoTranscode"); }

private:
    int m_code;
};

// An encoder or probe program: the executable and arguments put before the real ones.
struct ToolLocation {
    QString executable;
    QStringList leadingArguments;
};

// Encoder command line for "m4a", "mp3" and "aac" (any other format gets the "aac" list).
QStringList ffmpegArguments(const QString& input, const QString& output, const QString& format,
                            const QString& bitrate, const QString& mp3Encoder);

// "160k" -> 160000; at least 64000; 160000 when the text does not read as a number.
qint64 afconvertBitsPerSecond(const QString& bitrate);

// True when the program starts and exits with status 0. Its output is read and dropped.
QCoro::Task<bool> runToolCheck(QString executable, QStringList arguments);

// The fallback encoder ("/usr/bin/afconvert"). Throws VireoError when it cannot start and
// TranscodeError with its error output when it fails.
// `descriptors` are passed on to it (an input given as /dev/fd/N).
QCoro::Task<void> transcodeWithAfconvert(QString input, QString output, QString bitrate,
                                         QString executable = QStringLiteral("/usr/bin/afconvert"),
                                         QList<int> descriptors = {});

// Where the tools are looked for. Defaults: next to our executable, /usr/local/bin, /usr/bin,
// then the absolute PATH entries (never the working directory).
struct TranscodeTools {
    QStringList ffmpegCandidates;
    QStringList ffprobeCandidates;
    // Tried before ffmpeg for "m4a" of FLAC, m4a and m4b sources when set to an executable file.
    // Empty by default and in standard(): the system converter of that name belongs to another
    // platform, and a program that happens to be called so here is not it, so transcodes use
    // ffmpeg alone.
    QString afconvert;
    int probeTimeoutMs = 15000;
    int encodeTimeoutMs = 30 * 60 * 1000;
    // Encodes running at once; the others wait their turn. An encode takes about one core.
    int maxEncodesAtOnce = std::max(1, QThread::idealThreadCount());

    static TranscodeTools standard();
};

struct TranscodeResult {
    QString outputPath;
    bool cacheHit = false;
    std::optional<double> transcodeMs;
};

// Encodes library files into the transcode cache (<root>/<format>/<key>.<format>) and checks
// the results with ffprobe. Main thread; every child process is awaited, never waited for.
class TranscodeService : public QObject {
    Q_OBJECT
public:
    explicit TranscodeService(QString cacheRoot, TranscodeTools tools = TranscodeTools::standard(),
                              QObject* parent = nullptr);
    ~TranscodeService() override;

    const QString& cacheRoot() const { return m_cacheRoot; }
    // Changing the tools forgets the programs found so far.
    TranscodeTools& tools()
    {
        m_ffmpeg.reset();
        m_ffprobe.reset();
        return m_tools;
    }

    QCoro::Task<std::optional<ToolLocation>> locateFFmpeg();
    QCoro::Task<std::optional<ToolLocation>> locateFFprobe();

    // Lower-cased codec of the first audio stream, or none. With `file`, the probe reads that
    // descriptor (as /dev/fd/N) instead of opening the path.
    QCoro::Task<std::optional<QString>> probeAudioCodec(QString path, std::shared_ptr<const OpenFile> file = nullptr);

    // The format to produce for a request, or none to serve the file itself ("m4a" asked of an
    // m4a/m4b file that already holds AAC).
    // `version`, when given, is the file's size and modification time as the caller already read
    // them from the file it opened; the file's own status is then not read again.
    struct FileVersion {
        qint64 size = 0;
        QDateTime modified;
    };
    // `file`, when given, is the source as the caller opened and checked it: every program reads
    // that descriptor, never the path again, so a name swapped afterwards leads nowhere else.
    QCoro::Task<std::optional<QString>> effectiveTranscodeFormat(std::optional<QString> requested, QString sourcePath,
                                                                 std::optional<FileVersion> version = std::nullopt,
                                                                 std::shared_ptr<const OpenFile> file = nullptr);

    // Cached output when it is current and valid, else one encode per cache key that every
    // request for that key awaits. The output appears under its final name only once valid.
    // The cache key is made from sourcePath; with `file`, the source is read from it as above.
    // An encode waiting for its turn is given up once none of the requests awaiting it is still
    // wanted (`stillWanted` false; unset counts as always wanted); they fail then.
    QCoro::Task<TranscodeResult> transcodeTrack(QString sourcePath, QString format, QString bitrate,
                                                std::shared_ptr<const OpenFile> file = nullptr,
                                                std::function<bool()> stillWanted = {});

    // Throws TranscodeError -2, -4 or -5 when the output is empty, has no audio or is not mp3.
    // `holdsPlace`: the caller holds one of the places of programs at once already.
    QCoro::Task<void> validateTranscodedOutput(QString outputPath, QString format, bool holdsPlace = false);

    // Logs which encoder and probe were found.
    QCoro::Task<void> probeTranscodeToolchain();

    // Number of encodes that ran (successfully or not) since start; for tests and logs.
    int encodeCount() const { return m_encodeCount; }
    // Programs (encoders and probes) running, and those waiting for their turn.
    int encodesRunning() const { return m_encodesRunning; }
    int encodesWaiting() const { return int(m_encodeQueue.size()); }
    // Stops every program at once and gives up what waits: the requests awaiting them fail, and
    // no partial file is left. Nothing starts afterwards. Also done when the service goes.
    void stopAll();

private:
    class Job;
    // The source as the programs read it: its path, or the caller's checked descriptor.
    struct Source {
        QString path;                            // the library's path: cache key and extension
        std::shared_ptr<const OpenFile> file;    // when set, programs read this instead
        QString input() const;                   // what a program is given to read
        QList<int> descriptors() const;          // what the program must inherit for it
    };
    // `key` names every version's output (see removeOtherVersions).
    QCoro::Task<void> runJob(std::shared_ptr<Job> job, Source source, QString key, QString outputPath,
                             QString format, QString bitrate);
    QCoro::Task<void> encode(Source source, QString tempPath, QString format, QString bitrate, Job* job);
    // Waits until the job may encode; throws when it is given up first.
    QCoro::Task<void> takeEncodePlace(std::shared_ptr<Job> job);
    void leaveEncodePlace();
    // Removes the cache files of `key` other than `outputPath`.
    void removeOtherVersions(const QString& outputPath, const QString& key);
    // Gives up waiting jobs nobody wants any more and lets the next ones in while places are free.
    void admitWaitingEncodes();
    // The same, and stops the encoders of jobs nobody waits for any more.
    void sweep();
    // Runs one program within the bound of programs at once (in the place of the caller when
    // `holdsPlace`), as the encoder of `encodeOf` when given.
    QCoro::Task<ProcessResult> runChild(QString program, QStringList arguments, ProcessOptions options, Job* encodeOf,
                                        bool holdsPlace);
    QCoro::Task<void> runFFmpeg(ToolLocation tool, QStringList arguments, QList<int> descriptors, Job* job);
    QCoro::Task<std::optional<ToolLocation>> locate(QStringList candidates, std::optional<ToolLocation>* found);
    struct OutputProbe {
        bool ran = false;
        QString codec;
        std::optional<qint64> listedPackets;
        std::optional<qint64> readPackets;
        std::optional<double> durationSeconds;
    };
    QCoro::Task<OutputProbe> probeOutput(QString path, bool holdsPlace);
    QCoro::Task<std::optional<double>> probeDuration(Source source, bool holdsPlace);

    QString m_cacheRoot;
    TranscodeTools m_tools;
    QHash<QString, std::shared_ptr<Job>> m_jobs;
    // Programs that passed their "-version" test; checked again only when they disappear.
    std::optional<ToolLocation> m_ffmpeg;
    std::optional<ToolLocation> m_ffprobe;
    // Cache files that passed their check, by size and modification time, so that every byte
    // range of a player does not probe the file again.
    struct Checked {
        qint64 size = 0;
        QDateTime modified;
    };
    QHash<QString, Checked> m_checked;
    // Codec of library files asked for "m4a", by size and modification time.
    struct KnownCodec {
        qint64 size = 0;
        QDateTime modified;
        std::optional<QString> codec;
    };
    QHash<QString, KnownCodec> m_codecs;
    int m_encodeCount = 0;
    int m_encodesRunning = 0;
    std::deque<std::shared_ptr<Job>> m_encodeQueue;
    // Looks for jobs whose requests have gone while any run or wait.
    QTimer* m_queueSweep = nullptr;
    QSet<QProcess*> m_children;      // programs running now
    QSet<QString> m_partials;        // outputs being written now
    bool m_stopping = false;
    std::function<void()> m_whenStopped;   // while stopAll() waits: the last place was given back
};

} // namespace vireo
