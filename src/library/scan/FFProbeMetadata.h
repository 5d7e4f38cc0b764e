/*
 * Holds what was read from one audio file as plain values, where an empty optional means that the
 * value was not found.
 */
#pragma once
#include <QString>
#include <QtGlobal>
#include <optional>

namespace vireo {

// The tags of one audio file. Texts are never empty.
struct FFProbeMetadata {
    std::optional<QString> title;
    std::optional<QString> artist;
    std::optional<QString> albumArtist;
    std::optional<QString> album;
    std::optional<qint64> albumYear;
    std::optional<qint64> discNumber;
    std::optional<qint64> discTotal;
    std::optional<qint64> trackNumber;
    std::optional<qint64> durationSeconds;

    // Tests presence, not value: a track number of 0 still makes this true.
    bool hasAnyValue() const
    {
        return title || artist || albumArtist || album || albumYear || discNumber || discTotal || trackNumber
            || durationSeconds;
    }
    friend bool operator==(const FFProbeMetadata&, const FFProbeMetadata&) = default;
};

} // namespace vireo
