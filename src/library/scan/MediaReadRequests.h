#pragma once
#include "library/scan/FFProbeMetadata.h"

#include <QByteArray>
#include <optional>

namespace vireo {

// What our tag probe helper reads besides its ffprobe-like answer: the in-process reader's tags
// (the fall-back when the probe finds nothing) and the embedded artwork of one file. Reading them
// in the helper bounds a hostile file (gigabytes of zeros, a crafted tag) by the helper's time
// limit instead of holding the scan. A request line is the kind, then the escaped path.
inline constexpr char kMediaTagsRequest[] = "media-tags:";
inline constexpr char kMediaArtworkRequest[] = "media-artwork:";

// One JSON line each; absent fields stay absent, an empty text stays empty.
QByteArray encodeMediaTagsAnswer(const FFProbeMetadata& tags);
std::optional<FFProbeMetadata> decodeMediaTagsAnswer(const QByteArray& line);

struct ArtworkAnswer {
    std::optional<QByteArray> bytes; // absent: the file has no artwork
};
QByteArray encodeArtworkAnswer(const std::optional<QByteArray>& bytes);
// Absent when the line is not an artwork answer.
std::optional<ArtworkAnswer> decodeArtworkAnswer(const QByteArray& line);

} // namespace vireo
