#include "LibraryApiHandler.h"

#include "server/api/ApiText.h"
#include "server/api/LibraryPayloadBuilder.h"
#include "server/api/StreamingHelpers.h"

#include "library/store/LibraryDatabase.h"

#include "platform/ConfinedFile.h"
#include "platform/Errors.h"
#include "platform/HeapRelease.h"
#include "platform/Logging.h"
#include "platform/RepeatedLogLine.h"

#include <QCoroSignal>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPointer>

#include <QMutex>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vireo {

namespace {

QString noSuchFile(const QString& path)
{
    return QStringLiteral("The file \u201c%1\u201d couldn\u2019t be opened because there is no such file.")
        .arg(QFileInfo(path).fileName());
}

// The line is only made when the log takes it.
void logTrackTelemetry(TrackTelemetry& t, const QString& requestedPath, const QElapsedTimer& clock)
{
    if (!lcServer().isInfoEnabled())
        return;
    t.track = sha256Hex(requestedPath);
    const QString line = trackTelemetryLine(t, static_cast<double>(clock.nsecsElapsed()) / 1e6);
    qCInfo(lcServer, "%s", qUtf8Printable(line));
}

// A player on a fast link fetches hundreds of ranges a second, each answered on a connection's
// thread: there the first lines of each second are written and the rest counted in one line a
// second, so a stream costs neither the log's lock nor a line's making per range.
constexpr int kTrackLinesPerSecond = 20;

void logOffThreadTrackTelemetry(TrackTelemetry& t, const QString& requestedPath, const QElapsedTimer& clock)
{
    if (!lcServer().isInfoEnabled())
        return;
    struct Pace {
        QElapsedTimer second;
        int written = 0;
    };
    static thread_local Pace pace;
    static thread_local RepeatedLogLine unlisted(1000, RepeatedLogLine::First::Counted, [](qint64 count, bool) {
        qCInfo(lcServer, "telemetry.track.unlisted requests=%lld", static_cast<long long>(count));
    });
    if (!pace.second.isValid() || pace.second.hasExpired(1000)) {
        pace.second.start();
        pace.written = 0;
    }
    if (pace.written >= kTrackLinesPerSecond) {
        unlisted.note();
        return;
    }
    ++pace.written;
    logTrackTelemetry(t, requestedPath, clock);
}

// How long "/track" trusts the last library the store confirmed while no store of this process
// has committed; only another process's commits can be missed meanwhile.
constexpr qint64 kTrustConfirmedLibraryMs = 1000;
// Encoded "/library" answers kept for the current library (one per token and settings in use).
constexpr qsizetype kKeptLibraryAnswers = 2;

// The file opened once for reading and its status read from that descriptor: a file replaced
// or removed afterwards cannot change what is sent.
struct OpenedFile {
    std::shared_ptr<const OpenFile> file;
    qint64 size = 0;
    QDateTime modified;
    bool regular = false;
};

// A library file that is not there to serve: gone from the disk, or, once opened, lying outside
// the music folder (a link to a file elsewhere). Never served, probed or encoded.
struct NotInMusicFolder {};

[[noreturn]] void throwOpenError(const QString& path, int error)
{
    if (error == ENOENT || error == ENOTDIR)
        throw VireoError(noSuchFile(path));
    throw VireoError(QStringLiteral("The file \u201c%1\u201d couldn\u2019t be opened: %2")
                         .arg(QFileInfo(path).fileName(), QString::fromLocal8Bit(strerror(error))));
}

OpenedFile describeOpened(const QString& path, int fd, bool mustBeRegular)
{
    OpenedFile opened;
    opened.file = std::make_shared<const OpenFile>(fd);
    struct stat status;
    if (::fstat(fd, &status) != 0)
        throwOpenError(path, errno);
    opened.regular = S_ISREG(status.st_mode);
    if (!opened.regular && mustBeRegular)
        throw VireoError(QStringLiteral("The file \u201c%1\u201d couldn\u2019t be opened: it is not a regular file.")
                             .arg(QFileInfo(path).fileName()));
    opened.size = qint64(status.st_size);
    // In UTC: a local time would read the time zone file again for every request.
    opened.modified = QDateTime::fromMSecsSinceEpoch(qint64(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000,
                                                     Qt::UTC);
    return opened;
}

// A transcode from our own cache.
OpenedFile openForSending(const QString& path)
{
    // Non-blocking, so a FIFO put in a file's place cannot hang the open.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throwOpenError(path, errno);
    return describeOpened(path, fd, true);
}

// A library file, kept only when the file actually opened lies inside the music folder: the
// check reads the descriptor, so a link swapped in after it cannot lead anywhere else. Throws
// NotInMusicFolder for a file elsewhere (or a library without a folder) or one that is gone.
OpenedFile openLibraryFile(const QString& path, const std::optional<QString>& musicFolder)
{
    const OpenedPath opened = openInsideFolder(path, musicFolder.value_or(QString()));
    if (opened.fd < 0) {
        if (opened.error == EXDEV || opened.error == ENOENT || opened.error == ENOTDIR)
            throw NotInMusicFolder{};
        throwOpenError(path, opened.error);
    }
    return describeOpened(path, opened.fd, false);
}

} // namespace

// A snapshot and the path lookups built from it on first use; shared by every request that
// reads the same library version, on the handler's thread and the server's.
class LibraryApiHandler::CachedLibrary {
public:
    LibrarySnapshot snapshot;
    std::optional<LibraryChangeMarker> marker;

    // The track whose path is exactly `path` (the first one, if the library holds it twice).
    const LocalTrack* findExact(const QString& path) const
    {
        std::call_once(m_byPathBuilt, [this] {
            m_byPath.emplace();
            m_byPath->reserve(snapshot.tracks.size());
            // Backwards, so the first of two equal paths is the one kept.
            for (qsizetype i = snapshot.tracks.size() - 1; i >= 0; --i)
                m_byPath->insert(snapshot.tracks[i].path(), i);
        });
        const auto it = m_byPath->constFind(path);
        return it == m_byPath->cend() ? nullptr : &snapshot.tracks[*it];
    }

    // The same, or else the track whose path matches in another Unicode normalisation (a
    // client may send the name decomposed).
    const LocalTrack* find(const QString& path) const
    {
        if (const LocalTrack* exact = findExact(path))
            return exact;
        std::call_once(m_byNormalisedPathBuilt, [this] {
            m_byNormalisedPath.emplace();
            m_byNormalisedPath->reserve(snapshot.tracks.size());
            for (qsizetype i = snapshot.tracks.size() - 1; i >= 0; --i)
                m_byNormalisedPath->insert(snapshot.tracks[i].path().normalized(QString::NormalizationForm_D), i);
        });
        const auto it = m_byNormalisedPath->constFind(path.normalized(QString::NormalizationForm_D));
        return it == m_byNormalisedPath->cend() ? nullptr : &snapshot.tracks[*it];
    }

private:
    mutable std::once_flag m_byPathBuilt;
    mutable std::once_flag m_byNormalisedPathBuilt;
    mutable std::optional<QHash<QString, qsizetype>> m_byPath;
    mutable std::optional<QHash<QString, qsizetype>> m_byNormalisedPath;
};

// The library the store confirmed last, as the connections' threads read it: published by the handler
// after each read, shared with the off-thread "/track" route, which may outlive the handler.
class LibraryApiHandler::ConfirmedLibrary {
public:
    void publish(std::shared_ptr<const CachedLibrary> library, quint64 commitCount)
    {
        const QMutexLocker lock(&m_lock);
        m_library = std::move(library);
        m_commitCount = commitCount;
        m_confirmed.start();
    }
    void clear()
    {
        const QMutexLocker lock(&m_lock);
        m_library.reset();
    }
    // The library while it may be trusted without asking the store (see kTrustConfirmedLibraryMs).
    std::shared_ptr<const CachedLibrary> trusted() const
    {
        const QMutexLocker lock(&m_lock);
        if (!m_library || !m_confirmed.isValid() || m_confirmed.hasExpired(kTrustConfirmedLibraryMs)
            || libraryCommitCount() != m_commitCount)
            return nullptr;
        return m_library;
    }

private:
    mutable QMutex m_lock;
    std::shared_ptr<const CachedLibrary> m_library;
    quint64 m_commitCount = 0;
    QElapsedTimer m_confirmed;
};

// One encoded "/library" answer: the library and inputs it was made from, and its bytes once
// built. Every request for the same library and inputs sends these same bytes.
class LibraryApiHandler::LibraryAnswer : public QObject {
    Q_OBJECT
public:
    std::shared_ptr<const CachedLibrary> library;
    LibraryPayloadInputs inputs;
    bool finished = false;
    QByteArray body;
    std::exception_ptr error;
signals:
    void done();
};

class LibraryApiHandler::SnapshotRead : public QObject {
    Q_OBJECT
public:
    bool finished = false;
    std::shared_ptr<const CachedLibrary> library;
    std::exception_ptr error;
signals:
    void done();
};

void LibraryApiHandler::startSnapshotRead()
{
    m_runningRead = std::move(m_pendingRead);
    m_pendingRead.reset();
    QCoro::connect(runSnapshotRead(m_runningRead), this, [] {});
}

QCoro::Task<void> LibraryApiHandler::runSnapshotRead(std::shared_ptr<SnapshotRead> read)
{
    try {
        // Counted before the marker is read, the marker before the snapshot: the snapshot is never
        // older than its marker, nor the marker than the count.
        const quint64 commits = libraryCommitCount();
        std::optional<LibraryChangeMarker> marker;
        if (m_context.changeMarker)
            marker = co_await m_context.changeMarker();
        if (marker && m_cached && m_cached->marker == marker) {
            read->library = m_cached;
        } else {
            m_cached.reset();
            auto library = std::make_shared<CachedLibrary>();
            library->snapshot = co_await m_context.loadSnapshot();
            library->marker = marker;
            if (marker)
                m_cached = library;
            read->library = std::move(library);
        }
        if (m_cached)
            m_confirmedLibrary->publish(m_cached, commits);
        else
            m_confirmedLibrary->clear();
    } catch (...) {
        m_cached.reset();
        m_confirmedLibrary->clear();
        read->error = std::current_exception();
    }
    read->finished = true;
    m_runningRead.reset();
    if (m_pendingRead)
        startSnapshotRead();
    emit read->done();
}

QCoro::Task<std::shared_ptr<const LibraryApiHandler::CachedLibrary>> LibraryApiHandler::freshLibrary()
{
    if (!m_pendingRead)
        m_pendingRead = std::make_shared<SnapshotRead>();
    const std::shared_ptr<SnapshotRead> read = m_pendingRead;
    if (!m_runningRead)
        startSnapshotRead();
    if (!read->finished)
        co_await qCoro(read.get(), &SnapshotRead::done);
    if (read->error)
        std::rethrow_exception(read->error);
    std::shared_ptr<const CachedLibrary> library = read->library;
    co_return library;
}

std::shared_ptr<const LibraryApiHandler::CachedLibrary> LibraryApiHandler::confirmedLibrary() const
{
    return m_confirmedLibrary->trusted();
}

QCoro::Task<LibrarySnapshot> LibraryApiHandler::freshSnapshot()
{
    const std::shared_ptr<const CachedLibrary> library = co_await freshLibrary();
    // A copy: the snapshot is shared by every request of its version (cheap, the lists are shared).
    LibrarySnapshot copy = library->snapshot;
    co_return copy;
}

QString trackTelemetryLine(const TrackTelemetry& t, double totalMs)
{
    auto boolText = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
    return QStringLiteral("telemetry.track.request track=%1 mode=%2 requestedMode=%3 hint=%4 reqRange=%5 hasRange=%6 "
                          "status=%7 bytes=%8 mime=%9 respRange=%10 respLength=%11 cacheHit=%12 transcodeMs=%13 "
                          "totalMs=%14")
        .arg(t.track, t.mode.value_or(QStringLiteral("direct")), t.requestedMode.value_or(QStringLiteral("direct")),
             t.hint.value_or(QStringLiteral("none")), t.reqRange, boolText(t.hasRange), QString::number(t.status),
             QString::number(t.bytes), t.mime)
        .arg(t.respRange, t.respLength, boolText(t.cacheHit), QString::number(t.transcodeMs.value_or(0.0), 'f', 1),
             QString::number(totalMs, 'f', 1));
}

LibraryApiHandler::LibraryApiHandler(LibraryApiContext context, TranscodeTools tools, QObject* parent)
    : QObject(parent)
    , m_context(std::move(context))
    , m_transcoder(std::make_unique<TranscodeService>(m_context.transcodeCacheRoot, std::move(tools)))
    , m_confirmedLibrary(std::make_shared<ConfirmedLibrary>())
{
}

LibraryApiHandler::~LibraryApiHandler()
{
    // While every member is still here: the requests awaiting the programs end now.
    stopPrograms();
}

void LibraryApiHandler::stopPrograms()
{
    m_transcoder->stopAll();
}

void LibraryApiHandler::recordDesktopPlaybackEvent(const LocalTrack& track, double positionSeconds)
{
    ListeningHistoryEventRequest request;
    request.eventType = QStringLiteral("started");
    request.trackPath = track.path();
    request.positionSeconds = positionSeconds;
    request.durationSeconds = track.durationSeconds;
    request.source = QStringLiteral("macos");
    request.occurredAt = formatIso8601(QDateTime::currentDateTimeUtc());
    m_history.recordListeningEvent(request, track);
}

QList<LocalListeningHistoryAlbumSummary> LibraryApiHandler::listeningHistoryAlbumSummaries(const QList<LocalTrack>& tracks)
{
    return m_history.listeningHistoryAlbumSummaries(tracks);
}

QCoro::Task<HttpResponse> LibraryApiHandler::library(HttpRequest request)
{
    const std::shared_ptr<const CachedLibrary> library = co_await freshLibrary();
    const std::shared_ptr<LibraryAnswer> answer = libraryAnswer(library, request);
    if (!answer->finished)
        co_await qCoro(answer.get(), &LibraryAnswer::done);
    if (answer->error)
        std::rethrow_exception(answer->error);
    // The answer's own bytes, shared: no request copies them.
    QByteArray body = answer->body;
    const QByteArray length = QByteArray::number(body.size());
    co_return HttpResponse::raw(200, {{"Content-Type", "application/json; charset=utf-8"}, {"Content-Length", length},
                                      {"Connection", "close"}},
                                std::move(body));
}

// The answer for this library and this request's inputs: a kept one, the one being built, or a
// new build.
std::shared_ptr<LibraryApiHandler::LibraryAnswer>
LibraryApiHandler::libraryAnswer(std::shared_ptr<const CachedLibrary> library, HttpRequest& request)
{
    LibraryPayloadInputs inputs =
        readLibraryPayloadInputs(m_context.libraryName(), m_context.baseURL(), request.token, m_context.defaults());
    // Answers of an older library are never sent again (requests already waiting keep theirs).
    m_answers.removeIf([&](const std::shared_ptr<LibraryAnswer>& a) { return a->library != library; });
    for (qsizetype i = 0; i < m_answers.size(); ++i) {
        if (m_answers[i]->inputs == inputs) {
            std::shared_ptr<LibraryAnswer> kept = m_answers.takeAt(i);
            m_answers.append(kept);
            return kept;
        }
    }
    auto answer = std::make_shared<LibraryAnswer>();
    answer->library = std::move(library);
    answer->inputs = std::move(inputs);
    // Without a change marker nothing tells whether the library is still the same: built per request.
    if (answer->library->marker) {
        while (m_answers.size() >= kKeptLibraryAnswers)
            m_answers.removeFirst();
        m_answers.append(answer);
    }
    QCoro::connect(buildLibraryAnswer(answer), this, [] {});
    return answer;
}

QCoro::Task<void> LibraryApiHandler::buildLibraryAnswer(std::shared_ptr<LibraryAnswer> answer)
{
    QPointer<LibraryApiHandler> alive(this);
    try {
        // Copies share the snapshot's lists and texts; the worker only reads them.
        auto build = [snapshot = answer->library->snapshot, inputs = answer->inputs] {
            return encodeLibraryAnswer(snapshot, inputs);
        };
        QCoro::Task<QByteArray> task = m_answerBuilder.run(std::move(build));
        answer->body = co_await std::move(task);
        // The build's many small records stay in the worker's heap until trimmed; the trim holds
        // the heaps' locks, so it waits for a spare core rather than hold up the window's thread.
        if (alive)
            releaseFreedHeapWhenIdle(this);
    } catch (...) {
        answer->error = std::current_exception();
    }
    // A failed build is not kept: the next request tries again.
    if (alive && answer->error)
        m_answers.removeAll(answer);
    answer->finished = true;
    emit answer->done();
}

QCoro::Task<HttpResponse> LibraryApiHandler::libraryVersion(HttpRequest request)
{
    const LibrarySnapshot snapshot = co_await freshSnapshot();
    co_return HttpResponse::json(200, toJson(makeLibraryVersionPayload(snapshot)));
}

QCoro::Task<HttpResponse> LibraryApiHandler::history(HttpRequest request)
{
    const LibrarySnapshot snapshot = co_await freshSnapshot();
    co_return HttpResponse::json(200, toJson(m_history.makeListeningHistoryPayload(snapshot.tracks)));
}

QCoro::Task<HttpResponse> LibraryApiHandler::historyEvent(HttpRequest request)
{
    const auto event = historyEventRequestFromJson(request.body);
    if (request.body.isEmpty() || !event)
        co_return HttpResponse::error(400, QStringLiteral("invalid history event"));
    const std::shared_ptr<const CachedLibrary> library = co_await freshLibrary();
    const LocalTrack* found = library->findExact(event->trackPath);
    if (!found)
        co_return HttpResponse::error(404, QStringLiteral("track not found"));
    m_history.recordListeningEvent(*event, *found);
    QJsonObject ok;
    ok.insert(QStringLiteral("status"), QStringLiteral("ok"));
    co_return HttpResponse::json(200, ok);
}

namespace {
// The telemetry of a "/track" request with a path, from what it asks for.
TrackTelemetry trackRequestTelemetry(const HttpRequest& request)
{
    TrackTelemetry t;
    if (const auto v = request.queryValue(QStringLiteral("transcode"))) {
        const QString f = v->toLower();
        if (f == QLatin1String("aac") || f == QLatin1String("mp3") || f == QLatin1String("m4a"))
            t.requestedMode = f;
    }
    if (const auto v = request.queryValue(QStringLiteral("qualityHint")))
        t.hint = v->toLower();
    if (const auto range = request.header(QStringLiteral("range"))) {
        t.hasRange = true;
        t.reqRange = *range;
    }
    return t;
}

// The answer that sends the opened file `servePath` (whole, or the range asked for); the
// telemetry line is written.
using TelemetryLog = void (*)(TrackTelemetry&, const QString&, const QElapsedTimer&);

HttpResponse fileAnswer(TrackTelemetry& t, const HttpRequest& request, const QString& requestedPath,
                        const QElapsedTimer& clock, const QString& servePath, const OpenedFile& opened,
                        TelemetryLog logTelemetry = logTrackTelemetry)
{
    const qint64 size = opened.size;
    t.mime = mimeTypeForExtension(servePath);
    const QByteArray mime = t.mime.toUtf8();

    if (size < 1) {
        t.respLength = QStringLiteral("0");
        logTelemetry(t, requestedPath, clock);
        return HttpResponse::raw(200, {{"Content-Type", mime}, {"Accept-Ranges", "bytes"}, {"Content-Length", "0"},
                                       {"Connection", "close"}});
    }

    const bool head = request.isHead();
    const std::optional<ByteRange> range = t.hasRange ? parseByteRange(t.reqRange, size) : std::nullopt;
    HttpResponse response;
    if (range) {
        const QByteArray contentRange = "bytes " + QByteArray::number(range->first) + '-'
            + QByteArray::number(range->last) + '/' + QByteArray::number(size);
        const QByteArray length = QByteArray::number(range->length());
        response = HttpResponse::raw(206, {{"Content-Type", mime}, {"Accept-Ranges", "bytes"},
                                           {"Content-Range", contentRange}, {"Content-Length", length},
                                           {"Cache-Control", "no-store"}, {"Connection", "close"}});
        if (!head)
            response.fileBody = HttpFileBody{servePath, range->first, range->length(), opened.file};
        t.status = 206;
        t.respRange = QString::fromLatin1(contentRange);
        t.respLength = QString::fromLatin1(length);
        t.bytes = head ? 0 : range->length();
    } else {
        const QByteArray length = QByteArray::number(size);
        response = HttpResponse::raw(200, {{"Content-Type", mime}, {"Accept-Ranges", "bytes"}, {"Content-Length", length},
                                           {"Cache-Control", "no-store"}, {"Connection", "close"}});
        // Streamed from the file in chunks by the connection, never read whole into memory.
        if (!head)
            response.fileBody = HttpFileBody{servePath, 0, size, opened.file};
        t.status = 200;
        t.respLength = QString::fromLatin1(length);
        t.bytes = head ? 0 : size;
    }
    logTelemetry(t, requestedPath, clock);
    return response;
}
} // namespace

std::function<std::optional<HttpResponse>(const HttpRequest&)> LibraryApiHandler::offThreadTrack()
{
    // Only a file as stored, of a library the store confirmed a moment ago, opened inside the
    // music folder; anything else (a transcode, a path not found, a file that will not open) goes
    // the usual way, which also gives every error answer.
    return [confirmed = m_confirmedLibrary](const HttpRequest& request) -> std::optional<HttpResponse> {
        QElapsedTimer clock;
        clock.start();
        const auto pathValue = request.queryValue(QStringLiteral("path"));
        if (!pathValue || pathValue->isEmpty())
            return std::nullopt;
        TrackTelemetry t = trackRequestTelemetry(request);
        if (t.requestedMode)
            return std::nullopt;
        const std::shared_ptr<const CachedLibrary> library = confirmed->trusted();
        const LocalTrack* found = library ? library->find(*pathValue) : nullptr;
        if (!found)
            return std::nullopt;
        const QString sourcePath = found->path();
        OpenedFile source;
        try {
            source = openLibraryFile(sourcePath, library->snapshot.selectedFolder);
        } catch (...) {
            return std::nullopt;
        }
        if (!source.regular)
            return std::nullopt;
        return fileAnswer(t, request, *pathValue, clock, sourcePath, source, logOffThreadTrackTelemetry);
    };
}

QCoro::Task<HttpResponse> LibraryApiHandler::track(HttpRequest request)
{
    QElapsedTimer clock;
    clock.start();
    const auto pathValue = request.queryValue(QStringLiteral("path"));
    if (!pathValue || pathValue->isEmpty())
        co_return HttpResponse::error(400, QStringLiteral("missing track path"));
    const QString requestedPath = *pathValue;
    TrackTelemetry t = trackRequestTelemetry(request);

    // Only a file of the library is ever probed, encoded or served, and always under the
    // library's own spelling of its path. A library the store confirmed a moment ago, with no
    // commit in this process since, is looked in without asking the store again; a path it does
    // not hold is looked for again in a fresh read.
    std::shared_ptr<const CachedLibrary> library = confirmedLibrary();
    const LocalTrack* found = library ? library->find(requestedPath) : nullptr;
    if (!found) {
        try {
            library = co_await freshLibrary();
        } catch (...) {
            t.status = 500;
            logTrackTelemetry(t, requestedPath, clock);
            throw;
        }
        found = library->find(requestedPath);
    }
    if (!found) {
        t.status = 404;
        logTrackTelemetry(t, requestedPath, clock);
        co_return HttpResponse::error(404, QStringLiteral("track not found"));
    }
    const QString sourcePath = found->path();
    // The library file is opened once, first, and only inside the music folder. Its status, read
    // from that descriptor, also tells whether a probed codec is still current; the probe and the
    // encoder read the same descriptor.
    std::optional<OpenedFile> source;
    bool outside = false;
    try {
        source = openLibraryFile(sourcePath, library->snapshot.selectedFolder);
    } catch (const NotInMusicFolder&) {
        outside = true;
    } catch (...) {
        t.status = 500;
        logTrackTelemetry(t, requestedPath, clock);
        throw;
    }
    // A pipe or device would block a read or the encoder for good: regular files only.
    if (outside || !source->regular) {
        t.status = 404;
        logTrackTelemetry(t, requestedPath, clock);
        co_return HttpResponse::error(404, QStringLiteral("track not found"));
    }
    const TranscodeService::FileVersion version{source->size, source->modified};
    const std::shared_ptr<const OpenFile> sourceFile = source->file;
    t.mode = co_await m_transcoder->effectiveTranscodeFormat(t.requestedMode, sourcePath, version, sourceFile);
    QString servePath = sourcePath;
    if (t.mode) {
        source.reset();
        TranscodeResult result;
        try {
            result = co_await m_transcoder->transcodeTrack(sourcePath, *t.mode, transcodeBitrate(t.hint), sourceFile,
                                                           request.stillWanted);
        } catch (...) {
            t.status = 500;
            logTrackTelemetry(t, requestedPath, clock);
            throw;
        }
        t.cacheHit = result.cacheHit;
        t.transcodeMs = result.transcodeMs;
        servePath = result.outputPath;
    }

    // Opened once; its size comes from that descriptor, and the connection sends from it.
    OpenedFile opened;
    try {
        opened = source ? std::move(*source) : openForSending(servePath);
    } catch (...) {
        t.status = 500;
        logTrackTelemetry(t, requestedPath, clock);
        throw;
    }
    co_return fileAnswer(t, request, requestedPath, clock, servePath, opened);
}

} // namespace vireo

#include "LibraryApiHandler.moc"
