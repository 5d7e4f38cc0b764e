#pragma once
#include "library/store/LocalTrack.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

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

// Empty files at the tracks' paths, so that a launch looking at the folder finds the library as
// saved (the tracks carry no stamps, so their sizes are not compared).
inline void writeSyntheticFiles(const QList<LocalTrack>& tracks)
{
    QString lastFolder;
    for (const LocalTrack& t : tracks) {
        const QString folder = QFileInfo(t.url).absolutePath();
        if (folder != lastFolder) {
            QDir().mkpath(folder);
            lastFolder = folder;
        }
        QFile file(t.url);
        if (!file.exists())
            (void)file.open(QIODevice::WriteOnly);
    }
}

} // namespace vireo::bench
