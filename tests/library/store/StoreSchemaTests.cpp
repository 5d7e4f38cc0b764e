/*
 * Checks the database file itself: the schema a new file gets, how older files are brought up to
 * date, how opening fails, and how several connections share one file. Older files are made by
 * running just the first migrations on a plain SQLite connection and adding rows by hand; that
 * connection is closed, the store opens the file and applies the rest. The sharing tests start
 * work on two stores or connections at once, so there the order of starting and awaiting is part
 * of what is tested.
 */
#include "StoreTestSupport.h"

#include "library/store/LibraryDatabase.h"
#include "library/store/LibraryMigrations.h"
#include "platform/AppPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <SQLiteCpp/Transaction.h>

#include <thread>

using namespace vireo;
using namespace vireo::test;

namespace {

// "name type notnull default pk" per column.
QStringList describeTable(SQLite::Database& db, const char* table)
{
    SQLite::Statement q(db, QStringLiteral("PRAGMA table_info(%1)").arg(QLatin1String(table)).toStdString());
    QStringList out;
    while (q.executeStep()) {
        // NULL here means that no default was declared. Otherwise it is the default as SQL text,
        // which is why 'Unknown Artist' is expected with its quotes.
        const SQLite::Column dflt = q.getColumn("dflt_value");
        out << QStringLiteral("%1 %2 %3 %4 %5")
                   .arg(QString::fromUtf8(q.getColumn("name").getText()), QString::fromUtf8(q.getColumn("type").getText()))
                   .arg(q.getColumn("notnull").getInt())
                   .arg(dflt.isNull() ? QStringLiteral("-") : QString::fromUtf8(dflt.getText()))
                   .arg(q.getColumn("pk").getInt());
    }
    return out;
}

QStringList indexColumns(SQLite::Database& db, const char* index)
{
    SQLite::Statement q(db, QStringLiteral("PRAGMA index_info(%1)").arg(QLatin1String(index)).toStdString());
    QStringList out;
    while (q.executeStep())
        out << QString::fromUtf8(q.getColumn("name").getText());
    return out;
}

// Gives one text to compare before and after: the CREATE statements sorted by name, then the
// migration identifiers in the order they were recorded. Of the rows, just those of
// schema_migrations are included, so changes to tracks or settings do not show here.
QString dumpSchemaAndRows(const QString& path)
{
    SQLite::Database db(path.toStdString(), SQLite::OPEN_READONLY);
    QString dump;
    SQLite::Statement q(db, "SELECT type, name, IFNULL(sql, '') FROM sqlite_master ORDER BY name");
    while (q.executeStep())
        dump += QString::fromUtf8(q.getColumn(2).getText()) + QLatin1Char('\n');
    SQLite::Statement m(db, "SELECT rowid, identifier FROM schema_migrations ORDER BY rowid");
    while (m.executeStep())
        dump += QString::fromUtf8(m.getColumn(1).getText()) + QLatin1Char('\n');
    return dump;
}

// The order counts, not just the set: tests take the first two or the first eight by position, and
// files already in use have recorded these identifiers. A new migration therefore goes at the end,
// and a renamed one would run again on a file that recorded its old name.
const QStringList kMigrationIds = {
    "createLibraryTables",      "addScanMetadataSettings", "addTrackMetadataColumns",
    "addAlbumYearColumn",       "addDurationSecondsColumn", "addDiscMetadataColumns",
    "addUserMetadataOverrideTables", "addArtistNameOverridesTable", "addPendingLookupsTable",
    "addPendingTagReadsTable", "addFileStampsTable", "addLibraryContentTable", "addFileReadsTable", "rereadRowsHoldingEdits",
};

} // namespace

TEST_F(StoreTest, FreshFileHasExactSchemaAndEveryMigrationInOrder)
{
    EXPECT_EQ(store->databasePath(), dataHome + "/Vireo/Library.sqlite");
    EXPECT_TRUE(QFileInfo(dataHome + "/Vireo/MetadataBackups").isDir());
    EXPECT_EQ(store->backupDirectory(), dataHome + "/Vireo/MetadataBackups");

    SQLite::Database db = raw();
    EXPECT_EQ(describeTable(db, "schema_migrations"), QStringList({"identifier TEXT 1 - 1"}));
    EXPECT_EQ(describeTable(db, "settings"), QStringList({"key TEXT 0 - 1", "value TEXT 1 - 0"}));
    // artist and album are NOT NULL with a default because they are added to tables that may
    // already hold rows, and SQLite accepts such a column in ALTER TABLE only with a default that
    // is not NULL.
    EXPECT_EQ(describeTable(db, "tracks"),
              QStringList({"path TEXT 0 - 1", "title TEXT 1 - 0", "folder TEXT 1 - 0", "file_extension TEXT 1 - 0",
                           "file_size INTEGER 0 - 0", "artist TEXT 1 'Unknown Artist' 0",
                           "album TEXT 1 'Unknown Album' 0", "track_number INTEGER 0 - 0",
                           "disc_number INTEGER 0 - 0", "disc_total INTEGER 0 - 0", "album_year INTEGER 0 - 0",
                           "album_art_url TEXT 0 - 0", "duration_seconds INTEGER 0 - 0"}));
    EXPECT_EQ(describeTable(db, "track_overrides"),
              QStringList({"path TEXT 0 - 1", "artist_override TEXT 0 - 0", "album_override TEXT 0 - 0",
                           "title_override TEXT 0 - 0", "track_number_override INTEGER 0 - 0"}));
    EXPECT_EQ(describeTable(db, "album_overrides"),
              QStringList({"artist_key TEXT 1 - 1", "album_key TEXT 1 - 2", "album_name_override TEXT 0 - 0",
                           "album_year_override INTEGER 0 - 0", "album_art_url_override TEXT 0 - 0"}));
    EXPECT_EQ(describeTable(db, "artist_name_overrides"),
              QStringList({"artist_key TEXT 0 - 1", "artist_name_override TEXT 1 - 0"}));
    // The same thirteen columns as tracks, but artist and album have no default here, so an insert
    // that leaves them out fails instead of storing a placeholder.
    EXPECT_EQ(describeTable(db, "pending_lookups"),
              QStringList({"path TEXT 0 - 1", "title TEXT 1 - 0", "folder TEXT 1 - 0", "file_extension TEXT 1 - 0",
                           "file_size INTEGER 0 - 0", "artist TEXT 1 - 0", "album TEXT 1 - 0",
                           "track_number INTEGER 0 - 0", "disc_number INTEGER 0 - 0", "disc_total INTEGER 0 - 0",
                           "album_year INTEGER 0 - 0", "album_art_url TEXT 0 - 0", "duration_seconds INTEGER 0 - 0"}));
    EXPECT_EQ(describeTable(db, "pending_tag_reads"), QStringList({"path TEXT 0 - 1"}));
    // Two separate stamps per path, each a size and a time. The columns are nullable so that one
    // stamp can be recorded while the other is still unknown.
    EXPECT_EQ(describeTable(db, "file_stamps"),
              QStringList({"path TEXT 0 - 1", "size INTEGER 0 - 0", "modified_ns INTEGER 0 - 0",
                           "coverless_size INTEGER 0 - 0", "coverless_modified_ns INTEGER 0 - 0"}));
    EXPECT_EQ(describeTable(db, "library_content"), QStringList({"id INTEGER 0 - 1", "changed_at INTEGER 1 - 0"}));

    EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              QStringList({"album_overrides", "artist_name_overrides", "file_reads", "file_stamps", "library_content",
                           "pending_lookups", "pending_tag_reads", "schema_migrations", "settings",
                           "track_overrides", "tracks"}));
    // SQLite makes indexes of its own for the text primary keys, and those have NULL in the sql
    // column. The filter leaves just the indexes that a migration created.
    EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
              QStringList({"tracks_artist_album_disc_track_index", "tracks_artist_album_track_index",
                           "tracks_title_index"}));
    // Both artist indexes cover the same five columns, in the same order, although the name of one
    // does not mention the disc. The order is checked too, as it decides which sorts an index can
    // serve.
    const QStringList fiveColumns = {"artist", "album", "disc_number", "track_number", "title"};
    EXPECT_EQ(indexColumns(db, "tracks_title_index"), QStringList({"title"}));
    EXPECT_EQ(indexColumns(db, "tracks_artist_album_track_index"), fiveColumns);
    EXPECT_EQ(indexColumns(db, "tracks_artist_album_disc_track_index"), fiveColumns);
    EXPECT_EQ(column("SELECT COUNT(*) FROM sqlite_master WHERE sql LIKE '%UNIQUE%' OR sql LIKE '%WITHOUT ROWID%' "
                     "OR sql LIKE '%AUTOINCREMENT%'"),
              QStringList({"0"}));

    EXPECT_EQ(column("SELECT identifier FROM schema_migrations ORDER BY rowid"), kMigrationIds);
}

// Opening an up-to-date file must find nothing to do. The first store stays open meanwhile, and
// the track count shows that the rows survived, which the dump alone would not.
TEST_F(StoreTest, SecondOpenChangesNothing)
{
    saveTracks({makeTrack("/m/a.mp3", "A")});
    const QString path = store->databasePath();
    const QString before = dumpSchemaAndRows(path);
    auto second = await(LocalLibraryStore::open(path));
    EXPECT_EQ(dumpSchemaAndRows(path), before);
    EXPECT_EQ(await(second->loadLibrarySnapshot()).tracks.size(), 1);
}

TEST(StoreMigrations, OldFileGetsPlaceholdersAndKeepsExistingColumns)
{
    const QString home = freshDataHome();
    const QString path = home + "/old/Library.sqlite";
    QDir().mkpath(home + "/old");
    {
        SQLite::Database db(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        const DatabaseMigrator full = makeLibraryMigrator();
        // The migrations come from the real migrator, so the old file is built by the same code
        // that built it for users. firstTwo is a copy of first with one more; as the first is
        // already recorded, just the second runs.
        DatabaseMigrator first;
        first.registerMigration(full.migrations()[0].identifier, full.migrations()[0].apply);
        first.migrate(db);
        // Put in so that the second migration has a checkpoint row to remove, hence the count of 0
        // after it. The same row is added again below to show that a recorded migration does not
        // run a second time.
        db.exec("INSERT INTO settings (key, value) VALUES ('scanCheckpointPath', '/m/a.mp3')");
        DatabaseMigrator firstTwo = first;
        firstTwo.registerMigration(full.migrations()[1].identifier, full.migrations()[1].apply);
        firstTwo.migrate(db);  // runs only the second one
        EXPECT_EQ(DatabaseMigrator::appliedIdentifiers(db), kMigrationIds.mid(0, 2));
        EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM settings").getInt(), 0);
        db.exec("INSERT INTO settings (key, value) VALUES ('scanCheckpointPath', '/m/a.mp3')");
        // An early build already had album_year; migration 3 must keep it and add the rest.
        db.exec("ALTER TABLE tracks ADD COLUMN album_year INTEGER");
        db.exec("INSERT INTO tracks (path, title, folder, file_extension, file_size, album_year) "
                "VALUES ('/m/a.mp3', 'A', '', 'MP3', 10, 1999), ('/m/b.mp3', 'B', 'x', 'FLAC', NULL, NULL)");
        db.exec("INSERT INTO settings (key, value) VALUES ('selectedFolder', '/m')");
    }

    auto store = await(LocalLibraryStore::open(path));
    SQLite::Database db(path.toStdString(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT path, artist, album, album_year FROM tracks ORDER BY path");
    QStringList rows;
    while (q.executeStep())
        rows << QStringLiteral("%1 %2 %3 %4")
                    .arg(QString::fromUtf8(q.getColumn(0).getText()), QString::fromUtf8(q.getColumn(1).getText()),
                         QString::fromUtf8(q.getColumn(2).getText()),
                         q.getColumn(3).isNull() ? QStringLiteral("NULL") : QString::number(q.getColumn(3).getInt64()));
    EXPECT_EQ(rows, QStringList({"/m/a.mp3 Unknown Artist Unknown Album 1999", "/m/b.mp3 Unknown Artist Unknown Album NULL"}));
    // Already recorded, so migration 2 does not run again: a later checkpoint row stays.
    SQLite::Statement checkpoint(db, "SELECT COUNT(*) FROM settings WHERE key = 'scanCheckpointPath'");
    ASSERT_TRUE(checkpoint.executeStep());
    EXPECT_EQ(checkpoint.getColumn(0).getInt(), 1);
    EXPECT_EQ(DatabaseMigrator::appliedIdentifiers(db), kMigrationIds);
    // SQLite rejects ADD COLUMN for a name that exists, so the migration has to look before it
    // adds. The column is there once, and the 1999 checked above shows that it was not rebuilt
    // empty.
    EXPECT_EQ(tableColumns(db, "tracks").filter("album_year").size(), 1);

    const LibrarySnapshot snapshot = await(store->loadLibrarySnapshot());
    ASSERT_EQ(snapshot.tracks.size(), 2);
    EXPECT_EQ(snapshot.tracks[0].artist, "Unknown Artist");
    EXPECT_EQ(snapshot.tracks[0].albumYear, 1999);
    EXPECT_EQ(snapshot.selectedFolder, QString("/m"));
}

// A file made before the pending look-ups were kept opens with its rows as they were; it only
// gains the empty table. What the look-ups owe keeps every field and the order it was given in.
TEST(StoreMigrations, AFileFromBeforePendingLookupsOpensUnchanged)
{
    const QString home = freshDataHome();
    const QString path = home + "/old/Library.sqlite";
    QDir().mkpath(home + "/old");
    // Opens a connection of its own for each query and closes it on return, so it reads what is in
    // the file and leaves no lock behind for the store that opens it next.
    auto rows = [&](const char* sql) {
        SQLite::Database db(path.toStdString(), SQLite::OPEN_READONLY);
        SQLite::Statement q(db, sql);
        QStringList out;
        while (q.executeStep()) {
            QStringList fields;
            for (int i = 0; i < q.getColumnCount(); ++i)
                fields << (q.getColumn(i).isNull() ? QStringLiteral("NULL") : QString::fromUtf8(q.getColumn(i).getText()));
            out << fields.join(QLatin1Char('|'));
        }
        return out;
    };
    {
        SQLite::Database db(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        const DatabaseMigrator full = makeLibraryMigrator();
        DatabaseMigrator eight;
        for (int i = 0; i < 8; ++i)
            eight.registerMigration(full.migrations()[i].identifier, full.migrations()[i].apply);
        eight.migrate(db);
        db.exec("INSERT INTO tracks (path, title, folder, file_extension, artist, album, album_year) "
                "VALUES ('/m/a.mp3', 'A', '', 'MP3', 'Band', 'Record', 1999)");
        db.exec("INSERT INTO settings (key, value) VALUES ('selectedFolder', '/m')");
        db.exec("INSERT INTO track_overrides (path, title_override) VALUES ('/m/a.mp3', 'Edited')");
    }
    // SELECT * is deliberate here: a later migration that adds a column to one of these tables
    // changes the text of its rows, and the comparison then fails as well.
    const char* const tracksSql = "SELECT * FROM tracks ORDER BY path";
    const char* const settingsSql = "SELECT * FROM settings ORDER BY key";
    const char* const overridesSql = "SELECT * FROM track_overrides ORDER BY path";
    const QStringList tracksBefore = rows(tracksSql);
    const QStringList settingsBefore = rows(settingsSql);
    const QStringList overridesBefore = rows(overridesSql);

    {
        LibraryDatabase db(path, home + "/old/MetadataBackups");
        EXPECT_TRUE(db.loadPendingLookups().isEmpty());
        EXPECT_TRUE(db.loadPendingTagReads().isEmpty());
        EXPECT_EQ(db.loadLibrarySnapshot().tracks.value(0).title, "Edited");
    }
    EXPECT_EQ(rows(tracksSql), tracksBefore);
    EXPECT_EQ(rows(settingsSql), settingsBefore);
    EXPECT_EQ(rows(overridesSql), overridesBefore);
    EXPECT_EQ(rows("SELECT identifier FROM schema_migrations ORDER BY rowid"), kMigrationIds);

    LibraryDatabase db(path, home + "/old/MetadataBackups");
    LocalTrack b;
    b.url = "/m/b.mp3";
    b.title = "b";
    b.artist = "Unknown Artist";
    b.album = "Unknown Album";
    b.folder = "x";
    b.fileExtension = "FLAC";
    b.durationSeconds = 7;
    // Taken from the snapshot, so its title is the edited one. The list below puts b ahead of a,
    // against path order, so a table read back sorted by path would fail, and the whole tracks are
    // compared, unset fields included.
    LocalTrack a = db.loadLibrarySnapshot().tracks.value(0);
    a.albumArtURL = "cache:embedded-1";
    a.discNumber = 2;
    db.replacePendingLookups({b, a});
    EXPECT_EQ(db.loadPendingLookups(), (QList<LocalTrack>{b, a}));
    // The second path has no entry; removing it is no error and leaves the others alone.
    db.removePendingLookups({"/m/b.mp3", "/m/none.mp3"});
    EXPECT_EQ(db.loadPendingLookups(), QList<LocalTrack>{a});
    db.replacePendingLookups({});
    EXPECT_TRUE(db.loadPendingLookups().isEmpty());
    // The files whose tags are owed keep the order they were given in.
    db.replacePendingTagReads({"/m/b.mp3", "/m/a.mp3"});
    EXPECT_EQ(db.loadPendingTagReads(), (QStringList{"/m/b.mp3", "/m/a.mp3"}));
    db.replacePendingTagReads({"/m/c.mp3"});
    EXPECT_EQ(db.loadPendingTagReads(), QStringList{"/m/c.mp3"});
    db.replacePendingTagReads({});
    EXPECT_TRUE(db.loadPendingTagReads().isEmpty());
}

TEST(StoreOpen, FileThatIsNotSQLiteFailsClearlyAndStaysUntouched)
{
    const QString home = freshDataHome();
    const QString path = home + "/Vireo/Library.sqlite";
    // The file must have content: SQLite takes a file of zero bytes for a new, empty database and
    // would fill it. This text comes to 7800 bytes and fails the check of the file header.
    const QByteArray garbage = QByteArray("this is not a database, just some text\n").repeated(200);
    writeFile(path, garbage);
    try {
        await(LocalLibraryStore::open(path));
        FAIL() << "expected an error";
    } catch (const DatabaseError& e) {
        // try and catch instead of EXPECT_THROW because the text matters: it must say what failed
        // and also pass on SQLite's own reason.
        EXPECT_TRUE(e.description().contains("Cannot open the library database")) << e.description().toStdString();
        EXPECT_TRUE(e.description().contains("not a database")) << e.description().toStdString();
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), garbage);
}

TEST(StoreOpen, UncreatableFolderFailsWithoutCreatingTheDatabase)
{
    const QString home = freshDataHome();
    writeFile(home + "/blocked", "a file in the way");
    const QString path = home + "/blocked/Library.sqlite";
    try {
        await(LocalLibraryStore::open(path));
        FAIL() << "expected an error";
    } catch (const VireoError& e) {
        EXPECT_TRUE(e.description().contains(home + "/blocked")) << e.description().toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(path));

    // The backup folder blocked by a file fails too, after the database folder exists.
    const QString other = home + "/second/Library.sqlite";
    writeFile(home + "/second/MetadataBackups", "in the way");
    EXPECT_THROW(await(LocalLibraryStore::open(other)), VireoError);
    // The database file must not exist either, so the backup folder has to be made before SQLite
    // creates the file. Otherwise a failed start would leave a new database behind.
    EXPECT_FALSE(QFileInfo::exists(other));
}

// The server's store reads while the library model's store saves: the save must wait for the
// reader's lock instead of failing with "database is locked".
TEST_F(StoreTest, SaveWaitsForAnotherConnectionsReadLock)
{
    saveTracks({makeTrack("/m/a.mp3", "A")});
    // Both are held by pointer so that the transaction can be ended from the timer. It refers to
    // the connection, so it is declared second and is destroyed first.
    auto reader = std::make_unique<SQLite::Database>(store->databasePath().toStdString(), SQLite::OPEN_READONLY);
    auto readTransaction = std::make_unique<SQLite::Transaction>(*reader);
    {
        SQLite::Statement q(*reader, "SELECT COUNT(*) FROM tracks");
        // BEGIN alone takes no lock in SQLite's default mode; the first read does. Without this
        // step the save below would meet no reader and the test would pass without waiting.
        ASSERT_TRUE(q.executeStep());  // holds a shared lock until the transaction ends
    }
    // The timer needs this thread's event loop, so the read lock ends while the await on the next
    // line is waiting for the save.
    QTimer::singleShot(300, [&] { readTransaction.reset(); });
    EXPECT_NO_THROW(await(store->replaceScannedTracks(libraryRoot, {makeTrack("/m/b.mp3", "B")})));
    ASSERT_EQ(load().tracks.size(), 1);
    EXPECT_EQ(load().tracks[0].url, "/m/b.mp3");

    // A second store on the same file reads while the first one writes.
    auto other = await(LocalLibraryStore::open(store->databasePath()));
    QList<LocalTrack> many;
    for (int i = 0; i < 3000; ++i)
        many << makeTrack(QStringLiteral("/m/%1.mp3").arg(i), QStringLiteral("T%1").arg(i));
    // Not awaited yet, so the twenty reads below run while 3000 rows are being written. Each may
    // see the old or the new state, so just the absence of an error is checked until the save has
    // finished.
    auto save = store->replaceScannedTracks(libraryRoot, many);
    for (int i = 0; i < 20; ++i)
        EXPECT_NO_THROW(await(other->loadLibrarySnapshot()));
    EXPECT_NO_THROW(await(save));
    EXPECT_EQ(await(other->loadLibrarySnapshot()).tracks.size(), 3000);
}

// At launch the library model and the server open their stores on the same new file at once.
TEST(StoreOpen, TwoStoresOpeningANewFileTogetherBothSucceed)
{
    // Whether the two opens really collide depends on timing, so the race is tried eight times,
    // each on a new file.
    for (int round = 0; round < 8; ++round) {
        const QString path = makeTempDir("race") + "/Library.sqlite";
        // Both opens are started before either is awaited. Awaiting the first one here would leave
        // the second a finished database and nothing to collide with.
        auto first = LocalLibraryStore::open(path);
        auto second = LocalLibraryStore::open(path);
        std::shared_ptr<LocalLibraryStore> a, b;
        ASSERT_NO_THROW(a = await(first)) << "round " << round;
        ASSERT_NO_THROW(b = await(second)) << "round " << round;
        SQLite::Database db(path.toStdString(), SQLite::OPEN_READONLY);
        // The exact list also rules out migrations recorded twice, which would happen if both
        // stores took the file for new and each ran them.
        EXPECT_EQ(DatabaseMigrator::appliedIdentifiers(db), kMigrationIds);
    }
}

// Readers that skip asking the store while nothing in this process has committed: the count
// moves once a write has landed, through any connection, and never for a read.
TEST_F(StoreTest, CommitCountMovesAfterWritesOnly)
{
    // Opened before the first count is taken, since opening may itself write to the file.
    auto other = await(LocalLibraryStore::open(store->databasePath()));
    saveTracks({makeTrack("/m/a.mp3", "A")});
    TrackOverrideChange rename;
    rename.path = QStringLiteral("/m/a.mp3");
    rename.title = QStringLiteral("Renamed");
    struct Case {
        const char* what;
        std::function<void()> run;
        bool moves;
    };
    // The second track override saves the title that is already there. The count moves all the
    // same, so it tells of a commit and not of a changed value. Some writes go through the other
    // store, as the count covers the process and not one connection.
    const QList<Case> cases{
        {"snapshot", [&] { load(); }, false},
        {"change marker", [&] { await(store->changeMarker()); }, false},
        {"snapshot on the other connection", [&] { await(other->loadLibrarySnapshot()); }, false},
        {"missing files check", [&] { await(store->hasMissingTrackFiles(libraryRoot)); }, false},
        {"track override", [&] { await(store->setTrackOverride(rename)); }, true},
        {"track override on the other connection", [&] { await(other->setTrackOverride(rename)); }, true},
        {"scan save", [&] { saveTracks({makeTrack("/m/b.mp3", "B")}); }, true},
        {"scan checkpoint", [&] { await(other->saveScanCheckpoint(QStringLiteral("/m/b.mp3"))); }, true},
    };
    for (const Case& c : cases) {
        const quint64 before = libraryCommitCount();
        c.run();
        // Compared for a difference, not for plus one, because how many commits a call makes is
        // not part of the rule.
        EXPECT_EQ(libraryCommitCount() != before, c.moves) << c.what;
    }
    // Once the count has moved, the write is there for every connection to read.
    const quint64 before = libraryCommitCount();
    // Left unawaited on purpose. The loop watches the count alone, and the snapshot is read as
    // soon as it moves: a count raised before the commit could then still give the old track.
    // Awaiting first would hide that.
    auto write = other->replaceScannedTracks(libraryRoot, {makeTrack("/m/c.mp3", "C")});
    QElapsedTimer waited;
    waited.start();
    while (libraryCommitCount() == before && waited.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    ASSERT_NE(libraryCommitCount(), before);
    EXPECT_EQ(load().tracks.value(0).url, "/m/c.mp3");
    await(write);
}

// What the library knows of its files (stamps, no picture) lives in the database: the text record
// earlier versions kept beside it (with a last line cut short by a crash) is carried over once
// and removed; notes of two connections both stay; a file gone from the library loses its entry
// in the save that drops its row, and a failed note never stands over the stamp its tags were
// read at.
TEST(StoreFileStamps, ThePicturelessRecordMovesIntoTheStoreAndFollowsTheRows)
{
    const QString home = freshDataHome();
    const QString folder = home + "/lib";
    const QString path = folder + "/Library.sqlite";
    const QString legacy = folder + "/CoverlessFiles";
    // Each line holds size, time and path, with the path percent-encoded, so b%25.mp3 stands for
    // b%.mp3. The last line stops after two numbers and has no path; it must be dropped without
    // losing the two lines before it.
    ASSERT_TRUE(writeFile(legacy, "10 20 /m/a.mp3\n30 40 /m/b%25.mp3\n50 6"));
    {
        LibraryDatabase db(path, folder + "/MetadataBackups");
        EXPECT_FALSE(QFileInfo::exists(legacy));
        const FileStamps carried = db.loadFileStamps();
        EXPECT_EQ(carried.size(), 2);
        // The carried numbers fill the second stamp, the one for files without a picture. The
        // first stays unset because the old record says nothing about when tags were read.
        EXPECT_EQ(carried.value("/m/a.mp3"), (StoredFileStamp{std::nullopt, FileStamp{10, 20}}));
        EXPECT_EQ(carried.value("/m/b%.mp3"), (StoredFileStamp{std::nullopt, FileStamp{30, 40}}));
    }
    EXPECT_TRUE(CoverlessFiles::isKnown(path, "/m/a.mp3", FileStamp{10, 20}));
    // The time differs by one from the note, and that is enough for the file to count as changed
    // and be looked at again.
    EXPECT_FALSE(CoverlessFiles::isKnown(path, "/m/a.mp3", FileStamp{10, 21}));

    // Two connections note at once (the app's two stores, two processes): neither note is lost.
    LibraryDatabase db(path, folder + "/MetadataBackups");
    // Gives a, c and d rows but not b, whose carried entry must go in this same save. a keeps its
    // entry because its row is there.
    db.replaceScannedTracks("/m", {makeTrack("/m/a.mp3", "A"), makeTrack("/m/c.mp3", "C"), makeTrack("/m/d.mp3", "D")}, false);
    db.recordFileStamps({{"/m/c.mp3", StoredFileStamp{FileStamp{1, 2}, std::nullopt}}});
    {
        // The two notes are for different paths and may overlap. If a note read the whole record
        // and wrote it back, one of them could overwrite the other. The join makes sure both are
        // finished before they are checked.
        std::thread other([&] { CoverlessFiles::note(path, "/m/c.mp3", FileStamp{1, 3}); });
        CoverlessFiles::note(path, "/m/d.mp3", FileStamp{5, 6});
        other.join();
    }
    EXPECT_TRUE(CoverlessFiles::isKnown(path, "/m/c.mp3", FileStamp{1, 3}));
    EXPECT_TRUE(CoverlessFiles::isKnown(path, "/m/d.mp3", FileStamp{5, 6}));
    // The note leaves the stamp the tags were read at: a scan still reads the changed file.
    EXPECT_EQ(db.loadFileStamps().value("/m/c.mp3").stamp, (FileStamp{1, 2}));
    // b left the library with the save that dropped it (it had no row), d with the next one.
    EXPECT_EQ(db.loadFileStamps().keys().contains("/m/b%.mp3"), false);
    db.replaceScannedTracks("/m", {makeTrack("/m/a.mp3", "A"), makeTrack("/m/c.mp3", "C")}, false);
    QStringList kept = db.loadFileStamps().keys();
    // Sorted so that the comparison does not depend on the order in which keys() lists the paths.
    kept.sort();
    EXPECT_EQ(kept, (QStringList{"/m/a.mp3", "/m/c.mp3"}));
    // The same stamp was known for d before its row was dropped, so the answer changed because of
    // the save and not because the file differs.
    EXPECT_FALSE(CoverlessFiles::isKnown(path, "/m/d.mp3", FileStamp{5, 6}));
}

// A file from before the content time reads the last scan's time as it, so phones see the same
// library version after the update as before it.
TEST(StoreMigrations, AFileFromBeforeTheContentTimeTakesTheLastScanTime)
{
    const QString home = freshDataHome();
    const QString path = home + "/old/Library.sqlite";
    QDir().mkpath(home + "/old");
    {
        SQLite::Database db(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        const DatabaseMigrator full = makeLibraryMigrator();
        DatabaseMigrator before;
        // Stops at the identifier instead of a fixed number, so the old file ends right before the
        // content table whatever comes earlier in the list.
        for (const auto& migration : full.migrations()) {
            if (migration.identifier == "addLibraryContentTable")
                break;
            before.registerMigration(migration.identifier, migration.apply);
        }
        before.migrate(db);
        db.exec("INSERT INTO settings (key, value) VALUES ('lastScanCompletedAt', 1700000000.75)");
    }
    auto store = await(LocalLibraryStore::open(path));
    const LibrarySnapshot snapshot = await(store->loadLibrarySnapshot());
    // The saved time is 1700000000.75. The content time takes whole seconds and drops the .75,
    // while the scan time keeps it as 750 milliseconds, so the two values differ although they
    // come from one setting.
    EXPECT_EQ(snapshot.contentChangedAt, QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC));
    EXPECT_EQ(snapshot.lastScanCompletedAt, QDateTime::fromMSecsSinceEpoch(1700000000750, Qt::UTC));
}
