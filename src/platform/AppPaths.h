#pragma once
#include <QString>

namespace vireo::AppPaths {

// "Vireo" under the user's writable data location (XDG_DATA_HOME moves it). Not created.
QString appDataDir();

// appDataDir() joined with a relative name. Not created.
QString appDataPath(const QString& relative);

// Creates the folder with its parents; throws VireoError with a clear description on failure.
QString ensureDir(const QString& path);

// ensureDir(appDataDir()).
QString ensureAppDataDir();

// Writes bytes to path atomically (temporary file then rename). Throws VireoError on failure.
void writeFileAtomically(const QString& path, const QByteArray& bytes);

} // namespace vireo::AppPaths
