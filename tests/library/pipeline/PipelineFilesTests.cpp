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

TEST(PipelineFolderWatcher, ReportsEntriesOfTheFolderItselfOnly)
{
    const QString root = test::makeTempDir(QStringLiteral("watched"));
    QDir().mkpath(root + "/sub");
    FolderWatcher watcher;
    ASSERT_TRUE(watcher.start(root));
    EXPECT_GE(watcher.descriptor(), 0);
    QSignalSpy spy(&watcher, &FolderWatcher::changed);

    test::writeFile(root + "/sub/inner.mp3", "x");
    QTest::qWait(200);
    EXPECT_EQ(spy.count(), 0);

    test::writeFile(root + "/new.mp3", "x");
    EXPECT_TRUE(spy.wait(2000));
    QFile::rename(root + "/new.mp3", root + "/renamed.mp3");
    EXPECT_TRUE(QTest::qWaitFor([&] { return spy.count() >= 2; }, 2000));

    FolderWatcher missing;
    EXPECT_FALSE(missing.start(root + "/does-not-exist"));
    EXPECT_LT(missing.descriptor(), 0);
    EXPECT_FALSE(missing.isWatching());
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
