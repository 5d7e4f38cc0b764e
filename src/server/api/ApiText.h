#pragma once
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "browse/BrowseGrouping.h" // preferredDisplayName, artistSortKey
#include "browse/Discovery.h"      // formatISO8601Date
#include "library/scan/LibraryOrder.h"
#include "library/store/LocalTrack.h"

namespace vireo {

// ISO 8601 internet date-time in UTC with whole seconds and "Z" (2025-01-31T18:04:05Z).
inline QString formatIso8601(const QDateTime& time)
{
    return formatISO8601Date(time);
}
// Reads YYYY-MM-DDTHH:MM:SS followed by "Z" or a +hh:mm / +hhmm offset; nothing else
// (no fractional seconds, no missing zone). Phones send both offset forms, so this stays
// apart from the browser's reader, which takes only the colon form.
inline std::optional<QDateTime> parseIso8601(const QString& text) { return parseISO8601Date(text); }

// The artist and album grouping keys of the API (album IDs are "<artist key>|<album key>"):
// the browsing name keys, so the API's album IDs match the ones tags and the window use.
// Remembered per thread: one request asks for the same names thousands of times.
QString artistGroupingKey(const QString& name);
QString albumGroupingKey(const QString& name);
QString albumIDForTrack(const LocalTrack& track);

// Trimmed text without a leading "the " when at least 5 characters long.
inline QString articleFreeSortKey(const QString& text)
{
    return artistSortKey(text);
}

// Most frequent album year; ties to the smaller; none when no track has one.
std::optional<qint64> preferredAlbumYear(const QList<LocalTrack>& tracks);

// The track's disc number, else the one its folder names.
std::optional<qint64> effectiveDiscNumber(const LocalTrack& track);

// Album order: disc (missing = folder's, else 1), track number (missing last), title, path.
bool albumTrackOrder(const LocalTrack& a, const LocalTrack& b);

// Groups by artist key / album key, keeping input order within each entry; the entries are
// returned in first-seen order.
struct TrackBucket {
    QString key;
    QList<LocalTrack> tracks;
};
QList<TrackBucket> groupTracksByArtistKey(const QList<LocalTrack>& tracks);
QList<TrackBucket> groupTracksByAlbumKey(const QList<LocalTrack>& tracks);

} // namespace vireo
