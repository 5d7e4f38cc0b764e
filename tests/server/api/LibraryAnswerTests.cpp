// The kept "/library" answer: one build shared by every request for the same library and inputs,
// a new one after any change, sent over real sockets from the shared bytes; and "/track" ranges
// over sockets from the once-opened file.
#include "ApiTestSupport.h"

#include "server/LocalHTTPServerService.h"
#include "server/api/LibraryPayloadBuilder.h"

#include "TestSupport.h"

#include "platform/AppPaths.h"
#include "platform/UserDefaults.h"

#include <QCoroNetworkReply>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <gtest/gtest.h>

using namespace vireo;
using namespace vireo::test;

namespace {

// `count` tracks of ten per album; their files need not exist for "/library".
QList<LocalTrack> manyTracks(int count, const QString& root)
{
    QList<LocalTrack> tracks;
    for (int i = 0; i < count; ++i) {
        LocalTrack t;
        // Four albums to an artist, ten tracks to an album: track 45 is Artist 1, Album 4, which
        // makes "artist 1|album 4" the id of a real group.
        t.artist = QStringLiteral("Artist %1").arg(i / 40);
        t.album = QStringLiteral("Album %1").arg(i / 10);
        t.title = QString::fromUtf8("Song %1 \u00e9 & \"q\"").arg(i);
        t.url = root + QStringLiteral("/%1/%2/%3.mp3").arg(t.artist, t.album).arg(i);
        t.folder = t.artist + QLatin1Char('/') + t.album;
        t.fileExtension = QStringLiteral("MP3");
        t.trackNumber = i % 10 + 1;
        t.albumYear = 2000 + i % 7;
        if (i % 3 == 0)
            t.albumArtURL = QStringLiteral("cache:art-%1").arg(i / 10);
        tracks << t;
    }
    return tracks;
}

qint64 trackCountOf(const QByteArray& body)
{
    // -1 stands for a body that is not JSON or has no count, so it cannot pass for an empty
    // library's 0.
    return QJsonDocument::fromJson(body).object().value(QStringLiteral("trackCount")).toInteger(-1);
}

// Tells a kept answer from a rebuilt one by address: QByteArray shares its buffer between copies,
// so equal constData() pointers mean no new build and no copy. The earlier array is still held
// while addresses are compared, so its memory cannot be reused and give a false match.
TEST(LibraryAnswer, ConcurrentRequestsShareOneBuildAndEveryChangeMakesANewOne)
{
    freshDataHome();
    const QString root = makeTempDir(QStringLiteral("answer"));
    const QString databasePath = AppPaths::appDataPath(QStringLiteral("Library.sqlite"));
    // Two connections to one database file. The handler reads through `served` and changes go in
    // through `model`, so they must be noticed across connections.
    auto served = LocalLibraryStore::openBlocking(databasePath);
    auto model = LocalLibraryStore::openBlocking(databasePath); // the library model's own connection
    QList<LocalTrack> tracks = manyTracks(200, root);
    saveTracks(*model, root, tracks);
    LibraryApiHandler handler(contextFor(served, QUrl(QStringLiteral("http://192.168.1.5:48484"))));

    auto ask = [&](const QString& token) {
        HttpRequest r = makeRequest("GET", "/library");
        r.token = token;
        return handler.library(std::move(r));
    };
    auto body = [&](const QString& token) { return await(ask(token)).body; };

    // Three requests in flight at once: one build, the same bytes for all three.
    std::vector<QCoro::Task<HttpResponse>> inFlight;
    // A QCoro task runs as soon as it is called, up to its first wait, so the three are under way
    // before the first is awaited.
    for (int i = 0; i < 3; ++i)
        inFlight.push_back(ask("TOKEN"));
    QList<HttpResponse> answers;
    for (auto& task : inFlight)
        answers << await(task);
    const QByteArray first = answers[0].body;
    EXPECT_EQ(trackCountOf(first), 200);
    EXPECT_EQ(answers[0].headerValue("Content-Length"), QByteArray::number(first.size()));
    for (const HttpResponse& a : answers) {
        EXPECT_EQ(a.body, first);
        EXPECT_EQ(a.body.constData(), first.constData()) << "each request holds its own copy";
    }
    // The same bytes as the answer built from records.
    const LibrarySnapshot snapshot = await(served->loadLibrarySnapshot());
    EXPECT_EQ(first, encodeLibraryPayload(makeLibraryPayload(snapshot, "Test Library", QUrl("http://192.168.1.5:48484"),
                                                             QStringLiteral("TOKEN"), UserDefaults::instance())));

    // Unchanged: the kept bytes. Another token gets its own answer (its stream URLs differ),
    // and the first one stays kept beside it.
    EXPECT_EQ(body("TOKEN").constData(), first.constData());
    const QByteArray other = body("OTHER");
    EXPECT_NE(other, first);
    EXPECT_TRUE(other.contains("token=OTHER"));
    EXPECT_EQ(body("OTHER").constData(), other.constData());
    EXPECT_EQ(body("TOKEN").constData(), first.constData());

    // Anything the answer is made of, changed, gives a new answer with the change in it.
    struct Change {
        const char* what;
        std::function<void()> apply;
        QByteArray expected;
    };
    // The changes are applied in turn and stay in place, so each answer is compared with the one
    // that holds the changes before it.
    const QList<Change> changes{
        {"recent discovery", [] { UserDefaults::instance().setValue("mac.discovery.recentAlbumIDs", R"(["artist 1|album 4"])"); },
         "artist 1|album 4"},
        {"collections file",
         [] {
             // Written straight to disk, so neither the database nor the settings tell of it.
             writeFile(AppPaths::appDataPath("Collections.json"),
                       R"({"schemaVersion": 2, "tags": [{"id": "t1", "name": "Road Trip", "albumIDs": []}]})");
         },
         "Road Trip"},
        {"older playlists", [] { UserDefaults::instance().setValue("mac.collections.playlists", R"([{"id":"p","name":"Old Mix","trackPaths":[]}])"); },
         "Old Mix"},
        {"a track override through the model's connection",
         [&] {
             TrackOverrideChange change;
             change.path = tracks[5].url;
             change.title = QStringLiteral("Renamed By The Model");
             await(model->setTrackOverride(change));
         },
         "Renamed By The Model"},
        {"a rescan with one track more",
         [&] {
             // Track 200 is the last of 201 and the first 200 are the same as before, so the count
             // goes from 200 to 201.
             tracks << manyTracks(201, root).last();
             saveTracks(*model, root, tracks);
         },
         "\"trackCount\": 201"},
    };
    QByteArray previous = body("TOKEN");
    for (const Change& c : changes) {
        c.apply();
        const QByteArray next = body("TOKEN");
        EXPECT_NE(next, previous) << c.what;
        EXPECT_NE(next.constData(), previous.constData()) << c.what;
        EXPECT_TRUE(next.contains(c.expected)) << c.what;
        // And kept again from then on.
        EXPECT_EQ(body("TOKEN").constData(), next.constData()) << c.what;
        previous = next;
    }
}

// Parameters are taken by value since the coroutine outlives the caller's temporaries; the manager
// is a reference and must stay alive until the task ends. A network error comes back as "failed:
// ..." text, so a failed fetch shows up in the comparison of bodies.
QCoro::Task<QByteArray> fetchBody(QNetworkAccessManager& nam, QUrl url, QByteArray token, QByteArray range = {})
{
    QNetworkRequest request(url);
    request.setRawHeader("X-Vireo-Token", token);
    if (!range.isEmpty())
        request.setRawHeader("Range", range);
    QNetworkReply* reply = nam.get(request);
    co_await reply;
    QByteArray body = reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray("failed: " + reply->errorString().toUtf8());
    reply->deleteLater();
    co_return body;
}

// Starts a real server on the loopback address for each test. The library is saved before the
// server is made, the handler is attached next, and the token is fetched last; requests made by
// the tests carry that token.
class LibraryAnswerOverSockets : public ::testing::Test {
protected:
    void SetUp() override
    {
        freshDataHome();
        UserDefaults::instance().setValue(QStringLiteral("mac.cloud.streamingEnabled"), false);
        root = makeTempDir(QStringLiteral("sockets"));
        // A real file of a few megabytes, sent in several turns, among enough tracks that the
        // answer is megabytes too.
        bigFile = root + QString::fromUtf8("/Big \u00e9 & 100%.mp3");
        // 333 bytes past 3 MiB, 3146061 in all, so the end does not fall on a round block size.
        content = QByteArray(3 * 1024 * 1024 + 333, Qt::Uninitialized);
        // Fills the buffer, which starts uninitialised, with bytes that follow from their offset:
        // at 100, 791900 >> 5 is 24746, whose low byte is 170.
        for (qsizetype i = 0; i < content.size(); ++i)
            content[i] = char((i * 7919) >> 5);
        writeFile(bigFile, content);
        LocalTrack big;
        big.url = bigFile;
        big.title = QStringLiteral("Big");
        big.artist = QStringLiteral("Big");
        big.album = QStringLiteral("Big");
        big.fileExtension = QStringLiteral("MP3");
        tracks = manyTracks(3000, root);
        tracks.prepend(big);
        store = LocalLibraryStore::openBlocking(AppPaths::appDataPath(QStringLiteral("Library.sqlite")));
        saveTracks(*store, root, tracks);

        LocalServerOptions options;
        options.listenAddress = QHostAddress::LocalHost;
        // Port 0 lets the system pick a free one; serverPort() tells which.
        options.preferredPort = 0;
        server = std::make_unique<LocalHTTPServerService>(store, nullptr, options);
        LibraryApiHandler::attach(*server);
        QElapsedTimer wait;
        wait.start();
        // The address may be filled in while events run, so they are processed here, for about
        // five seconds at most.
        while (server->baseURL().isEmpty() && wait.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        token = server->rotateAuthToken().toUtf8();
    }

    QUrl local(const QString& pathAndQuery) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server->serverPort()).arg(pathAndQuery));
    }

    QString root;
    QString bigFile;
    QByteArray content;
    QList<LocalTrack> tracks;
    std::shared_ptr<LocalLibraryStore> store;
    // Declared after the store and before the network manager; members are destroyed in reverse,
    // so the manager goes first, then the server, then this reference to the store.
    std::unique_ptr<LocalHTTPServerService> server;
    QByteArray token;
    QNetworkAccessManager nam;
};

TEST_F(LibraryAnswerOverSockets, ConnectionsReceiveTheSameBytesAndAChangeSendsNewOnes)
{
    // Several connections at once, one of them reading slowly: every one receives the whole answer.
    QTcpSocket slow;
    // With a full 64 KiB buffer the socket stops reading, which holds up the server's sending to
    // this one connection while the others go on.
    slow.setReadBufferSize(64 * 1024);
    slow.connectToHost(QHostAddress::LocalHost, server->serverPort());
    ASSERT_TRUE(slow.waitForConnected(5000));
    slow.write("GET /library HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vireo-Token: " + token + "\r\n\r\n");
    std::vector<QCoro::Task<QByteArray>> fetches;
    for (int i = 0; i < 4; ++i)
        fetches.push_back(fetchBody(nam, local("/library"), token));
    QList<QByteArray> bodies;
    for (auto& f : fetches)
        bodies << await(f);
    QByteArray slowAnswer;
    QElapsedTimer wait;
    wait.start();
    // Reads at most 16 KiB a turn until the connection closes or 30 seconds have passed; running
    // events here also lets the server send on.
    while (slow.state() == QAbstractSocket::ConnectedState && wait.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        slowAnswer += slow.read(16 * 1024);
    }
    slowAnswer += slow.readAll();

    ASSERT_GT(bodies[0].size(), 1024 * 1024);
    EXPECT_EQ(trackCountOf(bodies[0]), 3001);
    // A plain comparison inside EXPECT_TRUE keeps megabytes out of a failure message.
    for (const QByteArray& b : bodies)
        EXPECT_TRUE(b == bodies[0]);
    // If the blank line is missing, indexOf gives -1 and the sum is 3, which the next check
    // catches.
    const qsizetype bodyStart = slowAnswer.indexOf("\r\n\r\n") + 4;
    ASSERT_GT(bodyStart, 4);
    EXPECT_TRUE(slowAnswer.startsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(slowAnswer.contains("Content-Length: " + QByteArray::number(bodies[0].size()) + "\r\n"));
    EXPECT_TRUE(slowAnswer.mid(bodyStart) == bodies[0]);

    // A change in the store: the next answer is new.
    tracks.removeLast();
    saveTracks(*store, root, tracks);
    const QByteArray after = await(fetchBody(nam, local("/library"), token));
    EXPECT_EQ(trackCountOf(after), 3000);
    EXPECT_TRUE(await(fetchBody(nam, local("/library"), token)) == after);
}

TEST_F(LibraryAnswerOverSockets, TrackRangesOfALargeFile)
{
    // The name holds "&", "%" and a letter beyond ASCII, so it has to be encoded to arrive as one
    // value.
    const QString target = QStringLiteral("/track?path=") + encodeQueryValue(bigFile);
    const qint64 size = content.size();
    struct Case {
        QByteArray range;
        qint64 first;
        qint64 length;
    };
    // Positions are inclusive, so 262144-524287 is 262144 bytes. The file has 3146061 bytes: the
    // open range from 3000000 gives 146061, and the last 4096 begin at 3141965. The empty range
    // sends no header and gets the whole file.
    const QList<Case> cases{
        {"bytes=0-99", 0, 100},
        {"bytes=1000000-2999999", 1000000, 2000000},
        {"bytes=3000000-", 3000000, size - 3000000},
        {"bytes=-4096", size - 4096, 4096},
        {"bytes=262144-524287", 262144, 262144},
        {{}, 0, size},
    };
    // All at once, so their sends interleave.
    std::vector<QCoro::Task<QByteArray>> fetches;
    for (const Case& c : cases)
        fetches.push_back(fetchBody(nam, local(target), token, c.range));
    for (int i = 0; i < int(cases.size()); ++i) {
        const QByteArray got = await(fetches[i]);
        EXPECT_EQ(got.size(), cases[i].length) << cases[i].range.constData();
        EXPECT_TRUE(got == content.mid(cases[i].first, cases[i].length)) << cases[i].range.constData();
    }

    // The file is read from the descriptor opened for the request: replacing it on disk between
    // requests serves the new content on the next one.
    QByteArray replaced = content;
    // The size stays the same, so the content has to tell the old file from the new one; bytes 0-7
    // cover the four replaced bytes and four old ones.
    replaced.replace(0, 4, "NEW!");
    writeFile(bigFile, replaced);
    EXPECT_EQ(await(fetchBody(nam, local(target), token, "bytes=0-7")), replaced.left(8));
}

} // namespace
