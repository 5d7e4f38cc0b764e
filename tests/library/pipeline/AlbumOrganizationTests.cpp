/*
 * Checks the steps that tidy album data on tracks built in memory: making match keys from titles,
 * filling gaps from tracks in the same folder, settling on one title and picture per album, and
 * merging looked-up values into a saved track. The list steps return their tracks in input order,
 * so the tests find each result by its index. The enrichment hints are likewise keyed by a track's
 * index in the input.
 */
#include "PipelineTestPrinting.h"
#include "library/pipeline/AlbumOrganization.h"
#include "library/pipeline/SavedEdits.h"

#include <gtest/gtest.h>

using namespace vireo;

namespace {

// The title is the last part of the path, so "/m/A/1.mp3" gives "1.mp3". Artwork is left alone,
// and tests that need it set it themselves.
LocalTrack track(const QString& path, const QString& artist, const QString& album, std::optional<qint64> year = {},
                 const QString& folder = {})
{
    LocalTrack t;
    t.url = path;
    t.title = path.section(QLatin1Char('/'), -1);
    t.artist = artist;
    t.album = album;
    t.albumYear = year;
    t.folder = folder;
    t.fileExtension = QStringLiteral("MP3");
    return t;
}

} // namespace

TEST(PipelineAlbumKeys, MatchTitleStripsVariantEditionAndDiscMarkers)
{
    // Besides the markers, case, accents and extra spaces are dropped. A title that is nothing but
    // a marker gives an empty key, which the enrichment test below relies on.
    const struct {
        const char* album;
        const char* key;
    } cases[] = {
        {"  The  Album  ", "the album"},
        {"Album (Live at Leeds)", "album"},
        {"Album [Demo Sessions]", "album"},
        {"Album (2011 Remastered)", "album"},
        {"Album (Deluxe Edition)", "album"},
        {"Album CD 2", "album"},
        {"Album Disk Two", "album"},
        {"Album Live in Paris", "album"},
        {"Café", "cafe"},
        {"(Deluxe Edition)", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(albumMatchTitle(QString::fromUtf8(c.album)), QString::fromUtf8(c.key)) << c.album;
    // "Alive" counts as a variant because it contains "live"; the match does not need a whole
    // word.
    EXPECT_TRUE(isVariantAlbumTitle(QStringLiteral("Alive")));
    EXPECT_FALSE(isVariantAlbumTitle(QStringLiteral("Abbey Road")));
}

TEST(PipelineAlbumKeys, PlaceholderTestsDifferOnSurroundingSpaces)
{
    EXPECT_TRUE(isPlaceholderValue(QStringLiteral("  "), QStringLiteral("Unknown Artist")));
    EXPECT_TRUE(isPlaceholderValue(QStringLiteral("unknown ARTIST"), QStringLiteral("Unknown Artist")));
    // One leading space is enough to make this a real value, whereas isPlaceholderText below trims
    // before it compares. Both ignore case.
    EXPECT_FALSE(isPlaceholderValue(QStringLiteral(" Unknown Artist"), QStringLiteral("Unknown Artist")));
    EXPECT_TRUE(isPlaceholderText(QStringLiteral(" unknown artist "), QStringLiteral("Unknown Artist")));
    EXPECT_FALSE(isPlaceholderText(QStringLiteral("Artist"), QStringLiteral("Unknown Artist")));
}

TEST(PipelineFillMissingMetadata, FolderGroupFillsPlaceholdersAndYearsButKeepsOwnArtists)
{
    // The last argument, the folder, forms the groups: indexes 0 to 4 are A, 5 to 7 are C, 8 is D,
    // and 9 and 10 are E.
    const QList<LocalTrack> in = {
        track("/m/A/1.mp3", "Band", "Record", 1999, "A"),
        track("/m/A/2.mp3", "Unknown Artist", "Record", {}, "A"),
        track("/m/A/3.mp3", "", "Record", 1998, "A"),
        track("/m/A/4.mp3", "BAND", "Record", 1998, "A"),
        track("/m/A/5.mp3", "Band", "Record", {}, "A"),
        // a compilation folder: every track keeps its own artist
        track("/m/C/1.mp3", "Zed", "Hits", {}, "C"),
        track("/m/C/2.mp3", "Alpha", "Hits", {}, "C"),
        track("/m/C/3.mp3", "Unknown Artist", "Hits", {}, "C"),
        // a group of one is never changed
        track("/m/D/1.mp3", "Unknown Artist", "Solo", {}, "D"),
        // out-of-range years are not counted, but kept
        track("/m/E/1.mp3", "X", "Old", 1899, "E"),
        track("/m/E/2.mp3", "X", "Old", {}, "E"),
    };
    const QList<LocalTrack> out = fillMissingMetadataFromGroups(in);
    // Stops the test on a wrong size, since the checks below index up to 10.
    ASSERT_EQ(out.size(), in.size());
    // "Band" x2 beats "BAND" x1; years 1998 x2 vs 1999 x1
    EXPECT_EQ(out[1].artist, "Band");
    EXPECT_EQ(out[2].artist, "Band");
    // This artist was no placeholder: "BAND" differs from the winning spelling only in case and
    // takes it over.
    EXPECT_EQ(out[3].artist, "Band");
    EXPECT_EQ(out[1].albumYear, 1998);
    EXPECT_EQ(out[0].albumYear, 1999); // a track's own year stays
    EXPECT_EQ(out[4].albumYear, 1998);
    EXPECT_EQ(out[5].artist, "Zed");
    // Zed and Alpha have one track each. The placeholder below is expected to get Alpha although
    // Zed comes first in the input.
    EXPECT_EQ(out[6].artist, "Alpha");
    EXPECT_EQ(out[7].artist, "Alpha"); // a placeholder takes the group's artist
    EXPECT_EQ(out[8], in[8]);
    EXPECT_EQ(out[9].albumYear, 1899);
    // 1899 is the only year in this folder and is not counted, so there is none to hand on.
    EXPECT_FALSE(out[10].albumYear.has_value());
    EXPECT_TRUE(fillMissingMetadataFromGroups({}).isEmpty());
}

TEST(PipelineAlbumUnification, VariantTitlesTakeThePlainTitleAndArtworkFollowsTheMajority)
{
    // "Record (Live)" lies in another folder than the plain "Record" tracks and must still join
    // them, so here artist and match key form the group, not the folder.
    QList<LocalTrack> in = {
        track("/m/1.mp3", "Band", "Record", {}, "One"),
        track("/m/2.mp3", "Band", "Record", {}, "One"),
        track("/m/3.mp3", "Band", "Record (Live)", {}, "Two"),
        track("/m/4.mp3", "Other", "Set (Live)", {}, "Three"),
        track("/m/5.mp3", "Other", "Set (Live)", {}, "Three"),
    };
    const QList<LocalTrack> named = unifyAlbumDisplayNames(in);
    EXPECT_EQ(named[2].album, "Record");
    EXPECT_EQ(named[3].album, "Set (Live)"); // no plain title in that group

    in = {track("/m/1.mp3", "Band", "Record"), track("/m/2.mp3", "Band", "Record"), track("/m/3.mp3", "Band", "Record")};
    in[0].albumArtURL = QStringLiteral("cache:a");
    // Outer spaces are ignored, so this counts with the first track for "cache:a", and the result
    // carries the trimmed text. The blank value on the third track counts as no picture and is
    // filled.
    in[1].albumArtURL = QStringLiteral(" cache:a ");
    in[2].albumArtURL = QStringLiteral("   ");
    const QList<LocalTrack> art = unifyAlbumArtwork(in);
    for (const LocalTrack& t : art)
        EXPECT_EQ(t.albumArtURL, QStringLiteral("cache:a"));
}

TEST(PipelineEnrichmentHints, TracksOfOneAlbumShareTheMostCommonNames)
{
    const QList<LocalTrack> tracks = {
        track("/m/1.mp3", "Band", "Record"), track("/m/2.mp3", "band", "Record"), track("/m/3.mp3", "Band", "Record"),
        track("/m/4.mp3", "Band", "(Deluxe Edition)"), // no album key: no hint
    };
    const auto hints = groupTracksForEnrichment(tracks);
    // Three of the four tracks get a hint.
    ASSERT_EQ(hints.size(), 3);
    // Index 1 is the track spelled "band"; two votes to one give it the shared name "Band".
    EXPECT_EQ(hints.value(1).artist, "Band");
    EXPECT_EQ(hints.value(1).album, "Record");
    EXPECT_FALSE(hints.contains(3));
}

TEST(PipelinePolishMerge, FillsGapsOnly)
{
    // Sets up one case per field: a placeholder artist, a real album, no year and, below, blank
    // artwork.
    LocalTrack saved = track("/m/1.mp3", "unknown artist", "Real Album");
    saved.albumArtURL = QStringLiteral("  ");
    LocalTrack enriched = track("/m/1.mp3", "Found", "Other Album", 2003);
    enriched.title = QStringLiteral("Changed");
    enriched.albumArtURL = QStringLiteral("cache:new");
    // The saved track goes first, and its real values win. The second argument only supplies what
    // the first lacks.
    const LocalTrack m = mergePolishedTrack(saved, enriched);
    EXPECT_EQ(m.artist, "Found");
    EXPECT_EQ(m.album, "Real Album");
    // The saved title "1.mp3" stays although the other track offers "Changed".
    EXPECT_EQ(m.title, saved.title);
    EXPECT_EQ(m.albumYear, 2003);
    EXPECT_EQ(m.albumArtURL, QStringLiteral("cache:new"));
}
