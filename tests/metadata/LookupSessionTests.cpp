#include "MetadataTestSupport.h"
#include "WebFixtures.h"

#include "metadata/LookupSession.h"

#include <QTcpServer>

using namespace vireo;
using namespace vireo::test;
using namespace vireo::test::fixtures;

namespace {

class LookupSessionTest : public WebServiceTest {
protected:
    MusicBrainzMetadataService jobService(const LookupSessionPtr& lookups) const
    {
        return service().withLookupSession(lookups);
    }

    // Album year look-ups for these albums of "Artist", all started together as the library
    // model starts them.
    QList<std::optional<qint64>> releaseYears(const MusicBrainzMetadataService& s, const QStringList& albums) const
    {
        std::vector<QCoro::Task<std::optional<qint64>>> lookups;
        for (const QString& album : albums)
            lookups.push_back(s.lookupMusicBrainzReleaseYear(QStringLiteral("Artist"), album));
        QList<std::optional<qint64>> years;
        for (auto& lookup : lookups)
            years << QCoro::waitFor(lookup);
        return years;
    }

    // The same, one after the other.
    QList<std::optional<qint64>> releaseYearsInTurn(const MusicBrainzMetadataService& s, const QStringList& albums) const
    {
        QList<std::optional<qint64>> years;
        for (const QString& album : albums)
            years << QCoro::waitFor(s.lookupMusicBrainzReleaseYear(QStringLiteral("Artist"), album));
        return years;
    }
};

// A loopback port that nothing listens on: connecting to it is refused.
quint16 closedLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace

TEST_F(LookupSessionTest, IdenticalRequestsOfAJobGoOnceAndTheNextJobAsksAgain)
{
    // With the real MusicBrainz spacing: a shared answer takes no turn of its own.
    musicBrainzPacer().setSpacing(kMusicBrainzSpacing);
    server.route(QStringLiteral("/ws/2/release"),
                 FakeResponse::json(mbReleases({mbRelease("a", "Album", "1999", "Artist")})));
    auto lookups = std::make_shared<LookupSession>(QStringLiteral("test job"));
    const MusicBrainzMetadataService s = jobService(lookups);

    // Three lookups under way at once, then one more after they ended: one request.
    EXPECT_EQ(releaseYears(s, {"Album", "Album", "Album"}), (QList<std::optional<qint64>>{1999, 1999, 1999}));
    EXPECT_EQ(releaseYears(s, {"Album"}), (QList<std::optional<qint64>>{1999}));
    EXPECT_EQ(server.requestsTo(QStringLiteral("/ws/2/release")).size(), 1);
    EXPECT_EQ(lookups->sentRequests().value(QStringLiteral("MusicBrainz")), 1);
    EXPECT_EQ(lookups->sharedAnswers().value(QStringLiteral("MusicBrainz")), 3);
    EXPECT_EQ(lookups->summary(), QStringLiteral("MusicBrainz 1 sent (3 shared)"));

    // Another address of the same service is its own request; a new job asks again.
    // ("Other" finds no year and falls back to the artwork look-up, whose search is the same one.)
    releaseYears(s, {"Other"});
    EXPECT_EQ(server.requestsTo(QStringLiteral("/ws/2/release")).size(), 2);
    auto next = std::make_shared<LookupSession>();
    releaseYears(jobService(next), {"Album"});
    EXPECT_EQ(server.requestsTo(QStringLiteral("/ws/2/release")).size(), 3);
    musicBrainzPacer().setSpacing(std::chrono::milliseconds(0));

    // Without a session every request goes out, as before.
    server.clearRequests();
    releaseYears(service(), {"Album", "Album"});
    EXPECT_EQ(server.requestsTo(QStringLiteral("/ws/2/release")).size(), 2);
}

TEST_F(LookupSessionTest, AnUnreachableHostStopsThatServiceForTheJobOnly)
{
    const struct {
        const char* name;
        bool refused;            // services on a closed loopback port; otherwise they answer 503
        int releaseRequests;     // release searches that reached the server
        bool unreachable;
    } cases[] = {
        {"connection refused", true, 0, true},
        // 503 is a failure, never shared: one alone may be a blip, but from the second in a row
        // the service is left alone, so the third album does not ask it.
        {"service answers 503", false, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        serviceBackoff().reset();
        server.route(QStringLiteral("/ws/2/release"), FakeResponse::statusOnly(503));
        server.route(QStringLiteral("/search"), FakeResponse::statusOnly(503));
        const quint16 closed = closedLoopbackPort();
        ASSERT_NE(closed, 0);
        if (c.refused)
            ServiceEndpoints::overrideAllWebServices(QStringLiteral("http://127.0.0.1:%1").arg(closed));
        else
            server.pointWebServicesHere();

        auto lookups = std::make_shared<LookupSession>(QStringLiteral("test job"));
        const QList<std::optional<qint64>> years = releaseYearsInTurn(jobService(lookups), {"One", "Two", "Three"});
        // Every track stays as it stood: no year.
        EXPECT_EQ(years, (QList<std::optional<qint64>>{std::nullopt, std::nullopt, std::nullopt}));
        EXPECT_EQ(server.requestsTo(QStringLiteral("/ws/2/release")).size(), c.releaseRequests);
        EXPECT_EQ(lookups->isUnreachable(QStringLiteral("MusicBrainz")), c.unreachable);
        EXPECT_EQ(lookups->isUnreachable(QStringLiteral("iTunes")), c.unreachable);
        if (c.refused) {
            // Only the first request to each service was tried.
            EXPECT_EQ(lookups->sentRequests().value(QStringLiteral("MusicBrainz")), 1);
            EXPECT_EQ(lookups->sentRequests().value(QStringLiteral("iTunes")), 1);
            // A look-up after that sends nothing, yet it is still incomplete, not "nothing found":
            // the album is asked again by a later job. The same for a track's own search.
            auto token = std::make_shared<CancelToken>();
            EXPECT_EQ(QCoro::waitFor(jobService(lookups).lookupMusicBrainzReleaseYear(QStringLiteral("Artist"),
                                                                                      QStringLiteral("Four"), token)),
                      std::nullopt);
            EXPECT_TRUE(token->isIncomplete());
            LocalTrack track;
            track.url = QStringLiteral("/music/one.mp3");
            track.title = QStringLiteral("One");
            track.artist = QStringLiteral("Artist");
            auto trackToken = std::make_shared<CancelToken>();
            EXPECT_EQ(QCoro::waitFor(jobService(lookups).enrichTrack(track, std::nullopt, trackToken)).title, track.title);
            EXPECT_TRUE(trackToken->isIncomplete());
            EXPECT_EQ(lookups->sentRequests().value(QStringLiteral("MusicBrainz")), 1);
            EXPECT_EQ(lookups->sentRequests().value(QStringLiteral("iTunes")), 1);
            // The next job tries again.
            auto next = std::make_shared<LookupSession>();
            releaseYearsInTurn(jobService(next), {"One"});
            EXPECT_EQ(next->sentRequests().value(QStringLiteral("MusicBrainz")), 1);
        }
    }
}

TEST_F(LookupSessionTest, AnAlbumsYearAndArtworkLookupsShareOneReleaseSearch)
{
    // Eight answers; the year comes from the first five only (the sixth is older and ignored).
    QJsonArray releases;
    for (int i = 0; i < 8; ++i)
        releases.append(mbRelease(QString::number(i), "Album", i == 5 ? "1950" : "1999", "Artist"));
    server.route(QStringLiteral("/ws/2/release"), FakeResponse::json(mbReleases(releases)));
    auto lookups = std::make_shared<LookupSession>(QStringLiteral("test job"));
    const MusicBrainzMetadataService s = jobService(lookups);
    EXPECT_EQ(releaseYears(s, {"Album"}), (QList<std::optional<qint64>>{1999}));
    QCoro::waitFor(s.lookupCoverArtArchiveArtwork(QStringLiteral("Artist"), QStringLiteral("Album")));
    const QList<RecordedRequest> sent = server.requestsTo(QStringLiteral("/ws/2/release"));
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent.first().queryValue(QStringLiteral("limit")), QStringLiteral("8"));
}

// A failed answer is never shared: the album's artwork search asks again after its year search
// met a 503. A 429 with Retry-After leaves the service alone for as long as it asks, in later
// jobs too, and marks the look-up incomplete instead of "nothing found".
TEST_F(LookupSessionTest, FailedAnswersAreNotSharedAndRetryAfterIsHonoured)
{
    const QByteArray found = mbReleases({mbRelease("a", "Album", "1999", "Artist")});
    server.routeSequence(QStringLiteral("/ws/2/release"), {FakeResponse::statusOnly(503), FakeResponse::json(found)});
    server.route(QStringLiteral("/search"), FakeResponse::json(R"({"resultCount":0,"results":[]})"));
    auto lookups = std::make_shared<LookupSession>(QStringLiteral("test job"));
    const MusicBrainzMetadataService s = jobService(lookups);
    auto token = std::make_shared<CancelToken>();
    EXPECT_EQ(QCoro::waitFor(s.lookupMusicBrainzReleaseYear(QStringLiteral("Artist"), QStringLiteral("Album"), token)),
              std::nullopt);
    EXPECT_TRUE(token->isIncomplete());
    EXPECT_EQ(releaseYears(s, {"Album"}), (QList<std::optional<qint64>>{1999}));
    EXPECT_EQ(server.requestsTo(QStringLiteral("/ws/2/release")).size(), 2);

    FakeResponse busy = FakeResponse::statusOnly(429);
    busy.headers << HeaderPair("Retry-After", "120");
    server.clearRequests();
    server.route(QStringLiteral("/ws/2/release"), busy);
    auto asked = std::make_shared<CancelToken>();
    QCoro::waitFor(s.lookupMusicBrainzReleaseYear(QStringLiteral("Artist"), QStringLiteral("Other"), asked));
    EXPECT_TRUE(asked->isIncomplete());
    EXPECT_GT(serviceBackoff().restLeft(QStringLiteral("MusicBrainz")), std::chrono::seconds(60));
    auto next = std::make_shared<LookupSession>();
    auto later = std::make_shared<CancelToken>();
    QCoro::waitFor(jobService(next).lookupMusicBrainzReleaseYear(QStringLiteral("Artist"), QStringLiteral("New"), later));
    EXPECT_TRUE(later->isIncomplete());
    EXPECT_EQ(server.requestsTo(QStringLiteral("/ws/2/release")).size(), 1);
}

namespace {

// From the second failure in a row a service rests 5 s, twice as long with each further
// failure, never more than 300 s; a success starts the count again.
TEST(ServiceBackoffTest, TheRestDoublesWithEachFailureInARowUpToItsLongest)
{
    using std::chrono::seconds;
    ServiceBackoff backoff;
    const QString service = QStringLiteral("MusicBrainz");
    const seconds expected[] = {seconds(0),  seconds(5),   seconds(10),  seconds(20),  seconds(40),
                                seconds(80), seconds(160), seconds(300), seconds(300), seconds(300)};
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(backoff.failed(service, std::nullopt), expected[i]);
        EXPECT_LE(backoff.restLeft(service), expected[i]);
    }
    EXPECT_GT(backoff.restLeft(service), seconds(200));
    EXPECT_EQ(backoff.restLeft(QStringLiteral("iTunes")), seconds(0));

    backoff.succeeded(service);
    EXPECT_EQ(backoff.failed(service, std::nullopt), seconds(0));
    EXPECT_EQ(backoff.failed(service, std::nullopt), seconds(5));

    // Tests shorten the rests; they still double up to the longest.
    backoff.reset();
    backoff.setRests(std::chrono::milliseconds(100), std::chrono::milliseconds(350));
    const std::chrono::milliseconds shortened[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(100),
                                                   std::chrono::milliseconds(200), std::chrono::milliseconds(350)};
    for (const auto rest : shortened)
        EXPECT_EQ(backoff.failed(service, std::nullopt), rest);
    backoff.reset();
    EXPECT_EQ(backoff.firstRest(), ServiceBackoff::kFirstRest);
}

// Picture downloads wait out their host's rest like the searches, take its Retry-After, and are
// counted with the job's other requests.
TEST_F(LookupSessionTest, PictureDownloadsObeyTheRestAndRetryAfterAndAreCounted)
{
    FakeResponse failing = FakeResponse::statusOnly(503);
    FakeResponse busy = FakeResponse::statusOnly(429);
    busy.headers << HeaderPair("Retry-After", "60");
    const struct {
        const char* name;
        FakeResponse answer;
        int sent; // downloads of the six that reached the host
    } cases[] = {
        {"503", failing, 2},
        {"429 with Retry-After: 60", busy, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serviceBackoff().reset();
        server.clearRequests();
        server.setHandler([answer = c.answer](const RecordedRequest&) { return answer; });
        auto lookups = std::make_shared<LookupSession>(QStringLiteral("test job"));
        for (int i = 0; i < 6; ++i) {
            auto token = std::make_shared<CancelToken>();
            const QUrl url(server.baseUrl() + QStringLiteral("/img/%1/1200x1200bb.png").arg(i));
            EXPECT_EQ(QCoro::waitFor(cache->cacheRemoteArtwork(url, QStringLiteral("k%1").arg(i), token, lookups)),
                      std::nullopt);
            EXPECT_TRUE(token->isIncomplete()); // not "no picture": asked again later
        }
        EXPECT_EQ(server.requestCount(), c.sent);
        const QString host = pictureService(QUrl(server.baseUrl() + QStringLiteral("/img/0/1200x1200bb.png")));
        EXPECT_EQ(lookups->sentRequests().value(host), c.sent);
        EXPECT_TRUE(lookups->summary().contains(QStringLiteral("%1 %2 sent").arg(host).arg(c.sent)))
            << lookups->summary().toStdString();
        EXPECT_EQ(lookups->takeFailedServices(), QStringList{host});
        EXPECT_GT(serviceBackoff().restLeft(host), std::chrono::seconds(1));
        // A download outside any job obeys the rest as well.
        EXPECT_EQ(QCoro::waitFor(cache->cacheRemoteArtwork(QUrl(server.baseUrl() + QStringLiteral("/img/x.png")),
                                                           QStringLiteral("kx"))),
                  std::nullopt);
        EXPECT_EQ(server.requestCount(), c.sent);
    }
    // A 429 with Retry-After is honoured for as long as it asks.
    EXPECT_GT(serviceBackoff().restLeft(pictureService(QUrl(server.baseUrl()))), std::chrono::seconds(50));
}

} // namespace

// The tracks of an album ask for its picture under keys of their own: within a job the address is
// downloaded once, also by askers that come while it is under way, and each key still gets its
// file. A failed download is not shared: the next asker tries again (a first failure asks for no
// rest).
TEST_F(LookupSessionTest, APictureIsDownloadedOncePerJob)
{
    server.route(QStringLiteral("/img/cover.png"), FakeResponse::bytes(pngBytes("cover"), "image/png").delayed(200));
    server.routeSequence(QStringLiteral("/img/flaky.png"),
                         {FakeResponse::statusOnly(503).delayed(200), FakeResponse::bytes(pngBytes("flaky"), "image/png")});
    auto lookups = std::make_shared<LookupSession>(QStringLiteral("test job"));
    const MusicBrainzMetadataService s = jobService(lookups);
    auto cacheAll = [&](const QString& path, const QStringList& seeds) {
        const QList<QUrl> urls{QUrl(server.baseUrl() + path)};
        std::vector<QCoro::Task<std::optional<QString>>> running;
        for (const QString& seed : seeds)
            running.push_back(s.cacheFirstArtwork(urls, seed));
        QList<std::optional<QString>> references;
        for (auto& task : running)
            references << QCoro::waitFor(task);
        return references;
    };
    auto readsAs = [&](const std::optional<QString>& reference, const QByteArray& bytes) {
        QFile file(cache->fileForKey(reference.value_or(QStringLiteral("cache:")).mid(6)));
        return reference && file.open(QIODevice::ReadOnly) && file.readAll() == bytes;
    };

    const QList<std::optional<QString>> together = cacheAll(QStringLiteral("/img/cover.png"), {"t1", "t2", "t3"});
    const QList<std::optional<QString>> later = cacheAll(QStringLiteral("/img/cover.png"), {"t4"});
    EXPECT_EQ(server.requestsTo(QStringLiteral("/img/cover.png")).size(), 1);
    QSet<QString> keys;
    for (const auto& reference : together)
        keys.insert(reference.value_or(QString()));
    EXPECT_EQ(keys.size(), 3);
    for (const auto& reference : together + later)
        EXPECT_TRUE(readsAs(reference, pngBytes("cover")));
    EXPECT_EQ(lookups->sharedPictures(), 3);

    // Many large answers later (more than the job keeps of its answers) the picture is still
    // known: a large library's last albums do not download the first ones' pictures again.
    FakeResponse large = FakeResponse::bytes({}, "image/png");
    large.generatedBytes = 17 * 1024 * 1024;
    for (int i = 0; i < 4; ++i) {
        server.route(QStringLiteral("/img/large-%1.png").arg(i), large);
        cacheAll(QStringLiteral("/img/large-%1.png").arg(i), {"large"});
    }
    EXPECT_TRUE(readsAs(cacheAll(QStringLiteral("/img/cover.png"), {"t8"}).value(0), pngBytes("cover")));
    EXPECT_EQ(server.requestsTo(QStringLiteral("/img/cover.png")).size(), 1);

    const QList<std::optional<QString>> flaky = cacheAll(QStringLiteral("/img/flaky.png"), {"t1", "t2"});
    EXPECT_EQ(flaky.value(0), std::nullopt);
    EXPECT_TRUE(readsAs(flaky.value(1), pngBytes("flaky")));
    EXPECT_EQ(cacheAll(QStringLiteral("/img/flaky.png"), {"t3"}).size(), 1);
    EXPECT_EQ(server.requestsTo(QStringLiteral("/img/flaky.png")).size(), 2);

    // A new job downloads again (for keys it has not cached yet); without a job, every key does.
    auto next = std::make_shared<LookupSession>();
    QCoro::waitFor(jobService(next).cacheFirstArtwork({QUrl(server.baseUrl() + "/img/cover.png")}, QStringLiteral("t5")));
    EXPECT_EQ(server.requestsTo(QStringLiteral("/img/cover.png")).size(), 2);
    for (const QString seed : {"t6", "t7"})
        QCoro::waitFor(service().cacheFirstArtwork({QUrl(server.baseUrl() + "/img/cover.png")}, seed));
    EXPECT_EQ(server.requestsTo(QStringLiteral("/img/cover.png")).size(), 4);
}
