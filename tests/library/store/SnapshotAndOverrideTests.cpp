/*
 * Checks how saved edits change what a library snapshot shows while the scanned rows stay as
 * stored. The StoreTest cases go through the asynchronous store: rows are put in with exec or the
 * store's setters, then read back with load() or straight from the tables with column(). The
 * StoreLibraryDatabase cases call LibraryDatabase directly, so they can hold a transaction, run
 * chains of edits and reopen the file. A shown track is its stored row, changed first by its own
 * override, then by the artist-name row, then by the album row, and several tests depend on that
 * order.
 */
#include "StoreTestSupport.h"

#include "library/store/LibraryDatabase.h"
#include "library/store/NameKeys.h"

#include <SQLiteCpp/Transaction.h>

#include <QMap>

using namespace vireo;
using namespace vireo::test;

// A new file has neither tracks nor settings, and loading it is no error: the folder and both scan
// values come back unset, so callers must check before they use them.
TEST_F(StoreTest, EmptyDatabaseGivesEmptySnapshot)
{
    const LibrarySnapshot s = load();
    EXPECT_FALSE(s.selectedFolder);
    EXPECT_TRUE(s.tracks.isEmpty());
    EXPECT_FALSE(s.lastScanCompletedAt);
    EXPECT_FALSE(s.lastScanRootMTime);
}

// Tracks sort by stored artist, album, disc, track and title, with case ignored in the names. If
// case counted, 'B' would sort ahead of 'b' and disc2 would come second instead of last.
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
    // b-title and two share disc 1 and track 2, so the title decides between them. none and big
    // have no disc and land after those two but before disc 2. Within that pair the missing track
    // number sorts ahead of 3000000000, so a missing number is not simply put last.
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

// Two layers stack here. The stored artist Someone of /m/a.mp3 becomes The Beatles through its
// track row, that name reduces to the key beatles, and the artist-name row turns it into The Fab
// Four. With the layers swapped, the key of Someone would be looked up and The Beatles would stay.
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
    // The key leaves out both a leading The and the feat. part, so this track matches too and its
    // whole artist text is replaced, guest included.
    EXPECT_EQ(byPath["/m/c.mp3"].artist, "The Fab Four");
    EXPECT_EQ(byPath["/m/d.mp3"].title, "New title");
    EXPECT_EQ(byPath["/m/d.mp3"].artist, "Other");
    EXPECT_EQ(byPath["/m/e.mp3"], makeTrack("/m/e.mp3", "E", "Other"));
}

// An album row is looked for under several spellings of artist and album, the fully reduced keys
// before the merely folded ones. The first row found is used alone: its NULL fields fall back to
// the track's stored values, not to the next matching row.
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
    // The row beatles / abbey road wins and sets just the year, so 1970 becomes 1969 while name
    // and picture stay. Filling its gaps from the second matching row would give Wrong and
    // /wrong.jpg.
    EXPECT_EQ(byPath["/m/a.mp3"].album, "Abbey Road (Remastered)");
    EXPECT_EQ(byPath["/m/a.mp3"].albumYear, 1969);
    EXPECT_EQ(byPath["/m/a.mp3"].albumArtURL, QString("/art/a.jpg"));
    EXPECT_EQ(byPath["/m/b.mp3"].album, "Takk...");
    EXPECT_EQ(byPath["/m/c.mp3"].albumArtURL, QString("cache:zulu"));
    EXPECT_EQ(byPath["/m/c.mp3"].album, "Zulu");
    // The album lookup uses the artist as renamed, so the key is new name / record and the year
    // 1999. The row under old name, with 1800, is still in the table but has no effect.
    EXPECT_EQ(byPath["/m/e.mp3"].artist, "New Name");
    EXPECT_EQ(byPath["/m/e.mp3"].album, "Under The New Name");
    EXPECT_EQ(byPath["/m/e.mp3"].albumYear, 1999);
}

// A change touches just the fields it gives: an unset text leaves the column alone, a blank one
// clears it. A number cannot be blank, so trackNumberGiven tells "leave it" from "clear it". Once
// no column is set the row is deleted. The calls build on one another, so their order matters.
TEST_F(StoreTest, SetTrackOverrideMergesTrimsAndDeletesEmptyRows)
{
    // In SQLite || gives NULL if either side is NULL, hence '-' for unset columns. A row with
    // nothing set would read '-,-,-,-' while a missing row gives an empty list, so the checks can
    // tell an emptied row from a deleted one.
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

// Artist and album are reduced to keys before the write, so The Beatles / Abbey Road (Deluxe
// Edition) and Beatles / Abbey Road address one row, and the second call has to merge into it.
TEST_F(StoreTest, SetAlbumOverrideKeysByStoreVariantAndClears)
{
    await(store->setAlbumOverride({.artist = "The Beatles", .album = "Abbey Road (Deluxe Edition)",
                                            .albumName = QString(" Abbey Road "), .yearGiven = true, .year = 1969}));
    // The same album named differently writes the same row.
    await(store->setAlbumOverride({.artist = "Beatles", .album = "Abbey Road",
                                            .artURLGiven = true, .artURL = QString(" /art.jpg ")}));
    // The joined text would be NULL if one of the three override columns were, so this match shows
    // that the second call kept the first call's name and year. Name and picture are stored
    // trimmed.
    EXPECT_EQ(column("SELECT artist_key || '|' || album_key || '|' || album_name_override || '|' || "
                     "album_year_override || '|' || album_art_url_override FROM album_overrides"),
              QStringList({"beatles|abbey road|Abbey Road|1969|/art.jpg"}));

    // An album named only by an edition note has no store key: nothing is written.
    await(store->setAlbumOverride({.artist = "The Beatles", .album = "(Deluxe Edition)", .albumName = QString("X")}));
    EXPECT_EQ(column("SELECT COUNT(*) FROM album_overrides"), QStringList({"1"}));

    // Clears the three fields in one call: a blank name, yearGiven without a year, and artURLGiven
    // with a blank reference. With nothing left to override, the row goes.
    await(store->setAlbumOverride({.artist = "Beatles", .album = "Abbey Road", .albumName = QString(""),
                                            .yearGiven = true, .artURLGiven = true, .artURL = QString("  ")}));
    EXPECT_EQ(column("SELECT COUNT(*) FROM album_overrides"), QStringList({"0"}));
}

// These setters write one field for a list of paths. They add a row where there is none and keep
// the other columns of an existing one, here T and 3. A blank artist is ignored, whereas in
// setTrackOverride it clears the field.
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

    // Both spellings reduce to beatles, so the second call addresses the row the first one wrote,
    // and Fab Four has to survive its empty name.
    await(store->setArtistNameOverride("The Beatles", " Fab Four "));
    await(store->setArtistNameOverride("Beatles", ""));  // empty name keeps the row
    await(store->setArtistNameOverride("  ", "Nobody"));  // empty key writes nothing
    EXPECT_EQ(column("SELECT artist_key || '=' || artist_name_override FROM artist_name_overrides"),
              QStringList({"beatles=Fab Four"}));
}

// The paths are written as one unit. /m/a.mp3 comes first and would succeed alone, so a count of 0
// shows that its row was taken back when the second path failed.
TEST_F(StoreTest, FailedPerTrackWriteRollsBackEveryPath)
{
    // A trigger makes the second path fail, as a full or busy database would.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON track_overrides WHEN NEW.path = '/m/bad.mp3' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_THROW(await(store->setArtistOverrideForTracks({"/m/a.mp3", "/m/bad.mp3"}, "X")), DatabaseError);
    EXPECT_EQ(column("SELECT COUNT(*) FROM track_overrides"), QStringList({"0"}));
}

// SQLite refuses a BEGIN inside an open transaction, so an operation has to notice that its caller
// holds one and take part in it. LibraryDatabase is used directly because the outer transaction
// must be on the connection the operations write through.
TEST(StoreLibraryDatabase, OperationsJoinATransactionTheCallerHolds)
{
    const QString dir = makeTempDir("core");
    LibraryDatabase db(dir + "/Library.sqlite", dir);
    const auto count = [&] { return db.connection().execAndGet("SELECT COUNT(*) FROM track_overrides").getInt(); };
    {
        // No commit() follows in this block, and SQLite::Transaction rolls back in its destructor,
        // so leaving the scope undoes both writes although the calls themselves succeeded.
        SQLite::Transaction outer(db.connection(), SQLite::TransactionBehavior::IMMEDIATE);
        db.setTrackOverride({.path = "/m/a.mp3", .title = QString("T")});
        db.setAlbumOverrideForTracks({"/m/b.mp3"}, "B");
        EXPECT_EQ(count(), 2);
        // The caller's rollback takes both writes back.
    }
    EXPECT_EQ(count(), 0);
    {
        SQLite::Transaction outer(db.connection(), SQLite::TransactionBehavior::IMMEDIATE);
        // Written before the failing call and must outlive it. The count of 2 after commit() is
        // this row plus the one added after the error, so the caller's transaction stayed open and
        // usable throughout.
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
    // The track overrides say First Light, and the row for first light turns that into Edited
    // Light with 1999. The lookup stops there: following the row for edited light too would lead
    // back to First Light.
    ASSERT_EQ(shown(), QStringList({"Edited Light 1999", "Edited Light 1999"}));

    const QStringList paths{"/m/1.mp3", "/m/2.mp3"};
    // The edits run in turn on one database, so shownAs repeats the name the previous edit ended
    // with. An unset year is one the edit does not mention, and it has to travel with the rename:
    // 2004, set on Edited Light, still shows under First Light.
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

namespace {

// One album edit as the album editor makes it: the album as shown, then what the user changed.
struct AlbumEditStep {
    // The fields select one of three kinds of step: an album makes it an album edit, a song
    // without an album a track edit, and an empty S{} a rescan that adds Morning Light. A step can
    // set a year but cannot clear one.
    const char* album = nullptr;      // the album's name as shown; nullptr: the later album is scanned
    const char* name = nullptr;       // new name
    std::optional<int> year;          // new year
    const char* art = nullptr;        // new artwork reference; "" clears
    const char* song = nullptr;       // with album nullptr: the track editor gives this song the name
};

struct AlbumEditCase {
    const char* label;
    QList<AlbumEditStep> steps;
    QStringList albums; // the artist's albums afterwards: name, songs, year, artwork
};

// Builds the scan result: Band has Record (2 songs), Record Extras (1) and First Light (2), all
// without a year. The picture reference differs per album, so the output shows whose picture a
// song has. The flag adds a scanned Morning Light with its own year, 2012, a name some cases give
// to First Light beforehand.
QList<LocalTrack> bandLibrary(bool withMorningLight)
{
    auto song = [](const char* path, const char* album, const char* art, std::optional<qint64> year = std::nullopt) {
        LocalTrack t = makeTrack(QString::fromLatin1(path), QString::fromLatin1(path).section('/', -1), "Band",
                                 QString::fromLatin1(album));
        t.albumArtURL = QString::fromLatin1(art);
        t.albumYear = year;
        return t;
    };
    QList<LocalTrack> tracks{song("/m/r1.mp3", "Record", "cache:record"), song("/m/r2.mp3", "Record", "cache:record"),
                             song("/m/x1.mp3", "Record Extras", "cache:extras"),
                             song("/m/f1.mp3", "First Light", "cache:first"),
                             song("/m/f2.mp3", "First Light", "cache:first"),
                             makeTrack("/m/o1.mp3", "o1", "Other", "Set")};
    if (withMorningLight)
        tracks.append(song("/m/m1.mp3", "Morning Light", "cache:morning", 2012));
    return tracks;
}

// "Name: songs, year, artwork" for each album of Band, as the browser would group them.
QStringList bandAlbums(const QList<LocalTrack>& tracks)
{
    QMap<QString, QList<LocalTrack>> albums;
    for (const LocalTrack& t : tracks)
        if (t.artist == "Band")
            albums[t.album].append(t);
    QStringList out;
    for (auto it = albums.cbegin(); it != albums.cend(); ++it) {
        std::optional<qint64> year;
        QStringList art;
        for (const LocalTrack& t : it.value()) {
            // The latest year of the songs stands for the album, so a single song keeping a later
            // year changes the result: 1990 after taking in the 2012 song means that 2012 no
            // longer shows.
            if (t.albumYear && (!year || *t.albumYear > *year))
                year = t.albumYear;
            if (!art.contains(t.albumArtURL.value_or("-")))
                art << t.albumArtURL.value_or("-");
        }
        out << QStringLiteral("%1: %2, %3, %4")
                   .arg(it.key())
                   .arg(it.value().size())
                   .arg(year ? QString::number(*year) : QStringLiteral("-"), art.join('+'));
    }
    return out;
}

} // namespace

// A rename has to take the album's saved values along and leave nothing behind that another album
// of the old name would pick up. If the new name already belongs to an album, the songs join it
// and its saved values apply to them.
TEST(StoreLibraryDatabase, AlbumRenamesNeverTakeAnotherAlbumsValuesOrSongs)
{
    using S = AlbumEditStep;
    // Two examples. Record Extras, saved as 2003, is renamed to Record, saved as 2005: the merged
    // album shows 2005, since the album joined decides unless the edit itself gives a value, as it
    // does with 2010. First Light becomes Morning Light with 1990 and goes back; a Morning Light
    // scanned afterwards must show its own 2012 and cache:morning, not the 1990 saved under that
    // name.
    const AlbumEditCase cases[] = {
        {"merged into an album with its own year and picture",
         {S{"Record", nullptr, 2005, "/p/record.png"}, S{"Record Extras", "Record"}},
         {"First Light: 2, -, cache:first", "Record: 3, 2005, /p/record.png"}},
        {"merged with a saved year of its own",
         {S{"Record", nullptr, 2005, "/p/record.png"}, S{"Record Extras", nullptr, 2003, "/p/extras.png"},
          S{"Record Extras", "Record"}},
         {"First Light: 2, -, cache:first", "Record: 3, 2005, /p/record.png"}},
        {"merged, the edit setting a year and a picture",
         {S{"Record", nullptr, 2005, "/p/record.png"}, S{"Record Extras", "Record", 2010, "/p/extras.png"}},
         {"First Light: 2, -, cache:first", "Record: 3, 2010, /p/extras.png"}},
        {"merged into an album without saved values",
         {S{"Record Extras", nullptr, 2003}, S{"Record Extras", "Record"}},
         {"First Light: 2, -, cache:first", "Record: 3, -, cache:record+cache:extras"}},
        {"First Light -> Morning Light -> First Light, then a real Morning Light",
         {S{"First Light", "Morning Light", 1990}, S{"Morning Light", "First Light"}, S{}},
         {"First Light: 2, 1990, cache:first", "Morning Light: 1, 2012, cache:morning", "Record: 2, -, cache:record",
          "Record Extras: 1, -, cache:extras"}},
        {"a picture given on the way, then a real Morning Light",
         {S{"First Light", "Morning Light", 1990}, S{"Morning Light", nullptr, std::nullopt, "/p/light.png"},
          S{"Morning Light", "First Light"}, S{}},
         {"First Light: 2, 1990, /p/light.png", "Morning Light: 1, 2012, cache:morning", "Record: 2, -, cache:record",
          "Record Extras: 1, -, cache:extras"}},
        {"First Light -> Morning Light -> Dawn, then a real Morning Light",
         {S{"First Light", "Morning Light", 1990}, S{"Morning Light", "Dawn"}, S{}},
         {"Dawn: 2, 1990, cache:first", "Morning Light: 1, 2012, cache:morning", "Record: 2, -, cache:record",
          "Record Extras: 1, -, cache:extras"}},
        {"a real Morning Light scanned before the way back",
         {S{"First Light", "Morning Light", 1990}, S{}, S{"Morning Light", "First Light"}},
         {"First Light: 3, 1990, cache:first+cache:morning", "Record: 2, -, cache:record",
          "Record Extras: 1, -, cache:extras"}},
        {"a song moved out by the track editor, then renamed: its first album stays",
         {S{"First Light", nullptr, 1990}, S{nullptr, "Single", std::nullopt, nullptr, "/m/f2.mp3"},
          S{"Single", "B-Sides"}},
         {"B-Sides: 1, -, cache:first", "First Light: 1, 1990, cache:first", "Record: 2, -, cache:record",
          "Record Extras: 1, -, cache:extras"}},
        {"a second picture replaces the first",
         {S{"First Light", nullptr, std::nullopt, "/p/a.png"}, S{"First Light", nullptr, std::nullopt, "/p/b.png"}},
         {"First Light: 2, -, /p/b.png", "Record: 2, -, cache:record", "Record Extras: 1, -, cache:extras"}},
        {"a picture cleared after a rename",
         {S{"First Light", "Dawn", std::nullopt, "/p/a.png"}, S{"Dawn", nullptr, std::nullopt, ""}},
         {"Dawn: 2, -, cache:first", "Record: 2, -, cache:record", "Record Extras: 1, -, cache:extras"}},
        {"a picture another album still shows stays",
         {S{"First Light", nullptr, std::nullopt, "/p/a.png"}, S{"Record", nullptr, std::nullopt, "/p/a.png"},
          S{"First Light", nullptr, std::nullopt, "/p/b.png"}},
         {"First Light: 2, -, /p/b.png", "Record: 2, -, /p/a.png", "Record Extras: 1, -, cache:extras"}},
    };
    for (const AlbumEditCase& c : cases) {
        SCOPED_TRACE(c.label);
        const QString dir = makeTempDir("core");
        const QString music = makeTempDir("music");
        {
            // The inner scope closes this database before the file is opened again, so the second
            // comparison reads what really reached the disk.
            LibraryDatabase db(dir + "/Library.sqlite", dir);
            db.replaceScannedTracks(music, bandLibrary(false));
            for (const AlbumEditStep& step : c.steps) {
                // A rescan step has no album either, so the song must be tested first; in the
                // other order a track edit would run as a rescan.
                if (!step.album && step.song) {
                    db.setTrackOverride({.path = QString::fromLatin1(step.song), .album = QString::fromLatin1(step.name)});
                    continue;
                }
                if (!step.album) {
                    db.replaceScannedTracks(music, bandLibrary(true));
                    continue;
                }
                // The album's songs, as the editor finds them by the shown names.
                QStringList paths;
                // Read anew for each step, because the one before may have changed which songs
                // show this name. A scanned Morning Light is matched together with songs that were
                // merely renamed to it, and is then edited with them.
                for (const LocalTrack& t : db.loadLibrarySnapshot().tracks)
                    if (t.artist == "Band" && t.album == QLatin1String(step.album))
                        paths << t.url;
                ASSERT_FALSE(paths.isEmpty()) << step.album;
                AlbumOverrideChange change;
                change.artist = "band";
                change.album = QString::fromLatin1(step.album);
                if (step.name)
                    change.albumName = QString::fromLatin1(step.name);
                change.yearGiven = step.year.has_value();
                change.year = step.year;
                // A null pointer leaves the picture alone, while "" counts as given and clears it,
                // which brings back the scanned cache:first.
                change.artURLGiven = step.art != nullptr;
                if (step.art)
                    change.artURL = QString::fromLatin1(step.art);
                db.saveAlbumEdit(change, paths);
            }
            EXPECT_EQ(bandAlbums(db.loadLibrarySnapshot().tracks), c.albums);
        }
        LibraryDatabase reopened(dir + "/Library.sqlite", dir);
        EXPECT_EQ(bandAlbums(reopened.loadLibrarySnapshot().tracks), c.albums) << "reopened";
        for (const LocalTrack& t : reopened.loadLibrarySnapshot().tracks) {
            if (t.artist != "Band")
                EXPECT_EQ(t.album, "Set"); // the other artist's album is untouched
        }
    }
}

// Renames as the editors make them, each from the name shown: any chain ends at the last name,
// and a rename back shows the original again, also for files of the artist found later.
TEST(StoreLibraryDatabase, RenameChainsEndAtTheLastNameForArtistsAndAlbums)
{
    // The case-only chain matters because Elm, ELM and elm reduce to one key: a rename that took
    // an equal key to mean nothing has changed would leave the old spelling on screen.
    const struct {
        const char* what;
        bool artist;                 // artist renames, else album renames
        std::vector<const char*> names; // each rename in turn, from the name shown
    } cases[] = {
        {"artist and back", true, {"Elm Tree", "Elm"}},
        {"artist three steps", true, {"Elm Tree", "Oak", "Ash"}},
        {"artist three steps and back", true, {"Elm Tree", "Oak", "Elm"}},
        {"artist in case only", true, {"ELM", "Elm Tree", "elm"}},
        {"album and back", false, {"Leaves Two", "Leaves"}},
        {"album three steps", false, {"Leaves Two", "Bark", "Roots"}},
        {"album three steps and back", false, {"Leaves Two", "Bark", "Leaves"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString dir = makeTempDir("renames");
        const QString music = makeTempDir("music");
        LibraryDatabase db(dir + "/Library.sqlite", dir);
        db.replaceScannedTracks(music, {makeTrack("/m/1.mp3", "One", "Elm", "Leaves"),
                                        makeTrack("/m/2.mp3", "Two", "Elm", "Leaves"),
                                        makeTrack("/m/3.mp3", "Three", "Birch", "Leaves")});
        // Just Elm's songs. Birch also has an album called Leaves, so a rename that went by the
        // album name alone would show up in /m/3.mp3.
        const QStringList paths{"/m/1.mp3", "/m/2.mp3"};
        auto shownOf = [&](const QString& path) {
            for (const LocalTrack& t : db.loadLibrarySnapshot().tracks) {
                if (t.url == path)
                    return c.artist ? t.artist : t.album;
            }
            return QString();
        };
        for (const char* name : c.names) {
            // Read before the edit, since a rename is addressed by the name now shown: in the
            // chain Elm Tree, Oak, Ash the last one arrives under the key of Oak, though the
            // stored rows say Elm.
            const QString shown = shownOf("/m/1.mp3");
            if (c.artist) {
                db.renameArtist(normalizedArtistKey(shown), QString::fromUtf8(name), paths);
            } else {
                AlbumOverrideChange change;
                change.artist = normalizedArtistKey(QStringLiteral("Elm"));
                change.album = shown;
                change.albumName = QString::fromUtf8(name);
                db.saveAlbumEdit(change, paths);
            }
            EXPECT_EQ(shownOf("/m/1.mp3"), QString::fromUtf8(name));
            EXPECT_EQ(shownOf("/m/2.mp3"), QString::fromUtf8(name));
        }
        // Another artist's songs and the rows stay as they were.
        EXPECT_EQ(shownOf("/m/3.mp3"), c.artist ? QStringLiteral("Birch") : QStringLiteral("Leaves"));
        // loadTrackRows gives the rows without overrides applied. They must still hold the scanned
        // artist, as renames are kept beside the rows and not written into them.
        for (const LocalTrack& row : db.loadTrackRows())
            EXPECT_TRUE(row.artist == "Elm" || row.artist == "Birch") << row.artist.toStdString();
        if (c.artist) {
            // A file of the artist found later shows the last name too.
            LibraryDatabase::TrackRowChanges more;
            // This path was in none of the renames, so its name has to come from what was saved
            // for the artist as a whole. In the case-only chain, a file scanned as Elm must show
            // as elm.
            more.added = {makeTrack("/m/4.mp3", "Four", "Elm", "Leaves")};
            db.writeTrackRows(more);
            EXPECT_EQ(shownOf("/m/4.mp3"), QString::fromUtf8(c.names.back()));
        }
    }
}
