#pragma once
#include "library/store/LocalTrack.h"

#include <QString>
#include <optional>

namespace vireo::test {

// A track with the fields browsing tests care about; the path is derived from the names.
inline LocalTrack track(const QString& artist, const QString& album, const QString& title,
                        std::optional<qint64> trackNumber = std::nullopt, std::optional<qint64> year = std::nullopt)
{
    LocalTrack t;
    t.artist = artist;
    t.album = album;
    t.title = title;
    t.trackNumber = trackNumber;
    t.albumYear = year;
    t.url = QStringLiteral("/music/") + artist.trimmed() + QLatin1Char('/') + album.trimmed() + QLatin1Char('/')
        + title + QStringLiteral(".mp3");
    t.fileExtension = QStringLiteral("MP3");
    return t;
}

} // namespace vireo::test
