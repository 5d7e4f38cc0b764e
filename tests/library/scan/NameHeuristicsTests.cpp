/*
 * Pins down how track details are guessed from folder paths, file names and raw tag text. Most
 * tests are tables of an input and its expected result, with an unset optional where no guess may
 * be made. The functions are called directly on strings, so no music files are needed. Several
 * rows record surprising but expected results, and a change to the parsing has to keep them or
 * change them knowingly.
 */
#include "library/scan/NameHeuristics.h"

#include <gtest/gtest.h>

using namespace vireo;

namespace {
// Typed empty values, so that the tables and comparisons below have a definite optional type on
// both sides.
const std::optional<qint64> none = std::nullopt;
const std::optional<QString> noText = std::nullopt;
} // namespace

TEST(NameHeuristics, RelativeFolderPath)
{
    EXPECT_EQ(relativeFolderPath("/Music/x.mp3", "/Music"), "");
    EXPECT_EQ(relativeFolderPath("/Music/A/B/x.mp3", "/Music/"), "A/B");
    // Dot segments are resolved before the root is cut off: "Rock/./Album/../Album" becomes
    // "Rock/Album".
    EXPECT_EQ(relativeFolderPath("/Music/Rock/./Album/../Album/01.mp3", "/Music"), "Rock/Album");
    // A file outside the root gives the same empty text as a file directly in it.
    EXPECT_EQ(relativeFolderPath("/Other/x.mp3", "/Music"), "");
    EXPECT_EQ(relativeFolderPath("/A/x.mp3", "/"), "A");
}

TEST(NameHeuristics, DiscNumbersFromFolders)
{
    // The folder nearest the file wins, so "CD1/CD 3" gives 3, while "Disc_2/Bonus" falls back to
    // the parent and gives 2. Roman numerals count but number words do not, and zero is no disc.
    // The marker may also end a longer word, as in "abcd 5".
    const struct {
        const char* path;
        std::optional<qint64> disc;
    } cases[] = {
        {"Artist/Album/CD 2", 2},  {"Disc_2/Bonus", 2},    {"Album/Disc Two", none}, {"Album/disc iv", 4},
        {"abcd 5", 5},             {"Album/cd 02", 2},     {"Album/disc 0", none},   {"", none},
        {"Album/Disc.3", 3},       {"CD1/CD 3", 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(discNumberFromFolderPath(c.path), c.disc) << c.path;

    for (const char* name : {"CD1", "Disk 03", "disc ix", "cd 2"})
        EXPECT_TRUE(isDiscFolderName(name)) << name;
    // Here the whole name has to be a disc marker and its number; text after it, as in "CD 1
    // Bonus", is enough to refuse it.
    for (const char* name : {"CD 1 Bonus", "Disc One", "Discovery", ""})
        EXPECT_FALSE(isDiscFolderName(name)) << name;
}

TEST(NameHeuristics, ArtistAndAlbumFromFolders)
{
    // The last two folders are read as artist and album once a trailing disc folder is dropped.
    // Years around the name and separators such as "_" are removed. A folder that is only a year,
    // as in "Artist/1984", leaves the album unset.
    const struct {
        const char* path;
        std::optional<QString> artist;
        std::optional<QString> album;
    } cases[] = {
        {"Artist/Album (2004)/CD1", "Artist", "Album"},
        {"Genre/Artist/[1999] Album", "Artist", "Album"},
        {"Artist", "Artist", noText},
        {"Some_Artist/Some.Album", "Some Artist", "Some Album"},
        {"Album/CD1", "Album", "CD1"}, // the disc test needs three folders
        {"Artist/1984", "Artist", noText},
        {"Artist/2004 - Album", "Artist", "Album"},
        {"", noText, noText},
    };
    for (const auto& c : cases) {
        const FolderGuess guess = artistAlbumFromFolders(c.path);
        EXPECT_EQ(guess.artist, c.artist) << c.path;
        EXPECT_EQ(guess.album, c.album) << c.path;
    }
}

TEST(NameHeuristics, NumberPairsYearsAndDigits)
{
    // Without a separator the digits are joined, so "3 of 12" reads as 312. A zero is dropped on
    // its own side only: "0/10" keeps the total 10. In "/5" the empty part is passed over and 5
    // becomes the number. Twenty nines do not fit in 64 bits and give nothing.
    const struct {
        const char* text;
        std::optional<qint64> number;
        std::optional<qint64> total;
    } pairs[] = {
        {"1/2", 1, 2},   {" 7 ", 7, none}, {"Side A", none, none}, {"3 of 12", 312, none}, {"03", 3, none},
        {"0/10", none, 10}, {"A2", 2, none}, {"", none, none},        {"3\\\\12", 3, 12},     {"/5", 5, none},
        {"99999999999999999999", none, none},
    };
    for (const auto& c : pairs) {
        const NumberPair pair = parseNumberPair(QString::fromUtf8(c.text));
        EXPECT_EQ(pair.number, c.number) << c.text;
        EXPECT_EQ(pair.total, c.total) << c.text;
    }

    // The accepted range ends at 2100. Four digits are enough even when more follow, so "19755"
    // gives 1975.
    const struct {
        const char* text;
        std::optional<qint64> year;
    } years[] = {
        {"1799", none}, {"2101", none}, {"2100", 2100}, {"2004-05-01", 2004}, {"c. 1975", 1975},
        {"2150", none}, {"19755", 1975}, {"unknown", none},
    };
    for (const auto& c : years)
        EXPECT_EQ(parseYear(QString::fromUtf8(c.text)), c.year) << c.text;

    EXPECT_EQ(positiveIntegerFromDigits("00"), none);
    // Only ASCII digits count, although Unicode classes this character as a digit too.
    EXPECT_EQ(positiveIntegerFromDigits(QString::fromUtf8("\u0663")), none); // Arabic-Indic three
    EXPECT_EQ(nonEmptyTrimmed(QString(" \n ")), noText);
    EXPECT_EQ(nonEmptyTrimmed(QString(" a ")), std::optional<QString>("a"));
}

TEST(NameHeuristics, FileNames)
{
    // A leading track number takes at most two digits and has to leave something for the title:
    // "101 Song" becomes track 10 with "1 Song", and "12" becomes track 1 with "2". In four-part
    // names the place of the number decides the layout: third means singer and album come first,
    // second means album first and singer last.
    const struct {
        const char* stem;
        FilenameGuess guess;
    } cases[] = {
        {"03 - Song", {"Song", noText, noText, 3}},
        {"01 - Song - Singer", {"Song", "Singer", noText, 1}},
        {"Singer - Album - 05 - Song", {"Song", "Singer", "Album", 5}},
        {"Album - 07 - Song - Singer", {"Song", "Singer", "Album", 7}},
        {"Singer - Song", {"Song", "Singer", noText, none}},
        {"101 Song", {"1 Song", noText, noText, 10}},
        {"12", {"2", noText, noText, 1}},
        {"Intro", {"Intro", noText, noText, none}},
        {"02_-_Some_Song", {"Some Song", noText, noText, 2}},
        {"Singer \u2013 Song", {"Song", "Singer", noText, none}},
        {"___", {noText, noText, noText, none}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseFilename(QString::fromUtf8(c.stem)), c.guess) << c.stem;
}

TEST(NameHeuristics, ChoosesBetweenTagAndFileNameTitles)
{
    // When the tag title is some prefix, " - " and then the file name's title, the shorter file
    // name title wins, and its own letter case is kept. Otherwise the tag wins unless it is blank.
    // The last argument is the fallback when neither title is there, and it is trimmed.
    EXPECT_EQ(chooseTrackTitle(QString("Singer - Song"), QString("Song"), "x"), "Song");
    EXPECT_EQ(chooseTrackTitle(QString("01 - Song"), QString("Song"), "x"), "Song");
    EXPECT_EQ(chooseTrackTitle(QString("Song (Live)"), QString("Song"), "x"), "Song (Live)");
    EXPECT_EQ(chooseTrackTitle(noText, noText, "  x  "), "x");
    EXPECT_EQ(chooseTrackTitle(QString("  "), QString("File Title"), "x"), "File Title");
    EXPECT_EQ(chooseTrackTitle(QString("Tag Title"), noText, "x"), "Tag Title");
    EXPECT_EQ(chooseTrackTitle(QString("SINGER - SONG"), QString("song"), "x"), "song");
}
