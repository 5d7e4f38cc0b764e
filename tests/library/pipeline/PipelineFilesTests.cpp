#include "PipelineTestPrinting.h"
#include "TestPictures.h"
#include "TestSupport.h"
#include "fakeweb/FakeWebServer.h"
#include "library/pipeline/AlbumOverrideArtwork.h"
#include "library/pipeline/FolderWatcher.h"
#include "library/pipeline/PipelineJobs.h"
#include "library/pipeline/RecentDiscovery.h"
#include "platform/Errors.h"
#include "platform/UserDefaults.h"

#include <QCoroTask>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

using namespace vireo;

namespace {

LocalTrack albumTrack(const QString& artist, const QString& album)
{
    LocalTrack t;
    t.url = QStringLiteral("/m/") + artist + QLatin1Char('/') + album + QStringLiteral(".mp3");
    t.artist = artist;
    t.album = album;
    return t;
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

TEST(PipelineRecentDiscovery, NewAlbumsLeadWithoutRepeatsAndTheListIsCapped)
{
    test::freshDataHome();
    UserDefaults& defaults = UserDefaults::instance();
    const QString key = QString::fromLatin1(kRecentDiscoveryAlbumIDsKey);

    EXPECT_EQ(decodeRecentDiscoveryAlbumIDs(QString("[\"a\\/b|c\"]")), QStringList{"a/b|c"});
    EXPECT_TRUE(decodeRecentDiscoveryAlbumIDs(std::nullopt).isEmpty());
    EXPECT_TRUE(decodeRecentDiscoveryAlbumIDs(QString("{")).isEmpty());

    // No new tracks: a malformed value stays untouched.
    defaults.setValue(key, QStringLiteral("{not json"));
    recordRecentDiscoveryAlbums({}, defaults);
    EXPECT_EQ(defaults.string(key), QStringLiteral("{not json"));

    // Malformed counts as empty.
    recordRecentDiscoveryAlbums({albumTrack("A", "One"), albumTrack("A", "One"), albumTrack("AC/DC", "Two")}, defaults);
    EXPECT_EQ(defaults.string(key), QStringLiteral(R"(["a|one","ac\/dc|two"])"));

    QList<LocalTrack> fifty;
    for (int i = 0; i < 50; ++i)
        fifty.append(albumTrack(QStringLiteral("Artist %1").arg(i), QStringLiteral("Album")));
    recordRecentDiscoveryAlbums(fifty, defaults);
    QStringList ids = readRecentDiscoveryAlbumIDs(defaults);
    ASSERT_EQ(ids.size(), 40);
    EXPECT_EQ(ids.first(), "artist 0|album");
    EXPECT_EQ(ids.last(), "artist 39|album");

    // An album seen again moves to the front.
    recordRecentDiscoveryAlbums({albumTrack("Artist 9", "Album")}, defaults);
    ids = readRecentDiscoveryAlbumIDs(defaults);
    EXPECT_EQ(ids.size(), 40);
    EXPECT_EQ(ids.first(), "artist 9|album");
    EXPECT_EQ(ids.count("artist 9|album"), 1);
}

TEST(PipelineAlbumOverrideArtwork, LocalImagesAreCopiedUnderTheAlbumNumberAndANameOfTheirOwn)
{
    test::freshDataHome();
    const QString dir = test::makeTempDir(QStringLiteral("pictures"));
    const QByteArray first = test::pictureBytes("PNG", Qt::red);
    const QByteArray second = test::pictureBytes("PNG", Qt::blue);
    test::writeFile(dir + "/Cover.PNG", first);
    test::writeFile(dir + "/noextension", test::pictureBytes("JPEG"));
    const auto digest = [](const QByteArray& bytes) {
        return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().left(16));
    };

    const QString png = storeAlbumOverrideArtwork(dir + "/Cover.PNG", "The Band", "Record (Deluxe Edition)");
    EXPECT_TRUE(QFileInfo(png).isAbsolute());
    EXPECT_EQ(QFileInfo(png).absolutePath(), QFileInfo(albumOverridesDirectory()).absoluteFilePath());
    EXPECT_TRUE(png.endsWith(".png"));
    EXPECT_EQ(QFileInfo(png).fileName(), albumOverrideFileName("Band", "record", digest(first), "png")); // same album ID
    // The number of "band|record" (64-bit FNV-1a, as a magnitude), then the picture's digest.
    EXPECT_EQ(QFileInfo(png).fileName(), QStringLiteral("album-override-3978385600847176293-") + digest(first) + ".png");
    // The keys fold the accent: the number of "sigur ros|takk".
    EXPECT_EQ(albumOverrideFileName(QString::fromUtf8("Sigur R\xc3\xb3s"), "Takk", "0123456789abcdef", "jpg"),
              QStringLiteral("album-override-3993233351854950778-0123456789abcdef.jpg"));
    EXPECT_EQ(readAll(png), first);

    // Another picture gets a name of its own (a view showing the old file's cached image cannot
    // take it for the new one); the earlier file stays.
    test::writeFile(dir + "/Cover.PNG", second);
    const QString replaced = storeAlbumOverrideArtwork(dir + "/Cover.PNG", "The Band", "Record");
    EXPECT_NE(replaced, png);
    EXPECT_EQ(readAll(replaced), second);
    EXPECT_EQ(readAll(png), first);
    // The same picture again: the same file.
    EXPECT_EQ(storeAlbumOverrideArtwork(dir + "/Cover.PNG", "The Band", "Record"), replaced);

    const QString jpg = storeAlbumOverrideArtwork(dir + "/noextension", "The Band", "Record");
    EXPECT_TRUE(jpg.endsWith(".jpg"));
    EXPECT_TRUE(QFile::exists(replaced)); // the png stays

    // A vanished source fails and leaves the earlier files, and no partial copy.
    EXPECT_THROW(storeAlbumOverrideArtwork(dir + "/gone.png", "The Band", "Record"), VireoError);
    EXPECT_EQ(readAll(replaced), second);
    EXPECT_EQ(QDir(albumOverridesDirectory()).entryList(QDir::Files | QDir::Hidden).size(), 3);
}

TEST(PipelineAlbumOverrideArtwork, AFileThatIsNotAPictureIsRefusedAndTheCoverStays)
{
    test::freshDataHome();
    const QString dir = test::makeTempDir(QStringLiteral("pictures"));
    const QByteArray good = test::pictureBytes("PNG");
    test::writeFile(dir + "/good.png", good);
    const QString cover = storeAlbumOverrideArtwork(dir + "/good.png", "Band", "Record");

    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"empty.png", QByteArray()},
        {"notes.png", "these are not pixels\n"},
        {"cut.png", good.left(good.size() / 2)},
        {"page.jpg", "<html><body>Not found</body></html>"},
    };
    const QString expected = QStringLiteral(
        "The chosen artwork file is not a picture Vireo can open, so the album keeps its current artwork.");
    for (const auto& c : cases) {
        const QString source = dir + QLatin1Char('/') + QLatin1String(c.name);
        test::writeFile(source, c.bytes);
        QString message;
        try {
            (void)storeAlbumOverrideArtwork(source, "Band", "Record");
        } catch (const VireoError& e) {
            message = e.description();
        }
        EXPECT_EQ(message, expected) << c.name;
        message.clear();
        try {
            (void)test::await(storeAlbumOverrideArtworkInBackground(source, "Band", "Record"));
        } catch (const VireoError& e) {
            message = e.description();
        }
        EXPECT_EQ(message, expected) << c.name;
        EXPECT_EQ(readAll(cover), good) << c.name;
    }
    EXPECT_EQ(QDir(albumOverridesDirectory()).entryList(QDir::Files), QStringList{QFileInfo(cover).fileName()});
}

TEST(PipelineAlbumOverrideArtwork, DownloadsNameTheFileByContentTypeAndRejectBadAnswers)
{
    test::freshDataHome();
    test::FakeWebServer server;
    ASSERT_TRUE(server.start());
    const QByteArray pngData = test::pictureBytes("PNG");
    server.route("/a", test::FakeResponse::bytes(pngData, "image/png; charset=binary"));
    server.route("/b", test::FakeResponse::bytes(test::pictureBytes("PNG", Qt::blue), "image/webp"));
    server.route("/c", test::FakeResponse::bytes(test::pictureBytes("JPEG"), "image/gif"));
    server.route("/text", test::FakeResponse::bytes("<html>Not found</html>", "image/png"));
    server.route("/empty", test::FakeResponse::bytes("", "image/png"));
    server.route("/missing", test::FakeResponse::statusOnly(404));
    test::FakeResponse truncated = test::FakeResponse::bytes("OTHERDATA", "image/png");
    truncated.truncateAfter = 5;
    server.route("/truncated", truncated);
    QNetworkAccessManager session;
    const QString base = server.baseUrl();

    // The saved file's path, or the error's description.
    auto download = [&](const QUrl& url, const QString& album) -> std::pair<std::optional<QString>, QString> {
        try {
            return {test::await(downloadAlbumOverrideArtwork(&session, url, "Artist", album)), QString()};
        } catch (const VireoError& e) {
            return {std::nullopt, e.description()};
        }
    };
    auto path = [&](const QString& p, const QString& album) {
        return download(QUrl(base + p), album).first.value_or(QString());
    };
    const QString png = path("/a", "A");
    EXPECT_TRUE(png.endsWith(".png"));
    EXPECT_EQ(readAll(png), pngData);
    EXPECT_TRUE(path("/b", "B").endsWith(".webp"));
    EXPECT_TRUE(path("/c", "C").endsWith(".jpg"));

    const int filesBefore = QDir(albumOverridesDirectory()).entryList(QDir::Files).size();
    // An empty body is a failed download, and the album's earlier picture stays.
    EXPECT_TRUE(download(QUrl(base + "/empty"), "A").second.contains("no image data"));
    EXPECT_EQ(readAll(png), pngData);
    // A body that is not a picture, whatever its type says, is refused.
    EXPECT_TRUE(download(QUrl(base + "/text"), "A").second.contains("is not a picture Vireo can open"));
    EXPECT_EQ(readAll(png), pngData);
    EXPECT_TRUE(download(QUrl(base + "/missing"), "A").second.contains("404"));
    // A picture that breaks off is a failed download: the earlier picture is not replaced.
    EXPECT_FALSE(download(QUrl(base + "/truncated"), "A").second.isEmpty());
    EXPECT_EQ(readAll(png), pngData);
    EXPECT_TRUE(download(QUrl::fromLocalFile(png), "Z").second.contains("not a web address"));
    EXPECT_EQ(QDir(albumOverridesDirectory()).entryList(QDir::Files).size(), filesBefore);
}

namespace {

// Collects what a watcher reports until a file named `sentinel` shows up among its changed files;
// events are read in order, so everything done before the sentinel was written has been read by then.
QSet<QString> changedUpTo(FolderWatcher& watcher, QSignalSpy& spy, const QString& sentinel)
{
    QSet<QString> files;
    const bool seen = QTest::qWaitFor(
        [&] {
            files.unite(watcher.takeChangedFiles());
            return files.contains(sentinel);
        },
        30000);
    EXPECT_TRUE(seen) << "never reported: " << sentinel.toStdString();
    EXPECT_GE(spy.count(), 1);
    spy.clear();
    return files;
}

} // namespace

// Every folder below the watched one is followed, folders added, renamed or moved in later
// included; hidden folders, bundles and folders moved out of the tree are not.
TEST(PipelineFolderWatcher, ReportsChangesAnywhereBelowTheFolder)
{
    const QString root = test::makeTempDir(QStringLiteral("watched"));
    const QString outside = test::makeTempDir(QStringLiteral("outside"));
    for (const char* dir : {"Artist/Album/CD1", "Artist/Other", ".hidden/Inner", "Tool.app/Contents"})
        ASSERT_TRUE(QDir().mkpath(root + "/" + dir));
    test::writeFile(root + "/Artist/Album/CD1/01.mp3", "x");
    test::writeFile(root + "/Artist/Album/CD1/02.mp3", "x");
    test::writeFile(root + "/Artist/Other/03.mp3", "x");
    FolderWatcher watcher;
    ASSERT_TRUE(watcher.start(root));
    EXPECT_GE(watcher.descriptor(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !watcher.isStarting(); }, 30000));
    EXPECT_EQ(watcher.watchedFolders(), 5); // the root, Artist, Album, CD1 and Other
    QSignalSpy spy(&watcher, &FolderWatcher::changed);

    struct Case {
        const char* what;
        QString script;
        QString sentinel;          // a file the script changes last
        QStringList reported;      // changed files reported with it
        QStringList notReported;
        qsizetype folders;         // watched afterwards
    };
    const QString cd1 = root + "/Artist/Album/CD1";
    const QList<Case> cases{
        {"a file retagged in place deep down", "printf y > Artist/Album/CD1/01.mp3", cd1 + "/01.mp3", {}, {}, 5},
        {"a file given a new time", "touch -d 2001-01-01 Artist/Album/CD1/02.mp3", cd1 + "/02.mp3", {}, {}, 5},
        {"a rename inside an album, a deletion and a move between albums",
         "mv Artist/Album/CD1/02.mp3 Artist/Album/CD1/02b.mp3 && rm Artist/Other/03.mp3 && "
         "mv Artist/Album/CD1/01.mp3 Artist/Other/01.mp3",
         root + "/Artist/Other/01.mp3", {cd1 + "/02b.mp3"}, {}, 5},
        {"hidden and bundle folders are left out",
         "printf y > .hidden/Inner/a.mp3 && printf y > Tool.app/Contents/b.mp3 && printf y > Artist/s1.mp3",
         root + "/Artist/s1.mp3", {}, {root + "/.hidden/Inner/a.mp3", root + "/Tool.app/Contents/b.mp3"}, 5},
        // What a new folder holds when it is first seen is new to the rescan anyway; what is
        // written in it afterwards is reported.
        {"a folder added with a folder inside", "mkdir -p New/Disc && printf y > New/Disc/s2.mp3 && printf y > Artist/s2.mp3",
         root + "/Artist/s2.mp3", {}, {}, 7},
        {"a file written in the added folder later", "printf z > New/Disc/later.mp3", root + "/New/Disc/later.mp3", {},
         {}, 7},
        {"a folder renamed: its folders follow under the new name",
         "mv New Renamed && printf y > Renamed/Disc/s3.mp3", root + "/Renamed/Disc/s3.mp3", {}, {}, 7},
        {"a folder moved in from elsewhere",
         "mkdir -p '" + outside + "/In/Deep' && mv '" + outside + "/In' In && printf y > Artist/s4.mp3",
         root + "/Artist/s4.mp3", {}, {}, 9},
        {"a file written in the folder moved in", "printf y > In/Deep/s5.mp3", root + "/In/Deep/s5.mp3", {}, {}, 9},
        {"a folder moved out", "mv In '" + outside + "/Out' && printf y > Artist/s6.mp3", root + "/Artist/s6.mp3", {},
         {}, 7},
        {"a file written in the folder moved out is not reported",
         "printf y > '" + outside + "/Out/Deep/gone.mp3' && printf y > Artist/s7.mp3", root + "/Artist/s7.mp3", {},
         {outside + "/Out/Deep/gone.mp3", root + "/In/Deep/gone.mp3"}, 7},
        {"a folder deleted", "rm -r Renamed && printf y > Artist/s8.mp3", root + "/Artist/s8.mp3", {}, {}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(test::runShell(root, c.script));
        const QSet<QString> files = changedUpTo(watcher, spy, c.sentinel);
        for (const QString& path : c.reported)
            EXPECT_TRUE(files.contains(path)) << path.toStdString();
        for (const QString& path : c.notReported)
            EXPECT_FALSE(files.contains(path)) << path.toStdString();
        // A deleted folder's watch ends with an event of its own, read soon after.
        EXPECT_TRUE(QTest::qWaitFor([&] { return watcher.watchedFolders() == c.folders; }, 30000))
            << watcher.watchedFolders();
    }

    // The folder itself deleted: reported, and nothing is watched any more.
    ASSERT_TRUE(test::runShell(outside, "rm -r '" + root + "'"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !watcher.isWatching(); }, 30000));
    EXPECT_GE(spy.count(), 1);

    FolderWatcher missing;
    EXPECT_FALSE(missing.start(root + "/does-not-exist"));
    EXPECT_LT(missing.descriptor(), 0);
    EXPECT_FALSE(missing.isWatching());
}

// With the system's limit of watches reached (a limit of three, in a user namespace of its own),
// the watcher says so once in the log, gives back the watches below the root and finds changes
// anywhere in the tree by walking it.
TEST(PipelineFolderWatcher, AtTheWatchLimitItSaysSoOnceAndWalksTheTreeInstead)
{
    QProcess check;
    check.start(QStringLiteral("unshare"), {"-U", "-r", "sh", "-c", "echo 3 > /proc/sys/user/max_inotify_watches"});
    if (!check.waitForFinished(30000) || check.exitStatus() != QProcess::NormalExit || check.exitCode() != 0)
        GTEST_SKIP() << "no user namespace with a limit of its own here: "
                     << check.readAllStandardError().toStdString();
    const QString root = test::makeTempDir(QStringLiteral("limited"));
    for (const char* dir : {"A/1", "A/2", "B/1", "B/2", "C/1"})
        ASSERT_TRUE(QDir().mkpath(root + "/" + dir));
    test::writeFile(root + "/B/2/song.mp3", "x");

    QProcess child;
    child.start(QStringLiteral("unshare"),
                {"-U", "-r", "sh", "-c", "echo 3 > /proc/sys/user/max_inotify_watches && exec \"$0\" \"$@\"",
                 QStringLiteral(FOLDER_WATCH_CHILD), root, "100"});
    QStringList lines;
    QByteArray pending;
    auto readLines = [&] {
        pending += child.readAllStandardOutput();
        for (qsizetype end; (end = pending.indexOf('\n')) >= 0; pending.remove(0, end + 1))
            lines << QString::fromUtf8(pending.left(end));
    };
    auto reported = [&](const QString& line) {
        return QTest::qWaitFor(
            [&] {
                readLines();
                return lines.contains(line) || child.state() == QProcess::NotRunning;
            },
            60000);
    };
    auto changes = [&] { return lines.count(QStringLiteral("changed")); };
    ASSERT_TRUE(reported("watching 1 1")) << lines.join('|').toStdString() << child.readAllStandardError().toStdString();
    ASSERT_TRUE(lines.contains("watching 1 1")) << lines.join('|').toStdString();

    const struct {
        const char* what;
        const char* script;
    } cases[] = {
        {"a file deep down rewritten", "printf yy > B/2/song.mp3"},
        {"a file deep down renamed", "mv B/2/song.mp3 B/2/renamed.mp3"},
        {"a file in the folder itself", "printf y > top.mp3"},
        {"a folder added", "mkdir -p D/1 && printf y > D/1/new.mp3"},
        {"a file deleted in the added folder", "rm D/1/new.mp3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const qsizetype before = changes();
        ASSERT_TRUE(test::runShell(root, QString::fromLatin1(c.script)));
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                readLines();
                return changes() > before;
            },
            60000));
    }
    child.kill();
    ASSERT_TRUE(child.waitForFinished(30000));
    const QStringList log = QString::fromUtf8(child.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(log.filter("limit of folder watches is reached").size(), 1) << log.join('\n').toStdString();
}

// Items that finish at once (a service known to be unreachable answers every track at once) still
// leave the event loop room: a timer due meanwhile fires before the last item is done.
TEST(PipelineRunBounded, ItemsFinishingAtOnceLetTheEventLoopIn)
{
    constexpr qsizetype count = 200000;
    qsizetype done = 0;
    qsizetype doneWhenTimerFired = -1;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&] { doneWhenTimerFired = done; });
    timer.start(0);
    std::function<QCoro::Task<int>(qsizetype)> start = [](qsizetype i) -> QCoro::Task<int> { co_return int(i % 7); };
    std::function<void(qsizetype, int)> finished = [&](qsizetype, int) { ++done; };
    QCoro::waitFor(runBounded<int>(count, 4, start, finished));
    EXPECT_EQ(done, count);
    EXPECT_GE(doneWhenTimerFired, 0) << "the timer never fired while the items ran";
    EXPECT_LT(doneWhenTimerFired, count);
}

// A chosen picture is on disk, under its new name, before the edit that names it commits: the
// copy is synced before its rename and the folder after it (traced in a process of its own).
TEST(PipelineAlbumOverrideArtwork, AChosenPictureIsSyncedToDiskBeforeItIsNamed)
{
    if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty())
        FAIL() << "strace is missing (tools/install-deps.sh installs it)";
    test::freshDataHome();
    const QString dir = test::makeTempDir(QStringLiteral("pictures"));
    test::writeFile(dir + "/cover.png", test::pictureBytes("PNG"));
    const QString trace = dir + "/trace.txt";
    QProcess writer;
    writer.start(QStringLiteral("strace"), {"-f", "-y", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2", "-o",
                                            trace, QStringLiteral(OVERRIDE_ARTWORK_WRITER), dir + "/cover.png"});
    ASSERT_TRUE(writer.waitForFinished(120000));
    ASSERT_EQ(writer.exitCode(), 0) << writer.readAllStandardError().toStdString();
    const QString stored = QString::fromLocal8Bit(writer.readAllStandardOutput()).trimmed();
    ASSERT_TRUE(QFile::exists(stored));
    const QString folder = QFileInfo(stored).canonicalPath(); // as the trace names open files

    // The calls on the override folder and on what is in it (the copy, named or not yet), in order.
    QStringList calls;
    static const QRegularExpression syncCall(QStringLiteral(R"re((?:fsync|fdatasync)\(\d+<([^>]*)>(?: ?\(deleted\))?\) = 0)re"));
    static const QRegularExpression renameCall(QStringLiteral(R"re(rename(?:at2?)?\(.*"([^"]*)"(?:, \w+)?\) = 0)re"));
    for (const QString& line : QString::fromLocal8Bit(readAll(trace)).split(QLatin1Char('\n'))) {
        if (const auto m = syncCall.match(line); m.hasMatch() && m.captured(1).startsWith(folder))
            calls << (m.captured(1) == folder ? QStringLiteral("sync folder") : QStringLiteral("sync copy"));
        else if (const auto r = renameCall.match(line); r.hasMatch() && r.captured(1) == stored)
            calls << QStringLiteral("rename");
    }
    EXPECT_EQ(calls, (QStringList{"sync copy", "rename", "sync folder"}));
}
