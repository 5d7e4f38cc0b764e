/*
 * Table-driven checks of the rules that decide how far a looked-up candidate may change a local
 * track's tags. Choosing goes in stages: candidates are scored against the track and an optional
 * hint, the best one is graded, and the grade then steers both the veto and the merging of album,
 * title, artist and year. Each test feeds its own stage directly, so the veto and merge tables set
 * the grade by hand instead of deriving it from a score. In the row names, level 0 stands for
 * Accepted and level 1 for AcceptedWithCaution. No state is shared between tests beyond a few
 * constants.
 */
#include "metadata/EnrichmentDecision.h"

#include <gtest/gtest.h>

using namespace vireo;

namespace {

// Builds a track from the values the rules look at. The year is left unset by default, so a row
// must ask for one to test replacing it instead of filling it.
LocalTrack track(const QString& title, const QString& artist, const QString& album, std::optional<qint64> year = std::nullopt)
{
    LocalTrack t;
    t.url = QStringLiteral("/music/x.mp3");
    t.title = title;
    t.artist = artist;
    t.album = album;
    t.albumYear = year;
    // Disc and track numbers are set to distinct, non-default values, so that FieldMerge notices
    // if a merge drops, resets or swaps them.
    t.discNumber = 2;
    t.discTotal = 3;
    t.trackNumber = 7;
    return t;
}

// Missing fields default to nullopt, which means the source gave no answer and is not the same as
// an empty string. The AlbumMerge table has a row for each of the two.
TrackMetadataCandidate candidate(const char* source, double confidence, std::optional<QString> title,
                                 std::optional<QString> artist = std::nullopt, std::optional<QString> album = std::nullopt,
                                 std::optional<qint64> year = std::nullopt, QList<QUrl> art = {})
{
    // The values are matched to the candidate's fields by position, so their order here has to
    // follow that type.
    return {QString::fromLatin1(source), confidence, title, artist, album, year, art};
}

// Placeholder names count as no information: they neither match a candidate's name for a bonus nor
// protect the track's field from being filled.
const QString kUnknownA = QStringLiteral("Unknown Artist");
const QString kUnknownB = QStringLiteral("Unknown Album");
const QUrl kArt(QStringLiteral("https://img.example/a.jpg"));

// Runs the choice from start to finish: pick the best candidate, check its score, then check the
// grade that score and the other candidates lead to.
TEST(EnrichmentDecision, ScoresAndLevels)
{
    struct Case {
        const char* name;
        LocalTrack track;
        QList<TrackMetadataCandidate> candidates;
        // Unset in every row here; what a hint adds to the score is checked in HintTermsAndTies.
        std::optional<EnrichmentHint> hint;
        // Score of the candidate that bestCandidate picks out of the row's list, not of the whole
        // list.
        double bestScore;
        AcceptanceLevel level;
    };
    // A matching title adds 0.2, and so does a matching artist: 0.7 + 0.2 + 0.2 = 1.1. With a
    // placeholder artist only the title counts, so discogs gets 0.58 + 0.2 = 0.78. That is
    // rejected alone but accepted with caution once lastfm (0.55 + 0.2 = 0.75) names the same
    // song, even as "amber!" by "NORA". Agreement does not help if the album is missing or the
    // track has real, different names. The lone lastfm row reaches 0.8 and needs no second source.
    const Case cases[] = {
        {"musicbrainz exact title and artist", track("Help", "Beatles", "Help!"),
         {candidate("musicbrainz", 0.7, QStringLiteral("Help"), QStringLiteral("Beatles"))}, std::nullopt, 1.1,
         AcceptanceLevel::Accepted},
        {"lone lastfm with artwork on placeholders", track("Amber", kUnknownA, kUnknownB),
         {candidate("lastfm", 0.55, QStringLiteral("Amber"), QStringLiteral("Nora"), QStringLiteral("Skies"), std::nullopt, {kArt})},
         std::nullopt, 0.8, AcceptanceLevel::Accepted},
        {"middle score without agreement", track("Amber", kUnknownA, kUnknownB),
         {candidate("discogs", 0.58, QStringLiteral("Amber"), QStringLiteral("Nora"), QStringLiteral("Skies"))}, std::nullopt,
         0.78, AcceptanceLevel::Rejected},
        {"middle score with agreement, placeholder artist", track("Amber", kUnknownA, kUnknownB),
         {candidate("discogs", 0.58, QStringLiteral("Amber"), QStringLiteral("Nora"), QStringLiteral("Skies")),
          candidate("lastfm", 0.55, QStringLiteral("amber!"), QStringLiteral("NORA"), QStringLiteral("skies"))},
         std::nullopt, 0.78, AcceptanceLevel::AcceptedWithCaution},
        {"agreement but no album", track("Amber", kUnknownA, kUnknownB),
         {candidate("discogs", 0.58, QStringLiteral("Amber"), QStringLiteral("Nora")),
          candidate("lastfm", 0.55, QStringLiteral("Amber"), QStringLiteral("Nora"))},
         std::nullopt, 0.78, AcceptanceLevel::Rejected},
        {"agreement, real names unlike the track, no hint", track("Amber", QStringLiteral("Zed"), QStringLiteral("Quiet")),
         {candidate("discogs", 0.58, QStringLiteral("Amber"), QStringLiteral("Nora"), QStringLiteral("Skies")),
          candidate("lastfm", 0.55, QStringLiteral("Amber"), QStringLiteral("Nora"), QStringLiteral("Skies"))},
         std::nullopt, 0.78, AcceptanceLevel::Rejected},
        {"middle score, title unlike the track's", track("Other", kUnknownA, kUnknownB),
         {candidate("musicbrainz", 0.7, QStringLiteral("Amber"))}, std::nullopt, 0.7, AcceptanceLevel::Rejected},
    };
    for (const Case& c : cases) {
        const auto best = bestCandidate(c.candidates, c.track, c.hint);
        // Must be an ASSERT, because the next lines dereference best.
        ASSERT_TRUE(best) << c.name;
        // The scores are sums of decimal fractions that a double cannot hold exactly, hence a
        // tolerance instead of equality.
        EXPECT_NEAR(candidateScore(*best, c.track, c.hint), c.bestScore, 1e-9) << c.name;
        // The full candidate list is passed along with the best one, since agreement can only be
        // seen by comparing it with the others.
        EXPECT_EQ(acceptanceLevel(*best, c.track, c.candidates, c.hint), c.level) << c.name;
    }
}

// Covers what the score table leaves out: the hint's share of the score, the order of equal
// candidates, the empty list, and the normalising of keys and source names.
TEST(EnrichmentDecision, HintTermsAndTies)
{
    const LocalTrack t = track("Amber", kUnknownA, kUnknownB);
    const EnrichmentHint hint{QStringLiteral("Nora Vale"), QStringLiteral("Amber Skies")};
    const auto c = candidate("discogs", 0.58, QStringLiteral("Amber"), QStringLiteral("Nora Vale"), QStringLiteral("Amber Skies"), 2001);
    // Written term by term so a changed weight is easy to spot; the total is 1.23. The track's
    // artist and album are placeholders, so the match with the hint has to come from the
    // candidate's own names.
    EXPECT_NEAR(candidateScore(c, t, hint), 0.58 + 0.2 + 0.05 + 0.18 + 0.22, 1e-9);
    // Equal scores: the earlier candidate wins.
    const auto first = candidate("musicbrainz", 0.7, QStringLiteral("Amber"), QStringLiteral("A"));
    // Differs from the first only in the artist. The track's artist is a placeholder, so neither
    // name earns a bonus and both score 0.7 + 0.2 = 0.9.
    const auto second = candidate("musicbrainz", 0.7, QStringLiteral("Amber"), QStringLiteral("B"));
    EXPECT_EQ(bestCandidate({first, second}, t, std::nullopt)->artist, QStringLiteral("A"));
    // An empty list gives no candidate, which callers must test for before using the result.
    EXPECT_FALSE(bestCandidate({}, t, std::nullopt));
    // The key is artist, album and title joined by bars. A missing artist leaves its place empty
    // but keeps the bar, case and accents are folded, and punctuation is dropped: "Ä b" becomes "a
    // b" and "T!" becomes "t".
    EXPECT_EQ(candidateIdentityKey(candidate("lastfm", 0.5, QStringLiteral("T!"), std::nullopt, QStringLiteral("Ä b"))),
              QStringLiteral("|a b|t"));
    // Source names are compared without regard to case or surrounding spaces.
    EXPECT_TRUE(isAuthoritativeSource(QStringLiteral(" MusicBrainz ")));
    EXPECT_FALSE(isAuthoritativeSource(QStringLiteral("lastfm")));
}

// A veto is a second check on a candidate that was accepted only with caution. The same candidate
// that is refused at level 1 passes at level 0, as the paired rows show.
TEST(EnrichmentDecision, Vetoes)
{
    // Shares just one word, "alpha", with the album of farDiscogs, which puts the two names far
    // apart although the artist agrees.
    const EnrichmentHint farHint{QStringLiteral("Nora"), QStringLiteral("alpha beta gamma delta echo")};
    struct Case {
        const char* name;
        TrackMetadataCandidate best;
        LocalTrack track;
        // Given by the row instead of computed, so each veto rule is tested apart from the scoring
        // thresholds.
        AcceptanceLevel level;
        std::optional<EnrichmentHint> hint;
        bool veto;
    };
    const auto liveMB = candidate("musicbrainz", 0.7, QStringLiteral("Yesterday"), QStringLiteral("Beatles"),
                                  QStringLiteral("Live at the BBC"));
    // Same names as liveMB but from acoustid, which is exempt from the live test. It can still be
    // refused because "Live at the BBC" is too far from the track's "Help!".
    const auto liveAcoustID = candidate("acoustid", 0.9, QStringLiteral("Yesterday"), QStringLiteral("Beatles"),
                                        QStringLiteral("Live at the BBC"));
    // Its rows use a placeholder track album, so only the distance to the hint's album can cause
    // the veto.
    const auto farDiscogs = candidate("discogs", 0.58, QStringLiteral("Song"), QStringLiteral("Nora"),
                                      QStringLiteral("alpha kilo lima mike november"));
    // At level 1, a live or demo candidate is refused for a track that is not live or a demo
    // itself, and so is an album too far from the track's or the hint's. The album tests need
    // something to compare: a placeholder track album skips the track's side, and a candidate
    // without an album passes even with a far hint.
    const Case cases[] = {
        {"live musicbrainz at level 1", liveMB, track("Yesterday", "Beatles", "Help!"), AcceptanceLevel::AcceptedWithCaution,
         std::nullopt, true},
        {"live musicbrainz at level 0", liveMB, track("Yesterday", "Beatles", "Help!"), AcceptanceLevel::Accepted, std::nullopt,
         false},
        {"live track takes a live candidate", liveMB, track("Yesterday (Live)", "Beatles", "Live at the BBC"),
         AcceptanceLevel::AcceptedWithCaution, std::nullopt, false},
        {"acoustid passes the live test, fails the album test", liveAcoustID, track("Yesterday", "Beatles", "Help!"),
         AcceptanceLevel::AcceptedWithCaution, std::nullopt, true},
        {"acoustid live title, same album", candidate("acoustid", 0.9, QStringLiteral("Yesterday (Live)"), QStringLiteral("Beatles"), QStringLiteral("Help!")),
         track("Yesterday", "Beatles", "Help!"), AcceptanceLevel::AcceptedWithCaution, std::nullopt, false},
        {"placeholder album skips live and album tests", liveMB, track("Yesterday", "Beatles", kUnknownB),
         AcceptanceLevel::AcceptedWithCaution, std::nullopt, false},
        {"demo candidate", candidate("musicbrainz", 0.7, QStringLiteral("Help"), QStringLiteral("Beatles"), QStringLiteral("Help! Demos")),
         track("Help", "Beatles", "Help!"), AcceptanceLevel::AcceptedWithCaution, std::nullopt, true},
        {"far hint album at level 1", farDiscogs, track("Song", kUnknownA, kUnknownB), AcceptanceLevel::AcceptedWithCaution,
         farHint, true},
        {"far hint album at level 0", farDiscogs, track("Song", kUnknownA, kUnknownB), AcceptanceLevel::Accepted, farHint, false},
        {"no album never vetoed", candidate("discogs", 0.58, QStringLiteral("Song"), QStringLiteral("Zed")),
         track("Song", "Nora", "Amber"), AcceptanceLevel::AcceptedWithCaution, farHint, false},
        {"album too far from the track's", candidate("musicbrainz", 0.7, QStringLiteral("Song"), QStringLiteral("Nora"), QStringLiteral("Other Record")),
         track("Song", "Nora", "Amber Skies"), AcceptanceLevel::AcceptedWithCaution, std::nullopt, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(candidateVeto(c.best, c.track, c.level, c.hint), c.veto) << c.name;
}

// The merged album depends on the track's present name, the candidate's name, the source and the
// level together, so the rows vary one or two of these at a time.
TEST(EnrichmentDecision, AlbumMerge)
{
    struct Case {
        const char* trackAlbum;
        std::optional<QString> candidateAlbum;
        const char* source;
        AcceptanceLevel level;
        const char* expected;
    };
    // Edition notes in brackets are cut from a name that is taken over: "Help! (2009 Remaster)"
    // replaces "Help" as "Help!". With a missing or blank candidate the track's name stays whole,
    // "(Remastered)" included. An unlike real album is kept even at level 0, so "Rubber Soul" does
    // not replace "Help!". A name that is nothing but an edition note counts as a placeholder; at
    // level 1 discogs may fill it, while lastfm may not.
    const Case cases[] = {
        {"Abbey Road (Remastered)", QStringLiteral("Abbey Road"), "lastfm", AcceptanceLevel::Accepted, "Abbey Road"},
        {"Abbey Road (Remastered)", std::nullopt, "lastfm", AcceptanceLevel::Accepted, "Abbey Road (Remastered)"},
        {"Abbey Road (Remastered)", QStringLiteral("   "), "musicbrainz", AcceptanceLevel::Accepted, "Abbey Road (Remastered)"},
        {"Unknown Album", QStringLiteral("Amber Skies (Deluxe Edition)"), "musicbrainz", AcceptanceLevel::AcceptedWithCaution, "Amber Skies"},
        {"unknown album", QStringLiteral("Amber Skies"), "lastfm", AcceptanceLevel::AcceptedWithCaution, "unknown album"},
        {"Unknown Album", QStringLiteral("Amber Skies"), "lastfm", AcceptanceLevel::Accepted, "Amber Skies"},
        {"Help", QStringLiteral("Help! (2009 Remaster)"), "musicbrainz", AcceptanceLevel::Accepted, "Help!"},
        {"Help!", QStringLiteral("Rubber Soul"), "musicbrainz", AcceptanceLevel::Accepted, "Help!"},
        {"Help! [Remastered]", QStringLiteral("Help!"), "musicbrainz", AcceptanceLevel::AcceptedWithCaution, "Help!"},
        {"(Deluxe Edition)", QStringLiteral("Real"), "discogs", AcceptanceLevel::AcceptedWithCaution, "Real"},
        {"(Deluxe Edition)", QStringLiteral("Real"), "lastfm", AcceptanceLevel::AcceptedWithCaution, "(Deluxe Edition)"},
    };
    // Rows have no name and several share a track album, so the failure message is put together
    // from the inputs.
    for (const Case& c : cases)
        EXPECT_EQ(mergeAlbumName(QString::fromUtf8(c.trackAlbum), c.candidateAlbum, QString::fromLatin1(c.source), c.level),
                  QString::fromUtf8(c.expected))
            << c.trackAlbum << " + " << c.candidateAlbum.value_or(QStringLiteral("<none>")).toStdString() << " " << c.source;
}

// Checks which of title, artist and year are taken over, and that everything else on the track
// comes through unchanged.
TEST(EnrichmentDecision, FieldMerge)
{
    struct Case {
        const char* name;
        LocalTrack track;
        TrackMetadataCandidate best;
        AcceptanceLevel level;
        QString title;
        QString artist;
        // Expected year after the merge; nullopt means the track still has none, although the
        // candidate may have offered one.
        std::optional<qint64> year;
    };
    // At level 0 musicbrainz may replace similar names and an existing year, so 1990 becomes 2001.
    // At level 1 only gaps are filled: 1990 stays, while a track without a year gets 2001. From
    // lastfm a placeholder artist is filled, with " Nora " trimmed, but a real artist is kept and
    // its year is ignored at any level shown. The years 1899 and 2101 probe both ends of the
    // accepted range and are refused even from musicbrainz at level 0.
    const Case cases[] = {
        {"lastfm level 0 fills a placeholder artist", track("Amber", kUnknownA, kUnknownB),
         candidate("lastfm", 0.55, QStringLiteral("Amber"), QStringLiteral(" Nora "), std::nullopt, 2001), AcceptanceLevel::Accepted,
         QStringLiteral("Amber"), QStringLiteral("Nora"), std::nullopt},
        {"lastfm level 0 keeps a real artist", track("Amber", "Nora Vale", kUnknownB),
         candidate("lastfm", 0.55, QStringLiteral("Amber"), QStringLiteral("Nora Vale Band")), AcceptanceLevel::Accepted,
         QStringLiteral("Amber"), QStringLiteral("Nora Vale"), std::nullopt},
        {"authoritative level 1 fills placeholder and empty title", track("", kUnknownA, kUnknownB),
         candidate("discogs", 0.58, QStringLiteral("Amber"), QStringLiteral("Nora")), AcceptanceLevel::AcceptedWithCaution,
         QStringLiteral("Amber"), QStringLiteral("Nora"), std::nullopt},
        {"authoritative level 1 keeps real names", track("Amber Sky", "Nora Vale", kUnknownB),
         candidate("musicbrainz", 0.7, QStringLiteral("Amber Skys"), QStringLiteral("Nora Vale.")), AcceptanceLevel::AcceptedWithCaution,
         QStringLiteral("Amber Sky"), QStringLiteral("Nora Vale"), std::nullopt},
        {"musicbrainz level 0 replaces similar names and the year", track("amber skies", "nora vale", kUnknownB, 1990),
         candidate("musicbrainz", 0.7, QStringLiteral("Amber Skies"), QStringLiteral("Nora Vale"), std::nullopt, 2001),
         AcceptanceLevel::Accepted, QStringLiteral("Amber Skies"), QStringLiteral("Nora Vale"), 2001},
        {"level 1 only fills a missing year", track("A", "B", "C", 1990),
         candidate("musicbrainz", 0.7, std::nullopt, std::nullopt, std::nullopt, 2001), AcceptanceLevel::AcceptedWithCaution,
         QStringLiteral("A"), QStringLiteral("B"), 1990},
        {"level 1 fills the year", track("A", "B", "C"), candidate("acoustid", 0.7, std::nullopt, std::nullopt, std::nullopt, 2001),
         AcceptanceLevel::AcceptedWithCaution, QStringLiteral("A"), QStringLiteral("B"), 2001},
        {"1899 never taken", track("A", "B", "C"), candidate("musicbrainz", 0.7, std::nullopt, std::nullopt, std::nullopt, 1899),
         AcceptanceLevel::Accepted, QStringLiteral("A"), QStringLiteral("B"), std::nullopt},
        {"2101 never taken", track("A", "B", "C"), candidate("musicbrainz", 0.7, std::nullopt, std::nullopt, std::nullopt, 2101),
         AcceptanceLevel::Accepted, QStringLiteral("A"), QStringLiteral("B"), std::nullopt},
        {"lastfm year never taken", track("A", "B", "C"), candidate("lastfm", 0.7, std::nullopt, std::nullopt, std::nullopt, 2001),
         AcceptanceLevel::Accepted, QStringLiteral("A"), QStringLiteral("B"), std::nullopt},
    };
    for (const Case& c : cases) {
        const LocalTrack merged = mergeCandidateFields(c.track, c.best, c.level);
        EXPECT_EQ(merged.title, c.title) << c.name;
        EXPECT_EQ(merged.artist, c.artist) << c.name;
        EXPECT_EQ(merged.albumYear, c.year) << c.name;
        // Compared with the input track instead of with literals, so these checks hold for
        // whatever values the helper sets.
        EXPECT_EQ(merged.discNumber, c.track.discNumber) << c.name;
        EXPECT_EQ(merged.discTotal, c.track.discTotal) << c.name;
        EXPECT_EQ(merged.trackNumber, c.track.trackNumber) << c.name;
        EXPECT_EQ(merged.url, c.track.url) << c.name;
    }
}

} // namespace
