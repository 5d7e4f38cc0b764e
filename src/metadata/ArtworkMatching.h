#pragma once
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace vireo {

// Matching rules shared by the album artwork lookup and the artwork choices.

// The two matching texts of one lookup, made once from the trimmed request texts.
struct AlbumMatchTexts {
    QString album;   // normalizedMatchText(stripEditionSuffix(album))
    QString artist;  // normalizedMatchText(leadArtistName(artist))
    static AlbumMatchTexts make(const QString& trimmedArtist, const QString& trimmedAlbum);
};

// 0.82 x album title similarity + 0.18 x artist similarity (edition suffix and featured
// artists removed from the answer's texts first).
double albumMatchScore(const QString& answerAlbumTitle, const QString& answerArtistName, const AlbumMatchTexts& texts);

// 0.45 when the requested album is neither live nor demo and the answer's album is one of them.
double liveDemoPenalty(const QString& trimmedRequestedAlbum, const QString& answerAlbumTitle);

// Trimmed artist and its lead artist / album and its edition-stripped title; empty entries
// and case-insensitive repeats dropped (the first stays).
QStringList artistSearchTerms(const QString& trimmedArtist);
QStringList albumSearchTerms(const QString& trimmedAlbum);

// A MusicBrainz search phrase: the text in double quotes, its own double quotes removed and its
// backslashes escaped, so tag text cannot change the query.
QString musicBrainzPhrase(const QString& text);
// artist:"ARTIST" AND release:"ALBUM"
QString musicBrainzReleaseQuery(const QString& artist, const QString& album);

// artworkUrl100 with every "100x100bb" replaced by the given size ("1200x1200bb", "300x300bb").
QString resizedITunesArtwork(const QString& artworkUrl100, const QString& size);

// The Cover Art Archive address "/release/<id>/<size>" ("front-250", "front-500", "front-1200").
QUrl coverArtArchiveURL(const QString& releaseId, const QString& size);

// A studio album drops addresses that look live ("live", "tour", "concert", "bootleg" in the
// address's matching form), unless that would drop them all.
QList<QUrl> preferStudioArtworkURLs(const QList<QUrl>& urls, const QString& album);

} // namespace vireo
