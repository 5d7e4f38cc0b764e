#pragma once
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

namespace vireo {

// The one message of every staging failure.
inline constexpr const char* kArtworkStagingFailedMessage = "Could not load selected album artwork file.";

// "AlbumArtStaging" in the application data folder.
QString albumArtStagingDirectory();

// "staged-<UPPER-CASE UUID>.<lower-case extension>", "jpg" when the source has none.
QString stagedArtworkFileName(const QString& sourcePath);

// Extensions a dropped file may have (lower case).
const QStringList& droppedArtworkExtensions();
// Extensions the file chooser offers (lower case): the dropped ones plus "tif".
const QStringList& chooserArtworkExtensions();
// Name filter of the file chooser.
QString chooserArtworkNameFilter();

// The local file a drop names when it is usable artwork: a file URL (remote addresses are
// ignored) naming an existing regular file whose lower-cased extension is accepted.
std::optional<QString> droppedArtworkFile(const QUrl& url);
// The same for a file picked in the chooser (its own extension list).
std::optional<QString> chosenArtworkFile(const QUrl& url);

// Copies the source into the staging folder in fixed-size chunks under a temporary name and
// renames it into place; never reads the file whole. Returns the staged path; throws
// VireoError on any failure (the temporary file is removed).
QString stageAlbumArtworkFileBlocking(const QString& sourcePath);

// The same on a worker thread; nothing on failure.
QCoro::Task<std::optional<QString>> stageAlbumArtworkFile(QString sourcePath);

} // namespace vireo
