// A relayed /health while the same tunnel carries the transcode of a 5-minute FLAC track to mp3
// (each round a new quality, so each is a real encode): how long /health waits. Goal: under
// 0.5 s. The relay is an in-process WebSocket server on 127.0.0.1.
#include "BenchArguments.h"
#include "BenchSupport.h"
#include "server/LocalHTTPServerService.h"
#include "server/api/LibraryApiHandler.h"
#include "server/api/LibraryPayloadBuilder.h"

#include "library/store/LocalLibraryStore.h"
#include "platform/AppPaths.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cstdio>

using namespace vireo;

namespace {

// Builds one request as the tunnel carries it, in a single text message. The headers stay empty,
// so a token has to travel in the target's query. The id comes back in the answer and is what
// pairs the two.
QString frame(const QString& id, const QString& target)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("type"), QStringLiteral("relay_request")},
                                                       {QStringLiteral("requestId"), id},
                                                       {QStringLiteral("method"), QStringLiteral("GET")},
                                                       {QStringLiteral("pathWithQuery"), target},
                                                       {QStringLiteral("headers"), QJsonObject{}}})
                                 .toJson(QJsonDocument::Compact));
}

// Returns the process's exit code: 1 when the track, the tunnel or an answer is missing, else 0. A
// /health slower than the goal does not change it.
int run(const QString& scratch)
{
    const QString tones = bench::cacheDir(QStringLiteral("relay-transcode"));
    QDir().mkpath(tones);
    const QString flac = tones + QStringLiteral("/five-minutes.flac");
    // The track is made only when it is absent, so later runs skip this step. 300 s of a 440 Hz
    // sine is the five minutes.
    if (!QFileInfo::exists(flac)
        && !bench::runFfmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                              QStringLiteral("sine=frequency=440:duration=300"), flac})) {
        std::printf("could not make the 5-minute track with ffmpeg\n");
        return 1;
    }
    LocalTrack track;
    track.url = flac;
    track.title = QStringLiteral("Five Minutes");
    track.artist = QStringLiteral("Bench");
    track.album = QStringLiteral("Bench");
    track.fileExtension = QStringLiteral("FLAC");
    const QString databasePath = AppPaths::appDataPath(QStringLiteral("Library.sqlite"));
    {
        // Closed at the end of the scope, before the server opens the same database.
        auto writer = LocalLibraryStore::openBlocking(databasePath);
        QCoro::waitFor(writer->replaceScannedTracks(tones, {track}));
    }

    QWebSocketServer relay(QStringLiteral("bench relay"), QWebSocketServer::NonSecureMode);
    relay.listen(QHostAddress::LocalHost, 0);
    // Null until the server connects; the wait below relies on that to see that the tunnel is
    // open.
    QWebSocket* tunnel = nullptr;
    QHash<QString, qint64> answeredAt;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(&relay, &QWebSocketServer::newConnection, [&] {
        while (QWebSocket* ws = relay.nextPendingConnection()) {
            tunnel = ws;
            QObject::connect(ws, &QWebSocket::textMessageReceived, [&](const QString& text) {
                const QString id = QJsonDocument::fromJson(text.toUtf8()).object().value(QStringLiteral("requestId")).toString();
                // Times come from the same clock as the send times, so they can be subtracted. A
                // second message with the same id would replace the first one's time.
                answeredAt.insert(id, clock.elapsed());
            });
        }
    });
    // Both settings are written before the server is built, so that it finds the relay's address
    // and port when it starts.
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.baseURL"),
                                      QStringLiteral("http://127.0.0.1:%1").arg(relay.serverPort()));
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.streamingEnabled"), true);

    LocalServerOptions options;
    options.listenAddress = QHostAddress::LocalHost;
    options.preferredPort = 0;
    LocalHTTPServerService server(LocalLibraryStore::openBlocking(databasePath), nullptr, options);
    LibraryApiHandler::attach(server);
    // Waits up to 20 s for both: the local server listening and its connection to the relay.
    if (!bench::waitInEventLoop([&] { return !server.baseURL().isEmpty() && tunnel; }, 20000)) {
        std::printf("the tunnel did not open\n");
        return 1;
    }
    const QString token = server.rotateAuthToken();
    std::printf("relayed /health while a relayed transcode of a 5-minute FLAC to mp3 runs (goal: under 500 ms)\n");
    const QStringList hints{QStringLiteral("excellent"), QStringLiteral("constrained"), QStringLiteral("standard")};
    for (int round = 0; round < hints.size(); ++round) {
        const QString trackId = QStringLiteral("track-%1").arg(round);
        const QString healthId = QStringLiteral("health-%1").arg(round);
        const qint64 trackSent = clock.elapsed();
        // The track is asked for first so that /health arrives behind it. The path is encoded
        // because it sits in a query.
        tunnel->sendTextMessage(frame(trackId, QStringLiteral("/track?path=") + encodeQueryValue(flac)
                                                   + QStringLiteral("&transcode=mp3&qualityHint=") + hints[round]
                                                   + QStringLiteral("&token=") + token));
        // The condition is never true, so this lasts the full 300 ms. Unlike a sleep it keeps the
        // event loop turning, which the relay and the server need to pass the request on.
        bench::waitInEventLoop([] { return false; }, 300); // a fixed pause: the encoder is under way
        const qint64 healthSent = clock.elapsed();
        tunnel->sendTextMessage(frame(healthId, QStringLiteral("/health")));
        // Waiting for both answers keeps one round's transcode from running into the next. Each
        // round has up to 300 s.
        if (!bench::waitInEventLoop([&] { return answeredAt.contains(healthId) && answeredAt.contains(trackId); }, 300000)) {
            std::printf("  round %d: no answer\n", round + 1);
            return 1;
        }
        // The track sent at 1,000, /health at 1,300 and answers at 1,340 and 9,000 print 40 ms,
        // 8,000 ms and "before". The track's time includes the 300 ms pause; that of /health does
        // not.
        std::printf("  round %d: /health %5lld ms, transcoded track %5lld ms, /health %s the track\n", round + 1,
                    answeredAt.value(healthId) - healthSent, answeredAt.value(trackId) - trackSent,
                    answeredAt.value(healthId) < answeredAt.value(trackId) ? "before" : "after");
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (const auto exit = vireo::bench::Arguments("bench_relay_transcode",
                                                  "times a relayed /health while the same tunnel carries a transcode; no options")
                              .parse(argc, argv))
        return *exit;
    QTemporaryDir scratch(QDir::tempPath() + QStringLiteral("/vireo-relay-transcode-bench-XXXXXX"));
    // Has to precede the application object and the settings that run() writes, so that they land
    // in the scratch folder.
    qputenv("XDG_DATA_HOME", QFile::encodeName(scratch.path() + QStringLiteral("/data")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch.path() + QStringLiteral("/config")));
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("vireo-app.server.info=false"));
    return run(scratch.path());
}
