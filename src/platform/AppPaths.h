#pragma once
#include <QString>
#include <functional>

class QIODevice;

namespace vireo::AppPaths {

// "Vireo" under the user's writable data location (XDG_DATA_HOME moves it). Not created.
QString appDataDir();

// appDataDir() joined with a relative name. Not created.
QString appDataPath(const QString& relative);

// Creates the folder with its missing parents, each user-only (0700); throws VireoError with a
// clear description on failure.
QString ensureDir(const QString& path);

// The same without the error: false when the folder is not there afterwards.
bool createPrivateDir(const QString& path);

// Sets the process umask so that whatever the process and its children create (SQLite's
// database, journal and shared-memory files, encoder output, Qt's files) is user-only.
void restrictNewFilesToUser();

// The data folder at start: restrictNewFilesToUser(), the folder created user-only, and every
// folder (0700) and file (0600) already inside it that others could read or write tightened.
// Links inside are left as they are and never followed. When the folder itself is a link, the
// folder it leads to is tightened if it is this user's; otherwise a warning says it stays open.
// Throws VireoError when it cannot be created.
QString prepareAppDataDir();

// "Vireo" under the user's config location (XDG_CONFIG_HOME moves it), where the user defaults
// live. Not created.
QString configDir();

// The config folder at start, like the data folder: created user-only, or tightened to 0700 (and
// what it holds to 0700 and 0600) when an earlier run or another program left it open. Throws
// VireoError when it cannot be created.
QString prepareConfigDir();

// ensureDir(appDataDir()).
QString ensureAppDataDir();

// Writes bytes to path atomically (temporary file then rename), user-only (0600). Throws
// VireoError on failure.
void writeFileAtomically(const QString& path, const QByteArray& bytes);
// The same, with the bytes written by writeTo as it makes them.
void writeFileAtomically(const QString& path, const std::function<void(QIODevice&)>& writeTo);

// Flushes the folder's own entries to disk, so that names given, moved or removed in it outlive
// a power cut. False when the folder cannot be opened or synced.
bool syncFolder(const QString& path);

} // namespace vireo::AppPaths
