#pragma once
#include "browse/CollectionTypes.h"

#include <QByteArray>
#include <QStringList>
#include <optional>

namespace vireo {

// Text forms of the user collections: the document "Collections.json" (pretty-printed, keys
// sorted, "updatedAt" in milliseconds since 1970, "/" written as "\/") and the compact arrays
// mirrored into the user defaults.

// The document's bytes; schemaVersion and updatedAt are written as given.
QByteArray encodeCollectionsDocument(const UserCollectionsPayload& payload);

// Outcome of reading a document. `payload` is absent when the bytes are not a JSON object.
// Entries or fields that do not decode are skipped and described in `problems`; a payload
// with problems still carries every entry that did decode.
struct CollectionsDocumentRead {
    std::optional<UserCollectionsPayload> payload;
    QStringList problems;
    bool isClean() const { return payload.has_value() && problems.isEmpty(); }
};
CollectionsDocumentRead decodeCollectionsDocument(const QByteArray& bytes);

// Compact mirror arrays (keys in the order id, name, members).
QByteArray encodeMirrorTags(const QList<AlbumTagCollection>& tags);
QByteArray encodeMirrorPlaylists(const QList<TrackPlaylist>& playlists);

// A mirror text decoded as a whole; absent when it is not an array of complete objects.
std::optional<QList<AlbumTagCollection>> decodeLegacyTags(const QString& text);
std::optional<QList<TrackPlaylist>> decodeLegacyPlaylists(const QString& text);

// Compact, key-sorted JSON of the tags and playlists only; equal lists give equal texts.
QString collectionsFingerprint(const UserCollectionsPayload& payload);

// Year 1, the date a document without "updatedAt" reads as.
QDateTime distantPastDate();

} // namespace vireo
