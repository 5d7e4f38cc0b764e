#include "StoreTestSupport.h"

#include "library/store/LibraryDatabase.h"

#include <SQLiteCpp/Transaction.h>

using namespace vireo;
using namespace vireo::test;

TEST_F(StoreTest, EmptyDatabaseGivesEmptySnapshot)
{
    const LibrarySnapshot s = load();
    EXPECT_FALSE(s.selectedFolder);
    EXPECT_TRUE(s.tracks.isEmpty());
    EXPECT_FALSE(s.lastScanCompletedAt);
    EXPECT_FALSE(s.lastScanRootMTime);
}

TEST_F(StoreTest, SnapshotOrderFollowsStoredValues)
{
    // Stored rows without settings: tracks still load.
    exec("INSERT INTO tracks (path, title, folder, file_extension, artist, album, disc_number, track_number, file_size, "
         "duration_seconds, album_art_url, album_year, disc_total) VALUES "
         "('/m/5.mp3', 'big', '', 'MP3', 'b', 'x', NULL, 3000000000, 1, 2, NULL, NULL, NULL),"
         "('/m/4.mp3', 'none', '', 'MP3', 'b', 'x', NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
         "('/m/3.mp3', 'two', '', 'MP3', 'b', 'x', 1, 2, NULL, NULL, 'cache:k', 1999, 2),"
         "('/m/2.mp3', 'disc2', '', 'MP3', 'B', 'X', 2, 1, NULL, NULL, NULL, NULL, NULL),"
         "('/m/1.mp3', 'one', '', 'MP3', 'A', 'z', NULL, 9, NULL, NULL, NULL, NULL, NULL),"
         "('/m/6.mp3', 'b-title', '', 'MP3', 'b', 'x', 1, 2, NULL, NULL, NULL, NULL, NULL)");
    const LibrarySnapshot s = load();
    EXPECT_FALSE(s.selectedFolder);
    QStringList titles;
    for (const LocalTrack& t : s.tracks)
        titles << t.title;
    EXPECT_EQ(titles, QStringList({"one", "b-title", "two", "none", "big", "disc2"}));
    const LocalTrack& two = s.tracks[2];
    EXPECT_EQ(two.id(), "/m/3.mp3");
    EXPECT_EQ(two.albumYear, 1999);
    EXPECT_EQ(two.discTotal, 2);
    EXPECT_EQ(two.albumArtURL, QString("cache:k"));
    EXPECT_FALSE(two.fileSize);
    EXPECT_EQ(s.tracks[4].trackNumber, 3000000000LL);
    EXPECT_EQ(s.tracks[4].fileSize, 1);
}

TEST_F(StoreTest, TrackAndArtistNameOverridesApply)
{
    saveTracks({makeTrack("/m/a.mp3", "A", "Someone"), makeTrack("/m/b.mp3", "B", "Beatles"),
                makeTrack("/m/c.mp3", "C", "Beatles feat. Someone"), makeTrack("/m/d.mp3", "D", "Other"),
                makeTrack("/m/e.mp3", "E", "Other")});
    exec("INSERT INTO track_overrides (path, artist_override, album_override, title_override, track_number_override) VALUES "
         "('/m/a.mp3', 'The Beatles', NULL, NULL, NULL),"
         "('/m/d.mp3', NULL, NULL, 'New title', NULL),"
         "('/m/e.mp3', NULL, NULL, NULL, NULL)");
    exec("INSERT INTO artist_name_overrides (artist_key, artist_name_override) VALUES ('beatles', 'The Fab Four')");
    const LibrarySnapshot s = load();
    QHash<QString, LocalTrack> byPath;
    for (const LocalTrack& t : s.tracks)
        byPath.insert(t.url, t);
    EXPECT_EQ(byPath["/m/a.mp3"].artist, "The Fab Four");  // track override, then the artist-name row
    EXPECT_EQ(byPath["/m/b.mp3"].artist, "The Fab Four");
    EXPECT_EQ(byPath["/m/c.mp3"].artist, "The Fab Four");
    EXPECT_EQ(byPath["/m/d.mp3"].title, "New title");
    EXPECT_EQ(byPath["/m/d.mp3"].artist, "Other");
    EXPECT_EQ(byPath["/m/e.mp3"], makeTrack("/m/e.mp3", "E", "Other"));
}

TEST_F(StoreTest, AlbumOverridesMatchCandidateKeysInOrder)
{
    LocalTrack a = makeTrack("/m/a.mp3", "A", "The Beatles", "Abbey Road (Remastered)");
    a.albumArtURL = QStringLiteral("/art/a.jpg");
    a.albumYear = 1970;
    LocalTrack b = makeTrack("/m/b.mp3", "B", "Sigur R\u00f3s", "Takk [Deluxe]");
    LocalTrack c = makeTrack("/m/c.mp3", "C", "Zed", "Zulu");
    LocalTrack d = makeTrack("/m/d.mp3", "D", "Aaa", "Aaa Album");
    LocalTrack e = makeTrack("/m/e.mp3", "E", "Old Name", "Record");
    saveTracks({a, b, c, d, e});
    // The artist is renamed first; the album row then matches under the new name only.
    exec("INSERT INTO artist_name_overrides (artist_key, artist_name_override) VALUES ('old name', 'New Name')");
    exec("INSERT INTO album_overrides (artist_key, album_key, album_name_override, album_year_override, "
         "album_art_url_override) VALUES "
         // A|B wins over Fa|Fb even though its name and art are NULL.
         "('beatles', 'abbey road', NULL, 1969, NULL),"
         "('the beatles', 'abbey road', 'Wrong', 1900, '/wrong.jpg'),"
         // Only the folded names match here (the bracket group stays in Fb).
         "('sigur ros', 'takk [deluxe]', 'Takk...', NULL, NULL),"
         // Upper-case keys still match.
         "('ZED', 'ZULU', NULL, NULL, 'cache:zulu'),"
         // Renaming an album does not move it: order stays that of the stored values.
         "('aaa', 'aaa album', 'Zzz Last', NULL, NULL),"
         "('old name', 'record', 'Under The Old Name', 1800, NULL),"
         "('new name', 'record', 'Under The New Name', 1999, NULL)");
    const LibrarySnapshot s = load();
    ASSERT_EQ(s.tracks.size(), 5);
    EXPECT_EQ(s.tracks[0].url, "/m/d.mp3");
    EXPECT_EQ(s.tracks[0].album, "Zzz Last");
    QHash<QString, LocalTrack> byPath;
    for (const LocalTrack& t : s.tracks)
        byPath.insert(t.url, t);
    EXPECT_EQ(byPath["/m/a.mp3"].album, "Abbey Road (Remastered)");
    EXPECT_EQ(byPath["/m/a.mp3"].albumYear, 1969);
    EXPECT_EQ(byPath["/m/a.mp3"].albumArtURL, QString("/art/a.jpg"));
    EXPECT_EQ(byPath["/m/b.mp3"].album, "Takk...");
    EXPECT_EQ(byPath["/m/c.mp3"].albumArtURL, QString("cache:zulu"));
    EXPECT_EQ(byPath["/m/c.mp3"].album, "Zulu");
    EXPECT_EQ(byPath["/m/e.mp3"].artist, "New Name");
    EXPECT_EQ(byPath["/m/e.mp3"].album, "Under The New Name");
    EXPECT_EQ(byPath["/m/e.mp3"].albumYear, 1999);
}

TEST_F(StoreTest, SetTrackOverrideMergesTrimsAndDeletesEmptyRows)
{
    const auto row = [this] {
        return column("SELECT IFNULL(artist_override,'-') || ',' || IFNULL(album_override,'-') || ',' || "
                      "IFNULL(title_override,'-') || ',' || IFNULL(track_number_override,'-') FROM track_overrides "
                      "WHERE path = '/m/a.mp3'");
    };
    auto set = [this](TrackOverrideChange c) {
        c.path = QStringLiteral("/m/a.mp3");
        await(store->setTrackOverride(std::move(c)));
    };

    set({.title = QString("Title"), .trackNumberGiven = true, .trackNumber = 4});
    set({.artist = QString("  Padded Artist \n")});
    EXPECT_EQ(row(), QStringList({"Padded Artist,-,Title,4"}));
    set({.trackNumberGiven = false, .trackNumber = 9});  // flag off keeps the stored number
    EXPECT_EQ(row(), QStringList({"Padded Artist,-,Title,4"}));
    set({.trackNumberGiven = true});  // flag on, no number clears it
    EXPECT_EQ(row(), QStringList({"Padded Artist,-,Title,-"}));
    set({.title = QString("   ")});
    EXPECT_EQ(row(), QStringList({"Padded Artist,-,-,-"}));
    set({.artist = QString("")});  // nothing left: the row goes
    EXPECT_TRUE(row().isEmpty());
    set({});  // nothing given and no row: still nothing
    EXPECT_EQ(column("SELECT COUNT(*) FROM track_overrides"), QStringList({"0"}));
}

TEST_F(StoreTest, SetAlbumOverrideKeysByStoreVariantAndClears)
{
    await(store->setAlbumOverride({.artist = "The Beatles", .album = "Abbey Road (Deluxe Edition)",
                                            .albumName = QString(" Abbey Road "), .yearGiven = true, .year = 1969}));
    // The same album named differently writes the same row.
    await(store->setAlbumOverride({.artist = "Beatles", .album = "Abbey Road",
                                            .artURLGiven = true, .artURL = QString(" /art.jpg ")}));
    EXPECT_EQ(column("SELECT artist_key || '|' || album_key || '|' || album_name_override || '|' || "
                     "album_year_override || '|' || album_art_url_override FROM album_overrides"),
              QStringList({"beatles|abbey road|Abbey Road|1969|/art.jpg"}));

    // An album named only by an edition note has no store key: nothing is written.
    await(store->setAlbumOverride({.artist = "The Beatles", .album = "(Deluxe Edition)", .albumName = QString("X")}));
    EXPECT_EQ(column("SELECT COUNT(*) FROM album_overrides"), QStringList({"1"}));

    await(store->setAlbumOverride({.artist = "Beatles", .album = "Abbey Road", .albumName = QString(""),
                                            .yearGiven = true, .artURLGiven = true, .artURL = QString("  ")}));
    EXPECT_EQ(column("SELECT COUNT(*) FROM album_overrides"), QStringList({"0"}));
}

TEST_F(StoreTest, PerTrackAndArtistNameWrites)
{
    exec("INSERT INTO track_overrides (path, title_override, track_number_override) VALUES ('/m/a.mp3', 'T', 3)");
    await(store->setArtistOverrideForTracks({"/m/a.mp3", "/m/b.mp3"}, " New Artist "));
    await(store->setAlbumOverrideForTracks({"/m/c.mp3"}, "Album C"));
    await(store->setArtistOverrideForTracks({"/m/a.mp3"}, "   "));  // blank: no write at all
    EXPECT_EQ(column("SELECT path || ',' || IFNULL(artist_override,'-') || ',' || IFNULL(album_override,'-') || ',' || "
                     "IFNULL(title_override,'-') || ',' || IFNULL(track_number_override,'-') FROM track_overrides "
                     "ORDER BY path"),
              QStringList({"/m/a.mp3,New Artist,-,T,3", "/m/b.mp3,New Artist,-,-,-", "/m/c.mp3,-,Album C,-,-"}));

    await(store->setArtistNameOverride("The Beatles", " Fab Four "));
    await(store->setArtistNameOverride("Beatles", ""));  // empty name keeps the row
    await(store->setArtistNameOverride("  ", "Nobody"));  // empty key writes nothing
    EXPECT_EQ(column("SELECT artist_key || '=' || artist_name_override FROM artist_name_overrides"),
              QStringList({"beatles=Fab Four"}));
}

TEST_F(StoreTest, FailedPerTrackWriteRollsBackEveryPath)
{
    // A trigger makes the second path fail, as a full or busy database would.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON track_overrides WHEN NEW.path = '/m/bad.mp3' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_THROW(await(store->setArtistOverrideForTracks({"/m/a.mp3", "/m/bad.mp3"}, "X")), DatabaseError);
    EXPECT_EQ(column("SELECT COUNT(*) FROM track_overrides"), QStringList({"0"}));
}

TEST(StoreLibraryDatabase, OperationsJoinATransactionTheCallerHolds)
{
    const QString dir = makeTempDir("core");
    LibraryDatabase db(dir + "/Library.sqlite", dir);
    const auto count = [&] { return db.connection().execAndGet("SELECT COUNT(*) FROM track_overrides").getInt(); };
    {
        SQLite::Transaction outer(db.connection(), SQLite::TransactionBehavior::IMMEDIATE);
        db.setTrackOverride({.path = "/m/a.mp3", .title = QString("T")});
        db.setAlbumOverrideForTracks({"/m/b.mp3"}, "B");
        EXPECT_EQ(count(), 2);
        // The caller's rollback takes both writes back.
    }
    EXPECT_EQ(count(), 0);
    {
        SQLite::Transaction outer(db.connection(), SQLite::TransactionBehavior::IMMEDIATE);
        db.setTrackOverride({.path = "/m/a.mp3", .title = QString("T")});
        // A failing operation undoes only its own part.
        EXPECT_THROW(db.replaceScannedTracks(dir + "/missing", {}), VireoError);
        db.setAlbumOverrideForTracks({"/m/b.mp3"}, "B");
        outer.commit();
    }
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(db.loadLibrarySnapshot().tracks.size(), 0);
}

TEST(StoreLibraryDatabase, AnAlbumEditMendsRowsThatAnEarlierRenameLeftChained)
{
    // Rows as renames "First Light" -> "Edited Light" (1999) -> "First Light" left them before
    // an edit carried its values to the new name: the songs show "Edited Light" 1999.
    const QString dir = makeTempDir("core");
    const QString music = makeTempDir("music");
    LibraryDatabase db(dir + "/Library.sqlite", dir);
    db.replaceScannedTracks(music, {makeTrack("/m/1.mp3", "One", "Band", "First Light"),
                                    makeTrack("/m/2.mp3", "Two", "Band", "First Light")});
    db.connection().exec(
        "INSERT INTO track_overrides (path, album_override) VALUES ('/m/1.mp3', 'First Light'), ('/m/2.mp3', 'First Light');"
        "INSERT INTO album_overrides (artist_key, album_key, album_name_override, album_year_override) VALUES "
        "('band', 'first light', 'Edited Light', 1999), ('band', 'edited light', 'First Light', NULL);");
    const auto shown = [&] {
        QStringList out;
        for (const LocalTrack& t : db.loadLibrarySnapshot().tracks)
            out << t.album + QLatin1Char(' ') + (t.albumYear ? QString::number(*t.albumYear) : QStringLiteral("-"));
        return out;
    };
    ASSERT_EQ(shown(), QStringList({"Edited Light 1999", "Edited Light 1999"}));

    const QStringList paths{"/m/1.mp3", "/m/2.mp3"};
    const struct {
        const char* shownAs;
        std::optional<QString> name;
        std::optional<qint64> year;
        const char* expected;
    } edits[] = {
        {"Edited Light", std::nullopt, 2004, "Edited Light 2004"}, // a year alone reaches the songs
        {"Edited Light", QString("First Light"), std::nullopt, "First Light 2004"},
        {"First Light", QString("Edited Light"), 2010, "Edited Light 2010"},
        {"Edited Light", QString("First Light"), std::nullopt, "First Light 2010"},
    };
    for (const auto& e : edits) {
        AlbumOverrideChange change;
        change.artist = "band";
        change.album = QString::fromLatin1(e.shownAs);
        change.albumName = e.name;
        change.yearGiven = e.year.has_value();
        change.year = e.year;
        db.saveAlbumEdit(change, paths);
        EXPECT_EQ(shown(), QStringList({e.expected, e.expected})) << e.expected;
    }
}
