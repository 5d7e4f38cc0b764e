#pragma once
#include "server/LibraryRouteHandler.h"
#include "server/api/ApiRecords.h"
#include "server/api/ListeningHistoryStore.h"
#include "server/api/TranscodeService.h"

#include "library/store/LocalLibraryStore.h"
#include "library/store/LocalTrack.h"
#include "platform/SerialExecutor.h"

#include <QElapsedTimer>
#include <QObject>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

namespace vireo {

class LocalHTTPServerService;
class UserDefaults;

// What the library routes read from their host: a fresh snapshot per request, the published
// base URL and library name, and the user defaults.
struct LibraryApiContext {
    std::function<QCoro::Task<LibrarySnapshot>()> loadSnapshot;
    // Optional: the change marker of the store loadSnapshot reads. While it stays equal to the
    // one read before the last snapshot, that snapshot is reused instead of loaded again, and
    // "/track" trusts it without asking the store while no store of this process has committed
    // since (libraryCommitCount()) and the store confirmed it less than a second ago.
    std::function<QCoro::Task<LibraryChangeMarker>()> changeMarker;
    std::function<std::optional<QUrl>()> baseURL;
    std::function<QString()> libraryName;
    std::function<UserDefaults&()> defaults;
    QString transcodeCacheRoot;
};

// "/library", "/library/version", "/history", "/history/event" and "/track".
class LibraryApiHandler : public QObject, public LibraryRouteHandler {
    Q_OBJECT
public:
    explicit LibraryApiHandler(LibraryApiContext context, TranscodeTools tools = TranscodeTools::standard(),
                               QObject* parent = nullptr);
    // The same, bound to the server (its store, base URL, name, defaults and transcode cache);
    // installs itself as the server's library route handler and logs the transcoding tools
    // (unless probeToolchain is false: the caller runs transcoder().probeTranscodeToolchain()).
    static LibraryApiHandler* attach(LocalHTTPServerService& server, bool probeToolchain = true);
    // Stops the encoders and probes still running for requests: none outlives the handler.
    ~LibraryApiHandler() override;

    ListeningHistoryStore& historyStore() { return m_history; }
    TranscodeService& transcoder() { return *m_transcoder; }

    // A "started" event from the desktop's own player (source "macos").
    void recordDesktopPlaybackEvent(const LocalTrack& track, double positionSeconds);
    // Per-album play statistics for the main window, newest first.
    QList<LocalListeningHistoryAlbumSummary> listeningHistoryAlbumSummaries(const QList<LocalTrack>& tracks);

    QCoro::Task<HttpResponse> library(HttpRequest request) override;
    QCoro::Task<HttpResponse> libraryVersion(HttpRequest request) override;
    QCoro::Task<HttpResponse> history(HttpRequest request) override;
    QCoro::Task<HttpResponse> historyEvent(HttpRequest request) override;
    QCoro::Task<HttpResponse> track(HttpRequest request) override;
    std::function<std::optional<HttpResponse>(const HttpRequest&)> offThreadTrack() override;
    void stopPrograms() override;

    // A snapshot read that started after this call: requests that arrive while one read runs
    // share the next one, so concurrent requests cost one read, and none sees an older library
    // than the one saved when it arrived. With a change marker, a read whose marker is unchanged
    // reuses the last snapshot.
    QCoro::Task<LibrarySnapshot> freshSnapshot();

private:
    class SnapshotRead;
    class CachedLibrary;
    class LibraryAnswer;
    class ConfirmedLibrary;
    QCoro::Task<std::shared_ptr<const CachedLibrary>> freshLibrary();
    std::shared_ptr<const CachedLibrary> confirmedLibrary() const;
    void startSnapshotRead();
    QCoro::Task<void> runSnapshotRead(std::shared_ptr<SnapshotRead> read);
    std::shared_ptr<LibraryAnswer> libraryAnswer(std::shared_ptr<const CachedLibrary> library, HttpRequest& request);
    QCoro::Task<void> buildLibraryAnswer(std::shared_ptr<LibraryAnswer> answer);

    std::shared_ptr<SnapshotRead> m_runningRead;
    std::shared_ptr<SnapshotRead> m_pendingRead;
    std::shared_ptr<const CachedLibrary> m_cached;  // the last snapshot read with a marker
    // The encoded "/library" answers of the current library, newest last, each shared by every
    // request that asks for the same; built one at a time off the main thread.
    QList<std::shared_ptr<LibraryAnswer>> m_answers;
    SerialExecutor m_answerBuilder;
    LibraryApiContext m_context;
    ListeningHistoryStore m_history;
    std::unique_ptr<TranscodeService> m_transcoder;
    // m_cached while the store vouches for it, with the commit count and time it did.
    std::shared_ptr<ConfirmedLibrary> m_confirmedLibrary;
};

// The per-request line "telemetry.track.request ..." (category "vireo-app.server", info).
struct TrackTelemetry {
    QString track;
    std::optional<QString> mode;
    std::optional<QString> requestedMode;
    std::optional<QString> hint;
    QString reqRange = QStringLiteral("-");
    bool hasRange = false;
    qint64 status = 200;
    qint64 bytes = 0;
    QString mime = QStringLiteral("-");
    QString respRange = QStringLiteral("-");
    QString respLength = QStringLiteral("-");
    bool cacheHit = false;
    std::optional<double> transcodeMs;
};
QString trackTelemetryLine(const TrackTelemetry& t, double totalMs);

} // namespace vireo
