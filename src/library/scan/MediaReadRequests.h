#pragma once
#include "library/scan/FFProbeMetadata.h"

#include <QByteArray>
#include <optional>

namespace vireo {

// What our tag probe helper reads besides its ffprobe-like answer: the in-process reader's tags
// (the fall-back when the probe finds nothing) and the embedded artwork of one file (the first
// picture the probe read, else the in-process reader's). Reading them
// in the helper bounds a hostile file (gigabytes of zeros, a crafted tag) by the helper's time
// limit instead of holding the scan. A request line is the kind, then the escaped path.
inline constexpr char kMediaTagsRequest[] = "media-tags:";
inline constexpr char kMediaArtworkRequest[] = "media-artwork:";

// The whole read of one file, opened once: the probe's answer line, then a tags answer line (the
// in-process reader's tags when the probe's answer holds no value, else empty), then, for the
// request with artwork, an artwork answer line.
inline constexpr char kFileReadRequest[] = "file:";
inline constexpr char kFileReadWithArtworkRequest[] = "file+artwork:";

// The line a helper sends, in place of its answer, when a file passed its time limit (it then ends).
inline constexpr char kTimeLimitAnswer[] = "{\"kind\":\"time-limit\"}";

// One JSON line each; absent fields stay absent, an empty text stays empty.
QByteArray encodeMediaTagsAnswer(const FFProbeMetadata& tags);
std::optional<FFProbeMetadata> decodeMediaTagsAnswer(const QByteArray& line);

// An artwork answer is a JSON line giving the picture's size, then the picture's bytes as the file
// stores them and a line break: a cover of megabytes costs a copy, not a text encoding and decoding.
// Below is the first line alone (absent size: no artwork); the sender writes the bytes after it
// straight from where they are, so a cover is not copied into the answer.
QByteArray encodeArtworkAnswerLine(std::optional<qint64> byteCount);
struct ArtworkAnswer {
    std::optional<qint64> byteCount; // absent: the file has no artwork (no bytes follow)
};
// The answer's first line; absent when it is not an artwork answer.
std::optional<ArtworkAnswer> decodeArtworkAnswer(const QByteArray& line);

} // namespace vireo
