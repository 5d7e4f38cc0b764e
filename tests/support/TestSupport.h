#pragma once
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace vireo::test {

// Root of this test binary's scratch area (removed at exit). XDG_DATA_HOME, XDG_CONFIG_HOME,
// XDG_CACHE_HOME and XDG_RUNTIME_DIR point into it before the application object exists.
QString scratchRoot();

// Points XDG_DATA_HOME and XDG_CONFIG_HOME at new empty folders and drops the shared user
// defaults, so a test starts with no data folder and no defaults. Returns the data home.
QString freshDataHome();

// A new empty folder under the scratch root.
QString makeTempDir(const QString& hint = QStringLiteral("dir"));

// Runs ffmpeg (found like any helper program) with -y -loglevel error and the given arguments;
// returns false and prints its error output when it fails.
bool runFfmpeg(const QStringList& arguments);

// Makes a short sine tone at outputPath; the format follows the extension. Extra arguments
// (metadata, codecs) go before the output path.
bool makeTone(const QString& outputPath, const QStringList& extraArguments = {}, double seconds = 1.0);

// Writes text to a file, creating parent folders.
void writeFile(const QString& path, const QByteArray& bytes);

} // namespace vireo::test
