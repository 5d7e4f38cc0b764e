/*
 * Prepares what the server API tests share: real audio files saved as a library, a handler context
 * that reads that library, ready requests, and wrappers that turn a thrown error or an ffprobe run
 * into plain values. makeAudioLibrary writes the files before it describes them as tracks and
 * saves those in the store, which contextFor can then hand to a handler. The database and the
 * transcode cache lie under AppPaths, so a test sets up its data home before calling either.
 */
#include "ApiTestSupport.h"

#include "TestSupport.h"

#include "platform/AppPaths.h"
#include "platform/Errors.h"
#include "platform/ProcessRunner.h"
#include "platform/UserDefaults.h"

#include <QCoroTask>
#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>

namespace vireo::test {

namespace {
// The file has to exist already, as its size is read from disk.
LocalTrack trackFor(const QString& root, const QString& path, const QString& title, qint64 number, qint64 seconds)
{
    LocalTrack t;
    t.url = path;
    t.title = title;
    t.artist = QString::fromUtf8("Bj\u00f6rk & The \u201cPlus\u201d + Co");
    t.album = QStringLiteral("100% Hits #1");
    t.albumYear = 2001;
    t.trackNumber = number;
    t.folder = QDir(root).relativeFilePath(QFileInfo(path).absolutePath());
    t.fileExtension = QFileInfo(path).suffix().toUpper();
    t.fileSize = QFileInfo(path).size();
    t.durationSeconds = seconds;
    return t;
}
} // namespace

void saveTracks(LocalLibraryStore& store, const QString& root, const QList<LocalTrack>& tracks)
{
    QCoro::waitFor(store.replaceScannedTracks(root, tracks));
}

AudioLibrary makeAudioLibrary(double seconds)
{
    AudioLibrary lib;
    lib.root = makeTempDir(QStringLiteral("library"));
    const QString folder = lib.root + QString::fromUtf8("/Bj\u00f6rk & Co/100% Hits + More #1");
    QDir().mkpath(folder);
    const QString mp3 = folder + QString::fromUtf8("/01 Caf\u00e9 & Cr\u00e8me 50%.mp3");
    const QString flac = folder + QString::fromUtf8("/02 Na\u00efve #2 + \u65e5\u672c.flac");
    // Contains a literal "%20", which one decoding too many would turn into a space.
    const QString m4a = folder + QString::fromUtf8("/03 \u00c5ngstr\u00f6m=%20.m4a");
    const QString blob = folder + QStringLiteral("/04 blob.mp3");
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(makeTone(mp3, {QStringLiteral("-c:a"), QStringLiteral("libmp3lame")}, seconds));
    EXPECT_TRUE(makeTone(flac, {}, seconds));
    EXPECT_TRUE(makeTone(m4a, {QStringLiteral("-c:a"), QStringLiteral("aac")}, seconds));
    QByteArray bytes(1000, '\0');
    // 251 does not divide a power of two, so the pattern shifts against round offsets: byte 256 is
    // 5, not 0 again.
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i % 251);
    writeFile(blob, bytes);
    lib.tracks = {trackFor(lib.root, mp3, QStringLiteral("Caf\u00e9"), 1, qint64(seconds)),
                  trackFor(lib.root, flac, QStringLiteral("Na\u00efve"), 2, qint64(seconds)),
                  trackFor(lib.root, m4a, QStringLiteral("Angstrom"), 3, qint64(seconds)),
                  trackFor(lib.root, blob, QStringLiteral("Blob"), 4, 0)};
    lib.store = LocalLibraryStore::openBlocking(AppPaths::appDataPath(QStringLiteral("Library.sqlite")));
    saveTracks(*lib.store, lib.root, lib.tracks);
    return lib;
}

LibraryApiContext contextFor(std::shared_ptr<LocalLibraryStore> store, std::optional<QUrl> baseURL, QString libraryName)
{
    LibraryApiContext c;
    // The store is captured by value, so the context keeps it alive.
    c.loadSnapshot = [store]() { return store->loadLibrarySnapshot(); };
    c.changeMarker = [store]() { return store->changeMarker(); };
    c.baseURL = [baseURL]() { return baseURL; };
    c.libraryName = [libraryName]() { return libraryName; };
    // Without the stated return type the lambda would return a copy instead of the reference.
    c.defaults = []() -> UserDefaults& { return UserDefaults::instance(); };
    c.transcodeCacheRoot = AppPaths::appDataPath(QStringLiteral("TranscodeCache"));
    return c;
}

HttpRequest makeRequest(const QString& method, const QString& path, const QList<HttpQueryItem>& query,
                        const QHash<QString, QString>& headers, const QByteArray& body)
{
    HttpRequest r;
    r.method = method;
    r.path = path;
    r.target = path;
    r.queryItems = query;
    r.headers = headers;
    r.body = body;
    r.authorised = true;
    r.token = QStringLiteral("TOKEN");
    return r;
}

Outcome awaitOutcome(QCoro::Task<HttpResponse> task)
{
    // A task rethrows its exception when awaited, so the await itself is inside the try.
    try {
        return Outcome{await(std::move(task)), nullptr};
    } catch (...) {
        return Outcome{std::nullopt, std::current_exception()};
    }
}

QString errorText(const Outcome& outcome)
{
    return outcome.error ? describeException(outcome.error) : QString();
}

QString probeAudio(const QString& input)
{
    ProcessOptions options;
    options.timeoutMs = 30000;
    const ProcessResult r = runProcessBlocking(
        findProgram(QStringLiteral("ffprobe")),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"), QStringLiteral("a:0"),
         QStringLiteral("-show_entries"), QStringLiteral("stream=codec_name:format=duration"), QStringLiteral("-of"),
         QStringLiteral("default=nokey=1:noprint_wrappers=1"), input},
        options);
    if (!r.ok())
        return {};
    // ffprobe prints codec and duration on separate lines; simplified() joins them with one space.
    return QString::fromUtf8(r.standardOutput).simplified();
}

} // namespace vireo::test
