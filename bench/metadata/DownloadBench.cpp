// Memory held by answers that are far too large: one 400 MB picture into the artwork cache, and
// six 400 MB service answers at once (as six enrichments ask). Peak resident memory is measured
// in a fresh process per case (memory freed by one case stays resident and would hide the next),
// from the resident size before the downloads to the high-water mark after them.
#include "BenchArguments.h"
#include "BenchSupport.h"
#include "fakeweb/FakeWebServer.h"
#include "metadata/AlbumArtCacheService.h"
#include "metadata/WebRequest.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QFile>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <vector>

using namespace vireo;

namespace {

double peakGrowthMb(const std::function<void()>& work)
{
    vireo::bench::resetPeakMemory();
    const qint64 before = vireo::bench::statusKiB("VmRSS:");
    work();
    return double(vireo::bench::statusKiB("VmHWM:") - before) / 1024.0;
}

} // namespace

int main(int argc, char** argv)
{
    QString which;
    if (const auto exit = vireo::bench::Arguments("bench_downloads", "peak memory of far too large downloads")
                              .word(&which, {QStringLiteral("picture"), QStringLiteral("answers")},
                                    "one case (default: both, each in a process of its own)")
                              .parse(argc, argv))
        return *exit;
    QCoreApplication app(argc, argv);
    if (which.isEmpty()) {
        for (const char* phase : {"picture", "answers"}) {
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedChannels);
            child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(phase)});
            child.waitForFinished(-1);
        }
        return 0;
    }
    test::FakeWebServer server;
    if (!server.start())
        return 1;
    test::FakeResponse huge = test::FakeResponse::bytes({}, "image/jpeg");
    huge.generatedBytes = 400LL * 1024 * 1024;
    huge.announceLength = false; // the worst case: only counting the bytes can stop it
    server.route(QStringLiteral("/huge"), huge);
    QNetworkAccessManager session;
    QTemporaryDir cacheDir;
    AlbumArtCacheService cache(&session, cacheDir.path());
    const QUrl url(server.baseUrl() + QStringLiteral("/huge"));

    if (which == QLatin1String("picture")) {
        const double picture = peakGrowthMb([&] {
            const auto key = QCoro::waitFor(cache.cacheRemoteArtwork(url, QStringLiteral("huge")));
            std::printf("400 MB picture cached: %s\n", key ? "yes (wrong)" : "no");
        });
        std::printf("one 400 MB picture: peak grew by %.1f MB (goal: under 40 MB; the limit is 20 MB)\n", picture);
        return 0;
    }

    const double answers = peakGrowthMb([&] {
        std::vector<QCoro::Task<HttpResult>> requests;
        for (int i = 0; i < 6; ++i)
            requests.push_back(sendGet(&session, url, {}, 10000));
        int failed = 0;
        for (auto& request : requests)
            failed += QCoro::waitFor(request).isResponse() ? 0 : 1;
        std::printf("400 MB service answers refused: %d of 6\n", failed);
    });
    std::printf("six 400 MB service answers at once: peak grew by %.1f MB (goal: under 60 MB; the limit is 5 MB each)\n",
                answers);
    return 0;
}
