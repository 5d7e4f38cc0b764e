// Start-up of the real `vireo` under Xvfb: time to the main window's first frame with a saved
// library of 50,000 tracks against an empty library, beside the store's snapshot load of the
// same library; the longest event-loop stall while the library loads; RSS after the load.
// Goals: first frame (50k) <= first frame (empty) + 1.5 x snapshot load; stall <= 50 ms.
#include "SyntheticTracks.h"
#include "library/store/LocalLibraryStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QCoroTask>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace vireo;
using vireo::bench::syntheticTrack;

namespace {

struct Run {
    double firstFrameMs = -1;
    double loadedMs = -1;
    double stallMs = -1;
    qint64 tracks = -1;
    qint64 rssKiB = -1;
};

qint64 rssKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QString text = QString::fromLatin1(status.readAll());
    const auto match = QRegularExpression(QStringLiteral("VmRSS:\\s+(\\d+)")).match(text);
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

Run runVireo(const QString& display, const QString& home)
{
    QDir().mkpath(home + QStringLiteral("/runtime"));
    QFile::setPermissions(home + QStringLiteral("/runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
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
    while (limit.elapsed() < 30000 && (run.firstFrameMs < 0 || (run.loadedMs < 0 && run.stallMs < 0))) {
        vireo.waitForReadyRead(200);
        log += vireo.readAll();
        const QString text = QString::fromUtf8(log);
        if (const auto m = frame.match(text); m.hasMatch())
            run.firstFrameMs = m.captured(1).toDouble();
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
    vireo.terminate();
    if (!vireo.waitForFinished(5000))
        vireo.kill();
    vireo.waitForFinished(5000);
    if (run.firstFrameMs < 0 || run.stallMs < 0)
        std::fprintf(stderr, "vireo did not report its first frame and library load; its log:\n%s\n", log.constData());
    return run;
}

template <typename T>
T median(std::vector<T> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir scratch;
    const QString empty = scratch.path() + QStringLiteral("/empty");
    const QString full = scratch.path() + QStringLiteral("/full");
    const QString music = scratch.path() + QStringLiteral("/music");
    QDir().mkpath(music);
    const QString database = full + QStringLiteral("/data/Vireo/Library.sqlite");
    QDir().mkpath(full + QStringLiteral("/data/Vireo"));
    QDir().mkpath(empty + QStringLiteral("/data/Vireo"));
    {
        auto store = LocalLibraryStore::openBlocking(database);
        QList<LocalTrack> tracks;
        tracks.reserve(50000);
        for (int i = 0; i < 50000; ++i)
            tracks << syntheticTrack(music, i);
        QCoro::waitFor(store->replaceScannedTracks(music, tracks));
    }
    std::vector<double> snapshotMs;
    for (int i = 0; i < 3; ++i) {
        auto store = LocalLibraryStore::openBlocking(database);
        QElapsedTimer timer;
        timer.start();
        const LibrarySnapshot snapshot = QCoro::waitFor(store->loadLibrarySnapshot());
        snapshotMs.push_back(timer.nsecsElapsed() / 1e6);
        if (snapshot.tracks.size() != 50000)
            std::fprintf(stderr, "snapshot holds %lld tracks\n", qint64(snapshot.tracks.size()));
    }
    const double snapshot = median(snapshotMs);

    QProcess xvfb;
    xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                        QStringLiteral("0"), QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                                        QStringLiteral("tcp")});
    if (!xvfb.waitForStarted(5000) || !xvfb.waitForReadyRead(10000)) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    const QString display = QStringLiteral(":") + QString::fromLatin1(xvfb.readAllStandardOutput()).trimmed();

    std::vector<Run> emptyRuns, fullRuns;
    for (int i = 0; i < 3; ++i) {
        emptyRuns.push_back(runVireo(display, empty));
        fullRuns.push_back(runVireo(display, full));
    }
    for (const Run& r : fullRuns)
        std::printf("  50k run: first frame %.0f ms, published %.0f ms (%lld tracks), stall %.0f ms\n", r.firstFrameMs,
                    r.loadedMs, r.tracks, r.stallMs);
    xvfb.terminate();
    xvfb.waitForFinished(5000);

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
    return 0;
}
