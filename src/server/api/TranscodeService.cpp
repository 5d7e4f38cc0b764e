/*
 * Turns audio files into cached copies by running external encoders, with one shared encode for
 * requests that need the same output. A request enters at transcodeTrack, which names the output
 * after the source's version and joins or creates a Job; runJob then reuses a checked cache file,
 * or encodes to a partial file, validates it and renames it into place. The work is done in
 * coroutines without locks, so the queue, the running count and the maps of jobs and checked files
 * may change across a co_await. A place taken with takeEncodePlace must go back through
 * leaveEncodePlace, because stopAll waits for the count to reach zero.
 */
#include "TranscodeService.h"

#include "server/HttpTypes.h"
#include "server/api/StreamingHelpers.h"

#include "platform/AppPaths.h"
#include "platform/Logging.h"
#include "platform/ProcessRunner.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>
#include <QUuid>

#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace vireo {

namespace {

// Strict decoding: a malformed sequence gives none instead of replacement characters, so callers
// can fall back to a fixed message or treat the output as unusable.
std::optional<QString> decodeUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    // The conversion happens on assignment to a QString, so hasError below has something to
    // report. With `auto` here the decoder would not have run yet.
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// The text after the last dot of the file name, lower-cased: "a.b.FLAC" gives "flac". A name whose
// only dot comes first, such as ".flac", counts as having no extension, and so does a name without
// a dot.
QString lowerExtension(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.mid(dot + 1).toLower() : QString();
}

// Makes ffprobe print the bare codec name of the first audio stream, with no key and no section
// wrappers, so probeAudioCodec only has to trim the output.
QStringList codecProbeArguments(const QString& path)
{
    return {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"), QStringLiteral("a:0"),
            QStringLiteral("-show_entries"), QStringLiteral("stream=codec_name"), QStringLiteral("-of"),
            QStringLiteral("default=nokey=1:noprint_wrappers=1"), path};
}

QString noSuchFile(const QString& path)
{
    return QStringLiteral("The file \u201c%1\u201d couldn\u2019t be opened because there is no such file.")
        .arg(QFileInfo(path).fileName());
}

// key=value lines of ffprobe's default writer.
QHash<QString, QString> keyValues(const QByteArray& output)
{
    QHash<QString, QString> values;
    const QString text = QString::fromUtf8(output);
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // The first value of a key wins, and a line with nothing before its "=" is skipped. Only
        // the first "=" splits the line, so a value may contain more of them.
        if (eq > 0 && !values.contains(line.left(eq).trimmed()))
            values.insert(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
    }
    return values;
}

} // namespace

// One encode (or cache check) of one key; every request for the key awaits `finished`.
class TranscodeService::Job : public QObject {
    Q_OBJECT
public:
    // The output's file name, which includes the source version, and the index into m_jobs.
    // Requests for two versions of one path therefore get separate jobs.
    QString key;
    // Set before `finished` is emitted. A request checks it first, since waiting for a signal that
    // has already been sent would never end.
    bool done = false;
    TranscodeResult result;
    std::exception_ptr error;
    // One per request awaiting it: whether that request is still wanted (unset: always).
    QList<std::function<bool()>> wantedBy;
    bool told = false;       // `turn` was sent: it may encode when it has a place, else it was given up
    // Set by whoever grants the place, and cleared by runJob just before it gives the place back,
    // so the place is returned once.
    bool hasPlace = false;
    QPointer<QProcess> encoder;   // while one runs for it
    bool givenUp = false;         // its encoder was stopped: nobody wants the output

    // One request that is still interested keeps the job alive, and an unset function counts as
    // interested. An empty list gives false, so a job needs its first entry before it can be
    // queued.
    bool isWanted() const
    {
        return std::any_of(wantedBy.cbegin(), wantedBy.cend(), [](const std::function<bool()>& wanted) {
            return !wanted || wanted();
        });
    }
signals:
    void finished();
    void turn();
};

namespace {
// How often waiting encodes are checked for requests that have gone.
constexpr int kQueueSweepMs = 1000;
// How long stopping waits for the programs it stopped to be reaped.
constexpr int kStopWaitMs = 10000;
} // namespace

// Keeps the first audio stream only, mixed to two channels, and drops video, subtitles and data.
// "-y" lets a second attempt overwrite what a failed one left at the same output path.
QStringList ffmpegArguments(const QString& input, const QString& output, const QString& format,
                            const QString& bitrate, const QString& mp3Encoder)
{
    QStringList args{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                     QStringLiteral("-y"), QStringLiteral("-i"), input, QStringLiteral("-map"), QStringLiteral("0:a:0"),
                     QStringLiteral("-vn"), QStringLiteral("-sn"), QStringLiteral("-dn"), QStringLiteral("-ac"),
                     QStringLiteral("2")};
    if (format == QLatin1String("m4a")) {
        // "+faststart" moves the MP4 index to the front of the file, so a player can begin before
        // it has received the end.
        args << QStringLiteral("-c:a") << QStringLiteral("aac") << QStringLiteral("-b:a") << bitrate
             << QStringLiteral("-movflags") << QStringLiteral("+faststart") << QStringLiteral("-f")
             << QStringLiteral("mp4") << output;
    } else if (format == QLatin1String("mp3")) {
        args << QStringLiteral("-ar") << QStringLiteral("44100") << QStringLiteral("-c:a") << mp3Encoder
             << QStringLiteral("-b:a") << bitrate << QStringLiteral("-id3v2_version") << QStringLiteral("3")
             << QStringLiteral("-write_xing") << QStringLiteral("0") << QStringLiteral("-f") << QStringLiteral("mp3")
             << output;
    } else {
        // No "-f" here: ffmpeg picks the container from the output's extension, which is why
        // partial files must keep the format as their last suffix.
        args << QStringLiteral("-c:a") << QStringLiteral("aac") << QStringLiteral("-b:a") << bitrate << output;
    }
    return args;
}

// Turns a bitrate text into the plain number afconvert takes, with a floor of 64000. "224k" gives
// 224000, "32k" is raised to 64000 and "96000" stays as it is; empty or unreadable text gives
// 160000.
qint64 afconvertBitsPerSecond(const QString& bitrate)
{
    const QString t = bitrate.trimmed().toLower();
    if (t.endsWith(QLatin1Char('k'))) {
        if (const auto n = parseStrictInteger(t.chopped(1)))
            return std::max<qint64>(*n * 1000, 64000);
        return 160000;
    }
    if (t.isEmpty())
        return 160000;
    if (const auto n = parseStrictInteger(t))
        return std::max<qint64>(*n, 64000);
    return 160000;
}

// The parameters are taken by value because the coroutine keeps using them after its caller's own
// arguments may be gone. A program passes if its run ends well within ten seconds.
QCoro::Task<bool> runToolCheck(QString executable, QStringList arguments)
{
    // Output is read and dropped (the runner drains both pipes while the program runs).
    ProcessOptions options;
    options.timeoutMs = 10000;
    const ProcessResult result = co_await runProcess(executable, arguments, options);
    co_return result.ok();
}

// Returns normally only when the program succeeded, and throws otherwise. Its caller, encode,
// treats every such exception alike and goes on to ffmpeg, so the messages made here don't reach a
// request.
QCoro::Task<void> transcodeWithAfconvert(QString input, QString output, QString bitrate, QString executable,
                                         QList<int> descriptors)
{
    QStringList args{QStringLiteral("-f"), QStringLiteral("m4af"), QStringLiteral("-d"), QStringLiteral("aac"),
                     QStringLiteral("-b"), QString::number(afconvertBitsPerSecond(bitrate)), input, output};
    ProcessOptions options;
    options.timeoutMs = 30 * 60 * 1000;
    options.inheritedDescriptors = descriptors;
    const ProcessResult result = co_await runProcess(executable, args, options);
    if (!result.started)
        throw VireoError(QStringLiteral("The program \u201c%1\u201d could not be started.").arg(executable));
    if (result.ok())
        co_return;
    const QString detail = decodeUtf8(result.standardError).value_or(QStringLiteral("afconvert failed"));
    throw TranscodeError(result.exitCode, QStringLiteral("Transcode failed: ") + detail);
}

TranscodeTools TranscodeTools::standard()
{
    TranscodeTools tools;
    tools.ffmpegCandidates = programCandidates(QStringLiteral("ffmpeg"));
    tools.ffprobeCandidates = programCandidates(QStringLiteral("ffprobe"));
    return tools;
}

TranscodeService::TranscodeService(QString cacheRoot, TranscodeTools tools, QObject* parent)
    : QObject(parent), m_cacheRoot(std::move(cacheRoot)), m_tools(std::move(tools)), m_queueSweep(new QTimer(this))
{
    // The timer is only set up here. takeEncodePlace starts it, and sweep stops it again when
    // nothing is queued or running.
    m_queueSweep->setInterval(kQueueSweepMs);
    connect(m_queueSweep, &QTimer::timeout, this, &TranscodeService::sweep);
    AppPaths::createPrivateDir(m_cacheRoot);
    // Encodes cut off by a crash leave their temporary files behind; they are never used.
    const QDateTime stale = QDateTime::currentDateTimeUtc().addSecs(-3600);
    for (const QString& format : {QStringLiteral("aac"), QStringLiteral("mp3"), QStringLiteral("m4a")}) {
        QDir folder(m_cacheRoot + QLatin1Char('/') + format);
        const QFileInfoList partials = folder.entryInfoList({QStringLiteral("*.partial-*")}, QDir::Files);
        for (const QFileInfo& partial : partials) {
            // A partial file changed within the last hour stays, as an encode may still be writing
            // it: one last touched 59 minutes ago is kept, one from 61 minutes ago is removed.
            if (partial.lastModified() < stale)
                QFile::remove(partial.absoluteFilePath());
        }
    }
}

TranscodeService::~TranscodeService()
{
    stopAll();
}

// Also run by the destructor, so a second call has to return at once. It blocks its caller in a
// nested event loop, in which the suspended coroutines resume and unwind while this object still
// exists.
void TranscodeService::stopAll()
{
    if (m_stopping)
        return;
    // Must be set before the queue is emptied: it makes admitWaitingEncodes turn every waiting job
    // away instead of handing out places, and makes later takeEncodePlace calls throw.
    m_stopping = true;
    m_queueSweep->stop();
    admitWaitingEncodes();
    // Each program ends now, not when it would have: the requests awaiting them fail, and the
    // encodes' partial files go (runJob removes them as its encoder fails). They are reaped
    // through the event loop as usual and waited for here, until every place is given back (one
    // starting meanwhile is stopped as it starts): nothing resumes once this is gone.
    for (QProcess* child : std::as_const(m_children))
        child->kill();
    // Zero means no place is held, so there is nothing to wait for. Otherwise the last
    // leaveEncodePlace ends the loop through m_whenStopped, or the timer does after kStopWaitMs.
    if (m_encodesRunning > 0) {
        QEventLoop stopped;
        QTimer::singleShot(kStopWaitMs, &stopped, &QEventLoop::quit);
        m_whenStopped = [&stopped] { stopped.quit(); };
        stopped.exec();
        // The callback refers to the local event loop, so it must not outlive this block.
        m_whenStopped = nullptr;
    }
    // runJob takes its path out of m_partials when its encode ends, so what is left here belongs
    // to encodes that had not unwound when the wait ran out.
    for (const QString& partial : std::as_const(m_partials))
        QFile::remove(partial);
}

// Polls, because a request that goes away sends no signal: its `wanted` function merely starts to
// return false.
void TranscodeService::sweep()
{
    admitWaitingEncodes();
    // An encode nobody waits for any more is stopped: its output would only fill the cache.
    for (const std::shared_ptr<Job>& job : std::as_const(m_jobs)) {
        // `encoder` is set only while an ffmpeg encode runs, so a job that is checking a cached
        // file is left to finish. Setting givenUp first tells encode not to retry and runJob which
        // error to report.
        if (job->encoder && !job->givenUp && !job->isWanted()) {
            job->givenUp = true;
            job->encoder->kill();
        }
    }
    if (m_encodeQueue.empty() && m_encodesRunning == 0)
        m_queueSweep->stop();
}

// Runs one program within the limit on simultaneous work and registers it so that stopAll can kill
// it. A caller already holding a place must pass holdsPlace: with a limit of 1 it would otherwise
// wait for a second place that only it could free.
QCoro::Task<ProcessResult> TranscodeService::runChild(QString program, QStringList arguments, ProcessOptions options,
                                                      Job* encodeOf, bool holdsPlace)
{
    // Every program counts against the bound, the probes too; one run for a job that holds a
    // place already uses that place.
    std::shared_ptr<Job> probe;
    if (!holdsPlace) {
        probe = std::make_shared<Job>();
        // An unset function means always wanted, so a probe waiting in the queue is turned away
        // only when the service stops.
        probe->wantedBy.append(nullptr);
        co_await takeEncodePlace(probe);
    }
    QPointer<TranscodeService> self(this);
    options.onStarted = [this, encodeOf](QProcess* child) {
        // stopAll may have gone through m_children while this program was still starting, so it is
        // killed here instead.
        if (m_stopping)
            child->kill();
        m_children.insert(child);
        // The pointer serves only as a key for the removal, because the process is already being
        // destroyed at that point.
        connect(child, &QObject::destroyed, this, [this, child] { m_children.remove(child); });
        if (encodeOf)
            encodeOf->encoder = child;
    };
    const ProcessResult result = co_await runProcess(std::move(program), std::move(arguments), std::move(options));
    // The service may have been destroyed while the program ran. Only a place taken above is given
    // back; one held by the job stays with it.
    if (self && probe)
        leaveEncodePlace();
    co_return result;
}

// With an open file the child reads through the descriptor, so it gets the very file that was
// opened even if the path has since been replaced. The name works only in a child that is also
// given descriptors().
QString TranscodeService::Source::input() const
{
    return file ? QStringLiteral("/dev/fd/%1").arg(file->fd()) : path;
}

QList<int> TranscodeService::Source::descriptors() const
{
    return file ? QList<int>{file->fd()} : QList<int>{};
}

// Finds the first candidate that exists, is executable and can run "-version", and remembers it in
// `found`. A remembered program is only checked for still being an executable file; if it has
// gone, the search starts over.
QCoro::Task<std::optional<ToolLocation>> TranscodeService::locate(QStringList candidates,
                                                                  std::optional<ToolLocation>* found)
{
    if (*found) {
        const QFileInfo info((*found)->executable);
        if (info.isFile() && info.isExecutable()) {
            // co_return of a non-local moves from it: return a copy, keep the remembered one.
            ToolLocation copy = **found;
            co_return copy;
        }
        found->reset();
    }
    // `found` lives in this service, which may be gone when a check ends.
    QPointer<TranscodeService> self(this);
    for (const QString& candidate : candidates) {
        const QFileInfo info(candidate);
        if (!info.isFile() || !info.isExecutable())
            continue;
        QStringList args{QStringLiteral("-version")};
        const bool works = co_await runToolCheck(candidate, args);
        // Must come before the write to `found`, which points into the service.
        if (!self)
            co_return std::nullopt;
        if (works) {
            *found = ToolLocation{candidate, {}};
            co_return ToolLocation{candidate, {}};
        }
    }
    co_return std::nullopt;
}

// Not a coroutine itself: it hands on the task of locate, with the member in which the result is
// remembered.
QCoro::Task<std::optional<ToolLocation>> TranscodeService::locateFFmpeg()
{
    return locate(m_tools.ffmpegCandidates, &m_ffmpeg);
}

QCoro::Task<std::optional<ToolLocation>> TranscodeService::locateFFprobe()
{
    return locate(m_tools.ffprobeCandidates, &m_ffprobe);
}

// The lower-cased codec name, or none when ffprobe is absent, fails or prints invalid UTF-8. The
// shared `file` is held by this coroutine, so its descriptor stays open for the child.
QCoro::Task<std::optional<QString>> TranscodeService::probeAudioCodec(QString path, std::shared_ptr<const OpenFile> file)
{
    const auto probe = co_await locateFFprobe();
    if (!probe)
        co_return std::nullopt;
    const Source source{path, file};
    ProcessOptions options;
    options.timeoutMs = m_tools.probeTimeoutMs;
    options.inheritedDescriptors = source.descriptors();
    const QStringList args = probe->leadingArguments + codecProbeArguments(source.input());
    const ProcessResult result = co_await runChild(probe->executable, args, options, nullptr, false);
    if (!result.ok())
        co_return std::nullopt;
    const auto text = decodeUtf8(result.standardOutput);
    if (!text)
        co_return std::nullopt;
    co_return text->trimmed().toLower();
}

// Decides whether a transcode is needed at all; none means the source can be sent as it is. Only a
// request for m4a from an .m4a or .m4b file that holds AAC is dropped this way. Such a file with
// another codec, ALAC for example, or with an unknown one keeps the requested format.
QCoro::Task<std::optional<QString>> TranscodeService::effectiveTranscodeFormat(std::optional<QString> requested,
                                                                               QString sourcePath,
                                                                               std::optional<FileVersion> version,
                                                                               std::shared_ptr<const OpenFile> file)
{
    if (!requested)
        co_return std::nullopt;
    if (*requested != QLatin1String("m4a"))
        co_return requested;
    const QString ext = lowerExtension(sourcePath);
    if (ext != QLatin1String("m4a") && ext != QLatin1String("m4b"))
        co_return requested;
    // Every byte range of a player asks again: probe a file once per version of it.
    if (!version) {
        const QFileInfo info(sourcePath);
        version = FileVersion{info.size(), info.lastModified()};
    }
    std::optional<QString> codec;
    const auto known = m_codecs.constFind(sourcePath);
    if (known != m_codecs.constEnd() && known->size == version->size && known->modified == version->modified) {
        codec = known->codec;
    } else {
        // `known` must not be used after this wait, since other requests can change m_codecs
        // meanwhile.
        codec = co_await probeAudioCodec(sourcePath, file);
        // A plain bound on memory: the whole map is dropped, and its files are probed again when
        // next asked for.
        if (m_codecs.size() > 10000)
            m_codecs.clear();
        // A probe without an answer is stored too, so it isn't repeated until the file's version
        // changes or the map is cleared.
        m_codecs.insert(sourcePath, KnownCodec{version->size, version->modified, codec});
    }
    if (codec && *codec == QLatin1String("aac"))
        co_return std::nullopt;
    co_return requested;
}

// `ran` tells "could not look" from "looked and found nothing": it stays false when ffprobe is
// absent or fails. A field that ffprobe doesn't give as a number, such as "N/A", is left unset.
QCoro::Task<TranscodeService::OutputProbe> TranscodeService::probeOutput(QString path, bool holdsPlace)
{
    OutputProbe out;
    const auto probe = co_await locateFFprobe();
    if (!probe)
        co_return out;
    ProcessOptions options;
    options.timeoutMs = m_tools.probeTimeoutMs;
    // The codec of the first audio stream, whether every packet the container lists is really
    // there (a cut-off MP4 lists more than it holds), and the playing time.
    const QStringList args = probe->leadingArguments
        + QStringList{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                      QStringLiteral("a:0"), QStringLiteral("-count_packets"), QStringLiteral("-show_entries"),
                      QStringLiteral("stream=codec_name,nb_frames,nb_read_packets:format=duration"),
                      QStringLiteral("-of"), QStringLiteral("default=noprint_wrappers=1"), path};
    const ProcessResult result = co_await runChild(probe->executable, args, options, nullptr, holdsPlace);
    if (!result.ok())
        co_return out;
    out.ran = true;
    if (!decodeUtf8(result.standardOutput))
        co_return out;
    const QHash<QString, QString> values = keyValues(result.standardOutput);
    out.codec = values.value(QStringLiteral("codec_name")).toLower();
    bool ok = false;
    if (const qint64 n = values.value(QStringLiteral("nb_frames")).toLongLong(&ok); ok)
        out.listedPackets = n;
    if (const qint64 n = values.value(QStringLiteral("nb_read_packets")).toLongLong(&ok); ok)
        out.readPackets = n;
    if (const double d = values.value(QStringLiteral("duration")).toDouble(&ok); ok && std::isfinite(d))
        out.durationSeconds = d;
    co_return out;
}

// The container's playing time in seconds, or none when it can't be read as a finite number.
// runJob then skips its length comparison.
QCoro::Task<std::optional<double>> TranscodeService::probeDuration(Source source, bool holdsPlace)
{
    const auto probe = co_await locateFFprobe();
    if (!probe)
        co_return std::nullopt;
    ProcessOptions options;
    options.timeoutMs = m_tools.probeTimeoutMs;
    options.inheritedDescriptors = source.descriptors();
    const QStringList args = probe->leadingArguments
        + QStringList{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                      QStringLiteral("format=duration"), QStringLiteral("-of"),
                      QStringLiteral("default=nokey=1:noprint_wrappers=1"), source.input()};
    const ProcessResult result = co_await runChild(probe->executable, args, options, nullptr, holdsPlace);
    if (!result.ok())
        co_return std::nullopt;
    bool ok = false;
    const double seconds = QString::fromUtf8(result.standardOutput).trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(seconds))
        co_return std::nullopt;
    co_return seconds;
}

// Throws TranscodeError when the file is unusable and returns normally otherwise. If the probe
// could not run, the file is accepted on being non-empty alone.
QCoro::Task<void> TranscodeService::validateTranscodedOutput(QString outputPath, QString format, bool holdsPlace)
{
    const QFileInfo info(outputPath);
    if (!info.exists() || info.size() < 1)
        throw TranscodeError(-2, QStringLiteral("Transcode validation failed: empty output"));
    const OutputProbe probe = co_await probeOutput(outputPath, holdsPlace);
    if (!probe.ran)
        co_return;
    if (probe.codec.isEmpty())
        throw TranscodeError(-4, QStringLiteral("Transcode validation failed: missing audio stream"));
    // Only mp3 is held to its exact codec; for the other formats it is enough that there is an
    // audio stream.
    if (format == QLatin1String("mp3") && probe.codec != QLatin1String("mp3"))
        throw TranscodeError(-5, QStringLiteral("Transcode validation failed: expected mp3, got ") + probe.codec);
    // Compared only when both counts are known: 1000 packets listed and 900 read means a cut-off
    // file, while equal counts pass.
    if (probe.listedPackets && probe.readPackets && *probe.readPackets < *probe.listedPackets)
        throw TranscodeError(-3, QStringLiteral("Transcode validation failed: incomplete output"));
}

// Runs one encode for a job that already holds its place, hence the `true` below. Passing the job
// lets sweep find the process and kill it.
QCoro::Task<void> TranscodeService::runFFmpeg(ToolLocation tool, QStringList arguments, QList<int> descriptors, Job* job)
{
    ProcessOptions options;
    options.timeoutMs = m_tools.encodeTimeoutMs;
    options.inheritedDescriptors = descriptors;
    const QStringList args = tool.leadingArguments + arguments;
    const ProcessResult result = co_await runChild(tool.executable, args, options, job, true);
    if (!result.started)
        throw VireoError(QStringLiteral("The program \u201c%1\u201d could not be started.").arg(tool.executable));
    if (result.timedOut)
        throw TranscodeError(-3, QStringLiteral("Transcode failed: the encoder did not finish in time"));
    if (result.ok())
        co_return;
    const QString detail = decodeUtf8(result.standardError).value_or(QStringLiteral("ffmpeg failed"));
    // A crashed program has no meaningful exit code, so -1 stands in for it.
    throw TranscodeError(result.crashed ? -1 : result.exitCode, QStringLiteral("Transcode failed: ") + detail);
}

// Writes tempPath or throws. For m4a from FLAC, m4a or m4b sources it tries afconvert first, if
// present, and then ffmpeg. For mp3 it tries ffmpeg with libmp3lame and then with the encoder
// named "mp3".
QCoro::Task<void> TranscodeService::encode(Source source, QString tempPath, QString format, QString bitrate, Job* job)
{
    const QString ext = lowerExtension(source.path);
    const QString input = source.input();
    const QList<int> descriptors = source.descriptors();
    const QFileInfo afconvert(m_tools.afconvert);
    const bool afconvertFirst = format == QLatin1String("m4a")
        && (ext == QLatin1String("flac") || ext == QLatin1String("m4a") || ext == QLatin1String("m4b"))
        && !m_tools.afconvert.isEmpty() && afconvert.isFile() && afconvert.isExecutable();
    if (afconvertFirst) {
        QFile::remove(tempPath);
        bool converted = false;
        try {
            co_await transcodeWithAfconvert(input, tempPath, bitrate, m_tools.afconvert, descriptors);
            converted = true;
        } catch (const std::exception&) {
            // Absent or failed: the encoder below takes over.
        }
        if (converted)
            co_return;
        QFile::remove(tempPath);
    }
    const auto ffmpeg = co_await locateFFmpeg();
    if (!ffmpeg)
        throw TranscodeError(-1, QStringLiteral("Transcode failed: ffmpeg was not found"));
    // Kept for after the handler, because C++ doesn't allow co_await inside a catch block and the
    // second attempt needs one.
    std::exception_ptr firstError;
    try {
        co_await runFFmpeg(*ffmpeg, ffmpegArguments(input, tempPath, format, bitrate, QStringLiteral("libmp3lame")),
                           descriptors, job);
        co_return;
    } catch (...) {
        firstError = std::current_exception();
    }
    // Only a failed mp3 encode gets a second attempt. An encoder that was killed on purpose also
    // fails, and a retry would restart work that was just stopped.
    if (afconvertFirst || format != QLatin1String("mp3") || job->givenUp || m_stopping)
        std::rethrow_exception(firstError);
    co_await runFFmpeg(*ffmpeg, ffmpegArguments(input, tempPath, format, bitrate, QStringLiteral("mp3")), descriptors, job);
}

// Carries one job from start to end. Nobody awaits this task for its outcome, so every failure is
// stored in job->error and `finished` is emitted either way; an escaping exception would leave the
// requests waiting.
QCoro::Task<void> TranscodeService::runJob(std::shared_ptr<Job> job, Source source, QString key,
                                           QString outputPath, QString format, QString bitrate)
{
    // For mp3, "name.mp3" becomes "name.partial-", 12 random hex digits and ".mp3". It lies in the
    // output's own folder, so the rename stays within one directory, and its pattern is the one
    // the constructor's cleanup looks for.
    const QString tempPath = outputPath.chopped(format.size() + 1) + QStringLiteral(".partial-")
        + QUuid::createUuid().toString(QUuid::Id128).left(12) + QLatin1Char('.') + format;
    try {
        bool reuse = false;
        const QFileInfo cached(outputPath);
        if (cached.exists() && cached.size() >= 1) {
            std::exception_ptr invalid;
            const auto known = m_checked.constFind(outputPath);
            // The same size and time as when it was last checked: the file is reused without
            // running a program or taking a place.
            if (known != m_checked.constEnd() && known->size == cached.size() && known->modified == cached.lastModified())
                reuse = true;
            else
                co_await takeEncodePlace(job);   // the checks run programs too
            try {
                if (!reuse) {
                    co_await validateTranscodedOutput(outputPath, format, true);
                    // A cached file may also have been cut short after it was made: it then
                    // plays for less time than its source.
                    const auto cachedSeconds = (co_await probeOutput(outputPath, true)).durationSeconds;
                    const auto sourceSeconds = co_await probeDuration(source, true);
                    // The tolerance is 2% of the source but at least one second. For a 300 s
                    // source a cached file under 294 s is rejected, for a 30 s source one under 29
                    // s. If either time is unknown the test is skipped.
                    if (cachedSeconds && sourceSeconds
                        && *cachedSeconds < *sourceSeconds - std::max(1.0, *sourceSeconds * 0.02))
                        throw TranscodeError(-3, QStringLiteral("Transcode validation failed: incomplete output"));
                    reuse = true;
                    m_checked.insert(outputPath, Checked{cached.size(), cached.lastModified()});
                }
            } catch (const TranscodeError&) {
                invalid = std::current_exception();
            }
            if (invalid) {
                qCWarning(lcServer, "transcode.cache invalid entry, encoding again");
                m_checked.remove(outputPath);
                QFile::remove(outputPath);
            }
        }
        if (reuse) {
            job->result = TranscodeResult{outputPath, true, std::nullopt};
        } else {
            // A job whose cached file failed the checks still holds the place it took for them and
            // encodes in it.
            if (!job->hasPlace)
                co_await takeEncodePlace(job);
            ++m_encodeCount;
            m_partials.insert(tempPath);
            std::exception_ptr failure;
            try {
                co_await encode(source, tempPath, format, bitrate, job.get());
                const QFileInfo produced(tempPath);
                if (!produced.exists())
                    throw VireoError(noSuchFile(tempPath));
                if (produced.size() <= 0)
                    throw TranscodeError(-1, QStringLiteral("Transcode failed: output file was empty"));
                // Checked under its partial name, so a bad output never appears at the path that
                // later requests look up.
                co_await validateTranscodedOutput(tempPath, format, true);
                // Into place in one step: readers never see a partial output.
                if (std::rename(QFile::encodeName(tempPath).constData(), QFile::encodeName(outputPath).constData()) != 0)
                    throw VireoError(QStringLiteral("Cannot move the transcode into the cache: %1")
                                         .arg(QString::fromLocal8Bit(std::strerror(errno))));
                const QFileInfo placed(outputPath);
                // Recorded as checked, so the next request for this file reuses it without
                // probing.
                m_checked.insert(outputPath, Checked{placed.size(), placed.lastModified()});
                removeOtherVersions(outputPath, key);
            } catch (...) {
                failure = std::current_exception();
            }
            job->encoder = nullptr;
            m_partials.remove(tempPath);
            if (failure) {
                QFile::remove(tempPath);
                // The killed encoder's own error would mislead, so it is replaced. If the encode
                // succeeded before the kill took effect there is no failure, and the output is
                // kept.
                if (job->givenUp)
                    failure = std::make_exception_ptr(
                        VireoError(QStringLiteral("The transcode was given up: no request waits for it any more.")));
                std::rethrow_exception(failure);
            }
            job->result = TranscodeResult{outputPath, false, std::nullopt};
        }
    } catch (...) {
        job->error = std::current_exception();
    }
    // Cleared before the call, since leaveEncodePlace can resume other jobs at once.
    if (job->hasPlace) {
        job->hasPlace = false;
        leaveEncodePlace();
    }
    job->done = true;
    // Removed before `finished` is sent, so a request resumed by it that asks again starts a new
    // job. The comparison makes sure that only this job's own entry goes.
    if (m_jobs.value(job->key) == job)
        m_jobs.remove(job->key);
    emit job->finished();
}

// Returns with a place held or throws when the job is turned away. Places go in order of arrival:
// the shortcut needs an empty queue, so a newcomer can't overtake jobs that wait.
QCoro::Task<void> TranscodeService::takeEncodePlace(std::shared_ptr<Job> job)
{
    if (m_stopping)
        throw VireoError(QStringLiteral("The transcode was given up: the server is stopping."));
    if (m_encodeQueue.empty() && m_encodesRunning < m_tools.maxEncodesAtOnce) {
        ++m_encodesRunning;
        job->hasPlace = true;
        m_queueSweep->start();
        co_return;
    }
    m_encodeQueue.push_back(job);
    m_queueSweep->start();
    admitWaitingEncodes();
    // The call above may already have decided on this job and sent `turn` before anything
    // listened, so waiting for the signal then would never end.
    if (!job->told)
        co_await qCoro(job.get(), &Job::turn);
    if (!job->hasPlace)
        throw VireoError(QStringLiteral("The transcode was given up: no request waits for it any more."));
}

// The key is hex digits only, so it is safe to build a name pattern from it. Partial files are
// skipped because another encode may be writing them.
void TranscodeService::removeOtherVersions(const QString& outputPath, const QString& key)
{
    // Encodes of earlier versions of the source, and those named by the key alone (which say
    // nothing of the file they were made from), are never used again.
    const QFileInfo kept(outputPath);
    const QDir folder = kept.dir();
    for (const QString& name : folder.entryList({key + QStringLiteral(".*")}, QDir::Files)) {
        if (name == kept.fileName() || name.contains(QLatin1String(".partial-")))
            continue;
        const QString path = folder.filePath(name);
        m_checked.remove(path);
        QFile::remove(path);
    }
}

// Admitting may raise the count again, so it is tested for zero only afterwards.
void TranscodeService::leaveEncodePlace()
{
    --m_encodesRunning;
    admitWaitingEncodes();
    if (m_encodesRunning == 0 && m_whenStopped)
        m_whenStopped();
}

// Removes jobs nobody wants, or all of them when stopping, and then fills free places from the
// front. With a limit of 2, one running and three wanted jobs waiting, only the first of the three
// is admitted. Jobs turned away are told as well, without hasPlace, which makes takeEncodePlace
// throw in them.
void TranscodeService::admitWaitingEncodes()
{
    // Decided first, then told: a job told resumes at once and may come back here.
    std::vector<std::shared_ptr<Job>> told;
    for (auto it = m_encodeQueue.begin(); it != m_encodeQueue.end();) {
        if (!m_stopping && (*it)->isWanted()) {
            ++it;
            continue;
        }
        told.push_back(*it);
        it = m_encodeQueue.erase(it);
    }
    while (!m_stopping && !m_encodeQueue.empty() && m_encodesRunning < m_tools.maxEncodesAtOnce) {
        std::shared_ptr<Job> next = m_encodeQueue.front();
        m_encodeQueue.pop_front();
        ++m_encodesRunning;
        next->hasPlace = true;
        told.push_back(std::move(next));
    }
    // All flags are set before the first signal, and the local list keeps the jobs alive while
    // resumed coroutines change the queue.
    for (const std::shared_ptr<Job>& job : told)
        job->told = true;
    for (const std::shared_ptr<Job>& job : told)
        emit job->turn();
}

QCoro::Task<TranscodeResult> TranscodeService::transcodeTrack(QString sourcePath, QString format, QString bitrate,
                                                              std::shared_ptr<const OpenFile> file,
                                                              std::function<bool()> stillWanted)
{
    QElapsedTimer timer;
    timer.start();
    // The source's size, times and file number name the output along with the key, so a file
    // replaced under the same path (whatever its size and date) is never answered with another's encode.
    struct stat status;
    // With an open file the version comes from the descriptor the encoder will read, so name and
    // content agree even if the path is replaced in between.
    if ((file ? ::fstat(file->fd(), &status) : ::stat(QFile::encodeName(sourcePath).constData(), &status)) != 0)
        throw VireoError(noSuchFile(sourcePath));
    const QString key = transcodeCacheKey(sourcePath, format, bitrate);
    const QString name = transcodeCacheFileName(key, status, format);
    const QString folder = AppPaths::ensureDir(m_cacheRoot + QLatin1Char('/') + format);
    const QString outputPath = folder + QLatin1Char('/') + name;

    std::shared_ptr<Job> job = m_jobs.value(name);
    if (!job) {
        job = std::make_shared<Job>();
        job->key = name;
        // Inserted, and given its first `wanted` function, before runJob starts: runJob may finish
        // without suspending, and would then leave a completed job in the map, or find itself
        // wanted by nobody.
        m_jobs.insert(name, job);
        job->wantedBy.append(std::move(stillWanted));
        QCoro::connect(runJob(job, Source{sourcePath, file}, key, outputPath, format, bitrate), this, [] {});
    } else {
        job->wantedBy.append(std::move(stillWanted));
    }
    if (!job->done)
        co_await qCoro(job.get(), &Job::finished);
    // Every request sharing the job gets the same error.
    if (job->error)
        std::rethrow_exception(job->error);
    TranscodeResult result = job->result;
    // Measured per request from its own start, so it includes queueing, and a request that joined
    // late reports a shorter time. A cache hit leaves it unset.
    if (!result.cacheHit)
        result.transcodeMs = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    co_return result;
}

// Logs which programs were found. The searches also fill m_ffmpeg and m_ffprobe, so the first
// transcode needn't repeat them.
QCoro::Task<void> TranscodeService::probeTranscodeToolchain()
{
    QPointer<TranscodeService> self(this);
    const auto ffmpeg = co_await locateFFmpeg();
    // The next search uses members, so the service must still exist. After the second one only
    // locals are used, and no such test is needed.
    if (!self)
        co_return;
    if (ffmpeg) {
        qCInfo(lcServer, "transcode.toolchain ffmpeg_path=%s ffmpeg_ok=true", qPrintable(ffmpeg->executable));
    } else {
        qCInfo(lcServer, "transcode.toolchain ffmpeg_path=missing ffmpeg_ok=false");
    }
    const auto ffprobe = co_await locateFFprobe();
    if (ffprobe) {
        qCInfo(lcServer, "transcode.toolchain ffprobe_path=%s ffprobe_ok=true", qPrintable(ffprobe->executable));
    } else {
        qCInfo(lcServer, "transcode.toolchain ffprobe_path=missing ffprobe_ok=false");
    }
}

} // namespace vireo

#include "TranscodeService.moc"
