// Staging a 500 MB image file: the process's memory stays flat and the GUI thread stays free
// (largest gap between 10 ms timer ticks). Prints each figure beside its goal.
#include "ui/panels/ArtworkStaging.h"

#include <QCoreApplication>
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

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir scratch;
    qputenv("XDG_DATA_HOME", QFile::encodeName(scratch.path() + "/data"));
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Vireo"));

    constexpr qint64 kSize = 500LL * 1024 * 1024;
    const QString source = scratch.path() + "/huge.png";
    {
        QFile f(source);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        QByteArray chunk(1 << 20, Qt::Uninitialized);
        for (int i = 0; i < chunk.size(); i += 4)
            *reinterpret_cast<quint32*>(chunk.data() + i) = QRandomGenerator::global()->generate();
        for (qint64 written = 0; written < kSize; written += chunk.size())
            f.write(chunk);
    }

    const qint64 rssBefore = residentKiB();
    qint64 rssPeak = rssBefore;
    qint64 largestGapMs = 0;
    QElapsedTimer sinceTick;
    QTimer ticker;
    ticker.setInterval(10);
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        largestGapMs = std::max(largestGapMs, sinceTick.elapsed());
        sinceTick.restart();
        rssPeak = std::max(rssPeak, residentKiB());
    });

    QElapsedTimer total;
    total.start();
    sinceTick.start();
    ticker.start();
    std::optional<QString> staged;
    bool done = false;
    QCoro::connect(stageAlbumArtworkFile(source), &app, [&](std::optional<QString> result) {
        staged = result;
        done = true;
        app.quit();
    });
    if (!done)
        app.exec();
    ticker.stop();
    const qint64 elapsed = total.elapsed();

    std::printf("staging 500 MB: %lld ms, staged=%s\n", elapsed, staged ? "yes" : "no");
    std::printf("largest event-loop gap: %lld ms (goal: under 50 ms)\n", largestGapMs);
    std::printf("resident memory growth: %.1f MB (goal: flat; the copy buffer is 1 MB)\n",
                (rssPeak - rssBefore) / 1024.0);
    if (staged)
        QFile::remove(*staged);
    return staged ? 0 : 1;
}
