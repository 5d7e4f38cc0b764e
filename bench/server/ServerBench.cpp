// Request parsing cost, and whole /health round trips over loopback sockets.
#include "BenchArguments.h"
#include "platform/UserDefaults.h"
#include "server/HttpRequestParser.h"
#include "server/LocalHTTPServerService.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

using namespace vireo;

// The two parsing benchmarks run on this one request in memory, with no socket involved, while the
// round trip drives a real server from a client in the same process. main points the data and
// settings folders at a scratch directory and switches cloud streaming off before any benchmark
// runs, so no server is built with the user's own settings.
static const QByteArray kTrackRequest =
    "GET /track?path=%2FMusic%2FArtist%2FAlbum%2F01%20Song.m4a&token=0123456789ABCDEF0123456789ABCDEF&transcode=m4a HTTP/1.1\r\n"
    "Host: 127.0.0.1:48484\r\nRange: bytes=0-65535\r\nX-Vireo-Device-ID: phone\r\nUser-Agent: bench\r\n\r\n";

static void BM_ParseTrackRequest(benchmark::State& state)
{
    for (auto _ : state) {
        auto parsed = parseHttpRequest(kTrackRequest);
        // Keeps the compiler from dropping a result that nothing reads.
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_ParseTrackRequest);

static void BM_FramingCheck(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(isCompleteRequest(kTrackRequest));
}
BENCHMARK(BM_FramingCheck);

static void BM_HealthRoundTrip(benchmark::State& state)
{
    LocalHTTPServerService server(nullptr, nullptr);
    // The event loop is turned until the server has an address; only then is its port read. This
    // set-up lies outside the timed loop.
    while (server.baseURL().isEmpty())
        QCoreApplication::processEvents();
    const quint16 port = server.serverPort();
    for (auto _ : state) {
        // A new socket per iteration, so the time includes connecting and closing as well as the
        // answer.
        QTcpSocket socket;
        QEventLoop loop;
        QByteArray answer;
        QObject::connect(&socket, &QTcpSocket::connected, [&] { socket.write("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); });
        QObject::connect(&socket, &QTcpSocket::readyRead, [&] { answer += socket.readAll(); });
        // The answer counts as complete when the connection closes, so no length has to be parsed
        // here.
        QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
        socket.connectToHost(QHostAddress::LocalHost, port);
        loop.exec();
        if (!answer.startsWith("HTTP/1.1 200"))
            state.SkipWithError("health failed");
    }
}
BENCHMARK(BM_HealthRoundTrip)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    if (const auto exit = vireo::bench::Arguments("bench_server", "request parsing, and whole /health round trips over loopback sockets")
                              .passOn("--benchmark_", "Google Benchmark's options (--benchmark_filter=REGEX, ...)")
                              .parse(argc, argv))
        return *exit;
    QTemporaryDir scratch;
    qputenv("XDG_DATA_HOME", QFile::encodeName(scratch.path() + QStringLiteral("/data")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch.path() + QStringLiteral("/config")));
    QCoreApplication app(argc, argv);
    // Needs the scratch folders above to be set first, and must come before a server is
    // constructed.
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.streamingEnabled"), false);
    benchmark::Initialize(&argc, argv);
    // Anything Google Benchmark did not consume ends the run with code 2 before work starts.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
