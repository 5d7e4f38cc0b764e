// Scrolling the real sidebar (Vireo.Window's Sidebar over a ContentView of 50,000 tracks by
// 5,000 artists) from top to bottom, one contentY step a frame, against a plain ListView of the
// same number of text rows of the same height: frame times (median and worst) from one
// QQuickWindow::frameSwapped to the next, and the GUI thread's share of each frame (the contentY
// step: refill, delegate reuse, bindings). Needs a display: without DISPLAY it runs itself again
// under xvfb-run -a.
#include "BenchArguments.h"
#include "WindowLibrary.h"
#include "browse/BrowsingModel.h"
#include "library/pipeline/LibraryScannerViewModel.h"
#include "platform/UserDefaults.h"
#include "ui/window/ContentView.h"
#include "ui/window/WindowModels.h"
#include "ui/window/WindowPlayer.h"

#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

Q_IMPORT_QML_PLUGIN(Vireo_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Vireo_PlaybackPlugin)
Q_IMPORT_QML_PLUGIN(Vireo_WindowPlugin)

using namespace vireo;

namespace {

// The sidebar only asks the player whether something is playing.
class IdlePlayer : public WindowPlayer {
public:
    void playQueue(const QList<LocalTrack>&, int) override {}
    void previousTrack() override {}
    void pause() override {}
    void resume() override {}
    void seekToSeconds(double) override {}
    void setStreamURLProvider(StreamURLProvider) override {}
    bool isPlaying() const override { return false; }
    QList<LocalTrack> queue() const override { return {}; }
    int currentIndex() const override { return -1; }
    void playIndex(int) override {}
    double totalDurationSeconds() const override { return 0; }
    std::optional<LocalTrack> currentTrack() const override { return std::nullopt; }
    bool isPlayerCollapsed() const override { return false; }
    void setPlayerCollapsed(bool) override {}
};

struct Frames {
    int frames = 0;
    double medianMs = -1;
    double p95Ms = -1;
    double worstMs = -1;
    double totalMs = -1;
    double stepMedianMs = -1; // GUI-thread time of one scroll step (refill, delegates, bindings)
    double stepWorstMs = -1;
    int rows = 0;
    double contentHeight = 0;
};

// Shows root (a Window holding a ListView named listName), then moves the list down by step
// pixels after every frame until its end, timing frame to frame.
Frames scrollToEnd(QQmlEngine& engine, const QByteArray& qml, const char* listName, double step)
{
    Frames out;
    QQmlComponent component(&engine);
    // A qrc: address keeps the type loader synchronous; an unknown scheme (the "bench:" this used)
    // counts as remote, so the component was still Loading when create() ran ("Component is not ready").
    component.setData(qml, QUrl(QStringLiteral("qrc:/bench/scroll.qml")));
    if (component.isLoading())
        (void)QTest::qWaitFor([&] { return !component.isLoading(); }, 30000);
    if (!component.isReady()) {
        std::fprintf(stderr, "status %d: %s\n", int(component.status()), qPrintable(component.errorString()));
        return out;
    }
    std::unique_ptr<QObject> root(component.create());
    auto* window = qobject_cast<QQuickWindow*>(root.get());
    if (!window) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return out;
    }
    auto* list = window->findChild<QQuickItem*>(QString::fromLatin1(listName));
    if (!list || !QTest::qWaitForWindowExposed(window, 10000)) {
        std::fprintf(stderr, "no %s in an exposed window\n", listName);
        return out;
    }
    QTest::qWait(300); // first frames and delegate creation out of the way
    out.rows = list->property("count").toInt();
    const double top = list->property("originY").toDouble();
    list->setProperty("contentY", top);
    QTest::qWait(100);

    std::vector<double> times;
    std::vector<double> steps;
    QElapsedTimer clock;
    bool done = false;
    // A plain event loop: QTest::qWaitFor sleeps 10 ms between passes, which would set the frame times.
    QEventLoop loop;
    QMetaObject::Connection c = QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
        if (done)
            return;
        if (clock.isValid())
            times.push_back(clock.nsecsElapsed() / 1e6);
        clock.start();
        if (list->property("atYEnd").toBool()) {
            done = true;
            loop.quit();
            return;
        }
        QElapsedTimer stepClock;
        stepClock.start();
        list->setProperty("contentY", list->property("contentY").toDouble() + step);
        steps.push_back(stepClock.nsecsElapsed() / 1e6);
        window->update();
    }, Qt::QueuedConnection);
    QElapsedTimer total;
    total.start();
    list->setProperty("contentY", top + step);
    window->update();
    QTimer::singleShot(10 * 60 * 1000, &loop, &QEventLoop::quit); // a window that stops drawing
    loop.exec();
    if (!done) {
        std::fprintf(stderr, "%s stopped drawing before its end\n", listName);
        return out;
    }
    out.totalMs = total.nsecsElapsed() / 1e6;
    QObject::disconnect(c);
    out.contentHeight = list->property("contentHeight").toDouble();
    if (times.empty())
        return out;
    out.frames = int(times.size());
    std::sort(times.begin(), times.end());
    out.medianMs = times[times.size() / 2];
    out.p95Ms = times[std::min(times.size() - 1, times.size() * 95 / 100)];
    out.worstMs = times.back();
    std::sort(steps.begin(), steps.end());
    if (!steps.empty()) {
        out.stepMedianMs = steps[steps.size() / 2];
        out.stepWorstMs = steps.back();
    }
    return out;
}

// count distinct small covers (JPEG, 240 px square, as a scan's artwork cache holds) in dir.
QStringList makeCovers(const QString& dir, int count)
{
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        QImage image(240, 240, QImage::Format_RGB32);
        image.fill(QColor::fromHsv((i * 37) % 360, 120 + i % 100, 90 + (i * 7) % 150));
        QPainter painter(&image);
        painter.fillRect(QRect(20 + i % 100, 30, 120, 90 + i % 60), QColor::fromHsv((i * 53) % 360, 200, 220));
        painter.end();
        const QString path = dir + QStringLiteral("/cover-%1.jpg").arg(i);
        if (!image.save(path, "JPEG", 85))
            return {};
        paths.append(path);
    }
    return paths;
}

} // namespace

int main(int argc, char** argv)
{
    if (const auto exit = vireo::bench::Arguments("bench_window_sidebar",
                                                  "frame times while the real sidebar of 50,000 tracks scrolls top to bottom, against\n"
                                                  "a plain ListView; no options (without DISPLAY it runs itself under xvfb-run -a)")
                              .parse(argc, argv))
        return *exit;
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("VIREO_BENCH_UNDER_XVFB")) {
        setenv("VIREO_BENCH_UNDER_XVFB", "1", 1);
        std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                                const_cast<char*>("-screen 0 1280x1024x24")};
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("xvfb-run", args.data());
        std::fprintf(stderr, "no DISPLAY and xvfb-run cannot be run\n");
        return 1;
    }
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + QStringLiteral("/data")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/config")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(home.path() + QStringLiteral("/cache")));
    const QString runtime = home.path() + QStringLiteral("/runtime");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Vireo"));
    UserDefaults::resetForTesting();

    QNetworkAccessManager session;
    LibraryScannerViewModel::Options options;
    options.session = &session;
    LibraryScannerViewModel library(options);
    if (!QTest::qWaitFor([&] { return !library.isLoadingLibrary(); }, 30000)) {
        std::fprintf(stderr, "the library model did not load\n");
        return 1;
    }
    BrowsingModel browsing;
    IdlePlayer player;
    ContentView::Services services;
    services.library = &library;
    services.browsing = &browsing;
    services.player = &player;
    ContentView view(services);

    const QList<LocalTrack> tracks = bench::windowLibrary();
    browsing.replaceTracks(tracks);
    browsing.refreshLibraryCaches();
    auto* sidebar = view.sidebarModel();
    if (!QTest::qWaitFor([&] { return sidebar && sidebar->rowCount() >= 5000; }, 60000)) {
        std::fprintf(stderr, "the sidebar did not fill (%d rows)\n", sidebar ? sidebar->rowCount() : -1);
        return 1;
    }
    const int rows = sidebar->rowCount();

    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    engine.rootContext()->setContextProperty(QStringLiteral("contentView"), &view);
    const double step = 120; // pixels a frame
    const QByteArray sidebarQml = R"(
import QtQuick
import Vireo.Window
Window {
    width: 260; height: 900; visible: true
    Sidebar { anchors.fill: parent; view: contentView }
}
)";
    const Frames real = scrollToEnd(engine, sidebarQml, "sidebarList", step);
    if (real.frames == 0)
        return 1;
    // Rows as tall on average as the sidebar's, so both lists scroll the same distance.
    const double rowHeight = real.contentHeight / std::max(1, real.rows);
    const QByteArray plainQml = QStringLiteral(R"(
import QtQuick
Window {
    width: 260; height: 900; visible: true
    ListView {
        objectName: "plainList"
        anchors.fill: parent
        clip: true
        model: %1
        delegate: Text { width: ListView.view.width; height: %2; text: "Row " + index; verticalAlignment: Text.AlignVCenter }
    }
}
)").arg(rows).arg(rowHeight, 0, 'f', 2).toUtf8();
    const Frames plain = scrollToEnd(engine, plainQml, "plainList", step);

    // The same library with a cover for every artist: rows reused while scrolling load another image.
    const QString coverDir = home.path() + QStringLiteral("/covers");
    QDir().mkpath(coverDir);
    const QStringList covers = makeCovers(coverDir, 5000);
    if (covers.isEmpty()) {
        std::fprintf(stderr, "the covers could not be written\n");
        return 1;
    }
    QList<LocalTrack> withArt = tracks;
    QHash<QString, int> artistIndex;
    for (LocalTrack& track : withArt) {
        const int index = int(artistIndex.size());
        track.albumArtURL = covers[artistIndex.value(track.artist, index) % covers.size()];
        artistIndex.insert(track.artist, artistIndex.value(track.artist, index));
    }
    // A state of its own: the browsing model republishes the sidebar when its artists change, not their covers.
    BrowsingModel browsingWithArt;
    services.browsing = &browsingWithArt;
    ContentView viewWithArt(services);
    browsingWithArt.replaceTracks(withArt);
    browsingWithArt.refreshLibraryCaches();
    auto* sidebarWithArt = viewWithArt.sidebarModel();
    if (!QTest::qWaitFor([&] { return !sidebarWithArt->data(sidebarWithArt->index(1), SidebarModel::ArtworkRole).toString().isEmpty(); },
                         60000)) {
        std::fprintf(stderr, "the sidebar did not show the covers\n");
        return 1;
    }
    engine.rootContext()->setContextProperty(QStringLiteral("contentView"), &viewWithArt);
    const Frames art = scrollToEnd(engine, sidebarQml, "sidebarList", step);

    std::printf("sidebar: %d rows (library of %lld tracks, %lld artists), %.0f px tall, scrolled %.0f px a frame\n", rows,
                static_cast<long long>(tracks.size()), static_cast<long long>(browsing.groupedTracks().size()),
                real.contentHeight, step);
    auto line = [](const char* name, const Frames& f) {
        std::printf("  %-36s %5d frames in %6.0f ms: median %6.2f ms, 95th %6.2f ms, worst %6.2f ms"
                    " (scroll step on the GUI thread: median %5.2f ms, worst %6.2f ms)\n",
                    name, f.frames, f.totalMs, f.medianMs, f.p95Ms, f.worstMs, f.stepMedianMs, f.stepWorstMs);
    };
    line("Sidebar (Vireo.Window)", real);
    line("Sidebar, every artist with a cover", art);
    line("plain ListView of as many text rows", plain);
    if (plain.medianMs > 0) {
        std::printf("  ratio sidebar / plain: median %.2f, worst %.2f\n", real.medianMs / plain.medianMs, real.worstMs / plain.worstMs);
        std::printf("  ratio sidebar with covers / plain: median %.2f, worst %.2f\n", art.medianMs / plain.medianMs,
                    art.worstMs / plain.worstMs);
    }
    return 0;
}
