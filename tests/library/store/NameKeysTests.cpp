/*
 * Pins the text keys that artist and album names are reduced to, and the disc numbers read from
 * folder paths. Each test runs a table of inputs through free functions, so the cases share no
 * state and need no order. Names are checked in two variants, the default one and Browsing, and
 * the identifier test then shows both halves being joined. The last two tests cover disc numbers,
 * from whole paths down to single tokens and roman numerals.
 */
#include "library/store/NameKeys.h"

#include <gtest/gtest.h>

using namespace vireo;

namespace {
struct KeyCase {
    const char* name;
    const char* storeKey;
    // Differs from storeKey only where the whole album name is a bracketed edition note: the
    // default key becomes empty, while Browsing keeps the text.
    const char* browsingKey;
};

std::string show(const QString& s) { return s.toStdString(); }
} // namespace

TEST(StoreNameKeys, ArtistKeysInBothVariants)
{
    // One leading article is dropped, and only as a whole word: "The The" gives "the" and
    // "Theatre" stays intact. A guest credit is cut only when a name precedes it, so "Feat. Guest"
    // survives. Precomposed and combining accents must give the same key.
    const KeyCase cases[] = {
        {"The Beatles", "beatles", "beatles"},
        {"  THE  Who ", "who", "who"},
        {"The The", "the", "the"},
        {"Theatre of Tragedy", "theatre of tragedy", "theatre of tragedy"},
        {"Artist feat. Guest", "artist", "artist"},
        {"Artist ft Guest", "artist", "artist"},
        {"Artist featuring Guest", "artist", "artist"},
        {"Artist with Orchestra", "artist", "artist"},
        {"Artist FEAT. Guest", "artist", "artist"},
        {"Feat. Guest", "feat. guest", "feat. guest"},
        {"Sigur R\xC3\xB3s", "sigur ros", "sigur ros"},
        {"Sigur Ro\xCC\x81s", "sigur ros", "sigur ros"},  // combining accent
        {"Bj\xC3\x96RK\t\n", "bjork", "bjork"},
        {"   ", "", ""},
        {"", "", ""},
        {"A\xC2\xA0\xE2\x80\x83 B", "a b", "a b"},           // no-break and em spaces collapse
    };
    for (const auto& c : cases) {
        // The tables spell accents and special spaces as UTF-8 bytes, so they must be decoded as
        // such.
        const QString name = QString::fromUtf8(c.name);
        EXPECT_EQ(show(normalizedArtistKey(name)), c.storeKey) << c.name;
        EXPECT_EQ(show(normalizedArtistKey(name, NameKeyVariant::Browsing)), c.browsingKey) << c.name;
    }
}

TEST(StoreNameKeys, AlbumKeysInBothVariants)
{
    // Bracket order matters: "Album [Remastered] (Deluxe)" loses both notes, but "Album (Deluxe)
    // [Remastered]" keeps "(deluxe)", which is not removed on its own.
    const KeyCase cases[] = {
        {"Abbey Road (Remastered 2009)", "abbey road", "abbey road"},
        {"Abbey Road (2009 Remaster)", "abbey road", "abbey road"},
        {"Abbey Road [Deluxe Edition]", "abbey road", "abbey road"},
        {"Abbey Road CD2", "abbey road", "abbey road"},
        {"Abbey Road Disc 1", "abbey road", "abbey road"},
        {"Abbey Road Tape Two", "abbey road", "abbey road"},
        {"Abbey Road disk iv", "abbey road", "abbey road"},
        {"Album (Live)", "album (live)", "album (live)"},
        {"Album (Super Deluxe)", "album (super deluxe)", "album (super deluxe)"},
        {"Album [Remastered] (Deluxe)", "album", "album"},
        {"Album (Deluxe) [Remastered]", "album (deluxe)", "album (deluxe)"},
        {"Album (Collectors Edition)", "album", "album"},
        {"Album (Disc 2 of 3)", "album", "album"},
        {"(Deluxe Edition)", "", "(deluxe edition)"},
        {"[Remastered]", "", "[remastered]"},
        {"  Caf\xC3\xA9   del  Mar ", "cafe del mar", "cafe del mar"},
    };
    for (const auto& c : cases) {
        const QString name = QString::fromUtf8(c.name);
        EXPECT_EQ(show(normalizedAlbumKey(name)), c.storeKey) << c.name;
        EXPECT_EQ(show(normalizedAlbumKey(name, NameKeyVariant::Browsing)), c.browsingKey) << c.name;
    }
}

TEST(StoreNameKeys, AlbumIdentifierJoinsKeysOfOneVariant)
{
    EXPECT_EQ(show(albumIdentifier("The Beatles", "Abbey Road (Remastered)")), "beatles|abbey road");
    // An empty album key still leaves the separator in place.
    EXPECT_EQ(show(albumIdentifier("The Beatles", "(Deluxe Edition)")), "beatles|");
    EXPECT_EQ(show(albumIdentifier("The Beatles", "(Deluxe Edition)", NameKeyVariant::Browsing)),
              "beatles|(deluxe edition)");
}

TEST(StoreNameKeys, InferredDiscNumbers)
{
    // The deepest folder naming a disc wins, so "Artist/Disc 1/Disc 2" gives 2, while "Disc
    // 3/Bonus" falls back to the parent. Zero and numbers too large for qint64 give no disc.
    const struct {
        const char* path;
        std::optional<qint64> disc;
    } cases[] = {
        {"Artist/Album/CD 2", 2},
        {"Album/Disc Two", 2},
        {"Album/Disc_III", 3},
        {"Album/disc.2", 2},
        {"Album/cd10", 10},
        {"Artist/Disc 1/Disc 2", 2},
        {"Disc 3/Bonus", 3},
        {"Album/Disc 2/", 2},
        {"Discovery", std::nullopt},
        {"Tapestry", std::nullopt},
        {"Album", std::nullopt},
        {"Disc 0", std::nullopt},
        {"", std::nullopt},
        {"Disc In", 1},
        {"The CD Vol. 1", 5},
        {"Box/Cassette Ten", 10},
        {"Box/disc 99999999999999999999", std::nullopt},  // overflow, not roman either
    };
    for (const auto& c : cases)
        EXPECT_EQ(inferredDiscNumber(QString::fromUtf8(c.path)), c.disc) << c.path;
}

TEST(StoreNameKeys, DiscTokensAndRomanNumerals)
{
    EXPECT_EQ(discNumberFromToken("cd 7"), 7);
    EXPECT_EQ(discNumberFromToken("disc nine"), 9);
    EXPECT_EQ(discNumberFromToken("disc xiv"), 14);
    EXPECT_EQ(discNumberFromToken("disc 0"), std::nullopt);

    // Smaller numerals are subtracted when a larger one stands anywhere to their right, so "iix"
    // is 10 - 1 - 1 = 8. Uppercase text is rejected here.
    const struct {
        const char* text;
        std::optional<qint64> value;
    } romans[] = {
        {"i", 1}, {"iv", 4}, {"ix", 9}, {"xiv", 14}, {"iix", 8}, {"xx", 20},
        {"", std::nullopt}, {"IV", std::nullopt}, {"ic", std::nullopt},
    };
    for (const auto& r : romans)
        EXPECT_EQ(romanNumeralValue(r.text), r.value) << r.text;
}
