#pragma once
#include "library/store/LocalTrack.h"

namespace vireo::bench {

// Track i of a synthetic library under root: 25 tracks an artist, five albums of five songs,
// each album with a year and a cached-artwork key. Needs vireo_store on the link line.
inline LocalTrack syntheticTrack(const QString& root, int i)
{
    const int artist = i / 25;
    const int album = (i / 5) % 5;
    LocalTrack t;
    t.artist = QStringLiteral("Artist %1").arg(artist);
    t.album = QStringLiteral("Album %1").arg(album);
    t.title = QStringLiteral("Song %1").arg(i);
    t.folder = t.artist + QLatin1Char('/') + t.album;
    t.url = root + QLatin1Char('/') + t.folder + QStringLiteral("/%1 %2.mp3").arg(i % 5 + 1).arg(t.title);
    t.fileExtension = QStringLiteral("MP3");
    t.trackNumber = i % 5 + 1;
    t.albumYear = 1990 + album;
    t.fileSize = 4000000 + i;
    t.durationSeconds = 200 + i % 100;
    t.albumArtURL = QStringLiteral("cache:art-%1-%2").arg(artist).arg(album);
    return t;
}

} // namespace vireo::bench
