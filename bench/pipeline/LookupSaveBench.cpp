// The web look-ups that follow a first scan, through the library model, at --files files (default
// 1,000; also 10,000): albums of 10 mp3 files with an embedded cover, tagged with a year, but one
// album in five untagged (names from the folders and files; the look-ups find its year on the
// web). Made once under $VIREO_BENCH_CACHE (default bench-cache in
// the build folder). Prints, as medians of --runs runs, with the machine's load:
//   - offline (web services on a closed loopback port): the whole scan, look-ups included, against
//     its local steps (scan start -> library shown); goal <= 1.5 x;
//   - with a local stand-in web service that knows every song's year: the longest time one
//     look-up save holds the store's thread (its hooks' start to end); goal <= 50 ms at 10,000
//     files.
// Usage: bench_lookup_saves [--files N] [--runs N] [--no-offline] [--no-online]
#include "BenchArguments.h"
#include "BenchLibraryOptions.h"
#include "BenchSupport.h"
#include "fakeweb/FakeWebServer.h"
#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/store/LibraryDatabase.h"
#include "metadata/RequestPacer.h"
#include "platform/AppPaths.h"
#include "platform/ServiceEndpoints.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <numeric>
#include <vector>

using namespace vireo;

namespace {

// The first is a quotient (whole scan by local steps), the second a time for one save. Both are
// compared with medians over the runs, not with single runs.
constexpr double kRatioGoal = 1.5;
constexpr double kHoldGoalMs = 50;

// The first field of the file is the load over the last minute: "0.52 0.58 0.59 ..." gives 0.52.
// Returns -1 when it cannot be read.
double loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    return f.readAll().split(' ').value(0).toDouble();
}

// Takes a copy because it sorts, and the callers' lists stay in the order of the saves. An even
// count gives the upper of the two middle values: of 4 values, the third. An empty list gives -1,
// which the goal checks read as not met.
double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Returns the fixture folder for this many files, making it on the first call, or an empty string
// on failure. The count is part of the folder's name, so sizes do not mix. The folder is marked as
// made only after every file succeeded, so a partial one is not taken for complete.
QString musicFolder(int count)
{
    const QString root = bench::cacheDir(QStringLiteral("vireo-bench-pipeline")) + QStringLiteral("/lookup-saves-v2-%1").arg(count);
    if (bench::isMade(root))
        return root;
    const QString parts = root + QStringLiteral("/.parts");
    QDir().mkpath(parts);
    const QString cover = parts + QStringLiteral("/cover.jpg");
    const QString tone = parts + QStringLiteral("/tone.mp3");
    // The second command needs the first one's picture, and || skips it when the first fails. It
    // joins a two-second tone and the cover into one mp3; the files below are made from that one,
    // so the encoder runs once and not once per song.
    if (!bench::runFfmpeg({"-f", "lavfi", "-i", "color=c=teal:s=300x300", "-frames:v", "1", cover})
        || !bench::runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-i", cover, "-map", "0", "-map", "1",
                              "-c:a", "libmp3lame", "-c:v", "copy", "-id3v2_version", "3", "-metadata:s:v",
                              "comment=Cover (front)", tone}))
        return {};
    std::vector<int> indexes(count);
    std::iota(indexes.begin(), indexes.end(), 0);
    // Atomic because blockingMap runs the function on several threads. It returns after the last
    // file, so the check below sees the final count.
    std::atomic<int> failed = 0;
    QtConcurrent::blockingMap(indexes, [&](int i) {
        // Numbers follow from the index: file 237 is "Artist 2/Album 23/08 - Song 237.mp3" with
        // track number 8/10.
        const int album = i / 10;
        const QString artist = QStringLiteral("Artist %1").arg(i / 100);
        const QString albumName = QStringLiteral("Album %1").arg(album);
        const QString dir = root + QLatin1Char('/') + artist + QLatin1Char('/') + albumName;
        QDir().mkpath(dir);
        const QString out = dir + QStringLiteral("/%1 - Song %2.mp3").arg(i % 10 + 1, 2, 10, QLatin1Char('0')).arg(i);
        QList<QPair<QString, QString>> tags;
        if (album % 5 != 4) {
            tags = {{QStringLiteral("TITLE"), QStringLiteral("Song %1").arg(i)},
                    {QStringLiteral("ARTIST"), artist},
                    {QStringLiteral("ALBUM"), albumName},
                    {QStringLiteral("TRACKNUMBER"), QStringLiteral("%1/10").arg(i % 10 + 1)}};
            tags.append({QStringLiteral("DATE"), QStringLiteral("2001")});
        }
        const bool ok = tags.isEmpty() ? QFile::copy(tone, out) : bench::taggedCopy(tone, out, tags);
        if (!ok)
            ++failed;
    });
    if (failed > 0)
        return {};
    bench::markMade(root);
    return root;
}

// Every song is known with its year; no artwork, no release.
std::optional<test::FakeResponse> knowsEverySong(const test::RecordedRequest& r)
{
    // The answer is built from the question: title and artist are cut out of the query and sent
    // back, so the look-up finds an exact match. For "Song 247" the number 247 gives release r24,
    // "Album 24", which is the album musicFolder put that song in.
    if (r.path == "/ws/2/recording") {
        static const QRegularExpression title(QStringLiteral("recording:\"([^\"]*)\""));
        static const QRegularExpression artist(QStringLiteral("artist:\"([^\"]*)\""));
        const QString query = r.queryValue("query");
        const QString t = title.match(query).captured(1);
        const QString a = artist.match(query).captured(1);
        // A query without both names gets a valid empty list instead of an error, so it counts as
        // "nothing found".
        if (t.isEmpty() || a.isEmpty())
            return test::FakeResponse::json(R"({"recordings":[]})");
        const int song = t.section(QLatin1Char(' '), 1).toInt();
        const QString body = QStringLiteral(R"({"recordings":[{"title":"%1","artist-credit":[{"name":"%2"}],)"
                                            R"("releases":[{"id":"r%3","title":"Album %3","date":"1999-05-01"}]}]})")
                                 .arg(t, a)
                                 .arg(song / 10);
        return test::FakeResponse::json(body.toUtf8());
    }
    // The other two searches also get well-formed empty answers, so these look-ups end without a
    // hit and not with a failure.
    if (r.path == "/search")
        return test::FakeResponse::json(R"({"resultCount":0,"results":[]})");
    if (r.path == "/ws/2/release")
        return test::FakeResponse::json(R"({"releases":[]})");
    return test::FakeResponse::statusOnly(404);
}

// Shared by the save hooks and scanOnce. The mutex guards the list of times; the clock is used by
// the hooks alone, started by one and read by the other.
struct Holds {
    std::mutex mutex;
    std::vector<double> ms;
    QElapsedTimer clock;
};

// The -1 values mean "not reached": a run that times out is returned as it stands, with ok still
// false. The save times are kept in the order in which the saves ended.
struct RunResult {
    bool ok = false;
    double localMs = -1;
    double wholeMs = -1;
    std::vector<double> holdsMs;
    int yearsFound = 0;
    qsizetype owedLeft = -1;
};

// Does one first scan with a new model and collects its times. Each wait has a limit, and a wait
// that runs out returns the unfinished result for the caller to report.
RunResult scanOnce(const QString& music, QNetworkAccessManager& session, const QString& dataHome)
{
    RunResult result;
    // Without an empty data folder the second run would find the first one's library and would no
    // longer be a first scan. The music folder is elsewhere and stays.
    QDir(dataHome).removeRecursively();
    QDir().mkpath(dataHome);
    UserDefaults::resetForTesting();
    // The hooks hold shared copies, so the list exists as long as either hook does, also when this
    // function returns early.
    auto holds = std::make_shared<Holds>();
    LibraryScannerViewModel::Options options = bench::localLibraryOptions(&session);
    options.lookupSaveHooks.starting = [holds] { holds->clock.start(); };
    options.lookupSaveHooks.finished = [holds] {
        std::lock_guard lock(holds->mutex);
        holds->ms.push_back(holds->clock.nsecsElapsed() / 1e6);
    };
    LibraryScannerViewModel model(options);
    if (!bench::waitInEventLoop([&] { return !model.isLoadingLibrary(); }, 60000))
        return result;
    // Started after the model's initial load, so that load is in neither time.
    QElapsedTimer clock;
    clock.start();
    model.startScan(music, false, false);
    if (!bench::waitInEventLoop([&] { return !model.isScanning(); }, 60 * 60 * 1000))
        return result;
    // Both times come from the same clock, so the whole contains the local part: 4 s local and 5 s
    // whole make 1.25 x.
    result.localMs = double(clock.elapsed());
    // Not looking up could also mean that the look-ups have not begun; asking for a finished scan
    // ID as well rules that out.
    if (!bench::waitInEventLoop([&] { return !model.isLookingUp() && model.finishedScanID() > 0; }, 60 * 60 * 1000))
        return result;
    result.wholeMs = double(clock.elapsed());
    {
        // The hooks may run on another thread, so the list is copied under the lock.
        std::lock_guard lock(holds->mutex);
        result.holdsMs = holds->ms;
    }
    for (const LocalTrack& t : model.tracks())
        result.yearsFound += t.albumYear == 1999 ? 1 : 0;
    {
        // Reads the tracks still waiting for a look-up from the saved database itself, not from
        // the model's memory.
        LibraryDatabase db(AppPaths::appDataPath(QStringLiteral("Library.sqlite")),
                           AppPaths::appDataPath(QStringLiteral("MetadataBackups")));
        result.owedLeft = db.loadPendingLookups().size();
    }
    // An error text makes the run count as failed even though its times were taken.
    result.ok = model.errorMessageText().isEmpty();
    if (!result.ok)
        std::printf("  error: %s\n", qPrintable(model.errorMessageText()));
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    int files = 1000;
    int runs = 3;
    bool offline = true;
    bool online = true;
    if (const auto exit = bench::Arguments("bench_lookup_saves",
                                           "the web look-ups after a first scan: offline against the scan's local steps, and\n"
                                           "how long their saves hold the store's thread")
                              .number("--files N", &files, "music files (default 1,000)", 1)
                              .number("--runs N", &runs, "runs, for medians (default 3)", 1)
                              .flag("--no-offline", &offline, "leave out the offline runs", false)
                              .flag("--no-online", &online, "leave out the runs against the stand-in web service", false)
                              .parse(argc, argv))
        return *exit;
    bench::LibraryBenchApp app(argc, argv, VIREO_TAGPROBE_DIR);
    const QString music = musicFolder(files);
    if (music.isEmpty()) {
        std::fprintf(stderr, "could not make the music folder (is ffmpeg installed?)\n");
        return 1;
    }
    const QString dataHome = app.home() + QStringLiteral("/data");
    QNetworkAccessManager session;
    // The usual pause between requests would otherwise be counted as part of the look-ups.
    musicBrainzPacer().setSpacing(std::chrono::milliseconds(0));
    std::printf("%d files in albums of 10 (a fifth untagged), %d run(s)\n", files, runs);

    if (offline) {
        ServiceEndpoints::overrideAllWebServices(QStringLiteral("http://127.0.0.1:9"));
        std::vector<double> ratios, locals, wholes, loads;
        for (int n = 0; n < runs; ++n) {
            // The back-off state is shared by the whole process, so failures from one run would
            // carry over and change how the next one asks.
            serviceBackoff().reset();
            const double load = loadAverage();
            const RunResult r = scanOnce(music, session, dataHome);
            // The second test keeps the division below from dividing by zero. A failed run is left
            // out of the medians; if all fail, they are -1.
            if (!r.ok || r.localMs <= 0) {
                std::printf("Offline run %d: FAILED\n", n + 1);
                continue;
            }
            // max_element on an empty list gives the end, which must not be read, and an offline
            // run without saves is allowed.
            const double longest = r.holdsMs.empty() ? 0 : *std::max_element(r.holdsMs.begin(), r.holdsMs.end());
            const double total = std::accumulate(r.holdsMs.begin(), r.holdsMs.end(), 0.0);
            std::printf("Offline run %d (load %.1f): local steps %.2f s, whole %.2f s = %.2f x; %zu look-up saves, "
                        "%.0f ms in all, longest %.1f ms; %lld tracks still owed\n",
                        n + 1, load, r.localMs / 1000, r.wholeMs / 1000, r.wholeMs / r.localMs, r.holdsMs.size(), total,
                        longest, static_cast<long long>(r.owedLeft));
            ratios.push_back(r.wholeMs / r.localMs);
            locals.push_back(r.localMs);
            wholes.push_back(r.wholeMs);
            loads.push_back(load);
        }
        // The median of the runs' own ratios, so it need not equal the quotient of the two median
        // times printed beside it.
        const double ratio = median(ratios);
        std::printf("Offline, medians: local steps %.2f s, whole %.2f s, %.2f x its local steps (load %.1f); "
                    "goal <= %.1f x: %s\n",
                    median(locals) / 1000, median(wholes) / 1000, ratio, median(loads), kRatioGoal,
                    ratio >= 0 && ratio <= kRatioGoal ? "met" : "NOT met");
        // Undoes the closed-port addresses before the online part sets its own.
        ServiceEndpoints::reset();
    }

    if (online) {
        test::FakeWebServer server;
        if (!server.start()) {
            std::fprintf(stderr, "could not start the stand-in web service\n");
            return 1;
        }
        // The handler is in place before the services are pointed at the server, so no request can
        // meet a server without answers.
        server.setHandler(knowsEverySong);
        server.pointWebServicesHere();
        std::vector<double> longests, medians, loads;
        for (int n = 0; n < runs; ++n) {
            serviceBackoff().reset();
            const double load = loadAverage();
            const RunResult r = scanOnce(music, session, dataHome);
            // Unlike offline, a run without saves is a failure here, as the length of the saves is
            // what is being measured.
            if (!r.ok || r.holdsMs.empty()) {
                std::printf("Online run %d: FAILED (%zu saves)\n", n + 1, r.holdsMs.size());
                continue;
            }
            // The iterator is kept for its position as well: 0 is printed as save 1. Set beside
            // the first and last save, it shows whether saves grow slower during a scan.
            const auto at = std::max_element(r.holdsMs.begin(), r.holdsMs.end());
            const double longest = *at;
            std::printf("  (the longest is save %lld of %zu; the first took %.1f ms, the last %.1f ms)\n",
                        static_cast<long long>(at - r.holdsMs.begin()) + 1, r.holdsMs.size(), r.holdsMs.front(),
                        r.holdsMs.back());
            std::printf("Online run %d (load %.1f): %zu look-up saves, longest hold %.1f ms, median %.1f ms; whole "
                        "scan %.2f s; %d tracks with the year found, %lld still owed\n",
                        n + 1, load, r.holdsMs.size(), longest, median(r.holdsMs), r.wholeMs / 1000, r.yearsFound,
                        static_cast<long long>(r.owedLeft));
            longests.push_back(longest);
            medians.push_back(median(r.holdsMs));
            loads.push_back(load);
        }
        // The goal is judged on each run's longest save, with the median taken across runs, so one
        // disturbed run out of three does not decide it.
        const double longest = median(longests);
        std::printf("Online, medians: longest hold of the store's thread by one look-up save %.1f ms (a save's "
                    "median %.1f ms, load %.1f); goal <= %.0f ms: %s\n",
                    longest, median(medians), median(loads), kHoldGoalMs,
                    longest >= 0 && longest <= kHoldGoalMs ? "met" : "NOT met");
    }
    return 0;
}
