#pragma once
#include <QCoroTask>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;

namespace vireo {

// Pictures the user gave an album, kept as files of ours in "AlbumOverrides" under the
// application data folder: "album-override-<number>-<digest>.<ext>", the number taken from the
// album ID (store keys of artist and album), the digest (16 hex digits) from the picture's bytes.
// A new picture so always gets a new file name, and nothing showing the old one's cached image
// takes it for the new one. The album's override row stores the file's absolute path. Files
// are never removed: the metadata backups name them too, and a restore must find them.

// The folder (not created).
QString albumOverridesDirectory();

// File name for an album, picture digest and extension (without the dot).
QString albumOverrideFileName(const QString& artist, const QString& album, const QString& digest,
                              const QString& extension);

// True when the bytes, or the file, decode as a picture (judged by content, not by name).
bool decodesAsImage(const QByteArray& bytes);
bool fileDecodesAsImage(const QString& path);

// Copies a local image file in fixed-size pieces. The extension is the source's own,
// lower-cased ("jpg" when it has none). The same picture chosen again for the album is written
// over its own file once the copy is complete. Throws VireoError when the source cannot be read, does not decode as
// a picture, or the file cannot be written.
QString storeAlbumOverrideArtwork(const QString& sourcePath, const QString& artist, const QString& album);
// The same on a worker thread (a large picture keeps the calling thread free).
QCoro::Task<QString> storeAlbumOverrideArtworkInBackground(QString sourcePath, QString artist, QString album);

// Downloads an http(s) image; the extension follows the Content-Type ("png", "webp", else
// "jpg"). Throws VireoError for another scheme, a transport failure, a status outside 200-299,
// an empty body, a body that is not a picture or a failed write; the folder is unchanged then.
QCoro::Task<QString> downloadAlbumOverrideArtwork(QNetworkAccessManager* session, QUrl url, QString artist,
                                                  QString album);

} // namespace vireo
