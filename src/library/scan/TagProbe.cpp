#include "TagProbe.h"

#include "library/scan/MediaMetadataReader.h"
#include "library/scan/MediaReadRequests.h"
#include "platform/ProcessRunner.h"
#include "platform/ProcessWatch.h"
#include "platform/ThreadLatency.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace vireo {

namespace {

qint64 nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

enum class Wait { Ready, TimedOut, Failed };

// Waits for events on fd until the deadline.
Wait waitFor(int fd, short events, qint64 deadline)
{
    for (;;) {
        const qint64 left = deadline - nowMs();
        if (left <= 0)
            return Wait::TimedOut;
        pollfd pfd{fd, events, 0};
        const int ready = ::poll(&pfd, 1, int(qMin<qint64>(left, 60000)));
        if (ready > 0)
            return Wait::Ready;
        if (ready < 0 && errno != EINTR)
            return Wait::Failed;
    }
}

// Waits for events on fd while the watched helper goes on; false when it was given up or
// polling failed.
bool waitWatched(int fd, short events, ProcessWatch& watch)
{
    for (;;) {
        switch (waitFor(fd, events, watch.nextLook())) {
        case Wait::Ready:
            return true;
        case Wait::Failed:
            return false;
        case Wait::TimedOut:
            if (!watch.goesOn())
                return false;
        }
    }
}

std::atomic_int requestsSent{0};

// Requests by file, for tests that check how often each file is read. Kept by a digest of the
// path, not the path: a first scan of 10,000 files kept 3.7 MiB of paths for the process's life.
struct RequestsByFile {
    std::mutex mutex;
    QHash<size_t, int> counts;
};

size_t requestKey(const QByteArray& path)
{
    return qHash(path, 0);
}

RequestsByFile& requestsByFile()
{
    static auto* byFile = new RequestsByFile; // lives as long as the process
    return *byFile;
}

// Answers longer than this are not tags of an audio file.
constexpr qsizetype kMaxAnswerBytes = 64 * 1024 * 1024;

// Starts program (with one optional argument) with stdin and stdout on one end of a new socket
// pair, stderr to the null device. The other end and the process id on success.
// The helper gets a session of its own: the kernel shares the processor between sessions first,
// and in the window's session eight busy helpers took most of its share from the window on a busy
// machine. A helper ends when its socket closes, so it needs no signal from the app's session.
bool spawnHelper(const QString& programPath, const char* argument, pid_t& pid, int& socket)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

    const QByteArray program = QFile::encodeName(programPath);
    char* argv[] = {const_cast<char*>(program.constData()), const_cast<char*>(argument), nullptr};
    const int error = ::posix_spawn(&pid, program.constData(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    if (error != 0) {
        ::close(fds[0]);
        return false;
    }
    // Before it has loaded much: the copies a template forks, and their threads, inherit it.
    lowerHelperProcess(pid);
    socket = fds[0];
    return true;
}

// One loaded copy of our helper per program for the whole process ("--template"); reading
// threads get their helpers as forks of it, which skips loading the FFmpeg libraries again.
class TemplateHelpers {
public:
    static TemplateHelpers& instance()
    {
        static auto* helpers = new TemplateHelpers; // lives as long as the process
        return *helpers;
    }

    // A socket served by a new copy, and the copy's process id; nothing when no template runs.
    std::optional<std::pair<int, pid_t>> launch(const QString& program, int limitMs)
    {
        std::lock_guard lock(m_mutex);
        Template& t = m_templates[program];
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (t.pid <= 0 && !spawnHelper(program, "--template", t.pid, t.control)) {
                t.pid = 0;
                return std::nullopt;
            }
            if (const auto launched = ask(t, limitMs))
                return launched;
            stop(t); // ended or confused: start it again once
        }
        return std::nullopt;
    }

    void releaseAll()
    {
        std::lock_guard lock(m_mutex);
        for (auto& [program, t] : m_templates)
            stop(t);
        m_templates.clear();
    }

    int running()
    {
        std::lock_guard lock(m_mutex);
        return int(std::count_if(m_templates.cbegin(), m_templates.cend(), [](const auto& e) { return e.second.pid > 0; }));
    }

private:
    struct Template {
        pid_t pid = 0;
        int control = -1;
    };

    static std::optional<std::pair<int, pid_t>> ask(Template& t, int limitMs)
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return std::nullopt;
        qint32 limit = limitMs;
        iovec data{&limit, sizeof limit};
        alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = space;
        message.msg_controllen = sizeof space;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fds[1], sizeof(int));
        const ssize_t sent = ::sendmsg(t.control, &message, MSG_NOSIGNAL);
        ::close(fds[1]);
        qint32 reply = -1;
        qsizetype got = 0;
        // The template's start-up (loading the libraries, on a busy machine slow) is waited for
        // while it goes on, outside any file's limit.
        ProcessWatch watch(t.pid, 0, probeStallPeriodMs(limitMs));
        while (sent == ssize_t(sizeof limit) && got < qsizetype(sizeof reply) && waitWatched(t.control, POLLIN, watch)) {
            const ssize_t n = ::recv(t.control, reinterpret_cast<char*>(&reply) + got, sizeof reply - size_t(got), MSG_DONTWAIT);
            if (n > 0)
                got += n;
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                break;
        }
        if (got != qsizetype(sizeof reply) || reply <= 0) {
            ::close(fds[0]);
            return std::nullopt;
        }
        return std::make_pair(fds[0], pid_t(reply));
    }

    static void stop(Template& t)
    {
        if (t.control >= 0)
            ::close(t.control);
        if (t.pid > 0) {
            ::kill(t.pid, SIGKILL);
            while (::waitpid(t.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        t = Template{};
    }

    std::mutex m_mutex;
    std::map<QString, Template> m_templates;
};

} // namespace

// The copies a template started are processes of their own: ending it ends none of them.
void releaseTagProbeTemplates()
{
    TemplateHelpers::instance().releaseAll();
}

int runningTagProbeTemplates()
{
    return TemplateHelpers::instance().running();
}

namespace {

// A process descriptor of pid, or -1 (kernels before 5.3).
int openProcessDescriptor(pid_t pid)
{
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

void killThroughDescriptor(int processDescriptor)
{
    ::syscall(SYS_pidfd_send_signal, processDescriptor, SIGKILL, nullptr, 0);
}

thread_local std::shared_ptr<ReadGiveUp> threadGiveUp;

} // namespace

// Ends the helper, and wakes the read waiting on its socket even when something else (a child of
// a stand-in) still holds the helper's end open.
static void endReader(int processDescriptor, int socket)
{
    if (processDescriptor >= 0)
        killThroughDescriptor(processDescriptor);
    if (socket >= 0)
        ::shutdown(socket, SHUT_RDWR);
}

void ReadGiveUp::giveUp()
{
    std::lock_guard lock(m_mutex);
    m_givenUp = true;
    endReader(m_reader, m_socket);
}

bool ReadGiveUp::isGivenUp() const
{
    std::lock_guard lock(m_mutex);
    return m_givenUp;
}

void ReadGiveUp::setReader(int processDescriptor, int socket)
{
    std::lock_guard lock(m_mutex);
    m_reader = processDescriptor;
    m_socket = socket;
    if (m_givenUp)
        endReader(m_reader, m_socket);
}

void ReadGiveUp::setForThisThread(std::shared_ptr<ReadGiveUp> token)
{
    threadGiveUp = std::move(token);
}

ReadGiveUp* ReadGiveUp::forThisThread()
{
    return threadGiveUp.get();
}

QString locateTagProbeHelper()
{
    return findProgram(QString::fromLatin1(kTagProbeHelperName));
}

TagProbeClient::TagProbeClient(QString program, int timeLimitMs)
    : m_program(std::move(program)), m_timeLimitMs(timeLimitMs)
{
}

TagProbeClient::~TagProbeClient()
{
    stop();
}

QByteArray TagProbeClient::encodeRequest(const QByteArray& path)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray line;
    line.reserve(path.size() + 1);
    for (const char c : path) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || byte == '%') {
            line += '%';
            line += hex[byte >> 4];
            line += hex[byte & 15];
        } else {
            line += c;
        }
    }
    line += '\n';
    return line;
}

bool TagProbeClient::start()
{
    if (m_program.isEmpty())
        return false;
    m_pending.clear();
    // Our own helper is forked from its loaded template; any other program is started as it is.
    if (QFileInfo(m_program).fileName() == QLatin1String(kTagProbeHelperName)) {
        if (const auto launched = TemplateHelpers::instance().launch(m_program, m_timeLimitMs)) {
            m_socket = launched->first;
            m_pid = launched->second;
            m_forked = true;
            // It waits for its first request, so it is still there to be named.
            m_processDescriptor = openProcessDescriptor(m_pid);
            return true;
        }
    }
    m_forked = false;
    if (!spawnHelper(m_program, nullptr, m_pid, m_socket)) {
        m_pid = 0;
        m_socket = -1;
        return false;
    }
    m_processDescriptor = openProcessDescriptor(m_pid);
    return true;
}

void TagProbeClient::stop()
{
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
    // A fork of the template is not our child, and one stuck on a file would notice the closed
    // socket only when its own limit stops it: it is ended through its process descriptor,
    // which cannot name another process once it has been reaped.
    if (m_pid > 0 && !m_forked) {
        ::kill(m_pid, SIGKILL);
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    } else if (m_processDescriptor >= 0) {
        killThroughDescriptor(m_processDescriptor);
    }
    if (m_processDescriptor >= 0) {
        ::close(m_processDescriptor);
        m_processDescriptor = -1;
    }
    m_pid = 0;
    m_forked = false;
    m_pending.clear();
}

bool TagProbeClient::sendAll(const QByteArray& bytes, ProcessWatch& watch)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(m_socket, bytes.constData() + sent, size_t(bytes.size() - sent),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitWatched(m_socket, POLLOUT, watch))
            continue;
        return false;
    }
    return true;
}

std::optional<QByteArray> TagProbeClient::readLine(ProcessWatch& watch)
{
    for (;;) {
        const qsizetype newline = m_pending.indexOf('\n');
        if (newline >= 0) {
            QByteArray line = m_pending.left(newline);
            m_pending.remove(0, newline + 1);
            return line;
        }
        if (m_pending.size() > kMaxAnswerBytes || !waitWatched(m_socket, POLLIN, watch))
            return std::nullopt;
        char buffer[16384];
        const ssize_t n = ::recv(m_socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            m_pending.append(buffer, n);
        else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            return std::nullopt; // the helper is gone
    }
}

// The picture an artwork answer line announces: exactly its bytes, then the closing line break.
bool TagProbeClient::readArtwork(const QByteArray& answerLine, std::optional<QByteArray>& artwork, ProcessWatch& watch)
{
    artwork.reset();
    const std::optional<ArtworkAnswer> answer = decodeArtworkAnswer(answerLine);
    if (!answer || (answer->byteCount && *answer->byteCount > kMaxAnswerBytes))
        return false;
    if (!answer->byteCount)
        return true;
    const qsizetype size = qsizetype(*answer->byteCount) + 1; // with the line break
    QByteArray bytes(size, Qt::Uninitialized);
    qsizetype got = qMin(size, m_pending.size());
    std::memcpy(bytes.data(), m_pending.constData(), size_t(got));
    m_pending.remove(0, got);
    // The rest straight into the picture's own buffer.
    while (got < size) {
        if (!waitWatched(m_socket, POLLIN, watch))
            return false;
        const ssize_t n = ::recv(m_socket, bytes.data() + got, size_t(size - got), MSG_DONTWAIT);
        if (n > 0)
            got += n;
        else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            return false; // the helper is gone
    }
    if (bytes.back() != '\n')
        return false;
    bytes.chop(1);
    artwork = std::move(bytes);
    return true;
}

std::optional<QByteArray> TagProbeClient::ask(const QByteArray& kind, const QString& filePath, bool* unavailable)
{
    std::optional<QList<QByteArray>> lines = askLines(kind, filePath, 1, unavailable);
    if (!lines)
        return std::nullopt;
    return lines->front();
}

std::optional<QList<QByteArray>> TagProbeClient::askLines(const QByteArray& kind, const QString& filePath, int lines,
                                                          bool* unavailable, std::optional<QByteArray>* artwork)
{
    if (unavailable)
        *unavailable = false;
    m_reachedLimit = false;
    ReadGiveUp* const giveUp = ReadGiveUp::forThisThread();
    if (giveUp && giveUp->isGivenUp()) {
        m_reachedLimit = true;
        return std::nullopt;
    }
    // An idle helper says nothing: anything readable means it ended (or misbehaved) between
    // files, so it is replaced before this file is sent.
    if (m_pid > 0) {
        pollfd pfd{m_socket, POLLIN, 0};
        if (::poll(&pfd, 1, 0) != 0)
            stop();
    }
    if (m_pid <= 0 && !start()) {
        if (unavailable)
            *unavailable = true;
        return std::nullopt;
    }
    // An absolute path, so a file name can never read as an option or a protocol.
    const QByteArray path = QFile::encodeName(QFileInfo(filePath).absoluteFilePath());
    // Our own helper keeps its limit itself and says when a file passed it; the watch gives up a
    // helper that cannot (another program, or one stuck where no signal reaches it).
    ProcessWatch watch(m_pid, m_timeLimitMs, probeStallPeriodMs(m_timeLimitMs));
    ++m_requests;
    ++requestsSent;
    {
        RequestsByFile& byFile = requestsByFile();
        std::lock_guard lock(byFile.mutex);
        ++byFile.counts[requestKey(path)];
    }
    std::optional<QList<QByteArray>> answer;
    if (giveUp)
        giveUp->setReader(m_processDescriptor, m_socket);
    if (sendAll(kind + encodeRequest(path), watch)) {
        answer.emplace();
        while (answer->size() < lines) {
            std::optional<QByteArray> line = readLine(watch);
            if (!line || *line == kTimeLimitAnswer) {
                m_reachedLimit = (line && *line == kTimeLimitAnswer) || watch.gaveUp();
                answer.reset();
                break;
            }
            answer->append(std::move(*line));
        }
        if (answer && artwork && !readArtwork(answer->back(), *artwork, watch)) {
            m_reachedLimit = watch.gaveUp();
            answer.reset();
        }
    } else {
        m_reachedLimit = watch.gaveUp();
    }
    if (giveUp) {
        giveUp->setReader(-1, -1);
        if (giveUp->isGivenUp()) {
            m_reachedLimit = true;
            answer.reset();
        }
    }
    if (!answer)
        stop(); // died, hung, passed the limit or given up: the next file gets a new helper
    return answer;
}

TagProbeClient::Result TagProbeClient::probe(const QString& filePath)
{
    Result result;
    bool unavailable = false;
    const std::optional<QByteArray> answer = ask({}, filePath, &unavailable);
    if (!answer) {
        if (unavailable)
            result.status = Status::Unavailable;
        return result;
    }
    result.response = decodeFFProbeResponse(*answer);
    if (result.response)
        result.status = Status::Answered;
    return result;
}

namespace {

// One helper per reading thread, kept until the thread ends or another helper is asked for; the
// media reads share it when they go to the same program.
struct ThreadHelpers {
    std::unique_ptr<TagProbeClient> probe;
    std::unique_ptr<TagProbeClient> media;
    bool searched = false;
    QString foundProgram;

    const QString& foundHelper()
    {
        if (!searched) {
            foundProgram = locateTagProbeHelper();
            searched = true;
        }
        return foundProgram;
    }

    TagProbeClient& clientFor(std::unique_ptr<TagProbeClient>& slot, std::unique_ptr<TagProbeClient>& other,
                              const QString& program, int limitMs)
    {
        auto fits = [&](const std::unique_ptr<TagProbeClient>& c) {
            return c && c->program() == program && c->timeLimitMs() == limitMs;
        };
        if (fits(slot))
            return *slot;
        if (fits(other))
            return *other;
        slot = std::make_unique<TagProbeClient>(program, limitMs);
        return *slot;
    }
};

ThreadHelpers& threadHelpers()
{
    thread_local ThreadHelpers helpers;
    return helpers;
}

// Our own helper for the media reads: stand-ins given for the probe do not speak them.
QString mediaReaderProgram(const ProbeSetup& setup)
{
    if (!setup.helper.isEmpty() && QFileInfo(setup.helper).fileName() == QLatin1String(kTagProbeHelperName))
        return setup.helper;
    return threadHelpers().foundHelper();
}

// The helper's answer to a media request; nothing when no helper of ours is installed. With
// `artwork` given, the answer is an artwork answer and its picture goes there.
std::optional<std::optional<QByteArray>> askMediaReader(const QByteArray& kind, const QString& filePath,
                                                        const ProbeSetup& setup,
                                                        std::optional<QByteArray>* artwork = nullptr)
{
    const QString program = mediaReaderProgram(setup);
    if (program.isEmpty())
        return std::nullopt;
    ThreadHelpers& helpers = threadHelpers();
    bool unavailable = false;
    std::optional<QList<QByteArray>> answer = helpers.clientFor(helpers.media, helpers.probe, program, setup.timeLimitMs)
                                                  .askLines(kind, filePath, 1, &unavailable, artwork);
    if (unavailable)
        return std::nullopt;
    if (!answer)
        return std::optional<QByteArray>();
    return std::optional<QByteArray>(answer->front());
}

} // namespace

FFProbeMetadata readMediaMetadataBounded(const QString& filePath, const ProbeSetup& setup)
{
    const auto answer = askMediaReader(kMediaTagsRequest, filePath, setup);
    if (!answer)
        return readAVFoundationMetadata(filePath);
    if (!*answer)
        return {};
    return decodeMediaTagsAnswer(**answer).value_or(FFProbeMetadata{});
}

std::optional<QByteArray> readEmbeddedArtworkBounded(const QString& filePath, const ProbeSetup& setup, bool* answered)
{
    if (answered)
        *answered = false;
    std::optional<QByteArray> artwork;
    const auto answer = askMediaReader(kMediaArtworkRequest, filePath, setup, &artwork);
    if (!answer)
        return artworkFromAsset(loadMediaAsset(filePath, MediaLoad::Artwork));
    if (answered)
        *answered = answer->has_value();
    return artwork; // absent also when the read failed or passed the limit
}

FFProbeMetadata probeFileTags(const QString& filePath, const ProbeSetup& setup)
{
    if (!setup.ffprobe.isEmpty())
        return runFFProbe(filePath, setup.ffprobe);

    ThreadHelpers& helpers = threadHelpers();
    QString program = setup.helper;
    if (program.isEmpty())
        program = helpers.foundHelper();
    if (!program.isEmpty()) {
        TagProbeClient& client = helpers.clientFor(helpers.probe, helpers.media, program, setup.timeLimitMs);
        const TagProbeClient::Result result = client.probe(filePath);
        if (result.status == TagProbeClient::Status::Answered)
            return ffprobeMetadata(*result.response);
        if (result.status == TagProbeClient::Status::Failed)
            return {};
    }
    // No helper: one ffprobe for this file.
    return runFFProbe(filePath);
}

namespace {

bool isOurHelper(const QString& program)
{
    return !program.isEmpty() && QFileInfo(program).fileName() == QLatin1String(kTagProbeHelperName);
}

// The read through one request to our helper; nothing when our helper is not the probe or cannot
// be started.
std::optional<FileReading> readThroughOurHelper(const QString& filePath, const ProbeSetup& setup, bool withArtwork)
{
    if (!setup.ffprobe.isEmpty())
        return std::nullopt;
    ThreadHelpers& helpers = threadHelpers();
    const QString program = setup.helper.isEmpty() ? helpers.foundHelper() : setup.helper;
    if (!isOurHelper(program))
        return std::nullopt;
    TagProbeClient& client = helpers.clientFor(helpers.probe, helpers.media, program, setup.timeLimitMs);
    bool unavailable = false;
    const QByteArray kind = withArtwork ? kFileReadWithArtworkRequest : kFileReadRequest;
    std::optional<QByteArray> artwork;
    const std::optional<QList<QByteArray>> lines =
        client.askLines(kind, filePath, withArtwork ? 3 : 2, &unavailable, withArtwork ? &artwork : nullptr);
    if (unavailable)
        return std::nullopt;
    FileReading reading;
    if (!lines) {
        reading.reachedLimit = client.lastReachedLimit();
        if (!reading.reachedLimit) {
            // The helper died on the file: the in-process reader alone may still read it.
            reading.tags = readMediaMetadataBounded(filePath, setup);
            if (withArtwork)
                reading.artwork = readEmbeddedArtworkBounded(filePath, setup, &reading.artworkAnswered);
        }
        return reading;
    }
    if (const std::optional<FFProbeResponse> response = decodeFFProbeResponse(lines->at(0)))
        reading.tags = ffprobeMetadata(*response);
    if (!reading.tags.hasAnyValue())
        reading.tags = decodeMediaTagsAnswer(lines->at(1)).value_or(FFProbeMetadata{});
    reading.artwork = std::move(artwork);
    reading.artworkAnswered = withArtwork;
    return reading;
}

} // namespace

FileReading readFileBlocking(const QString& filePath, const ProbeSetup& setup, bool withArtwork)
{
    if (std::optional<FileReading> reading = readThroughOurHelper(filePath, setup, withArtwork))
        return std::move(*reading);
    // Separate reads: a stand-in or ffprobe as the probe, or no helper of ours.
    FileReading reading;
    if (!setup.ffprobe.isEmpty()) {
        reading.tags = runFFProbe(filePath, setup.ffprobe, &reading.reachedLimit);
    } else {
        ThreadHelpers& helpers = threadHelpers();
        const QString program = setup.helper.isEmpty() ? helpers.foundHelper() : setup.helper;
        bool probed = false;
        if (!program.isEmpty()) {
            TagProbeClient& client = helpers.clientFor(helpers.probe, helpers.media, program, setup.timeLimitMs);
            const TagProbeClient::Result result = client.probe(filePath);
            if (result.status == TagProbeClient::Status::Answered)
                reading.tags = ffprobeMetadata(*result.response);
            reading.reachedLimit = result.status == TagProbeClient::Status::Failed && client.lastReachedLimit();
            probed = result.status != TagProbeClient::Status::Unavailable;
        }
        if (!probed)
            reading.tags = runFFProbe(filePath, {}, &reading.reachedLimit);
    }
    if (reading.reachedLimit) {
        reading.tags = {};
        return reading;
    }
    if (!reading.tags.hasAnyValue())
        reading.tags = readMediaMetadataBounded(filePath, setup);
    if (withArtwork)
        reading.artwork = readEmbeddedArtworkBounded(filePath, setup, &reading.artworkAnswered);
    return reading;
}

FFProbeMetadata readMetadataBlocking(const QString& filePath, const ProbeSetup& setup)
{
    FileReading reading = readFileBlocking(filePath, setup, false);
    if (reading.reachedLimit)
        reading = readFileBlocking(filePath, setup, false);
    return reading.tags;
}

int tagProbeRequestCount()
{
    return requestsSent.load();
}

int tagProbeRequestCount(const QString& filePath)
{
    RequestsByFile& byFile = requestsByFile();
    std::lock_guard lock(byFile.mutex);
    return byFile.counts.value(requestKey(QFile::encodeName(QFileInfo(filePath).absoluteFilePath())));
}

} // namespace vireo
