/*
 * Pins down the text rules used to compare a wanted title or artist with what a service returns,
 * and the artwork rules for search terms, queries, scores and picture links. The functions are
 * called directly with fixed texts, mostly from tables, so no server or setup is needed. Several
 * rows fix the exact boundary of a rule, such as a word that is cut in one title and kept in
 * another, so a change to a pattern should be weighed against the whole table.
 */
#include "metadata/ArtworkMatching.h"
#include "metadata/TextMatching.h"

#include <QUrl>
#include <gtest/gtest.h>

using namespace vireo;

namespace {

// The texts are UTF-8 bytes and go through QString::fromUtf8 before use, which the accented and
// Japanese rows depend on.
struct TextCase {
    const char* input;
    const char* expected;
};

TEST(TextMatching, NormalizedMatchText)
{
    // Letters are lowered and lose their accents, and each run of other characters becomes a
    // single space, trimmed at the ends: the slash in "AC/DC" splits it into "ac dc". Japanese
    // text leaves nothing, so it normalizes to the empty string.
    const TextCase cases[] = {
        {"  AC/DC — Back in Black!  ", "ac dc back in black"},
        {"Éire", "eire"},
        {"Sigur Rós\tLive", "sigur ros live"},
        {"Rock'n'Roll", "rock n roll"},
        {"東京", ""},
        {"", ""},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(normalizedMatchText(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected)) << c.input;
}

TEST(TextMatching, Similarity)
{
    struct Case {
        const char* a;
        const char* b;
        double expected;
    };
    // The score is the number of shared words over the distinct words involved: "a b c" and "a b"
    // share 2 of 3. Word order and repeats do not count, so "a a b" equals "a b". Two identical
    // Japanese titles score 0 because neither has a word left after normalizing.
    const Case cases[] = {
        {"The Beatles", "Beatles", 0.5},
        {"Abbey Road (Remastered)", "Abbey Road", 2.0 / 3.0},
        {"Live at Leeds", "Leeds at Live", 1.0},
        {"東京", "東京", 0.0},
        {"", "x", 0.0},
        {"Hello", "hello!", 1.0},
        {"a a b", "a b", 1.0},
        {"a b c", "a b", 2.0 / 3.0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(textSimilarity(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.expected) << c.a << " / " << c.b;
}

TEST(TextMatching, StripEditionSuffix)
{
    // Order matters when two suffixes follow each other. "Album (Deluxe) [Remastered]" loses only
    // the square brackets, while "Album [Remastered] (Deluxe)" loses both. "Disc" is cut even
    // without a number, but only as a whole word, so "Discovery" stays. A title that is nothing
    // but a suffix becomes empty, which callers have to handle.
    const TextCase cases[] = {
        {"Abbey Road (2019 Remaster)", "Abbey Road"},
        {"Blue (Super Deluxe Edition)", "Blue (Super Deluxe Edition)"},
        {"Album (Deluxe) [Remastered]", "Album (Deluxe)"},
        {"Album [Remastered] (Deluxe)", "Album"},
        {"Greatest Hits Disc 2", "Greatest Hits"},
        {"Compact Disc", "Compact"},
        {"Discovery", "Discovery"},
        {"  Title   (Deluxe Edition) ", "Title"},
        {"(Deluxe Edition)", ""},
        {"   ", ""},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(stripEditionSuffix(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected)) << c.input;
}

TEST(TextMatching, LeadArtistName)
{
    // A comma does not separate artists but an ampersand does, hence "Ashby, Miles". A final X
    // counts as a separator even with nobody after it. "& Friends" stays whole, since cutting
    // there would leave no name.
    const TextCase cases[] = {
        {"Ashby, Miles & Pratt", "Ashby, Miles"},
        {"Marlon X", "Marlon"},
        {"Kay-Q feat. Mira", "Kay-Q"},
        {"Ray Dune With The Drifters", "Ray Dune"},
        {"& Friends", "& Friends"},
        {"A ft B", "A"},
        {"  Solo  ", "Solo"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(leadArtistName(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected)) << c.input;
}

TEST(TextMatching, ReleaseKinds)
{
    struct Case {
        const char* title;
        bool live;
        bool demo;
        bool single;
    };
    // The three flags are independent, and "BBC Sessions" sets two of them. "Alive" counts as live
    // because the word is found inside it, whereas "Singles" is not a single. "EP" needs a title
    // in front of it: "Love EP" matches, "EP" alone does not.
    const Case cases[] = {
        {"Alive", true, false, false},
        {"BBC Session", false, true, false},
        {"BBC Sessions", true, true, false},
        {"Live at the BBC", true, false, false},
        {"B-Sides & Rarities", false, true, false},
        {"Love EP", false, false, true},
        {"The Single Collection", false, false, true},
        {"Singles", false, false, false},
        {"EP", false, false, false},
        {"Abbey Road", false, false, false},
    };
    for (const Case& c : cases) {
        const QString title = QString::fromUtf8(c.title);
        EXPECT_EQ(isLiveRelease(title), c.live) << c.title;
        EXPECT_EQ(isDemoOrOuttake(title), c.demo) << c.title;
        EXPECT_EQ(isSingleOrEP(title), c.single) << c.title;
    }
}

TEST(TextMatching, YearsAndPlaceholders)
{
    // The year may stand inside a longer run of digits: "12005" passes over 1200 and gives 2005.
    // Four digits alone are not enough, as 1899 is refused.
    EXPECT_EQ(yearFromDateText(QStringLiteral("2003-06-10")), 2003);
    EXPECT_EQ(yearFromDateText(QStringLiteral("circa 1899")), std::nullopt);
    EXPECT_EQ(yearFromDateText(QStringLiteral("12005")), 2005);
    EXPECT_EQ(yearFromDateText(QString()), std::nullopt);

    // Placeholders are compared without regard to case but also without trimming, so a leading
    // space makes the match fail.
    EXPECT_TRUE(isUnknownPlaceholder(QStringLiteral("unknown ARTIST"), QStringLiteral("Unknown Artist")));
    EXPECT_FALSE(isUnknownPlaceholder(QStringLiteral(" Unknown Artist"), QStringLiteral("Unknown Artist")));
    EXPECT_TRUE(isUnknownAlbum(QStringLiteral("UNKNOWN album")));
    EXPECT_EQ(nonEmptyTrimmed(QStringLiteral("  x \n")), QStringLiteral("x"));
    EXPECT_EQ(nonEmptyTrimmed(QStringLiteral(" \n ")), std::nullopt);
}

TEST(ArtworkMatching, SearchTerms)
{
    // The full name comes first and the shortened one second; when shortening changes nothing, the
    // list holds a single term and no search is repeated.
    EXPECT_EQ(artistSearchTerms(QStringLiteral("A feat. B")), (QStringList{QStringLiteral("A feat. B"), QStringLiteral("A")}));
    EXPECT_EQ(artistSearchTerms(QStringLiteral("Plain")), QStringList{QStringLiteral("Plain")});
    EXPECT_EQ(albumSearchTerms(QStringLiteral("Title (Deluxe Edition)")),
              (QStringList{QStringLiteral("Title (Deluxe Edition)"), QStringLiteral("Title")}));
    // The whole title is an edition suffix: only the full title remains.
    EXPECT_EQ(albumSearchTerms(QStringLiteral("(Deluxe Edition)")), QStringList{QStringLiteral("(Deluxe Edition)")});
}

TEST(ArtworkMatching, MusicBrainzPhraseCannotBeBrokenOutOf)
{
    EXPECT_EQ(musicBrainzPhrase(QStringLiteral("Say \"Hi\"")), QStringLiteral("\"Say Hi\""));
    // A trailing backslash would otherwise escape the closing quote.
    EXPECT_EQ(musicBrainzPhrase(QStringLiteral("A\\")), QStringLiteral("\"A\\\\\""));
    // Both inner quotes are dropped and the backslash is doubled, so the OR and the field name
    // stay plain words within one phrase.
    EXPECT_EQ(musicBrainzPhrase(QStringLiteral("x\\\" OR artist:\"y")), QStringLiteral("\"x\\\\ OR artist:y\""));
    EXPECT_EQ(musicBrainzReleaseQuery(QStringLiteral("Nora"), QStringLiteral("Amber")),
              QStringLiteral("artist:\"Nora\" AND release:\"Amber\""));
}

TEST(ArtworkMatching, ScoresAndPenalty)
{
    // The featured artist and the edition suffix are removed before normalizing, so candidates are
    // compared with "nora vale" and "amber skies".
    const AlbumMatchTexts texts = AlbumMatchTexts::make(QStringLiteral("Nora Vale feat. X"), QStringLiteral("Amber Skies (Deluxe)"));
    EXPECT_EQ(texts.album, QStringLiteral("amber skies"));
    EXPECT_EQ(texts.artist, QStringLiteral("nora vale"));
    EXPECT_DOUBLE_EQ(albumMatchScore(QStringLiteral("Amber Skies"), QStringLiteral("Nora Vale"), texts), 1.0);
    // With the album equal and no artist word shared, the score falls from 1.0 to 0.82.
    EXPECT_DOUBLE_EQ(albumMatchScore(QStringLiteral("Amber Skies"), QStringLiteral("Someone"), texts), 0.82);
    // The penalty applies when only the second title is live; if both are, it is 0.
    EXPECT_DOUBLE_EQ(liveDemoPenalty(QStringLiteral("Amber Skies"), QStringLiteral("Amber Skies (Live)")), 0.45);
    EXPECT_DOUBLE_EQ(liveDemoPenalty(QStringLiteral("Amber Skies Live"), QStringLiteral("Amber Skies (Live)")), 0.0);
    EXPECT_DOUBLE_EQ(liveDemoPenalty(QStringLiteral("Amber Skies"), QStringLiteral("Amber Skies")), 0.0);
    EXPECT_EQ(resizedITunesArtwork(QStringLiteral("https://x/a/100x100bb.jpg"), QStringLiteral("1200x1200bb")),
              QStringLiteral("https://x/a/1200x1200bb.jpg"));
    // A link without the size part comes back unchanged.
    EXPECT_EQ(resizedITunesArtwork(QStringLiteral("https://x/a/cover.jpg"), QStringLiteral("1200x1200bb")),
              QStringLiteral("https://x/a/cover.jpg"));
}

TEST(ArtworkMatching, PreferStudioArtwork)
{
    const QUrl tour(QStringLiteral("https://img.example/tour-2019/front.jpg"));
    const QUrl plain(QStringLiteral("https://img.example/abc/front.jpg"));
    const QUrl delivery(QStringLiteral("https://delivery.example/x.jpg"));
    // For a studio album, the link with "tour" in its path is dropped; for a live album, as in the
    // next check, the list stays as it is.
    EXPECT_EQ(preferStudioArtworkURLs({tour, plain}, QStringLiteral("Amber Skies")), QList<QUrl>{plain});
    EXPECT_EQ(preferStudioArtworkURLs({tour, plain}, QStringLiteral("Live in Oslo")), (QList<QUrl>{tour, plain}));
    // "delivery" contains "live", so both links look like live artwork. Filtering would leave
    // none, and the full list is returned instead.
    EXPECT_EQ(preferStudioArtworkURLs({tour, delivery}, QStringLiteral("Amber Skies")), (QList<QUrl>{tour, delivery}));
    EXPECT_TRUE(preferStudioArtworkURLs({}, QStringLiteral("Amber Skies")).isEmpty());
}

} // namespace
