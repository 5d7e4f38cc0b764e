#include "StoreTestSupport.h"
#include "library/store/LibraryDatabase.h"
#include "library/store/TrackRowRule.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <functional>
#include <sqlite3.h>

using namespace vireo;
using namespace vireo::test;

TEST_F(StoreTest, ReplaceScannedTracksWritesEveryFieldAndTheScanFacts)
{
    LocalTrack full = makeTrack("/m/sub/a.flac", "Full", "Art", "Alb");
    full.albumYear = 2001;
    full.discNumber = 2;
    full.discTotal = 3;
    full.trackNumber = 7;
    full.folder = QStringLiteral("sub");
    full.fileExtension = QStringLiteral("FLAC");
    full.fileSize = 123456789012LL;
    full.durationSeconds = 245;
    full.albumArtURL = QStringLiteral("cache:art-1");
    exec("INSERT INTO settings (key, value) VALUES ('scanCheckpointPath', '/m/x.mp3')");

    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    saveTracks({full, makeTrack("/m/b.mp3", "Bare")});
    saveTracks({full, makeTrack("/m/b.mp3", "Bare")});
    const LibrarySnapshot s = load();
    EXPECT_EQ(s.selectedFolder, libraryRoot);
    ASSERT_EQ(s.tracks.size(), 2);
    EXPECT_EQ(s.tracks[0], full);  // "Art" sorts before "Artist"
    EXPECT_EQ(s.tracks[1], makeTrack("/m/b.mp3", "Bare"));
    ASSERT_TRUE(s.lastScanCompletedAt);
    EXPECT_GE(s.lastScanCompletedAt->toMSecsSinceEpoch(), before - 1);
    ASSERT_TRUE(s.lastScanRootMTime);
    EXPECT_NEAR(*s.lastScanRootMTime, QFileInfo(libraryRoot).lastModified().toMSecsSinceEpoch() / 1000.0, 0.002);
    EXPECT_EQ(column("SELECT key FROM settings ORDER BY key"),
              QStringList({"lastScanCompletedAt", "lastScanRootMTime", "selectedFolder"}));

    // An empty list still records the folder and the times.
    saveTracks({});
    EXPECT_TRUE(load().tracks.isEmpty());
    EXPECT_EQ(column("SELECT COUNT(*) FROM settings"), QStringList({"3"}));
}

TEST_F(StoreTest, FailedSaveKeepsThePreviousLibrary)
{
    saveTracks({makeTrack("/m/a.mp3", "A")});
    const LibrarySnapshot before = load();
    // Duplicate paths break the primary key.
    EXPECT_THROW(await(store->replaceScannedTracks(libraryRoot, {makeTrack("/m/x.mp3", "X"), makeTrack("/m/x.mp3", "Y")})),
                 DatabaseError);
    // A folder that cannot be read fails the save as well.
    try {
        await(store->replaceScannedTracks(libraryRoot + "/gone", {makeTrack("/m/y.mp3", "Y")}));
        FAIL() << "expected an error";
    } catch (const VireoError& e) {
        EXPECT_TRUE(e.description().contains("/gone")) << e.description().toStdString();
    }
    EXPECT_EQ(load(), before);
}

TEST_F(StoreTest, LibraryRootChangeDetection)
{
    const QString root = makeTempDir("root");
    EXPECT_TRUE(await(store->hasLibraryRootChanged(root)));  // nothing saved yet
    await(store->replaceScannedTracks(root, {}));
    EXPECT_FALSE(await(store->hasLibraryRootChanged(root)));
    EXPECT_TRUE(await(store->hasLibraryRootChanged(root + "/")));  // other path text

    const double mtime = *rootFolderModificationTime(root);
    const auto storeTime = [&](double t) {
        SQLite::Database db = raw();
        SQLite::Statement s(db, "UPDATE settings SET value = ? WHERE key = 'lastScanRootMTime'");
        s.bind(1, t);
        s.exec();
    };
    storeTime(mtime + 0.0002);
    EXPECT_TRUE(await(store->hasLibraryRootChanged(root)));
    storeTime(mtime - 0.00005);
    EXPECT_FALSE(await(store->hasLibraryRootChanged(root)));

    exec("DELETE FROM settings WHERE key = 'lastScanRootMTime'");
    EXPECT_TRUE(await(store->hasLibraryRootChanged(root)));

    await(store->replaceScannedTracks(root, {}));
    QDir(root).removeRecursively();
    EXPECT_THROW(await(store->hasLibraryRootChanged(root)), VireoError);
}

TEST_F(StoreTest, MissingTrackFilesMatchTheFolderPrefixLiterally)
{
    const QString base = makeTempDir("lib");
    const QString root = base + "/My_Music%";
    writeFile(root + "/a.mp3", "a");
    // Would match a LIKE pattern built from the folder path ("_" and "%" as wildcards, any case).
    const QString lookalike = base + "/MyXMusic%Extra/b.mp3";
    const QString otherCase = base + "/my_music%/c.mp3";
    const QString sibling = root + "2/d.mp3";
    await(store->replaceScannedTracks(root, {makeTrack(root + "/a.mp3", "A"), makeTrack(lookalike, "B"),
                                                      makeTrack(otherCase, "C"), makeTrack(sibling, "D")}));
    EXPECT_FALSE(await(store->hasMissingTrackFiles(root)));
    EXPECT_FALSE(await(store->hasMissingTrackFiles(root + "/")));
    QFile::remove(root + "/a.mp3");
    EXPECT_TRUE(await(store->hasMissingTrackFiles(root)));
    EXPECT_TRUE(await(store->hasMissingTrackFiles(root + "/")));
}

TEST_F(StoreTest, CheckpointAndClearSelection)
{
    saveTracks({makeTrack("/m/a.mp3", "A")});
    await(store->saveScanCheckpoint(QString("/m/a.mp3")));
    EXPECT_EQ(column("SELECT value FROM settings WHERE key = 'scanCheckpointPath'"), QStringList({"/m/a.mp3"}));
    await(store->saveScanCheckpoint(std::nullopt));
    EXPECT_TRUE(column("SELECT value FROM settings WHERE key = 'scanCheckpointPath'").isEmpty());

    await(store->saveScanCheckpoint(QString("/m/a.mp3")));
    await(store->clearLibrarySelection());
    const LibrarySnapshot s = load();
    EXPECT_FALSE(s.selectedFolder);
    EXPECT_EQ(s.tracks.size(), 1);
    EXPECT_TRUE(s.lastScanCompletedAt);
    EXPECT_EQ(column("SELECT key FROM settings ORDER BY key"), QStringList({"lastScanCompletedAt", "lastScanRootMTime"}));
}

TEST_F(StoreTest, IntegrityCheckPassesOnSoundFileAndReportsFirstProblem)
{
    QList<LocalTrack> tracks;
    for (int i = 0; i < 40; ++i)
        tracks << makeTrack(QStringLiteral("/m/%1.mp3").arg(i, 3, 10, QLatin1Char('0')),
                            QStringLiteral("MARKERTITLE%1").arg(i, 3, 10, QLatin1Char('0')));
    saveTracks(tracks);
    EXPECT_NO_THROW(await(store->verifyMetadataIntegrity()));

    // Damage one key inside the title index: the table and the index no longer agree.
    int pageSize = 0;
    int rootPage = 0;
    {
        SQLite::Database db = raw();
        pageSize = db.execAndGet("PRAGMA page_size").getInt();
        rootPage = db.execAndGet("SELECT rootpage FROM sqlite_master WHERE name = 'tracks_title_index'").getInt();
    }
    QFile file(store->databasePath());
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    const qsizetype pageStart = qsizetype(rootPage - 1) * pageSize;
    const qsizetype hit = bytes.indexOf("MARKERTITLE020", pageStart);
    ASSERT_TRUE(hit >= pageStart && hit < pageStart + pageSize);
    bytes[hit + 13] = '1';  // "...020" becomes "...021" in the index only
    // Bump the file change counter so open connections drop their cached pages.
    bytes[27] = char(bytes[27] + 1);
    file.seek(0);
    file.write(bytes);
    file.close();

    // What SQLite itself reports first, through the plain C API.
    QString expected;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(store->databasePath().toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        expected = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    }
    ASSERT_NE(expected, "ok");
    EXPECT_TRUE(expected.contains("tracks_title_index")) << expected.toStdString();
    try {
        await(store->verifyMetadataIntegrity());
        FAIL() << "expected the integrity error";
    } catch (const LocalLibraryStoreError& e) {
        EXPECT_EQ(e.code(), LocalLibraryStoreError::IntegrityCheckFailed);
        EXPECT_EQ(LocalLibraryStoreError::domain(), "LocalLibraryStore");
        EXPECT_EQ(e.description(), "Metadata integrity check failed: " + expected);
    }
}

// What look-ups found is laid field by field over the rows: a field is taken only where the row
// still holds what the look-ups read, so a value changed in the store since (a restore, a scan)
// stands; a field they did not find is never taken.
TEST(StoreLibraryDatabase, FoundFieldsAreTakenOnlyWhereTheRowStillHoldsWhatWasRead)
{
    const QString dir = makeTempDir("core");
    const QString music = makeTempDir("music");
    LibraryDatabase db(dir + "/Library.sqlite", dir);
    LocalTrack tagged = makeTrack("/m/1.mp3", "dawn noon", "Alder", "Dawn");
    tagged.albumYear = 2001;
    db.replaceScannedTracks(music, {tagged});
    const LocalTrack read = db.loadTrackRows().value("/m/1.mp3");
    LocalTrack found = tagged;
    found.title = QStringLiteral("Dawn Noon");
    found.albumYear = 1999;

    const struct {
        const char* name;
        const char* changedSince; // SQL run after the look-ups read the row, or none
        const char* title;        // the row's title after the save
        qint64 year;              // ... and its year
    } cases[] = {
        {"nothing changed since", nullptr, "Dawn Noon", 1999},
        {"title changed since", "UPDATE tracks SET title = 'Dawn at Noon'", "Dawn at Noon", 1999},
        {"year changed since", "UPDATE tracks SET album_year = 2003", "Dawn Noon", 2003},
        {"both changed since", "UPDATE tracks SET title = 'Noon', album_year = 1988", "Noon", 1988},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LibraryDatabase::TrackRowChanges reset;
        reset.added = {read};
        db.writeTrackRows(reset);
        if (c.changedSince)
            db.connection().exec(c.changedSince);
        LibraryDatabase::TrackRowChanges look;
        look.found = {{read, tagged, found}};
        EXPECT_EQ(db.foundTrackRows(look.found).size(), c.changedSince && QByteArray(c.changedSince).contains("title = 'Noon'") ? 0 : 1);
        db.writeTrackRows(look);
        const LocalTrack row = db.loadTrackRows().value("/m/1.mp3");
        EXPECT_EQ(row.title, QString::fromUtf8(c.title));
        EXPECT_EQ(row.albumYear, c.year);
        EXPECT_EQ(row.album, "Dawn"); // not found: never taken
    }
}

// A file read again changes exactly the fields whose file value changed since its last read;
// the others keep the row's value, which a look-up may have found. A changed tag owes the track
// its look-ups again.
TEST(StoreTrackRowRule, AFileReadAgainChangesOnlyWhatItsTagsChanged)
{
    LocalTrack lastRead = makeTrack("/m/1.mp3", "dawn noon", "Alder", "Dawn");
    lastRead.fileSize = 100;
    LocalTrack row = lastRead; // after the look-ups: the web's title and year
    row.title = QStringLiteral("Dawn Noon");
    row.albumYear = 1999;

    struct Case {
        const char* what;
        std::function<void(LocalTrack&)> change; // the file now
        bool withLastRead;
        const char* title;
        std::optional<qint64> year;
        qint64 size;
        bool owes;
    };
    const Case cases[] = {
        {"touched", [](LocalTrack&) {}, true, "Dawn Noon", 1999, 100, false},
        {"rewritten, same tags, new size", [](LocalTrack& t) { t.fileSize = 120; }, true, "Dawn Noon", 1999, 120, false},
        {"retitled", [](LocalTrack& t) { t.title = QStringLiteral("Dusk"); }, true, "Dusk", 1999, 100, true},
        {"a year written into the file", [](LocalTrack& t) { t.albumYear = 2003; }, true, "Dawn Noon", 2003, 100, true},
        {"retitled to what the web found", [](LocalTrack& t) { t.title = QStringLiteral("Dawn Noon"); }, true,
         "Dawn Noon", 1999, 100, false},
        // Rows saved before reads were kept: the file's values stand, but what it leaves empty
        // keeps the row's.
        {"no last read", [](LocalTrack&) {}, false, "dawn noon", 1999, 100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LocalTrack now = lastRead;
        c.change(now);
        LocalTrack saved = row;
        const bool owes = takeFileChanges(saved, c.withLastRead ? &lastRead : nullptr, now);
        EXPECT_EQ(saved.title, QString::fromUtf8(c.title));
        EXPECT_EQ(saved.albumYear, c.year);
        EXPECT_EQ(saved.fileSize, c.size);
        EXPECT_EQ(owes, c.owes);
    }
}

// The one row write: files added, removed and read again, and a find, in one call; the read
// each file gave is kept for the next, and the content time moves only when a row changed.
TEST(StoreLibraryDatabase, TrackRowWritesKeepEachFilesLastReadAndMoveTheContentTimeOnlyOnChange)
{
    const QString dir = makeTempDir("rows");
    const QString music = makeTempDir("music");
    LibraryDatabase db(dir + "/Library.sqlite", dir);
    const LocalTrack a = makeTrack("/m/a.mp3", "a", "Alder", "Dawn");
    const LocalTrack b = makeTrack("/m/b.mp3", "b", "Alder", "Dawn");
    db.replaceScannedTracks(music, {a, b});
    EXPECT_EQ(db.loadFileReads().value("/m/a.mp3"), a);

    LocalTrack found = a;
    found.title = QStringLiteral("A Found");
    found.albumYear = 1999;
    LibraryDatabase::TrackRowChanges look;
    look.found = {{a, a, found}};
    db.writeTrackRows(look);
    EXPECT_EQ(db.loadTrackRows().value("/m/a.mp3"), found);
    EXPECT_EQ(db.loadFileReads().value("/m/a.mp3"), a); // a find is not what the file said

    db.connection().exec("UPDATE library_content SET changed_at = 1");
    auto contentTime = [&] { return db.loadLibrarySnapshot().contentChangedAt->toSecsSinceEpoch(); };
    LibraryDatabase::TrackRowChanges same;
    same.readAgain = {a, b};
    EXPECT_TRUE(db.writeTrackRows(same).isEmpty());
    EXPECT_EQ(db.loadTrackRows().value("/m/a.mp3"), found);
    EXPECT_EQ(contentTime(), 1) << "nothing a phone sees changed";

    LocalTrack retitled = b;
    retitled.title = QStringLiteral("B New");
    LibraryDatabase::TrackRowChanges changes;
    changes.readAgain = {retitled};
    changes.removed = {"/m/a.mp3"};
    changes.added = {makeTrack("/m/c.mp3", "c", "Alder", "Dawn")};
    EXPECT_EQ(db.writeTrackRows(changes), QStringList{"/m/b.mp3"});
    EXPECT_GT(contentTime(), 1);
    const QHash<QString, LocalTrack> rows = db.loadTrackRows();
    EXPECT_EQ(rows.keys().size(), 2);
    EXPECT_EQ(rows.value("/m/b.mp3").title, "B New");
    EXPECT_TRUE(rows.contains("/m/c.mp3"));
    EXPECT_FALSE(db.loadFileReads().contains("/m/a.mp3"));
    EXPECT_EQ(db.loadFileReads().value("/m/b.mp3"), retitled);
}
