// Relayed answers of 200 MB through the cloud tunnel, one read from a file and one the route
// makes in memory: the server's peak memory beyond its resting size (the in-memory body itself
// included), as a multiple of the body, and the longest time its event loop stood still.
#include "BenchArguments.h"
#include "BenchSupport.h"
#include "OneAnswerHandler.h"
#include "platform/UserDefaults.h"
#include "server/LocalHTTPServerService.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>

using namespace vireo;

using vireo::bench::resetPeakMemory;
using vireo::bench::statusKiB;

namespace {

constexpr qint64 kBodyBytes = 200LL * 1024 * 1024;

class FileHandler : public bench::OneAnswerHandler {
public:
    QString path;
    QByteArray madeBody;   // answered instead of the file when set, as a route's cached text would be
    QCoro::Task<HttpResponse> answer() override
    {
        if (!madeBody.isEmpty())
            co_return HttpResponse::raw(200, {{"Content-Type", "application/json"},
                                              {"Content-Length", QByteArray::number(madeBody.size())}},
                                        madeBody);
        HttpResponse response = HttpResponse::raw(200, {{"Content-Type", "audio/flac"},
                                                        {"Content-Length", QByteArray::number(kBodyBytes)}});
        response.fileBody = HttpFileBody{path, 0, kBodyBytes, nullptr};
        co_return response;
    }
};

// The relay runs in a child process (this program with "--relay"), so what it holds of the answer
// does not count towards the server's figures. It prints its port, sends each line of its input
// down the first tunnel as a request and prints the size of each answer when it arrives.
int runRelay()
{
    QWebSocketServer relay(QStringLiteral("bench relay"), QWebSocketServer::NonSecureMode);
    relay.listen(QHostAddress::LocalHost, 0);
    std::printf("%d\n", int(relay.serverPort()));
    std::fflush(stdout);
    QWebSocket* tunnel = nullptr;
    const auto sendNext = [&] {
        char buffer[4096];
        if (!std::fgets(buffer, sizeof buffer, stdin))
            QCoreApplication::exit(0);
        else
            tunnel->sendTextMessage(QString::fromUtf8(buffer).trimmed());
    };
    QObject::connect(&relay, &QWebSocketServer::newConnection, [&] {
        while (QWebSocket* ws = relay.nextPendingConnection()) {
            if (tunnel)
                continue;
            tunnel = ws;
            QObject::connect(ws, &QWebSocket::textMessageReceived, [&](const QString& text) {
                std::printf("%lld\n", qint64(text.size()));
                std::fflush(stdout);
                sendNext();
            });
            sendNext();
        }
    });
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char** argv)
{
    bool relayMode = false;
    if (const auto exit = bench::Arguments("bench_relay", "the server's peak memory and longest event-loop stall while 200 MB answers go\n"
                                                          "through the cloud tunnel to a stand-in relay; no options")
                              .flag("--relay", &relayMode, nullptr)
                              .parse(argc, argv))
        return *exit;
    QTemporaryDir scratch;
    qputenv("XDG_DATA_HOME", QFile::encodeName(scratch.path() + QStringLiteral("/data")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch.path() + QStringLiteral("/config")));
    QCoreApplication app(argc, argv);
    if (relayMode)
        return runRelay();
    QLoggingCategory::setFilterRules(QStringLiteral("vireo-app.server.info=false"));

    const QString path = scratch.path() + QStringLiteral("/big.flac");
    {
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        const QByteArray block(1024 * 1024, 'f');
        for (qint64 i = 0; i < kBodyBytes / block.size(); ++i)
            file.write(block);
    }

    QProcess relay;
    relay.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--relay")});
    relay.waitForReadyRead(10000);
    const int relayPort = relay.readLine().trimmed().toInt();
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.baseURL"), QStringLiteral("http://127.0.0.1:%1").arg(relayPort));
    LocalHTTPServerService server(nullptr, nullptr);
    FileHandler handler;
    handler.path = path;
    server.setLibraryRouteHandler(&handler);
    const QString token = server.rotateAuthToken();

    const auto measure = [&](const char* what, const std::function<void()>& prepare) {
        // Settle, then measure from here.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 300)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        const qint64 restingKiB = statusKiB("VmRSS:");
        resetPeakMemory();
        prepare();

        qint64 longestStallMs = 0;
        QElapsedTimer sinceTick;
        sinceTick.start();
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            longestStallMs = qMax(longestStallMs, sinceTick.restart());
        });
        ticker.start(5);

        QElapsedTimer wall;
        wall.start();
        relay.write("{\"type\":\"relay_request\",\"requestId\":\"b\",\"method\":\"GET\",\"pathWithQuery\":\"/track?path=x&token="
                    + token.toUtf8() + "\",\"headers\":{}}\n");
        QByteArray answerChars;
        while (answerChars.isEmpty() && wall.elapsed() < 120000) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            if (relay.canReadLine())
                answerChars = relay.readLine().trimmed();
        }
        const bool answered = !answerChars.isEmpty();
        const qint64 wallMs = wall.elapsed();
        ticker.stop();
        const qint64 peakKiB = statusKiB("VmHWM:");

        const double multiple = double(peakKiB - restingKiB) * 1024.0 / double(kBodyBytes);
        std::printf("relayed answer of %lld MB %s: %s, a message of %lld characters in %lld ms\n", kBodyBytes >> 20, what,
                    answered ? "complete" : "NOT COMPLETE", answerChars.toLongLong(), wallMs);
        std::printf("  peak memory beyond rest: %lld MB = %.2f x the body   (goal: at most about 1.5 x)\n",
                    (peakKiB - restingKiB) >> 10, multiple);
        std::printf("  longest event-loop stall: %lld ms          (goal: no stall a user or client would notice, < 100 ms)\n",
                    longestStallMs);
        return answered;
    };
    bool answered = measure("from a file", [] {});
    // The body is made after the resting size is taken, so it counts; making it is the route's
    // work, not the relay's, so it is done before the stall is watched.
    answered = measure("held in memory by the route", [&] { handler.madeBody = QByteArray(kBodyBytes, 'j'); }) && answered;
    relay.closeWriteChannel();
    relay.waitForFinished(5000);
    return answered ? 0 : 1;
}
