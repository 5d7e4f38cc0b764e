/*
 * Turns a library snapshot into what clients receive: tracks with stream and artwork links, albums
 * grouped by artist, merged tags and playlists, and a version time. readLibraryPayloadInputs first
 * gathers what comes from the user defaults and the collections file; the payload builders then
 * work from the snapshot and those inputs without reading either source again. One ClientUrls per
 * payload supplies its links. makeLibraryPayload holds all client tracks in memory, while
 * encodeLibraryAnswer hands them to the encoder one at a time; both take the rest from
 * payloadWithoutTracks, so the two forms agree.
 */
#include "LibraryPayloadBuilder.h"

#include "server/api/ApiText.h"

#include "browse/Collation.h"
#include "browse/PathUtils.h"

#include "platform/AppPaths.h"
#include "platform/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <algorithm>

namespace vireo {

namespace {

// Characters that would end or alter a query value, such as "&", "=", "+", "#" and "%", are not in
// this set and get escaped. Neither are bytes from 0x80 up, so every byte of a non-ASCII character
// is escaped.
bool keepsInQuery(uchar c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_' || c == '~' || c == '/' || c == ':' || c == '@';
}

// Query-string prefixes for one request, made once and reused for every track.
struct ClientUrls {
    bool valid = false;
    QString base;        // scheme://host:port[/path] without a trailing "/"
    QString tokenSuffix; // "&token=..." or empty

    ClientUrls(const std::optional<QUrl>& baseURL, const std::optional<QString>& token)
    {
        // Without an absolute, valid base URL the object stays invalid: stream() then gives no
        // link and art() hands its reference back unchanged.
        if (!baseURL || !baseURL->isValid() || baseURL->isRelative())
            return;
        QUrl url = *baseURL;
        url.setQuery(QString());
        url.setFragment(QString());
        base = url.toString(QUrl::FullyEncoded | QUrl::RemoveQuery | QUrl::RemoveFragment);
        while (base.endsWith(QLatin1Char('/')))
            base.chop(1);
        // The suffix always follows a first parameter, hence the "&". A token that is present but
        // empty still yields "&token=".
        if (token)
            tokenSuffix = QStringLiteral("&token=") + encodeQueryValue(*token);
        valid = !base.isEmpty();
    }

    // The path "/Music/A B.flac" gives base + "/track?path=/Music/A%20B.flac", followed by the
    // token suffix.
    std::optional<QString> stream(const QString& path) const
    {
        if (!valid)
            return std::nullopt;
        return base + QStringLiteral("/track?path=") + encodeQueryValue(path) + tokenSuffix;
    }

    // The form of the reference picks the link: "cache:ab1" becomes "/art?key=ab1" without its
    // prefix, and "/covers/x.jpg" becomes "/art?path=/covers/x.jpg". Anything else, such as a full
    // web address, goes out as it is and without the token.
    std::optional<QString> art(const std::optional<QString>& reference) const
    {
        if (!reference)
            return std::nullopt;
        if (!valid)
            return reference;
        static const QString cachePrefix = QStringLiteral("cache:");
        if (reference->startsWith(cachePrefix))
            return base + QStringLiteral("/art?key=") + encodeQueryValue(reference->mid(cachePrefix.size())) + tokenSuffix;
        if (reference->startsWith(QLatin1Char('/')))
            return base + QStringLiteral("/art?path=") + encodeQueryValue(*reference) + tokenSuffix;
        return reference;
    }
};

// The path goes out twice: plain in path, the same text buildGroups puts into trackPaths so that a
// group's entries can be matched to tracks, and encoded inside streamURL.
LibraryTrack makeClientTrack(const LocalTrack& t, const ClientUrls& urls)
{
    LibraryTrack c;
    c.title = t.title;
    c.artist = t.artist;
    c.album = t.album;
    c.albumYear = t.albumYear;
    c.discNumber = effectiveDiscNumber(t);
    c.discTotal = t.discTotal;
    c.trackNumber = t.trackNumber;
    c.albumArtURL = urls.art(t.albumArtURL);
    c.folder = t.folder;
    c.fileExtension = t.fileExtension;
    c.fileSize = t.fileSize;
    c.durationSeconds = t.durationSeconds;
    c.path = t.path();
    c.streamURL = urls.stream(t.path());
    return c;
}

// Each track's client artwork URL is made from the track itself: paths are unique within a
// snapshot, so it is the one the track's client form carries.
QList<LibraryAlbumGroup> buildGroups(const QList<LocalTrack>& tracks, const ClientUrls& urls)
{
    // Works in two levels: buckets by artist key, sorted, then each artist's albums, sorted among
    // themselves. Appending artist by artist gives one flat list in which an artist's albums stay
    // together.
    QList<TrackBucket> artists = groupTracksByArtistKey(tracks);
    // Sort keys once per artist; the comparison runs in the user's locale.
    QHash<QString, QString> artistSortKeys;
    for (const TrackBucket& b : std::as_const(artists))
        artistSortKeys.insert(b.key, articleFreeSortKey(b.key));
    // The sort is stable, so artists whose sort keys compare equal keep the order in which the
    // grouping returned them.
    std::stable_sort(artists.begin(), artists.end(), [&](const TrackBucket& a, const TrackBucket& b) {
        return localizedCaseInsensitiveCompare(artistSortKeys.value(a.key), artistSortKeys.value(b.key)) < 0;
    });

    QList<LibraryAlbumGroup> result;
    // Only a capacity guess of eight tracks per album: 80 tracks reserve 11 groups, and a library
    // with more albums just makes the list grow.
    result.reserve(tracks.size() / 8 + 1);
    for (TrackBucket& artist : artists) {
        // This order decides both the sequence of trackPaths and which track's artwork an album
        // takes, so it has to be set before the split into albums.
        std::stable_sort(artist.tracks.begin(), artist.tracks.end(), albumTrackOrder);
        QList<QString> artistNames;
        artistNames.reserve(artist.tracks.size());
        for (const LocalTrack& t : std::as_const(artist.tracks))
            artistNames << t.artist;
        // Chosen once over all of the artist's tracks, so that every album shows the same spelling
        // even where the tracks spell the artist differently.
        const QString displayArtist = preferredDisplayName(artistNames);

        const QList<TrackBucket> albums = groupTracksByAlbumKey(artist.tracks);

        QList<LibraryAlbumGroup> groups;
        groups.reserve(albums.size());
        for (const TrackBucket& album : std::as_const(albums)) {
            // Already in album order: the artist's tracks were sorted before splitting.
            LibraryAlbumGroup g;
            // Built from the grouping keys and not from the display names, so the id does not
            // depend on which spelling is shown.
            g.id = artist.key + QLatin1Char('|') + album.key;
            g.artistID = artist.key;
            g.artist = displayArtist;
            QList<QString> albumNames;
            for (const LocalTrack& t : album.tracks) {
                g.trackPaths << t.path();
                albumNames << t.album;
                // The first track in album order with a usable link wins. An empty reference comes
                // back from art() as an empty string, which is skipped so that a later track can
                // still supply the cover.
                if (!g.albumArtURL) {
                    std::optional<QString> art = urls.art(t.albumArtURL);
                    if (art && !art->isEmpty())
                        g.albumArtURL = std::move(art);
                }
            }
            g.album = preferredDisplayName(albumNames);
            g.albumYear = preferredAlbumYear(album.tracks);
            groups.append(std::move(g));
        }
        // Albums with equal article-free keys are ordered by their full names; if those compare
        // equal too, they keep their bucket order.
        std::stable_sort(groups.begin(), groups.end(), [](const LibraryAlbumGroup& a, const LibraryAlbumGroup& b) {
            const int c = localizedCaseInsensitiveCompare(articleFreeSortKey(a.album), articleFreeSortKey(b.album));
            if (c != 0)
                return c < 0;
            return localizedCaseInsensitiveCompare(a.album, b.album) < 0;
        });
        result.append(groups);
    }
    return result;
}

const QString kRecentDiscoveryKey = QStringLiteral("mac.discovery.recentAlbumIDs");
const QString kOlderTagsKey = QStringLiteral("mac.collections.albumTags");
const QString kOlderPlaylistsKey = QStringLiteral("mac.collections.playlists");

// A user default's text decoded as a JSON list; empty when absent or when any item does not decode.
template <typename T, typename F>
QList<T> decodeDefaultsList(const std::optional<QString>& text, F readOne)
{
    if (!text)
        return {};
    QJsonParseError error;
    // A broken text, a top level that is not an array and a valid "[]" all give an empty list, so
    // callers cannot tell them apart.
    const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return {};
    QList<T> out;
    for (const QJsonValue& v : doc.array()) {
        auto item = readOne(v);
        if (!item)
            return {};
        out.append(std::move(*item));
    }
    return out;
}

} // namespace

QString encodeQueryValue(const QString& value)
{
    // Escaping works on UTF-8 bytes, not on QChar units: "é" is the bytes C3 A9 and becomes
    // "%C3%A9".
    const QByteArray utf8 = value.toUtf8();
    QString out;
    out.reserve(utf8.size() + 16);
    static const char hex[] = "0123456789ABCDEF";
    for (const char ch : utf8) {
        // Plain char may be signed, and a negative value would index outside the hex table. As
        // uchar, 0xC3 splits into 12 and 3, giving "C" and "3".
        const uchar c = static_cast<uchar>(ch);
        if (keepsInQuery(c)) {
            out += QLatin1Char(static_cast<char>(c));
        } else {
            out += QLatin1Char('%');
            out += QLatin1Char(hex[c >> 4]);
            out += QLatin1Char(hex[c & 0xF]);
        }
    }
    return out;
}

// Prepares the link prefixes anew on each call, which suits a single track; the payload builders
// make them once for the whole list.
LibraryTrack makeLibraryTrack(const LocalTrack& track, const std::optional<QUrl>& baseURL,
                              const std::optional<QString>& token)
{
    return makeClientTrack(track, ClientUrls(baseURL, token));
}

QList<LibraryAlbumGroup> makeLibraryAlbumGroups(const QList<LocalTrack>& tracks, const std::optional<QUrl>& baseURL,
                                                const std::optional<QString>& token)
{
    return buildGroups(tracks, ClientUrls(baseURL, token));
}

namespace {

QStringList recentDiscoveryFromText(const std::optional<QString>& text)
{
    const QList<QString> ids = decodeDefaultsList<QString>(text, [](const QJsonValue& v) -> std::optional<QString> {
        if (!v.isString())
            return std::nullopt;
        return v.toString();
    });
    return QStringList(ids);
}

LibraryCollectionsPayload collectionsFromInputs(const QByteArray& file, const std::optional<QString>& olderTagsText,
                                                const std::optional<QString>& olderPlaylistsText)
{
    QList<LibraryAlbumTagCollection> fileTags;
    QList<LibraryTrackPlaylist> filePlaylists;
    // An empty or undecodable file leaves both lists empty, and a list missing from a readable
    // file counts as empty too. The older collections from the user defaults are merged in either
    // case.
    if (!file.isEmpty()) {
        if (const auto stored = storedCollectionsFromJson(file)) {
            fileTags = stored->tags.value_or(QList<LibraryAlbumTagCollection>{});
            filePlaylists = stored->playlists.value_or(QList<LibraryTrackPlaylist>{});
        }
    }
    const auto olderTags = decodeDefaultsList<LibraryAlbumTagCollection>(olderTagsText, tagCollectionFromJson);
    const auto olderPlaylists = decodeDefaultsList<LibraryTrackPlaylist>(olderPlaylistsText, trackPlaylistFromJson);
    return mergeCollections(fileTags, filePlaylists, olderTags, olderPlaylists);
}

// A file that cannot be opened reads as empty, which collectionsFromInputs treats as having no
// stored collections.
QByteArray readCollectionsFile()
{
    QFile file(AppPaths::appDataPath(QStringLiteral("Collections.json")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace

// The default values are kept as raw text and decoded only while the payload is built, so a
// builder running off the main thread needs no access to UserDefaults.
LibraryPayloadInputs readLibraryPayloadInputs(const QString& libraryName, const std::optional<QUrl>& baseURL,
                                              const std::optional<QString>& token, UserDefaults& defaults)
{
    LibraryPayloadInputs in;
    in.libraryName = libraryName;
    in.baseURL = baseURL;
    in.token = token;
    in.recentDiscoveryText = defaults.string(kRecentDiscoveryKey);
    in.olderTagsText = defaults.string(kOlderTagsKey);
    in.olderPlaylistsText = defaults.string(kOlderPlaylistsKey);
    in.collectionsFile = readCollectionsFile();
    return in;
}

LibraryPayload makeLibraryPayload(const LibrarySnapshot& snapshot, const QString& libraryName,
                                  const std::optional<QUrl>& baseURL, const std::optional<QString>& token,
                                  UserDefaults& defaults)
{
    return makeLibraryPayload(snapshot, readLibraryPayloadInputs(libraryName, baseURL, token, defaults));
}

namespace {
// The library's version time: when its content last changed (a scan that changed something, a
// look-up save, an edit, a restore), else the last scan's time. Phones poll it to learn whether
// their copy is stale; /library carries the same value, so the two always agree.
std::optional<QString> versionTime(const LibrarySnapshot& snapshot)
{
    // If the content changed at 10:00 and a scan that found nothing new ended at 12:00, the result
    // is still 10:00, so that scan does not make clients' copies look stale.
    const std::optional<QDateTime>& changed =
        snapshot.contentChangedAt ? snapshot.contentChangedAt : snapshot.lastScanCompletedAt;
    if (!changed)
        return std::nullopt;
    return formatIso8601(*changed);
}

// Everything of the payload but its tracks.
LibraryPayload payloadWithoutTracks(const LibrarySnapshot& snapshot, const LibraryPayloadInputs& inputs,
                                    const ClientUrls& urls)
{
    LibraryPayload p;
    p.libraryName = inputs.libraryName;
    p.selectedFolder = snapshot.selectedFolder;
    // Despite the field's name this is the version time. It must come from the same function as in
    // makeLibraryVersionPayload, or a client comparing the two would take its copy for outdated.
    p.lastScanCompletedAt = versionTime(snapshot);
    // Counted from the snapshot because the payload's own track list is still empty here, and
    // stays empty in encodeLibraryAnswer.
    p.trackCount = snapshot.tracks.size();
    p.albumGroups = buildGroups(snapshot.tracks, urls);
    p.recentDiscoveryAlbumIDs = recentDiscoveryFromText(inputs.recentDiscoveryText);
    p.collections = collectionsFromInputs(inputs.collectionsFile, inputs.olderTagsText, inputs.olderPlaylistsText);
    return p;
}
} // namespace

LibraryPayload makeLibraryPayload(const LibrarySnapshot& snapshot, const LibraryPayloadInputs& inputs)
{
    const ClientUrls urls(inputs.baseURL, inputs.token);
    LibraryPayload p = payloadWithoutTracks(snapshot, inputs, urls);
    p.tracks.reserve(snapshot.tracks.size());
    for (const LocalTrack& t : snapshot.tracks)
        p.tracks.append(makeClientTrack(t, urls));
    return p;
}

QByteArray encodeLibraryAnswer(const LibrarySnapshot& snapshot, const LibraryPayloadInputs& inputs)
{
    const ClientUrls urls(inputs.baseURL, inputs.token);
    const LibraryPayload p = payloadWithoutTracks(snapshot, inputs, urls);
    // The callback holds this position by reference and advances it once per track. With three
    // tracks it returns true three times, then false without touching its argument. The client
    // form of each track is made only when asked for, so the full list never exists at once.
    qsizetype next = 0;
    return encodeLibraryPayload(p, snapshot.tracks.size(), [&](LibraryTrack& track) {
        if (next >= snapshot.tracks.size())
            return false;
        track = makeClientTrack(snapshot.tracks[next++], urls);
        return true;
    });
}

// Needs neither groups nor client tracks, which keeps a poll for changes far cheaper than the full
// payload.
LibraryVersionPayload makeLibraryVersionPayload(const LibrarySnapshot& snapshot)
{
    LibraryVersionPayload v;
    v.lastScanCompletedAt = versionTime(snapshot);
    v.trackCount = snapshot.tracks.size();
    return v;
}

// Reads the file and the defaults again on every call, so the result reflects what is stored at
// that moment.
LibraryCollectionsPayload loadLibraryCollections(UserDefaults& defaults)
{
    return collectionsFromInputs(readCollectionsFile(), defaults.string(kOlderTagsKey),
                                 defaults.string(kOlderPlaylistsKey));
}

// Entries with the same id become one. The file's lists go in before the older ones, so the file's
// names take precedence, while the older lists can still add albums, tracks and whole entries.
LibraryCollectionsPayload mergeCollections(const QList<LibraryAlbumTagCollection>& fileTags,
                                           const QList<LibraryTrackPlaylist>& filePlaylists,
                                           const QList<LibraryAlbumTagCollection>& olderTags,
                                           const QList<LibraryTrackPlaylist>& olderPlaylists)
{
    static const QString allArtistsPrefix = QStringLiteral("__all_artists__|");
    QList<LibraryAlbumTagCollection> tags;
    // Maps an id to its position in the list rather than to a pointer, since appending can move
    // the entries in memory.
    QHash<QString, qsizetype> tagIndex;
    auto mergeTag = [&](const LibraryAlbumTagCollection& tag) {
        const auto it = tagIndex.constFind(tag.id);
        QStringList ids = it != tagIndex.constEnd() ? tags[*it].albumIDs : QStringList{};
        // Copied so that the prefix can be cut off: "__all_artists__|x|y" becomes "x|y" and then
        // counts as a duplicate of a plain "x|y".
        for (QString id : tag.albumIDs) {
            if (id.startsWith(allArtistsPrefix))
                id = id.mid(allArtistsPrefix.size());
            ids << id;
        }
        ids.removeDuplicates();
        // Sorting makes a tag's album list independent of which source named an album first.
        std::sort(ids.begin(), ids.end());
        QString name = tag.name;
        // The name merged earlier stays unless it is empty: "" from the file and "Jazz" from the
        // defaults give "Jazz".
        if (it != tagIndex.constEnd() && !tags[*it].name.isEmpty())
            name = tags[*it].name;
        LibraryAlbumTagCollection merged{tag.id, name, ids};
        if (it != tagIndex.constEnd()) {
            tags[*it] = merged;
        } else {
            tagIndex.insert(tag.id, tags.size());
            tags.append(merged);
        }
    };
    for (const auto& t : fileTags)
        mergeTag(t);
    for (const auto& t : olderTags)
        mergeTag(t);

    QList<LibraryTrackPlaylist> playlists;
    QHash<QString, qsizetype> playlistIndex;
    auto mergePlaylist = [&](const LibraryTrackPlaylist& playlist) {
        const auto it = playlistIndex.constFind(playlist.id);
        QStringList candidates = it != playlistIndex.constEnd() ? playlists[*it].trackPaths : QStringList{};
        // Paths are standardized before they are compared, so different spellings that standardize
        // to one path count as the same track.
        for (const QString& p : playlist.trackPaths)
            candidates << stringByStandardizingPath(p);
        QStringList paths;
        QSet<QString> seen;
        // Unlike tag albums, tracks keep their order, with the first occurrence deciding: "a, b"
        // merged with "b, c" gives "a, b, c". A path repeated within one playlist is also kept
        // once.
        for (const QString& p : std::as_const(candidates)) {
            if (!seen.contains(p)) {
                seen.insert(p);
                paths << p;
            }
        }
        QString name = playlist.name;
        if (it != playlistIndex.constEnd() && !playlists[*it].name.isEmpty())
            name = playlists[*it].name;
        LibraryTrackPlaylist merged{playlist.id, name, paths};
        if (it != playlistIndex.constEnd()) {
            playlists[*it] = merged;
        } else {
            playlistIndex.insert(playlist.id, playlists.size());
            playlists.append(merged);
        }
    };
    for (const auto& p : filePlaylists)
        mergePlaylist(p);
    for (const auto& p : olderPlaylists)
        mergePlaylist(p);

    // Sorting waits until all merging is done, because it moves entries and would make the
    // positions in tagIndex and playlistIndex wrong. Equal names keep their merge order.
    std::stable_sort(tags.begin(), tags.end(),
                     [](const auto& a, const auto& b) { return localizedCaseInsensitiveCompare(a.name, b.name) < 0; });
    std::stable_sort(playlists.begin(), playlists.end(),
                     [](const auto& a, const auto& b) { return localizedCaseInsensitiveCompare(a.name, b.name) < 0; });
    return LibraryCollectionsPayload{tags, playlists};
}

} // namespace vireo
