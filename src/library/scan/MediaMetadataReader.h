#pragma once
#include "library/scan/FFProbeMetadata.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

namespace vireo {

// The in-process metadata reader (TagLib). A file's metadata is presented as items: "common"
// items carry a common key ("title", "artist", "albumName", "artwork"); the items of all formats
// carry an identifier "<format>/<field>" (for example "id3/TRACKNUMBER", "itsk/DISCNUMBER",
// "org.xiph.vorbis-comment/DATE", "id3/artwork").
namespace MediaCommonKey {
inline const QString title = QStringLiteral("title");
inline const QString artist = QStringLiteral("artist");
inline const QString albumName = QStringLiteral("albumName");
inline const QString artwork = QStringLiteral("artwork");
} // namespace MediaCommonKey

struct MediaMetadataItem {
    std::optional<QString> commonKey;
    std::optional<QString> identifier;
    std::optional<QString> stringValue;
    std::optional<qint64> numberValue;
    std::optional<QByteArray> dataValue;
};

// What could be loaded of one file; a part that failed to load is absent.
struct MediaAsset {
    std::optional<double> durationSeconds;
    std::optional<QList<MediaMetadataItem>> commonMetadata;
    std::optional<QList<MediaMetadataItem>> metadata; // items of all formats
};

enum class MediaLoad {
    Tags,    // duration, text items
    Artwork, // picture items only
};

// Opens the file with TagLib. A file that cannot be opened gives an asset with nothing loaded.
MediaAsset loadMediaAsset(const QString& filePath, MediaLoad what = MediaLoad::Tags);
// The same over a descriptor the caller already opened for that file (read from its start, left
// open), so a file read by several readers is opened once.
MediaAsset loadMediaAsset(const QString& filePath, MediaLoad what, int descriptor);

// Title, artist and album from the common items; disc, track and year from the format items by
// identifier; duration in whole seconds. The album artist is always absent. Never fails.
FFProbeMetadata mediaMetadataFromAsset(const MediaAsset& asset);
FFProbeMetadata readAVFoundationMetadata(const QString& filePath);

// First non-empty common artwork item, else the first non-empty item whose identifier contains
// "artwork" (any case).
std::optional<QByteArray> artworkFromAsset(const MediaAsset& asset);

} // namespace vireo
