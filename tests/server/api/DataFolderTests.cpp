// The data folder on a real temporary home: everything the app keeps there is the user's alone.
#include "TestPictures.h"
#include "ApiTestSupport.h"

#include "TestSupport.h"

#include "browse/UserCollectionsStore.h"
#include "library/pipeline/AlbumOverrideArtwork.h"
#include "metadata/AlbumArtCacheService.h"
#include "platform/AppPaths.h"
#include "platform/DiskWriter.h"
#include "server/api/ListeningHistoryStore.h"
#include "server/api/TranscodeService.h"

#include <QCoroTask>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace vireo;
using namespace vireo::test;

namespace {

// The permission bits of a path itself (a link is not followed); -1 when it is missing.
int modeOf(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // Masks off the file type, so a regular file's 0100600 becomes 0600, while the setuid, setgid
    // and sticky bits would still show.
    return int(st.st_mode & 07777);
}

void setMode(const QString& path, mode_t mode)
{
    // chmod sets the mode whatever the umask is, but it follows links. A failed ASSERT leaves this
    // function and not the test that called it.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0) << path.toStdString();
}

} // namespace

// Works in two halves: first prepareAppDataDir has to tighten a folder left open, then several
// parts of the app write something and the whole folder is walked for entries with other modes.
TEST(DataFolder, EverythingKeptThereIsUserOnlyAlsoWhatAnOlderRunLeftOpen)
{
    freshDataHome();
    const QString data = AppPaths::appDataDir();

    // What an older run left behind, readable (and partly writable) by every user.
    ASSERT_TRUE(QDir().mkpath(data + "/TranscodeCache/m4a"));
    writeFile(data + "/ListeningHistory.json", "[]");
    writeFile(data + "/TranscodeCache/m4a/old.m4a", "old");
    setMode(data, 0755);
    setMode(data + "/TranscodeCache", 0775);
    setMode(data + "/TranscodeCache/m4a", 0777);
    setMode(data + "/ListeningHistory.json", 0644);
    setMode(data + "/TranscodeCache/m4a/old.m4a", 0666);
    // A link into the data folder is left alone and never followed.
    const QString outside = makeTempDir("outside") + "/shared.txt";
    writeFile(outside, "shared");
    setMode(outside, 0644);
    ASSERT_TRUE(QFile::link(outside, data + "/link-to-shared"));

    // Expected to change the folder itself as well as what lies below it: folders to 0700, files
    // to 0600.
    EXPECT_EQ(AppPaths::prepareAppDataDir(), data);
    EXPECT_EQ(modeOf(data), 0700);
    EXPECT_EQ(modeOf(data + "/TranscodeCache"), 0700);
    EXPECT_EQ(modeOf(data + "/TranscodeCache/m4a"), 0700);
    EXPECT_EQ(modeOf(data + "/ListeningHistory.json"), 0600);
    EXPECT_EQ(modeOf(data + "/TranscodeCache/m4a/old.m4a"), 0600);
    // A chmod through the link would have made this 0600.
    EXPECT_EQ(modeOf(outside), 0644);
    // Removed before the walk below, which reads the link's own mode and would list it as open.
    ASSERT_TRUE(QFile::remove(data + "/link-to-shared"));

    // Everything the app writes from here on, by its own hand or through SQLite and ffmpeg.
    AudioLibrary library = makeAudioLibrary(1.0); // Library.sqlite and its journal, through SQLite
    (void)await(library.store->createMetadataBackup(QStringLiteral("permissions"), false));

    ListeningHistoryStore history;
    ListeningHistoryEventRequest played;
    played.eventType = QStringLiteral("play");
    played.trackPath = library.mp3();
    history.recordListeningEvent(played, library.tracks[0]);

    UserCollectionsStore collections(nullptr, false);
    collections.setAlbumTags({AlbumTagCollection{QStringLiteral("1f0c1f3e-0000-4000-8000-000000000001"),
                                                 QStringLiteral("Tag"), {QStringLiteral("band|record")}}});
    // The file must be on disk before the backup below is asked for.
    DiskWriter::shared().flushAll(); // the save is written off the window's thread
    (void)collections.backupCollectionsFile(UserCollectionsStore::collectionsFileURL());

    AlbumArtCacheService artCache(nullptr);
    // The length is given as 8: just the PNG signature, with no picture behind it.
    EXPECT_TRUE(await(artCache.storeArtworkData(QByteArray("\x89PNG\r\n\x1a\n", 8), QStringLiteral("permissions"))));
    const QString picture = makeTempDir("pictures") + "/cover.png";
    writeFile(picture, pictureBytes("PNG"));
    (void)storeAlbumOverrideArtwork(picture, QStringLiteral("Band"), QStringLiteral("Record"));

    TranscodeService transcoder(AppPaths::appDataPath(QStringLiteral("TranscodeCache")));
    const TranscodeResult encoded = await(transcoder.transcodeTrack(library.flac(), "mp3", "160k"));
    // The output goes to a folder named after the format, here made anew beside the older m4a
    // folder.
    EXPECT_TRUE(encoded.outputPath.startsWith(data + "/TranscodeCache/mp3/"));

    QStringList seen;
    QStringList open;
    // Hidden and System bring in dot files and broken links, so that a leftover temporary file is
    // checked too.
    QDirIterator it(data, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(data).relativeFilePath(path);
        seen << relative;
        const int expected = it.fileInfo().isDir() ? 0700 : 0600;
        // Collects path and octal mode, for example "Library.sqlite 644", so one failure names
        // each open entry.
        if (modeOf(path) != expected)
            open << QStringLiteral("%1 %2").arg(relative).arg(modeOf(path), 0, 8);
    }
    EXPECT_EQ(open, QStringList());
    // Proves that the walk met what the steps above wrote; an empty folder would pass the mode
    // check as well.
    for (const char* name : {"Library.sqlite", "MetadataBackups",
                             "ListeningHistory.json", "Collections.json", "CollectionBackups", "AlbumArtCache",
                             "AlbumOverrides", "TranscodeCache/mp3"})
        EXPECT_TRUE(seen.contains(QString::fromLatin1(name))) << name << " in " << seen.join(", ").toStdString();
    // The trailing slash asks for something inside the folder, not just the folder.
    EXPECT_FALSE(seen.filter(QStringLiteral("MetadataBackups/")).isEmpty());
    EXPECT_FALSE(seen.filter(QStringLiteral("CollectionBackups/")).isEmpty());
    EXPECT_FALSE(seen.filter(QStringLiteral("AlbumArtCache/")).isEmpty());
    EXPECT_FALSE(seen.filter(QStringLiteral("AlbumOverrides/")).isEmpty());
}
