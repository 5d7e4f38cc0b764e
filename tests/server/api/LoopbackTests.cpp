/*
 * Runs the real HTTP server on the loopback address and checks what clients get from it: library
 * JSON, whole and ranged audio, transcodes, listening history, and refusal of files outside the
 * music folder. Requests go through fetch() on the event loop that the test spins, so the server
 * can work on the same thread while a test waits; the busy-thread test deliberately stops that
 * loop. The Loopback fixture shares one server among its tests, while the later tests build their
 * own. The transcoding tests put shell scripts in place of the encoder, which leave marker files
 * in a folder so that starts, turns and endings can be observed.
 */
#include "ApiTestSupport.h"
#include "../ServerTestSupport.h"

#include "library/scan/LibraryScanner.h"
#include "library/store/LibraryDatabase.h"
#include "library/store/NameKeys.h"
#include "server/LocalHTTPServerService.h"
#include "server/api/LibraryPayloadBuilder.h"

#include "TestSupport.h"

#include "platform/AppPaths.h"
#include "platform/ProcessRunner.h"
#include "platform/UserDefaults.h"

#include <QCoroNetworkReply>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>
#include <QTcpSocket>
#include <QUrlQuery>
#include <SQLiteCpp/Transaction.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace vireo;
using namespace vireo::test;

namespace {

struct Reply {
    // Stays 0 when no HTTP answer arrived at all, for instance on a refused connection, so a
    // status check fails then too.
    int status = 0;
    QHash<QByteArray, QByteArray> headers; // lower-case names
    QByteArray body;
};

// The values are taken by copy because a coroutine outlives the expression that starts it; `nam`
// is a reference and must live until the task is done. Methods other than HEAD and POST are sent
// as GET, and only POST sends the body.
QCoro::Task<Reply> fetch(QNetworkAccessManager& nam, QUrl url, QByteArray method, QList<QPair<QByteArray, QByteArray>> headers,
                         QByteArray body)
{
    QNetworkRequest request(url);
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    QNetworkReply* reply = nullptr;
    if (method == "HEAD")
        reply = nam.head(request);
    else if (method == "POST")
        reply = nam.post(request, body);
    else
        reply = nam.get(request);
    // Suspends until the reply has finished. Something has to run the event loop meanwhile, which
    // QCoro::waitFor does for the callers here.
    co_await reply;
    Reply out;
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    for (const auto& [name, value] : reply->rawHeaderPairs())
        out.headers.insert(name.toLower(), value);
    out.body = reply->readAll();
    // Deleted through the event loop, after status, headers and body have been copied into `out`.
    reply->deleteLater();
    co_return out;
}

// A function-local static, so the list exists as soon as the message handler first needs it. The
// handler fills it, and tests clear it before the step they want to observe.
QStringList& telemetry()
{
    static QStringList lines;
    return lines;
}

// Qt takes a plain function as message handler, which cannot capture a fixture, hence the shared
// list. While it is installed, other Qt messages are swallowed.
void captureTelemetry(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (message.startsWith(QLatin1String("telemetry.track.request")))
        telemetry() << message;
}

// One server and one library serve all tests of this fixture, so whatever a test records or sets
// is still there for the next one. Only the network manager and the captured telemetry start
// afresh for each test.
class Loopback : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        freshDataHome();
        // Set before the server is built, so that it starts with cloud streaming off.
        UserDefaults::instance().setValue(QStringLiteral("mac.cloud.streamingEnabled"), false);
        library = new AudioLibrary(makeAudioLibrary(4.0));
        LocalServerOptions options;
        options.listenAddress = QHostAddress::LocalHost;
        // Port 0 lets the system choose a free one, so test runs do not collide; URLs are built
        // later from serverPort().
        options.preferredPort = 0;
        server = new LocalHTTPServerService(library->store, nullptr, options);
        handler = LibraryApiHandler::attach(*server);
        QElapsedTimer wait;
        wait.start();
        // The server starts listening asynchronously and its base URL is empty until then, so
        // events have to be processed here.
        while (server->baseURL().isEmpty() && wait.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        token = server->rotateAuthToken();
    }
    static void TearDownTestSuite()
    {
        // The server goes first, since it was built on the store that belongs to the library.
        delete server;
        delete library;
    }
    void SetUp() override
    {
        telemetry().clear();
        // Keeps the earlier handler so that TearDown can put it back and other tests log as usual.
        previous = qInstallMessageHandler(captureTelemetry);
    }
    void TearDown() override { qInstallMessageHandler(previous); }

    static QUrl local(const QString& pathAndQuery)
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server->serverPort()).arg(pathAndQuery));
    }
    // The same URL on the loopback address (the published base URL may name another interface).
    static QUrl onLoopback(QUrl url)
    {
        url.setHost(QStringLiteral("127.0.0.1"));
        return url;
    }
    // Adds the token as a header to each request, so tests need to put it in the URL only when a
    // program such as ffmpeg does the asking.
    Reply request(const QUrl& url, const QByteArray& method = "GET", QList<QPair<QByteArray, QByteArray>> headers = {},
                  const QByteArray& body = {})
    {
        headers.append({"X-Vireo-Token", token.toUtf8()});
        return QCoro::waitFor(fetch(nam, url, method, headers, body));
    }
    // Path and token are percent-encoded, because a raw "&" or "#" in a file name would cut the
    // query short. `extra` is appended as it is, so it must start with "&" and be encoded already.
    static QString trackURL(const QString& path, const QString& extra = {})
    {
        return QStringLiteral("/track?path=") + encodeQueryValue(path) + QStringLiteral("&token=") + encodeQueryValue(token)
            + extra;
    }
    // Runs an FFmpeg tool on the event loop, so the server keeps answering meanwhile.
    ProcessResult tool(const QString& name, QStringList args)
    {
        ProcessOptions options;
        options.timeoutMs = 60000;
        // waitFor() keeps the event loop turning while the program runs. A blocking wait would
        // lock up, as the program waits for a server that may need this thread.
        return QCoro::waitFor(runProcess(findProgram(name), args, options));
    }

    static AudioLibrary* library;
    static LocalHTTPServerService* server;
    static LibraryApiHandler* handler;
    static QString token;
    QNetworkAccessManager nam;
    QtMessageHandler previous = nullptr;
};
AudioLibrary* Loopback::library = nullptr;
LocalHTTPServerService* Loopback::server = nullptr;
LibraryApiHandler* Loopback::handler = nullptr;
QString Loopback::token;

TEST_F(Loopback, LibraryJsonKeysOmissionsOrderAndStreamUrls)
{
    // Preferences hold these lists as JSON text. The IDs are deliberately out of alphabetical
    // order, to show that the stored order is kept, and the playlist path "/m/./a.mp3" has to come
    // back as "/m/a.mp3".
    UserDefaults::instance().setValue("mac.discovery.recentAlbumIDs", R"(["z|b","a|c"])");
    UserDefaults::instance().setValue("mac.collections.playlists", R"([{"id":"p","name":"Mix","trackPaths":["/m/./a.mp3"]}])");
    const Reply r = request(local("/library"));
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    EXPECT_EQ(r.headers.value("content-type"), "application/json; charset=utf-8");
    const QJsonObject root = QJsonDocument::fromJson(r.body).object();
    // QJsonObject returns its keys sorted, so the expected list is alphabetical and not in the
    // order sent. Comparing whole lists also catches a key too many.
    EXPECT_EQ(root.keys(), (QStringList{"albumGroups", "collections", "lastScanCompletedAt", "libraryName",
                                        "recentDiscoveryAlbumIDs", "selectedFolder", "trackCount", "tracks"}));
    EXPECT_EQ(root["trackCount"].toInt(), 4);
    EXPECT_EQ(root["selectedFolder"].toString(), library->root);
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$").match(root["lastScanCompletedAt"].toString()).hasMatch());
    EXPECT_EQ(root["recentDiscoveryAlbumIDs"].toArray(), QJsonArray({"z|b", "a|c"}));
    EXPECT_EQ(root["collections"].toObject()["tags"].toArray().size(), 0);
    EXPECT_EQ(root["collections"].toObject()["playlists"].toArray()[0].toObject()["trackPaths"].toArray(), QJsonArray({"/m/a.mp3"}));

    const QJsonArray tracks = root["tracks"].toArray();
    ASSERT_EQ(tracks.size(), 4);
    const QJsonObject blob = tracks[3].toObject();
    // Fields for which this track has no value must be left out altogether, not sent as null.
    EXPECT_EQ(blob.keys(), (QStringList{"album", "albumYear", "artist", "durationSeconds", "fileExtension", "fileSize",
                                        "folder", "path", "streamURL", "title", "trackNumber"}));
    for (int i = 0; i < tracks.size(); ++i) {
        const QJsonObject t = tracks[i].toObject();
        EXPECT_EQ(t["path"].toString(), library->tracks[i].url);
        // The stream URL carries the path and the token through "%", "&", "+", "#" and accents.
        const QUrl stream(t["streamURL"].toString());
        // Takes the query still encoded and decodes each value by itself; decoding the whole query
        // first would split a path at its own "&".
        const QUrlQuery query(stream.query(QUrl::FullyEncoded));
        EXPECT_EQ(query.queryItemValue("path", QUrl::FullyDecoded), library->tracks[i].url);
        EXPECT_EQ(query.queryItemValue("token", QUrl::FullyDecoded), token);
        // Byte ranges include both ends, so 0-63 is 64 bytes, the number read from the file below.
        // The URL is followed as the client got it, apart from its host.
        const Reply audio = request(onLoopback(stream), "GET", {{"Range", "bytes=0-63"}});
        EXPECT_EQ(audio.status, 206) << t["path"].toString().toStdString();
        QFile file(library->tracks[i].url);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(audio.body, file.read(64));
    }

    const QJsonArray groups = root["albumGroups"].toArray();
    ASSERT_EQ(groups.size(), 1);
    const QJsonObject g = groups[0].toObject();
    EXPECT_EQ(g.keys(), (QStringList{"album", "albumYear", "artist", "artistID", "id", "trackPaths"}));
    // The group ID is the artist ID, a bar and the album name in lower case; "%" and "#" stay in
    // it unescaped.
    EXPECT_EQ(g["id"].toString(), g["artistID"].toString() + "|100% hits #1");
    QJsonArray paths;
    for (const LocalTrack& t : library->tracks)
        paths.append(t.url);
    // The paths in the group must follow the order of the track list, so they are compared as
    // arrays.
    EXPECT_EQ(g["trackPaths"].toArray(), paths);

    const Reply version = request(local("/library/version"));
    EXPECT_EQ(QJsonDocument::fromJson(version.body).object().keys(), (QStringList{"lastScanCompletedAt", "trackCount"}));
}

TEST_F(Loopback, WholeFilesStreamAndPlayersSeek)
{
    // Whole file, then a real player reading it directly and transcoded, seeking into it.
    QFile file(library->flac());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Without a Range header the answer is 200 with the entire file, not 206.
    const Reply whole = request(local(trackURL(library->flac())));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, file.readAll());

    for (const QString& extra : {QString(), QStringLiteral("&transcode=m4a"), QStringLiteral("&transcode=mp3")}) {
        telemetry().clear();
        // The URL goes to a separate program that sends no token header, so the token has to be in
        // the query, and the URL fully encoded.
        const QString url = local(trackURL(library->flac(), extra)).toString(QUrl::FullyEncoded);
        const ProcessResult probe = tool("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name:format=duration",
                                                     "-of", "default=nokey=1:noprint_wrappers=1", url});
        ASSERT_TRUE(probe.ok()) << probe.standardError.toStdString();
        // ffprobe prints the codec and the duration on lines of their own. simplified() turns the
        // line breaks into spaces, so "flac" and a number near 4 come out as two fields.
        const QStringList fields = QString::fromUtf8(probe.standardOutput).simplified().split(' ');
        ASSERT_EQ(fields.size(), 2) << probe.standardOutput.toStdString();
        // M4A names the container; the codec ffprobe reports inside it is "aac".
        EXPECT_EQ(fields[0], extra.isEmpty() ? "flac" : extra.endsWith("mp3") ? "mp3" : "aac");
        // The tolerance leaves room for the padding that lossy encoders add to the start and end.
        EXPECT_NEAR(fields[1].toDouble(), 4.0, 0.2);

        // Seek to 3 s and decode what is left: the player asks for a byte range.
        telemetry().clear();
        // "-ss" before "-i" makes ffmpeg seek in the input instead of decoding from the start. The
        // null output decodes and discards, and "-nostdin" keeps ffmpeg off the terminal of the
        // test run.
        const ProcessResult seek = tool("ffmpeg", {"-v", "error", "-nostdin", "-ss", "3", "-i", url, "-f", "null", "-"});
        EXPECT_TRUE(seek.ok()) << seek.standardError.toStdString();
        // The list was cleared just before the seek, so a 206 found here comes from ffmpeg's
        // request and not from the probe.
        bool ranged = false;
        for (const QString& line : telemetry())
            ranged = ranged || line.contains("status=206");
        EXPECT_TRUE(ranged) << telemetry().join("\n").toStdString();
    }
}

// One request on a plain blocking socket from the calling thread; the status code, or -1.
int blockingStatus(quint16 port, const QByteArray& request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    // Limits each recv() to 20 s. On a timeout recv() returns -1, which ends the read loop below,
    // so a silent server cannot hang the thread for good.
    const timeval patience{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    // Port and address have to be in network byte order, hence htons and htonl.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QByteArray raw;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size()) {
        // Reads until the server closes the connection, an error occurs or the timeout passes;
        // whatever has arrived by then is judged.
        char buffer[16384];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            raw.append(buffer, n);
    }
    ::close(fd);
    // Skips the nine characters of "HTTP/1.1 " and reads the next three: "HTTP/1.1 206 ..." gives
    // 206. An empty or foreign answer gives -1.
    return raw.startsWith("HTTP/1.1 ") ? raw.mid(9, 3).toInt() : -1;
}

TEST_F(Loopback, TracksAreServedWhileTheWindowsThreadIsBusy)
{
    // Once the library has been read, a player's range request is answered while the main thread
    // does something else entirely (here: nothing but waiting for that answer).
    const QString target = trackURL(library->flac());
    ASSERT_EQ(request(local(target)).status, 200);
    const QByteArray raw = "GET " + target.toUtf8()
        + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vireo-Device-ID: Phone-2\r\nRange: bytes=0-99\r\n\r\n";
    // 0 stands for "no answer yet". blockingStatus() reports a failure as -1, so a failed request
    // also ends the waits below. Atomic, because the client thread writes it while this thread
    // reads it.
    std::atomic<int> status{0};
    // The port is read here, on the main thread, and copied into the lambda. `raw` and `status`
    // are used by reference, which holds because the thread is joined before they go.
    std::thread client([&, port = server->serverPort()] { status = blockingStatus(port, raw); });
    QElapsedTimer held;
    held.start();
    // The empty body is the point: processing events or calling waitFor() here would let a server
    // that depends on this thread answer, and the test would then prove nothing.
    while (status.load() == 0 && held.elapsed() < 2000) {
    }
    // Taken before any event is processed again. A server that needs the main thread leaves 0
    // here, and only the later check could still see 206.
    const int whileHeld = status.load();
    // Let a server that needs this thread finish, so the client ends either way.
    waitUntil([&] { return status.load() != 0; }, 30000);
    // Must happen on each way out of the test: destroying a std::thread that has not been joined
    // ends the whole program.
    client.join();
    EXPECT_EQ(whileHeld, 206);
    EXPECT_EQ(status.load(), 206);
    // The main thread still hears of the phone and of what it plays, a moment later.
    EXPECT_TRUE(waitUntil([&] { return server->connectedDeviceCount() == 1 && server->activeListenerCount() == 2; }, 10000))
        << server->connectedDeviceCount() << " " << server->activeListenerCount();
}

TEST_F(Loopback, HistoryEventsAndPayload)
{
    const QByteArray event = QJsonDocument(QJsonObject{{"eventType", "paused"}, {"trackPath", library->mp3()},
                                                       {"positionSeconds", 1.5}, {"source", "phone"}})
                                 .toJson();
    Reply r = request(local("/history/event"), "POST", {{"Content-Type", "application/json"}}, event);
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(r.body).object()["status"].toString(), "ok");
    // A number where the type should be text is a malformed request, hence 400; the next one is
    // well formed but names an unknown track, hence 404.
    r = request(local("/history/event"), "POST", {}, "{\"eventType\": 1}");
    EXPECT_EQ(r.status, 400);
    r = request(local("/history/event"), "POST", {},
                QJsonDocument(QJsonObject{{"eventType", "started"}, {"trackPath", "/not/in/library.mp3"}}).toJson());
    EXPECT_EQ(r.status, 404);

    r = request(local("/history"));
    ASSERT_EQ(r.status, 200);
    const QJsonObject history = QJsonDocument::fromJson(r.body).object();
    EXPECT_EQ(history.keys(), (QStringList{"albumSummaries", "recentEvents", "resumeAlbum"}));
    // Neither of the refused events was stored. The server is shared by the fixture, so another
    // test that posts history events would change this number.
    EXPECT_EQ(history["recentEvents"].toArray().size(), 1);
    EXPECT_EQ(history["resumeAlbum"].toObject()["trackPath"].toString(), library->mp3());
    // The pause at 1.5 s in a track of about 4 s qualifies as a resume point, and the fraction
    // survives the trip through JSON.
    EXPECT_EQ(history["resumeAlbum"].toObject()["positionSeconds"].toDouble(), 1.5);
    // A pause puts the album in the summaries without counting as a play.
    EXPECT_EQ(history["albumSummaries"].toArray()[0].toObject()["playCount"].toInt(), 0);
    // Asks the handler directly, without HTTP, and must find the same single album.
    EXPECT_EQ(handler->listeningHistoryAlbumSummaries(library->tracks).size(), 1);
}

// A music folder holding links to files elsewhere, scanned and served for real: neither the
// walk nor any route (direct or relayed) hands out what lies outside the folder.
TEST(LinksOutOfTheMusicFolder, AreNeitherListedNorServed)
{
    freshDataHome();
    // The relay's address has to be in the preferences before the server is built, since the last
    // part of this test waits for the server to open a tunnel to it.
    FakeRelay relay;
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.baseURL"), relay.baseURL());
    const QString music = makeTempDir(QStringLiteral("music"));
    const QString outside = makeTempDir(QStringLiteral("outside"));
    const QByteArray png = QByteArray::fromHex("89504E470D0A1A0A0000000D49484452");
    ASSERT_TRUE(makeTone(music + "/Album/01 - Song.flac", {}, 1.0));
    ASSERT_TRUE(makeTone(music + "/Album/03 - Later.flac", {}, 1.0));
    ASSERT_TRUE(makeTone(outside + "/secret.flac", {}, 1.0));
    writeFile(music + "/Album/cover.png", png);
    // The word "secret" in the outside files is a marker: a body containing it shows that outside
    // content got through, whatever the status says.
    writeFile(outside + "/secret.txt", "owner secret");
    writeFile(outside + "/secret.png", png + "secret");
    // Opened before the links are made, so that the database exists and "db.flac" points to a real
    // file. A dangling link would be skipped for a different reason.
    auto store = LocalLibraryStore::openBlocking(AppPaths::appDataPath(QStringLiteral("Library.sqlite")));
    // Two links with audio endings lead out of the folder, to a text file and to the app's own
    // database. The third stays inside and must keep working, so refusing links altogether would
    // fail this test.
    ASSERT_TRUE(QFile::link(outside + "/secret.txt", music + "/leak.mp3"));
    ASSERT_TRUE(QFile::link(AppPaths::appDataPath(QStringLiteral("Library.sqlite")), music + "/db.flac"));
    ASSERT_TRUE(QFile::link(music + "/Album/01 - Song.flac", music + "/Album/02 - Inside.flac"));

    LibraryScanner::ScanOptions options;
    // Names a program that does not exist, so this scan works without ffprobe and its result does
    // not depend on that tool.
    options.probeProgram = music + "/../no-such-ffprobe";
    QList<LocalTrack> tracks = LibraryScanner::scanBlocking(music, options);
    // Gives the tracks the cover that the /art requests below ask for, first as a real file and
    // later as a link.
    for (LocalTrack& t : tracks)
        t.albumArtURL = music + "/Album/cover.png";
    saveTracks(*store, music, tracks);

    LocalServerOptions serverOptions;
    serverOptions.listenAddress = QHostAddress::LocalHost;
    serverOptions.preferredPort = 0;
    LocalHTTPServerService server(store, nullptr, serverOptions);
    LibraryApiHandler::attach(server);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !server.baseURL().isEmpty(); }, 5000));
    const QString token = server.rotateAuthToken();
    QNetworkAccessManager nam;
    // Does what the fixture's request() does, but with this test's own server and token.
    const auto get = [&](const QString& pathAndQuery, QList<QPair<QByteArray, QByteArray>> headers = {}) {
        headers.append({"X-Vireo-Token", token.toUtf8()});
        const QUrl url(QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(pathAndQuery));
        return QCoro::waitFor(fetch(nam, url, "GET", headers, {}));
    };
    const auto track = [](const QString& path) { return QStringLiteral("/track?path=") + encodeQueryValue(path); };

    QStringList listed;
    for (const QJsonValue& t : QJsonDocument::fromJson(get("/library").body).object()["tracks"].toArray())
        listed << t.toObject()["path"].toString();
    // Sorted because only the set of listed files matters here, not their order.
    listed.sort();
    EXPECT_EQ(listed, (QStringList{music + "/Album/01 - Song.flac", music + "/Album/02 - Inside.flac",
                                   music + "/Album/03 - Later.flac"}));
    QFile song(music + "/Album/01 - Song.flac");
    ASSERT_TRUE(song.open(QIODevice::ReadOnly));
    // Following a link that stays inside the folder yields the bytes of its target.
    EXPECT_EQ(get(track(music + "/Album/02 - Inside.flac")).body, song.readAll());
    EXPECT_EQ(get("/art?path=" + encodeQueryValue(music + "/Album/cover.png")).status, 200);

    // Stored paths that have since become links to files elsewhere.
    const QString later = music + "/Album/03 - Later.flac";
    // The library still lists this path from the scan, when it was a real file. A check made only
    // while scanning would miss the swap, so the refusal has to come when the file is requested.
    ASSERT_TRUE(QFile::remove(later));
    ASSERT_TRUE(QFile::link(outside + "/secret.flac", later));
    ASSERT_TRUE(QFile::remove(music + "/Album/cover.png"));
    ASSERT_TRUE(QFile::link(outside + "/secret.png", music + "/Album/cover.png"));
    // The whole file, a byte range and three transcode formats, because a check made for plain
    // streaming alone would leave the encoder free to open the link.
    const QList<QPair<QString, QList<QPair<QByteArray, QByteArray>>>> refused{
        {track(later), {}},
        {track(later), {{"Range", "bytes=0-15"}}},
        {track(later) + "&transcode=mp3", {}},
        {track(later) + "&transcode=m4a", {}},
        {track(later) + "&transcode=aac", {}},
    };
    for (const auto& [target, headers] : refused) {
        SCOPED_TRACE(target.toStdString());
        const Reply r = get(target, headers);
        EXPECT_EQ(r.status, 404);
        // The answer says "not found", so it does not tell the client that something lies behind
        // the path.
        EXPECT_EQ(QJsonDocument::fromJson(r.body).object()["error"].toString(), "track not found");
    }
    const Reply art = get("/art?path=" + encodeQueryValue(music + "/Album/cover.png"));
    EXPECT_EQ(art.status, 404);
    EXPECT_FALSE(art.body.contains("secret"));

    // Through the relay the same requests are refused the same way.
    for (const QString& target : {track(later) + "&token=" + token, "/art?path=" + encodeQueryValue(music + "/Album/cover.png")
                                                                        + "&token=" + token}) {
        SCOPED_TRACE(target.toStdString());
        // The server connects to the relay on its own schedule, and a request can be sent only
        // once a tunnel is there.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !relay.tunnels.isEmpty(); }, 10000));
        // The headers are left empty, so the token travels in the target itself. The target also
        // serves as request ID, which differs between the two requests.
        const QJsonObject answer = relay.roundTrip(QJsonDocument(QJsonObject{{"type", "relay_request"}, {"requestId", target},
                                                                             {"method", "GET"}, {"pathWithQuery", target},
                                                                             {"headers", QJsonObject()}})
                                                       .toJson(QJsonDocument::Compact));
        EXPECT_EQ(answer.value("status").toInt(), 404);
        // Relay answers carry the body as Base64. It has to be decoded before the search, or the
        // marker would go unnoticed in its encoded form.
        EXPECT_FALSE(QByteArray::fromBase64(answer.value("bodyBase64").toString().toLatin1()).contains("secret"));
    }
}

// A phone polls /library/version and fetches /library when it changed: the version moves on
// with every write that changes what /library says (a scan that changed something, a look-up
// save, an edit, a restore) and only then, and /library carries the same time.
TEST(LibraryVersion, MovesOnExactlyWhenTheLibraryChanges)
{
    freshDataHome();
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.streamingEnabled"), false);
    const QString root = makeTempDir(QStringLiteral("versioned"));
    QList<LocalTrack> tracks;
    for (int i = 1; i <= 3; ++i) {
        LocalTrack t;
        t.url = root + QStringLiteral("/Album/%1.mp3").arg(i);
        // Filler of 100, 200 and 300 bytes. The content does not matter, because this test asks
        // for library data and never for audio.
        writeFile(t.url, QByteArray(100 * i, 'x'));
        t.title = QStringLiteral("Song %1").arg(i);
        t.artist = QStringLiteral("Artist");
        t.album = QStringLiteral("Album");
        t.trackNumber = i;
        t.folder = QStringLiteral("Album");
        t.fileExtension = QStringLiteral("MP3");
        tracks.append(t);
    }
    const QString databasePath = AppPaths::appDataPath(QStringLiteral("Library.sqlite"));
    auto store = LocalLibraryStore::openBlocking(databasePath);
    saveTracks(*store, root, tracks);
    LocalServerOptions options;
    options.listenAddress = QHostAddress::LocalHost;
    options.preferredPort = 0;
    LocalHTTPServerService server(store, nullptr, options);
    LibraryApiHandler::attach(server);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !server.baseURL().isEmpty(); }, 5000));
    const QString token = server.rotateAuthToken();
    QNetworkAccessManager nam;
    // Checks the status here and returns the raw body, so the steps below can compare answers byte
    // for byte.
    const auto get = [&](const QString& path) {
        const QUrl url(QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(path));
        const Reply reply = QCoro::waitFor(fetch(nam, url, "GET", {{"X-Vireo-Token", token.toUtf8()}}, {}));
        EXPECT_EQ(reply.status, 200) << path.toStdString();
        return reply.body;
    };

    // The library model's own connection, as its saves use it.
    LibraryDatabase model(databasePath, makeTempDir(QStringLiteral("versioned-backups")));
    // Taken before the first step, so the restore near the end of the list undoes all edits in
    // between.
    const QString backup = model.createMetadataBackup(QStringLiteral("before"), false);
    QStringList paths;
    for (const LocalTrack& t : tracks)
        paths.append(t.url);
    // Reads the rows anew at each call, so an "unchanged" step writes back what the steps before
    // it have left, not the original tracks.
    const auto rows = [&] { return model.loadTrackRows().values(); };
    // Used by two steps in a row: the first changes the title, the second writes the same title
    // again and must leave the version alone.
    const auto renameFirstTrack = [&] {
        TrackOverrideChange change;
        change.path = paths[0];
        change.title = QStringLiteral("Renamed");
        model.setTrackOverride(change);
    };
    // `write` names the step in failure messages, and `changesLibrary` is the outcome expected of
    // it.
    struct Step {
        const char* write;
        std::function<void()> apply;
        bool changesLibrary;
    };
    // The steps build on one another, so their order is part of the test; moving one can turn a
    // change into a no-op or the other way round. The lambdas capture by reference and run in the
    // loop below, while those locals still exist.
    const QList<Step> steps{
        {"an unchanged rescan", [&] { model.replaceScannedTracks(root, rows()); }, false},
        {"another unchanged rescan", [&] { model.replaceScannedTracks(root, rows()); }, false},
        {"an album edit",
         [&] {
             AlbumOverrideChange change;
             // Album edits are addressed by normalised keys, not by the names as displayed.
             change.artist = normalizedArtistKey(QStringLiteral("Artist"));
             change.album = normalizedAlbumKey(QStringLiteral("Album"));
             // The year comes with a flag of its own that says it is part of this change.
             change.yearGiven = true;
             change.year = 1999;
             model.saveAlbumEdit(change, paths);
         },
         true},
        {"a track edit", renameFirstTrack, true},
        {"the same track edit again", renameFirstTrack, false},
        {"an artist edit",
         [&] {
             // Both writes go into one transaction, so the server cannot read a state between
             // them. IMMEDIATE takes the write lock at the start instead of at the first write.
             SQLite::Transaction transaction(model.connection(), SQLite::TransactionBehavior::IMMEDIATE);
             model.setArtistNameOverride(QStringLiteral("Artist"), QStringLiteral("The Artist"));
             model.setArtistOverrideForTracks(paths, QStringLiteral("The Artist"));
             transaction.commit();
         },
         true},
        {"a look-up save",
         [&] {
             const LocalTrack row = model.loadTrackRows().value(paths[1]);
             LocalTrack found = row;
             found.albumArtURL = QStringLiteral("cache:found");
             LibraryDatabase::TrackRowChanges look;
             // The first two entries hold the row as it was read, the third holds the new values.
             // Only the art URL differs, which is enough to count as a change.
             look.found = {{row, row, found}};
             model.writeTrackRows(look);
         },
         true},
        {"an unchanged look-up save",
         [&] {
             LibraryDatabase::TrackRowChanges look;
             // Every row is saved with three equal entries, so there is a write request but
             // nothing in it that differs.
             for (const LocalTrack& row : rows())
                 look.found.append({row, row, row});
             model.writeTrackRows(look);
         },
         false},
        {"a rescan that finds one more file",
         [&] {
             LocalTrack more = tracks[2];
             more.url = root + QStringLiteral("/Album/4.mp3");
             writeFile(more.url, "more");
             // The current rows plus one: the same rescan as in the first steps, except for a
             // fourth file.
             model.replaceScannedTracks(root, rows() << more);
         },
         true},
        {"a restore of the library before all this", [&] { model.restoreMetadataBackup(backup); }, true},
        {"the same restore again", [&] { model.restoreMetadataBackup(backup); }, false},
    };
    // Both answers are fetched before the first step, so that step has something to be compared
    // with.
    QByteArray library = get(QStringLiteral("/library"));
    QByteArray version = get(QStringLiteral("/library/version"));
    QStringList versionsSeen{QString::fromUtf8(version)};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.write);
        step.apply();
        const QByteArray libraryAfter = get(QStringLiteral("/library"));
        const QByteArray versionAfter = get(QStringLiteral("/library/version"));
        // Works in both directions: after a step without a change the whole /library answer must
        // be identical to the last byte, and after a real change it must differ.
        EXPECT_EQ(libraryAfter != library, step.changesLibrary);
        EXPECT_EQ(versionAfter != version, step.changesLibrary) << versionAfter.toStdString();
        const QJsonObject versionObject = QJsonDocument::fromJson(versionAfter).object();
        // A client compares this time between the two answers, so they have to agree after each
        // step, changed or not.
        EXPECT_EQ(QJsonDocument::fromJson(libraryAfter).object()["lastScanCompletedAt"], versionObject["lastScanCompletedAt"]);
        EXPECT_EQ(versionObject.keys(), (QStringList{"lastScanCompletedAt", "trackCount"}));
        if (step.changesLibrary) {
            // Never one seen before, also within the same second.
            EXPECT_FALSE(versionsSeen.contains(QString::fromUtf8(versionAfter)));
            versionsSeen.append(QString::fromUtf8(versionAfter));
        }
        // The comparison moves along, so each step is judged against the one before it and not
        // against the start.
        library = libraryAfter;
        version = versionAfter;
    }
}

namespace {
// Owns the server. `handler` is a plain pointer, so do not use it once `server` has been reset.
struct EncodingServer {
    QList<LocalTrack> tracks;
    std::unique_ptr<LocalHTTPServerService> server;
    LibraryApiHandler* handler = nullptr;
    QString token;
};

// `count` copies of a one-second tone as the library of a fresh data folder, served on a loopback
// port by a server whose handler has not looked for its tools (its finding would replace a
// stand-in encoder named afterwards); `token` is a paired client's.
EncodingServer encodingServer(const QString& folder, int count)
{
    freshDataHome();
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.streamingEnabled"), false);
    EncodingServer made;
    const QString root = makeTempDir(folder);
    // Only the first file is encoded. The loop below finds t0.mp3 in place and copies it for the
    // others, so a count of 4 gives t0 to t3 at the cost of one encode.
    EXPECT_TRUE(makeTone(root + "/t0.mp3", {}, 1.0));
    for (int i = 0; i < count; ++i) {
        LocalTrack t;
        t.url = root + QStringLiteral("/t%1.mp3").arg(i);
        if (!QFile::exists(t.url))
            EXPECT_TRUE(QFile::copy(root + "/t0.mp3", t.url));
        t.title = QStringLiteral("T%1").arg(i);
        t.artist = QStringLiteral("A");
        t.album = QStringLiteral("B");
        t.folder = QStringLiteral(".");
        t.fileExtension = QStringLiteral("MP3");
        made.tracks.append(t);
    }
    auto store = LocalLibraryStore::openBlocking(AppPaths::appDataPath(QStringLiteral("Library.sqlite")));
    saveTracks(*store, root, made.tracks);
    LocalServerOptions options;
    options.listenAddress = QHostAddress::LocalHost;
    options.preferredPort = 0;
    made.server = std::make_unique<LocalHTTPServerService>(store, nullptr, options);
    // With `false` the handler does not look for its tools, so the ffmpeg path a test sets
    // afterwards stays in force.
    made.handler = LibraryApiHandler::attach(*made.server, false);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !made.server->baseURL().isEmpty(); }, 5000));
    made.token = made.server->rotateAuthToken();
    return made;
}
} // namespace

// Encodes run a bounded number at once, whoever asks; the others wait their turn, and one whose
// request has gone by then is never started.
TEST(Transcodes, RunABoundedNumberAtOnceAndWaitingOnesGoWithTheirRequests)
{
    freshDataHome();
    EncodingServer setup = encodingServer(QStringLiteral("encodes"), 4);
    const QList<LocalTrack>& tracks = setup.tracks;
    LocalHTTPServerService& server = *setup.server;
    LibraryApiHandler* handler = setup.handler;
    const QString& token = setup.token;

    // An encoder that notes how many of its kind run as it starts, then waits to be let go.
    const QString bin = makeTempDir(QStringLiteral("encodes-bin"));
    // The script answers "-version" at once, so it passes as a working tool. Otherwise it puts
    // down a marker named after its process before it counts the markers, so its own is included:
    // alone it notes 1, beside another 2. It then waits for the release file, runs the real
    // ffmpeg, removes its marker and passes on the exit status.
    writeFile(bin + "/ffmpeg", QStringLiteral("#!/bin/sh\n[ \"$1\" = -version ] && exit 0\n"
                                              ": > '%1/running.'$$\n"
                                              "ls '%1' | grep -c '^running' >> '%1/counts'\n"
                                              "while [ ! -e '%1/release' ]; do sleep 0.05; done\n"
                                              "/usr/bin/ffmpeg \"$@\"; status=$?\n"
                                              "rm -f '%1/running.'$$\n"
                                              "exit $status\n")
                                   .arg(bin)
                                   .toUtf8());
    ASSERT_TRUE(QFile::setPermissions(bin + "/ffmpeg", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    TranscodeService& transcoder = handler->transcoder();
    transcoder.tools().ffmpegCandidates = {bin + "/ffmpeg"};
    // Set before the first request, so the bound holds for all encodes of this test.
    transcoder.tools().maxEncodesAtOnce = 2;
    // One line per encoder started: the length of the list tells how many started, each value how
    // many were running at that moment. Before the first start the file is missing and the list is
    // empty.
    const auto startedCounts = [&] {
        QList<int> counts;
        QFile file(bin + "/counts");
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : file.readAll().split('\n'))
                if (!line.isEmpty())
                    counts.append(line.toInt());
        }
        return counts;
    };

    // Eight distinct encodes, each asked on its own connection.
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    // Track and format together make eight different encodes: i = 1 is track 1 as MP3, i = 5 the
    // same track as AAC. Plain sockets are used because a QNetworkAccessManager opens only six
    // connections at once to one host, and because a socket can be aborted one by one.
    const auto ask = [&](int i) {
        const QString target = QStringLiteral("/track?path=") + encodeQueryValue(tracks[i % 4].url)
            + QStringLiteral("&transcode=") + (i < 4 ? "mp3" : "aac") + QStringLiteral("&token=") + token;
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, server.serverPort());
        EXPECT_TRUE(socket->waitForConnected(5000));
        socket->write("GET " + target.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        socket->flush();
        clients.push_back(std::move(socket));
    };
    // The counter is compared as a difference, so encodes counted before this point do not matter.
    const int encodesBefore = transcoder.encodeCount();
    ask(0);
    ask(1);
    // The first two must hold both places before the rest ask. That fixes who runs and who waits,
    // so clients 5 to 7 are sure to be in the line when they give up.
    ASSERT_TRUE(QTest::qWaitFor([&] { return startedCounts().size() == 2; }, 30000));
    for (int i = 2; i < 8; ++i)
        ask(i);
    ASSERT_TRUE(QTest::qWaitFor([&] { return transcoder.encodesWaiting() == 6; }, 30000)) << transcoder.encodesWaiting();
    EXPECT_EQ(transcoder.encodesRunning(), 2);

    // Three of the waiting ones give up: their encodes go from the line.
    for (int i = 5; i < 8; ++i)
        clients[i]->abort();
    // Six waiting less the three that gave up. No place has come free, as both encoders are still
    // held by the missing release file.
    ASSERT_TRUE(QTest::qWaitFor([&] { return transcoder.encodesWaiting() == 3; }, 30000)) << transcoder.encodesWaiting();

    // The file stays in place, so encoders that start from now on pass straight through.
    writeFile(bin + "/release", "");
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        QTcpSocket& socket = *clients[i];
        // The server closes the connection after its answer, so the unconnected state means that
        // the answer has arrived in full.
        ASSERT_TRUE(QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 60000));
        EXPECT_TRUE(socket.readAll().startsWith("HTTP/1.1 200")) << i;
    }
    // Eight asked and three gave up while waiting, so five were started. An encode begun for a
    // client that had gone would make it more.
    EXPECT_EQ(transcoder.encodeCount() - encodesBefore, 5);
    const QList<int> counts = startedCounts();
    EXPECT_EQ(counts.size(), 5);
    EXPECT_LE(*std::max_element(counts.begin(), counts.end()), 2);
    EXPECT_EQ(transcoder.encodesRunning() + transcoder.encodesWaiting(), 0);
}


// An encode whose requests have all gone is stopped, and so is every program when the server
// stops: no encoder runs on, and no partial file is left in the cache.
TEST(Transcodes, CancelledAndStoppedEncodesEndTheirEncoderAndLeaveNoPartialFile)
{
    // Each round builds its own data folder, server and encoder script, so nothing left by the
    // first can affect the second.
    for (const bool serverStops : {false, true}) {
        SCOPED_TRACE(serverStops ? "the server stops" : "the requests go");
        EncodingServer setup = encodingServer(QStringLiteral("cancelled"), 2);
        const QList<LocalTrack>& tracks = setup.tracks;
        // A reference to the owning pointer, so that the second round can destroy the server in
        // the middle of the test.
        std::unique_ptr<LocalHTTPServerService>& server = setup.server;
        LibraryApiHandler* handler = setup.handler;
        const QString& token = setup.token;
        // Fetched now because the cache is still inspected after the server has been destroyed.
        const QString cache = server->transcodeCacheRoot();

        // An encoder that starts its output, notes its process, and never ends by itself.
        const QString bin = makeTempDir(QStringLiteral("endless-bin"));
        // The empty loop leaves the last argument in `out`, which is the output path. The partial
        // file is written before the process number is noted. `exec` then replaces the shell by
        // sleep under the same number, so the number noted is that of the process that has to end.
        writeFile(bin + "/ffmpeg", QStringLiteral("#!/bin/sh\n[ \"$1\" = -version ] && exit 0\n"
                                                  "for out; do :; done\n"
                                                  "printf partial > \"$out\"\n"
                                                  "echo $$ > '%1/pid.'$$\n"
                                                  "exec sleep 100000\n")
                                       .arg(bin)
                                       .toUtf8());
        ASSERT_TRUE(QFile::setPermissions(bin + "/ffmpeg", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        handler->transcoder().tools().ffmpegCandidates = {bin + "/ffmpeg"};
        // The process number is read from the file name: "pid.123" less its first four characters
        // gives 123.
        const auto encoders = [&] {
            QList<int> pids;
            for (const QString& name : QDir(bin).entryList({QStringLiteral("pid.*")}, QDir::Files))
                pids.append(name.mid(4).toInt());
            return pids;
        };
        // Signal 0 delivers nothing and only tells whether the process exists. An ended process
        // still counts until its parent has collected it, so the check below also covers that.
        const auto alive = [](int pid) { return ::kill(pid, 0) == 0; };
        const auto partials = [&] {
            QStringList found;
            for (const QString& format : {QStringLiteral("mp3"), QStringLiteral("aac")})
                found += QDir(cache + '/' + format).entryList({QStringLiteral("*.partial-*")}, QDir::Files);
            return found;
        };

        std::vector<std::unique_ptr<QTcpSocket>> clients;
        // Two different tracks give two encodes, and both have to run together for the wait below
        // to end. This relies on the default bound allowing at least two.
        for (int i = 0; i < 2; ++i) {
            const QString target = QStringLiteral("/track?path=") + encodeQueryValue(tracks[i].url)
                + QStringLiteral("&transcode=mp3&token=") + token;
            auto socket = std::make_unique<QTcpSocket>();
            socket->connectToHost(QHostAddress::LocalHost, server->serverPort());
            ASSERT_TRUE(socket->waitForConnected(5000));
            socket->write("GET " + target.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            socket->flush();
            clients.push_back(std::move(socket));
        }
        // Waits for the partial files as well as the processes. Without them the later check for
        // leftovers would pass with nothing ever written.
        ASSERT_TRUE(QTest::qWaitFor([&] { return encoders().size() == 2 && partials().size() == 2; }, 30000))
            << encoders().size() << " encoders, " << partials().size() << " partial files";
        // Noted before anything is stopped; these are the processes that must be gone afterwards.
        const QList<int> pids = encoders();
        if (serverStops) {
            server.reset();
        } else {
            for (auto& client : clients)
                client->abort();
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return std::none_of(pids.begin(), pids.end(), alive); }, 30000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return partials().isEmpty(); }, 30000)) << partials().join(' ').toStdString();
        // Matters only when the checks above have failed: an encoder that survived would otherwise
        // sleep on long after the test run.
        for (int pid : pids) {
            if (alive(pid))
                ::kill(pid, SIGKILL);
        }
    }
}


// The probes count against the bound of programs at once like encodes: with one place taken by
// an encode, a codec probe waits its turn, and no probe ever runs beside an encoder.
TEST(Transcodes, ProbesWaitTheirTurnBesideEncodes)
{
    freshDataHome();
    const QString root = makeTempDir(QStringLiteral("probes"));
    ASSERT_TRUE(makeTone(root + "/a.mp3", {}, 1.0));
    const QString bin = makeTempDir(QStringLiteral("probes-bin"));
    // The "encoding" marker exists for as long as this encoder holds its place, and the encoder
    // does not go on until the release file appears.
    writeFile(bin + "/ffmpeg", QStringLiteral("#!/bin/sh\n[ \"$1\" = -version ] && exit 0\n"
                                              ": > '%1/encoding'\n"
                                              "while [ ! -e '%1/release' ]; do sleep 0.05; done\n"
                                              "/usr/bin/ffmpeg \"$@\"; status=$?\n"
                                              "rm -f '%1/encoding'\n"
                                              "exit $status\n")
                                   .arg(bin)
                                   .toUtf8());
    // Each probe notes how many encoders are at work as it starts, 0 or 1, and then becomes the
    // real ffprobe. The pattern matches the whole name, so other files in the folder do not count.
    writeFile(bin + "/ffprobe", QStringLiteral("#!/bin/sh\n[ \"$1\" = -version ] && exit 0\n"
                                               "ls '%1' | grep -c '^encoding$' >> '%1/probed'\n"
                                               "exec /usr/bin/ffprobe \"$@\"\n")
                                    .arg(bin)
                                    .toUtf8());
    for (const char* tool : {"/ffmpeg", "/ffprobe"})
        ASSERT_TRUE(QFile::setPermissions(bin + tool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    TranscodeTools tools;
    tools.ffmpegCandidates = {bin + "/ffmpeg"};
    tools.ffprobeCandidates = {bin + "/ffprobe"};
    tools.maxEncodesAtOnce = 1;
    // Used directly, without a server, so nothing but this test asks for encodes or probes.
    TranscodeService transcoder(makeTempDir(QStringLiteral("probes-cache")), tools);

    // The task is kept in a variable and not awaited, so the encode goes on whenever the event
    // loop runs while the test moves on.
    QCoro::Task<TranscodeResult> encode = transcoder.transcodeTrack(root + "/a.mp3", QStringLiteral("mp3"), QStringLiteral("128k"));
    // Makes sure the encoder holds the single place before the probe is asked for; the other way
    // round the probe would run at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(bin + "/encoding"); }, 30000));
    QCoro::Task<std::optional<QString>> probe = transcoder.probeAudioCodec(root + "/a.mp3");
    // A waiting probe is counted by encodesWaiting() too. The missing "probed" file then shows
    // that ffprobe has not been started for it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return transcoder.encodesWaiting() == 1; }, 30000)) << transcoder.encodesWaiting();
    EXPECT_FALSE(QFile::exists(bin + "/probed"));
    writeFile(bin + "/release", "");
    // The encode has to be released before it is awaited, or this would wait for an encoder that
    // is itself waiting.
    EXPECT_FALSE(QCoro::waitFor(std::move(encode)).outputPath.isEmpty());
    EXPECT_EQ(QCoro::waitFor(std::move(probe)), QStringLiteral("mp3"));
    QFile probed(bin + "/probed");
    ASSERT_TRUE(probed.open(QIODevice::ReadOnly));
    // The last line ends in a line break, which trimmed() removes; otherwise split() would add an
    // empty entry that is not "0".
    const QList<QByteArray> encodersBesideEachProbe = probed.readAll().trimmed().split('\n');
    EXPECT_GE(encodersBesideEachProbe.size(), 2);   // the output check and the codec probe
    for (const QByteArray& count : encodersBesideEachProbe)
        EXPECT_EQ(count, "0");
}

} // namespace
