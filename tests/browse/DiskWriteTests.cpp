/*
 * Checks how the program's own files reach the disk: which thread syncs them, and what is left
 * when the program is killed or ends normally. The first test records sync calls around a series
 * of changes made through UserDefaults and UserCollectionsStore. The other two belong together:
 * the parent starts this same executable again with a filter for the child test, steers it through
 * environment variables, and reads the document that the child leaves behind.
 */
#include "BrowseTestTracks.h"
#include "SyncWatch.h"
#include "TestSupport.h"
#include "browse/CollectionsCodec.h"
#include "browse/UserCollectionsStore.h"
#include "platform/AppPaths.h"
#include "platform/DiskWriter.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>

using namespace vireo;

namespace {

// Reads straight from the disk without waiting for the writer, so callers flush or let the child
// end first. A file that cannot be opened gives empty bytes.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

std::optional<UserCollectionsPayload> storedCollections()
{
    // Takes the payload alone and drops the list of problems; the callers here check for a payload
    // before they look inside.
    return decodeCollectionsDocument(fileBytes(UserCollectionsStore::collectionsFileURL())).payload;
}

bool storedTagNamed(const QString& name)
{
    const auto stored = storedCollections();
    if (!stored)
        return false;
    for (const AlbumTagCollection& tag : stored->tags) {
        if (tag.name == name)
            return true;
    }
    return false;
}

} // namespace

// Each kind of write the window's thread starts of the program's own files: none is synced on
// that thread, all by the one shared writer, and the file holds the change once the writer is done.
TEST(DiskWrites, TheWindowsThreadNeverSyncsAFile)
{
    test::freshDataHome();
    // Comes after the new data home and before the instance is fetched, so the defaults used below
    // belong to that home.
    UserDefaults::resetForTesting();
    UserDefaults& defaults = UserDefaults::instance();
    UserCollectionsStore store(&defaults, true);
    const auto window = std::this_thread::get_id();
    std::thread::id writer;
    // Learns the id of the writer's thread by running a job on it. The flush with the same key
    // waits for that job, so the variable is set before it is read.
    DiskWriter::shared().post(QStringLiteral("which thread"), [&writer] { writer = std::this_thread::get_id(); });
    DiskWriter::shared().flush(QStringLiteral("which thread"));
    ASSERT_NE(writer, window);

    // Filled by the case that makes the tag and used by the later ones that rename and delete it,
    // so the cases depend on their order.
    QString tagID;
    LocalTrack second = test::track("Band", "Record", "Second");
    second.url = QStringLiteral("/m/second.mp3");
    struct Case {
        const char* what;
        std::function<void()> change;
        std::function<bool()> saved;
    };
    // Each case makes one kind of change and says how to tell from the disk, not from memory, that
    // it was saved. All of them work on the same store, so each starts from what the previous ones
    // left.
    const Case cases[] = {
        {"a user default", [&] { defaults.setValue(QStringLiteral("vireo_enable_mini_player"), true); },
         [&] { return QSettings(defaults.filePath(), QSettings::IniFormat).value("vireo_enable_mini_player").toBool(); }},
        {"the first load of the collections", [&] { store.reload(); },
         [&] { return storedCollections().has_value(); }},
        {"a new tag", [&] { tagID = store.createAlbumTag(QStringLiteral("Road"), QStringLiteral("a|a")).value_or(QString()); },
         [&] { return storedTagNamed(QStringLiteral("Road")); }},
        {"a renamed tag", [&] { store.renameAlbumTag(tagID, QStringLiteral("Trip")); },
         [&] { return storedTagNamed(QStringLiteral("Trip")); }},
        {"a new playlist and a song added to it",
         [&] {
             const auto id = store.createPlaylist(QStringLiteral("Mix"), QStringLiteral("/m/first.mp3"));
             // Both changes go out before any flush, and the document must then hold both songs in
             // this order.
             store.appendTrackToPlaylist(second, id.value_or(QString()));
         },
         [&] {
             const auto stored = storedCollections();
             return stored && stored->playlists.size() == 1
                 && stored->playlists[0].trackPaths == QStringList({"/m/first.mp3", "/m/second.mp3"});
         }},
        {"a deleted tag", [&] { store.deleteAlbumTag(tagID); },
         [&] { return storedCollections() && storedCollections()->tags.isEmpty(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts the record just before the change, so the syncs of the case before are not
        // counted.
        test::startSyncRecord();
        c.change();
        QCoreApplication::processEvents(); // a change of the settings mirror reloads the lists
        // Comes after the events, so saves started by a reload are written, and recorded, as well.
        DiskWriter::shared().flushAll();
        const std::vector<test::SyncCall> calls = test::syncRecord();
        // Without this check a change that was never synced would pass, because the loop below
        // would have nothing to look at.
        EXPECT_FALSE(calls.empty()) << "the change was synced to the disk";
        for (const test::SyncCall& call : calls) {
            EXPECT_NE(call.thread, window) << "synced on the window's thread";
            EXPECT_EQ(call.thread, writer) << "synced by another thread than the shared writer";
        }
        EXPECT_TRUE(c.saved());
    }
    EXPECT_TRUE(store.errorMessage().isEmpty()) << store.errorMessage().toStdString();
}

// The child side of the test below: saves the tags again and again, telling each save that is
// done, or saves once and ends normally.
TEST(DiskWrites, ChildThatSavesCollections)
{
    const QByteArray mode = qgetenv("VIREO_SAVES_CHILD");
    // In a normal run of the tests the variable is not set. Going on would enter the endless loop
    // below.
    if (mode.isEmpty())
        GTEST_SKIP() << "runs only as the child of the test below";
    // Set before the defaults and the store are made, so the child's files land in the folder that
    // the parent chose and reads.
    qputenv("XDG_DATA_HOME", qgetenv("VIREO_SAVES_CHILD_DATA"));
    qputenv("XDG_CONFIG_HOME", qgetenv("VIREO_SAVES_CHILD_CONFIG"));
    UserDefaults::resetForTesting();
    UserCollectionsStore store(&UserDefaults::instance(), false);
    QStringList albums;
    // Two hundred albums make the document long enough that a partly written one can be told from
    // a whole one. The number is padded to three digits and fills both places, as in "artist
    // 007|album 007".
    for (int i = 0; i < 200; ++i)
        albums.append(QStringLiteral("artist %1|album %1").arg(i, 3, 10, QLatin1Char('0')));
    if (mode == "quit") {
        store.setAlbumTags({AlbumTagCollection{QStringLiteral("t"), QStringLiteral("Last"), albums}});
        // No flush here on purpose: the last save must get to the disk through the normal end of
        // the program.
        return; // the application's end writes it
    }
    // Has no end of its own; the parent kills the process.
    for (int i = 0;; ++i) {
        store.setAlbumTags({AlbumTagCollection{QStringLiteral("t"), QStringLiteral("Save %1").arg(i), albums}});
        // Saves 0, 8, 16 and so on are flushed and then told, in that order, so a number is
        // printed only once its save is on disk. The saves between go unflushed and keep the
        // writer busy when the kill comes.
        if (i % 8 == 0) {
            DiskWriter::shared().flush(UserCollectionsStore::collectionsFileURL());
            std::printf("saved %d\n", i);
            // Output to a pipe is buffered, and the parent would wait for lines still held in the
            // child.
            std::fflush(stdout);
        }
    }
}

TEST(DiskWrites, AKilledProgramKeepsEverySaveItWasToldIsDoneAndAQuitWritesTheLast)
{
    for (const char* mode : {"kill", "quit"}) {
        SCOPED_TRACE(mode);
        // A folder of its own for each mode, so the quit run cannot find the document of the kill
        // run.
        const QString home = test::makeTempDir(QStringLiteral("saves"));
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("VIREO_SAVES_CHILD_DATA", home + "/data");
        env.insert("VIREO_SAVES_CHILD_CONFIG", home + "/config");
        env.insert("VIREO_SAVES_CHILD", QString::fromLatin1(mode));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=DiskWrites.ChildThatSavesCollections"});
        ASSERT_TRUE(child.waitForStarted(30000));
        const QString file = home + "/data/Vireo/Collections.json";
        if (std::string(mode) == "kill") {
            // Killed at once after the third save it was told is done, while it keeps saving.
            int told = -1;
            int heard = 0;
            // Looks for a line already buffered before it waits, because waiting reports new data
            // only. The wait ends the loop when the child stays silent or dies, and the count
            // below then fails.
            while (heard < 3 && (child.canReadLine() || child.waitForReadyRead(120000))) {
                const QByteArray line = child.readLine().trimmed();
                // The child also prints the usual gtest lines, which are passed over.
                if (line.startsWith("saved ")) {
                    told = line.mid(6).toInt();
                    ++heard;
                }
            }
            ASSERT_EQ(heard, 3);
            ::kill(pid_t(child.processId()), SIGKILL);
            // The file is read only after the process is gone, so nothing can change it any more.
            ASSERT_TRUE(child.waitForFinished(60000));
            const auto stored = decodeCollectionsDocument(fileBytes(file));
            // A kill in the middle of a save must leave a whole older or newer document, never a
            // torn one.
            ASSERT_TRUE(stored.isClean()) << stored.problems.join("; ").toStdString();
            ASSERT_EQ(stored.payload->tags.size(), 1);
            const AlbumTagCollection tag = stored.payload->tags[0];
            // Drops "Save " and compares the number. The third number told is 16, so "Save 16" or
            // a later one is right, as the child went on saving until the kill; a smaller one
            // would mean that a finished save was lost.
            EXPECT_GE(tag.name.mid(5).toInt(), told) << qPrintable(tag.name);
            EXPECT_EQ(tag.albumIDs.size(), 200) << "the document is whole";
        } else {
            ASSERT_TRUE(child.waitForFinished(120000));
            // A normal exit is part of the check, since the last save is written on the way out.
            EXPECT_EQ(child.exitCode(), 0) << child.readAll().toStdString();
            const auto stored = decodeCollectionsDocument(fileBytes(file));
            ASSERT_TRUE(stored.isClean());
            ASSERT_EQ(stored.payload->tags.size(), 1);
            EXPECT_EQ(stored.payload->tags[0].name, "Last");
        }
    }
}
