// Scrolling the real sidebar (Vireo.Window's Sidebar over a ContentView of 50,000 tracks by
// 5,000 artists) from top to bottom, one contentY step a frame, against a plain ListView of the
// same number of text rows of the same height: frame times (median and worst) from one
// QQuickWindow::frameSwapped to the next. Needs a display: without DISPLAY it runs itself
// again under xvfb-run -a.
#include "WindowLibrary.h"
#include "browse/BrowsingModel.h"
#include "library/pipeline/LibraryScannerViewModel.h"
#include "platform/UserDefaults.h"
#include "ui/window/ContentView.h"
#include "ui/window/WindowModels.h"
#include "ui/window/WindowPlayer.h"

#include <QGuiApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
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
    double worstMs = -1;
    double totalMs = -1;
    int rows = 0;
    double contentHeight = 0;
};

// Shows root (a Window holding a ListView named listName), then moves the list down by step
// pixels after every frame until its end, timing frame to frame.
Frames scrollToEnd(QQmlEngine& engine, const QByteArray& qml, const char* listName, double step)
{
    Frames out;
    QQmlComponent component(&engine);
    component.setData(qml, QUrl(QStringLiteral("bench:/scroll.qml")));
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
    QElapsedTimer clock;
    bool done = false;
    QMetaObject::Connection c = QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
        if (done)
            return;
        if (clock.isValid())
            times.push_back(clock.nsecsElapsed() / 1e6);
        clock.start();
        if (list->property("atYEnd").toBool()) {
            done = true;
            return;
        }
        list->setProperty("contentY", list->property("contentY").toDouble() + step);
        window->update();
    }, Qt::QueuedConnection);
    QElapsedTimer total;
    total.start();
    list->setProperty("contentY", top + step);
    window->update();
    QTest::qWaitFor([&] { return done; }, 10 * 60 * 1000);
    out.totalMs = total.nsecsElapsed() / 1e6;
    QObject::disconnect(c);
    out.contentHeight = list->property("contentHeight").toDouble();
    if (times.empty())
        return out;
    out.frames = int(times.size());
    std::sort(times.begin(), times.end());
    out.medianMs = times[times.size() / 2];
    out.worstMs = times.back();
    return out;
}

} // namespace

int main(int argc, char** argv)
{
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
    const Frames real = scrollToEnd(engine, R"(
import QtQuick
import Vireo.Window
Window {
    width: 260; height: 900; visible: true
    Sidebar { anchors.fill: parent; view: contentView }
}
)", "sidebarList", step);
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

    std::printf("sidebar: %d rows (library of %lld tracks, %lld artists), %.0f px tall, scrolled %.0f px a frame\n", rows,
                static_cast<long long>(tracks.size()), static_cast<long long>(browsing.groupedTracks().size()),
                real.contentHeight, step);
    auto line = [](const char* name, const Frames& f) {
        std::printf("  %-34s %5d frames in %7.0f ms: median %6.2f ms, worst %7.2f ms\n", name, f.frames, f.totalMs, f.medianMs,
                    f.worstMs);
    };
    line("Sidebar (Vireo.Window)", real);
    line("plain ListView of as many text rows", plain);
    if (plain.medianMs > 0)
        std::printf("  ratio sidebar / plain: median %.2f, worst %.2f\n", real.medianMs / plain.medianMs, real.worstMs / plain.worstMs);
    return 0;
}
