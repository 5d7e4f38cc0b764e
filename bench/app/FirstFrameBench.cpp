// Start-up of the real `vireo` under Xvfb.
//  1. Side by side with Elisa (the Debian package), alternated on one display, each with a home,
//     data folders and a D-Bus session of its own and an empty library: from the process start to
//     its first top-level window mapped and drawn (its pixels no longer one colour), seen the same
//     way for both from the X server. Goal: Vireo's median <= Elisa's (1.0 x).
//  2. With a saved library of 50,000 tracks against an empty library, beside the store's snapshot
//     load of the same library (Vireo's own log): first frame (50k) <= first frame (empty) + 1.5 x
//     snapshot load; the longest event-loop stall while the library loads <= 50 ms; RSS after it.
// Usage: bench_first_frame [--runs N] [--no-elisa] [--no-library]
#include "BenchArguments.h"
#include "SyntheticTracks.h"
#include "XServer.h"
#include "library/store/LocalLibraryStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QCoroTask>
#include <xcb/xcb.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

using namespace vireo;
using vireo::bench::syntheticTrack;
using vireo::test::stopProcess;
using vireo::test::XServer;

namespace {

// What runVireo reads from one start: times parsed from the program's own log and resident memory
// taken from /proc. A field left at -1 was not reported in that run. The three times are all
// doubles, so that pick in compareWithLibrary can select one through a pointer to member; tracks
// and rssKiB are printed straight from a run instead.
struct Run {
    double firstFrameMs = -1;
    double loadedMs = -1;
    double stallMs = -1;
    qint64 tracks = -1;
    qint64 rssKiB = -1;
};

// Resident memory of a live process, from the VmRSS line of its status file: "VmRSS:   182340 kB"
// gives 182340. The entry disappears with the process, so callers must read it before stopProcess.
// Returns -1 if the file cannot be opened or has no such line.
qint64 rssKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QString text = QString::fromLatin1(status.readAll());
    const auto match = QRegularExpression(QStringLiteral("VmRSS:\\s+(\\d+)")).match(text);
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

template <typename T>
T median(std::vector<T> values)
{
    // No values gives -1, the same mark the result structs use for "not measured".
    if (values.empty())
        return T(-1);
    std::sort(values.begin(), values.end());
    // With an even count this is the upper of the two middle values, not their mean: {900, 1100}
    // gives index 1, so 1100.
    return values[values.size() / 2];
}

// A D-Bus session of the benchmark's own.
class SessionBus {
public:
    SessionBus()
    {
        // --nofork keeps the daemon a direct child, so the destructor can stop it through
        // m_process; --print-address=1 makes it write its address to standard output, which is
        // read below.
        m_process.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                        QStringLiteral("--print-address=1")});
        // On failure the address stays empty, which firstWindow takes as "no bus" and gives up the
        // run.
        if (!m_process.waitForStarted(5000))
            return;
        QByteArray line;
        // The address may arrive in pieces, so reading goes on until the newline that ends it.
        // Each wait has its own 5 s limit, and a wait that fails ends the loop.
        while (!line.contains('\n') && m_process.waitForReadyRead(5000))
            line += m_process.readAllStandardOutput();
        m_address = QString::fromUtf8(line).trimmed();
    }
    ~SessionBus() { stopProcess(m_process); }
    QString address() const { return m_address; }

private:
    QProcess m_process;
    QString m_address;
};

// Watches the display for the first top-level window that is mapped and then drawn. Made before
// the program starts, so its map is not missed.
class FirstDrawnWindow {
public:
    explicit FirstDrawnWindow(const QString& display)
    {
        int screenNumber = 0;
        // xcb_connect returns a connection object even when it fails, so the error is asked for
        // separately, and the destructor disconnects in both cases.
        m_connection = xcb_connect(display.toLocal8Bit().constData(), &screenNumber);
        if (xcb_connection_has_error(m_connection))
            return;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
        // The display string may name a screen other than the first; the roots iterator is stepped
        // forward to that one.
        for (int i = 0; i < screenNumber && it.rem > 0; ++i)
            xcb_screen_next(&it);
        m_root = it.data->root;
        m_screenWidth = it.data->width_in_pixels;
        m_screenHeight = it.data->height_in_pixels;
        // Substructure notification on the root reports the mapping of its direct children, which
        // are the top-level windows. Windows nested inside them do not show up.
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
        // Requests are buffered on the client side. Without the flush the event selection might
        // not reach the server before the program maps its window.
        xcb_flush(m_connection);
        m_ok = true;
    }
    ~FirstDrawnWindow()
    {
        if (m_connection)
            xcb_disconnect(m_connection);
    }

    // Milliseconds on the clock handed to wait; -1 means that this step was not seen before the
    // wait ended.
    struct Times {
        double mappedMs = -1;
        double drawnMs = -1;
    };

    // Polls until a mapped window shows more than one colour, the program is no longer alive or
    // the time is up. Each pass first drains the queued map events, then looks at the pixels of
    // the windows collected so far. The times are those at which this loop noticed the change, so
    // they include up to one sleep of 2 ms plus the cost of the pass. Without a working connection
    // both times come back as -1 at once.
    Times wait(const QElapsedTimer& clock, const std::function<bool()>& alive, qint64 timeoutMs)
    {
        Times times;
        if (!m_ok)
            return times;
        // Kept over the passes, because a window is mapped once but may be drawn many passes
        // later.
        std::vector<xcb_window_t> mapped;
        while (clock.elapsed() < timeoutMs) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
                // The top bit of response_type only marks events sent by another client, so it is
                // masked off before the type is compared.
                if ((event->response_type & ~0x80) == XCB_MAP_NOTIFY) {
                    const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
                    // Helper windows of a pixel or two (Elisa maps one) are no first window.
                    if (map->event == m_root && !map->override_redirect && isWindowSized(map->window)) {
                        // All candidates are kept, since the first one mapped need not be the
                        // first one drawn. mappedMs belongs to the first candidate, while drawnMs
                        // belongs to whichever shows varied pixels first.
                        mapped.push_back(map->window);
                        if (times.mappedMs < 0)
                            times.mappedMs = clock.nsecsElapsed() / 1e6;
                    }
                }
                // Events from xcb_poll_for_event are allocated with malloc and belong to the
                // caller.
                std::free(event);
            }
            for (xcb_window_t window : mapped) {
                if (isDrawn(window)) {
                    times.drawnMs = clock.nsecsElapsed() / 1e6;
                    return times;
                }
            }
            // Asked after the pixel check, so a window already drawn in this pass still counts if
            // the program has just ended.
            if (!alive())
                return times;
            QThread::usleep(2000);
        }
        return times;
    }

private:
    bool isWindowSized(xcb_window_t window)
    {
        // The window can be gone again by the time it is asked about. The reply is then null,
        // which counts as not window sized, and passing nullptr for the error drops it.
        xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr);
        const bool sized = geometry && geometry->width >= 100 && geometry->height >= 100;
        std::free(geometry);
        return sized;
    }

    bool isDrawn(xcb_window_t window)
    {
        xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr);
        if (!geometry)
            return false;
        // Clips the window to the screen, because the server refuses an image request that reaches
        // outside the root. A window at x = -20 with width 300 on a 1280 pixel wide screen gives x
        // = 0 and width = min(280, 1280) - 0 = 280. A top-level window's position is relative to
        // the root, so it serves as root coordinates directly.
        const int x = std::max<int>(0, geometry->x);
        const int y = std::max<int>(0, geometry->y);
        const int width = std::min<int>(geometry->x + geometry->width, m_screenWidth) - x;
        const int height = std::min<int>(geometry->y + geometry->height, m_screenHeight) - y;
        std::free(geometry);
        // Nothing of the window lies on the screen, so there are no pixels to judge.
        if (width <= 0 || height <= 0)
            return false;
        // Read from the root: the window's own contents are undefined until it is drawn.
        xcb_get_image_reply_t* image = xcb_get_image_reply(
            m_connection, xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, m_root, x, y, width, height, 0x00ffffff),
            nullptr);
        if (!image)
            return false;
        // Treats each pixel as 32 bits. The plane mask in the request leaves out the top byte, so
        // only the colour bits can make two pixels differ.
        const auto* pixels = reinterpret_cast<const uint32_t*>(xcb_get_image_data(image));
        const int count = xcb_get_image_data_length(image) / 4;
        bool varied = false;
        // One pixel that differs from the first is enough, and the scan stops there. A blank
        // window costs a full scan in each pass.
        for (int i = 1; i < count && !varied; ++i)
            varied = pixels[i] != pixels[0];
        std::free(image);
        return varied;
    }

    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = XCB_NONE;
    int m_screenWidth = 0;
    int m_screenHeight = 0;
    bool m_ok = false;
};

// One start as seen by firstWindow. mappedMs and drawnMs count from just before the process start,
// so they include loading the program, which ownFirstFrameMs does not. rssKiB is a double although
// it holds whole KiB, so that pick in compareWithElisa can reach every field through the same kind
// of pointer to member.
struct WindowRun {
    double mappedMs = -1;
    double drawnMs = -1;
    double ownFirstFrameMs = -1; // Vireo's own log line, from main()
    double rssKiB = -1;
};

// Home, data, config, cache and runtime folders of one program, kept over its runs.
QProcessEnvironment homeEnvironment(const QString& home, const QString& display, const QString& bus)
{
    for (const char* dir : {"/data", "/config", "/cache", "/runtime", "/Music"})
        QDir().mkpath(home + QLatin1String(dir));
    // The XDG base directory rules want the runtime folder to be accessible to its owner alone.
    QFile::setPermissions(home + QStringLiteral("/runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Drops the desktop settings of whoever runs the benchmark, so that they do not steer either
    // program. This must come before the inserts below, which set QT_ and XDG_ variables again.
    // keys() returns a list of its own, so removing entries inside the loop is fine.
    for (const QString& key : env.keys()) {
        if (key.startsWith(QLatin1String("QT_")) || key.startsWith(QLatin1String("XDG_")) || key.startsWith(QLatin1String("KDE")))
            env.remove(key);
    }
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
    env.insert(QStringLiteral("XDG_MUSIC_DIR"), home + QStringLiteral("/Music"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus);
    return env;
}

// One measured start of a program with a fresh bus and the given home. The bus and the watcher are
// made before the clock starts, so neither counts towards the times. They are also declared before
// the process, so they outlive it. A run that fails keeps its -1 values, and the callers leave
// those out of their medians.
WindowRun firstWindow(const QString& program, const QString& display, const QString& home)
{
    WindowRun run;
    SessionBus bus;
    if (bus.address().isEmpty()) {
        std::fprintf(stderr, "dbus-daemon did not start\n");
        return run;
    }
    FirstDrawnWindow watcher(display);
    QProcess process;
    process.setProcessEnvironment(homeEnvironment(home, display, bus.address()));
    process.setProcessChannelMode(QProcess::MergedChannels);
    const QString log = home + QStringLiteral("/run.log");
    // Writing to a file means nobody has to drain a pipe while wait is polling. The file is
    // truncated at each start, so the log read below holds this run alone.
    process.setStandardOutputFile(log);
    QElapsedTimer clock;
    // Started just before the process, so creating it counts as part of the start-up.
    clock.start();
    process.start(program, {});
    const auto times = watcher.wait(clock, [&] { return process.state() != QProcess::NotRunning; }, 30000);
    run.mappedMs = times.mappedMs;
    run.drawnMs = times.drawnMs;
    // Settled memory: what the first window costs once it stands.
    QThread::msleep(1000);
    run.rssKiB = double(rssKiB(process.processId()));
    stopProcess(process);
    QFile file(log);
    file.open(QIODevice::ReadOnly);
    const QString text = QString::fromUtf8(file.readAll());
    // A log without this line leaves ownFirstFrameMs at -1, and pick then skips the run for that
    // figure.
    if (const auto m = QRegularExpression(QStringLiteral("First frame after (\\d+) ms")).match(text); m.hasMatch())
        run.ownFirstFrameMs = m.captured(1).toDouble();
    if (run.drawnMs < 0)
        std::fprintf(stderr, "%s drew no window; its log:\n%s\n", qPrintable(program), qPrintable(text.right(3000)));
    return run;
}

// Runs the alternated pairs and prints their medians. The result is 0 when a ratio could be formed
// or Elisa is absent, and 1 when either program never had a window drawn. Missing the 1.0 x goal
// shows in the printed text and does not change the result.
int compareWithElisa(const QString& display, const QString& scratch, int runs)
{
    const QString elisa = QStandardPaths::findExecutable(QStringLiteral("elisa"));
    if (elisa.isEmpty()) {
        std::printf("Elisa is not installed (apt-get install elisa): no side-by-side figure\n");
        return 0;
    }
    const QString vireoHome = scratch + QStringLiteral("/vireo-home");
    const QString elisaHome = scratch + QStringLiteral("/elisa-home");
    // One run each first: both make their settings and caches, as on any later start.
    firstWindow(QStringLiteral(VIREO_BINARY), display, vireoHome);
    firstWindow(elisa, display, elisaHome);
    std::vector<WindowRun> vireoRuns, elisaRuns;
    std::vector<double> pairRatios;
    for (int i = 0; i < runs; ++i) {
        // Alternate which goes first, so a burst of load on the machine does not favour one.
        WindowRun v, e;
        if (i % 2 == 0) {
            v = firstWindow(QStringLiteral(VIREO_BINARY), display, vireoHome);
            e = firstWindow(elisa, display, elisaHome);
        } else {
            e = firstWindow(elisa, display, elisaHome);
            v = firstWindow(QStringLiteral(VIREO_BINARY), display, vireoHome);
        }
        std::printf("  run %d: Vireo mapped %6.0f drawn %6.0f ms (own log %5.0f ms) | Elisa mapped %6.0f drawn %6.0f ms\n",
                    i + 1, v.mappedMs, v.drawnMs, v.ownFirstFrameMs, e.mappedMs, e.drawnMs);
        std::fflush(stdout);
        vireoRuns.push_back(v);
        elisaRuns.push_back(e);
        // A pair counts only if both windows were drawn; otherwise a -1 would end up in the ratio.
        if (v.drawnMs > 0 && e.drawnMs > 0)
            pairRatios.push_back(v.drawnMs / e.drawnMs);
    }
    // Leaves out runs without a reading: 900, -1 and 1100 become {900, 1100}, whose median here is
    // 1100. If no run has one, the result is -1.
    auto pick = [](const std::vector<WindowRun>& list, double WindowRun::*field) {
        std::vector<double> values;
        for (const WindowRun& r : list)
            if (r.*field >= 0)
                values.push_back(r.*field);
        return median(values);
    };
    const double vireoDrawn = pick(vireoRuns, &WindowRun::drawnMs);
    const double elisaDrawn = pick(elisaRuns, &WindowRun::drawnMs);
    // The ratio of the medians, which decides the goal, can differ from the median of the pair
    // ratios. For the pairs 400/500, 600/500 and 450/600 the medians are 450 and 500, so 0.90,
    // while the pair ratios 0.80, 1.20 and 0.75 have the median 0.80.
    const double ratio = vireoDrawn > 0 && elisaDrawn > 0 ? vireoDrawn / elisaDrawn : -1;
    std::printf("first window drawn, empty library (median of %d): Vireo %.0f ms, Elisa %.0f ms = %.2f x Elisa's "
                "(median of the pairs %.2f x); goal <= 1.0 x: %s\n",
                runs, vireoDrawn, elisaDrawn, ratio, median(pairRatios), ratio > 0 && ratio <= 1.0 ? "MET" : "MISSED");
    std::printf("first window mapped (median): Vireo %.0f ms, Elisa %.0f ms; Vireo's own first frame (from main) %.0f ms\n",
                pick(vireoRuns, &WindowRun::mappedMs), pick(elisaRuns, &WindowRun::mappedMs),
                pick(vireoRuns, &WindowRun::ownFirstFrameMs));
    std::printf("RSS 1 s after the first window: Vireo %lld KiB, Elisa %lld KiB (%.2f x)\n",
                qint64(pick(vireoRuns, &WindowRun::rssKiB)), qint64(pick(elisaRuns, &WindowRun::rssKiB)),
                pick(vireoRuns, &WindowRun::rssKiB) / std::max(1.0, pick(elisaRuns, &WindowRun::rssKiB)));
    return ratio > 0 ? 0 : 1;
}

// One start timed by the program's own log instead of the X server. Unlike firstWindow it starts
// no D-Bus daemon and reads the output through a pipe, so that it can stop as soon as the awaited
// lines have arrived.
Run runVireo(const QString& display, const QString& home)
{
    QDir().mkpath(home + QStringLiteral("/runtime"));
    QFile::setPermissions(home + QStringLiteral("/runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The home is used again for the next run, so a socket left behind by the previous one is
    // removed before the start.
    QFile::remove(home + QStringLiteral("/runtime/vireo-instance.sock"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/vireo-bench"));
    QProcess vireo;
    vireo.setProcessEnvironment(env);
    vireo.setProcessChannelMode(QProcess::MergedChannels);
    vireo.start(QStringLiteral(VIREO_BINARY), {});
    Run run;
    if (!vireo.waitForStarted(10000))
        return run;
    const QRegularExpression frame(QStringLiteral("First frame after (\\d+) ms"));
    const QRegularExpression stillLoading(
        QStringLiteral("Saved library still loading after (\\d+) ms; longest event-loop stall so far (\\d+) ms"));
    const QRegularExpression loaded(
        QStringLiteral("Saved library loaded after (\\d+) ms: (\\d+) track\\(s\\); longest event-loop stall (\\d+) ms"));
    QByteArray log;
    QElapsedTimer limit;
    limit.start();
    // Ends once the first frame is known together with either a finished load or a "still loading"
    // line, which sets stallMs alone. In the second case loadedMs stays at -1. The 30 s limit
    // covers a program that reports neither.
    while (limit.elapsed() < 30000 && (run.firstFrameMs < 0 || (run.loadedMs < 0 && run.stallMs < 0))) {
        vireo.waitForReadyRead(200);
        log += vireo.readAll();
        // The whole log is matched again after each read, since a line can be split between two
        // reads.
        const QString text = QString::fromUtf8(log);
        if (const auto m = frame.match(text); m.hasMatch())
            run.firstFrameMs = m.captured(1).toDouble();
        // The final line wins over an interim one if both are in the log. "Saved library loaded
        // after 420 ms: 50000 track(s); longest event-loop stall 12 ms" sets loadedMs to 420,
        // tracks to 50000 and stallMs to 12.
        if (const auto m = loaded.match(text); m.hasMatch()) {
            run.loadedMs = m.captured(1).toDouble();
            run.tracks = m.captured(2).toLongLong();
            run.stallMs = m.captured(3).toDouble();
        } else if (const auto m = stillLoading.match(text); m.hasMatch()) {
            run.stallMs = m.captured(2).toDouble();
        }
        if (vireo.state() == QProcess::NotRunning)
            break;
    }
    QThread::msleep(500);
    run.rssKiB = rssKiB(vireo.processId());
    stopProcess(vireo);
    if (run.firstFrameMs < 0 || run.stallMs < 0)
        std::fprintf(stderr, "vireo did not report its first frame and library load; its log:\n%s\n", log.constData());
    return run;
}

void compareWithLibrary(const QString& display, const QString& scratch)
{
    const QString empty = scratch + QStringLiteral("/empty");
    const QString full = scratch + QStringLiteral("/full");
    const QString music = scratch + QStringLiteral("/music");
    QDir().mkpath(music);
    // runVireo sets XDG_DATA_HOME to the data folder of its home, so the store filled here lies in
    // the data folder of the program started on "full".
    const QString database = full + QStringLiteral("/data/Vireo/Library.sqlite");
    QDir().mkpath(full + QStringLiteral("/data/Vireo"));
    QDir().mkpath(empty + QStringLiteral("/data/Vireo"));
    {
        // The inner block ends this store before the timed loads, each of which opens one of its
        // own.
        auto store = LocalLibraryStore::openBlocking(database);
        QList<LocalTrack> tracks;
        tracks.reserve(50000);
        for (int i = 0; i < 50000; ++i)
            tracks << syntheticTrack(music, i);
        vireo::bench::writeSyntheticFiles(tracks);
        QCoro::waitFor(store->replaceScannedTracks(music, tracks));
    }
    std::vector<double> snapshotMs;
    for (int i = 0; i < 3; ++i) {
        auto store = LocalLibraryStore::openBlocking(database);
        QElapsedTimer timer;
        // Started after the store is open, so the figure covers the snapshot load alone.
        timer.start();
        const LibrarySnapshot snapshot = QCoro::waitFor(store->loadLibrarySnapshot());
        snapshotMs.push_back(timer.nsecsElapsed() / 1e6);
        if (snapshot.tracks.size() != 50000)
            std::fprintf(stderr, "snapshot holds %lld tracks\n", qint64(snapshot.tracks.size()));
    }
    const double snapshot = median(snapshotMs);

    std::vector<Run> emptyRuns, fullRuns;
    for (int i = 0; i < 3; ++i) {
        emptyRuns.push_back(runVireo(display, empty));
        fullRuns.push_back(runVireo(display, full));
    }
    for (const Run& r : fullRuns)
        std::printf("  50k run: first frame %.0f ms, published %.0f ms (%lld tracks), stall %.0f ms\n", r.firstFrameMs,
                    r.loadedMs, r.tracks, r.stallMs);

    // Keeps the -1 of runs that did not report, unlike its namesake in compareWithElisa. With
    // three runs the median turns to -1 once two of them have no value: {-1, -1, 420} gives -1.
    auto pick = [](const std::vector<Run>& runs, double Run::*field) {
        std::vector<double> v;
        for (const Run& r : runs)
            v.push_back(r.*field);
        return median(v);
    };
    const double emptyFrame = pick(emptyRuns, &Run::firstFrameMs);
    const double fullFrame = pick(fullRuns, &Run::firstFrameMs);
    double worstStall = 0;
    for (const Run& r : fullRuns)
        worstStall = std::max(worstStall, r.stallMs);
    // An empty start at 400 ms and a snapshot load of 200 ms allow 400 + 1.5 * 200 = 700 ms.
    const double goal = emptyFrame + 1.5 * snapshot;
    std::printf("snapshot load, 50,000 tracks (median of 3):      %8.1f ms\n", snapshot);
    std::printf("first frame, empty library (median of 3):        %8.1f ms\n", emptyFrame);
    std::printf("first frame, 50,000 tracks (median of 3):        %8.1f ms   goal <= %.1f ms (empty + 1.5 x snapshot) %s\n",
                fullFrame, goal, fullFrame <= goal ? "MET" : "MISSED");
    std::printf("saved library published after (median):         %8.1f ms   (%lld tracks; -1: still organising after 10 s)\n",
                pick(fullRuns, &Run::loadedMs), fullRuns.front().tracks);
    std::printf("longest event-loop stall after the first frame while loading (worst): %.1f ms   goal <= 50 ms %s\n", worstStall,
                worstStall <= 50 ? "MET" : "MISSED");
    std::printf("RSS after load: empty %lld KiB, 50,000 tracks %lld KiB\n", emptyRuns.back().rssKiB,
                fullRuns.back().rssKiB);
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 7;
    bool elisa = true;
    bool library = true;
    if (const auto exit = bench::Arguments("bench_first_frame",
                                           "start-up of the real vireo under Xvfb: beside Elisa on an empty library, and\n"
                                           "with 50,000 saved tracks against an empty library")
                              .number("--runs N", &runs, "alternated runs of each program (default 7)", 1)
                              .flag("--no-elisa", &elisa, "leave out the runs beside Elisa", false)
                              .flag("--no-library", &library, "leave out the runs with a saved library", false)
                              .parse(argc, argv))
        return *exit;
    // QProcess and QCoro::waitFor below rely on Qt's event handling, which needs an application
    // object.
    QCoreApplication app(argc, argv);
    // Holds every home folder, log and library of the benchmark and is deleted at the end. It is
    // declared before the X server, so it is destroyed after it.
    QTemporaryDir scratch;
    // A black root, so a window mapped but not yet drawn reads back as one colour.
    const XServer display({QStringLiteral("-br")});
    if (display.display().isEmpty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    int exitCode = 0;
    if (elisa) {
        std::printf("First window on an empty library, Vireo and Elisa alternated on display %s:\n", qPrintable(display.display()));
        std::fflush(stdout);
        // Only this comparison sets the exit code; the library part prints its goals and leaves
        // the code alone.
        exitCode = compareWithElisa(display.display(), scratch.path(), runs);
    }
    if (library) {
        std::printf("\nFirst frame with 50,000 saved tracks against an empty library (Vireo's own log):\n");
        std::fflush(stdout);
        compareWithLibrary(display.display(), scratch.path());
    }
    return exitCode;
}
