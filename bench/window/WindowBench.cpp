// The main window's search and regroup over a saved library of 50,000 tracks by 5,000 artists.
//
// 1. The browsing model alone: the full regroup floor (a cold synchronous regroup), and the
//    search from setting the text to the grouped results being published (goal: at most 2 x
//    the floor measured in the same run).
// 2. The real window (ContentView.qml over a ContentView and its browsing model): the largest
//    gap between 10 ms timer ticks of the GUI thread from the first publication of the library
//    to the groups shown, during a full regroup of a changed library on the all-artists page,
//    and during a search (goal: 50 ms each). Every span ends 100 ms after the publication, so
//    the window's own reaction (models reset, pages laid out, frames drawn) is counted.
//
// The window needs a display: run it under `xvfb-run -a` (QT_QPA_PLATFORM=offscreen works too,
// with the software renderer).
#include "BenchArguments.h"
#include "BenchSupport.h"
#include "ContentViewWindow.h"
#include "WindowLibrary.h"
#include "browse/BrowsingModel.h"
#include "library/pipeline/LibraryScannerViewModel.h"
#include "platform/UserDefaults.h"
#include "server/api/ListeningHistoryStore.h"
#include "ui/window/ContentView.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

Q_IMPORT_QML_PLUGIN(Vireo_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Vireo_WindowPlugin)
Q_IMPORT_QML_PLUGIN(Vireo_PlaybackPlugin)

using namespace vireo;

namespace {

constexpr double kGapGoalMs = 50;

// Ticks of a 10 ms timer on the GUI thread, kept for the whole run.
class TickLog {
public:
    TickLog()
    {
        m_clock.start();
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { m_ticks.push_back(m_clock.elapsed()); });
        m_timer.start();
    }
    qint64 now() const { return m_clock.elapsed(); }
    // Largest gap between consecutive ticks whose span overlaps [from, to] (callers let the
    // event loop idle before from, so a gap reaching back before it holds little else).
    double largestGap(qint64 from, qint64 to) const
    {
        qint64 largest = 0;
        for (size_t i = 1; i < m_ticks.size(); ++i) {
            if (m_ticks[i] < from || m_ticks[i - 1] > to)
                continue;
            largest = std::max(largest, m_ticks[i] - m_ticks[i - 1]);
        }
        return double(largest);
    }

private:
    QElapsedTimer m_clock;
    QTimer m_timer;
    std::vector<qint64> m_ticks;
};

void spin(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

bool spinUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

const char* verdict(bool met)
{
    return met ? "(met)" : "(NOT met)";
}

} // namespace

int main(int argc, char** argv)
{
    if (const auto exit = bench::Arguments("bench_window", "the window's search and regroup over 50,000 saved tracks, and the GUI thread's\n"
                                                           "largest gaps meanwhile; no options (needs a display, or QT_QPA_PLATFORM=offscreen)")
                              .parse(argc, argv))
        return *exit;
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + QStringLiteral("/data")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(home.path() + QStringLiteral("/cache")));
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Vireo"));
    UserDefaults::resetForTesting();

    const QList<LocalTrack> tracks = bench::windowLibrary();
    // ---- 1. the browsing model alone ------------------------------------------------------------
    std::vector<double> edits;
    double floorMs = 0;
    double searchMs = 0;
    std::vector<double> searches;
    {
        BrowsingModel browsing;
        browsing.replaceTracks(tracks);
        browsing.refreshLibraryCaches();
        for (int i = 0; i < 3; ++i) {
            QList<LocalTrack> changed = tracks;
            changed[i * 7].title += QStringLiteral(" (edit)");
            browsing.replaceTracks(changed);
            QElapsedTimer t;
            t.start();
            browsing.refreshLibraryCaches();
            edits.push_back(t.nsecsElapsed() / 1e6);
        }
        std::sort(edits.begin(), edits.end());
        // The floor: every artist regrouped (a fresh engine), on the calling thread.
        BrowsingModel cold;
        cold.replaceTracks(tracks);
        QElapsedTimer coldTimer;
        coldTimer.start();
        cold.refreshLibraryCaches();
        floorMs = coldTimer.nsecsElapsed() / 1e6;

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
        searchMs = searches[searches.size() / 2];
    }

    // ---- 2. the real window ---------------------------------------------------------------------
    // The listening summaries the window asks for on every publication of tracks (still on the
    // main thread: reported beside the gaps).
    ListeningHistoryStore historyStore(home.path() + QStringLiteral("/ListeningHistory.json"));
    const double summariesMs = bench::medianMs(3, [&] { (void)historyStore.listeningHistoryAlbumSummaries(tracks); });

    TickLog ticks;
    QNetworkAccessManager session;
    LibraryScannerViewModel::Options options;
    options.session = &session;
    LibraryScannerViewModel library(options);
    BrowsingModel browsing;
    ContentView::Services services;
    services.library = &library;
    services.browsing = &browsing;
    ContentView view(services);
    bool refreshed = false;
    auto connection = QObject::connect(&browsing, &BrowsingModel::libraryCachesRefreshed, [&] { refreshed = true; });

    QQmlApplicationEngine engine;
    QQuickWindow* window = bench::loadContentViewWindow(engine, &view);
    if (!window) {
        std::fprintf(stderr, "the window did not load\n");
        return 2;
    }
    spinUntil([&] { return !library.isLoadingLibrary(); }, 60000);
    spin(500);

    // The library's first publication into the shown window (the Discover page).
    refreshed = false;
    qint64 start = ticks.now();
    browsing.handleTracksPublished(tracks);
    spinUntil([&] { return refreshed && browsing.groupedTracks().size() >= 5000; }, 60000);
    qint64 end = ticks.now();
    spin(100);
    const double firstGap = ticks.largestGap(start, end + 100);
    const double firstMs = double(end - start);

    // A full regroup: a library that differs in its size is grouped from scratch (made ahead,
    // so that copying it is not counted). On the heaviest page: every album of the library on
    // the all-artists page.
    QList<LocalTrack> republished = tracks;
    republished.removeLast();
    view.selectSidebarKey(QStringLiteral("__all_artists__"));
    spin(300);
    refreshed = false;
    start = ticks.now();
    browsing.handleTracksPublished(republished);
    spinUntil([&] { return refreshed; }, 60000);
    end = ticks.now();
    spin(100);
    const double regroupGap = ticks.largestGap(start, end + 100);
    const double regroupMs = double(end - start);

    // A search typed into the window, from the text to the results shown.
    std::vector<double> windowSearches;
    double searchGap = 0;
    for (const char* q : {"golden", "river 12", "song 4711"}) {
        refreshed = false;
        start = ticks.now();
        view.setSearchText(QString::fromLatin1(q));
        spinUntil([&] { return refreshed; }, 60000);
        end = ticks.now();
        spin(100);
        windowSearches.push_back(double(end - start));
        searchGap = std::max(searchGap, ticks.largestGap(start, end + 100));
        view.clearSearchField();
        spin(200);
    }
    QObject::disconnect(connection);
    std::sort(windowSearches.begin(), windowSearches.end());
    const double windowSearchMs = windowSearches[windowSearches.size() / 2];

    std::printf("library: %lld tracks, %lld artists; window on the %s platform\n", qlonglong(tracks.size()),
                qlonglong(browsing.groupedTracks().size()), qPrintable(QGuiApplication::platformName()));
    std::printf("full regroup floor (cold, all artists, synchronous): %.1f ms; after a one-track edit: %.1f ms (median of 3)\n",
                floorMs, edits[1]);
    std::printf("search, text set to grouped results published (browsing model): %.1f ms median of %zu (%.1f ms after the %d ms debounce)\n",
                searchMs, searches.size(), searchMs - BrowsingModel::kSearchDebounceMs, BrowsingModel::kSearchDebounceMs);
    std::printf("  goal: <= 2 x regroup floor = %.1f ms -> ratio %.2f %s\n", 2 * floorMs, searchMs / floorMs,
                verdict(searchMs <= 2 * floorMs));
    std::printf("search in the window (all-artists page), text set to results published: %.1f ms median of %zu -> ratio %.2f %s\n",
                windowSearchMs, windowSearches.size(), windowSearchMs / floorMs, verdict(windowSearchMs <= 2 * floorMs));
    std::printf("largest GUI gap between 10 ms ticks (goal <= %.0f ms):\n", kGapGoalMs);
    std::printf("  first publication of the library -> groups shown (%.0f ms): %.1f ms %s\n", firstMs, firstGap,
                verdict(firstGap <= kGapGoalMs));
    std::printf("  full regroup of a changed library, publication and window included (%.0f ms): %.1f ms %s\n", regroupMs,
                regroupGap, verdict(regroupGap <= kGapGoalMs));
    std::printf("  search in the window, publication included: %.1f ms %s\n", searchGap, verdict(searchGap <= kGapGoalMs));
    std::printf("not moved: the window's listening summaries over the new tracks, on each publication: %.1f ms (median of 3)\n",
                summariesMs);
    return 0;
}
