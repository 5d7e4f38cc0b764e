#pragma once
#include "library/store/LocalTrack.h"

#include <QHash>
#include <QList>
#include <QStringList>
#include <functional>
#include <optional>

namespace vireo {

class UserDefaults;

// User default holding the albums that scans most recently found new music for: a text with
// a JSON array of album IDs, newest first, no repeats, at most kRecentDiscoveryLimit.
inline constexpr const char* kRecentDiscoveryAlbumIDsKey = "mac.discovery.recentAlbumIDs";
inline constexpr int kRecentDiscoveryLimit = 40;

// The IDs in a stored value; an absent value, or one that is not a JSON array of texts, gives
// an empty list.
QStringList decodeRecentDiscoveryAlbumIDs(const std::optional<QString>& text);

// The stored IDs, decoded as above.
QStringList readRecentDiscoveryAlbumIDs(const UserDefaults& defaults);

// Puts the albums of newly found tracks first in the list. Without any album ID nothing is read
// or written. Tracks whose artist or album key is empty name no album and are left out.
void recordRecentDiscoveryAlbums(const QList<LocalTrack>& newTracks, UserDefaults& defaults);

// The two halves of the above: the album IDs of the tracks, first seen first (pure, may run on
// any thread), and putting them first in the stored list.
QStringList discoveryAlbumIDs(const QList<LocalTrack>& newTracks);
void recordRecentDiscoveryAlbumIDs(const QStringList& fresh, UserDefaults& defaults);

// The stored text of the fresh IDs put first before the earlier ones (no repeats, capped).
QString recentDiscoveryText(const QStringList& fresh, const QStringList& earlier);

// The album IDs an edit changed: each ID of `before` that no song of `after` has any more and
// whose songs all have one other ID in `after`, mapped to that ID. idOf gives a song's album ID
// (empty: none).
QHash<QString, QString> carriedAlbumIDs(const QList<LocalTrack>& before, const QList<LocalTrack>& after,
                                        const std::function<QString(const LocalTrack&)>& idOf);

// The IDs with the carried ones renamed, in their order, the first of a repeat kept.
QStringList carriedIDList(const QStringList& ids, const QHash<QString, QString>& carried);

// Renames carried IDs in the stored recent-discovery list; writes only when it changes.
void carryRecentDiscoveryAlbumIDs(const QHash<QString, QString>& carried, UserDefaults& defaults);

} // namespace vireo
