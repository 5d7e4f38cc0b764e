#include "LibraryApiHandler.h"

#include "server/api/ApiText.h"
#include "server/api/LibraryPayloadBuilder.h"
#include "server/api/StreamingHelpers.h"

#include "platform/Errors.h"
#include "platform/Logging.h"

#include <QCoroSignal>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>

namespace vireo {

namespace {

QString noSuchFile(const QString& path)
{
    return QStringLiteral("The file \u201c%1\u201d couldn\u2019t be opened because there is no such file.")
        .arg(QFileInfo(path).fileName());
}

void logTrackTelemetry(const TrackTelemetry& t, const QElapsedTimer& clock)
{
    const QString line = trackTelemetryLine(t, static_cast<double>(clock.nsecsElapsed()) / 1e6);
    qCInfo(lcServer, "%s", qUtf8Printable(line));
}

} // namespace

// A snapshot and the path lookups built from it on first use; shared by every request that
// reads the same library version, on the handler's thread only.
class LibraryApiHandler::CachedLibrary {
public:
    LibrarySnapshot snapshot;
    std::optional<LibraryChangeMarker> marker;

    // The track whose path is exactly `path` (the first one, if the library holds it twice).
    const LocalTrack* findExact(const QString& path) const
    {
        if (!m_byPath) {
            m_byPath.emplace();
            m_byPath->reserve(snapshot.tracks.size());
            // Backwards, so the first of two equal paths is the one kept.
            for (qsizetype i = snapshot.tracks.size() - 1; i >= 0; --i)
                m_byPath->insert(snapshot.tracks[i].path(), i);
        }
        const auto it = m_byPath->constFind(path);
        return it == m_byPath->cend() ? nullptr : &snapshot.tracks[*it];
    }

    // The same, or else the track whose path matches in another Unicode normalisation (a
    // client may send the name decomposed).
    const LocalTrack* find(const QString& path) const
    {
        if (const LocalTrack* exact = findExact(path))
            return exact;
        if (!m_byNormalisedPath) {
            m_byNormalisedPath.emplace();
            m_byNormalisedPath->reserve(snapshot.tracks.size());
            for (qsizetype i = snapshot.tracks.size() - 1; i >= 0; --i)
                m_byNormalisedPath->insert(snapshot.tracks[i].path().normalized(QString::NormalizationForm_D), i);
        }
        const auto it = m_byNormalisedPath->constFind(path.normalized(QString::NormalizationForm_D));
        return it == m_byNormalisedPath->cend() ? nullptr : &snapshot.tracks[*it];
    }

private:
    mutable std::optional<QHash<QString, qsizetype>> m_byPath;
    mutable std::optional<QHash<QString, qsizetype>> m_byNormalisedPath;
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
        // The marker is read before the snapshot, so the snapshot is never older than its marker.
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
    } catch (...) {
        m_cached.reset();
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
{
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
    const LibrarySnapshot snapshot = co_await freshSnapshot();
    const LibraryPayload payload = makeLibraryPayload(snapshot, m_context.libraryName(), m_context.baseURL(),
                                                      request.token, m_context.defaults());
    QByteArray body = encodeLibraryPayload(payload);
    const QByteArray length = QByteArray::number(body.size());
    co_return HttpResponse::raw(200, {{"Content-Type", "application/json; charset=utf-8"}, {"Content-Length", length},
                                      {"Connection", "close"}},
                                std::move(body));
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

QCoro::Task<HttpResponse> LibraryApiHandler::track(HttpRequest request)
{
    QElapsedTimer clock;
    clock.start();
    const auto pathValue = request.queryValue(QStringLiteral("path"));
    if (!pathValue || pathValue->isEmpty())
        co_return HttpResponse::error(400, QStringLiteral("missing track path"));
    const QString requestedPath = *pathValue;

    TrackTelemetry t;
    if (const auto v = request.queryValue(QStringLiteral("transcode"))) {
        const QString f = v->toLower();
        if (f == QLatin1String("aac") || f == QLatin1String("mp3") || f == QLatin1String("m4a"))
            t.requestedMode = f;
    }
    if (const auto v = request.queryValue(QStringLiteral("qualityHint")))
        t.hint = v->toLower();
    t.track = sha256Hex(requestedPath);
    if (const auto range = request.header(QStringLiteral("range"))) {
        t.hasRange = true;
        t.reqRange = *range;
    }

    std::shared_ptr<const CachedLibrary> library;
    try {
        library = co_await freshLibrary();
    } catch (...) {
        t.status = 500;
        logTrackTelemetry(t, clock);
        throw;
    }

    // Only a file of the library is ever probed, encoded or served, and always under the
    // library's own spelling of its path.
    const LocalTrack* found = library->find(requestedPath);
    if (!found) {
        t.status = 404;
        logTrackTelemetry(t, clock);
        co_return HttpResponse::error(404, QStringLiteral("track not found"));
    }
    const QString sourcePath = found->path();
    // A pipe or device would block the open or the encoder for good: regular files only. A file
    // that has vanished goes on to the "no such file" answer below.
    if (const QFileInfo source(sourcePath); source.exists() && !source.isFile()) {
        t.status = 404;
        logTrackTelemetry(t, clock);
        co_return HttpResponse::error(404, QStringLiteral("track not found"));
    }

    t.mode = co_await m_transcoder->effectiveTranscodeFormat(t.requestedMode, sourcePath);
    QString servePath = sourcePath;
    if (t.mode) {
        TranscodeResult result;
        try {
            result = co_await m_transcoder->transcodeTrack(sourcePath, *t.mode, transcodeBitrate(t.hint));
        } catch (...) {
            t.status = 500;
            logTrackTelemetry(t, clock);
            throw;
        }
        t.cacheHit = result.cacheHit;
        t.transcodeMs = result.transcodeMs;
        servePath = result.outputPath;
    }

    const QFileInfo info(servePath);
    if (!info.exists()) {
        t.status = 500;
        logTrackTelemetry(t, clock);
        throw VireoError(noSuchFile(servePath));
    }
    const qint64 size = info.size();
    t.mime = mimeTypeForExtension(servePath);
    const QByteArray mime = t.mime.toUtf8();

    if (size < 1) {
        t.respLength = QStringLiteral("0");
        logTrackTelemetry(t, clock);
        co_return HttpResponse::raw(200, {{"Content-Type", mime}, {"Accept-Ranges", "bytes"}, {"Content-Length", "0"},
                                          {"Connection", "close"}});
    }
    {
        QFile probe(servePath);
        if (!probe.open(QIODevice::ReadOnly)) {
            t.status = 500;
            logTrackTelemetry(t, clock);
            throw VireoError(QStringLiteral("The file \u201c%1\u201d couldn\u2019t be opened: %2")
                                 .arg(info.fileName(), probe.errorString()));
        }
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
            response.fileBody = HttpFileBody{servePath, range->first, range->length()};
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
            response.fileBody = HttpFileBody{servePath, 0, size};
        t.status = 200;
        t.respLength = QString::fromLatin1(length);
        t.bytes = head ? 0 : size;
    }
    logTrackTelemetry(t, clock);
    co_return response;
}

} // namespace vireo

#include "LibraryApiHandler.moc"
