// A relay that sends 4,000 requests of 60 KB while every place of the tunnel is held by a slow
// answer: how far the server's resident memory grows, and how the requests were answered.
#include "BenchArguments.h"
#include "BenchSupport.h"
#include "OneAnswerHandler.h"
#include "platform/UserDefaults.h"
#include "server/LocalHTTPServerService.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFuture>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QProcess>
#include <QPromise>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketServer>

#include <QCoroFuture>
#include <cstdio>
#include <unistd.h>

using namespace vireo;

namespace {

// The same executable runs as two processes: the parent holds the server under test, and the child
// it starts with --relay plays the relay. They talk through the child's pipes, with the port and
// the answer statuses coming out and JSON frames of one line each going in. The parent stores the
// child's address as the cloud base URL, fills the tunnel with eight held requests, notes its
// resting memory, then writes the flood. It is done when answers and waiting requests together
// reach the number of flood frames, or when the time limit passes.
constexpr int kFloodFrames = 4000;
// Characters of padding per request. Over the whole flood that is 4,000 x 60,000 = 240 MB, so a
// server that kept it all would stand out clearly in the peak.
constexpr int kPadding = 60000;

// Holds every /track answer until the end.
class HeldHandler : public bench::OneAnswerHandler {
public:
    QPromise<void> gate;
    HeldHandler() { gate.start(); }
    // Each call waits on the same promise, so one finish() of the gate completes the future for
    // all held answers.
    QCoro::Task<HttpResponse> answer() override
    {
        co_await gate.future();
        co_return HttpResponse::raw(200, {{"Content-Type", "audio/mp4"}}, "sound");
    }
};

// The relay, in a child process so its own buffers do not count: prints its port, sends each
// line of its input down the first tunnel as soon as it is read, and prints each answer's status.
int runRelay()
{
    QWebSocketServer relay(QStringLiteral("flood relay"), QWebSocketServer::NonSecureMode);
    // Port 0 lets the system pick a free port, which is why the real one is read back and printed
    // for the parent.
    relay.listen(QHostAddress::LocalHost, 0);
    std::printf("%d\n", int(relay.serverPort()));
    // Standard output is a pipe here and therefore fully buffered; without the flush the parent
    // would wait for the port in vain.
    std::fflush(stdout);
    QWebSocket* tunnel = nullptr;
    QByteArray input;
    QSocketNotifier stdinReady(STDIN_FILENO, QSocketNotifier::Read);
    // Reading stays off until a tunnel exists, because the handler below uses the tunnel pointer
    // unchecked. Frames written earlier wait in the pipe.
    stdinReady.setEnabled(false);
    QObject::connect(&stdinReady, &QSocketNotifier::activated, [&] {
        char buffer[65536];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // At end of input the descriptor stays readable, so the notifier would fire without pause
        // if left on.
        if (n <= 0) {
            stdinReady.setEnabled(false);
            return;
        }
        input.append(buffer, n);
        // Compact JSON holds no raw newline, so a newline always ends a frame. A frame can span
        // several reads: with "ab\ncd" in the buffer, "ab" is sent and "cd" stays until its own
        // newline arrives.
        for (qsizetype end; (end = input.indexOf('\n')) >= 0;) {
            tunnel->sendTextMessage(QString::fromUtf8(input.left(end)));
            input.remove(0, end + 1);
        }
    });
    QObject::connect(&relay, &QWebSocketServer::newConnection, [&] {
        while (QWebSocket* ws = relay.nextPendingConnection()) {
            // Later connections are taken off the pending queue but get no handler and no frames.
            if (tunnel)
                continue;
            tunnel = ws;
            // One line per message keeps the parent's count exact; a message with no number under
            // "status" prints 0.
            QObject::connect(ws, &QWebSocket::textMessageReceived, [](const QString& text) {
                std::printf("%d\n", QJsonDocument::fromJson(text.toUtf8()).object().value(QStringLiteral("status")).toInt());
                std::fflush(stdout);
            });
            stdinReady.setEnabled(true);
        }
    });
    return QCoreApplication::exec();
}

QByteArray frame(const QString& id, const QString& target)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("type"), QStringLiteral("relay_request")},
                                     {QStringLiteral("requestId"), id},
                                     {QStringLiteral("method"), QStringLiteral("GET")},
                                     {QStringLiteral("pathWithQuery"), target},
                                     {QStringLiteral("headers"), QJsonObject{}}})
               .toJson(QJsonDocument::Compact)
        + '\n';
}

} // namespace

int main(int argc, char** argv)
{
    bool relayMode = false;
    if (const auto exit = bench::Arguments("bench_relay_flood",
                                           "a stand-in relay sends 4,000 requests of 60 KB while every place of the tunnel\n"
                                           "is held; prints the server's peak resident memory and how the requests were\n"
                                           "answered; no options")
                              .flag("--relay", &relayMode, nullptr)
                              .parse(argc, argv))
        return *exit;
    QTemporaryDir scratch;
    qputenv("XDG_DATA_HOME", QFile::encodeName(scratch.path() + QStringLiteral("/data")));
    // The scratch folders are set before the first use of UserDefaults, so the settings written
    // below stay out of the user's own.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch.path() + QStringLiteral("/config")));
    QCoreApplication app(argc, argv);
    if (relayMode)
        return runRelay();
    QLoggingCategory::setFilterRules(QStringLiteral("vireo-app.server.info=false"));

    QProcess relay;
    relay.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--relay")});
    relay.waitForReadyRead(10000);
    const int relayPort = relay.readLine().trimmed().toInt();
    // Stored before the server is constructed, so the server cannot start out with another
    // address.
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.baseURL"), QStringLiteral("http://127.0.0.1:%1").arg(relayPort));
    LocalHTTPServerService server(nullptr, nullptr);
    HeldHandler handler;
    server.setLibraryRouteHandler(&handler);
    // The index i % 2 below alternates between the two tokens, giving four held requests to each.
    const QString tokens[] = {server.rotateAuthToken(), server.rotateAuthToken()};
    // The wait ends at "connecting", before the tunnel need be up. Writing early loses nothing,
    // since the child reads its input only once it has a tunnel.
    bench::waitInEventLoop([&] { return server.cloudTunnelStatus() == CloudTunnelStatus::connecting; }, 10000);

    QHash<int, int> statuses;
    int answers = 0;
    // Connected before the first frame is written, so no answer goes uncounted. A partly received
    // line stays in the process buffer until its newline comes.
    QObject::connect(&relay, &QProcess::readyReadStandardOutput, [&] {
        while (relay.canReadLine()) {
            ++statuses[relay.readLine().trimmed().toInt()];
            ++answers;
        }
    });
    // Every place held by a slow answer, from two clients.
    for (int i = 0; i < 8; ++i)
        relay.write(frame(QStringLiteral("held-%1").arg(i), QStringLiteral("/track?path=x&token=") + tokens[i % 2]));
    // The condition is never true, so the event loop runs for the full 500 ms and the held
    // requests can reach the handler.
    bench::waitInEventLoop([] { return false; }, 500);
    // Measured with the held requests in place, so their cost is not charged to the flood. The
    // peak is reset afterwards because it would otherwise still include start-up.
    const qint64 restingKiB = bench::statusKiB("VmRSS:");
    bench::resetPeakMemory();

    QElapsedTimer wall;
    wall.start();
    const QString padded = QStringLiteral("/health?pad=") + QString(kPadding, QLatin1Char('p'));
    for (int i = 0; i < kFloodFrames; ++i) {
        // What waits in the pipe to the relay is this process's memory too: kept small.
        while (relay.bytesToWrite() > 512 * 1024)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        // At most 512 KiB is queued when this runs, so the queue peaks at that plus one frame of a
        // little over 60,000 bytes. The event processing above also lets the server work during
        // the flood.
        relay.write(frame(QStringLiteral("flood-%1").arg(i), padded));
    }
    // Every flood frame refused or waiting.
    const bool settled = bench::waitInEventLoop(
        [&] { return answers + server.relayedRequestsWaiting() >= kFloodFrames; }, 300000);
    // Read before the gate opens, so the peak covers the flood alone and not the release of the
    // held answers.
    const qint64 peakKiB = bench::statusKiB("VmHWM:");
    std::printf("%d relayed requests of %d KB with every place held: %s in %lld ms\n", kFloodFrames, kPadding / 1000,
                settled ? "all refused or waiting" : "NOT SETTLED", wall.elapsed());
    std::printf("  peak resident memory beyond rest: %lld MB   (goal: bounded, a few MB)\n", (peakKiB - restingKiB) >> 10);
    std::printf("  waiting: %d requests, %lld KB of frames; answered: %d (503: %d)\n", server.relayedRequestsWaiting(),
                server.relayedRequestBytesWaiting() >> 10, answers, statuses.value(503));
    handler.gate.finish();
    // End of input only switches off the child's notifier and its event loop runs on, so the kill
    // is what ends it.
    relay.closeWriteChannel();
    relay.kill();
    relay.waitForFinished(5000);
    // The exit code tells only whether the flood settled in time; the memory goal is printed, not
    // enforced.
    return settled ? 0 : 1;
}
