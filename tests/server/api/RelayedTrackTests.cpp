// /track answers sent up the relay tunnel, while another process swaps what the track's name
// stands for: the answer comes from the file the route opened and checked, or is refused.
#include "ApiTestSupport.h"
#include "../ServerTestSupport.h"
#include "TestSupport.h"

#include "library/scan/LibraryScanner.h"
#include "platform/AppPaths.h"
#include "platform/UserDefaults.h"
#include "server/LocalHTTPServerService.h"
#include "server/api/LibraryPayloadBuilder.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace vireo;
using namespace vireo::test;

namespace {

// Swaps what two existing names stand for in one atomic step, so a request never finds either name
// missing. Calling it a second time puts both back. On false, errno tells the caller why, and
// nothing has moved.
bool exchangeNames(const QString& a, const QString& b)
{
    // The byte arrays from encodeName are temporaries that live until the end of the full
    // expression, so their pointers stay valid through the call.
    return ::renameat2(AT_FDCWD, QFile::encodeName(a).constData(), AT_FDCWD, QFile::encodeName(b).constData(),
                       RENAME_EXCHANGE) == 0;
}

// Lets go of any reader that an open() of this FIFO holds, so a stalled tunnel cannot outlive
// the test.
void releaseFifoReaders(const QString& fifo)
{
    // lstat looks at the name itself and does not follow a link, so for the database link partner
    // this function returns without opening anything.
    struct stat status;
    if (::lstat(QFile::encodeName(fifo).constData(), &status) != 0 || !S_ISFIFO(status.st_mode))
        return;
    for (int i = 0; i < 100; ++i) {
        // A non-blocking write-only open of a FIFO succeeds only while someone has it open for
        // reading or is blocked opening it. The open wakes a blocked reader, and the close then
        // gives it end of file. It is repeated because further readers may be queued, and bounded
        // so it cannot spin for ever.
        const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return; // ENXIO: nobody is waiting to read
        ::close(fd);
    }
}

} // namespace

// Runs the same request loop once per partner. Under swapping, only two answers are accepted: 206
// with the track's first 4096 bytes, or 404.
TEST(RelayedTrackFiles, ComeFromTheCheckedFileWhateverIsSwappedIntoTheName)
{
    freshDataHome();
    FakeRelay relay;
    // Stored before the server is built, so that its tunnel goes to the fake relay.
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.baseURL"), relay.baseURL());
    const QString music = makeTempDir(QStringLiteral("music"));
    const QString track = music + QStringLiteral("/a.flac");
    QByteArray content(3 * 4096, Qt::Uninitialized);
    // The letters repeat every 23 bytes, which does not divide 4096: byte 0 is 'a' but byte 4096
    // is 'c' (4096 % 23 is 2). A body read from the wrong block therefore differs from the
    // expected one.
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char('a' + i % 23);
    ASSERT_TRUE(writeFile(track, content));
    const QString database = AppPaths::appDataPath(QStringLiteral("Library.sqlite"));
    auto store = LocalLibraryStore::openBlocking(database);
    LibraryScanner::ScanOptions scanOptions;
    scanOptions.probeProgram = music + QStringLiteral("/../no-such-ffprobe");
    saveTracks(*store, music, LibraryScanner::scanBlocking(music, scanOptions));
    QFile databaseFile(database);
    ASSERT_TRUE(databaseFile.open(QIODevice::ReadOnly));
    // These 16 bytes are the mark by which a leaked database is recognised later. The check below
    // makes sure the mark is real, since a wrong one would let the leak count stay at zero for no
    // good reason.
    const QByteArray databaseHead = databaseFile.read(16);
    ASSERT_TRUE(databaseHead.startsWith("SQLite format 3"));

    LocalServerOptions options;
    options.listenAddress = QHostAddress::LocalHost;
    options.preferredPort = 0;
    LocalHTTPServerService server(store, nullptr, options);
    LibraryApiHandler::attach(server);
    // Requests need both: the local server listening and its tunnel registered at the relay,
    // because the lambda below sends to the last tunnel in the list.
    ASSERT_TRUE(waitUntil([&] { return !server.baseURL().isEmpty() && !relay.tunnels.isEmpty(); }, 10000));
    const QString token = server.rotateAuthToken();
    // One frame serves for all requests. Its range starts at byte 0, so if the database were
    // served in place of the track, its header would lie within the body.
    const QByteArray frame = QJsonDocument(QJsonObject{
        {QStringLiteral("type"), QStringLiteral("relay_request")},
        {QStringLiteral("requestId"), QStringLiteral("r")},
        {QStringLiteral("method"), QStringLiteral("GET")},
        {QStringLiteral("pathWithQuery"), QStringLiteral("/track?path=") + encodeQueryValue(track)
                                              + QStringLiteral("&token=") + token},
        {QStringLiteral("headers"), QJsonObject{{QStringLiteral("Range"), QStringLiteral("bytes=0-4095")}}},
    }).toJson(QJsonDocument::Compact);
    // Sends one frame and waits for the response count to grow. Taking the last response is right
    // only while a single request is in flight; nullopt means none came within 20 seconds.
    const auto relayed = [&](const QByteArray& text) -> std::optional<QJsonObject> {
        const qsizetype before = relay.responses.size();
        relay.send(int(relay.tunnels.size() - 1), text);
        if (!waitUntil([&] { return relay.responses.size() > before; }, 20000))
            return std::nullopt;
        return relay.responses.last();
    };

    // What the name is swapped with: a link to the library database, a FIFO no one writes to.
    const QString other = music + QStringLiteral("/b.flac");
    // Both partners use the same name, so they are kept as functions and each is made only when
    // its turn comes, after the previous one was removed.
    const QList<std::pair<const char*, std::function<bool()>>> partners{
        {"link to the library database", [&] { return QFile::link(database, other); }},
        {"FIFO", [&] { return ::mkfifo(QFile::encodeName(other).constData(), 0600) == 0; }},
    };
    for (const auto& [name, make] : partners) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(make());
        // Tries the exchange and undoes it, so the track has its own name again before the thread
        // starts; where the file system cannot do this, the test is skipped.
        if (!exchangeNames(track, other) || !exchangeNames(track, other))
            GTEST_SKIP() << "no exchanging rename here: " << strerror(errno);

        std::atomic<bool> stop = false;
        std::atomic<qint64> swaps = 0;
        // Nothing between here and the join may return from the test, as ASSERT macros do:
        // destroying a thread that is still joinable ends the process.
        std::thread swapper([&] {
            while (!stop) {
                // Only successful exchanges are counted, because the parity of the count later
                // tells which file holds which name.
                if (exchangeNames(track, other))
                    ++swaps;
            }
        });
        int served = 0, refused = 0, leaked = 0, unexpected = 0;
        bool stalled = false;
        QElapsedTimer clock;
        clock.start();
        // At least 400 requests, and on until both names were served (the checked file and its
        // partner), so swaps surely happened while requests ran: on a busy machine the swapper
        // may get no processor time for all of the first 400. None is started after 120 s.
        for (int i = 0; (i < 400 || served == 0 || refused == 0) && clock.elapsed() < 120000; ++i) {
            const std::optional<QJsonObject> answer = relayed(frame);
            // Stop at the first missing answer: if it came late, it would be taken for the answer
            // to the next request.
            if (!answer) {
                stalled = true;
                break;
            }
            const int status = answer->value(QStringLiteral("status")).toInt();
            const QByteArray body = QByteArray::fromBase64(answer->value(QStringLiteral("bodyBase64")).toString().toLatin1());
            // Checked before the status, so database bytes count as a leak whatever status they
            // come with.
            if (body.contains(databaseHead))
                ++leaked;
            else if (status == 206 && body == content.left(4096))
                ++served;
            else if (status == 404)
                ++refused;
            else
                ++unexpected;
        }
        stop = true;
        swapper.join();
        // After an odd number of swaps, say 3, the track's name stands for the partner, so one
        // more exchange restores it. The count is final only once the thread is joined. The
        // release and removal below rely on the partner being back under its own name.
        if (swaps % 2 == 1) {
            ASSERT_TRUE(exchangeNames(track, other));
        }
        releaseFifoReaders(other);

        EXPECT_FALSE(stalled) << "the tunnel stopped answering";
        EXPECT_EQ(leaked, 0) << served << " served, " << refused << " refused";
        EXPECT_EQ(unexpected, 0);
        EXPECT_GT(served, 0) << refused << " refused, " << swaps << " swaps";
        EXPECT_GT(refused, 0) << served << " served, " << swaps << " swaps";
        EXPECT_GT(swaps, 0);
        // The tunnel goes on serving.
        const std::optional<QJsonObject> again = relayed(frame);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->value(QStringLiteral("status")).toInt(), 206);
        EXPECT_EQ(server.cloudTunnelStatus(), CloudTunnelStatus::connected);
        // Frees the name for the next partner, since neither a link nor a FIFO can be made over an
        // existing name.
        ASSERT_TRUE(QFile::remove(other));
    }
}

TEST(RelayedTranscodes, HoldNoOtherRelayedRequest)
{
    // A transcode held by an encoder that stays running until released: a relayed /health is
    // answered meanwhile, and the track once the encoder is let go.
    freshDataHome();
    FakeRelay relay;
    UserDefaults::instance().setValue(QStringLiteral("mac.cloud.baseURL"), relay.baseURL());
    const AudioLibrary library = makeAudioLibrary();
    LocalServerOptions options;
    options.listenAddress = QHostAddress::LocalHost;
    options.preferredPort = 0;
    LocalHTTPServerService server(library.store, nullptr, options);
    LibraryApiHandler* handler = LibraryApiHandler::attach(server, false);
    ASSERT_TRUE(waitUntil([&] { return !server.baseURL().isEmpty() && !relay.tunnels.isEmpty(); }, 10000));

    const QString bin = makeTempDir(QStringLiteral("held-bin"));
    const QString wrote = bin + QStringLiteral("/wrote");
    const QString release = bin + QStringLiteral("/release");
    // Answers the version query at once; otherwise it runs the real encoder, creates the first
    // marker file, then stays alive until the second exists. The output is thus finished while the
    // process is not. If the encoder fails, its exit code is passed on and the first marker never
    // appears.
    writeFile(bin + QStringLiteral("/ffmpeg"), QStringLiteral("#!/bin/sh\n[ \"$1\" = -version ] && exit 0\n"
                                                             "/usr/bin/ffmpeg \"$@\" || exit $?\n"
                                                             ": > '%1'\n"
                                                             "while [ ! -e '%2' ]; do sleep 0.05; done\n")
                                                  .arg(wrote, release)
                                                  .toUtf8());
    ASSERT_TRUE(QFile::setPermissions(bin + QStringLiteral("/ffmpeg"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    handler->transcoder().tools().ffmpegCandidates = {bin + QStringLiteral("/ffmpeg")};
    // Lets the script end even when an ASSERT leaves the test early. Being declared after the
    // server, the guard runs before the server is destroyed.
    const auto cleanUp = qScopeGuard([&] { writeFile(release, ""); });

    const auto frame = [](const QString& id, const QString& target) {
        return QJsonDocument(QJsonObject{
                                 {QStringLiteral("type"), QStringLiteral("relay_request")},
                                 {QStringLiteral("requestId"), id},
                                 {QStringLiteral("method"), QStringLiteral("GET")},
                                 {QStringLiteral("pathWithQuery"), target},
                                 {QStringLiteral("headers"), QJsonObject{}},
                             })
            .toJson(QJsonDocument::Compact);
    };
    // Looks answers up by request id rather than by position, because here two requests are open
    // at once and the later one should be answered first.
    const auto answerFor = [&](const QString& id) -> std::optional<QJsonObject> {
        for (const QJsonObject& answer : relay.responses) {
            if (answer.value(QStringLiteral("requestId")).toString() == id)
                return answer;
        }
        return std::nullopt;
    };
    const QString token = server.rotateAuthToken();
    relay.send(0, frame(QStringLiteral("track"), QStringLiteral("/track?path=") + encodeQueryValue(library.mp3())
                                                     + QStringLiteral("&transcode=aac&token=") + token));
    // Only once this marker exists is the transcode known to be held, so /health must not be sent
    // earlier.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(wrote); }, 60000)) << "the encoder never ran";

    QElapsedTimer health;
    health.start();
    relay.send(0, frame(QStringLiteral("health"), QStringLiteral("/health")));
    ASSERT_TRUE(waitUntil([&] { return answerFor(QStringLiteral("health")).has_value(); }, 20000))
        << "/health waited for the transcode";
    // The time is printed for information only; the limit is the 20 second wait above.
    std::printf("relayed /health answered in %lld ms while a transcode was held\n", health.elapsed());
    EXPECT_EQ(answerFor(QStringLiteral("health"))->value(QStringLiteral("status")).toInt(), 200);
    // The release file does not exist yet, so the script is still running and /health has
    // overtaken the track.
    EXPECT_FALSE(answerFor(QStringLiteral("track")).has_value());

    writeFile(release, "");
    ASSERT_TRUE(waitUntil([&] { return answerFor(QStringLiteral("track")).has_value(); }, 60000));
    const QJsonObject track = *answerFor(QStringLiteral("track"));
    EXPECT_EQ(track.value(QStringLiteral("status")).toInt(), 200);
    EXPECT_EQ(track.value(QStringLiteral("headers")).toObject().value(QStringLiteral("Content-Type")).toString(),
              QStringLiteral("audio/aac"));
    EXPECT_GT(QByteArray::fromBase64(track.value(QStringLiteral("bodyBase64")).toString().toLatin1()).size(), 1000);
    // Both requests were sent on tunnel 0; a count of one shows that no further tunnel was opened
    // along the way.
    EXPECT_EQ(relay.tunnels.size(), 1);
}
