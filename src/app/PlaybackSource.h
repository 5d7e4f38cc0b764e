#pragma once
#include <QString>

namespace vireo {

// Whether the media backend (GStreamer through Qt Multimedia) reports that it can decode files
// with this extension (any case, without the dot). Tracks it cannot decode are streamed through
// the local server's m4a transcode.
bool mediaBackendCanDecodeExtension(const QString& extension);

} // namespace vireo
