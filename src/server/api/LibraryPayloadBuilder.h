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

// Everything a library answer is made of besides the snapshot, as read on the main thread.
// The same snapshot with equal inputs gives the same answer.
struct LibraryPayloadInputs {
    QString libraryName;
    std::optional<QUrl> baseURL;
    std::optional<QString> token;
    std::optional<QString> recentDiscoveryText;  // user default texts, as stored
    std::optional<QString> olderTagsText;
    std::optional<QString> olderPlaylistsText;
    QByteArray collectionsFile;                  // "Collections.json" as read; empty when missing

    friend bool operator==(const LibraryPayloadInputs&, const LibraryPayloadInputs&) = default;
};
// Reads the user defaults and the collections file (cheap: small texts).
LibraryPayloadInputs readLibraryPayloadInputs(const QString& libraryName, const std::optional<QUrl>& baseURL,
                                              const std::optional<QString>& token, UserDefaults& defaults);

// Touches no shared state: runs on any thread.
LibraryPayload makeLibraryPayload(const LibrarySnapshot& snapshot, const LibraryPayloadInputs& inputs);
// The "/library" answer: the bytes of encodeLibraryPayload(makeLibraryPayload(...)), written
// track by track without holding the client records. Runs on any thread.
QByteArray encodeLibraryAnswer(const LibrarySnapshot& snapshot, const LibraryPayloadInputs& inputs);
LibraryPayload makeLibraryPayload(const LibrarySnapshot& snapshot, const QString& libraryName,
                                  const std::optional<QUrl>& baseURL, const std::optional<QString>& token,
                                  UserDefaults& defaults);
LibraryVersionPayload makeLibraryVersionPayload(const LibrarySnapshot& snapshot);

// Tags and playlists of "Collections.json" merged with the older user-default lists.
LibraryCollectionsPayload loadLibraryCollections(UserDefaults& defaults);
LibraryCollectionsPayload mergeCollections(const QList<LibraryAlbumTagCollection>& fileTags,
                                           const QList<LibraryTrackPlaylist>& filePlaylists,
                                           const QList<LibraryAlbumTagCollection>& olderTags,
                                           const QList<LibraryTrackPlaylist>& olderPlaylists);

} // namespace vireo
