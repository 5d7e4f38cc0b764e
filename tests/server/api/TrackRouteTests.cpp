/*
 * Calls the /track route of LibraryApiHandler in process: a test builds a request, waits for the
 * coroutine and checks the response, the telemetry line it logged and the files in the transcode
 * cache. The TrackRoute tests share one audio library and one cache for the whole suite, so
 * encodes and file times left by one test are still there for the next. A process-wide Qt message
 * handler collects the telemetry, also from the extra handlers that some tests build over a store
 * of their own. Real ffmpeg and ffprobe do the encoding and probing, with small shell scripts in
 * their place where a test has to control timing, failures or a swapped file.
 */
#include "ApiTestSupport.h"

#include "server/api/StreamingHelpers.h"

#include "TestSupport.h"

#include "platform/AppPaths.h"

#include <QCoroTask>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vireo;
using namespace vireo::test;

namespace {

// The list has to be reachable without an argument because a Qt message handler is a plain
// function pointer and cannot carry state. The local static is built on first use.
QStringList& capturedLines()
{
    static QStringList lines;
    return lines;
}

// While this is installed, messages with another prefix are dropped, Qt warnings included, so they
// do not show up in the test output.
void captureTelemetry(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.startsWith(QLatin1String("telemetry.track.request")))
        capturedLines() << message;
}

// The cache file name of a transcode of `source` as the file is now.
QString cacheNameFor(const QString& source, const QString& format, const QString& bitrate)
{
    // ASSERT_EQ needs a void function, so a failed stat is only recorded here and the name is then
    // made from the zeroed struct.
    struct stat status {};
    EXPECT_EQ(::stat(QFile::encodeName(source).constData(), &status), 0);
    // The key covers path, format and bitrate, and the stat result ties the name to the present
    // file. Compute the name after the last change to the source, since a replaced or re-dated
    // file gets another one.
    return transcodeCacheFileName(transcodeCacheKey(source, format, bitrate), status, format);
}

// Fixture for the route over the shared library. The audio files live as long as the suite, while
// the API handler and the captured lines are renewed for each test.
class TrackRoute : public ::testing::Test {
protected:
    // Runs once, before the first test. Later tests see what earlier ones did to the library's
    // files, for example the modification time of the MP3 that one of them moves 60 seconds ahead.
    static void SetUpTestSuite()
    {
        freshDataHome();
        library = new AudioLibrary(makeAudioLibrary());
    }
    static void TearDownTestSuite()
    {
        delete library;
        library = nullptr;
    }
    // The lines are cleared before the capture starts, so indexes into the list count from this
    // test's first request. The handler is new as well: a test that expects an encode count of 0
    // depends on that.
    void SetUp() override
    {
        capturedLines().clear();
        previous = qInstallMessageHandler(captureTelemetry);
        handler = std::make_unique<LibraryApiHandler>(contextFor(library->store));
    }
    // The fixture object, and with it the API handler, is destroyed after this, so messages from
    // that destructor go to the earlier message handler.
    void TearDown() override { qInstallMessageHandler(previous); }

    // Sends one request and runs an event loop until the coroutine has finished. The path item is
    // put in first in every case, so a test for a missing path has to build its request itself.
    HttpResponse get(const QString& path, const QHash<QString, QString>& headers = {}, const QString& method = "GET",
                     QList<HttpQueryItem> extra = {})
    {
        QList<HttpQueryItem> query{{QStringLiteral("path"), path}};
        query += extra;
        return QCoro::waitFor(handler->track(makeRequest(method, QStringLiteral("/track"), query, headers)));
    }
    // Sends no quality hint, so the default bitrate applies. The tests below that compute a cache
    // name for such a request use "160k".
    HttpResponse transcoded(const QString& path, const QString& format, const QString& method = "GET",
                            const QHash<QString, QString>& headers = {})
    {
        return get(path, headers, method, {{QStringLiteral("transcode"), format}});
    }
    static QString header(const HttpResponse& r, const char* name)
    {
        return QString::fromLatin1(r.headerValue(name).value_or("<none>"));
    }
    // Lists the whole folder of one format in the shared cache, so the result includes encodes
    // left by earlier tests. A folder that does not exist yet gives an empty list.
    QStringList cacheFiles(const QString& format) const
    {
        return QDir(handler->transcoder().cacheRoot() + QLatin1Char('/') + format).entryList(QDir::Files);
    }

    static AudioLibrary* library;
    std::unique_ptr<LibraryApiHandler> handler;
    // Whatever handled messages before SetUp. Null is a valid value to put back:
    // qInstallMessageHandler then restores Qt's default handler.
    QtMessageHandler previous = nullptr;
};
AudioLibrary* TrackRoute::library = nullptr;

TEST_F(TrackRoute, RangeTableOnAThousandByteTrack)
{
    // One Range header with the expected answer: length is the Content-Length, first the offset in
    // the file where the body starts. A null range means that the header is not sent at all.
    struct Case {
        const char* range;
        int status;
        const char* contentRange;
        qint64 length;
        qint64 first;
    };
    // An end past the file is cut to the last byte: 900-5000 becomes 900-999, which is 1000 - 900
    // = 100 bytes. "-100" asks for the last 100 bytes, and "-5000" covers the whole file but still
    // answers 206. Of two ranges the first is answered. A start at the size, an end before the
    // start, "-0", another unit, "Bytes" in upper case or a space after "=" make the header count
    // as absent: 200 with all 1000 bytes, not 416.
    const Case cases[] = {
        {"bytes=0-99", 206, "bytes 0-99/1000", 100, 0},        {"bytes=900-5000", 206, "bytes 900-999/1000", 100, 900},
        {"bytes=500-", 206, "bytes 500-999/1000", 500, 500},    {"bytes=-100", 206, "bytes 900-999/1000", 100, 900},
        {"bytes=-5000", 206, "bytes 0-999/1000", 1000, 0},      {"bytes=0-99,200-299", 206, "bytes 0-99/1000", 100, 0},
        {"  bytes=10-20  ", 206, "bytes 10-20/1000", 11, 10},   {"bytes=1000-1001", 200, "<none>", 1000, 0},
        {"bytes=5-3", 200, "<none>", 1000, 0},                  {"bytes=-0", 200, "<none>", 1000, 0},
        {"Bytes=0-1", 200, "<none>", 1000, 0},                  {"bytes= 0-1", 200, "<none>", 1000, 0},
        {"items=0-1", 200, "<none>", 1000, 0},                  {nullptr, 200, "<none>", 1000, 0},
    };
    QFile file(library->blob());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray all = file.readAll();
    for (const Case& c : cases) {
        QHash<QString, QString> headers;
        if (c.range)
            headers.insert(QStringLiteral("range"), QString::fromLatin1(c.range));
        const HttpResponse r = get(library->blob(), headers);
        const char* label = c.range ? c.range : "(none)";
        EXPECT_EQ(r.statusCode, c.status) << label;
        EXPECT_EQ(header(r, "Content-Range"), QString::fromLatin1(c.contentRange)) << label;
        EXPECT_EQ(header(r, "Content-Length"), QString::number(c.length)) << label;
        EXPECT_EQ(header(r, "Content-Type"), "audio/mpeg") << label;
        EXPECT_EQ(header(r, "Accept-Ranges"), "bytes") << label;
        EXPECT_EQ(header(r, "Cache-Control"), "no-store") << label;
        EXPECT_EQ(header(r, "Connection"), "close") << label;
        // The same slice serves the answers without a range, where first is 0 and length is 1000,
        // the whole file.
        EXPECT_EQ(r.completeBody(), all.mid(c.first, c.length)) << label;
        // The body is streamed from the file, not held in memory.
        EXPECT_TRUE(r.body.isEmpty()) << label;
        ASSERT_TRUE(r.fileBody.has_value()) << label;
    }
    // Each request logs one line, in order, so index 0 belongs to "bytes=0-99" and the last line
    // to the request without a header.
    ASSERT_EQ(capturedLines().size(), int(std::size(cases)));
    EXPECT_TRUE(capturedLines()[0].contains(
        "reqRange=bytes=0-99 hasRange=true status=206 bytes=100 mime=audio/mpeg respRange=bytes 0-99/1000 respLength=100"))
        << capturedLines()[0].toStdString();
    // The log line names the track by the SHA-256 of its path.
    EXPECT_TRUE(capturedLines()[0].contains("track=" + sha256Hex(library->blob()) + " mode=direct requestedMode=direct hint=none"));
    EXPECT_TRUE(capturedLines().last().contains("reqRange=- hasRange=false status=200 bytes=1000"));
    EXPECT_TRUE(capturedLines().last().contains("cacheHit=false transcodeMs=0.0 totalMs="));
}

TEST_F(TrackRoute, HeadMissingPathsAndFilesOutsideTheLibrary)
{
    // HEAD must give the status and headers that GET would give, ranges included, with an empty
    // body.
    HttpResponse head = get(library->blob(), {}, "HEAD");
    EXPECT_EQ(head.statusCode, 200);
    EXPECT_EQ(header(head, "Content-Length"), "1000");
    EXPECT_TRUE(head.completeBody().isEmpty());
    head = get(library->blob(), {{"range", "bytes=0-99"}}, "HEAD");
    EXPECT_EQ(head.statusCode, 206);
    EXPECT_EQ(header(head, "Content-Length"), "100");
    EXPECT_TRUE(head.completeBody().isEmpty());
    // The telemetry counts bytes sent, so it says 0 here although Content-Length promises 100.
    EXPECT_TRUE(capturedLines().last().contains("status=206 bytes=0"));

    capturedLines().clear();
    // Four ways to have no path: no query at all, a null value, a name without a value, and only
    // some other item. They all end in the same 400.
    for (const QList<HttpQueryItem>& query : {QList<HttpQueryItem>{}, QList<HttpQueryItem>{{"path", QString()}},
                                              QList<HttpQueryItem>{{"path", std::nullopt}},
                                              QList<HttpQueryItem>{{"other", "x"}}}) {
        const HttpResponse r = QCoro::waitFor(handler->track(makeRequest("GET", "/track", query)));
        EXPECT_EQ(r.statusCode, 400);
        EXPECT_EQ(QJsonDocument::fromJson(r.body).object()["error"].toString(), "missing track path");
    }
    // A request without a path is turned down before any telemetry is written, unlike the 404
    // below, which does leave a line.
    EXPECT_TRUE(capturedLines().isEmpty());

    // A real file that is not a library track is never served, probed or encoded.
    const QString outside = makeTempDir("outside") + "/secret.mp3";
    writeFile(outside, "not yours");
    // The empty format stands for a direct request, so the same 404 is checked with and without
    // transcoding.
    for (const QString& format : {QString(), QStringLiteral("mp3")}) {
        const HttpResponse r = format.isEmpty() ? get(outside) : transcoded(outside, format);
        EXPECT_EQ(r.statusCode, 404);
        EXPECT_EQ(QJsonDocument::fromJson(r.body).object()["error"].toString(), "track not found");
    }
    EXPECT_EQ(handler->transcoder().encodeCount(), 0);
    EXPECT_TRUE(capturedLines().last().contains("status=404"));
}

TEST_F(TrackRoute, OtherUnicodeFormsFindTheLibraryPath)
{
    // The store keeps the precomposed spelling; a client sends it decomposed.
    const QString decomposed = library->mp3().normalized(QString::NormalizationForm_D);
    // The test proves something only if the library's MP3 name holds a character that decomposes,
    // such as an accented letter that becomes a base letter plus a combining mark. This stops it
    // if the name ever turns plain ASCII.
    ASSERT_NE(decomposed, library->mp3());
    const HttpResponse r = get(decomposed, {{"range", "bytes=0-9"}});
    EXPECT_EQ(r.statusCode, 206);
    // The file is opened under the spelling in the store, not the one in the request. Linux file
    // names are plain bytes, so the decomposed spelling would name another file.
    EXPECT_EQ(r.fileBody->path, library->mp3());
    EXPECT_EQ(r.completeBody().size(), 10);
}

TEST_F(TrackRoute, EmptyAndVanishedFiles)
{
    const QString dir = makeTempDir("odd");
    const QString empty = dir + "/empty.flac";
    const QString vanished = dir + "/gone.mp3";
    writeFile(empty, {});
    writeFile(vanished, "x");
    QList<LocalTrack> tracks = library->tracks;
    // The copied track only lends its other fields; the url decides which file the entry stands
    // for.
    LocalTrack e = tracks[3];
    e.url = empty;
    LocalTrack v = tracks[3];
    v.url = vanished;
    // A store of its own keeps these odd entries out of the library that the rest of the suite
    // uses.
    auto store = LocalLibraryStore::openBlocking(makeTempDir("db") + "/Library.sqlite");
    saveTracks(*store, dir, {e, v});
    // Removed only after the save, so the store lists a path with nothing behind it.
    QFile::remove(vanished);
    LibraryApiHandler local(contextFor(store));
    for (const QString& method : {QStringLiteral("GET"), QStringLiteral("HEAD")}) {
        // An empty file has no byte 0, so "bytes=0-1" cannot be met and is ignored: the answer is
        // 200 with length 0, just as without a range.
        for (const QHash<QString, QString>& headers : {QHash<QString, QString>{}, QHash<QString, QString>{{"range", "bytes=0-1"}}}) {
            const HttpResponse r = QCoro::waitFor(local.track(makeRequest(method, "/track", {{"path", empty}}, headers)));
            EXPECT_EQ(r.statusCode, 200);
            EXPECT_EQ(header(r, "Content-Length"), "0");
            // The answer for an empty file carries no Cache-Control, whereas the range table above
            // expects "no-store" for a file with content.
            EXPECT_EQ(header(r, "Cache-Control"), "<none>");
            EXPECT_EQ(header(r, "Content-Type"), "audio/flac");
            EXPECT_TRUE(r.completeBody().isEmpty());
        }
    }
    // Listed by the library, gone from the disk: not found, played as it is or transcoded.
    for (const QList<HttpQueryItem>& query : {QList<HttpQueryItem>{{"path", vanished}},
                                              QList<HttpQueryItem>{{"path", vanished}, {"transcode", "mp3"}}}) {
        const HttpResponse gone = QCoro::waitFor(local.track(makeRequest("GET", "/track", query)));
        EXPECT_EQ(gone.statusCode, 404);
        EXPECT_TRUE(gone.body.contains("track not found")) << gone.body.toStdString();
        EXPECT_TRUE(capturedLines().last().contains("status=404")) << capturedLines().last().toStdString();
    }
}

TEST_F(TrackRoute, EntriesThatAreNotRegularFilesAreNotFound)
{
    const QString dir = makeTempDir("fifo");
    const QString fifo = dir + "/pipe.mp3";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Held open for writing so that a wrong open of the pipe cannot block the test forever.
    const int writer = ::open(QFile::encodeName(fifo).constData(), O_RDWR | O_NONBLOCK);
    // O_RDWR lets the open succeed although nobody reads the pipe; a write-only, non-blocking open
    // of a FIFO without a reader fails with ENXIO.
    ASSERT_GE(writer, 0);
    LocalTrack entry = library->tracks[3];
    entry.url = fifo;
    auto store = LocalLibraryStore::openBlocking(makeTempDir("db") + "/Library.sqlite");
    saveTracks(*store, dir, {entry});
    LibraryApiHandler local(contextFor(store));
    const QList<QList<HttpQueryItem>> cases{
        {{QStringLiteral("path"), fifo}},
        {{QStringLiteral("path"), fifo}, {QStringLiteral("transcode"), QStringLiteral("mp3")}},
        {{QStringLiteral("path"), fifo}, {QStringLiteral("transcode"), QStringLiteral("m4a")}},
    };
    for (const QList<HttpQueryItem>& query : cases) {
        const HttpResponse r = QCoro::waitFor(local.track(makeRequest("GET", "/track", query)));
        // The label is empty for the direct request, because value(1) past the end of the list
        // gives a default item, and "transcode" for the other two.
        EXPECT_EQ(r.statusCode, 404) << query.value(1).name.toStdString();
        EXPECT_EQ(QJsonDocument::fromJson(r.body).object().value("error").toString(), "track not found");
    }
    ::close(writer);
}

TEST_F(TrackRoute, EncodersReadTheCheckedFileEvenWhenItsLinkIsSwappedMeanwhile)
{
    // The library path is a link to a 3 s file inside the music folder. A stand-in encoder points
    // it at a 1 s file elsewhere just before the real encoder starts.
    const QString dir = makeTempDir("swap");
    const QString outside = makeTempDir("swap-outside");
    ASSERT_TRUE(makeTone(dir + "/real.flac", {}, 3.0));
    // The two lengths tell the files apart later: an encode of about 3 s came from the file in the
    // music folder, one of about 1 s from the file outside.
    ASSERT_TRUE(makeTone(outside + "/secret.flac", {}, 1.0));
    const QString song = dir + "/song.flac";
    ASSERT_TRUE(QFile::link(dir + "/real.flac", song));
    LocalTrack entry = library->tracks[1];
    entry.url = song;
    auto store = LocalLibraryStore::openBlocking(makeTempDir("db") + "/Library.sqlite");
    saveTracks(*store, dir, {entry});
    LibraryApiContext context = contextFor(store);
    context.transcodeCacheRoot = makeTempDir("swap-cache"); // the other tests count the shared one
    LibraryApiHandler local(context);
    const QString bin = makeTempDir("swapping-bin");
    // A call with -version returns success at once and leaves the link alone, so the swap happens
    // only when an encode is started. "ln -sfn" replaces the link itself, and exec passes the
    // arguments to the real ffmpeg unchanged.
    writeFile(bin + "/ffmpeg", QStringLiteral("#!/bin/sh\n[ \"$1\" = -version ] && exit 0\n"
                                              "ln -sfn '%1' '%2'\n"
                                              "exec /usr/bin/ffmpeg \"$@\"\n")
                                   .arg(outside + "/secret.flac", song)
                                   .toUtf8());
    ASSERT_TRUE(QFile::setPermissions(bin + "/ffmpeg", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // With this single candidate the encode has to go through the script.
    local.transcoder().tools().ffmpegCandidates = {bin + "/ffmpeg"};

    const HttpResponse r = QCoro::waitFor(local.track(makeRequest("GET", "/track", {{"path", song}, {"transcode", "mp3"}})));
    ASSERT_EQ(r.statusCode, 200) << r.body.toStdString();
    // The probe text is the codec, a space and the duration, so section 1 is the number of
    // seconds. Had the encoder followed the swapped link, it would be close to 1.0 and outside the
    // tolerance of 0.2.
    EXPECT_NEAR(probeAudio(r.fileBody->path).section(' ', 1).toDouble(), 3.0, 0.2);
    // Shows that the script really moved the link. Without this check the 3 s above could also
    // mean that no swap took place.
    EXPECT_EQ(QFileInfo(song).symLinkTarget(), outside + "/secret.flac");
    // From now on the path leads out of the folder: not found, directly or transcoded.
    for (const QString& format : {QString(), QStringLiteral("aac")}) {
        QList<HttpQueryItem> query{{"path", song}};
        if (!format.isEmpty())
            query.append({"transcode", format});
        // "aac" has not been encoded for this song yet, so the refusal is checked for a format
        // with no cache entry, next to the direct request.
        const HttpResponse refused = QCoro::waitFor(local.track(makeRequest("GET", "/track", query)));
        EXPECT_EQ(refused.statusCode, 404) << format.toStdString();
        EXPECT_EQ(QJsonDocument::fromJson(refused.body).object()["error"].toString(), "track not found");
    }
}

TEST_F(TrackRoute, TranscodesToEachFormatAndReusesTheCache)
{
    for (const QString& format : {QStringLiteral("mp3"), QStringLiteral("aac"), QStringLiteral("m4a")}) {
        capturedLines().clear();
        const int encodesBefore = handler->transcoder().encodeCount();
        // Sent in upper case to check that the format name is matched without regard to case; the
        // telemetry and the cache folder use the lower-case name.
        HttpResponse r = transcoded(library->flac(), format.toUpper());
        ASSERT_EQ(r.statusCode, 200) << format.toStdString() << r.body.toStdString();
        // Both "aac" and "m4a" hold AAC audio, as the probe below confirms, but in different
        // containers, hence the two MIME types.
        const QString expectedMime = format == "mp3" ? "audio/mpeg" : format == "aac" ? "audio/aac" : "audio/mp4";
        EXPECT_EQ(header(r, "Content-Type"), expectedMime);
        ASSERT_TRUE(r.fileBody);
        const QString output = r.fileBody->path;
        EXPECT_TRUE(output.startsWith(AppPaths::appDataPath("TranscodeCache/" + format + "/")));
        EXPECT_TRUE(output.endsWith("." + format));
        const QString probed = probeAudio(output);
        EXPECT_TRUE(probed.startsWith(format == "mp3" ? "mp3 " : "aac ")) << probed.toStdString();
        EXPECT_NEAR(probed.section(' ', 1).toDouble(), 3.0, 0.2) << probed.toStdString();
        // Exactly one more encode means that nothing was cached for the FLAC file yet. That holds
        // because the tests before this one make no encodes in the shared cache.
        EXPECT_EQ(handler->transcoder().encodeCount(), encodesBefore + 1);
        EXPECT_TRUE(capturedLines().last().contains("mode=" + format + " requestedMode=" + format + " hint=none"));
        EXPECT_TRUE(capturedLines().last().contains("cacheHit=false"));

        // Second request: served from the cache, ranges included.
        r = transcoded(library->flac(), format, "GET", {{"range", "bytes=0-15"}});
        // The range applies to the encoded file, not to the source: 206 with its first 16 bytes.
        EXPECT_EQ(r.statusCode, 206);
        EXPECT_EQ(r.fileBody->path, output);
        EXPECT_EQ(handler->transcoder().encodeCount(), encodesBefore + 1);
        EXPECT_TRUE(capturedLines().last().contains("cacheHit=true transcodeMs=0.0"));
        // Still one file after two requests. This counts the whole folder of the shared cache, so
        // a test that leaves encodes there has to come after this one.
        EXPECT_EQ(cacheFiles(format).size(), 1) << cacheFiles(format).join(",").toStdString();
    }

    // "m4a" of a file that already holds AAC is served as it is; "flac" is not a format.
    capturedLines().clear();
    // The telemetry keeps the two apart: requestedMode is what the client asked for, mode is what
    // was done.
    HttpResponse r = transcoded(library->m4a(), "m4a");
    EXPECT_EQ(r.fileBody->path, library->m4a());
    EXPECT_TRUE(capturedLines().last().contains("mode=direct requestedMode=m4a"));
    // An unknown format is not an error. It is treated as if no transcode had been asked for, so
    // requestedMode reads "direct" too.
    r = transcoded(library->mp3(), "flac");
    EXPECT_EQ(r.fileBody->path, library->mp3());
    EXPECT_TRUE(capturedLines().last().contains("mode=direct requestedMode=direct"));

    // A different quality is another cache entry.
    r = get(library->flac(), {}, "GET", {{"transcode", "mp3"}, {"qualityHint", "Excellent"}});
    EXPECT_EQ(r.statusCode, 200);
    // The hint was sent as "Excellent" and is logged in lower case.
    EXPECT_TRUE(capturedLines().last().contains("hint=excellent"));
    // One file from the loop above, made without a hint, and one for the excellent quality.
    EXPECT_EQ(cacheFiles("mp3").size(), 2);
}

TEST_F(TrackRoute, TruncatedOrStaleCacheFilesAreEncodedAgain)
{
    for (const QString& format : {QStringLiteral("m4a"), QStringLiteral("mp3")}) {
        HttpResponse r = transcoded(library->mp3(), format);
        ASSERT_EQ(r.statusCode, 200);
        const QString output = r.fileBody->path;
        const QByteArray whole = r.completeBody();
        // Read after the first request, which may find an encode in the cache or make one. Only
        // what the next request adds matters.
        const int encodes = handler->transcoder().encodeCount();
        {
            // The inner scope closes the file before the next request looks at it. Cutting it also
            // makes its modification time newer than the source's, so its age cannot give it away;
            // the content has to.
            QFile f(output);
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            ASSERT_TRUE(f.resize(whole.size() / 2));
        }
        r = transcoded(library->mp3(), format);
        EXPECT_EQ(r.statusCode, 200);
        EXPECT_EQ(handler->transcoder().encodeCount(), encodes + 1) << format.toStdString();
        // The new encode takes the place of the damaged file under the same path, so that path
        // must hold more than the half that was left.
        EXPECT_GT(QFileInfo(output).size(), whole.size() / 2);
        EXPECT_NEAR(probeAudio(output).section(' ', 1).toDouble(), 3.0, 0.2);
    }

    // A cached file older than its source is stale.
    HttpResponse r = transcoded(library->mp3(), "aac");
    // Whatever the request above did, a current "aac" encode exists now, and the count starts from
    // there.
    const int encodes = handler->transcoder().encodeCount();
    QFile source(library->mp3());
    ASSERT_TRUE(source.open(QIODevice::ReadWrite));
    // Dating the source 60 seconds ahead makes it newer than the encode just made without having
    // to sleep. The MP3 keeps this time for the tests that follow.
    ASSERT_TRUE(source.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
    source.close();
    r = transcoded(library->mp3(), "aac");
    EXPECT_EQ(handler->transcoder().encodeCount(), encodes + 1);
}

// A cached encode answers only for the very file it was made from: a file replaced under the same
// path, whatever its date, is encoded again, and the encodes of what it replaced go.
TEST_F(TrackRoute, AReplacedSourceIsNeverAnsweredWithAnotherFilesEncode)
{
    const QString dir = makeTempDir("replaced");
    const QString song = dir + "/song.mp3";
    ASSERT_TRUE(makeTone(song, {}, 5.0));
    // Lies beside the library folder rather than in it, but under the same parent, so that the
    // rename further down stays on one file system, as rename requires.
    ASSERT_TRUE(makeTone(dir + "/../replaced-long.mp3", {}, 12.0));
    LocalTrack entry = library->tracks[0];
    entry.url = song;
    auto store = LocalLibraryStore::openBlocking(makeTempDir("replaced-db") + "/Library.sqlite");
    saveTracks(*store, dir, {entry});
    LibraryApiContext context = contextFor(store);
    context.transcodeCacheRoot = makeTempDir("replaced-cache");
    LibraryApiHandler local(context);
    // Clears the lines first, so the last captured line surely belongs to this request.
    const auto request = [&] {
        capturedLines().clear();
        return QCoro::waitFor(local.track(makeRequest("GET", "/track", {{"path", song}, {"transcode", "aac"}})));
    };
    const QString folder = context.transcodeCacheRoot + "/aac";
    // Reports success as a bool so that a step of the table can return it. The file has to be open
    // for setFileTime to work.
    const auto setModified = [](const QString& path, const QDateTime& when) {
        QFile file(path);
        return file.open(QIODevice::ReadWrite) && file.setFileTime(when, QFileDevice::FileModificationTime);
    };
    HttpResponse first = request();
    ASSERT_EQ(first.statusCode, 200) << first.body.toStdString();
    // The bytes of the 5 s encode are kept because a later step puts them back under another name,
    // when the encode itself has been removed from the cache.
    const QByteArray shortEncode = first.completeBody();
    const QDateTime encodedAt = QFileInfo(first.fileBody->path).lastModified();
    // A name made of the key alone, without the part that identifies the source file.
    const QString legacy = folder + "/" + transcodeCacheKey(song, "aac", "160k") + ".aac";

    // One step of a sequence, not an independent case: apply changes the files as the step before
    // left them, then one request must hit or miss and give an encode of the stated length.
    struct Case {
        const char* change;
        std::function<bool()> apply;
        bool cacheHit;
        double seconds;
    };
    // The lengths run 5, 12, 12, 12, 12. The source is dated one, two and then three days (86400 s
    // each) before the first encode, so a check of age alone would take the cached file as current
    // each time; the misses must come from the identity of the source.
    const QList<Case> cases{
        {"nothing", [] { return true; }, true, 5.0},
        {"replaced by a longer file dated before the encode",
         [&] {
             // Swapped in whole, as a copy or a sync puts it in place.
             return std::rename(QFile::encodeName(dir + "/../replaced-long.mp3").constData(),
                                QFile::encodeName(song).constData()) == 0
                 && setModified(song, encodedAt.addSecs(-86400));
         },
         false, 12.0},
        {"nothing since", [] { return true; }, true, 12.0},
        {"the same bytes dated earlier still", [&] { return setModified(song, encodedAt.addSecs(-2 * 86400)); }, false, 12.0},
        {"an encode of the old file left under the key alone, newer than the source",
         [&] {
             // Written just now, so it is newer than the source and a valid encode, but of the old
             // 5 s song. If it were used, the probe would give 5 instead of 12.
             writeFile(legacy, shortEncode);
             return setModified(song, encodedAt.addSecs(-3 * 86400));
         },
         false, 12.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        ASSERT_TRUE(c.apply());
        const HttpResponse r = request();
        ASSERT_EQ(r.statusCode, 200) << r.body.toStdString();
        EXPECT_TRUE(capturedLines().last().contains(c.cacheHit ? "cacheHit=true" : "cacheHit=false"))
            << capturedLines().last().toStdString();
        // The tolerance of 0.3 s leaves room for the padding an encoder may add and still
        // separates 5 s from 12 s.
        EXPECT_NEAR(probeAudio(r.fileBody->path).section(' ', 1).toDouble(), c.seconds, 0.3);
        // The encodes of earlier files are gone, the one of the key alone too.
        EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{cacheNameFor(song, "aac", "160k")});
    }
}

// The route over a library of the one file `song` (saved with the fields of `like`), with a
// transcode cache of its own.
class OneSongRoute {
public:
    // The song's own folder is saved as the library folder. The cache root is kept as a member
    // because a test may need the folder's path before the first encode.
    OneSongRoute(const QString& song, const LocalTrack& like) : m_song(song)
    {
        LocalTrack entry = like;
        entry.url = song;
        auto store = LocalLibraryStore::openBlocking(makeTempDir("one-song-db") + "/Library.sqlite");
        saveTracks(*store, QFileInfo(song).absolutePath(), {entry});
        LibraryApiContext context = contextFor(store);
        context.transcodeCacheRoot = makeTempDir("one-song-cache");
        m_cacheRoot = context.transcodeCacheRoot;
        m_handler = std::make_unique<LibraryApiHandler>(context);
    }
    // The song transcoded to format; the telemetry lines captured before are dropped.
    HttpResponse transcoded(const QString& format)
    {
        capturedLines().clear();
        return QCoro::waitFor(m_handler->track(makeRequest("GET", "/track", {{"path", m_song}, {"transcode", format}})));
    }
    // Builds the path only; the folder may not exist until something has been encoded or the test
    // creates it.
    QString cacheFolder(const QString& format) const { return m_cacheRoot + "/" + format; }

private:
    QString m_song;
    QString m_cacheRoot;
    std::unique_ptr<LibraryApiHandler> m_handler;
};

// The title tag an encode carried over from its source (an MPEG-4 encode keeps it).
static QString titleOf(const QString& encode)
{
    QProcess probe;
    // These options make ffprobe print the bare value, without the key or the section lines around
    // it. A file without a title prints nothing.
    probe.start(QStringLiteral("ffprobe"), {"-v", "error", "-show_entries", "format_tags=title", "-of",
                                            "default=nokey=1:noprint_wrappers=1", encode});
    // A probe that does not start or does not finish within 30 seconds gives a null string, which
    // then fails the comparison with the expected title.
    return probe.waitForFinished(30000) ? QString::fromUtf8(probe.readAllStandardOutput()).trimmed() : QString();
}

// A file replaced by another of the same size and modification time, as a copy that keeps times
// or a tag editor that puts the time back leaves it, is encoded again: the encode of the file it
// replaced carries the old tags.
TEST_F(TrackRoute, AReplacedSourceOfTheSameSizeAndTimeIsEncodedAgain)
{
    const QString dir = makeTempDir("same-stamp");
    const QString song = dir + "/song.mp3";
    ASSERT_TRUE(makeTone(song, {"-metadata", "title=Old Title"}, 1.0));
    OneSongRoute route(song, library->tracks[0]);
    // Size and modification time as one comparable pair. Seconds times 1000000000 plus the
    // nanoseconds keeps the full precision, so 2 s and 5 ns become 2000000005.
    const auto stampOf = [](const QString& path) {
        struct stat status {};
        EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0);
        return std::make_pair(qint64(status.st_size),
                              qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec);
    };

    struct Case {
        const char* change;
        QString title;
        // Run by sh in the song's folder: "new.mp3" holds the new version, "song.mp3" the old.
        QString script;
    };
    // The first script moves another file into place, which changes the inode. The second writes
    // through "cat >" and so keeps the inode too, with "stamp" holding the old time in between.
    // With inode, size and modification time all equal, what still moves is the status change
    // time, which touch cannot set back.
    const QList<Case> cases{
        {"moved over it, its time set to the old one's", "New Title",
         "touch -r song.mp3 new.mp3 && mv new.mp3 song.mp3"},
        {"rewritten in place, its time put back", "Tag Title",
         "touch -r song.mp3 stamp && cat new.mp3 > song.mp3 && touch -r stamp song.mp3 && rm new.mp3 stamp"},
    };
    HttpResponse r = route.transcoded("m4a");
    ASSERT_EQ(r.statusCode, 200) << r.body.toStdString();
    // Confirms the starting point: the cache now holds an encode with the old tag, the one that
    // must not be served again.
    ASSERT_EQ(titleOf(r.fileBody->path).toStdString(), "Old Title");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        // The same length of title: the same size of file.
        ASSERT_TRUE(makeTone(dir + "/new.mp3", {"-metadata", "title=" + c.title}, 1.0));
        // Taken before the script runs, to compare both versions with the state that the cached
        // encode was made from.
        const auto before = stampOf(song);
        // "Old Title", "New Title" and "Tag Title" have nine characters each. If the sizes
        // differed anyway, the size alone would reveal the change and the test would prove less
        // than it claims.
        ASSERT_EQ(stampOf(dir + "/new.mp3").first, before.first) << "the versions differ in size";
        ASSERT_TRUE(runShell(dir, c.script));
        // Guards the setup: a script that lost the size or the time would make the miss below
        // meaningless.
        ASSERT_EQ(stampOf(song), before) << "the replacement must keep the size and time";

        r = route.transcoded("m4a");
        ASSERT_EQ(r.statusCode, 200) << r.body.toStdString();
        EXPECT_TRUE(capturedLines().last().contains("cacheHit=false")) << capturedLines().last().toStdString();
        EXPECT_EQ(titleOf(r.fileBody->path).toStdString(), c.title.toStdString());
        // Asked again, the new encode answers.
        r = route.transcoded("m4a");
        EXPECT_TRUE(capturedLines().last().contains("cacheHit=true")) << capturedLines().last().toStdString();
        EXPECT_EQ(titleOf(r.fileBody->path).toStdString(), c.title.toStdString());
    }
}

// An encode named the way earlier versions named them (size and time only) is never taken for
// the file: it misses, and goes once the file is encoded again.
TEST_F(TrackRoute, EncodesNamedBySizeAndTimeOnlyMissAndGo)
{
    const QString song = makeTempDir("older-name") + "/song.mp3";
    ASSERT_TRUE(makeTone(song, {"-metadata", "title=Real"}, 1.0));
    OneSongRoute route(song, library->tracks[0]);
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(song).constData(), &status), 0);
    const QString folder = route.cacheFolder("m4a");
    // Nothing has been encoded in this cache yet, so the folder has to be made before a file can
    // be planted in it.
    ASSERT_TRUE(QDir().mkpath(folder));
    // The name is key, dot, size, dash, time in nanoseconds: a song of 24000 bytes modified 2 s
    // after the epoch ends in ".24000-2000000000.m4a". Size and time are those of the present
    // song, so only the form of the name differs from what the cache looks for.
    const QString older = folder + "/" + transcodeCacheKey(song, "m4a", "160k") + "." + QString::number(status.st_size)
        + "-" + QString::number(qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec) + ".m4a";
    // A complete, playable encode newer than the song, so a check of its content or age would
    // accept it. The title shows which file was served.
    ASSERT_TRUE(makeTone(older, {"-metadata", "title=Stale"}, 1.0));

    const HttpResponse r = route.transcoded("m4a");
    ASSERT_EQ(r.statusCode, 200) << r.body.toStdString();
    EXPECT_TRUE(capturedLines().last().contains("cacheHit=false")) << capturedLines().last().toStdString();
    EXPECT_EQ(titleOf(r.fileBody->path).toStdString(), "Real");
    // The list must match exactly: the new encode is there and the planted one has been removed.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{cacheNameFor(song, "m4a", "160k")});
}

TEST_F(TrackRoute, TenConcurrentRequestsShareOneEncode)
{
    const int encodes = handler->transcoder().encodeCount();
    // The tasks are collected before any is waited for. A QCoro task starts running when it is
    // called, so the ten requests are under way together when the first wait begins.
    std::vector<QCoro::Task<HttpResponse>> tasks;
    for (int i = 0; i < 10; ++i) {
        // No earlier test asks for the M4A file as a constrained MP3, so the shared cache cannot
        // answer and one encode has to run.
        QList<HttpQueryItem> query{{"path", library->m4a()}, {"transcode", "mp3"}, {"qualityHint", "constrained"}};
        tasks.push_back(handler->track(makeRequest("GET", "/track", query, {{"range", "bytes=0-"}})));
    }
    QString output;
    for (auto& task : tasks) {
        const HttpResponse r = QCoro::waitFor(std::move(task));
        ASSERT_EQ(r.statusCode, 206);
        // The first answer sets the path that the other nine must give as well.
        if (output.isEmpty())
            output = r.fileBody->path;
        EXPECT_EQ(r.fileBody->path, output);
    }
    // One encode for ten requests: those that came while it ran must have waited for it instead of
    // starting their own.
    EXPECT_EQ(handler->transcoder().encodeCount(), encodes + 1);
    EXPECT_TRUE(probeAudio(output).startsWith("mp3 "));
    // Only finished files under their final names: no partial files left behind.
    for (const QString& name : cacheFiles("mp3"))
        EXPECT_FALSE(name.contains("partial")) << name.toStdString();
}

TEST_F(TrackRoute, TheFinalCacheNameAppearsOnlyOnceTheEncoderHasFinished)
{
    // A stand-in encoder that writes its output and then stays running until it is released.
    const QString bin = makeTempDir("slow-bin");
    // Two marker files join the test and the script: the script creates "wrote" when the real
    // encoder is done, and the test creates "release" to let the script end.
    const QString wrote = bin + "/wrote";
    const QString release = bin + "/release";
    // Runs the real ffmpeg first and passes on its exit code if it fails. After that the output is
    // complete, but the process stays alive and looks for the release file every 0.05 s.
    writeFile(bin + "/ffmpeg", QStringLiteral("#!/bin/sh\n[ \"$1\" = -version ] && exit 0\n"
                                              "/usr/bin/ffmpeg \"$@\" || exit $?\n"
                                              ": > '%1'\n"
                                              "while [ ! -e '%2' ]; do sleep 0.05; done\n")
                                   .arg(wrote, release)
                                   .toUtf8());
    ASSERT_TRUE(QFile::setPermissions(bin + "/ffmpeg", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    handler->transcoder().tools().ffmpegCandidates = {bin + "/ffmpeg"};
    // "224k" is the bitrate that goes with the excellent hint requested below. The name has to be
    // computed from the MP3 as it is now, since an earlier test changed its date.
    const QString finalPath =
        handler->transcoder().cacheRoot() + "/aac/" + cacheNameFor(library->mp3(), "aac", "224k");
    QFile::remove(finalPath); // an earlier test may have made it

    QCoro::Task<HttpResponse> pending = handler->track(
        makeRequest("GET", "/track", {{"path", library->mp3()}, {"transcode", "aac"}, {"qualityHint", "excellent"}}));
    // qWaitFor keeps processing events while it polls, which lets the pending request get as far
    // as starting the encoder.
    const bool encoderWrote = QTest::qWaitFor([&] { return QFile::exists(wrote); }, 60000);
    // Deliberately not an ASSERT: leaving the test here would skip the release, and the script
    // would loop on. The fatal check follows once the request has ended.
    EXPECT_TRUE(encoderWrote);
    // The encoder has written everything and still runs: nothing may be under the final name yet.
    EXPECT_FALSE(QFile::exists(finalPath));
    // Must come before the wait below, which would otherwise wait for an encoder that never exits.
    writeFile(release, "");
    const HttpResponse r = QCoro::waitFor(std::move(pending));
    handler->transcoder().tools().ffmpegCandidates = TranscodeTools::standard().ffmpegCandidates;
    ASSERT_TRUE(encoderWrote);
    EXPECT_EQ(r.statusCode, 200);
    ASSERT_TRUE(r.fileBody);
    EXPECT_EQ(r.fileBody->path, finalPath);
    EXPECT_TRUE(probeAudio(finalPath).startsWith("aac "));
}

TEST_F(TrackRoute, AfconvertIsTriedOnlyWhenNamed)
{
    // Linux has no afconvert: neither the default nor the standard tools name one, even where a
    // program of that name is installed, so nothing tries it.
    EXPECT_EQ(TranscodeTools{}.afconvert, QString());
    EXPECT_EQ(TranscodeTools::standard().afconvert, QString());

    // Named, it goes first for "m4a" of a FLAC file; when it fails, ffmpeg makes it.
    const QString bin = makeTempDir(QStringLiteral("afconvert-bin"));
    // Exists only if the script ran, and then holds the arguments it was given.
    const QString called = bin + QStringLiteral("/called");
    // Records its arguments, prints an error and exits with 1, so the request can succeed only
    // through the fallback to ffmpeg.
    writeFile(bin + QStringLiteral("/afconvert"),
              QStringLiteral("#!/bin/sh\necho \"$@\" > '%1'\necho 'no such codec' >&2\nexit 1\n").arg(called).toUtf8());
    ASSERT_TRUE(QFile::setPermissions(bin + QStringLiteral("/afconvert"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    handler->transcoder().tools().afconvert = bin + QStringLiteral("/afconvert");
    // The constrained quality makes this a new cache entry. The "m4a" of the FLAC file without a
    // hint was encoded by an earlier test, and a cached file would start no encoder at all.
    const HttpResponse r = get(library->flac(), {}, QStringLiteral("GET"),
                               {{QStringLiteral("transcode"), QStringLiteral("m4a")},
                                {QStringLiteral("qualityHint"), QStringLiteral("constrained")}});
    EXPECT_EQ(r.statusCode, 200);
    ASSERT_TRUE(r.fileBody);
    EXPECT_TRUE(probeAudio(r.fileBody->path).startsWith("aac ")) << probeAudio(r.fileBody->path).toStdString();
    QFile calls(called);
    ASSERT_TRUE(calls.open(QIODevice::ReadOnly)) << "afconvert was not tried";
    // The constrained quality reaches afconvert in bits per second, 112000, where the cache names
    // write the same rate as "112k".
    EXPECT_TRUE(calls.readAll().startsWith("-f m4af -d aac -b 112000 "));
}

TEST_F(TrackRoute, EncoderFallbacksAndFailures)
{
    // afconvert does not exist here: "m4a" of a FLAC file falls through to ffmpeg.
    handler->transcoder().tools().afconvert = "/nonexistent/afconvert";
    // HEAD needs the encoded file as well, because Content-Length is the size of the encode.
    HttpResponse r = transcoded(library->flac(), "m4a", "HEAD");
    EXPECT_EQ(r.statusCode, 200);
    EXPECT_NE(header(r, "Content-Length"), "0");

    // An ffmpeg without libmp3lame: the second run with the "mp3" encoder makes the file.
    const QString bin = makeTempDir("bin");
    // Looks through all arguments and fails with the message ffmpeg gives for an encoder it lacks.
    // Runs that do not name libmp3lame go to the real program.
    writeFile(bin + "/ffmpeg",
              "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = libmp3lame ] && { echo \"Unknown encoder 'libmp3lame'\" >&2; exit 1; }; done\n"
              "exec /usr/bin/ffmpeg \"$@\"\n");
    QFile::setPermissions(bin + "/ffmpeg", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    handler->transcoder().tools().ffmpegCandidates = {bin + "/ffmpeg"};
    r = get(library->m4a(), {}, "GET", {{"transcode", "mp3"}, {"qualityHint", "excellent"}});
    EXPECT_EQ(r.statusCode, 200);
    EXPECT_TRUE(probeAudio(r.fileBody->path).startsWith("mp3 "));

    // A failing encoder: the error reaches the router, nothing is left in the cache.
    writeFile(bin + "/ffmpeg", "#!/bin/sh\n[ \"$1\" = -version ] && exit 0\necho 'boom: bad input' >&2\nexit 3\n");
    // The folder may hold encodes from earlier tests, so the check after the failure is that the
    // count has not changed.
    const int before = cacheFiles("aac").size();
    // awaitOutcome hands over the exception as a value, so the test can look at it instead of
    // being ended by it.
    const Outcome failed = awaitOutcome(handler->track(
        makeRequest("GET", "/track", {{"path", library->m4a()}, {"transcode", "aac"}})));
    // Rethrowing gives back the typed exception, so its code and description can be read. An
    // exception of another type is not caught here and fails the test.
    try {
        if (failed.error)
            std::rethrow_exception(failed.error);
        ADD_FAILURE() << "no error";
    } catch (const TranscodeError& e) {
        // The code is the exit status of the script, and the description ends with what it wrote
        // to stderr, line break included.
        EXPECT_EQ(e.code(), 3);
        EXPECT_EQ(e.description(), "Transcode failed: boom: bad input\n");
    }
    EXPECT_EQ(cacheFiles("aac").size(), before);
    // A request that ends in an exception still leaves its telemetry line, with status 500.
    EXPECT_TRUE(capturedLines().last().contains("status=500"));

    // The check of the output: a probe that reports AAC for an "mp3" output rejects it, and the
    // rejected file never reaches the cache; without any probe a non-empty output is accepted.
    handler->transcoder().tools().ffmpegCandidates = TranscodeTools::standard().ffmpegCandidates;
    // Answers every probe with the codec AAC whatever the file holds, so a correct MP3 output
    // looks wrong to the check.
    writeFile(bin + "/ffprobe", "#!/bin/sh\n[ \"$1\" = -version ] && exit 0\necho codec_name=aac\n");
    QFile::setPermissions(bin + "/ffprobe", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    handler->transcoder().tools().ffprobeCandidates = {bin + "/ffprobe"};
    const QString entry = cacheNameFor(library->flac(), "mp3", "112k");
    // The same request is sent twice, first rejected and then accepted, so the second also shows
    // that a rejection is not remembered.
    const QList<HttpQueryItem> query{{"path", library->flac()}, {"transcode", "mp3"}, {"qualityHint", "constrained"}};
    const Outcome rejected = awaitOutcome(handler->track(makeRequest("GET", "/track", query)));
    EXPECT_EQ(errorText(rejected), "Transcode validation failed: expected mp3, got aac");
    EXPECT_FALSE(cacheFiles("mp3").contains(entry));
    for (const QString& name : cacheFiles("mp3"))
        EXPECT_FALSE(name.contains("partial")) << name.toStdString();
    // An empty candidate list means that no probe is available, so the codec check cannot run.
    handler->transcoder().tools().ffprobeCandidates = {};
    r = QCoro::waitFor(handler->track(makeRequest("GET", "/track", query)));
    EXPECT_EQ(r.statusCode, 200);
    EXPECT_TRUE(cacheFiles("mp3").contains(entry));
}

TEST_F(TrackRoute, WritesThroughEitherConnectionAreSeenByTheNextRequest)
{
    // The server reads through one connection; the library model writes through another on the
    // same file, and the server's own connection writes too. Unchanged, the snapshot is reused.
    const QString dir = makeTempDir("two-connections");
    QList<LocalTrack> tracks;
    for (const char* name : {"one.mp3", "two.mp3"}) {
        LocalTrack t = library->tracks[3];
        t.url = dir + '/' + name;
        // A thousand bytes of "x" are not audio, but this test asks for direct play only, which
        // needs just a listed path and a regular file.
        writeFile(t.url, QByteArray(1000, 'x'));
        tracks << t;
    }
    const QString databasePath = makeTempDir("two-connections-db") + "/Library.sqlite";
    auto served = LocalLibraryStore::openBlocking(databasePath);
    auto model = LocalLibraryStore::openBlocking(databasePath);
    // Only the first track is listed at the start. Saving replaces the list for the folder, as the
    // later steps show: a track left out of a save becomes a 404.
    saveTracks(*model, dir, {tracks[0]});

    // Counts the reads of the database. The lambda below holds it by reference, so it has to be
    // declared before the handler that calls the lambda.
    int loads = 0;
    LibraryApiContext context = contextFor(served);
    context.loadSnapshot = [served, &loads]() {
        ++loads;
        return served->loadLibrarySnapshot();
    };
    LibraryApiHandler local(context);
    // 206 means the track is in the snapshot the request used, 404 that it is not.
    auto status = [&](const LocalTrack& t) {
        return QCoro::waitFor(local.track(makeRequest("GET", "/track", {{"path", t.url}}, {{"range", "bytes=0-9"}})))
            .statusCode;
    };
    // value(0) gives a track with an empty title if the snapshot has no tracks, so a lost row
    // fails the comparison rather than reading past the end.
    auto title = [&]() { return QCoro::waitFor(local.freshSnapshot()).tracks.value(0).title; };

    EXPECT_EQ(status(tracks[0]), 206);
    EXPECT_EQ(status(tracks[1]), 404);
    EXPECT_EQ(status(tracks[0]), 206);
    // Three requests, one of them a 404, used a single read: an unknown path does not cause a
    // reload.
    EXPECT_EQ(loads, 1);

    saveTracks(*model, dir, tracks);
    EXPECT_EQ(status(tracks[1]), 206);
    saveTracks(*model, dir, {tracks[1]});
    EXPECT_EQ(status(tracks[0]), 404);
    // One read at the start and one after each of the two saves through the other connection: 1 +
    // 1 + 1 = 3.
    EXPECT_EQ(loads, 3);

    // Its own writes: SQLite's data_version does not move for those.
    saveTracks(*served, dir, {tracks[0]});
    EXPECT_EQ(status(tracks[0]), 206);
    EXPECT_EQ(status(tracks[1]), 404);

    // Overrides that update a row in place, through either connection.
    TrackOverrideChange change;
    change.path = tracks[0].url;
    // Each connection writes twice in a row, so a second change must be noticed as well as the
    // first, and so must the move from one connection to the other.
    for (const auto& [store, text] : {std::pair{model, QStringLiteral("From the model")},
                                      std::pair{model, QStringLiteral("From the model again")},
                                      std::pair{served, QStringLiteral("From the server")},
                                      std::pair{served, QStringLiteral("From the server again")}}) {
        change.title = text;
        // Waits until the write is done, so the snapshot asked for next has to contain it.
        QCoro::waitFor(store->setTrackOverride(change));
        EXPECT_EQ(title(), text);
    }
    const int before = loads;
    // Nothing was written since the last check, so the same title must come back without another
    // read.
    EXPECT_EQ(title(), "From the server again");
    EXPECT_EQ(loads, before);

    // Concurrent requests still share one read.
    saveTracks(*model, dir, tracks);
    // All five requests are started before the first wait, so they meet the changed database
    // together.
    std::vector<QCoro::Task<HttpResponse>> tasks;
    for (int i = 0; i < 5; ++i)
        tasks.push_back(local.track(makeRequest("GET", "/track", {{"path", tracks[1].url}})));
    for (auto& task : tasks)
        EXPECT_EQ(QCoro::waitFor(std::move(task)).statusCode, 200);
    // Five separate reads would give before + 5. The bound of two leaves room for one read beyond
    // a single shared one.
    EXPECT_LE(loads, before + 2);
}

} // namespace
