#pragma once
#include "platform/Errors.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

namespace vireo {

// The message of a staging that could not read or write the file.
inline constexpr const char* kArtworkStagingFailedMessage = "Could not load selected album artwork file.";
// The title of the alert that shows a staging failure.
inline constexpr const char* kArtworkNotUsedTitle = "Artwork Not Used";
// The message when the file is not a picture (an empty file, a text file named ".png").
inline constexpr const char* kArtworkNotAPictureMessage =
    "The selected file is not a picture Vireo can open, so the album keeps its current artwork.";

// "AlbumArtStaging" in the application data folder.
QString albumArtStagingDirectory();

// "staged-<UPPER-CASE UUID>.<lower-case extension>", "jpg" when the source has none.
QString stagedArtworkFileName(const QString& sourcePath);

// Extensions a dropped file may have (lower case).
const QStringList& droppedArtworkExtensions();
// Extensions the file chooser offers (lower case): the dropped ones plus "tif".
const QStringList& chooserArtworkExtensions();
// The same as MIME types, for the desktop's chooser.
QStringList chooserArtworkMimeTypes();
// Name filter of the file chooser.
QString chooserArtworkNameFilter();

// The local file a drop names when it is usable artwork: a file URL (remote addresses are
// ignored) naming an existing regular file whose lower-cased extension is accepted.
std::optional<QString> droppedArtworkFile(const QUrl& url);
// The same for a file picked in the chooser (its own extension list).
std::optional<QString> chosenArtworkFile(const QUrl& url);

// Copies the source into the staging folder in fixed-size chunks under a temporary name and
// renames it into place; never reads the file whole. Returns the staged path; throws
// VireoError on any failure (the temporary file is removed), ArtworkNotAPictureError when the
// source does not decode as a picture (nothing is copied then).
QString stageAlbumArtworkFileBlocking(const QString& sourcePath);

class ArtworkNotAPictureError : public VireoError {
public:
    ArtworkNotAPictureError() : VireoError(QString::fromLatin1(kArtworkNotAPictureMessage)) {}
};

// A staging's outcome: the staged copy, or the message for the user.
struct StagedArtwork {
    std::optional<QString> path;
    QString failure;

    explicit operator bool() const { return path.has_value(); }
    const QString& operator*() const { return *path; }
    const QString* operator->() const { return &*path; }
};

// The same on a worker thread.
QCoro::Task<StagedArtwork> stageAlbumArtworkFile(QString sourcePath);

// Removes staged copies (only "staged-" files inside the staging folder; other paths are left
// alone). Without paths: every staged copy in the folder.
void removeStagedArtwork(const QStringList& stagedPaths);
void removeAllStagedArtwork();

} // namespace vireo
