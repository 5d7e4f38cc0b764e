#include "TestSupport.h"

#include "platform/ProcessRunner.h"
#include "platform/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>
#include <cstdio>

namespace vireo::test {

namespace {
QTemporaryDir*& scratch()
{
    static QTemporaryDir* dir = nullptr;
    return dir;
}
} // namespace

QString scratchRoot()
{
    auto*& dir = scratch();
    if (!dir) {
        dir = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/vireo-test-XXXXXX"));
        dir->setAutoRemove(true);
    }
    return dir->path();
}

QString makeTempDir(const QString& hint)
{
    const QString path = scratchRoot() + QLatin1Char('/') + hint + QLatin1Char('-')
        + QUuid::createUuid().toString(QUuid::Id128).left(12);
    QDir().mkpath(path);
    return path;
}

QString freshDataHome()
{
    const QString data = makeTempDir(QStringLiteral("data"));
    const QString config = makeTempDir(QStringLiteral("config"));
    qputenv("XDG_DATA_HOME", QFile::encodeName(data));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
    UserDefaults::resetForTesting();
    return data;
}

bool runFfmpeg(const QStringList& arguments)
{
    const QString ffmpeg = findProgram(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty()) {
        std::fprintf(stderr, "ffmpeg not found\n");
        return false;
    }
    QStringList args{QStringLiteral("-y"), QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error")};
    args << arguments;
    ProcessOptions options;
    options.timeoutMs = 60000;
    const ProcessResult result = runProcessBlocking(ffmpeg, args, options);
    if (!result.ok()) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", result.standardError.constData());
        return false;
    }
    return true;
}

bool makeTone(const QString& outputPath, const QStringList& extraArguments, double seconds)
{
    QDir().mkpath(QFileInfo(outputPath).absolutePath());
    QStringList args{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                     QStringLiteral("sine=frequency=440:duration=%1").arg(seconds)};
    args << extraArguments << outputPath;
    return runFfmpeg(args);
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
}

} // namespace vireo::test
