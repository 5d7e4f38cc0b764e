// vireo-tagprobe: reads one request per line on standard input and answers one line of JSON per
// request on standard output, until standard input ends.
//
// Request: an absolute file path with every byte below 0x20, 0x7f and '%' written as %XX, so a
// path holding a line break stays on its line.
// Answer: {"format":{"duration":..,"tags":{..}},"streams":[{"codec_type":..,"duration":..,"tags":{..}},..]}
// with the same keys and value texts as `ffprobe -print_format json -show_format -show_streams`,
// or {"error":"..."} when the file cannot be read (no "streams": the reader treats it as a failure).
// Requests that begin with a kind (MediaReadRequests.h) are read with the in-process reader
// instead, so a file that would take that reader minutes is bounded by the same limit; the
// "file" kinds answer the probe, the fall-back tags and the artwork of a file opened only once.
// A picture is the first one the probe's open reads (each cover is read once), else the
// in-process reader's.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
}

#include "library/scan/MediaMetadataReader.h"
#include "library/scan/MediaReadRequests.h"
#include "library/scan/TagReader.h"
#include "platform/MappedPages.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// False on a malformed escape or an embedded zero byte (no file name can hold one).
bool decodePath(const char* line, size_t length, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < length; ++i) {
        char c = line[i];
        if (c == '%') {
            if (i + 2 >= length)
                return false;
            const int high = hexValue(line[i + 1]);
            const int low = hexValue(line[i + 2]);
            if (high < 0 || low < 0)
                return false;
            c = char(high * 16 + low);
            i += 2;
        }
        if (c == '\0')
            return false;
        out += c;
    }
    return !out.empty();
}

// Escapes like ffprobe's JSON writer: quote, backslash and control characters; other bytes as they are.
void appendJsonString(std::string& out, const char* text)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        switch (*p) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (*p < 0x20) {
                out += "\\u00";
                out += hex[*p >> 4];
                out += hex[*p & 15];
            } else {
                out += char(*p);
            }
        }
    }
    out += '"';
}

void appendTags(std::string& out, const AVDictionary* tags)
{
    out += "\"tags\":{";
    const AVDictionaryEntry* entry = nullptr;
    bool first = true;
    while ((entry = av_dict_get(tags, "", entry, AV_DICT_IGNORE_SUFFIX))) {
        if (!first)
            out += ',';
        first = false;
        appendJsonString(out, entry->key);
        out += ':';
        appendJsonString(out, entry->value ? entry->value : "");
    }
    out += '}';
}

// A time in seconds printed as ffprobe prints it ("%f").
void appendDuration(std::string& out, int64_t ts, AVRational timeBase)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%f", double(ts) * av_q2d(timeBase));
    out += "\"duration\":";
    appendJsonString(out, buffer);
}

std::string errorAnswer(int error)
{
    char message[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(error, message, sizeof message);
    std::string out = "{\"error\":";
    appendJsonString(out, message);
    out += '}';
    return out;
}

// FFmpeg's reads of a file through a descriptor opened by us (so the other readers of the same
// request share that one open).
int readDescriptor(void* opaque, uint8_t* buffer, int size)
{
    const int fd = *static_cast<int*>(opaque);
    ssize_t n;
    do
        n = ::read(fd, buffer, size_t(size));
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return AVERROR(errno);
    return n == 0 ? AVERROR_EOF : int(n);
}

int64_t seekDescriptor(void* opaque, int64_t offset, int whence)
{
    const int fd = *static_cast<int*>(opaque);
    if (whence == AVSEEK_SIZE) {
        struct stat info;
        return ::fstat(fd, &info) == 0 ? int64_t(info.st_size) : AVERROR(errno);
    }
    const off_t at = ::lseek(fd, off_t(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : int64_t(at);
}

constexpr int kReadBufferBytes = 32768;

// Whether the headers already named every stream's kind and gave each audio stream its length
// (an Xing or VBRI frame, STREAMINFO, the last Ogg page, an MP4 track header, a WAV data size):
// then no packet needs reading or decoding to answer. A stream of no known kind, an audio stream
// of no known length (a plain MP3 is timed by its bit rate) or a container whose streams appear
// only with its packets needs the full look.
bool headersTellEnough(const AVFormatContext* context)
{
    if (context->nb_streams == 0 || (context->ctx_flags & AVFMTCTX_NOHEADER))
        return false;
    bool audio = false;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* stream = context->streams[i];
        const AVMediaType type = stream->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_UNKNOWN)
            return false;
        if (type == AVMEDIA_TYPE_AUDIO) {
            if (stream->duration == AV_NOPTS_VALUE || stream->duration <= 0)
                return false;
            audio = true;
        }
    }
    return audio;
}

// The container's length from its streams' own, as the full look reckons it when it reads no
// start times: the longest stream.
int64_t longestStream(const AVFormatContext* context)
{
    int64_t longest = AV_NOPTS_VALUE;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* stream = context->streams[i];
        if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
            longest = std::max(longest, av_rescale_q(stream->duration, stream->time_base, AV_TIME_BASE_Q));
    }
    return longest;
}

// The full look: packets read, and decoded where the headers left a stream's parameters open.
int findStreamInfo(AVFormatContext* context)
{
    // Decoders opened to learn stream parameters need no threads of their own: the caller
    // already reads several files at once, one helper each.
    const unsigned streamCount = context->nb_streams;
    AVDictionary** streamOptions = static_cast<AVDictionary**>(av_calloc(streamCount ? streamCount : 1, sizeof(AVDictionary*)));
    for (unsigned i = 0; streamOptions && i < streamCount; ++i)
        av_dict_set(&streamOptions[i], "threads", "1", 0);
    const int error = avformat_find_stream_info(context, streamOptions);
    for (unsigned i = 0; streamOptions && i < streamCount; ++i)
        av_dict_free(&streamOptions[i]);
    av_free(streamOptions);
    return error;
}

// FFmpeg tells a file's format by reading it from its start until it is past any ID3v2 tag there,
// running every format's probe over buffers doubling up to a megabyte: a tag holding a cover of
// megabytes costs a megabyte read, copied and probed about ten times over. The same probe run over
// the bytes after the tag, read from there, names the format FFmpeg's own look would (it skips the
// tag too); nothing when there is no tag, the file cannot seek, or the probe names no format (FFmpeg's
// own look then decides). Leaves the reader at the file's start.
const AVInputFormat* formatAfterId3v2(AVIOContext* io, const char* name)
{
    if (!(io->seekable & AVIO_SEEKABLE_NORMAL))
        return nullptr;
    uint8_t header[10];
    const bool tagged = avio_read(io, header, sizeof header) == int(sizeof header) && header[0] == 'I'
        && header[1] == 'D' && header[2] == '3' && header[3] != 0xff && header[4] != 0xff
        && ((header[6] | header[7] | header[8] | header[9]) & 0x80) == 0;
    const AVInputFormat* format = nullptr;
    if (tagged) {
        int64_t tagLength = 10 + ((int64_t(header[6]) << 21) | (header[7] << 14) | (header[8] << 7) | header[9]);
        if (header[5] & 0x10)
            tagLength += 10; // a footer
        constexpr int kFirstProbeBytes = 2048;
        constexpr int kLastProbeBytes = 1 << 20; // FFmpeg's own most
        std::vector<uint8_t> buffer;
        int have = 0;
        if (avio_seek(io, tagLength, SEEK_SET) == tagLength) {
            for (int size = kFirstProbeBytes; size <= kLastProbeBytes && !format; size *= 2) {
                buffer.resize(size_t(size) + AVPROBE_PADDING_SIZE);
                const int got = avio_read(io, buffer.data() + have, size - have);
                if (got <= 0)
                    break; // the end: FFmpeg's own look decides a file this short
                have += got;
                std::fill(buffer.begin() + have, buffer.end(), 0);
                AVProbeData data{};
                data.filename = name;
                data.buf = buffer.data();
                data.buf_size = have;
                int score = size < kLastProbeBytes ? AVPROBE_SCORE_RETRY : 0;
                format = av_probe_input_format2(&data, 1, &score);
            }
        }
    }
    if (avio_seek(io, 0, SEEK_SET) != 0)
        return nullptr;
    return format;
}

// A picture's bytes where a reader left them: the in-process reader's copy, or the probe's own
// packet (shared, so a cover of megabytes is never copied on its way out).
struct Picture {
    QByteArray bytes;
    std::shared_ptr<AVPacket> packet;

    const char* data() const { return packet ? reinterpret_cast<const char*>(packet->data) : bytes.constData(); }
    qint64 size() const { return packet ? packet->size : bytes.size(); }
};

std::optional<Picture> pictureFrom(std::optional<QByteArray> bytes)
{
    if (!bytes)
        return std::nullopt;
    return Picture{std::move(*bytes), nullptr};
}

// The first picture the file holds, as the probe's open read it (a cover stream's one packet);
// nothing when it found none.
std::optional<Picture> attachedPicture(const AVFormatContext* context)
{
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* stream = context->streams[i];
        if (!(stream->disposition & AV_DISPOSITION_ATTACHED_PIC) || stream->attached_pic.size <= 0)
            continue;
        std::shared_ptr<AVPacket> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
        if (!packet || av_packet_ref(packet.get(), &stream->attached_pic) < 0)
            return std::nullopt;
        return Picture{QByteArray(), std::move(packet)};
    }
    return std::nullopt;
}

// The probe's answer for a file opened by the caller (read from its start). With `picture`, also
// the file's first picture as the open read it: a cover is then read once, not again by the
// in-process reader.
std::string probe(const std::string& path, int fd, std::optional<Picture>* picture = nullptr)
{
    AVFormatContext* context = nullptr;
    AVIOContext* io = nullptr;
    int descriptor = fd;
    auto freeIo = [&io] {
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    };
    struct stat info;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kReadBufferBytes));
    context = avformat_alloc_context();
    io = buffer ? avio_alloc_context(buffer, kReadBufferBytes, 0, &descriptor, readDescriptor, nullptr, seekDescriptor)
                : nullptr;
    if (!io || !context) {
        if (!io)
            av_free(buffer);
        freeIo();
        avformat_free_context(context);
        return errorAnswer(AVERROR(ENOMEM));
    }
    // Like FFmpeg's own file reader: only a regular file can seek.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        io->seekable = 0;
    context->pb = io;
    // The name still tells the format by its extension.
    const AVInputFormat* format = formatAfterId3v2(io, path.c_str());
    AVDictionary* options = nullptr;
    av_dict_set(&options, "scan_all_pmts", "1", 0);
    // Only the local file: a crafted playlist inside it must not reach for the network.
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    int error = avformat_open_input(&context, path.c_str(), format, &options);
    av_dict_free(&options);
    if (error < 0) {
        freeIo(); // a failed open has freed the context, not our reader
        return errorAnswer(error);
    }
    int64_t duration = context->duration;
    const bool fromHeaders = headersTellEnough(context);
    if (fromHeaders) {
        if (duration == AV_NOPTS_VALUE)
            duration = longestStream(context);
    } else {
        error = findStreamInfo(context);
        duration = context->duration;
    }
    if (error < 0) {
        avformat_close_input(&context);
        freeIo();
        return errorAnswer(error);
    }
    if (picture)
        *picture = attachedPicture(context);

    std::string out = "{\"streams\":[";
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* stream = context->streams[i];
        if (i > 0)
            out += ',';
        out += '{';
        bool needComma = false;
        if (const char* type = av_get_media_type_string(stream->codecpar->codec_type)) {
            out += "\"codec_type\":";
            appendJsonString(out, type);
            needComma = true;
        }
        // A stream the headers gave no length (a cover) has the container's, as the full look
        // gives it.
        int64_t streamDuration = stream->duration;
        if (fromHeaders && streamDuration == AV_NOPTS_VALUE && duration != AV_NOPTS_VALUE)
            streamDuration = av_rescale_q(duration, AV_TIME_BASE_Q, stream->time_base);
        // ffprobe leaves out a duration of 0 (it prints "N/A", an optional field).
        if (streamDuration != 0 && streamDuration != AV_NOPTS_VALUE) {
            if (needComma)
                out += ',';
            appendDuration(out, streamDuration, stream->time_base);
            needComma = true;
        }
        if (stream->metadata && av_dict_count(stream->metadata) > 0) {
            if (needComma)
                out += ',';
            appendTags(out, stream->metadata);
        }
        out += '}';
    }
    out += "],\"format\":{";
    bool needComma = false;
    if (duration != AV_NOPTS_VALUE) {
        appendDuration(out, duration, AV_TIME_BASE_Q);
        needComma = true;
    }
    if (context->metadata && av_dict_count(context->metadata) > 0) {
        if (needComma)
            out += ',';
        appendTags(out, context->metadata);
    }
    out += "}}";
    avformat_close_input(&context);
    freeIo();
    return out;
}

// One answer: its text, and for an artwork answer with a picture the picture's bytes, written
// after the text and a line break straight from where the reader left them (a cover of megabytes
// is not copied into the text).
struct Answer {
    std::string text;
    std::optional<Picture> picture;
};

void appendArtwork(Answer& answer, std::optional<Picture> picture)
{
    answer.text += vireo::encodeArtworkAnswerLine(picture ? std::optional<qint64>(picture->size()) : std::nullopt)
                       .toStdString();
    answer.picture = std::move(picture);
}

int openForReading(const std::string& path)
{
    int fd;
    do
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

std::string probe(const std::string& path)
{
    const int fd = openForReading(path);
    if (fd < 0)
        return errorAnswer(AVERROR(errno));
    std::string out = probe(path, fd);
    ::close(fd);
    return out;
}

// The in-process reader's picture: for a file where the probe's open found none (a tag it does not
// read, or a picture it cannot name the kind of).
std::optional<Picture> artworkOf(const QString& file, int fd)
{
    return pictureFrom(vireo::artworkFromAsset(vireo::loadMediaAsset(file, vireo::MediaLoad::Artwork, fd)));
}

// A file's picture: the first the probe's open reads, else the in-process reader's.
std::optional<Picture> pictureOf(const std::string& path)
{
    const int fd = openForReading(path);
    if (fd < 0)
        return std::nullopt;
    std::optional<Picture> picture;
    (void)probe(path, fd, &picture);
    if (!picture)
        picture = artworkOf(QFile::decodeName(QByteArray::fromStdString(path)), fd);
    ::close(fd);
    return picture;
}

// A "file" request: the file opened once, its probe answer, the fall-back tags when that answer
// holds no value, and the artwork when asked; one line each.
Answer readFile(const std::string& path, bool withArtwork)
{
    const QString file = QFile::decodeName(QByteArray::fromStdString(path));
    const int fd = openForReading(path);
    Answer answer;
    std::string& out = answer.text;
    if (fd < 0) {
        out = errorAnswer(AVERROR(errno));
        out += '\n';
        out += vireo::encodeMediaTagsAnswer({}).toStdString();
        if (withArtwork) {
            out += '\n';
            appendArtwork(answer, std::nullopt);
        }
        return answer;
    }
    std::optional<Picture> picture;
    out = probe(path, fd, withArtwork ? &picture : nullptr);
    vireo::FFProbeMetadata fallback;
    const std::optional<vireo::FFProbeResponse> response = vireo::decodeFFProbeResponse(QByteArray::fromStdString(out));
    if (!response || !vireo::ffprobeMetadata(*response).hasAnyValue())
        fallback = vireo::mediaMetadataFromAsset(vireo::loadMediaAsset(file, vireo::MediaLoad::Tags, fd));
    out += '\n';
    out += vireo::encodeMediaTagsAnswer(fallback).toStdString();
    if (withArtwork) {
        out += '\n';
        appendArtwork(answer, picture ? std::move(picture) : artworkOf(file, fd));
    }
    ::close(fd);
    return answer;
}

bool hasPrefix(const char* line, size_t length, const char* prefix, size_t& prefixLength)
{
    prefixLength = std::strlen(prefix);
    return length >= prefixLength && std::memcmp(line, prefix, prefixLength) == 0;
}

Answer answerFor(const char* line, size_t length, std::string& path)
{
    size_t skip = 0;
    Answer answer;
    const bool withArtwork = hasPrefix(line, length, vireo::kFileReadWithArtworkRequest, skip);
    if (withArtwork || hasPrefix(line, length, vireo::kFileReadRequest, skip)) {
        if (!decodePath(line + skip, length - skip, path)) {
            answer.text = errorAnswer(AVERROR(EINVAL));
            answer.text += '\n';
            answer.text += vireo::encodeMediaTagsAnswer({}).toStdString();
            if (withArtwork) {
                answer.text += '\n';
                appendArtwork(answer, std::nullopt);
            }
            return answer;
        }
        return readFile(path, withArtwork);
    }
    if (hasPrefix(line, length, vireo::kMediaTagsRequest, skip)) {
        if (!decodePath(line + skip, length - skip, path)) {
            answer.text = errorAnswer(AVERROR(EINVAL));
            return answer;
        }
        const QString file = QFile::decodeName(QByteArray::fromStdString(path));
        answer.text = vireo::encodeMediaTagsAnswer(vireo::readAVFoundationMetadata(file)).toStdString();
        return answer;
    }
    if (hasPrefix(line, length, vireo::kMediaArtworkRequest, skip)) {
        if (!decodePath(line + skip, length - skip, path)) {
            answer.text = errorAnswer(AVERROR(EINVAL));
            return answer;
        }
        appendArtwork(answer, pictureOf(path));
        return answer;
    }
    answer.text = decodePath(line, length, path) ? probe(path) : errorAnswer(AVERROR(EINVAL));
    return answer;
}

// The answer and its closing line break, the picture written from its own buffer.
bool send(const Answer& answer)
{
    auto put = [](const char* data, size_t size) { return std::fwrite(data, 1, size, stdout) == size; };
    bool ok = put(answer.text.data(), answer.text.size());
    if (ok && answer.picture)
        ok = put("\n", 1) && put(answer.picture->data(), size_t(answer.picture->size()));
    return ok && put("\n", 1) && std::fflush(stdout) == 0;
}

// Set while a file is being read: a timer signal that comes after the answer is complete is
// let go.
volatile sig_atomic_t readUnderWay = 0;

// A file passed the time or memory limit: say so (nothing of the answer has been written yet)
// and end; the reader has given up on the file by then.
void endAtTimeLimit()
{
    static const char answer[] = "{\"kind\":\"time-limit\"}\n";
    static_assert(sizeof answer == sizeof vireo::kTimeLimitAnswer + 1);
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, answer, sizeof answer - 1);
    _exit(3);
}

// Address space a read may take on top of what the loaded program holds when it starts
// serving. Tags and a cover of an honest file (a few megabytes, held in a few copies) fit many
// times over; a file that asks for more (gigabytes of zeros, a picture frame of a gigabyte) fails
// to allocate and ends like one past the time limit.
constexpr rlim_t kReadAddressSpaceBytes = rlim_t(192) << 20;

// The address space in use now, from /proc/self/statm (in pages); 0 when unknown.
rlim_t addressSpaceInUse()
{
    FILE* statm = std::fopen("/proc/self/statm", "re");
    if (!statm)
        return 0;
    unsigned long pages = 0;
    const int got = std::fscanf(statm, "%lu", &pages);
    std::fclose(statm);
    return got == 1 ? rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) : 0;
}

void boundAddressSpace()
{
    const rlim_t inUse = addressSpaceInUse();
    rlimit limit{};
    if (inUse == 0 || getrlimit(RLIMIT_AS, &limit) != 0)
        return;
    const rlim_t wanted = inUse + kReadAddressSpaceBytes;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted)
        return;
    limit.rlim_cur = wanted;
    setrlimit(RLIMIT_AS, &limit);
}

// An allocation the bound refused. FFmpeg's own allocations fail softly (its read fails); the
// readers that allocate with new end here.
void onAllocationRefused()
{
    if (readUnderWay)
        endAtTimeLimit();
    _exit(4);
}

void onUncaught()
{
    try {
        if (std::exception_ptr error = std::current_exception())
            std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        onAllocationRefused();
    } catch (...) {
    }
    std::abort();
}

void onProcessorLimit(int)
{
    if (readUnderWay)
        endAtTimeLimit();
}

int64_t processorTimeNs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The processor time at the wall-clock guard's last look, and the least a read must use between
// two looks to count as going on.
int64_t processorTimeAtLastLook = 0;
int64_t stallProgressNs = 0;

// The wall-clock guard: a read that used almost no processor time over a whole period waits on
// something that does not come (a pipe with no writer), and ends like one past the limit.
void onStallLook(int)
{
    if (!readUnderWay)
        return;
    const int64_t now = processorTimeNs();
    if (now - processorTimeAtLastLook < stallProgressNs)
        endAtTimeLimit();
    processorTimeAtLastLook = now;
}

void setTimer(int which, int64_t ms, bool repeat)
{
    itimerval timer{};
    timer.it_value.tv_sec = time_t(ms / 1000);
    timer.it_value.tv_usec = suseconds_t((ms % 1000) * 1000);
    if (repeat)
        timer.it_interval = timer.it_value;
    setitimer(which, &timer, nullptr);
}

// Answers requests on standard input until it ends. With a limit, a file whose read takes more
// of this process's processor time, or makes no progress for a whole stall period, ends the
// process after the time-limit line. Waiting for the request and starting up are not counted.
int serve(long limitMs)
{
    boundAddressSpace();
    std::set_new_handler(onAllocationRefused);
    std::set_terminate(onUncaught);
    if (limitMs > 0) {
        struct sigaction action {};
        action.sa_handler = onProcessorLimit;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGPROF, &action, nullptr);
        action.sa_handler = onStallLook;
        sigaction(SIGALRM, &action, nullptr);
        stallProgressNs = vireo::probeStallProgressNs(int(limitMs));
    }
    char* line = nullptr;
    size_t capacity = 0;
    std::string path;
    for (;;) {
        const ssize_t read = getline(&line, &capacity, stdin);
        if (read < 0)
            break;
        size_t length = size_t(read);
        if (length > 0 && line[length - 1] == '\n')
            --length;
        readUnderWay = 1;
        if (limitMs > 0) {
            processorTimeAtLastLook = processorTimeNs();
            setTimer(ITIMER_PROF, limitMs, false);
            setTimer(ITIMER_REAL, vireo::probeStallPeriodMs(int(limitMs)), true);
        }
        const Answer answer = answerFor(line, length, path);
        readUnderWay = 0;
        if (limitMs > 0) {
            setTimer(ITIMER_PROF, 0, false);
            setTimer(ITIMER_REAL, 0, false);
        }
        if (!send(answer))
            break;
    }
    std::free(line);
    std::fflush(stdout);
    // Nothing to tidy: skipping the exit handlers of the many libraries FFmpeg loads saves most
    // of the cost of ending.
    _exit(0);
}

// Opens the usual audio decoders once so that their shared tables exist before the template
// forks: every copy then starts with them instead of building them again.
void warmDecoders()
{
    const AVCodecID codecs[] = {AV_CODEC_ID_MP3, AV_CODEC_ID_AAC, AV_CODEC_ID_FLAC, AV_CODEC_ID_VORBIS,
                                AV_CODEC_ID_OPUS, AV_CODEC_ID_ALAC, AV_CODEC_ID_PCM_S16LE};
    for (const AVCodecID id : codecs) {
        const AVCodec* codec = avcodec_find_decoder(id);
        if (!codec)
            continue;
        AVCodecContext* context = avcodec_alloc_context3(codec);
        if (!context)
            continue;
        context->sample_rate = 44100;
        av_channel_layout_default(&context->ch_layout, 2);
        AVDictionary* options = nullptr;
        av_dict_set(&options, "threads", "1", 0);
        avcodec_open2(context, codec, &options); // may refuse without headers; the tables are built first
        av_dict_free(&options);
        avcodec_free_context(&context);
    }
}

// Loading FFmpeg's libraries binds every symbol of about 150 of them at once, so the template
// has read tens of megabytes of their symbol tables and start-up code it will not run again.
// Those pages are the files' own, unchanged: the template lets go of them, and each copy maps
// back from the page cache only what reading a file runs. Mappings holding anything written
// (relocated pointers, data) are left as they are.
void releaseLoadedLibraryPages()
{
    // Only this thread runs: nothing writes to a mapping between the look and the release.
    for (const vireo::Mapping& mapping : vireo::ownMappings()) {
        if (mapping.isPrivateFile() && !mapping.written)
            madvise(reinterpret_cast<void*>(mapping.start), mapping.end - mapping.start, MADV_DONTNEED);
    }
}

// "--template": standard input is a control socket. Each request is a time limit in
// milliseconds of processor time per file (a 32-bit integer) with one socket attached; a copy of this process, already
// loaded, serves that socket, and its process id (32-bit) is the reply. Starting a copy this way
// costs a fork instead of loading the FFmpeg libraries again.
int serveTemplate()
{
    std::signal(SIGCHLD, SIG_IGN); // copies are reaped as they end
    warmDecoders();
    releaseLoadedLibraryPages();
    const int control = STDIN_FILENO;
    for (;;) {
        int32_t limitMs = 0;
        iovec data{&limitMs, sizeof limitMs};
        alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))];
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = space;
        message.msg_controllen = sizeof space;
        const ssize_t got = recvmsg(control, &message, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR)
            continue;
        if (got != ssize_t(sizeof limitMs))
            return 0; // the reader ended
        int channel = -1;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
                std::memcpy(&channel, CMSG_DATA(header), sizeof channel);
        }
        int32_t reply = -1;
        if (channel >= 0) {
            const pid_t pid = fork();
            if (pid == 0) {
                std::signal(SIGCHLD, SIG_DFL);
                dup2(channel, STDIN_FILENO); // also closes the control socket in the copy
                dup2(channel, STDOUT_FILENO);
                close(channel);
                return serve(limitMs);
            }
            close(channel);
            reply = pid > 0 ? int32_t(pid) : -1;
        }
        if (send(control, &reply, sizeof reply, MSG_NOSIGNAL) != ssize_t(sizeof reply))
            return 0;
    }
}

} // namespace

int main(int argc, char** argv)
{
    av_log_set_level(AV_LOG_QUIET);
    // A copy reads file after file. The heap keeps a megabyte free for the next file: handing
    // every file's blocks back and touching fresh pages again cost more processor time than
    // the read itself. A large cover's megabytes go back to the system when its file is done.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 20);
    mallopt(M_TOP_PAD, 1 << 20);
    if (argc > 1 && std::strcmp(argv[1], "--template") == 0)
        return serveTemplate();
    return serve(0);
}
