// The window thread's largest stall while the in-app player starts a track, for the ways a play
// begins: from stopped, a good track after a good one, a track that cannot play while another
// plays (once, and as a double-click), a good track after the failure, and the queue moving on
// into the broken track. A 1 ms timer on the main thread records its largest interval from the
// request until 300 ms after the outcome (playing or failed).
// Goal: the largest stall of every path <= 50 ms, with and without a sound server.
// Usage: bench_playback_stall [--runs N] [--sound-server]
//   --sound-server starts a private PulseAudio with a null sink for the run (pulseaudio must be
//   installed); without it the run has no sound server.
#include "BenchArguments.h"
#include "BenchSupport.h"
#include "playback/DesktopPlaybackController.h"
#include "playback/NowPlayingInfoCenter.h"
#include "platform/NotificationCenter.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QMediaPlayer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace vireo;

namespace {

// Largest interval between the main thread's 1 ms ticks while it runs.
class StallMeter : public QObject {
public:
    StallMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            m_largestNs = std::max(m_largestNs, now - m_lastNs);
            m_lastNs = now;
        });
    }
    void start()
    {
        m_clock.start();
        m_lastNs = 0;
        m_largestNs = 0;
        m_timer.start();
    }
    double stopMs()
    {
        m_timer.stop();
        m_largestNs = std::max(m_largestNs, m_clock.nsecsElapsed() - m_lastNs);
        return m_largestNs / 1e6;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_lastNs = 0;
    qint64 m_largestNs = 0;
};

bool spinUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

void spinFor(int ms)
{
    spinUntil([] { return false; }, ms);
}

LocalTrack track(const QString& path, const QString& title, qint64 seconds)
{
    LocalTrack t;
    t.url = path;
    t.title = title;
    t.artist = QStringLiteral("Bench Artist");
    t.album = QStringLiteral("Bench Album");
    t.durationSeconds = seconds;
    return t;
}

struct Path {
    const char* name;
    std::function<void()> setUp;   // brings the player to where the path starts
    std::function<void()> request; // the play, issued from the event loop
    std::function<bool()> outcome; // true once it played or failed
};

} // namespace

int main(int argc, char** argv)
{
    int runs = 5;
    bool soundServer = false;
    if (const auto exit = vireo::bench::Arguments("bench_playback_stall",
                                                  "the window thread's largest stall while the player starts tracks, good and broken")
                              .number("--runs N", &runs, "runs of every path (default 5)", 1)
                              .flag("--sound-server", &soundServer, "a private PulseAudio with a null sink for the run")
                              .parse(argc, argv))
        return *exit;

    QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    QProcess pulse;
    const QString pulseSocket = runtime.path() + QStringLiteral("/pulse-native");
    if (soundServer) {
        pulse.setProgram(QStringLiteral("pulseaudio"));
        pulse.setArguments({QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                            QStringLiteral("--use-pid-file=no"), QStringLiteral("--disable-shm=yes"),
                            QStringLiteral("-L"), QStringLiteral("module-null-sink"),
                            QStringLiteral("-L"), QStringLiteral("module-native-protocol-unix socket=") + pulseSocket});
        pulse.start();
        QElapsedTimer wait;
        wait.start();
        while (!QFile::exists(pulseSocket) && wait.elapsed() < 10000)
            QThread::msleep(20);
        if (!QFile::exists(pulseSocket)) {
            std::fprintf(stderr, "pulseaudio did not start: %s\n", pulse.readAllStandardError().constData());
            return 1;
        }
        qputenv("PULSE_SERVER", QByteArray("unix:") + pulseSocket.toUtf8());
    } else {
        // No server in this run's private runtime folder, and none started on demand.
        qunsetenv("PULSE_SERVER");
        qputenv("PULSE_CLIENTCONFIG", runtime.path().toUtf8() + "/client.conf");
        QFile conf(runtime.path() + QStringLiteral("/client.conf"));
        if (conf.open(QIODevice::WriteOnly))
            conf.write("autospawn = no\n");
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    QTemporaryDir dir;
    const QString good1 = dir.filePath(QStringLiteral("one.flac"));
    const QString good2 = dir.filePath(QStringLiteral("two.mp3"));
    const QString broken = dir.filePath(QStringLiteral("broken.mp3"));
    if (!bench::runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=4", good1})
        || !bench::runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=550:duration=4", "-c:a", "libmp3lame", good2})) {
        std::fprintf(stderr, "ffmpeg could not make the tones\n");
        return 1;
    }
    {
        QFile f(broken);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray("this is not audio at all\n").repeated(64));
    }
    const LocalTrack one = track(good1, QStringLiteral("One"), 4);
    const LocalTrack two = track(good2, QStringLiteral("Two"), 4);
    const LocalTrack bad = track(broken, QStringLiteral("Broken Tide"), 7);

    NowPlayingInfoCenter info;
    NotificationCenter centre;
    DesktopPlaybackController player({.nowPlaying = &info, .notifications = &centre});

    const auto plays = [&](const LocalTrack& t) {
        return [&player, t] {
            return player.isPlaying() && player.currentTrack() && player.currentTrack()->id() == t.id()
                && player.mediaPlayer()->position() > 0;
        };
    };
    const auto failed = [&] { return !player.errorMessage().isEmpty(); };
    const auto playFirst = [&] {
        player.playQueue({one}, 0);
        spinUntil(plays(one), 15000);
    };
    const auto breakIt = [&] {
        player.playQueue({bad}, 0);
        spinUntil(failed, 15000);
    };
    const QList<Path> paths{
        {"first play from stopped", [&] { player.stop(); spinFor(100); }, [&] { player.playQueue({one, two}, 0); },
         plays(one)},
        {"a good track while another plays", playFirst, [&] { player.playQueue({two}, 0); }, plays(two)},
        {"the broken track while another plays", playFirst, [&] { player.playQueue({bad}, 0); }, failed},
        {"a double-click on the broken track while another plays", playFirst,
         [&] { player.playQueue({bad, one}, 0); player.playQueue({bad, one}, 0); }, failed},
        {"a good track after the failure", breakIt, [&] { player.playQueue({one}, 0); }, plays(one)},
        {"the queue moving on into the broken track",
         [&] { player.playQueue({one, bad}, 0); spinUntil(plays(one), 15000); player.seekToSeconds(3.7); },
         [] {}, failed},
    };

    StallMeter meter;
    std::printf("%-58s %10s %10s %s\n", "path", "median ms", "max ms", soundServer ? "(sound server)" : "(no sound server)");
    bool met = true;
    for (const Path& path : paths) {
        std::vector<double> stalls;
        for (int run = 0; run < runs; ++run) {
            path.setUp();
            spinFor(200);
            meter.start();
            QTimer::singleShot(5, &player, path.request);
            const bool done = spinUntil(path.outcome, 20000);
            spinFor(300);
            const double stall = meter.stopMs();
            if (!done)
                std::fprintf(stderr, "%s: no outcome within 20 s\n", path.name);
            stalls.push_back(stall);
        }
        std::sort(stalls.begin(), stalls.end());
        const double largest = stalls.back();
        met = met && largest <= 50.0;
        std::printf("%-58s %10.1f %10.1f\n", path.name, stalls[stalls.size() / 2], largest);
        std::fflush(stdout);
    }
    std::printf("goal (every path <= 50 ms): %s\n", met ? "met" : "NOT met");
    player.stop();
    if (soundServer) {
        pulse.terminate();
        pulse.waitForFinished(5000);
    }
    return met ? 0 : 2;
}
