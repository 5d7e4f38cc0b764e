// The main window's search and regroup over 50,000 tracks by about 5,000 artists: the search
// (text set to grouped results published) against the full regroup floor measured in the same
// run, and the largest gap between 10 ms timer ticks of the GUI thread while each runs.
#include "WindowLibrary.h"
#include "browse/BrowsingModel.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace vireo;

namespace {

// Largest gap between 10 ms ticks while work runs, then the event loop idles 50 ms.
double largestTickGapMs(const std::function<void()>& start, const std::function<bool()>& done)
{
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.elapsed();
    qint64 largest = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        largest = std::max(largest, now - last);
        last = now;
    });
    tick.start();
    QTimer::singleShot(0, start);
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    const qint64 end = clock.elapsed() + 50;
    while (clock.elapsed() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return double(std::max(largest, clock.elapsed() - last));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path()));
    UserDefaults::resetForTesting();

    const QList<LocalTrack> tracks = bench::windowLibrary();
    BrowsingModel browsing;
    browsing.replaceTracks(tracks);
    browsing.refreshLibraryCaches();

    // Full regroup floor: the whole library regrouped after a new publication.
    std::vector<double> regroups;
    for (int i = 0; i < 3; ++i) {
        QList<LocalTrack> changed = tracks;
        changed[i * 7].title += QStringLiteral(" (edit)");
        browsing.replaceTracks(changed);
        QElapsedTimer t;
        t.start();
        browsing.refreshLibraryCaches();
        regroups.push_back(t.nsecsElapsed() / 1e6);
    }
    // A cold regroup: every artist regrouped (the engine rebuilt from scratch).
    BrowsingModel cold;
    cold.replaceTracks(tracks);
    QElapsedTimer coldTimer;
    coldTimer.start();
    cold.refreshLibraryCaches();
    const double coldMs = coldTimer.nsecsElapsed() / 1e6;
    std::sort(regroups.begin(), regroups.end());
    const double floorMs = coldMs;

    // Search: from setting the text to the grouped results being published (the 180 ms
    // debounce included, and reported without it).
    std::vector<double> searches;
    const char* queries[] = {"river 12", "golden", "song 4711", "zzz", "night"};
    for (const char* q : queries) {
        browsing.clearSearchAndRegroup();
        QSignalSpy published(&browsing, &BrowsingModel::libraryCachesRefreshed);
        QElapsedTimer t;
        t.start();
        browsing.setSearchText(QString::fromLatin1(q));
        while (published.isEmpty())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        searches.push_back(t.nsecsElapsed() / 1e6);
    }
    std::sort(searches.begin(), searches.end());
    const double searchMs = searches[searches.size() / 2];
    const double searchWorkMs = searchMs - BrowsingModel::kSearchDebounceMs;

    // GUI thread during a full regroup (new publication) and during a search.
    browsing.clearSearchAndRegroup();
    bool regrouped = false;
    QObject::connect(&browsing, &BrowsingModel::libraryCachesRefreshed, [&] { regrouped = true; });
    QList<LocalTrack> republished = tracks;
    republished.removeLast();
    const double regroupGap = largestTickGapMs([&] { browsing.handleTracksPublished(republished); }, [&] { return regrouped; });
    BrowsingModel fresh;
    bool freshDone = false;
    QObject::connect(&fresh, &BrowsingModel::libraryCachesRefreshed, [&] { freshDone = true; });
    const double coldGap = largestTickGapMs([&] { fresh.handleTracksPublished(tracks); }, [&] { return freshDone; });

    std::printf("library: %lld tracks, %lld artists\n", qlonglong(tracks.size()), qlonglong(browsing.groupedTracks().size()));
    std::printf("full regroup floor (cold, all artists): %.1f ms; after a one-track edit: %.1f ms (median of 3)\n", floorMs,
                regroups[1]);
    std::printf("search, text set to results published: %.1f ms (median of %zu; %.1f ms after the %d ms debounce)\n", searchMs,
                searches.size(), searchWorkMs, BrowsingModel::kSearchDebounceMs);
    std::printf("  goal: search work <= 2 x regroup floor = %.1f ms -> ratio %.2f %s\n", 2 * floorMs, searchWorkMs / floorMs,
                searchWorkMs <= 2 * floorMs ? "(met)" : "(NOT met)");
    std::printf("largest GUI gap between 10 ms ticks: regroup after a publication %.1f ms, cold regroup %.1f ms; goal <= 50 ms %s\n",
                regroupGap, coldGap, std::max(regroupGap, coldGap) <= 50 ? "(met)" : "(NOT met)");
    return 0;
}
