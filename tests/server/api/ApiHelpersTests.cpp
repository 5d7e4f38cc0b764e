/*
 * Checks the helpers behind the library server's answers: byte ranges, transcode settings, ffmpeg
 * argument lists, grouping keys, track URLs, merged collections and the library JSON. The smaller
 * tests compare a helper's result with one written out by hand. The JSON tests build the same
 * answer in two ways and compare the bytes, so a field added to one way has to be added to the
 * other. The last test reads settings and a collections file, so it starts from a fresh data home.
 */
#include "server/api/ApiRecords.h"
#include "server/api/ApiText.h"
#include "server/api/LibraryPayloadBuilder.h"
#include "server/api/StreamingHelpers.h"
#include "server/api/TranscodeService.h"

#include "TestSupport.h"

#include "platform/AppPaths.h"
#include "platform/UserDefaults.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QUrlQuery>
#include <gtest/gtest.h>

using namespace vireo;

namespace {

struct RangeCase {
    const char* header;
    qint64 first; // -1: no range
    qint64 last;
};

TEST(StreamingHelpers, ByteRangesOnAThousandByteFile)
{
    // The last position of the file is 999, so an end of 5000 is cut to 999. A suffix counts from
    // the end: "-200" starts at 1000 - 200 = 800, and "-5000" takes the whole file. Of several
    // ranges the first counts, and an empty entry before it is skipped. A start at 1000 or later,
    // a reversed pair, a zero suffix and a number too large for 64 bits give no range.
    const RangeCase cases[] = {
        {"bytes=0-99", 0, 99},        {"bytes=0-499", 0, 499},     {"bytes=900-5000", 900, 999},
        {"bytes=500-", 500, 999},     {"bytes=-100", 900, 999},    {"bytes=-200", 800, 999},
        {"bytes=-5000", 0, 999},      {"bytes=0-0", 0, 0},         {"bytes=999-999", 999, 999},
        {"bytes=0-99,200-299", 0, 99}, {"bytes=,100-199", 100, 199}, {"  bytes=10-20  ", 10, 20},
        {"bytes=+10-20", 10, 20},     {"bytes=1000-1001", -1, 0},  {"bytes=1000-1100", -1, 0},
        {"bytes=5-3", -1, 0},         {"bytes=500-400", -1, 0},    {"bytes=-0", -1, 0},
        {"bytes=-", -1, 0},           {"bytes=", -1, 0},           {"bytes=abc-def", -1, 0},
        {"bytes= 0-10", -1, 0},       {"Bytes=0-1", -1, 0},        {"items=0-1", -1, 0},
        {"bytes=0--5", -1, 0},        {"bytes=0 -5", -1, 0},       {"bytes=99999999999999999999-", -1, 0},
    };
    for (const RangeCase& c : cases) {
        const auto r = parseByteRange(QString::fromLatin1(c.header), 1000);
        if (c.first < 0) {
            EXPECT_FALSE(r.has_value()) << c.header;
        } else {
            // Has to stop the test here, because the lines below dereference the optional.
            ASSERT_TRUE(r.has_value()) << c.header;
            EXPECT_EQ(r->first, c.first) << c.header;
            EXPECT_EQ(r->last, c.last) << c.header;
        }
    }
}

TEST(StreamingHelpers, SmallPureHelpers)
{
    // The helper returns the first 12 of the 64 hex digits of the SHA-256.
    EXPECT_EQ(sha256Hex(QStringLiteral("abc")), QStringLiteral("ba7816bf8f01"));
    // A whole path is accepted and the case of its extension does not matter; an extension without
    // an entry, or none, falls back to the generic type.
    EXPECT_EQ(mimeTypeForExtension(QStringLiteral("/music/Track.FLAC")), QStringLiteral("audio/flac"));
    EXPECT_EQ(mimeTypeForExtension(QStringLiteral("/music/a.m4b")), QStringLiteral("audio/mp4"));
    EXPECT_EQ(mimeTypeForExtension(QStringLiteral("/music/track.opus")), QStringLiteral("application/octet-stream"));
    EXPECT_EQ(mimeTypeForExtension(QStringLiteral("/music/track")), QStringLiteral("application/octet-stream"));
    // Quality names are compared with their case, so "Excellent" is as unknown as a null string or
    // no value, and gets the 160k default.
    EXPECT_EQ(transcodeBitrate(QStringLiteral("excellent")), QStringLiteral("224k"));
    EXPECT_EQ(transcodeBitrate(QStringLiteral("constrained")), QStringLiteral("112k"));
    EXPECT_EQ(transcodeBitrate(QStringLiteral("Excellent")), QStringLiteral("160k"));
    EXPECT_EQ(transcodeBitrate(QString()), QStringLiteral("160k"));
    EXPECT_EQ(transcodeBitrate(std::nullopt), QStringLiteral("160k"));

    const QString key = transcodeCacheKey(QStringLiteral("/m/a.flac"), QStringLiteral("m4a"), QStringLiteral("160k"));
    // The SHA-256 of "v2|/m/a.flac|m4a|160k" in lower-case hex: cache entries outlive a rebuild.
    EXPECT_EQ(key, QStringLiteral("4c0d6a272d29485f3fb9830d161265cbcff61f125d4b16ccd09c8300f6308b2f"));
    EXPECT_EQ(key, transcodeCacheKey(QStringLiteral("/m/a.flac"), QStringLiteral("m4a"), QStringLiteral("160k")));
    EXPECT_NE(key, transcodeCacheKey(QStringLiteral("/m/a.flac"), QStringLiteral("aac"), QStringLiteral("160k")));
    EXPECT_NE(key, transcodeCacheKey(QStringLiteral("/m/a.flac"), QStringLiteral("m4a"), QStringLiteral("224k")));

    // A trailing k in either case multiplies by 1000. Results below 64000 are raised to it: "32k"
    // is 32000 and becomes 64000, and so does a bare "1000". Text without a number gives 160000.
    const std::pair<const char*, qint64> rates[] = {{"224k", 224000}, {"112k", 112000}, {" 160K ", 160000},
                                                    {"32k", 64000},   {"96000", 96000},  {"1000", 64000},
                                                    {"k", 160000},    {"fast", 160000},  {"", 160000}};
    for (const auto& [text, expected] : rates)
        EXPECT_EQ(afconvertBitsPerSecond(QString::fromLatin1(text)), expected) << text;
}

TEST(TranscodeCommands, ArgumentListsPerFormat)
{
    // The libmp3lame argument must not show up in an m4a list, which uses the aac encoder. With
    // +faststart the index is put at the front, so playback can begin before the whole file has
    // arrived.
    const QStringList m4a = ffmpegArguments(QStringLiteral("/in/a.flac"), QStringLiteral("/c/m4a/k.m4a"),
                                            QStringLiteral("m4a"), QStringLiteral("160k"), QStringLiteral("libmp3lame"));
    // The extra parentheses are needed: the preprocessor would take the commas inside the braces
    // as separators of macro arguments.
    EXPECT_EQ(m4a, (QStringList{"-hide_banner", "-loglevel", "error", "-y", "-i", "/in/a.flac", "-map", "0:a:0", "-vn",
                                "-sn", "-dn", "-ac", "2", "-c:a", "aac", "-b:a", "160k", "-movflags", "+faststart",
                                "-f", "mp4", "/c/m4a/k.m4a"}));
    const QStringList lame = ffmpegArguments("/in/a.flac", "/o.mp3", "mp3", "160k", "libmp3lame");
    const QStringList plain = ffmpegArguments("/in/a.flac", "/o.mp3", "mp3", "160k", "mp3");
    ASSERT_EQ(lame.size(), 26);
    ASSERT_EQ(plain.size(), 26);
    for (int i = 0; i < lame.size(); ++i) {
        // The entry after "-c:a" is the encoder, the one place where the lists may differ. At i =
        // 0 there is no entry before it, so index 0 is read instead of -1, and `i > 0` keeps that
        // case out of the match.
        if (lame[i - 1 < 0 ? 0 : i - 1] == QLatin1String("-c:a") && i > 0)
            EXPECT_NE(lame[i], plain[i]);
        else
            EXPECT_EQ(lame[i], plain[i]);
    }
    EXPECT_EQ(ffmpegArguments("/a", "/b", "ogg", "160k", "x").size(), 18);
    EXPECT_EQ(ffmpegArguments("/a", "/b", "MP3", "160k", "x").size(), 18);
}

struct KeyCase {
    const char* input;
    const char* expected;
};

TEST(GroupingKeys, ArtistAndAlbumKeys)
{
    // A leading article, accents, repeated spaces and the part from "feat." or "with" on are
    // removed. One article at most goes: "The The" leaves "the", and "The" alone stays, so its key
    // differs from the empty key of a blank name.
    const KeyCase artists[] = {
        {"The Beatles", "beatles"}, {"  Beyonc\u00e9 feat. Jay-Z", "beyonce"}, {"The", "the"}, {"The The", "the"},
        {"Simon With Garfunkel", "simon"}, {"   ", ""}, {"Sigur  R\u00f3s", "sigur ros"},
    };
    for (const KeyCase& c : artists)
        EXPECT_EQ(artistGroupingKey(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected)) << c.input;
    // Edition notes in brackets and a closing disc mark are cut, so discs and editions of one
    // album share a key. A bare year in brackets stays. A title that is nothing but a note is kept
    // whole, since cutting it would leave an empty key.
    const KeyCase albums[] = {
        {"Abbey Road (Remastered 2009)", "abbey road"}, {"Blue [Deluxe Edition]", "blue"},
        {"Greatest Hits CD 2", "greatest hits"},      {"Greatest Hits Disc2", "greatest hits"},
        {"Live (1999)", "live (1999)"},               {"Tape", "tape"},
        {"(Deluxe Edition)", "(deluxe edition)"},     {"Mixes Cassette Two", "mixes"},
    };
    for (const KeyCase& c : albums)
        EXPECT_EQ(albumGroupingKey(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected)) << c.input;
}

TEST(GroupingKeys, DisplayNamesYearsAndSortKeys)
{
    // The most frequent spelling wins, here two against one. In a tie the list order does not
    // decide: "A" comes second and is chosen. Blank names do not count, which leaves "Unknown".
    EXPECT_EQ(preferredDisplayName({"Beatles", "beatles", "Beatles"}), QStringLiteral("Beatles"));
    EXPECT_EQ(preferredDisplayName({"b", "A"}), QStringLiteral("A"));
    EXPECT_EQ(preferredDisplayName({" ", ""}), QStringLiteral("Unknown"));
    auto withYears = [](std::initializer_list<qint64> years) {
        QList<LocalTrack> tracks;
        for (qint64 y : years) {
            LocalTrack t;
            t.albumYear = y;
            tracks << t;
        }
        return tracks;
    };
    // The most frequent year wins. A tie goes to the earlier year, not to the first in the list:
    // with 2001 and 1999 twice each and 2001 in front, the answer is 1999.
    EXPECT_EQ(preferredAlbumYear(withYears({1999, 2001, 2001})), 2001);
    EXPECT_EQ(preferredAlbumYear(withYears({1999, 2001})), 1999);
    EXPECT_EQ(preferredAlbumYear(withYears({2001, 1999, 2001, 1999})), 1999);
    EXPECT_FALSE(preferredAlbumYear({LocalTrack{}}).has_value());
    // The case is kept, unlike in a grouping key, and an article with nothing after it is not
    // removed, so the sort key is not left empty.
    EXPECT_EQ(articleFreeSortKey(QStringLiteral("The Division Bell")), QStringLiteral("Division Bell"));
    EXPECT_EQ(articleFreeSortKey(QStringLiteral("The ")), QStringLiteral("The"));
}

TEST(GroupingKeys, IsoDates)
{
    // Output is in UTC: 10:00 at +02:00 becomes 08:00Z. The parser refuses fractions of a second,
    // a time without a zone and month 13, and returns an empty optional for them.
    EXPECT_EQ(formatIso8601(*parseIso8601(QStringLiteral("2024-05-01T10:00:00+02:00"))),
              QStringLiteral("2024-05-01T08:00:00Z"));
    EXPECT_EQ(formatIso8601(*parseIso8601(QStringLiteral("2024-05-01T10:00:00Z"))), QStringLiteral("2024-05-01T10:00:00Z"));
    EXPECT_FALSE(parseIso8601(QStringLiteral("2024-05-01T10:00:00.5Z")));
    EXPECT_FALSE(parseIso8601(QStringLiteral("2024-05-01T10:00:00")));
    EXPECT_FALSE(parseIso8601(QStringLiteral("2024-13-01T10:00:00Z")));
}

TEST(LibraryTrackUrls, QueryValuesRoundTripAndArtworkForms)
{
    const QUrl base(QStringLiteral("http://192.168.1.20:48484"));
    LocalTrack t;
    t.url = QString::fromUtf8("/Users/me/Music/A B/100% & +1 #2 Bj\u00f6rk \u00e9t\u00e9.mp3");
    t.albumArtURL = QStringLiteral("cache:abc");
    const LibraryTrack c = makeLibraryTrack(t, base, QStringLiteral("TOK+EN&=1"));
    ASSERT_TRUE(c.streamURL);
    EXPECT_TRUE(c.streamURL->startsWith(QStringLiteral("http://192.168.1.20:48484/track?path=/Users/me/Music/A%20B/")))
        << c.streamURL->toStdString();
    // Taken fully encoded, so that an escaped "&" in the path or token is still escaped when
    // QUrlQuery splits the items; decoding happens per value below.
    const QUrlQuery query(QUrl(*c.streamURL).query(QUrl::FullyEncoded));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded), t.url);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded), QStringLiteral("TOK+EN&=1"));
    // A "cache:" reference becomes a key for /art, and the token's "+", "&" and "=" turn into %2B,
    // %26 and %3D.
    EXPECT_EQ(*c.albumArtURL, QStringLiteral("http://192.168.1.20:48484/art?key=abc&token=TOK%2BEN%26%3D1"));

    t.albumArtURL = QStringLiteral("cache:");
    EXPECT_EQ(*makeLibraryTrack(t, base, std::nullopt).albumArtURL, QStringLiteral("http://192.168.1.20:48484/art?key="));
    t.albumArtURL = QStringLiteral("/Users/me/cover.jpg");
    EXPECT_EQ(*makeLibraryTrack(t, base, QStringLiteral("t")).albumArtURL,
              QStringLiteral("http://192.168.1.20:48484/art?path=/Users/me/cover.jpg&token=t"));
    // A web address passes through without the token, which would otherwise be sent to another
    // host.
    t.albumArtURL = QStringLiteral("https://img.example/x.jpg");
    EXPECT_EQ(*makeLibraryTrack(t, base, QStringLiteral("t")).albumArtURL, QStringLiteral("https://img.example/x.jpg"));

    // Without a base URL: no stream URL, artwork references unchanged.
    t.albumArtURL = QStringLiteral("cache:abc");
    const LibraryTrack offline = makeLibraryTrack(t, std::nullopt, QStringLiteral("t"));
    EXPECT_FALSE(offline.streamURL);
    EXPECT_EQ(*offline.albumArtURL, QStringLiteral("cache:abc"));
    EXPECT_EQ(*makeLibraryTrack(t, base, std::nullopt).streamURL,
              QStringLiteral("http://192.168.1.20:48484/track?path=") + encodeQueryValue(t.url));
}

TEST(Collections, MergeFileAndOlderLists)
{
    // The first two lists win on names: "Road trips" over "Old", "Mix" over "Other". The blank
    // name of t2 is filled from the older list. Tag ids are joined, sorted and stripped of
    // "__all_artists__|". Playlist paths keep their order and are cleaned before duplicates go:
    // "/m/./a.mp3" equals "/m/a.mp3", and "/m/c/../d.mp3" is added as "/m/d.mp3".
    const auto merged = mergeCollections(
        {{"t1", "Road trips", {"b|x"}}, {"t2", "", {"c|z"}}}, {{"p1", "Mix", {"/m/a.mp3", "/m/./a.mp3", "/m/b.mp3"}}},
        {{"t1", "Old", {"__all_artists__|a|y", "b|x"}}, {"t2", "Old name", {}}}, {{"p1", "Other", {"/m/b.mp3", "/m/c/../d.mp3"}}});
    ASSERT_EQ(merged.tags.size(), 2);
    EXPECT_EQ(merged.tags[0], (LibraryAlbumTagCollection{"t2", "Old name", {"c|z"}}));
    EXPECT_EQ(merged.tags[1], (LibraryAlbumTagCollection{"t1", "Road trips", {"a|y", "b|x"}}));
    ASSERT_EQ(merged.playlists.size(), 1);
    EXPECT_EQ(merged.playlists[0], (LibraryTrackPlaylist{"p1", "Mix", {"/m/a.mp3", "/m/b.mp3", "/m/d.mp3"}}));
}

} // namespace

namespace {

TEST(LibraryJson, StreamedWriterMatchesTheJsonObjectForm)
{
    LibraryPayload p;
    // Mixes what JSON must escape, such as quote, backslash and control characters, with text
    // beyond ASCII and a character that takes two UTF-16 units.
    p.libraryName = QString::fromUtf8("Caf\u00e9 \"Lib\" \\ / \t\n\x01 \U0001F3B5");
    p.trackCount = 2;
    LibraryTrack full;
    full.title = QStringLiteral("T");
    full.artist = QStringLiteral("A");
    full.album = QStringLiteral("B");
    full.albumYear = 1999;
    full.discNumber = 2;
    full.discTotal = 2;
    full.trackNumber = 7;
    full.albumArtURL = QStringLiteral("http://h/art?key=k&token=t");
    full.folder = QStringLiteral("A/B");
    full.fileExtension = QStringLiteral("MP3");
    full.fileSize = 123456789012;
    full.durationSeconds = 300;
    full.path = QString::fromUtf8("/m/100% & + #/\u00e9.mp3");
    full.streamURL = QStringLiteral("http://h/track?path=x");
    LibraryTrack bare;
    bare.path = QStringLiteral("/m/x.mp3");
    p.tracks = {full, bare};
    p.albumGroups = {{"a|b", "a", "A", "B", 1999, QStringLiteral("u"), {"/m/x.mp3", "/m/y.mp3"}}, {"c|d", "c", "C", "D", {}, {}, {}}};
    p.collections.tags = {{"t", "Tag", {"a|b"}}};
    // The QJsonObject form is the reference; the writer has to match its key order, spacing and
    // escapes byte for byte.
    const QByteArray reference = encodeJson(toJson(p));
    EXPECT_EQ(encodeLibraryPayload(p), reference) << reference.toStdString();

    p.selectedFolder = QStringLiteral("/m");
    p.lastScanCompletedAt = QStringLiteral("2025-01-31T18:04:05Z");
    p.recentDiscoveryAlbumIDs = {"a|b"};
    p.collections.playlists = {{"p", "P", {}}};
    EXPECT_EQ(encodeLibraryPayload(p), encodeJson(toJson(p)));
    EXPECT_EQ(encodeLibraryPayload(LibraryPayload{}), encodeJson(toJson(LibraryPayload{})));
}

} // namespace

namespace {

LocalTrack libraryTrack(const QString& path, const QString& artist, const QString& album, std::optional<qint64> number,
                        std::optional<qint64> disc = std::nullopt, const QString& folder = {})
{
    LocalTrack t;
    t.url = path;
    t.title = QFileInfo(path).baseName();
    t.artist = artist;
    t.album = album;
    t.trackNumber = number;
    t.discNumber = disc;
    t.folder = folder;
    t.fileExtension = QStringLiteral("MP3");
    return t;
}

TEST(LibraryPayload, AlbumGroupsOrdersNamesYearsAndArtwork)
{
    QList<LocalTrack> tracks;
    // One artist under two spellings, one album under two titles; track order 1, 2, none, then disc 2.
    LocalTrack a = libraryTrack("/m/b/a2.mp3", "The Beatles", "Abbey Road", 2);
    // Empty but present, so it must not count as the group's artwork; "cache:abbey" of the other
    // spelling does.
    a.albumArtURL = QString("");
    a.albumYear = 1969;
    LocalTrack b = libraryTrack("/m/b/a1.mp3", "Beatles", "Abbey Road (Remastered)", 1);
    b.albumArtURL = QStringLiteral("cache:abbey");
    b.albumYear = 1970;
    LocalTrack c = libraryTrack("/m/b/ax.mp3", "The Beatles", "Abbey Road", std::nullopt);
    c.albumYear = 1969;
    // Has no disc number, yet its folder ends in CD2. That places it after the three tracks
    // without a disc; by its track number 1 alone it would stand next to a1.mp3.
    LocalTrack d = libraryTrack("/m/b/CD2/b1.mp3", "The Beatles", "Abbey Road", 1, std::nullopt, "Beatles/Abbey Road/CD2");
    tracks << a << b << c << d;
    // The Division Bell must come before Meddle, which holds when the article is ignored in
    // sorting and fails when it is not.
    tracks << libraryTrack("/m/p/meddle.mp3", "Pink Floyd", "Meddle", 1)
           << libraryTrack("/m/p/bell.mp3", "Pink Floyd", "The Division Bell", 1)
           << libraryTrack("/m/u/x.mp3", "  ", "Loose", 1);
    const auto groups = makeLibraryAlbumGroups(tracks, QUrl("http://h:1"), QStringLiteral("tok"));
    ASSERT_EQ(groups.size(), 4);
    // Artist keys in order: "" (blank), "beatles", "pink floyd".
    EXPECT_EQ(groups[0].artist, "Unknown");
    EXPECT_EQ(groups[0].id, "|loose");
    EXPECT_EQ(groups[1].id, "beatles|abbey road");
    EXPECT_EQ(groups[1].artist, "The Beatles");
    EXPECT_EQ(groups[1].album, "Abbey Road");
    EXPECT_EQ(groups[1].albumYear, 1969);
    EXPECT_EQ(groups[1].trackPaths, (QStringList{"/m/b/a1.mp3", "/m/b/a2.mp3", "/m/b/ax.mp3", "/m/b/CD2/b1.mp3"}));
    EXPECT_EQ(groups[1].albumArtURL, QStringLiteral("http://h:1/art?key=abbey&token=tok"));
    EXPECT_EQ(groups[2].album, "The Division Bell");
    EXPECT_EQ(groups[3].album, "Meddle");
    EXPECT_FALSE(groups[3].albumArtURL.has_value());

    // The client form fills a missing disc number from the folder; without one it stays absent.
    EXPECT_EQ(makeLibraryTrack(d, std::nullopt, std::nullopt).discNumber, 2);
    EXPECT_FALSE(makeLibraryTrack(c, std::nullopt, std::nullopt).discNumber.has_value());

    // The answer written track by track is the record form's bytes, with and without base URL and token.
    LibrarySnapshot snapshot;
    snapshot.tracks = tracks;
    snapshot.selectedFolder = QStringLiteral("/m");
    for (const auto& [base, token] : {std::pair{std::optional<QUrl>(QUrl("http://h:1")), std::optional<QString>("tok")},
                                      std::pair{std::optional<QUrl>(), std::optional<QString>()}}) {
        LibraryPayloadInputs inputs;
        inputs.libraryName = QStringLiteral("Lib");
        inputs.baseURL = base;
        inputs.token = token;
        inputs.recentDiscoveryText = QStringLiteral(R"(["beatles|abbey road"])");
        inputs.olderTagsText = QStringLiteral(R"([{"id":"o","name":"Old","albumIDs":["x|y"]}])");
        EXPECT_EQ(encodeLibraryAnswer(snapshot, inputs), encodeLibraryPayload(makeLibraryPayload(snapshot, inputs)));
    }
}

TEST(LibraryPayload, EmptyAndNeverScannedLibraries)
{
    test::freshDataHome();
    UserDefaults::instance().setValue("mac.discovery.recentAlbumIDs", "not a list");
    const LibraryPayload p = makeLibraryPayload(LibrarySnapshot{}, "Lib", std::nullopt, std::nullopt, UserDefaults::instance());
    const QJsonObject o = toJson(p);
    // QJsonObject returns its keys sorted. The folder and the last scan time have no value here,
    // so their keys are missing rather than null.
    EXPECT_EQ(o.keys(), (QStringList{"albumGroups", "collections", "libraryName", "recentDiscoveryAlbumIDs", "trackCount", "tracks"}));
    EXPECT_EQ(o["trackCount"].toInt(), 0);
    EXPECT_TRUE(o["recentDiscoveryAlbumIDs"].toArray().isEmpty());
    EXPECT_EQ(o["collections"].toObject().keys(), (QStringList{"playlists", "tags"}));
    EXPECT_EQ(toJson(makeLibraryVersionPayload(LibrarySnapshot{})).keys(), QStringList{"trackCount"});

    // A collections file with a tag missing "albumIDs" is unreadable as a whole; the older lists still count.
    test::writeFile(AppPaths::appDataPath("Collections.json"),
                    R"({"schemaVersion": 2, "updatedAt": 1700000000000, "tags": [{"id": "t", "name": "Bad"}]})");
    UserDefaults::instance().setValue("mac.collections.albumTags", R"([{"id":"o","name":"Old","albumIDs":["x|y"]}])");
    auto collections = loadLibraryCollections(UserDefaults::instance());
    ASSERT_EQ(collections.tags.size(), 1);
    EXPECT_EQ(collections.tags[0].id, "o");
    // Now the file is readable: the unknown "other" and the missing "updatedAt" and "playlists" do
    // no harm. Its tag t joins the older tag o, which makes two.
    test::writeFile(AppPaths::appDataPath("Collections.json"),
                    R"({"schemaVersion": 2, "tags": [{"id": "t", "name": "Good", "albumIDs": []}], "other": 1})");
    collections = loadLibraryCollections(UserDefaults::instance());
    EXPECT_EQ(collections.tags.size(), 2);
    EXPECT_TRUE(collections.playlists.isEmpty());
}

} // namespace
