// The GUI thread during a first scan of 5,000 new files through the library model: the largest
// gap between 10 ms timer ticks of its event loop, beside the 50 ms goal. Every web service
// answers from a local fake server (no network), unpaced. The files are made once under
// $VIREO_BENCH_CACHE (default: bench-cache in the build folder).
#include "BenchArguments.h"
#include "BenchLibraryOptions.h"
#include "BenchSupport.h"
#include "fakeweb/FakeWebServer.h"
#include "library/pipeline/LibraryScannerViewModel.h"
#include "metadata/AlbumArtCacheService.h"
#include "metadata/MusicBrainzMetadataService.h"
#include "metadata/RequestPacer.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace vireo;

namespace {

constexpr int kFiles = 5000;
constexpr double kGoalMs = 50;

// CPU time of the calling thread.
qint64 threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

int main(int argc, char** argv)
{
    if (const auto exit = vireo::bench::Arguments("bench_window_scan",
                                                  "the GUI thread's largest gap during a first scan of 5,000 new files; no options")
                              .parse(argc, argv))
        return *exit;
    // Keep the run away from the user's own library and defaults.
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + QStringLiteral("/data")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/config")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(home.path() + QStringLiteral("/cache")));
    // The app finds its tag probe beside itself; this bench finds it on the PATH.
    qputenv("PATH", QByteArray(VIREO_TAGPROBE_DIR) + ':' + qgetenv("PATH"));
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Vireo"));
    UserDefaults::resetForTesting();

    std::printf("making %d files (once)...\n", kFiles);
    std::fflush(stdout);
    const QString music = bench::taggedLibrary(bench::cacheDir(QStringLiteral("vireo-bench-window")) + QStringLiteral("/music-5000"),
                                               {{"mp3", "libmp3lame"}}, {}, kFiles);
    if (music.isEmpty()) {
        std::fprintf(stderr, "could not make the music folder (is ffmpeg installed?)\n");
        return 1;
    }

    test::FakeWebServer server;
    if (!server.start()) {
        std::fprintf(stderr, "could not start the fake web server\n");
        return 1;
    }
    server.setHandler([](const test::RecordedRequest& r) -> std::optional<test::FakeResponse> {
        if (r.path == "/search")
            return test::FakeResponse::json(R"({"resultCount":0,"results":[]})");
        if (r.path == "/ws/2/release")
            return test::FakeResponse::json(R"({"releases":[]})");
        if (r.path == "/ws/2/recording")
            return test::FakeResponse::json(R"({"recordings":[]})");
        return test::FakeResponse::statusOnly(404);
    });
    server.pointWebServicesHere();
    // The one-request-a-second pacing spares the real MusicBrainz; against the local server it
    // would only stretch the scan to hours (5,000 track and 500 album look-ups) with the GUI idle
    // between answers. Unpaced, answers arrive as fast as the model takes them.
    musicBrainzPacer().setSpacing(std::chrono::milliseconds(0));

    QNetworkAccessManager session;
    LibraryScannerViewModel model(bench::localLibraryOptions(&session));
    if (!QTest::qWaitFor([&] { return !model.isLoadingLibrary(); }, 30000)) {
        std::fprintf(stderr, "the library model did not load\n");
        return 1;
    }

    // Ticks every 10 ms on the GUI thread while the scan runs; the largest gap is how long the
    // event loop was held at once.
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 largest = 0;
    qint64 largestAt = 0;
    QString largestStage;
    int ticks = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(10);
    // Gaps over the goal, with the stage shown before and after each: where to look.
    struct Gap {
        qint64 ms;
        qint64 cpuMs; // what the GUI thread itself ran meanwhile; the rest it waited or was not scheduled
        qint64 at;
        QString before;
        QString after;
    };
    std::vector<Gap> overGoal;
    QString stageAtLastTick;
    qint64 lastCpu = threadCpuMs();
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        const qint64 cpu = threadCpuMs();
        const QString stage = model.scanProgressMessage();
        if (now - last > largest) {
            largest = now - last;
            largestAt = now;
            largestStage = stage;
        }
        if (double(now - last) > kGoalMs)
            overGoal.push_back({now - last, cpu - lastCpu, now, stageAtLastTick, stage});
        stageAtLastTick = stage;
        lastCpu = cpu;
        last = now;
        ++ticks;
    });
    tick.start();
    QTimer::singleShot(0, &model, [&] { model.startScan(music, false, false); });
    // Wait for the scan to start, then to end.
    // Waited for in a plain event loop, as the application runs: QTest::qWaitFor sleeps 10 ms
    // between its rounds of events, and those sleeps would be counted as gaps.
    bool started = false;
    bool done = false;
    {
        QEventLoop loop;
        QObject::connect(&model, &LibraryScannerViewModel::isScanningChanged, &loop, [&] {
            if (model.isScanning()) {
                started = true;
            } else if (started) {
                done = true;
                loop.quit();
            }
        });
        QTimer::singleShot(30 * 60 * 1000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    const qint64 scanMs = clock.elapsed();
    // Whatever the end of the scan queued (publication, regroup) runs in the next 200 ms.
    {
        QEventLoop loop;
        QTimer::singleShot(200, &loop, &QEventLoop::quit);
        loop.exec();
    }
    tick.stop();
    largest = std::max(largest, clock.elapsed() - last);

    std::printf("scan of %d new files: %s in %.2f s, %lld tracks, %d web requests, %d ticks\n", kFiles,
                done ? "finished" : "TIMED OUT", double(scanMs) / 1000.0, static_cast<long long>(model.tracks().size()),
                server.requestCount(), ticks);
    if (!model.errorMessageText().isEmpty())
        std::printf("  scan error: %s\n", qPrintable(model.errorMessageText()));
    std::printf("largest GUI gap between 10 ms ticks during the scan: %lld ms (at %.2f s, \"%s\"); goal <= %.0f ms %s\n",
                static_cast<long long>(largest), double(largestAt) / 1000.0, qPrintable(largestStage), kGoalMs,
                double(largest) <= kGoalMs ? "(met)" : "(NOT met)");
    std::sort(overGoal.begin(), overGoal.end(), [](const Gap& a, const Gap& b) { return a.ms > b.ms; });
    if (!overGoal.empty())
        std::printf("gaps over the goal: %zu; the longest:\n", overGoal.size());
    for (size_t i = 0; i < overGoal.size() && i < 8; ++i)
        std::printf("  %lld ms (GUI thread on the CPU %lld ms) at %.2f s (\"%s\" -> \"%s\")\n",
                    static_cast<long long>(overGoal[i].ms), static_cast<long long>(overGoal[i].cpuMs),
                    double(overGoal[i].at) / 1000.0, qPrintable(overGoal[i].before), qPrintable(overGoal[i].after));
    return done ? 0 : 1;
}
