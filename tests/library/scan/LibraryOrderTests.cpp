/*
 * Checks that the track comparator and the two sort functions agree on one library order. The
 * first test puts hand-picked pairs through the comparator, one pair for each rule that decides
 * the order. The second sorts thousands of random tracks and takes a stable sort with that
 * comparator as the expected answer. The comparator therefore has to be right before the second
 * test means anything.
 */
#include "library/scan/LibraryOrder.h"

#include <QRandomGenerator>
#include <gtest/gtest.h>

using namespace vireo;

namespace {
// Disc and number stay unset unless given, because the order treats a missing value differently
// from a real one. The extension is the same for all tracks, so it cannot cause a difference.
LocalTrack track(const QString& path, const QString& artist, const QString& album, const QString& title,
                 std::optional<qint64> disc = std::nullopt, std::optional<qint64> number = std::nullopt,
                 const QString& folder = {})
{
    LocalTrack t;
    t.url = path;
    t.artist = artist;
    t.album = album;
    t.title = title;
    t.discNumber = disc;
    t.trackNumber = number;
    t.folder = folder;
    t.fileExtension = "MP3";
    return t;
}

QStringList paths(const QList<LocalTrack>& tracks)
{
    QStringList out;
    for (const LocalTrack& t : tracks)
        out << t.url;
    return out;
}
} // namespace

TEST(LibraryOrder, ComparisonKeys)
{
    // In each row the first track must sort before the second. Except in the path row, the first
    // track has the later path, so a comparator that skipped the rule and fell through to the path
    // would give the opposite answer.
    const struct {
        LocalTrack first;
        LocalTrack second;
        const char* why;
    } before[] = {
        {track("/b", "Abba", "X", "t"), track("/a", "ABBA Gold", "X", "t"), "abba before abba gold"},
        {track("/z", "beatles", "A", "t"), track("/a", "Beatles", "B", "t"), "case ignored, album decides"},
        {track("/b", "A", "X", "t", std::nullopt, 1), track("/a", "A", "X", "t", 2, 1), "no disc counts as 1"},
        {track("/b", "A", "X", "t", 2, 1), track("/a", "A", "X", "t", std::nullopt, 2, "Album/CD 2"),
         "folder names disc 2"},
        {track("/b", "A", "X", "t", 0, 5), track("/a", "A", "X", "t", 1, 1), "disc 0 first"},
        {track("/b", "A", "X", "z", 1, 2), track("/a", "A", "X", "a", 1, 10), "2 before 10"},
        {track("/b", "A", "X", "z", 1, 10), track("/a", "A", "X", "a", 1), "missing number last"},
        {track("/b", "A", "X", "a", 1), track("/a", "A", "X", "b", 1), "then title"},
        {track("/Music/B.mp3", "A", "X", "t"), track("/Music/b.mp3", "A", "X", "t"), "path: upper case first"},
        {track("/b", "Ä", "X", "t"), track("/a", "B", "X", "t"), "accented letter sorts with its base"},
    };
    for (const auto& c : before) {
        // Both directions are asked: a comparator that said true both ways would pass the first
        // check but break the strict weak ordering that std::stable_sort requires.
        EXPECT_TRUE(areTracksInLibraryOrder(c.first, c.second)) << c.why;
        EXPECT_FALSE(areTracksInLibraryOrder(c.second, c.first)) << c.why;
    }
    const LocalTrack a = track("/a", "A", "X", "t", 1, 1);
    EXPECT_FALSE(areTracksInLibraryOrder(a, a));
    // Canonically equivalent paths are the same record position.
    const LocalTrack composed = track(QString::fromUtf8("/caf\u00e9"), "A", "X", "t");
    const LocalTrack decomposed = track(QString::fromUtf8("/cafe\u0301"), "A", "X", "t");
    // Neither comes before the other, so the two spellings count as equal and a stable sort keeps
    // their incoming order.
    EXPECT_FALSE(areTracksInLibraryOrder(composed, decomposed));
    EXPECT_FALSE(areTracksInLibraryOrder(decomposed, composed));
}

TEST(LibraryOrder, StableSortAgreesWithComparator)
{
    const QStringList artists{"Abba", "ABBA", "abba gold", "Beatles", "The Beatles", "Émile", "emile", "Zed", ""};
    const QStringList albums{"One", "one", "Two", "Ünder", "10", "9"};
    const QStringList folders{"", "Album/CD 2", "Album/Disc One", "x/cd3"};
    // The fixed seed gives the same tracks on each run, so a failure can be repeated.
    QRandomGenerator random(42);
    QList<LocalTrack> tracks;
    // With 9000 tracks on only 40 paths and a few names, many tracks compare equal or differ in
    // one late key, which is where a lost stable order would show.
    for (int i = 0; i < 9000; ++i) {
        auto pick = [&](const QStringList& from) { return from.at(random.bounded(int(from.size()))); };
        std::optional<qint64> disc;
        // About a third of the tracks get a disc from 0 to 2, and about three quarters get a
        // number from 0 to 11, so unset and zero values meet often.
        if (random.bounded(3) == 0)
            disc = random.bounded(3);
        std::optional<qint64> number;
        if (random.bounded(4) != 0)
            number = random.bounded(12);
        tracks << track(QString("/m/%1").arg(random.bounded(40)), pick(artists), pick(albums),
                        pick(QStringList{"a", "A", "b", "Song"}), disc, number, pick(folders));
    }
    QList<LocalTrack> expected = tracks;
    std::stable_sort(expected.begin(), expected.end(), areTracksInLibraryOrder);

    QList<LocalTrack> sorted = tracks;
    sortTracksInLibraryOrder(sorted);
    EXPECT_EQ(sorted, expected);

    // Sorting an ordered list again changes nothing.
    QList<LocalTrack> again = sorted;
    sortTracksInLibraryOrder(again);
    EXPECT_EQ(again, sorted);

    struct Item {
        int tag;
        LocalTrack track;
    };
    QList<Item> items;
    for (int i = 0; i < tracks.size(); ++i)
        items.append({i, tracks.at(i)});
    // The generic form reaches the track through the accessor and has to move whole items into the
    // same order.
    sortInLibraryOrder(items, [](const Item& item) -> const LocalTrack& { return item.track; });
    QList<LocalTrack> fromItems;
    for (const Item& item : items)
        fromItems << item.track;
    EXPECT_EQ(paths(fromItems), paths(expected));
}
