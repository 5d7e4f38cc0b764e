/*
 * Feeds literal JSON to the decoders for AcoustID, MusicBrainz, Discogs, Last.fm and iTunes
 * answers, with no network involved. Most checks are table rows that compare only whether a
 * decoder returned a value; separate assertions then read the decoded fields. The rule they pin
 * down is strictness: a required member that is missing or of the wrong type, however deep, makes
 * the whole answer unreadable, while an optional one may be null.
 */
#include "metadata/ResponseRecords.h"

#include <gtest/gtest.h>

using namespace vireo;

namespace {

// One row of a decoding table. The flag covers only whether a value comes back, not what is in it,
// and the name serves to identify the row when it fails.
struct DecodeCase {
    const char* name;
    const char* json;
    bool readable;
};

TEST(ResponseRecords, AcoustIDAndMusicBrainzStrictness)
{
    // One bad entry spoils the whole answer: in "result without recordings" the first result is
    // complete, yet the second, which lacks the array, makes the decoder return nothing. An empty
    // array is accepted where a missing one is not, and a null score or title passes although a
    // score given as text does not.
    const DecodeCase acoustid[] = {
        {"empty results", R"({"status":"ok","results":[]})", true},
        {"no results", R"({"status":"ok"})", false},
        {"result without recordings", R"({"results":[{"score":0.9,"recordings":[]},{"score":0.5}]})", false},
        {"score as text", R"({"results":[{"score":"0.9","recordings":[]}]})", false},
        {"recording without artists", R"({"results":[{"recordings":[{"title":"x","releases":[]}]}]})", false},
        {"title of wrong type", R"({"results":[{"recordings":[{"title":5,"artists":[],"releases":[]}]}]})", false},
        {"null optional", R"({"results":[{"score":null,"recordings":[{"title":null,"artists":[],"releases":[]}]}]})", true},
        {"malformed", R"({"results":[)", false},
        {"array root", R"([])", false},
    };
    for (const DecodeCase& c : acoustid)
        EXPECT_EQ(decodeAcoustIDResponse(c.json).has_value(), c.readable) << "acoustid: " << c.name;

    // The two middle rows each leave out one array and keep the other, so they show that both are
    // required.
    const DecodeCase recordings[] = {
        {"complete", R"({"recordings":[{"title":"t","artist-credit":[{"name":"a"}],"releases":[{"id":"r"}]}]})", true},
        {"no artist-credit", R"({"recordings":[{"title":"t","releases":[]}]})", false},
        {"no releases", R"({"recordings":[{"title":"t","artist-credit":[]}]})", false},
        {"release id number", R"({"recordings":[{"artist-credit":[],"releases":[{"id":7}]}]})", false},
    };
    for (const DecodeCase& c : recordings)
        EXPECT_EQ(decodeMBRecordingSearchResponse(c.json).has_value(), c.readable) << "recording: " << c.name;

    // A count of 0 does not stand in for the list: without "releases" the answer is unreadable.
    // The credit may be an empty array, but its entries must be objects.
    const DecodeCase releases[] = {
        {"complete", R"({"count":1,"releases":[{"id":"r","title":"t","date":"1999","artist-credit":[]}]})", true},
        {"no artist-credit", R"({"releases":[{"id":"r"}]})", false},
        {"credit not object", R"({"releases":[{"artist-credit":["a"]}]})", false},
        {"no releases", R"({"count":0})", false},
    };
    for (const DecodeCase& c : releases)
        EXPECT_EQ(decodeMBReleaseSearchResponse(c.json).has_value(), c.readable) << "release: " << c.name;
}

TEST(ResponseRecords, AcoustIDValues)
{
    // The two raw strings are joined into one JSON text. The score is written as the integer 1 and
    // must still arrive as the double 1.0, and the nested "extra" object must not stop the
    // decoding.
    const auto response = decodeAcoustIDResponse(
        R"({"results":[{"score":1,"id":"x","recordings":[{"title":"T","artists":[{"name":"A"}],)"
        R"("releases":[{"id":"r1","title":"Alb","date":"2001-02-03","extra":{"k":1}}]}]}]})");
    // These two stop the test on failure, because the lines below dereference the optional and
    // index the list.
    ASSERT_TRUE(response);
    ASSERT_EQ(response->results.size(), 1);
    EXPECT_EQ(response->results[0].score, 1.0);
    const AcoustIDRecording& recording = response->results[0].recordings[0];
    EXPECT_EQ(recording.title, QStringLiteral("T"));
    EXPECT_EQ(recording.artists[0].name, QStringLiteral("A"));
    EXPECT_EQ(recording.releases[0].date, QStringLiteral("2001-02-03"));
}

TEST(ResponseRecords, DiscogsYearAndTitle)
{
    struct YearCase {
        const char* name;
        const char* json;
        bool readable;
        std::optional<qint64> year;
    };
    // The year may come as text or as a number, and both forms of 1999 give the same value.
    // Missing, null and "" mean no year, but "19x9", 1999.5 and true make the whole answer
    // unreadable instead of merely dropping the year. In the last row the second result's numeric
    // cover also discards the good first one.
    const YearCase cases[] = {
        {"year as text", R"({"results":[{"title":"A - B","year":"1999"}]})", true, 1999},
        {"year as number", R"({"results":[{"title":"A - B","year":1999}]})", true, 1999},
        {"year missing", R"({"results":[{"title":"A - B"}]})", true, std::nullopt},
        {"year null", R"({"results":[{"title":"A - B","year":null}]})", true, std::nullopt},
        {"year empty text", R"({"results":[{"title":"A - B","year":""}]})", true, std::nullopt},
        {"year not digits", R"({"results":[{"title":"A - B","year":"19x9"}]})", false, std::nullopt},
        {"year fraction", R"({"results":[{"title":"A - B","year":1999.5}]})", false, std::nullopt},
        {"year boolean", R"({"results":[{"title":"A - B","year":true}]})", false, std::nullopt},
        {"no title", R"({"results":[{"year":1999}]})", false, std::nullopt},
        {"one bad cover among good", R"({"results":[{"title":"A"},{"title":"B","cover_image":3}]})", false, std::nullopt},
    };
    for (const YearCase& c : cases) {
        const auto response = decodeDiscogsSearchResponse(c.json);
        EXPECT_EQ(response.has_value(), c.readable) << c.name;
        // The year is compared only for rows meant to be readable, so the nullopt in the other
        // rows is just filler. Using value(0) gives a default record for an empty list, where
        // indexing would go out of range.
        if (response && c.readable)
            EXPECT_EQ(response->results.value(0).year, c.year) << c.name;
    }
}

TEST(ResponseRecords, LastFMAndITunes)
{
    // An error message without a track is a readable answer; a track that is present must be an
    // object and have an artist object.
    const DecodeCase lastfm[] = {
        {"no track", R"({"error":6,"message":"Track not found"})", true},
        {"artist as text", R"({"track":{"name":"n","artist":"a"}})", false},
        {"no artist", R"({"track":{"name":"n"}})", false},
        {"album without image", R"({"track":{"artist":{"name":"a"},"album":{"title":"t"}}})", false},
        {"image without #text", R"({"track":{"artist":{},"album":{"image":[{"size":"small"}]}}})", false},
        {"complete", R"({"track":{"name":"n","artist":{"name":"a"},"album":{"title":"t","image":[{"#text":""}]}}})", true},
        {"track as text", R"({"track":"x"})", false},
    };
    for (const DecodeCase& c : lastfm)
        EXPECT_EQ(decodeLastFMTrackInfoResponse(c.json).has_value(), c.readable) << "lastfm: " << c.name;
    // The error answer decodes with an empty track, which keeps "not found" distinct from an
    // answer that could not be read.
    EXPECT_FALSE(decodeLastFMTrackInfoResponse(R"({"error":6})")->track.has_value());

    const auto itunes = decodeITunesSearchResponse(R"({"resultCount":1,"results":[{"artworkUrl100":null,"collectionName":"C"}]})");
    ASSERT_TRUE(itunes);
    EXPECT_EQ(itunes->results[0].artworkUrl100, std::nullopt);
    EXPECT_EQ(itunes->results[0].collectionName, QStringLiteral("C"));
    EXPECT_FALSE(decodeITunesSearchResponse(R"({"results":[{"collectionName":12}]})"));
    EXPECT_FALSE(decodeITunesSearchResponse(R"({"results":{}})"));
    // The optional second argument receives the reason for a failure, which must mention the
    // missing member. A resultCount of 0 does not excuse leaving out the list.
    QString error;
    EXPECT_FALSE(decodeITunesSearchResponse(R"({"resultCount":0})", &error));
    EXPECT_TRUE(error.contains(QStringLiteral("results"))) << error.toStdString();
}

} // namespace
