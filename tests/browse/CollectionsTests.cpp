/*
 * Drives UserCollectionsStore and its codec, and checks the three places where tags and playlists
 * end up: the JSON document, its backup folder and the mirror kept in the user defaults. A typical
 * test seeds the document or the mirror, lets the store load or change its lists, then compares
 * memory with what was stored. Saves finish on the shared disk writer, so the file helpers of the
 * fixture wait for it before they look. Several tests count backups, which makes the number and
 * order of saves part of what they check.
 */
#include "BrowseTestTracks.h"
#include "TestSupport.h"
#include "browse/CollectionsCodec.h"
#include "browse/UserCollectionsStore.h"
#include "platform/DiskWriter.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QTimeZone>
#include <gtest/gtest.h>

using namespace vireo;
using test::track;

namespace {

// Gives each test a new data home, so documents, backups and defaults of one test do not reach the
// next. The path helpers ask the store for its locations instead of spelling them out.
class BrowseCollections : public ::testing::Test {
protected:
    void SetUp() override
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        test::freshDataHome();
        // Fetched after the data home is replaced, and not owned by the fixture.
        defaults = &UserDefaults::instance();
    }
    static QString file() { return UserCollectionsStore::collectionsFileURL(); }
    static QString backups() { return UserCollectionsStore::collectionBackupsDirectoryURL(); }
    // Saves are written off this thread: the disk is looked at once the writer is done, and a
    // failure it reported has reached the store.
    static void settle()
    {
        // The flush has to come first: a failure met by the writer reaches the store through the
        // event loop, so events handled before the flush would miss it.
        DiskWriter::shared().flushAll();
        QCoreApplication::processEvents();
    }
    static QStringList backupNames()
    {
        settle();
        return QDir(backups()).entryList(QDir::Files, QDir::Name);
    }
    static QByteArray read(const QString& path)
    {
        settle();
        QFile f(path);
        // A file that cannot be opened reads as empty bytes, so a missing document shows up as a
        // failed comparison and not as a crash.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    UserDefaults* defaults = nullptr;
};

AlbumTagCollection tag(const QString& id, const QString& name, const QStringList& ids)
{
    return AlbumTagCollection{id, name, ids};
}

} // namespace

// Both mirrors hold empty lists and there is no document, so the load has nothing to merge, yet a
// document must still appear. There is no earlier file to copy, hence no backup.
TEST_F(BrowseCollections, FirstLoadWritesAnEmptyDocumentWithoutBackup)
{
    defaults->setValue(kAlbumTagsDefaultsKey, "[]");
    defaults->setValue(kPlaylistsDefaultsKey, "[]");
    UserCollectionsStore store(defaults, false);
    // Taken before the load, so it is a lower bound for the time written into the document.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    store.reload();
    const QByteArray bytes = read(file());
    const QJsonObject doc = QJsonDocument::fromJson(bytes).object();
    EXPECT_EQ(doc.value("schemaVersion").toInt(), 1);
    EXPECT_TRUE(doc.value("tags").toArray().isEmpty());
    EXPECT_TRUE(doc.value("playlists").toArray().isEmpty());
    // Milliseconds since 1970 do not fit an int, where toInt() would give its default of 0. A
    // double holds a number of this size exactly.
    EXPECT_GE(qint64(doc.value("updatedAt").toDouble()), before);
    // Pins the layout byte for byte: two spaces of indent, a space on both sides of the colon, and
    // "playlists" as the first key in sorted order.
    EXPECT_TRUE(bytes.startsWith("{\n  \"playlists\" : ")) << bytes.constData();
    EXPECT_TRUE(backupNames().isEmpty());
}

TEST_F(BrowseCollections, DocumentFormatIsPrettySortedWithEscapedSlashes)
{
    UserCollectionsPayload payload;
    // This is 2026-01-31 08:15:42.250 UTC. The 250 ms matter, because the round trip below
    // compares whole payloads and would fail if the time were cut to seconds.
    payload.updatedAt = QDateTime::fromMSecsSinceEpoch(1769847342250, QTimeZone::utc());
    payload.tags = {tag("t1", "Road", {"a|b"})};
    payload.playlists = {TrackPlaylist{"p1", "Mix", {"/m/a.mp3"}}};
    const QByteArray bytes = encodeCollectionsDocument(payload);
    EXPECT_LT(bytes.indexOf("\"playlists\""), bytes.indexOf("\"schemaVersion\""));
    EXPECT_LT(bytes.indexOf("\"schemaVersion\""), bytes.indexOf("\"tags\""));
    EXPECT_LT(bytes.indexOf("\"tags\""), bytes.indexOf("\"updatedAt\" : 1769847342250"));
    // Keys are sorted inside each tag too, so "albumIDs" stands before "id".
    EXPECT_LT(bytes.indexOf("\"albumIDs\""), bytes.indexOf("\"id\" : \"t1\""));
    EXPECT_TRUE(bytes.contains("\"\\/m\\/a.mp3\"")) << bytes.constData();
    // Decoding must report no problem and give back an equal payload, so the escaped slashes have
    // to be undone on reading.
    const auto read = decodeCollectionsDocument(bytes);
    ASSERT_TRUE(read.isClean());
    EXPECT_EQ(*read.payload, payload);
    // The mirror has another format than the document: compact, with id, name and albumIDs in that
    // order and not sorted by key.
    EXPECT_EQ(QString::fromUtf8(encodeMirrorTags(payload.tags)), "[{\"id\":\"t1\",\"name\":\"Road\",\"albumIDs\":[\"a|b\"]}]");
}

// Entries are matched by id. The document's name wins unless it is empty: "t" stays "Road" against
// "Trip", while "e" takes "Named" from the mirror. An entry found just in the mirror is added.
TEST_F(BrowseCollections, MergeUnitesMembersAndKeepsTheFirstNonEmptyName)
{
    UserCollectionsPayload file;
    // The id with the "__all_artists__|" prefix must come out as "a|a". The mirror holds "a|a" as
    // well, so the merged tag lists it once.
    file.tags = {tag("t", "Road", {"z|z", "__all_artists__|a|a"}), tag("e", "", {"x|x"})};
    // The second path cleans to "/m/a.mp3", the same song the mirror names directly, so it must
    // not appear twice.
    file.playlists = {TrackPlaylist{"p", "Mix", {"/m/b.mp3", "/m/x/../a.mp3"}}};
    UserCollectionsPayload mirror;
    mirror.tags = {tag("t", "Trip", {"a|a", "m|m"}), tag("e", "Named", {}), tag("only", "Mirror", {})};
    mirror.playlists = {TrackPlaylist{"p", "Other", {"/m/a.mp3", "/m/c.mp3"}}};
    const auto merged = UserCollectionsStore::mergeLegacyCollections(file, mirror);
    ASSERT_EQ(merged.tags.size(), 3);
    // Tags come out ordered by name, Mirror, Named, Road, whatever order the two inputs had.
    EXPECT_EQ(merged.tags[0], tag("only", "Mirror", {}));
    EXPECT_EQ(merged.tags[1], tag("e", "Named", {"x|x"}));
    // Album ids of a tag are a sorted set: {z, a} and {a, m} give a, m, z.
    EXPECT_EQ(merged.tags[2], tag("t", "Road", {"a|a", "m|m", "z|z"}));
    ASSERT_EQ(merged.playlists.size(), 1);
    // Track order carries meaning, so paths are not sorted: the document's b and a come first,
    // then c, the one path that the mirror adds.
    EXPECT_EQ(merged.playlists[0].trackPaths, (QStringList{"/m/b.mp3", "/m/a.mp3", "/m/c.mp3"}));
    EXPECT_EQ(merged.playlists[0].name, "Mix");
}

TEST_F(BrowseCollections, LoadMergesDocumentAndMirrorAndWritesBoth)
{
    UserCollectionsPayload doc;
    // "Road" and "road" differ in id, so both stay. The merge goes by id and does not join tags
    // whose names differ just in case, although createAlbumTag() refuses such a name.
    doc.tags = {tag("t", "Road", {"b|b"}), tag("u", "road", {})};
    test::writeFile(file(), encodeCollectionsDocument(doc));
    defaults->setValue(kAlbumTagsDefaultsKey, QString::fromUtf8(encodeMirrorTags({tag("t", "Trip", {"a|a"})})));
    UserCollectionsStore store(defaults, false);
    store.reload();
    ASSERT_EQ(store.albumTags().size(), 2);
    EXPECT_EQ(store.albumTags()[0], tag("t", "Road", {"a|a", "b|b"}));
    EXPECT_EQ(store.albumTags()[1].name, "road");
    // After the load, document and mirror must both equal the list in memory, or the next load
    // would find a difference and save again.
    const auto onDisk = decodeCollectionsDocument(read(file()));
    EXPECT_EQ(onDisk.payload->tags, store.albumTags());
    EXPECT_EQ(decodeLegacyTags(*defaults->string(kAlbumTagsDefaultsKey)), store.albumTags());
    EXPECT_EQ(backupNames().size(), 1); // the old document was copied before the merge was saved
}

// The document lacks schemaVersion and updatedAt but can be read, and the empty mirror adds
// nothing. Missing header fields alone are no reason to save: the bytes must stay the same and no
// backup may appear.
TEST_F(BrowseCollections, UnchangedDocumentWithoutHeaderIsNotRewritten)
{
    test::writeFile(file(), R"({"tags":[{"id":"t","name":"A","albumIDs":["a|a"]}],"playlists":[]})");
    defaults->setValue(kAlbumTagsDefaultsKey, "[]");
    UserCollectionsStore store(defaults, false);
    const auto payload = store.loadCollections();
    EXPECT_EQ(payload.tags.size(), 1);
    EXPECT_EQ(read(file()), QByteArray(R"({"tags":[{"id":"t","name":"A","albumIDs":["a|a"]}],"playlists":[]})"));
    EXPECT_TRUE(backupNames().isEmpty());
}

// A document with a problem is copied aside byte for byte, the entries that can be read are merged
// with the mirror, and a clean document takes its place. With the malformed tag, "b" is dropped
// for its numeric name, and the rest sort by name as Also (c), Good (a), Mirror (m).
TEST_F(BrowseCollections, CorruptDocumentIsKeptAsideAndEverythingReadableSurvives)
{
    struct Case {
        const char* what;
        QByteArray document;
        QStringList expectedTagIDs;
    } cases[] = {
        {"not JSON", "{ this is not json", {"m"}},
        {"one malformed tag",
         R"({"tags":[{"id":"a","name":"Good","albumIDs":["x|x"]},{"id":"b","name":7,"albumIDs":[]},{"id":"c","name":"Also","albumIDs":[]}],"playlists":[]})",
         {"c", "a", "m"}},
        {"text date", R"({"updatedAt":"yesterday","tags":[{"id":"a","name":"Good","albumIDs":[]}]})", {"a", "m"}},
    };
    for (const auto& c : cases) {
        // Every case needs its own data home, since the test expects exactly one file set aside
        // and would count those of earlier cases.
        test::freshDataHome();
        defaults = &UserDefaults::instance();
        defaults->setValue(kAlbumTagsDefaultsKey, QString::fromUtf8(encodeMirrorTags({tag("m", "Mirror", {})})));
        test::writeFile(file(), c.document);
        UserCollectionsStore store(defaults, false);
        store.reload();
        QStringList tagIDs;
        for (const auto& t : store.albumTags())
            tagIDs << t.id;
        EXPECT_EQ(tagIDs, c.expectedTagIDs) << c.what;
        // Listed without waiting for the writer, so the copy is expected to exist as soon as
        // reload() returns.
        const QStringList aside = QDir(QFileInfo(file()).absolutePath()).entryList({"Collections.unreadable-*.json"});
        ASSERT_EQ(aside.size(), 1) << c.what;
        EXPECT_EQ(read(QFileInfo(file()).absolutePath() + "/" + aside[0]), c.document) << c.what;
        EXPECT_TRUE(decodeCollectionsDocument(read(file())).isClean()) << c.what;
    }
}

// Pruning counts just files that pass as backup names and goes by modification time. There are 24
// numbered backups plus one with an upper-case extension, so 25 count, and two other files that
// must never be removed.
TEST_F(BrowseCollections, BackupNamesAndPruningKeepsTheNewest25)
{
    // The time in the name uses hyphens in place of colons and keeps the milliseconds.
    EXPECT_EQ(UserCollectionsStore::backupFileName(QDateTime(QDate(2026, 1, 31), QTime(8, 15, 42, 250), QTimeZone::utc())),
              "collections-backup-2026-01-31T08-15-42.250Z.json");
    QDir().mkpath(backups());
    // Ten days back, so the backups that the store makes during the test are the newest of all.
    const QDateTime base = QDateTime::currentDateTimeUtc().addDays(-10);
    auto make = [&](const QString& name, int ageMinutes) {
        const QString path = backups() + "/" + name;
        test::writeFile(path, "{}");
        QFile f(path);
        // Qt sets a file's time through an open file. ReadWrite keeps the content that was just
        // written.
        f.open(QIODevice::ReadWrite);
        f.setFileTime(base.addSecs(-60 * ageMinutes), QFileDevice::FileModificationTime);
    };
    // Number 00 is the newest and 23 the oldest, each a minute apart.
    for (int i = 0; i < 24; ++i)
        make(QStringLiteral("collections-backup-%1.json").arg(i, 2, 10, QLatin1Char('0')), i);
    make("collections-backup-oldest.JSON", 1000);       // counts: extension compared in lower case
    make("Collections-backup-older-still.json", 2000);  // not a backup name: left alone
    make("notes.txt", 3000);

    UserCollectionsStore store(defaults, false);
    store.setAlbumTags({tag("t", "A", {})}); // no document yet: no backup
    // 24 + 1 + 2 files, unchanged by the first save.
    EXPECT_EQ(backupNames().size(), 27);
    store.setAlbumTags({tag("t", "B", {})}); // 26th backup: the oldest one goes
    const QStringList names = backupNames();
    // Still 27: the second save adds one backup, and pruning back to 25 takes away the one dated
    // 1000 minutes before the base.
    EXPECT_EQ(names.size(), 27);
    EXPECT_FALSE(names.contains("collections-backup-oldest.JSON"));
    EXPECT_TRUE(names.contains("Collections-backup-older-still.json"));
    EXPECT_TRUE(names.contains("notes.txt"));

    // Saves within one millisecond get distinct backups instead of failing.
    for (int i = 0; i < 5; ++i)
        store.setAlbumTags({tag("t", QString::number(i), {})});
    // A name clash would be reported by the writer, so the error text says something only after
    // this wait.
    settle();
    EXPECT_TRUE(store.errorMessage().isEmpty()) << store.errorMessage().toStdString();
}

TEST_F(BrowseCollections, FailedSaveIsReportedAndLeavesTheDocumentAlone)
{
    UserCollectionsStore store(defaults, false);
    store.setAlbumTags({tag("t", "Kept", {})});
    // Reading waits for the first save to finish, so nothing is still being written when the
    // backup folder is replaced below.
    const QByteArray before = read(file());
    // A file where the backup folder should be makes the backup, and so the save, fail.
    QDir(backups()).removeRecursively();
    test::writeFile(backups(), "blocker");
    store.setAlbumTags({tag("t", "Lost?", {})});
    // The document may not be touched once its backup has failed. This read also brings the
    // failure to the store before the error text is checked.
    EXPECT_EQ(read(file()), before);
    EXPECT_FALSE(store.errorMessage().isEmpty());
    EXPECT_EQ(store.albumTags()[0].name, "Lost?");                       // memory keeps the change
    EXPECT_TRUE(defaults->string(kAlbumTagsDefaultsKey)->contains("Lost?")); // and so does the mirror
}

// One store goes through the edits in turn, so each step builds on the one before. Tags sort by
// name, which puts "Empty" (e) at index 0 and "Road" (t) at index 1.
TEST_F(BrowseCollections, TagEditingTable)
{
    UserCollectionsStore store(defaults, false);
    store.setAlbumTags({tag("t", "Road", {}), tag("e", "Empty", {})});
    store.addAlbumToTag("__all_artists__|a|a", "t");
    EXPECT_EQ(store.albumTags()[1].albumIDs, QStringList{"a|a"});
    // Backups serve as a count of saves here: once a document exists, each save copies it first.
    const auto backupsBefore = backupNames().size();
    // An album already in the tag, in either spelling, and an unknown tag id must all end without
    // a save.
    store.addAlbumToTag("a|a", "t");
    store.addAlbumToTag("__all_artists__|a|a", "t");
    store.addAlbumToTag("a|a", "missing");
    EXPECT_EQ(backupNames().size(), backupsBefore); // nothing stored
    store.removeAlbumFromTag("__all_artists__|a|a", "t");
    EXPECT_TRUE(store.albumTags()[1].albumIDs.isEmpty());
    store.removeAlbumFromTag("a|a", "e"); // stores the unchanged list again
    // Two removals, two saves: removing an album that is not in the tag still stores the list.
    EXPECT_EQ(backupNames().size(), backupsBefore + 2);
    store.toggleTagMembership("__all_artists__|b|b", "e");
    EXPECT_EQ(store.albumTags()[0].albumIDs, QStringList{"b|b"});
    store.toggleTagMembership("b|b", "e");
    EXPECT_TRUE(store.albumTags()[0].albumIDs.isEmpty());
    // Names are compared trimmed and without regard to case, so this one collides with "Road". A
    // name of blanks is refused as well.
    EXPECT_FALSE(store.createAlbumTag("  road ").has_value());
    EXPECT_FALSE(store.createAlbumTag("   ").has_value());
    const auto id = store.createAlbumTag(" Trip ", QString("__all_artists__|c|c"));
    ASSERT_TRUE(id.has_value());
    // A UUID in text form without braces: 32 hex digits and 4 hyphens, in lower case.
    EXPECT_EQ(id->size(), 36);
    EXPECT_EQ(*id, id->toLower());
    EXPECT_FALSE(store.renameAlbumTag(*id, "EMPTY"));
    // A tag does not collide with itself, so changing just the case of its own name is allowed.
    EXPECT_TRUE(store.renameAlbumTag(*id, "trip"));
}

TEST_F(BrowseCollections, PlaylistMovesAndMembership)
{
    UserCollectionsStore store(defaults, false);
    const QStringList abcd{"/m/A.mp3", "/m/B.mp3", "/m/C.mp3", "/m/D.mp3"};
    // The dragged track takes the index its target had. Moving down, A goes from 0 to 2 and lands
    // after C; moving up, D goes from 3 to 1 and lands before B. A target that is the same file in
    // another spelling, or a track not in the playlist, changes nothing.
    struct Move {
        QString dragged, target;
        QStringList expected;
    } moves[] = {
        {"/m/A.mp3", "/m/C.mp3", {"/m/B.mp3", "/m/C.mp3", "/m/A.mp3", "/m/D.mp3"}},
        {"/m/D.mp3", "/m/B.mp3", {"/m/A.mp3", "/m/D.mp3", "/m/B.mp3", "/m/C.mp3"}},
        {"/m/B.mp3", "/m/./B.mp3", abcd},
        {"/m/gone.mp3", "/m/B.mp3", abcd},
    };
    for (const auto& m : moves) {
        // Sets the order back to A, B, C, D, so the moves do not add up.
        store.setPlaylists({TrackPlaylist{"p", "Mix", abcd}});
        store.movePlaylistTrackByPaths(m.dragged, m.target, "p");
        EXPECT_EQ(store.playlists()[0].trackPaths, m.expected) << m.dragged.toStdString();
    }

    // The drop delegate moves on entering another row and clears the drag on drop.
    store.setPlaylists({TrackPlaylist{"p", "Mix", abcd}});
    // Both delegates point at this one value, which stands for the drag in progress. It must
    // outlive them.
    std::optional<QString> dragging = QString("/m/A.mp3");
    PlaylistTrackDropDelegate onC{"/m/C.mp3", &dragging, [&](const QString& d, const QString& t) {
        store.movePlaylistTrackByPaths(d, t, "p");
    }};
    PlaylistTrackDropDelegate onA{"/m/A.mp3", &dragging, onC.move};
    onA.dropEntered();
    // Entering the row of the dragged track itself is no move.
    EXPECT_EQ(store.playlists()[0].trackPaths, abcd);
    onC.dropEntered();
    EXPECT_EQ(store.playlists()[0].trackPaths[2], "/m/A.mp3");
    // The track already moved when the row was entered, so the drop just ends the drag.
    EXPECT_TRUE(onC.performDrop());
    EXPECT_FALSE(dragging.has_value());

    LocalTrack b = track("x", "y", "B");
    b.url = "/m/./B.mp3";
    EXPECT_FALSE(store.appendTrackToPlaylist(b, "p")); // already there in another spelling
    LocalTrack e = track("x", "y", "E");
    e.url = "/m//E.mp3";
    EXPECT_TRUE(store.appendTrackToPlaylist(e, "p"));
    // Paths are cleaned before they are stored, so the doubled slash is gone.
    EXPECT_EQ(store.playlists()[0].trackPaths.last(), "/m/E.mp3");
    // Removal matches by cleaned path too: "/m/./B.mp3" takes out "/m/B.mp3".
    store.removeTrackFromPlaylist(b, "p");
    EXPECT_FALSE(store.playlists()[0].trackPaths.contains("/m/B.mp3"));
}

// This store is made with true as its second argument and follows changes of the defaults without
// a call to reload().
TEST_F(BrowseCollections, MirrorChangeReloadsAndFindsNothingNew)
{
    UserCollectionsStore store(defaults, true);
    store.setAlbumTags({tag("t", "Road", {"a|a"})});
    // Someone else adds a tag through the mirror.
    QList<AlbumTagCollection> mirror = store.albumTags();
    mirror << tag("n", "New", {"b|b"});
    defaults->setValue(kAlbumTagsDefaultsKey, QString::fromUtf8(encodeMirrorTags(mirror)));
    // The change reaches the store through the event loop, and the new tag is merged in and saved
    // to the document.
    QCoreApplication::processEvents();
    ASSERT_EQ(store.albumTags().size(), 2);
    EXPECT_EQ(decodeCollectionsDocument(read(file())).payload->tags.size(), 2);
    const QByteArray saved = read(file());
    QCoreApplication::processEvents();
    // Saving also touches the mirror, which the store watches. A further round of events must find
    // nothing new, or the store would keep reloading and saving in answer to itself.
    EXPECT_EQ(read(file()), saved);
}
