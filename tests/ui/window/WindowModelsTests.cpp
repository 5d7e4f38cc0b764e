/*
 * Checks how two list models tell their view about changes, by counting the insert, remove and
 * reset signals they emit as new content is set. Small builders make albums, artists and sidebar
 * sections from short strings, so expected rows can be counted by hand. The artist page test sets
 * one group, then a variant, and compares rows and signals. The sidebar test also runs the event
 * loop, because part of a large first fill arrives after the setter has returned.
 */
#include "ui/window/WindowModels.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

using namespace vireo;

namespace {

// Year and artist are fixed and the rest derives from the key and titles, so two calls with equal
// arguments give equal content.
AlbumGroup album(const QString& key, const QStringList& titles)
{
    AlbumGroup a;
    a.key = key;
    a.album = key.toUpper();
    a.albumYear = 2001;
    for (const QString& title : titles) {
        LocalTrack t;
        t.title = title;
        t.artist = QStringLiteral("Alder");
        t.album = a.album;
        t.url = QStringLiteral("/music/") + key + QLatin1Char('/') + title + QStringLiteral(".mp3");
        a.tracks.append(t);
    }
    return a;
}

// Every album rebuilt with its own storage, as a regroup from scratch makes them.
ArtistGroup copyOf(const ArtistGroup& group)
{
    // Building a QString from pointer and length copies the characters, where plain assignment
    // would share the buffer. This way equality has to come from content, not from shared storage.
    ArtistGroup out{QString(group.key.constData(), group.key.size()), group.artist, {}};
    for (const AlbumGroup& a : group.albums) {
        QStringList titles;
        for (const LocalTrack& t : a.tracks)
            titles << QString(t.title.constData(), t.title.size());
        // Only key and titles are carried over; year and artist come from the builder's fixed
        // values. The copy therefore equals its source only for groups whose albums were left as
        // the builder made them.
        out.albums.append(album(a.key, titles));
    }
    return out;
}

} // namespace

// A regroup of the shown page replaces only the cards that changed; anything else rebuilds it.
TEST(ArtistPageModelTest, RegroupsReplaceOnlyTheChangedCards)
{
    const ArtistGroup shown{QStringLiteral("alder"), QStringLiteral("Alder"),
                            {album("a", {"One", "Two"}), album("b", {"Three"}), album("c", {"Four", "Five"})}};
    struct Case {
        const char* name;
        // Each variant is built on demand from a fresh copy, so a change made for one case cannot
        // reach another.
        std::function<ArtistGroup()> next;
        int resets;
        QList<int> replacedRows;
    };
    const QList<Case> cases = {
        {"equal content, new storage", [&] { return copyOf(shown); }, 0, {}},
        {"one title changed", [&] {
             ArtistGroup g = copyOf(shown);
             g.albums[1].tracks[0].title = QStringLiteral("Three (live)");
             return g;
         }, 0, {1}},
        {"two albums changed", [&] {
             ArtistGroup g = copyOf(shown);
             // Row 0 differs only in its year (1999 against 2001) and row 2 only in its track
             // count, while row 1 between them must stay untouched.
             g.albums[0].albumYear = 1999;
             g.albums[2].tracks.removeLast();
             return g;
         }, 0, {0, 2}},
        {"albums reordered", [&] {
             ArtistGroup g = copyOf(shown);
             // The same three albums in another order: expected as one reset, not as replaced
             // rows.
             std::swap(g.albums[0], g.albums[2]);
             return g;
         }, 1, {}},
        {"another artist", [&] {
             ArtistGroup g = copyOf(shown);
             // The albums stay equal here; the changed group key alone must cause the reset.
             g.key = QStringLiteral("birch");
             return g;
         }, 1, {}},
        {"an album more", [&] {
             ArtistGroup g = copyOf(shown);
             g.albums.append(album("d", {"Six"}));
             return g;
         }, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArtistPageModel model;
        model.setGroup(shown);
        // The spies are attached after the first group is set, so its signals are not counted.
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        const ArtistGroup next = c.next();
        model.setGroup(next);

        EXPECT_EQ(model.group(), next);
        EXPECT_EQ(model.rowCount(), next.albums.size());
        for (int row = 0; row < model.rowCount(); ++row)
            EXPECT_EQ(model.data(model.index(row), ArtistPageModel::KeyRole).toString(), next.albums[row].key);
        EXPECT_EQ(resets.count(), c.resets);
        QList<int> rows;
        for (const QList<QVariant>& args : inserted)
            rows << args[1].toInt();
        EXPECT_EQ(rows, c.replacedRows);
        EXPECT_EQ(removed.count(), c.replacedRows.size());
    }
}

namespace {

QList<ArtistSidebarSection> sidebarSections(const QStringList& letters, int artistsEach)
{
    QList<ArtistSidebarSection> sections;
    for (const QString& letter : letters) {
        ArtistSidebarSection section{letter, {}};
        for (int i = 0; i < artistsEach; ++i) {
            // Letter "E" with index 6 gives the name "E6" and the key "e6".
            const QString name = letter + QString::number(i);
            section.artists.append(ArtistGroup{name.toLower(), name, {}});
        }
        sections.append(section);
    }
    return sections;
}

QStringList sidebarTitles(const SidebarModel& model)
{
    QStringList keys;
    for (int row = 0; row < model.rowCount(); ++row)
        keys << model.data(model.index(row), SidebarModel::TitleRole).toString();
    return keys;
}

} // namespace

// A first library's sidebar comes in two turns (the first screen, then the rest), told to the
// list as insertions it can follow; later changes replace the rows at once.
TEST(SidebarModelTest, AnEmptySidebarIsFilledInTwoTurnsAndAChangeMeanwhileWins)
{
    SidebarModel model;
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

    model.setSections(sidebarSections({"A", "B", "C"}, 6)); // 3 headers + 18 artists
    // Read before the event loop runs, so only the first turn's rows are there.
    EXPECT_EQ(model.rowCount(), SidebarModel::kFirstRows);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.rowCount() == 21; }, 5000));
    EXPECT_EQ(inserted.count(), 2);
    EXPECT_EQ(reset.count(), 0);
    SidebarModel whole;
    whole.setSections(sidebarSections({"A", "B", "C"}, 6));
    ASSERT_TRUE(QTest::qWaitFor([&] { return whole.rowCount() == 21; }, 5000));
    EXPECT_EQ(sidebarTitles(model), sidebarTitles(whole));

    // A small first library comes at once.
    SidebarModel small;
    small.setSections(sidebarSections({"A"}, 3));
    // One header and three artists, with no wait in between.
    EXPECT_EQ(small.rowCount(), 4);

    // New sections before the rest came: the rest is told first, then the new rows replace all.
    SidebarModel racing;
    QSignalSpy racingReset(&racing, &QAbstractItemModel::modelReset);
    racing.setSections(sidebarSections({"A", "B", "C"}, 6));
    racing.setSections(sidebarSections({"D", "E"}, 7));
    EXPECT_EQ(racing.rowCount(), 16);
    // The first fill arrives by insertion, so the single reset belongs to the second call.
    EXPECT_EQ(racingReset.count(), 1);
    // Past the turn in which the first fill's rest was due.
    bool turnPassed = false;
    QTimer::singleShot(0, &racing, [&] { turnPassed = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return turnPassed; }, 5000));
    EXPECT_EQ(racing.rowCount(), 16) << "the first fill's rest came after the newer sections";
    // Two headers and 14 artists make 16 rows: D takes 0 to 7, the E header is 8 and e0 to e6 take
    // 9 to 15. Finding the last key there shows that the lookup follows the new rows.
    EXPECT_EQ(racing.rowOfKey(QStringLiteral("e6")), 15);
}
