#pragma once
#include <QString>

namespace vireo {

// Decimal digits (no sign) of the magnitude of a signed 64-bit hash of the text. The hash is
// FNV-1a over the UTF-8 bytes, so a number is the same in every run and a picture cached in an
// earlier run is found again under its key. Number part of the artwork cache keys ("art-itunes-",
// "art-mb-", "art-", "embedded-"), of the "itunes-" artwork choice ids and of album override
// image names.
QString artworkKeyNumber(const QString& text);

} // namespace vireo
