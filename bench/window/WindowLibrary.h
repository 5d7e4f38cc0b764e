/*
 * Builds its list from nested loops over artist, album and track number, with no random input, so
 * each run measures the same names, paths and durations.
 */
#pragma once
// The saved library the window benchmarks run on: 50,000 tracks by 5,000 artists (two albums
// of five tracks each), in library order.
#include "library/scan/LibraryOrder.h"
#include "library/store/LocalTrack.h"

#include <QList>

namespace vireo::bench {

inline QList<LocalTrack> windowLibrary()
{
    static const char* words[] = {"Blue", "River", "Night", "Golden", "Echo", "Silver", "Wild", "Quiet", "Paper", "Stone"};
    QList<LocalTrack> tracks;
    for (int a = 0; a < 5000; ++a) {
        // Ending in the index keeps artist names distinct although the word pairs repeat every
        // 100: a = 21 gives "The River Night 21".
        const QString artist = (a % 7 == 0 ? QStringLiteral("The ") : QString()) + QLatin1String(words[a % 10]) + QLatin1Char(' ')
            + QLatin1String(words[(a / 10) % 10]) + QStringLiteral(" %1").arg(a);
        for (int b = 0; b < 2; ++b) {
            // Album names recur across artists (0 and 10 both have "Blue Sessions 0"), so the
            // folder below needs the artist to keep paths unique.
            const QString album = QLatin1String(words[(a + b) % 10]) + QStringLiteral(" Sessions ") + QString::number(b);
            for (int t = 1; t <= 5; ++t) {
                LocalTrack track;
                track.artist = artist;
                track.album = album;
                // a * 2 + b numbers albums across the library: a = 4, b = 1, t = 3 gives "Paper
                // Song 9.3".
                track.title = QLatin1String(words[(a + b + t) % 10]) + QStringLiteral(" Song %1.%2").arg(a * 2 + b).arg(t);
                track.trackNumber = t;
                track.albumYear = 1960 + (a + b) % 60;
                track.durationSeconds = 180 + t;
                track.folder = artist + QLatin1Char('/') + album;
                track.fileExtension = QStringLiteral("MP3");
                track.url = QStringLiteral("/music/") + track.folder + QStringLiteral("/%1.mp3").arg(t);
                tracks.append(track);
            }
        }
    }
    sortTracksInLibraryOrder(tracks);
    return tracks;
}

} // namespace vireo::bench
