#include "ArtworkKey.h"

#include <QByteArray>
#include <cstdint>

namespace vireo {

QString artworkKeyNumber(const QString& text)
{
    // FNV-1a, 64 bits: stable across runs and platforms.
    std::uint64_t hash = 14695981039346656037ull;
    const QByteArray bytes = text.toUtf8();
    for (char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    const auto signedValue = static_cast<std::int64_t>(hash);
    // Magnitude without overflow, the most negative value included.
    const std::uint64_t magnitude = signedValue < 0 ? ~hash + 1 : hash;
    return QString::number(static_cast<qulonglong>(magnitude));
}

} // namespace vireo
