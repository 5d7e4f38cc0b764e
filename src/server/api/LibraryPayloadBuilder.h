#pragma once
#include "server/api/ApiRecords.h"

#include "library/store/LocalTrack.h"

#include <QUrl>
#include <optional>

namespace vireo {

class UserDefaults;

// Percent-encodes a query value: only unreserved characters, "/", ":" and "@" stay as they
// are, so "&", "=", "+", "#", "%" and every non-ASCII byte round-trip through any parser.
QString encodeQueryValue(const QString& value);

LibraryTrack makeLibraryTrack(const LocalTrack& track, const std::optional<QUrl>& baseURL,
                              const std::optional<QString>& token);

QList<LibraryAlbumGroup> makeLibraryAlbumGroups(const QList<LocalTrack>& tracks, const std::optional<QUrl>& baseURL,
                                                const std::optional<QString>& token);

LibraryPayload makeLibraryPayload(const LibrarySnapshot& snapshot, const QString& libraryName,
                                  const std::optional<QUrl>& baseURL, const std::optional<QString>& token,
                                  UserDefaults& defaults);
LibraryVersionPayload makeLibraryVersionPayload(const LibrarySnapshot& snapshot);

// The recent-discovery album IDs as stored (a JSON list of text); empty when absent or unreadable.
QStringList loadRecentDiscoveryAlbumIDs(UserDefaults& defaults);

// Tags and playlists of "Collections.json" merged with the older user-default lists.
LibraryCollectionsPayload loadLibraryCollections(UserDefaults& defaults);
LibraryCollectionsPayload mergeCollections(const QList<LibraryAlbumTagCollection>& fileTags,
                                           const QList<LibraryTrackPlaylist>& filePlaylists,
                                           const QList<LibraryAlbumTagCollection>& olderTags,
                                           const QList<LibraryTrackPlaylist>& olderPlaylists);

} // namespace vireo
