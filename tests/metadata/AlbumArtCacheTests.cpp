/*
 * Checks how pictures are stored on disk under keys, whether they come from a local web server,
 * from bytes in memory, or from the static storeShared(). The fixture tests go through a cache
 * object and then look at the folder directly, comparing bytes, inode numbers and file names, so a
 * returned key alone does not count as success. A key's file and the picture in the content folder
 * are expected to be two names of one inode. The concurrency and same-size tests call
 * storeShared() on folders of their own, while the key and sniffing tests need no fixture.
 */
#include "MetadataTestSupport.h"

#include "metadata/ArtworkKey.h"
#include "metadata/WebRequest.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSet>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include <sys/stat.h>

using namespace vireo;
using namespace vireo::test;

namespace {

// The cache, its folder, the server and the session come from WebServiceTest; the helpers here
// read the results from disk without asking the cache for more than paths.
class AlbumArtCacheTest : public WebServiceTest {
protected:
    // A file that can't be opened reads as empty bytes, so a missing key shows up as a mismatch
    // against a non-empty cover.
    QByteArray bytesOf(const QString& key) const
    {
        QFile file(cache->fileForKey(key));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Bytes the folder takes on disk: a file linked under many names counts once.
    qint64 storedBytes() const
    {
        // Device and inode together identify a file, since an inode number is unique only within
        // one file system. Two hard links of a 20 kB picture give the same pair and add 20 kB
        // once.
        QSet<QPair<quint64, quint64>> seen;
        qint64 bytes = 0;
        // Subdirectories takes in the content folder, and Hidden counts leftovers with a dot name
        // as well.
        QDirIterator it(cacheDir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            struct stat status;
            if (::stat(QFile::encodeName(it.next()).constData(), &status) != 0)
                continue;
            if (!seen.contains({quint64(status.st_dev), quint64(status.st_ino)})) {
                seen.insert({quint64(status.st_dev), quint64(status.st_ino)});
                bytes += status.st_size;
            }
        }
        return bytes;
    }
    // Hidden files are not listed here, so the count covers pictures under visible names only.
    QStringList keptPictures() const { return QDir(cache->contentDirectory()).entryList(QDir::Files); }
    QUrl address(const QString& path) const { return QUrl(server.baseUrl() + path); }
    // Waits for the coroutine to finish, so a test can check the folder right after the call.
    std::optional<QString> download(const QString& path, const QString& key)
    {
        return QCoro::waitFor(cache->cacheRemoteArtwork(address(path), key));
    }
};

TEST(AlbumArtCacheKeys, FileNamesAndReferences)
{
    EXPECT_EQ(AlbumArtCacheService::fileNameForKey(QStringLiteral("art-mb-12-34")), QStringLiteral("art-mb-12-34.jpg"));
    // Slashes become underscores, so a key can't point into a subfolder.
    EXPECT_EQ(AlbumArtCacheService::fileNameForKey(QStringLiteral("a/b/c")), QStringLiteral("a_b_c.jpg"));
    EXPECT_EQ(AlbumArtCacheService::referenceForKey(QStringLiteral("k1")), QStringLiteral("cache:k1"));
    EXPECT_EQ(AlbumArtCacheService::keyFromReference(QStringLiteral("cache:k1")), QStringLiteral("k1"));
    // A plain path lacks the "cache:" prefix and gives nullopt, which keeps it distinct from a
    // key.
    EXPECT_EQ(AlbumArtCacheService::keyFromReference(QStringLiteral("/tmp/x.jpg")), std::nullopt);
    // The static lookup resolves against the default folder, not against the folder of a
    // particular cache object.
    EXPECT_EQ(AlbumArtCacheService::fileForReference(QStringLiteral("cache:x/y")),
              AlbumArtCacheService::defaultCacheDirectory() + QStringLiteral("/x_y.jpg"));
}

TEST(AlbumArtCacheKeys, KeyNumberIsStableDigitsOnly)
{
    const QString n = artworkKeyNumber(QStringLiteral("Nora Vale|Amber Skies"));
    EXPECT_FALSE(n.isEmpty());
    for (QChar c : n)
        EXPECT_TRUE(c.isDigit()) << n.toStdString();
    EXPECT_EQ(n, artworkKeyNumber(QStringLiteral("Nora Vale|Amber Skies")));
    // A trailing space is enough to give another number: the text is not trimmed before it is
    // turned into digits.
    EXPECT_NE(n, artworkKeyNumber(QStringLiteral("Nora Vale|Amber Skies ")));
    // Fixed across runs: a picture cached in an earlier run is found again.
    EXPECT_EQ(artworkKeyNumber(QString()), QStringLiteral("3750763034362895579"));
}

TEST_F(AlbumArtCacheTest, DownloadsOnceThenServesFromTheFile)
{
    server.route(QStringLiteral("/img/a.jpg"), FakeResponse::bytes(pngBytes(), "image/png"));
    EXPECT_EQ(download(QStringLiteral("/img/a.jpg"), QStringLiteral("art-1")), QStringLiteral("art-1"));
    QFile file(cache->fileForKey(QStringLiteral("art-1")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), pngBytes());
    // value(0) gives a default-constructed request if none was recorded, so the checks below fail
    // instead of reading past the list.
    const RecordedRequest request = server.requests().value(0);
    EXPECT_EQ(request.requestLine, "GET /img/a.jpg HTTP/1.1");
    EXPECT_EQ(request.header("User-Agent"), "Vireo/1.0 (https://vireo.app/contact)");
    EXPECT_EQ(request.header("Accept"), "image/*");

    // A cache hit makes no request, even for another address.
    server.clearRequests();
    // This path has no route, so the result can come only from the file already stored under
    // art-1.
    EXPECT_EQ(download(QStringLiteral("/img/other.jpg"), QStringLiteral("art-1")), QStringLiteral("art-1"));
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(AlbumArtCacheTest, FailedDownloadsCreateNoFile)
{
    server.route(QStringLiteral("/missing"), FakeResponse::statusOnly(404));
    server.route(QStringLiteral("/empty"), FakeResponse::bytes(QByteArray(), "image/jpeg"));
    // The header claims a JPEG while the body is a page: the bytes must decide, not the declared
    // type.
    server.route(QStringLiteral("/html"), FakeResponse::bytes("<html>sign in</html>", "image/jpeg"));
    // The reverse case: the body is a valid picture, but the status 500 must still reject it.
    server.route(QStringLiteral("/error-image"), FakeResponse::bytes(pngBytes(), "image/png", 500));
    FakeResponse dropped;
    dropped.dropConnection = true;
    server.route(QStringLiteral("/dropped"), dropped);
    // A picture whose connection closes halfway: its first bytes look like an image.
    FakeResponse truncated = FakeResponse::bytes(pngBytes(QByteArray(4000, 'p')), "image/png");
    // The body is over 4000 bytes and stops after 500, so the image signature at its start is
    // intact and the sniffing alone would accept it.
    truncated.truncateAfter = 500;
    server.route(QStringLiteral("/truncated"), truncated);
    FakeResponse huge = FakeResponse::bytes({}, "image/png");
    // One byte over the limit, the smallest size that has to be refused.
    huge.generatedBytes = kImageBodyLimit + 1;
    server.route(QStringLiteral("/too-large"), huge);

    const QStringList paths = {QStringLiteral("/missing"), QStringLiteral("/empty"), QStringLiteral("/html"),
                               QStringLiteral("/error-image"), QStringLiteral("/dropped"), QStringLiteral("/truncated"),
                               QStringLiteral("/too-large")};
    for (const QString& path : paths) {
        serviceBackoff().reset(); // failures in a row would make the host rest: each is asked here
        // Each path gets its own key, "/missing" giving "kmissing", so a file wrongly kept for one
        // path could not answer for the next.
        EXPECT_EQ(download(path, QStringLiteral("k") + path.mid(1)), std::nullopt) << path.toStdString();
    }
    // Proves that the nullopt results followed real requests and not an early refusal.
    for (const QString& path : paths)
        EXPECT_FALSE(server.requestsTo(path).isEmpty()) << path.toStdString();
    EXPECT_TRUE(cacheFiles().isEmpty()) << cacheFiles().join(QLatin1Char(',')).toStdString();
}

TEST_F(AlbumArtCacheTest, OnlyWebAddressesAreFetched)
{
    // The file exists and holds a valid picture, so a refusal can't be put down to a missing file
    // or bad bytes.
    const QString secret = makeTempDir(QStringLiteral("secret")) + QStringLiteral("/secret.png");
    writeFile(secret, pngBytes());
    const QList<QUrl> addresses = {QUrl::fromLocalFile(secret), QUrl(QStringLiteral("ftp://127.0.0.1/x.png")),
                                   QUrl(QStringLiteral("data:image/png;base64,iVBORw0KGgo=")), QUrl()};
    for (const QUrl& url : addresses)
        EXPECT_EQ(QCoro::waitFor(cache->cacheRemoteArtwork(url, QStringLiteral("k"))), std::nullopt)
            << url.toString().toStdString();
    EXPECT_TRUE(cacheFiles().isEmpty());
}

TEST_F(AlbumArtCacheTest, StoreArtworkData)
{
    EXPECT_EQ(QCoro::waitFor(cache->storeArtworkData(QByteArray(), QStringLiteral("embedded-1"))), std::nullopt);
    EXPECT_EQ(QCoro::waitFor(cache->storeArtworkData(pngBytes("one"), QStringLiteral("embedded-1"))),
              QStringLiteral("embedded-1"));
    // An existing file is kept as it is.
    EXPECT_EQ(QCoro::waitFor(cache->storeArtworkData(pngBytes("two"), QStringLiteral("embedded-1"))),
              QStringLiteral("embedded-1"));
    QFile file(cache->fileForKey(QStringLiteral("embedded-1")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), pngBytes("one"));
    // Empty data gives nothing even when the key's file exists.
    EXPECT_EQ(QCoro::waitFor(cache->storeArtworkData(QByteArray(), QStringLiteral("embedded-1"))), std::nullopt);
}

// Every track of an album has keys of its own for the same picture: the bytes are kept once and
// every key reads them.
TEST_F(AlbumArtCacheTest, OnePictureUnderManyKeysIsKeptOnce)
{
    const QByteArray cover = pngBytes(QByteArray(20000, 'c'));
    const QByteArray other = pngBytes(QByteArray(30000, 'o'));
    server.route(QStringLiteral("/img/cover.png"), FakeResponse::bytes(cover, "image/png"));
    // Four keys for one cover, stored below in three ways: twice from memory, once through the
    // static call and once by download.
    const QStringList coverKeys{"embedded-1", "embedded-2", "art-mb-1-2", "art-3-4"};
    EXPECT_EQ(QCoro::waitFor(cache->storeArtworkData(cover, coverKeys[0])), coverKeys[0]);
    EXPECT_EQ(QCoro::waitFor(cache->storeArtworkData(cover, coverKeys[1])), coverKeys[1]);
    EXPECT_TRUE(AlbumArtCacheService::storeShared(cacheDir, coverKeys[2], cover)); // as the folder walk keeps it
    EXPECT_EQ(download(QStringLiteral("/img/cover.png"), coverKeys[3]), coverKeys[3]);
    EXPECT_EQ(QCoro::waitFor(cache->storeArtworkData(other, QStringLiteral("art-itunes-5"))), QStringLiteral("art-itunes-5"));
    for (const QString& key : coverKeys)
        EXPECT_EQ(bytesOf(key), cover) << key.toStdString();
    EXPECT_EQ(bytesOf(QStringLiteral("art-itunes-5")), other);
    // Five keys but two distinct pictures, so two content files.
    EXPECT_EQ(keptPictures().size(), 2);
    // The total equals one copy of each picture; separate copies would count the cover four times.
    EXPECT_EQ(storedBytes(), cover.size() + other.size());
    // Only the key files lie in the folder itself, private as before.
    EXPECT_EQ(cacheFiles().size(), 5);
    // The mask 0x0077 covers the group and other bits of Qt's permission flags; a result of 0
    // leaves access to the owner alone.
    EXPECT_EQ(QFileInfo(cache->contentDirectory()).permissions() & 0x0077, 0);
}

// Tracks of one album are read in parallel and store one cover under keys of their own at the
// same moment: the bytes are still kept once, and every key is that one copy.
TEST_F(AlbumArtCacheTest, ConcurrentStoresOfOnePictureKeepOneCopy)
{
    // 2 MiB takes long enough to write that the threads are likely to overlap.
    const QByteArray cover = pngBytes(QByteArray(2 << 20, 'c'));
    constexpr int kThreads = 12;
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        const QString folder = makeTempDir(QStringLiteral("art-race"));
        // Holds every thread until all twelve have arrived, so the stores begin together and not
        // in order of thread creation.
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        std::atomic<int> stored = 0;
        for (int i = 0; i < kThreads; ++i) {
            // The index is captured by value because the loop changes it while threads run; the
            // references stay valid because the threads are joined before the round ends.
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                if (AlbumArtCacheService::storeShared(folder, QStringLiteral("embedded-%1").arg(i), cover))
                    ++stored;
            });
        }
        for (std::thread& t : threads)
            t.join();
        ASSERT_EQ(stored.load(), kThreads);

        // Hidden is included so that a temporary file left by a thread that lost the race would be
        // counted too.
        const QStringList kept = QDir(folder + QStringLiteral("/content")).entryList(QDir::Files | QDir::Hidden);
        ASSERT_EQ(kept.size(), 1) << kept.join(u' ').toStdString();
        struct stat picture;
        ASSERT_EQ(::stat(QFile::encodeName(folder + QStringLiteral("/content/") + kept.first()).constData(), &picture), 0);
        // Twelve key names plus the name in the content folder make 13 links to one inode.
        EXPECT_EQ(picture.st_nlink, nlink_t(kThreads + 1));
        for (int i = 0; i < kThreads; ++i) {
            const QString key = folder + QLatin1Char('/') + AlbumArtCacheService::fileNameForKey(QStringLiteral("embedded-%1").arg(i));
            struct stat file;
            ASSERT_EQ(::stat(QFile::encodeName(key).constData(), &file), 0);
            // The link count alone doesn't say which names share the inode, so every key is
            // checked against the kept picture.
            EXPECT_EQ(file.st_ino, picture.st_ino) << "round " << round << ", key " << i;
        }
    }
}

// Covers of one size that differ in a single byte, more of them than the recent ones held to
// name copies, stored in turns and again after those were let go: each key keeps its own bytes, and each picture is kept once under the name of
// its content.
TEST_F(AlbumArtCacheTest, CoversOfOneSizeKeepTheirOwnBytes)
{
    const QString folder = makeTempDir(QStringLiteral("art-alike"));
    QList<QByteArray> covers;
    for (char differs : {'a', 'b', 'c', 'd', 'e', 'f'}) {
        // Each body is 262144 bytes and differs only at index 131072, so comparing sizes,
        // beginnings or ends could not tell the covers apart.
        QByteArray body(256 << 10, 'x');
        body[body.size() / 2] = differs;
        covers << pngBytes(body);
    }
    // Runs on across the rounds: keys 0 to 5, 6 to 11 and 12 to 17 each go through the six covers
    // in the same order.
    int key = 0;
    for (int round = 0; round < 3; ++round) {
        // The last round starts with the recent pictures forgotten, so it has to find the existing
        // copies without them.
        if (round == 2)
            AlbumArtCacheService::forgetRecentPictures();
        for (const QByteArray& cover : std::as_const(covers))
            ASSERT_TRUE(AlbumArtCacheService::storeShared(folder, QStringLiteral("embedded-%1").arg(key++), cover));
    }
    for (int i = 0; i < key; ++i) {
        QFile file(folder + QLatin1Char('/') + AlbumArtCacheService::fileNameForKey(QStringLiteral("embedded-%1").arg(i)));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // Key 13, for example, belongs to cover 13 % 6 = 1, the one with 'b'.
        EXPECT_EQ(file.readAll(), covers.at(i % covers.size())) << "key " << i;
    }
    // The expected names are the lowercase SHA-256 hex of each cover, without an extension.
    // Comparing whole sorted lists also rules out extra files, so 18 stores must leave exactly
    // six.
    QStringList names;
    for (const QByteArray& cover : std::as_const(covers))
        names << QString::fromLatin1(QCryptographicHash::hash(cover, QCryptographicHash::Sha256).toHex());
    names.sort();
    EXPECT_EQ(QDir(folder + QStringLiteral("/content")).entryList(QDir::Files | QDir::Hidden, QDir::Name), names);
}

// A cache written before pictures were shared holds plain files: they are read and kept as they
// are, and new keys of the same bytes do not disturb them.
TEST_F(AlbumArtCacheTest, PlainFilesOfAnEarlierCacheStillServe)
{
    // The server offers different bytes from the file on disk, so a needless download would show
    // in the content as well as in the request count.
    server.route(QStringLiteral("/img/cover.png"), FakeResponse::bytes(pngBytes("new"), "image/png"));
    // Written directly under the key's path, past the cache, so it has no counterpart in the
    // content folder.
    writeFile(cache->fileForKey(QStringLiteral("art-itunes-1")), pngBytes("old"));
    EXPECT_EQ(download(QStringLiteral("/img/cover.png"), QStringLiteral("art-itunes-1")), QStringLiteral("art-itunes-1"));
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_EQ(bytesOf(QStringLiteral("art-itunes-1")), pngBytes("old"));
    EXPECT_EQ(QCoro::waitFor(cache->storeArtworkData(pngBytes("old"), QStringLiteral("embedded-2"))),
              QStringLiteral("embedded-2"));
    EXPECT_EQ(bytesOf(QStringLiteral("embedded-2")), pngBytes("old"));
    EXPECT_EQ(bytesOf(QStringLiteral("art-itunes-1")), pngBytes("old"));
}

TEST_F(AlbumArtCacheTest, DeletedFolderGivesNothing)
{
    server.route(QStringLiteral("/img/a.jpg"), FakeResponse::bytes(pngBytes(), "image/png"));
    // The folder is removed after the cache object was built. The route above is valid, so the
    // failures below come from the missing folder, and neither call may create it again.
    ASSERT_TRUE(QDir(cacheDir).removeRecursively());
    EXPECT_EQ(download(QStringLiteral("/img/a.jpg"), QStringLiteral("k")), std::nullopt);
    EXPECT_EQ(QCoro::waitFor(cache->storeArtworkData(pngBytes(), QStringLiteral("k"))), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(cacheDir));
}

TEST_F(AlbumArtCacheTest, DefaultFolderIsUnderTheDataHome)
{
    // Built without a folder, so it picks the default one; the directory must exist before
    // anything is stored.
    AlbumArtCacheService defaults(&session);
    EXPECT_TRUE(defaults.cacheDirectory().endsWith(QStringLiteral("/Vireo/AlbumArtCache")));
    EXPECT_TRUE(QFileInfo(defaults.cacheDirectory()).isDir());
    EXPECT_EQ(QCoro::waitFor(defaults.storeArtworkData(pngBytes(), QStringLiteral("embedded-9"))), QStringLiteral("embedded-9"));
    // Another component reading the reference finds the same file.
    EXPECT_TRUE(QFileInfo::exists(*AlbumArtCacheService::fileForReference(QStringLiteral("cache:embedded-9"))));
}

TEST(AlbumArtCacheImages, Sniffing)
{
    EXPECT_TRUE(AlbumArtCacheService::looksLikeImage(QByteArray("\xFF\xD8\xFF\xE0rest", 8)));
    EXPECT_TRUE(AlbumArtCacheService::looksLikeImage(pngBytes()));
    EXPECT_TRUE(AlbumArtCacheService::looksLikeImage("GIF89a...."));
    // The length is given because the header contains zero bytes: without it the text would end
    // after five bytes, before "WEBP".
    EXPECT_TRUE(AlbumArtCacheService::looksLikeImage(QByteArray("RIFF\x10\0\0\0WEBPVP8 ", 16)));
    // Typical error bodies, JSON and HTML, must not pass as pictures, and neither must empty data.
    EXPECT_FALSE(AlbumArtCacheService::looksLikeImage("{\"error\":\"x\"}"));
    EXPECT_FALSE(AlbumArtCacheService::looksLikeImage("<!DOCTYPE html>"));
    EXPECT_FALSE(AlbumArtCacheService::looksLikeImage(QByteArray()));
}

} // namespace
