/*
 * Follows a metadata backup through a real store: writing it as JSON, listing and pruning the
 * backup folder, and restoring it into the database and the collections file. The fixture fills a
 * library and dumps its tables, so a test can compare the state before and after a call. A restore
 * is checked in its order: decoding refuses bad documents, the tables then change together or not
 * at all, and the collections file is written last. File names and ages matter as well, since they
 * decide what is pruned or cleared. The final test needs no store and compares the streamed text
 * with the document built whole.
 */
#include "StoreTestSupport.h"

#include "library/store/LibraryDatabase.h"
#include "library/store/MetadataBackup.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

using namespace vireo;
using namespace vireo::test;

namespace {

// A file that cannot be opened reads as empty, so a missing file and an empty one look alike here;
// tests that need the difference must check for existence.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Moves the modification time into the past, since pruning and clearing go by age. ReadWrite opens
// the file without emptying it. A failed ASSERT ends this helper only, not the test that called
// it.
void setAge(const QString& path, int secondsAgo)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-secondsAgo), QFileDevice::FileModificationTime));
}

class StoreBackupTest : public StoreTest {
protected:
    // Every row of the five library tables, with SQLite's storage class of each value.
    QStringList dumpTables() const
    {
        SQLite::Database db = raw();
        QStringList out;
        for (const char* table : {"settings", "tracks", "track_overrides", "album_overrides", "artist_name_overrides"}) {
            // Sorting by the first two columns makes two dumps equal even when a restore inserted
            // the rows in another order.
            SQLite::Statement q(db, QStringLiteral("SELECT * FROM %1 ORDER BY 1, 2").arg(QLatin1String(table)).toStdString());
            while (q.executeStep()) {
                QStringList values;
                for (int i = 0; i < q.getColumnCount(); ++i) {
                    const SQLite::Column c = q.getColumn(i);
                    // The type code keeps apart values that read the same as text: NULL is "5:"
                    // but empty text is "3:", and the integer 4 is "1:4" but the text is "3:4". A
                    // restore that changed a column's type would therefore show.
                    values << QStringLiteral("%1:%2").arg(c.getType()).arg(c.isNull() ? QString() : QString::fromUtf8(c.getText()));
                }
                out << QLatin1String(table) + QLatin1Char(' ') + values.join(QLatin1Char('|'));
            }
        }
        return out;
    }

    // Puts rows in all five dumped tables and writes a collections file. One track has its
    // optional fields set and the other is bare, so a round trip covers both present and absent
    // values.
    void fillLibrary()
    {
        LocalTrack full = makeTrack("/m/a.mp3", "A / \"quoted\"", "The Beatles", "Abbey Road");
        full.albumYear = 1969;
        full.discNumber = 1;
        full.discTotal = 2;
        full.trackNumber = 3;
        full.folder = QStringLiteral("sub");
        // Does not fit in 32 bits, so a size narrowed on the way through JSON or SQLite would be
        // noticed.
        full.fileSize = 9000000000LL;
        full.durationSeconds = 180;
        full.albumArtURL = QStringLiteral("cache:art-1");
        saveTracks({full, makeTrack("/m/b.mp3", "Bare")});
        await(store->setTrackOverride({.path = "/m/a.mp3", .title = QString("T"), .trackNumberGiven = true, .trackNumber = 4}));
        await(store->setTrackOverride({.path = "/m/b.mp3", .album = QString("Only album")}));
        await(store->setAlbumOverride({.artist = "The Beatles", .album = "Abbey Road", .yearGiven = true, .year = 1970}));
        await(store->setArtistNameOverride("Beatles", "Fab Four"));
        // Inserted by plain SQL to show that settings are carried row by row, whatever their key.
        exec("INSERT INTO settings (key, value) VALUES ('someOtherKey', 'kept')");
        writeFile(collectionsFileURL(), "{\n  \"albumTags\": []\n}\n");
    }

    // The name is fixed, so a second call replaces the first document; restore one before writing
    // the next.
    QString writeBackup(const QByteArray& json)
    {
        const QString path = store->backupDirectory() + "/metadata-backup-manual-handmade.json";
        writeFile(path, json);
        return path;
    }
};

} // namespace

TEST_F(StoreBackupTest, RoundTripRestoresAllFiveTablesAndTheCollectionsFile)
{
    fillLibrary();
    const QStringList before = dumpTables();
    const LibrarySnapshot snapshotBefore = load();
    const qint64 startMs = QDateTime::currentMSecsSinceEpoch();
    const QString backup = await(store->createMetadataBackup("scan", true));

    EXPECT_EQ(QFileInfo(backup).absolutePath(), store->backupDirectory());
    EXPECT_TRUE(QRegularExpression("^metadata-backup-auto-\\d{4}-\\d\\d-\\d\\dT\\d\\d-\\d\\d-\\d\\d\\.\\d{3}Z\\.json$")
                    .match(QFileInfo(backup).fileName()).hasMatch())
        << QFileInfo(backup).fileName().toStdString();

    // The document itself.
    const QByteArray bytes = readAll(backup);
    const QJsonObject root = QJsonDocument::fromJson(bytes).object();
    // keys() returns sorted names, so this pins which members exist and not their order in the
    // text, which is checked further down. "pendingLookups" is present although no look-up is
    // owed.
    EXPECT_EQ(root.keys(), QStringList({"albumOverrides", "artistNameOverrides", "automatic", "collectionsJSON", "createdAt",
                                        "pendingLookups", "reason", "schemaVersion", "selectedFolderPath", "settings",
                                        "trackOverrides", "tracks"}));
    EXPECT_EQ(root["schemaVersion"].toInteger(), 1);
    EXPECT_EQ(root["automatic"].toBool(), true);
    EXPECT_EQ(root["reason"].toString(), "scan");
    // Milliseconds since the epoch. The clock was read before the call, so the stamp cannot be
    // earlier, and a minute is allowed for a slow run.
    EXPECT_GE(root["createdAt"].toDouble(), double(startMs));
    EXPECT_LT(root["createdAt"].toDouble(), double(startMs + 60000));
    EXPECT_EQ(root["selectedFolderPath"].toString(), libraryRoot);
    EXPECT_EQ(root["settings"].toObject().keys(),
              QStringList({"lastScanCompletedAt", "lastScanRootMTime", "selectedFolder", "someOtherKey"}));
    EXPECT_EQ(root["collectionsJSON"].toString(), "{\n  \"albumTags\": []\n}\n");
    const QJsonArray tracks = root["tracks"].toArray();
    ASSERT_EQ(tracks.size(), 2);
    EXPECT_EQ(tracks[0].toObject()["file_size"].toInteger(), 9000000000LL);
    // Unset fields are left out instead of being written as null, which the search for "null"
    // below confirms for the whole text.
    EXPECT_EQ(tracks[1].toObject().keys(), QStringList({"album", "artist", "file_extension", "folder", "path", "title"}));
    EXPECT_FALSE(bytes.contains("null"));
    EXPECT_TRUE(bytes.contains("\n    \"albumOverrides\"") || bytes.contains("\n  \"albumOverrides\"")) << "pretty-printed";
    // Members in sorted order in the text itself.
    EXPECT_LT(bytes.indexOf("\"albumOverrides\""), bytes.indexOf("\"artistNameOverrides\""));
    EXPECT_LT(bytes.indexOf("\"settings\""), bytes.indexOf("\"trackOverrides\""));

    // Change everything, then restore.
    saveTracks({makeTrack("/m/other.mp3", "Other")});
    // Rows are both removed and added, so the restore has to clear what is there as well as put
    // back what is gone.
    exec("DELETE FROM track_overrides; DELETE FROM album_overrides; "
         "INSERT INTO artist_name_overrides VALUES ('zzz', 'Z'); INSERT INTO settings VALUES ('extra', 'x')");
    writeFile(collectionsFileURL(), "{}");
    // Guards the test itself: with unchanged tables, the comparison after the restore would prove
    // nothing.
    ASSERT_NE(dumpTables(), before);

    await(store->restoreMetadataBackup(backup));
    EXPECT_EQ(dumpTables(), before);
    // The same library as then, and a change clients must fetch again.
    LibrarySnapshot restored = load();
    EXPECT_GT(restored.contentChangedAt, snapshotBefore.contentChangedAt);
    // The stamp has to differ, so it is made equal before the rest of the two snapshots is
    // compared.
    restored.contentChangedAt = snapshotBefore.contentChangedAt;
    EXPECT_EQ(restored, snapshotBefore);
    EXPECT_EQ(readAll(collectionsFileURL()), "{\n  \"albumTags\": []\n}\n");
}

TEST_F(StoreBackupTest, DocumentsWithBadFieldsAreRejectedAndChangeNothing)
{
    fillLibrary();
    const QStringList before = dumpTables();
    const QByteArray collectionsBefore = readAll(collectionsFileURL());

    const QByteArray good = readAll(await(store->createMetadataBackup("x", false)));
    // Parses the good backup afresh for each case, so one case's damage does not carry over into
    // the next.
    const auto edited = [&](const std::function<void(QJsonObject&)>& edit) {
        QJsonObject root = QJsonDocument::fromJson(good).object();
        edit(root);
        return QJsonDocument(root).toJson();
    };
    const auto editTrack = [&](const char* key, const QJsonValue& value) {
        return edited([&](QJsonObject& root) {
            // Qt hands out JSON arrays and objects as copies, so the changed track must be put
            // back into the array and the array back into the root; otherwise the edit would be
            // lost.
            QJsonArray tracks = root["tracks"].toArray();
            QJsonObject t = tracks[0].toObject();
            t[QLatin1String(key)] = value;
            tracks[0] = t;
            root["tracks"] = tracks;
        });
    };

    // The "mentions" text has to appear in the error, so a document refused for some other reason
    // does not pass. 1e20 is whole but above the largest qint64, about 9.2e18, while 1.5 is in
    // range but not whole.
    const struct {
        const char* name;
        QByteArray json;
        const char* mentions;
    } cases[] = {
        {"not JSON", "{\"tracks\": [", "not valid JSON"},
        {"array at the top", "[]", "not a JSON object"},
        {"tracks missing", edited([](QJsonObject& r) { r.remove("tracks"); }), "\"tracks\" is missing"},
        {"automatic as text", edited([](QJsonObject& r) { r["automatic"] = "true"; }), "\"automatic\""},
        {"reason null", edited([](QJsonObject& r) { r["reason"] = QJsonValue::Null; }), "\"reason\" is null"},
        {"year as text", editTrack("album_year", "1999"), "\"album_year\" of entry 0 of \"tracks\""},
        {"fractional size", editTrack("file_size", 1.5), "\"file_size\""},
        {"size beyond 64 bits", editTrack("file_size", 1e20), "\"file_size\""},
        {"title as number", editTrack("title", 5), "\"title\""},
        {"setting as number", edited([](QJsonObject& r) { QJsonObject s = r["settings"].toObject(); s["n"] = 1; r["settings"] = s; }),
         "setting \"n\""},
        // Two tracks of one path pass decoding but fail in the transaction.
        {"duplicate path", edited([](QJsonObject& r) { QJsonArray t = r["tracks"].toArray(); t.append(t[0]); r["tracks"] = t; }),
         "UNIQUE"},
    };
    for (const auto& c : cases) {
        const QString path = writeBackup(c.json);
        try {
            await(store->restoreMetadataBackup(path));
            ADD_FAILURE() << c.name << ": expected an error";
        } catch (const VireoError& e) {
            EXPECT_TRUE(e.description().contains(QLatin1String(c.mentions))) << c.name << ": " << e.description().toStdString();
        }
        // Checked after each case. For the duplicate path this shows the rollback: the transaction
        // had begun, yet the earlier rows are all still there.
        EXPECT_EQ(dumpTables(), before) << c.name;
        EXPECT_EQ(readAll(collectionsFileURL()), collectionsBefore) << c.name;
    }

    // A folder named like a backup fails at the read.
    const QString folder = store->backupDirectory() + "/metadata-backup-folder.json";
    // The name and place fit a backup, so the failure comes from reading a directory as a file and
    // not from the choice of path.
    QDir().mkpath(folder);
    EXPECT_THROW(await(store->restoreMetadataBackup(folder)), VireoError);
    EXPECT_EQ(dumpTables(), before);
}

TEST_F(StoreBackupTest, OptionalKeysAndExtraKeysAreReadLeniently)
{
    fillLibrary();
    const QByteArray good = readAll(await(store->createMetadataBackup("x", true)));
    QJsonObject root = QJsonDocument::fromJson(good).object();
    root.remove("artistNameOverrides");
    root.remove("collectionsJSON");
    root["selectedFolderPath"] = QJsonValue::Null;
    // Neither another schema version nor an unknown member stops a restore.
    root["schemaVersion"] = 2;
    root["unknownKey"] = QJsonObject{{"x", 1}};
    QJsonObject settings = root["settings"].toObject();
    // Differs from the folder saved by the library, so the checks can tell which of the two
    // sources supplied the value.
    settings["selectedFolder"] = "/from/settings";
    settings["futureSetting"] = "yes";
    root["settings"] = settings;
    // Written after the backup was taken, so a restore that touched the file would replace this
    // text.
    writeFile(collectionsFileURL(), "current collections");

    await(store->restoreMetadataBackup(writeBackup(QJsonDocument(root).toJson())));
    // A missing artist list empties the table, so the row from fillLibrary is gone. A missing list
    // of owed look-ups is treated differently and leaves its rows alone.
    EXPECT_EQ(column("SELECT COUNT(*) FROM artist_name_overrides"), QStringList({"0"}));
    EXPECT_EQ(column("SELECT value FROM settings WHERE key = 'selectedFolder'"), QStringList({"/from/settings"}));
    EXPECT_EQ(column("SELECT value FROM settings WHERE key = 'futureSetting'"), QStringList({"yes"}));
    EXPECT_EQ(readAll(collectionsFileURL()), "current collections");  // no collections text: left alone

    // An empty selectedFolderPath also keeps the settings entry; a present one wins over it.
    root["selectedFolderPath"] = "";
    // Empty collections text counts as absent; it does not empty the file.
    root["collectionsJSON"] = "";
    await(store->restoreMetadataBackup(writeBackup(QJsonDocument(root).toJson())));
    EXPECT_EQ(column("SELECT value FROM settings WHERE key = 'selectedFolder'"), QStringList({"/from/settings"}));
    EXPECT_EQ(readAll(collectionsFileURL()), "current collections");
    root["selectedFolderPath"] = "/from/path";
    await(store->restoreMetadataBackup(writeBackup(QJsonDocument(root).toJson())));
    EXPECT_EQ(column("SELECT value FROM settings WHERE key = 'selectedFolder'"), QStringList({"/from/path"}));
}

TEST_F(StoreBackupTest, CollectionsWriteFailureComesAfterTheTablesWereRestored)
{
    fillLibrary();
    const QString backup = await(store->createMetadataBackup("x", true));
    const QStringList before = dumpTables();
    // Removes the tracks so that the comparison at the end can only succeed if the restore put
    // them back.
    saveTracks({});
    QFile::remove(collectionsFileURL());
    QDir().mkpath(collectionsFileURL());  // a folder where the file should go
    // The error does not undo the tables. A caller that catches it must expect the database to
    // hold the backup's rows while the collections file was not written.
    EXPECT_THROW(await(store->restoreMetadataBackup(backup)), VireoError);
    EXPECT_EQ(dumpTables(), before);
}

TEST_F(StoreBackupTest, BackupWithoutCollectionsFileOmitsTheKey)
{
    QFile::remove(collectionsFileURL());
    // The library was never filled, so no folder is selected and that member is left out too.
    const QJsonObject root = QJsonDocument::fromJson(readAll(await(store->createMetadataBackup("r", false)))).object();
    EXPECT_FALSE(root.contains("collectionsJSON"));
    EXPECT_FALSE(root.contains("selectedFolderPath"));
    EXPECT_EQ(root["artistNameOverrides"].toArray().size(), 0);
    // Needed beside the size check, because a missing member also reads as an array of size 0. The
    // list is written even when empty.
    EXPECT_TRUE(root.contains("artistNameOverrides"));

    // The bytes 0xff and 0xfe do not occur in valid UTF-8, so the content cannot be carried as
    // JSON text. The backup still succeeds and omits the member.
    writeFile(collectionsFileURL(), QByteArray("\xff\xfe not UTF-8"));
    const QJsonObject second = QJsonDocument::fromJson(readAll(await(store->createMetadataBackup("r", false)))).object();
    EXPECT_FALSE(second.contains("collectionsJSON"));
}

TEST_F(StoreBackupTest, RetentionKeepsThirtyAutomaticAndFiftyManual)
{
    const QString dir = store->backupDirectory();
    // Older backups, the oldest with the largest age.
    for (int i = 0; i < 30; ++i) {
        const QString p = dir + QStringLiteral("/metadata-backup-auto-old-%1.json").arg(i, 2, 10, QLatin1Char('0'));
        writeFile(p, "{}");
        // Ages run from 1000 to 1290 seconds, so number 29 is the oldest automatic backup and the
        // first to go.
        setAge(p, 1000 + i * 10);
    }
    for (int i = 0; i < 50; ++i) {
        const QString p = dir + QStringLiteral("/metadata-backup-manual-old-%1.json").arg(i, 2, 10, QLatin1Char('0'));
        writeFile(p, "{}");
        // Ages run from 1005 to 1495 seconds; the extra 5 keeps them from sharing a time with an
        // automatic one. Number 49 is older than all the automatic files, so a limit shared by
        // both kinds would remove it first.
        setAge(p, 1000 + i * 10 + 5);
    }
    writeFile(dir + "/metadata-backup-notes.JSON", "{}");
    // Older than all the numbered backups, so it survives only because its name marks it as
    // neither automatic nor manual.
    setAge(dir + "/metadata-backup-notes.JSON", 100000);
    writeFile(dir + "/unrelated.json", "{}");
    writeFile(dir + "/.metadata-backup-hidden.json", "{}");

    // Makes 31 automatic backups, one over the limit, so the oldest is pruned. The manual ones are
    // counted apart and stay at 50.
    const QString newest = await(store->createMetadataBackup("a", true));
    EXPECT_FALSE(QFileInfo::exists(dir + "/metadata-backup-auto-old-29.json"));
    EXPECT_TRUE(QFileInfo::exists(dir + "/metadata-backup-auto-old-28.json"));
    EXPECT_TRUE(QFileInfo::exists(dir + "/metadata-backup-manual-old-49.json"));

    QStringList listed = await(store->listMetadataBackups());
    // Thirty automatic, fifty manual and the notes file. The upper-case suffix is accepted, while
    // the unrelated and the hidden file are not listed.
    EXPECT_EQ(listed.size(), 30 + 50 + 1);
    EXPECT_EQ(listed.first(), newest);
    EXPECT_EQ(QFileInfo(listed.last()).fileName(), "metadata-backup-notes.JSON");  // listed, never pruned

    // The same step for the other kind: 51 manual backups become 50, and the automatic ones are
    // not touched.
    await(store->createMetadataBackup("m", false));
    EXPECT_FALSE(QFileInfo::exists(dir + "/metadata-backup-manual-old-49.json"));
    EXPECT_TRUE(QFileInfo::exists(dir + "/metadata-backup-manual-old-48.json"));
    EXPECT_TRUE(QFileInfo::exists(dir + "/metadata-backup-auto-old-28.json"));
    EXPECT_TRUE(QFileInfo::exists(dir + "/metadata-backup-notes.JSON"));
    EXPECT_TRUE(QFileInfo::exists(dir + "/unrelated.json"));
    listed = await(store->listMetadataBackups());
    EXPECT_EQ(listed.filter("-auto-").size(), 30);
    EXPECT_EQ(listed.filter("-manual-").size(), 50);
}

TEST_F(StoreBackupTest, MissingBackupFolderFailsListingAndCreation)
{
    // Removed while the store is open, so the calls meet a folder that has gone since.
    QDir(store->backupDirectory()).removeRecursively();
    EXPECT_THROW(await(store->listMetadataBackups()), VireoError);
    EXPECT_THROW(await(store->createMetadataBackup("x", true)), VireoError);
    // The failed creation must not bring the folder back either.
    EXPECT_FALSE(QFileInfo::exists(store->backupDirectory()));
}

// A backup written ahead waits under ".part" for the save that names it; one left by a crash or a
// kill is a whole copy of the library that nothing would remove. The store clears them when it
// opens, and leaves a part a job of this process is still writing, and every other file.
TEST_F(StoreBackupTest, OpeningTheStoreClearsBackupPartsLeftByAnEarlierRun)
{
    const QString dir = store->backupDirectory();
    struct Case {
        const char* name;
        int secondsAgo; // -1: written now
        bool kept;
    };
    // The first and third names have the same form and differ in age alone, so it is the
    // modification time and not the date in the name that decides. The last two are old but are
    // not parts of a backup, so age alone clears nothing.
    const Case cases[] = {
        {"metadata-backup-auto-2026-01-01T10-00-00.000Z.json.part", 3600, false},
        {"metadata-backup-auto-2026-01-01T10-00-01.000Z.json.part.AbC123", 86400, false}, // the writer's own temporary
        {"metadata-backup-auto-2026-01-01T10-00-02.000Z.json.part", -1, true},
        {"metadata-backup-auto-2026-01-01T10-00-03.000Z.json", 3600, true},
        {"unrelated.part", 3600, true},
    };
    for (const Case& c : cases) {
        writeFile(dir + QLatin1Char('/') + QLatin1String(c.name), "{}");
        if (c.secondsAgo >= 0)
            setAge(dir + QLatin1Char('/') + QLatin1String(c.name), c.secondsAgo);
    }
    // The old store is let go before the new one is opened; the clearing under test happens inside
    // open().
    store.reset();
    store = await(LocalLibraryStore::open());
    for (const Case& c : cases)
        EXPECT_EQ(QFileInfo::exists(dir + QLatin1Char('/') + QLatin1String(c.name)), c.kept) << c.name;
    // Only the finished backup is listed; the part that was kept does not count as one.
    EXPECT_EQ(await(store->listMetadataBackups()).size(), 1);
}

// A backup carries the look-ups owed when it was taken, so a restore owes them again (the tracks
// come back as they were before their look-ups). A backup written before it carried them still
// restores, and leaves the owed rows as they are.
TEST_F(StoreBackupTest, ARestoreOwesAgainTheLookupsOwedWhenItsBackupWasTaken)
{
    fillLibrary();
    exec("INSERT INTO pending_lookups (path, title, artist, album, folder, file_extension) "
         "VALUES ('/m/b.mp3', 'Bare', 'Unknown Artist', 'Unknown Album', '', 'MP3')");
    const QString backup = await(store->createMetadataBackup("x", true));
    const QJsonArray owed = QJsonDocument::fromJson(readAll(backup)).object()["pendingLookups"].toArray();
    // Stops the test here if the list is empty, as its first entry is read next.
    ASSERT_EQ(owed.size(), 1);
    EXPECT_EQ(owed[0].toObject()["path"].toString(), "/m/b.mp3");

    // The look-ups then settled it, and another track became owed.
    exec("DELETE FROM pending_lookups; INSERT INTO pending_lookups (path, title, artist, album, folder, "
         "file_extension) VALUES ('/m/a.mp3', 'A', 'X', 'Y', '', 'MP3')");
    await(store->restoreMetadataBackup(backup));
    // The backup's list replaces the table and is not merged into it: the row for b.mp3 is back
    // and the one for a.mp3 is gone.
    EXPECT_EQ(column("SELECT path || '|' || title FROM pending_lookups"), QStringList({"/m/b.mp3|Bare"}));

    // An older backup without the list.
    QJsonObject root = QJsonDocument::fromJson(readAll(backup)).object();
    root.remove("pendingLookups");
    exec("DELETE FROM pending_lookups; INSERT INTO pending_lookups (path, title, artist, album, folder, "
         "file_extension) VALUES ('/m/a.mp3', 'A', 'X', 'Y', '', 'MP3')");
    await(store->restoreMetadataBackup(writeBackup(QJsonDocument(root).toJson())));
    EXPECT_EQ(column("SELECT path FROM pending_lookups"), QStringList({"/m/a.mp3"}));
    // Shows that the older document really was restored, so the owed row above was kept by a
    // restore that ran to its end.
    EXPECT_EQ(column("SELECT COUNT(*) FROM tracks"), QStringList({"2"}));
}

// The backup's text is written list by list; it stays the very text of the document built whole,
// whichever lists are long, empty or absent and whatever the texts hold.
TEST(MetadataBackupText, IsTheTextOfTheWholeDocument)
{
    // Quotes, a line break, a backslash, a tab and non-ASCII letters must be escaped or kept
    // exactly as QJsonDocument does it.
    const BackupTrackRecord full{.path = "/m/a \"b\"\n\\c.mp3", .title = "Ünïcode ✓ \t", .artist = "A", .album = "B",
                                 .albumYear = 1969, .discNumber = 1, .discTotal = 2, .trackNumber = 3, .folder = "sub",
                                 .fileExtension = "mp3", .fileSize = 9000000000LL, .durationSeconds = 180,
                                 .albumArtURL = QString("cache:art-1")};
    const BackupTrackRecord bare{.path = "/m/b.flac"};
    MetadataBackupPayload whole;
    whole.createdAt = QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC);
    whole.reason = "auto-enrichment";
    whole.automatic = true;
    whole.selectedFolderPath = QString("/m");
    // The second value looks like an indented member line of the document. It must come out as
    // escaped text and not be taken for the real tracks list.
    whole.settings = {{"selectedFolder", "/m"}, {"z", "\n    \"tracks\": \"\""}};
    // A repeated path is allowed here, as uniqueness is enforced by the database and not by the
    // text. Three entries also exercise the separators between them.
    whole.tracks = {full, bare, full};
    whole.trackOverrides = {{.path = "/m/a", .titleOverride = QString("T")}, {.path = "/m/b"}};
    whole.albumOverrides = {{.artistKey = "a", .albumKey = "b", .albumYearOverride = 1970}};
    whole.artistNameOverrides = QList<BackupArtistNameOverrideRecord>{{"beatles", "Fab Four"}};
    whole.collectionsJSON = QString("{\n    \"tracks\": \"\"\n}\n");
    whole.pendingLookups = QList<BackupTrackRecord>{bare};

    MetadataBackupPayload empty;
    empty.createdAt = whole.createdAt;
    MetadataBackupPayload noTracks = whole;
    noTracks.tracks.clear();
    MetadataBackupPayload emptyOwed = whole;
    // An empty list that is present differs from an absent one: it is written as an empty array,
    // while the reset lists below leave their members out.
    emptyOwed.pendingLookups = QList<BackupTrackRecord>{};
    emptyOwed.trackOverrides.clear();
    MetadataBackupPayload oldStyle = whole;
    oldStyle.pendingLookups.reset();
    oldStyle.artistNameOverrides.reset();
    oldStyle.collectionsJSON.reset();
    // A single entry, so the list has a first and last element but no separator.
    oldStyle.tracks = {bare};

    const std::pair<const char*, MetadataBackupPayload> cases[] = {
        {"empty", empty}, {"whole", whole}, {"no tracks", noTracks}, {"empty owed list", emptyOwed}, {"old style", oldStyle},
    };
    for (const auto& [name, payload] : cases) {
        QBuffer written;
        written.open(QIODevice::WriteOnly);
        writeMetadataBackup(payload, written);
        const QByteArray text = written.data();
        // Compares byte for byte, so indentation, member order and the final line break count too.
        EXPECT_EQ(text, QJsonDocument(toJson(payload)).toJson(QJsonDocument::Indented)) << name;
        // Reading the text back must give an equal payload, which also proves that absent lists
        // return as absent and empty ones as empty.
        EXPECT_EQ(decodeMetadataBackup(text), payload) << name;
    }
}
