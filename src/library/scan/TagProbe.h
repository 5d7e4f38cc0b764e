#pragma once
#include "library/scan/FFProbeMetadata.h"
#include "library/scan/TagReader.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>

namespace vireo {

// The name of our own tag probe: a helper program that stays running and answers one file per
// line with the same data the ffprobe reader uses.
inline constexpr const char* kTagProbeHelperName = "vireo-tagprobe";

// Found like every other helper program (next to our executable, never the working directory).
// Empty when it is not installed.
QString locateTagProbeHelper();

// Which programs read tags.
struct ProbeSetup {
    // A probe run once per file like ffprobe (tests, or to force the old way); empty: the helper
    // when it is found, else ffprobe found on the system.
    QString ffprobe;
    // The helper to keep running; empty: locateTagProbeHelper().
    QString helper;
    // Processor time the helper may spend on one file, after which it is stopped.
    int timeLimitMs = kProbeTimeLimitMs;
};

class ProcessWatch; // how long a helper may work on one file (platform/ProcessWatch.h)

// Lets another thread give up the read of one file under way on a reading thread: the helper
// reading it is ended at once, and the read returns like one past the time limit. Thread-safe.
class ReadGiveUp {
public:
    ReadGiveUp() = default;
    ReadGiveUp(const ReadGiveUp&) = delete;
    ReadGiveUp& operator=(const ReadGiveUp&) = delete;

    void giveUp();
    bool isGivenUp() const;

    // The helper reading for this token now (a process descriptor of it, and the socket the read
    // waits on), or none (-1, -1).
    void setReader(int processDescriptor, int socket);

    // The token of the reads made on the calling thread from now on (null: none).
    static void setForThisThread(std::shared_ptr<ReadGiveUp> token);
    static ReadGiveUp* forThisThread();

private:
    mutable std::mutex m_mutex;
    bool m_givenUp = false;
    int m_reader = -1;
    int m_socket = -1;
};

// One running helper. Belongs to one thread; not thread-safe. Our own helper (named
// kTagProbeHelperName) is forked from one loaded template per process; any other program is
// started as it is and speaks the same line protocol.
class TagProbeClient {
public:
    enum class Status {
        Answered,    // the response holds the helper's answer
        Failed,      // the file could not be read, the answer was malformed, or the helper died or passed the limit
        Unavailable, // the helper could not be started
    };
    struct Result {
        Status status = Status::Failed;
        std::optional<FFProbeResponse> response;
    };

    explicit TagProbeClient(QString program, int timeLimitMs = kProbeTimeLimitMs);
    ~TagProbeClient();
    TagProbeClient(const TagProbeClient&) = delete;
    TagProbeClient& operator=(const TagProbeClient&) = delete;

    // Starts the helper when none is running. A helper that dies or passes the limit is stopped,
    // and the next call starts a new one.
    Result probe(const QString& filePath);

    // One request of another kind (MediaReadRequests.h; not artwork, see below) for a file: the
    // answer line; nothing when the helper could not be started (unavailable set), died or passed
    // the limit. Only our own helper answers these.
    std::optional<QByteArray> ask(const QByteArray& kind, const QString& filePath, bool* unavailable = nullptr);
    // The same for a request answered by `lines` lines (all under one time limit). With `artwork`
    // given, the last line is an artwork answer (MediaReadRequests.h): its picture's bytes go
    // there (absent when the file has none), and the line itself stays in the list.
    std::optional<QList<QByteArray>> askLines(const QByteArray& kind, const QString& filePath, int lines,
                                              bool* unavailable = nullptr,
                                              std::optional<QByteArray>* artwork = nullptr);
    // Whether the last request that got no answer passed the time limit (rather than failing).
    bool lastReachedLimit() const { return m_reachedLimit; }
    // Requests sent since this client was made (each is one read of one file).
    int requestCount() const { return m_requests; }

    const QString& program() const { return m_program; }
    int timeLimitMs() const { return m_timeLimitMs; }
    // The running helper's process id; 0 when none runs.
    pid_t processId() const { return m_pid; }

    // The request line for a path: bytes below 0x20, 0x7f and '%' as %XX, then a line break.
    static QByteArray encodeRequest(const QByteArray& path);

private:
    bool start();
    void stop();
    bool sendAll(const QByteArray& bytes, ProcessWatch& watch);
    std::optional<QByteArray> readLine(ProcessWatch& watch);
    bool readArtwork(const QByteArray& answerLine, std::optional<QByteArray>& artwork, ProcessWatch& watch);

    QString m_program;
    int m_timeLimitMs;
    pid_t m_pid = 0;
    int m_processDescriptor = -1; // of m_pid: signals reach it even after the template reaped it
    bool m_forked = false; // a fork of the loaded template (not our child)
    int m_socket = -1;
    QByteArray m_pending;
    bool m_reachedLimit = false;
    int m_requests = 0;
};

// The probe's record for one file: the helper's answer when the helper is available (a file it
// fails on gives the empty record), else one ffprobe run. Reuses one helper per calling thread.
FFProbeMetadata probeFileTags(const QString& filePath, const ProbeSetup& setup = {});

// The in-process reader's record and the embedded artwork, read by our helper (setup.helper
// when it is ours, else the one found beside the executable) under the time limit: a file that
// fails there or passes the limit gives the empty record, no artwork. Read in this process only
// when our helper is not installed.
FFProbeMetadata readMediaMetadataBounded(const QString& filePath, const ProbeSetup& setup = {});
// `answered`, when given, tells whether the file was looked through to the end (by our helper),
// so that an absent picture means the file has none.
std::optional<QByteArray> readEmbeddedArtworkBounded(const QString& filePath, const ProbeSetup& setup = {},
                                                     bool* answered = nullptr);

// What one read of a file gave.
struct FileReading {
    FFProbeMetadata tags;              // the probe's record when it has any value, else the in-process reader's
    std::optional<QByteArray> artwork; // the embedded artwork, when it was asked for and found
    bool artworkAnswered = false;      // the artwork was asked for and looked for to the end
    bool reachedLimit = false;         // the read passed the time limit: nothing of it is kept
};

// Tags (and, when asked, the embedded artwork) of one file in one read: our helper opens the file
// once for all of it. With a stand-in or ffprobe as the probe, or no helper, the same values come
// from separate reads. Blocks; never throws.
FileReading readFileBlocking(const QString& filePath, const ProbeSetup& setup, bool withArtwork);

// The probe's record when it has any value, else the in-process reader's (bounded as above). A
// read that passes the time limit is made once more (a busy machine can hold up an honest read);
// a second one gives the empty record. Blocks; never throws.
FFProbeMetadata readMetadataBlocking(const QString& filePath, const ProbeSetup& setup);

// Requests sent to tag probe helpers by this process so far (each one read of one file), in all
// and for one file.
// Ends the loaded helper templates that start the reading helpers (one is started again by the
// next read); helpers already serving a read go on. For when a scan has read everything.
void releaseTagProbeTemplates();
// How many helper templates run now.
int runningTagProbeTemplates();

int tagProbeRequestCount();
int tagProbeRequestCount(const QString& filePath);

} // namespace vireo
