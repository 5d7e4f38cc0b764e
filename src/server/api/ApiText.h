#pragma once
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "library/store/LocalTrack.h"

namespace vireo {

// ISO 8601 internet date-time in UTC with whole seconds and "Z" (2025-01-31T18:04:05Z).
QString formatIso8601(const QDateTime& time);
// Reads YYYY-MM-DDTHH:MM:SS followed by "Z" or a +hh:mm / +hhmm offset; nothing else
// (no fractional seconds, no missing zone).
std::optional<QDateTime> parseIso8601(const QString& text);

// Case and diacritic folding: lower case, accents removed.
QString foldText(const QString& text);

// Comparison in the user's locale, ignoring case; negative when a sorts first.
int localizedCompare(const QString& a, const QString& b);

// The server's artist and album grouping keys (album IDs are "<artist key>|<album key>").
QString artistGroupingKey(const QString& name);
QString albumGroupingKey(const QString& name);
QString albumIDForTrack(const LocalTrack& track);

// Trimmed text without a leading "the " when at least 5 characters long.
QString articleFreeSortKey(const QString& text);

// Most frequent trimmed non-empty name; ties to the one sorting first; "Unknown" when none.
QString preferredDisplayName(const QList<QString>& names);
// Most frequent album year; ties to the smaller; none when no track has one.
std::optional<qint64> preferredAlbumYear(const QList<LocalTrack>& tracks);

// The track's disc number, else the one its folder names.
std::optional<qint64> effectiveDiscNumber(const LocalTrack& track);

// Album order: disc (missing = folder's, else 1), track number (missing last), title, path.
bool albumTrackOrder(const LocalTrack& a, const LocalTrack& b);
// In-memory library order: artist, album, disc, track number, title, path.
bool isInLibraryTrackOrder(const LocalTrack& a, const LocalTrack& b);

// Groups by album ID / artist key, keeping input order within each entry; the entries are
// returned in first-seen order.
struct TrackBucket {
    QString key;
    QList<LocalTrack> tracks;
};
QList<TrackBucket> groupTracksByAlbumID(const QList<LocalTrack>& tracks);
QList<TrackBucket> groupTracksByArtistKey(const QList<LocalTrack>& tracks);

} // namespace vireo
