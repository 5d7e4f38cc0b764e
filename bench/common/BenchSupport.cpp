#include "BenchSupport.h"

#include "platform/ProcessRunner.h"

#include <QDir>
#include <QFile>
#include <QtConcurrent/QtConcurrentMap>

#include <cstdio>
#include <numeric>

namespace vireo::bench {

QString cacheDir(const QString& fallbackName)
{
    const QString env = qEnvironmentVariable("VIREO_BENCH_CACHE");
    return env.isEmpty() ? QStringLiteral(VIREO_BENCH_CACHE_ROOT "/") + fallbackName : env;
}

bool runFfmpeg(const QStringList& arguments)
{
    static const QString program = findProgram(QStringLiteral("ffmpeg"));
    QStringList args{"-y", "-nostdin", "-loglevel", "error"};
    args << arguments;
    ProcessOptions options;
    options.timeoutMs = 60000;
    return runProcessBlocking(program, args, options).ok();
}

QString taggedLibrary(const QString& root, const QList<ToneFormat>& formats, const QStringList& extraMetadata, int count)
{
    if (QFile::exists(root + QStringLiteral("/.complete")))
        return root;
    QDir(root).removeRecursively();
    const QString tones = root + QStringLiteral("/.tones");
    QDir().mkpath(tones);
    for (const ToneFormat& format : formats) {
        const QString tone = tones + QStringLiteral("/tone.") + format.extension;
        if (!runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", format.codec, tone})) {
            std::fprintf(stderr, "could not make %s\n", qPrintable(tone));
            return {};
        }
    }
    std::vector<int> indexes(std::max(count, 0));
    std::iota(indexes.begin(), indexes.end(), 0);
    QtConcurrent::blockingMap(indexes, [&](int i) {
        const QString ext = formats[i % formats.size()].extension;
        const QString artist = QStringLiteral("Artist %1").arg(i / 100);
        const QString album = QStringLiteral("Album %1").arg(i / 10);
        const QString dir = root + QLatin1Char('/') + artist + QLatin1Char('/') + album;
        QDir().mkpath(dir);
        const QString out =
            dir + QStringLiteral("/%1 - Song %2.%3").arg(i % 10 + 1, 2, 10, QLatin1Char('0')).arg(i).arg(ext);
        QStringList args{"-i", tones + QStringLiteral("/tone.") + ext, "-c", "copy",
                         "-metadata", QStringLiteral("title=Song %1").arg(i),
                         "-metadata", "artist=" + artist,
                         "-metadata", "album=" + album,
                         "-metadata", QStringLiteral("track=%1/10").arg(i % 10 + 1)};
        for (const QString& tag : extraMetadata)
            args << QStringLiteral("-metadata") << tag;
        args << out;
        runFfmpeg(args);
    });
    QFile marker(root + QStringLiteral("/.complete"));
    marker.open(QIODevice::WriteOnly);
    return root;
}

qint64 statusKiB(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

void resetPeakMemory()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

} // namespace vireo::bench
