/*
 * Checks the logic behind the panels without showing a window: text and key helpers, copying a
 * chosen picture into a staging folder, and loading artwork options in the background. The staging
 * tests write small source files, run the copy to its end and then look at both the result and the
 * folder. Most of the loading tests run the real metadata service against a fake web server on
 * this machine, whose delays decide which load answers first. The fixtures reset process-wide
 * state, so a new test on these areas should build on them.
 */
#include "PanelTestSupport.h"
#include "TestPictures.h"
#include "metadata/RequestPacer.h"
#include "metadata/WebFixtures.h"
#include "ui/panels/ArtworkStaging.h"
#include "ui/panels/PanelText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

using namespace vireo;
using namespace vireo::test;

namespace {

TEST(PanelText, ChangedFieldValueTrimsAndComparesCanonically)
{
    struct Case {
        QString original, edited;
        // No value means nothing to save, while an empty string is a real edit that clears the
        // field; the two must stay distinct.
        std::optional<QString> expected;
    } cases[] = {
        {"Album", "Album", std::nullopt},
        {"Album", "  Album \n", std::nullopt},                      // spaces and line ends only
        {QString::fromUtf8("Caf\u00e9"), QString::fromUtf8("Cafe\u0301"), std::nullopt}, // composed vs decomposed
        {"7", "07", QString("07")},                                 // other text is a change
        {"Artist", "", QString("")},                                // clearing gives an empty change
        {"Artist", "  New  ", QString("New")},
        {"", "", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(changedFieldValue(c.original, c.edited), c.expected) << c.original.toStdString() << " -> "
                                                                        << c.edited.toStdString();
}

TEST(PanelText, DurationsCountsAndSummaries)
{
    EXPECT_EQ(countText(1, "album"), "1 album");
    EXPECT_EQ(countText(0, "album"), "0 albums");

    const QString root = "/m";
    QList<LocalTrack> songs{makeSong(root, "a.mp3", "A", "X", "Y", 2001, 1, 3600),
                            makeSong(root, "b.mp3", "B", "X", "Y", 2001, 2, 125),
                            makeSong(root, "c.mp3", "C", "X", "Y", 2001, 3, std::nullopt)};
    // 3600 + 125 = 3725 seconds, shown as 1:02:05. The third song has no duration, so it counts as
    // a song but adds no time.
    EXPECT_EQ(playlistSummaryText(songs), QString::fromUtf8("3 songs \u2022 1:02:05"));
    // With no known duration at all, the time part and its bullet are left out instead of showing
    // zero.
    EXPECT_EQ(playlistSummaryText({songs[2]}), "1 song");
    EXPECT_EQ(tagHeaderSummary(0, {}), QString::fromUtf8("0 albums \u2022 0 songs"));
    EXPECT_EQ(tagHeaderSummary(2, songs), QString::fromUtf8("2 albums \u2022 3 songs \u2022 1:02:05"));
    // The second column appears at exactly 452, and 232 more, 684 in total, is enough for a third.
    EXPECT_EQ(overviewColumnCount(451), 1);
    EXPECT_EQ(overviewColumnCount(452), 2);
    EXPECT_EQ(overviewColumnCount(452 + 232), 3);
}

class StagingTest : public ::testing::Test {
protected:
    // Each test needs its own empty data folder, because the tests compare exact numbers of staged
    // files.
    void SetUp() override { freshDataHome(); source = makeTempDir("src"); }
    QString make(const QString& name, const QByteArray& bytes)
    {
        const QString path = source + "/" + name;
        writeFile(path, bytes);
        return path;
    }
    QStringList staged() const
    {
        // Hidden files are listed too, so a leftover temporary file with a leading dot would raise
        // the count. A folder that does not exist gives an empty list.
        return QDir(albumArtStagingDirectory()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }
    QString source;
};

TEST_F(StagingTest, NamesCopiesAndNeverReuses)
{
    // The pattern is anchored at both ends and takes upper-case hex digits with a lower-case
    // extension, even when the source is called Cover.PNG.
    const QRegularExpression name("^staged-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.(png|jpg)$");
    // A picture with more than one copy chunk of other data after it.
    QByteArray bytes = pictureBytes("PNG") + QByteArray(3 * 1024 * 1024 + 17, 'x');
    // Breaks up the uniform filler, for example byte 8192 becomes 2. Starting at 4096 leaves the
    // picture's header intact, so the file still passes as a PNG.
    for (int i = 4096; i < bytes.size(); i += 4096)
        bytes[i] = char(i / 4096);
    const QString upper = make("Cover.PNG", bytes);
    const auto first = await(stageAlbumArtworkFile(upper));
    const auto second = await(stageAlbumArtworkFile(upper));
    ASSERT_TRUE(first && second);
    // Staging the same source twice must give two files, so one staged copy can't overwrite
    // another.
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(name.match(QFileInfo(*first).fileName()).hasMatch()) << first->toStdString();
    EXPECT_TRUE(first->endsWith(".png"));
    QFile f(*first);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The copy is byte for byte, including the data after the picture; it is not decoded and saved
    // again.
    EXPECT_EQ(f.readAll(), bytes);

    // The source name has no extension, so .jpg can only come from the content.
    const auto bare = await(stageAlbumArtworkFile(make("cover", pictureBytes("JPEG"))));
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->endsWith(".jpg"));
    EXPECT_EQ(staged().size(), 3); // no temporary files left behind
}

TEST_F(StagingTest, FailuresGiveNothing)
{
    // A plain file where the staging folder belongs.
    writeFile(albumArtStagingDirectory(), "not a folder");
    EXPECT_FALSE(await(stageAlbumArtworkFile(make("a.png", "img"))));
    // With the blocking file gone, the next two failures come from the source and not from the
    // staging folder.
    QFile::remove(albumArtStagingDirectory());
    EXPECT_FALSE(await(stageAlbumArtworkFile(source + "/missing.png")));
    EXPECT_FALSE(await(stageAlbumArtworkFile(source))); // a folder
    EXPECT_TRUE(staged().isEmpty());
}

TEST_F(StagingTest, AFileThatIsNotAPictureIsRefusedWithItsOwnMessage)
{
    // Half of this picture still starts with the PNG signature, so the cut.png row fails unless
    // the check goes further than the first bytes.
    const QByteArray png = pictureBytes("PNG");
    const struct {
        const char* name;
        QByteArray bytes;
        // A null message marks a row that is expected to succeed, and its failure text must then
        // be empty.
        const char* message;
    } cases[] = {
        {"empty.png", QByteArray(), kArtworkNotAPictureMessage},
        {"notes.png", "not pixels at all\n", kArtworkNotAPictureMessage},
        {"cut.png", png.left(png.size() / 2), kArtworkNotAPictureMessage},
        {"renamed.jpeg", "%PDF-1.4\n", kArtworkNotAPictureMessage},
        {"fine.png", png, nullptr},
    };
    for (const auto& c : cases) {
        const StagedArtwork result = await(stageAlbumArtworkFile(make(c.name, c.bytes)));
        EXPECT_EQ(bool(result), c.message == nullptr) << c.name;
        EXPECT_EQ(result.failure, c.message ? QString::fromLatin1(c.message) : QString()) << c.name;
    }
    EXPECT_EQ(staged().size(), 1); // only the picture was copied
    // A source that can't be read gets the general failure message, not the one about the file not
    // being a picture.
    EXPECT_EQ(await(stageAlbumArtworkFile(source + "/missing.png")).failure,
              QString::fromLatin1(kArtworkStagingFailedMessage));
}

TEST_F(StagingTest, DropsAcceptOnlyLocalRegularImageFiles)
{
    // The content is not a picture, yet the drop is accepted: this step goes by name and kind of
    // file, and staging judges the content later. The upper-case extension must match as well.
    const QString png = make("a.JPEG", "img");
    const QString pdf = make("b.pdf", "pdf");
    const QString tif = make("c.tif", "img");
    QDir().mkpath(source + "/folder.png");
    EXPECT_EQ(droppedArtworkFile(QUrl::fromLocalFile(png)), QFileInfo(png).absoluteFilePath());
    EXPECT_FALSE(droppedArtworkFile(QUrl::fromLocalFile(pdf)));
    EXPECT_FALSE(droppedArtworkFile(QUrl::fromLocalFile(tif)));      // tif only through the chooser
    EXPECT_TRUE(chosenArtworkFile(QUrl::fromLocalFile(tif)));
    // The folder's name ends in .png, so the extension alone would let it through; it is refused
    // for not being a regular file.
    EXPECT_FALSE(droppedArtworkFile(QUrl::fromLocalFile(source + "/folder.png")));
    EXPECT_FALSE(droppedArtworkFile(QUrl("https://example.com/a.png")));
    EXPECT_FALSE(droppedArtworkFile(QUrl("smb://host/share/a.png")));
    // The file scheme is not enough, since a host part names another machine.
    EXPECT_FALSE(droppedArtworkFile(QUrl("file://otherhost/tmp/a.png")));
}

// ---------------------------------------------------------------- artwork options

class ArtworkOptionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        freshDataHome();
        // The server has to run before the endpoints are pointed at it. A fatal failure here also
        // keeps the test body from running.
        ASSERT_TRUE(web.start());
        web.pointWebServicesHere();
    }
    // The endpoints outlive the fixture, so without this later tests would call a server that is
    // gone.
    void TearDown() override { ServiceEndpoints::reset(); }
    FakeWebServer web;
    // Declared after the server and so destroyed before it, which ends open requests while the
    // server still exists.
    QNetworkAccessManager session;
};

TEST_F(ArtworkOptionsTest, OnlyTheLatestLoadFillsTheListAndClearsTheFlag)
{
    // iTunes answers "Slow Album" late and "Fast Album" at once; MusicBrainz finds nothing.
    const QString base = web.baseUrl();
    web.setHandler([base](const RecordedRequest& r) -> std::optional<FakeResponse> {
        if (r.path == "/search") {
            const bool slow = r.queryValue("term").contains("Slow");
            const QString album = slow ? "Slow Album" : "Fast Album";
            const QByteArray body = fixtures::itunesAnswer(
                {fixtures::itunesAlbum("Band", album, base + (slow ? "/slow/100x100bb.jpg" : "/fast/100x100bb.jpg"))});
            return FakeResponse::json(body).delayed(slow ? 1500 : 0);
        }
        return FakeResponse::json(R"({"releases":[]})");
    });
    MusicBrainzMetadataService service(&session, std::make_shared<AlbumArtCacheService>(&session), {});
    ArtworkOptionsModel options;
    // The lambda keeps its own copy of the service and hands on the cancel token, through which
    // the model can stop a load.
    options.setLoader([service](QString artist, QString album, CancelTokenPtr cancel) {
        return service.albumArtworkOptions(artist, album, kAlbumArtworkOptionCount, cancel);
    });
    QSignalSpy finished(&options, &ArtworkOptionsModel::loadFinished);
    options.beginLoading("Band", "Slow Album");
    EXPECT_TRUE(options.isLoading());
    options.beginLoading("Band", "Fast Album");
    // The slow answer is held for 1500 ms, so the first signal belongs to the fast album.
    ASSERT_TRUE(finished.wait(5000));
    ASSERT_FALSE(options.options().isEmpty());
    EXPECT_TRUE(options.options().first().fullsizeURL.toString().contains("/fast/"));
    EXPECT_FALSE(options.isLoading());
    // The slow answer arrives later and is dropped.
    ASSERT_TRUE(web.waitForRequests(4, 5000));
    // 1800 ms outlasts the 1500 ms delay, so a late answer that was wrongly accepted would show up
    // as a second signal or a changed list.
    QTest::qWait(1800);
    EXPECT_EQ(finished.count(), 1);
    EXPECT_TRUE(options.options().first().fullsizeURL.toString().contains("/fast/"));

    // A new load while one is in flight keeps the loading state until its own answer.
    options.beginLoading("Band", "Fast Album");
    options.beginLoading("Band", "Slow Album");
    // This returns at the next signal. If the replaced fast load still reported, the address below
    // would contain /fast/.
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_TRUE(options.options().first().fullsizeURL.toString().contains("/slow/"));
}

TEST_F(ArtworkOptionsTest, LoadsStillQueuedWhenTheOwnerGoesSendNothingMore)
{
    web.setHandler([](const RecordedRequest& r) -> std::optional<FakeResponse> {
        if (r.path == "/search")
            return FakeResponse::json(R"({"resultCount":0,"results":[]})");
        return FakeResponse::json(R"({"releases":[]})");
    });
    MusicBrainzMetadataService service(&session, std::make_shared<AlbumArtCacheService>(&session), {});
    auto releaseSearches = [&] { return web.requestsTo(QStringLiteral("/ws/2/release")).size(); };
    {
        // The inner scope destroys the model while later loads are still waiting for their turn.
        ArtworkOptionsModel options;
        options.setLoader([service](QString artist, QString album, CancelTokenPtr cancel) {
            return service.albumArtworkOptions(artist, album, kAlbumArtworkOptionCount, cancel);
        });
        // MusicBrainz takes one request a second: the later loads wait in its queue.
        for (int i = 1; i <= 3; ++i)
            options.beginLoading(QStringLiteral("Band"), QStringLiteral("Album %1").arg(i));
        ASSERT_TRUE(QTest::qWaitFor([&] { return releaseSearches() > 0; }, 15000));
    }
    const qsizetype sent = releaseSearches();
    // If all three searches had already gone out, nothing would be queued and the check below
    // would prove nothing.
    ASSERT_LT(sent, 3);
    // Long enough for every queued turn to come round.
    QTest::qWait(int(musicBrainzPacer().spacing().count()) * 3 + 500);
    // At one request a second the wait is 3 * 1000 + 500 = 3500 ms, more than the remaining turns
    // need.
    EXPECT_EQ(releaseSearches(), sent);
}

TEST_F(ArtworkOptionsTest, LoadsUnderWayWhenTheOwnerGoesEndWithoutTouchingIt)
{
    // iTunes holds its answers: both loads wait on a request that is under way.
    web.setHandler([](const RecordedRequest& r) -> std::optional<FakeResponse> {
        if (r.path == "/search")
            return FakeResponse::json(R"({"resultCount":0,"results":[]})").delayed(30000);
        return FakeResponse::json(R"({"releases":[]})");
    });
    MusicBrainzMetadataService service(&session, std::make_shared<AlbumArtCacheService>(&session), {});
    // Held by pointer so that the test can choose the moment of destruction.
    auto options = std::make_unique<ArtworkOptionsModel>();
    options->setLoader([service](QString artist, QString album, CancelTokenPtr cancel) {
        return service.albumArtworkOptions(artist, album, kAlbumArtworkOptionCount, cancel);
    });
    int finished = 0;
    QObject::connect(options.get(), &ArtworkOptionsModel::loadFinished, [&finished] { ++finished; });
    options->beginLoading(QStringLiteral("Band"), QStringLiteral("First Album"));
    options->beginLoading(QStringLiteral("Band"), QStringLiteral("Second Album"));
    // Answers held for 30000 ms outlast this 15000 ms limit, so neither load can complete by
    // itself before the model goes.
    ASSERT_TRUE(web.waitForRequests(2, 15000));
    // Aborting a request ends its load at once, inside the destructor's cancelling: the ending
    // loads must leave the going model (and its list of running loads) alone.
    options.reset();
    // Loads ended by the destructor must not announce themselves as finished.
    EXPECT_EQ(finished, 0);
}

TEST(ArtworkOptions, OnlyWebAddressesAreShown)
{
    ArtworkOptionsModel options;
    options.setLoader([](QString, QString, CancelTokenPtr) -> QCoro::Task<QList<AlbumArtworkOption>> {
        co_return QList<AlbumArtworkOption>{
            {"a", QUrl("file:///etc/passwd"), QUrl("https://x.test/a.jpg"), "iTunes"},
            {"b", QUrl("https://x.test/b-small.jpg"), QUrl("ftp://x.test/b.jpg"), "iTunes"},
            {"c", QUrl("http://x.test/c-small.jpg"), QUrl("https://x.test/c.jpg"), "MusicBrainz"},
        };
    });
    QSignalSpy finished(&options, &ArtworkOptionsModel::loadFinished);
    options.beginLoading("A", "B");
    // The loader has nothing to wait for, so the signal may come during beginLoading; waiting for
    // another would then time out.
    ASSERT_TRUE(finished.count() == 1 || finished.wait(2000));
    // Both addresses of an option must be http or https: "a" falls on its first, "b" on its
    // second, and "c" passes with one of each.
    ASSERT_EQ(options.options().size(), 1);
    EXPECT_EQ(options.options().first().id, "c");
}

TEST(AlbumEditKeys, TheAllPageUsesTheAlbumsOwnKeys)
{
    AlbumGroup album;
    album.key = "band|record";
    album.tracks = {makeSong("/m", "a.mp3", "A", "The Band", "Record", 2000, 1)};
    // On the page for all artists the page key names no artist, so both keys are taken from the
    // composite "band|record".
    const AlbumEditKeys own = albumEditKeys("__all_artists__", album);
    EXPECT_EQ(own.artistKey, "band");
    EXPECT_EQ(own.albumKey, "record");
    // An artist name holding "|": the song's key tells where the composite splits.
    album.key = "a|b|record";
    album.tracks = {makeSong("/m", "a.mp3", "A", "A|B", "Record", 2000, 1)};
    // Splitting at the first bar would give "a" and "b|record". The song's artist A|B matches the
    // start "a|b", which leaves "record".
    EXPECT_EQ(albumEditKeys("__all_artists__", album).albumKey, "record");
    EXPECT_EQ(albumEditKeys("__all_artists__", album).artistKey, "a|b");
    // Ordinary pages pass their keys through.
    EXPECT_EQ(albumEditKeys("band", album).artistKey, "band");
    // No splitting happens here: the album key stays whole, bars included, even though the page
    // key "band" does not match its start.
    EXPECT_EQ(albumEditKeys("band", album).albumKey, "a|b|record");
}

} // namespace
