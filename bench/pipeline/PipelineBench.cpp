// Full first scan of 1,000 generated files through the library model, with every web service
// answering from a local fake server, timed stage by stage; then an unchanged rescan (the walk
// is skipped) for comparison. Fixtures are made once under $VIREO_BENCH_CACHE (default
// bench-cache in the build folder); $VIREO_BENCH_WEB_DELAY_MS delays every web answer (default 0);
// $VIREO_BENCH_MB_SPACING_MS spaces MusicBrainz requests (default 0, unpaced).
#include "BenchArguments.h"
#include "BenchLibraryOptions.h"
#include "BenchSupport.h"
#include "fakeweb/FakeWebServer.h"
#include "library/pipeline/LibraryScannerViewModel.h"
#include "metadata/AlbumArtCacheService.h"
#include "metadata/MusicBrainzMetadataService.h"
#include "metadata/RequestPacer.h"
#include "platform/ServiceEndpoints.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

using namespace vireo;

namespace {

// 1,000 tagged mp3 files: 10 artists, 100 albums of 10 tracks, in Artist/Album folders.
QString musicFolder()
{
    return bench::taggedLibrary(bench::cacheDir(QStringLiteral("vireo-bench-pipeline")) + QStringLiteral("/music-1000"),
                                {{"mp3", "libmp3lame"}});
}

// Wall time per progress text, in order of first appearance. The look-up texts of the
// organising step are shown under the stage that ran them.
class StageClock {
public:
    explicit StageClock(LibraryScannerViewModel& model) : m_model(model)
    {
        QObject::connect(&model, &LibraryScannerViewModel::scanProgressMessageChanged, &model,
                         [this] { enter(m_model.scanProgressMessage()); });
    }
    void start()
    {
        m_stages.clear();
        m_order.clear();
        m_current.clear();
        m_main.clear();
        m_clock.start();
        m_last = 0;
    }
    void stop() { enter(QString()); }
    void print(const char* title) const
    {
        qint64 total = 0;
        for (const QString& s : m_order)
            total += m_stages.value(s);
        std::printf("\n%s: %.2f s\n", title, double(total) / 1000.0);
        for (const QString& s : m_order)
            std::printf("  %-62s %9.1f ms %5.1f %%\n", qPrintable(s), double(m_stages.value(s)),
                        total ? 100.0 * double(m_stages.value(s)) / double(total) : 0.0);
    }

private:
    void enter(const QString& message)
    {
        const qint64 now = m_clock.elapsed();
        if (!m_current.isEmpty()) {
            if (!m_stages.contains(m_current))
                m_order.append(m_current);
            m_stages[m_current] += now - m_last;
        }
        m_last = now;
        if (message.isEmpty())
            return;
        const bool lookup = message == QLatin1String("Resolving album release years")
            || message == QLatin1String("Checking iTunes artwork");
        if (!lookup)
            m_main = message;
        m_current = lookup ? m_main + QStringLiteral(" > ") + message : message;
    }

    LibraryScannerViewModel& m_model;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    QString m_current;
    QString m_main;
    QHash<QString, qint64> m_stages;
    QStringList m_order;
};

} // namespace

int main(int argc, char** argv)
{
    if (const auto exit = bench::Arguments("bench_pipeline",
                                           "a first scan of 1,000 files through the library model, stage by stage, then an\n"
                                           "unchanged rescan; no options ($VIREO_BENCH_WEB_DELAY_MS delays every web answer,\n"
                                           "$VIREO_BENCH_MB_SPACING_MS spaces MusicBrainz requests)")
                              .parse(argc, argv))
        return *exit;
    bench::LibraryBenchApp app(argc, argv, VIREO_TAGPROBE_DIR);
    UserDefaults::resetForTesting();

    const QString music = musicFolder();
    if (music.isEmpty()) {
        std::fprintf(stderr, "could not make the music folder (is ffmpeg installed?)\n");
        return 1;
    }

    const int delayMs = qEnvironmentVariableIntValue("VIREO_BENCH_WEB_DELAY_MS");
    test::FakeWebServer server;
    if (!server.start()) {
        std::fprintf(stderr, "could not start the fake web server\n");
        return 1;
    }
    server.setHandler([delayMs](const test::RecordedRequest& r) -> std::optional<test::FakeResponse> {
        test::FakeResponse answer;
        if (r.path == "/search")
            answer = test::FakeResponse::json(R"({"resultCount":0,"results":[]})");
        else if (r.path == "/ws/2/release")
            answer = test::FakeResponse::json(R"({"releases":[]})");
        else if (r.path == "/ws/2/recording")
            answer = test::FakeResponse::json(R"({"recordings":[]})");
        else
            answer = test::FakeResponse::statusOnly(404);
        return delayMs > 0 ? answer.delayed(delayMs) : answer;
    });
    server.pointWebServicesHere();
    // The one-request-a-second MusicBrainz pacing is not what this times: against the local
    // server it would only hold the first scan for over half an hour (two track searches and
    // album look-ups, each a second apart) with the pipeline idle between answers.
    const int spacingMs = qEnvironmentVariableIntValue("VIREO_BENCH_MB_SPACING_MS");
    musicBrainzPacer().setSpacing(std::chrono::milliseconds(spacingMs));

    QNetworkAccessManager session;
    LibraryScannerViewModel model(bench::localLibraryOptions(&session));
    if (!bench::waitInEventLoop([&] { return !model.isLoadingLibrary(); }, 30000)) {
        std::fprintf(stderr, "the library model did not load\n");
        return 1;
    }

    StageClock stages(model);
    auto runScan = [&](const char* title) {
        server.clearRequests();
        stages.start();
        model.startScan(music, false, false);
        const bool done = bench::waitInEventLoop([&] { return !model.isScanning(); }, 30 * 60 * 1000);
        stages.stop();
        stages.print(title);
        std::printf("  tracks %lld, web requests %d, error: %s\n", static_cast<long long>(model.tracks().size()),
                    server.requestCount(), done ? qPrintable(model.errorMessageText()) : "timed out");
        return done && model.errorMessageText().isEmpty();
    };
    std::printf("1,000 files, web answers delayed by %d ms, MusicBrainz requests spaced %d ms\n", delayMs, spacingMs);
    if (!runScan("Full first scan"))
        return 1;
    if (!runScan("Unchanged rescan (walk skipped)"))
        return 1;
    return 0;
}
