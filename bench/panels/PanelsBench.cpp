// Staging a 500 MB image file and saving it as an album's artwork: the process's memory stays
// flat and the GUI thread stays free (largest gap between 10 ms timer ticks). Prints each
// figure beside its goal.
#include "BenchArguments.h"
#include "library/pipeline/LibraryScannerViewModel.h"
#include "ui/panels/ArtworkStaging.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QNetworkAccessManager>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

using namespace vireo;

namespace {

// Finds the line that starts with "VmRSS:", cuts off those six characters and takes the first word
// of the rest, so "VmRSS:   20480 kB" gives 20480. Returns -1 when the file cannot be opened or
// has no such line.
qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Measures the GUI thread while `start` runs work that calls `finish` when it ends.
struct GuiGap {
    // With a free thread this stays near the timer's 10 ms; a call that blocks for 80 ms shows up
    // as 80 or more.
    qint64 largestGapMs = 0;
    qint64 rssBefore = 0;
    // Sampled at the ticks, so a rise and fall between two ticks is not seen.
    qint64 rssPeak = 0;
    qint64 elapsedMs = 0;
};

// Runs start() with a 10 ms timer ticking in the same thread, and leaves the event loop when the
// work calls the function it was given. Each tick records the time since the last one and the
// resident size, so whatever blocks the thread delays a tick and widens the gap.
template <typename Start>
GuiGap measure(QCoreApplication& app, Start start)
{
    GuiGap gap;
    gap.rssBefore = residentKiB();
    gap.rssPeak = gap.rssBefore;
    QElapsedTimer sinceTick;
    QTimer ticker;
    ticker.setInterval(10);
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        gap.largestGapMs = std::max(gap.largestGapMs, sinceTick.elapsed());
        sinceTick.restart();
        gap.rssPeak = std::max(gap.rssPeak, residentKiB());
    });
    QElapsedTimer total;
    total.start();
    // Started before start() is called, so the part of the work that runs before the event loop is
    // entered counts towards the first gap.
    sinceTick.start();
    ticker.start();
    bool done = false;
    start([&] {
        done = true;
        app.quit();
    });
    // The work may finish inside start(). quit() has no effect on a loop that is not running yet,
    // so entering exec() then would wait forever.
    if (!done)
        app.exec();
    ticker.stop();
    gap.elapsedMs = total.elapsed();
    return gap;
}

} // namespace

int main(int argc, char** argv)
{
    if (const auto exit = vireo::bench::Arguments("bench_panels", "memory and the GUI thread while a 500 MB picture is staged and saved as an\n"
                                                                  "album's artwork; no options")
                              .parse(argc, argv))
        return *exit;
    QTemporaryDir scratch;
    qputenv("XDG_DATA_HOME", QFile::encodeName(scratch.path() + "/data"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch.path() + "/config"));
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Vireo"));

    // A real picture followed by 500 MB of other bytes (as in a file with large embedded data):
    // it decodes, and it is large.
    constexpr qint64 kSize = 500LL * 1024 * 1024;
    const QString source = scratch.path() + "/huge.png";
    {
        QFile f(source);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        // The small PNG comes first, since a decoder reads from the start and stops at the
        // picture's end mark.
        QImage picture(64, 64, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        QBuffer png;
        png.open(QIODevice::WriteOnly);
        picture.save(&png, "PNG");
        f.write(png.data());
        // One random block of 1 MiB is written 500 times, so making the file takes little memory
        // itself and does not raise the resident size the measurements start from.
        QByteArray chunk(1 << 20, Qt::Uninitialized);
        for (int i = 0; i < chunk.size(); i += 4)
            *reinterpret_cast<quint32*>(chunk.data() + i) = QRandomGenerator::global()->generate();
        for (qint64 written = 0; written < kSize; written += chunk.size())
            f.write(chunk);
    }

    std::optional<QString> staged;
    const GuiGap staging = measure(app, [&](auto finish) {
        // finish is captured by copy because the lambda's parameter is gone once start() returns,
        // while this callback can run later. staged belongs to main and can be captured by
        // reference.
        QCoro::connect(stageAlbumArtworkFile(source), &app, [&, finish](StagedArtwork result) {
            staged = result.path;
            finish();
        });
    });
    std::printf("staging 500 MB: %lld ms, staged=%s\n", staging.elapsedMs, staged ? "yes" : "no");
    std::printf("largest event-loop gap while staging: %lld ms (goal: under 50 ms)\n", staging.largestGapMs);
    std::printf("resident memory growth while staging: %.1f MB (goal: flat; the copy buffer is 1 MB)\n",
                (staging.rssPeak - staging.rssBefore) / 1024.0);
    if (!staged)
        return 1;

    // Saving the staged copy as an album's artwork through the library model.
    QNetworkAccessManager session;
    LibraryScannerViewModel::Options options;
    options.session = &session;
    LibraryScannerViewModel model(options);
    // The edit is made only after the saved library has loaded; here that library is in the
    // scratch folder set above.
    while (model.isLoadingLibrary())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    LibraryScannerViewModel::AlbumOverrideEdit edit;
    edit.artist = edit.artistKey = QStringLiteral("band");
    edit.album = edit.albumKey = QStringLiteral("record");
    edit.artOverrideSourceURL = *staged;
    const GuiGap saving = measure(app, [&](auto finish) {
        // The callback gets no result to look at; whether the save worked is read from the model's
        // error text afterwards.
        QCoro::connect(model.saveAlbumOverride(edit), &app, [finish] { finish(); });
    });
    const QString error = model.errorMessageText();
    std::printf("saving it as album artwork: %lld ms%s\n", saving.elapsedMs,
                error.isEmpty() ? "" : qPrintable(QStringLiteral(", error: ") + error));
    std::printf("largest event-loop gap while saving: %lld ms (goal: at most 50 ms)\n", saving.largestGapMs);
    std::printf("resident memory growth while saving: %.1f MB (goal: flat; the copy buffer is 1 MB)\n",
                (saving.rssPeak - saving.rssBefore) / 1024.0);
    // The staged copy is the save's source, so it is removed only after the save has ended. The
    // exit code tells of a failed save; a missed goal shows in the printed figures alone.
    QFile::remove(*staged);
    return error.isEmpty() ? 0 : 1;
}
