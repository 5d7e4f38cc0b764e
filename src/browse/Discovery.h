#pragma once
#include "browse/BrowseTypes.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace vireo {

class BrowseKeyCache;

inline constexpr const char* kAlbumPlayHistoryDefaultsKey = "mac.discovery.albumPlayHistory";
inline constexpr int kDiscoverShelfSize = 8;

// ISO 8601 internet date-time: "2026-01-31T08:15:42Z" (also "+hh:mm" or "+hhmm" offsets on reading; no
// fractional seconds). Writing is always UTC with whole seconds.
std::optional<QDateTime> parseISO8601Date(const QString& text);
QString formatISO8601Date(const QDateTime& when);

// One card per album, in group order then album order; id = group key, "|", album key.
QList<DiscoverAlbum> flattenDiscoverAlbums(const QList<ArtistGroup>& groups);

// Shelf orders; "names" means artist name, then album name, locale-aware case-insensitive.
bool isRecentlyAddedBefore(const DiscoverAlbum& lhs, const DiscoverAlbum& rhs, const QHash<QString, qint64>& ranks);
bool isRecentlyPlayedBefore(const DiscoverAlbum& lhs, const DiscoverAlbum& rhs, const QHash<QString, QDateTime>& lastPlayed);
bool isRediscoverBefore(const DiscoverAlbum& lhs, const DiscoverAlbum& rhs, const QHash<QString, QDateTime>& lastPlayed);

// Adds source entries to target, keeping the later date of an album present in both.
void mergeLatestPlayDates(QHash<QString, QDateTime>& target, const QHash<QString, QDateTime>& source);

// Everything the shelves are made from.
struct DiscoverInputs {
    QStringList recentDiscoveryAlbumIDs;                             // newest first
    QHash<QString, QString> albumPlayHistory;                        // album ID -> ISO 8601
    QHash<QString, std::optional<QString>> listeningLastPlayedByAlbumID; // summaries' lastPlayedAt
};

struct DiscoverShelves {
    QList<DiscoverAlbum> recentlyAdded;
    QList<DiscoverAlbum> recentlyPlayed;
    QList<DiscoverAlbum> rediscover;
};

// The three shelves of at most 8 albums each (an album may be on several).
DiscoverShelves computeDiscoverShelves(const QList<ArtistGroup>& groups, const DiscoverInputs& inputs,
                                       BrowseKeyCache* cache = nullptr);

// The date alone in the locale's abbreviated (medium) style, e.g. "Jan 5, 2026".
QString abbreviatedDateText(const QDateTime& when);

// Captions (separator " • ").
QString albumSubtitle(const DiscoverAlbum& album);
QString listeningHistoryCaption(const std::optional<QString>& lastPlayed,
                                const QDateTime& now = QDateTime::currentDateTime());
QString discoverAlbumCaption(const DiscoverAlbum& album, const DiscoverInputs& inputs,
                             const QDateTime& now = QDateTime::currentDateTime());

// The album play history user default. A text that is not a JSON object of texts gives nullopt.
std::optional<QHash<QString, QString>> decodeAlbumPlayHistory(const QString& text);
QString encodeAlbumPlayHistory(const QHash<QString, QString>& history); // compact, keys sorted

} // namespace vireo
