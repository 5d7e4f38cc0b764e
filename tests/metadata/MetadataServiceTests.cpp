/*
 * Runs the metadata service against a local fake HTTP server, a shell script in the place of the
 * fingerprinter and a cache on disk, then checks both what the service returns and which requests
 * reached the server. A typical test sets up routes on the server, builds a service, waits for its
 * coroutine with QCoro::waitFor, and reads the recorded requests to prove the order of sources,
 * the fallbacks and the early stops. Routes have to be in place before the lookup starts, and
 * tests that loop over a case table clear the recorded requests at the start of each round. The
 * expected scores, cache keys and request lines are written out literally, so a change to matching
 * weights, key format or URL encoding shows up here.
 */
#include "MetadataTestSupport.h"
#include "WebFixtures.h"

#include "metadata/ArtworkKey.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <csignal>
#include <functional>

using namespace vireo;
using namespace vireo::test;
using namespace vireo::test::fixtures;

namespace {

// The two agent strings differ only in how the contact address is written. The request table below
// expects the plus form for the Discogs database search and the bracketed form for the other
// requests.
const QByteArray kStandardAgent = "Vireo/1.0 (https://vireo.app/contact)";
const QByteArray kDiscogsAgent = "Vireo/1.0 +https://vireo.app/contact";

// Adds helpers for the fingerprinter script, iTunes picture addresses and recorded search terms to
// the shared web fixture. The tests also use the fixture's server, session, cache and
// fingerprinter members directly.
class MetadataServiceTest : public WebServiceTest {
protected:
    // A stand-in fingerprinter: a shell script with the given body.
    QString writeFingerprinter(const QByteArray& body)
    {
        // Scripts that leave notes write them to "$0.args" or "$0.pid", so the returned path is
        // also the base name under which a test finds those files.
        const QString path = makeTempDir(QStringLiteral("fpcalc")) + QStringLiteral("/fpcalc");
        writeFile(path, "#!/bin/sh\n" + body);
        // This call replaces the whole permission set, so read and write are listed again beside
        // the execute bit. Without the execute bit the script could not be started as a program.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

    // The image address of an iTunes result served by the fake.
    QString itunesArt(const QString& name) const { return server.baseUrl() + QStringLiteral("/img/") + name + QStringLiteral("/100x100bb.jpg"); }

    // Gives the decoded term of each iTunes search in order of arrival, so tests can compare plain
    // text with spaces instead of percent-encoded request lines.
    QStringList itunesTerms() const
    {
        QStringList terms;
        for (const RecordedRequest& r : server.requestsTo(QStringLiteral("/search")))
            terms << r.queryValue(QStringLiteral("term"));
        return terms;
    }

    // The values are positional: AcoustID key, Discogs token, Last.fm key. They are distinct, so a
    // value sent to the wrong service would show in the request line or the Authorization header.
    MetadataServiceKeys allKeys() const
    {
        return {QStringLiteral("ACK"), QStringLiteral("TOK"), QStringLiteral("LFK")};
    }
};

// ------------------------------------------------------------------ keys and requests

TEST_F(MetadataServiceTest, KeysFromTheEnvironment)
{
    // The trailing line feed must be trimmed away, and the blank token on the next line must count
    // as not set rather than as a token made of spaces.
    qputenv("VIREO_ACOUSTID_API_KEY", "abc\n");
    qputenv("VIREO_DISCOGS_TOKEN", "   ");
    // Removed explicitly because the shell running the tests may have a real key set, which would
    // break the nullopt expectation below.
    qunsetenv("VIREO_LASTFM_API_KEY");
    const MetadataServiceKeys keys = MetadataServiceKeys::fromEnvironment();
    // The values have been read into keys by now. Removing the variables before the checks keeps
    // them from reaching later tests in the same process.
    qunsetenv("VIREO_ACOUSTID_API_KEY");
    qunsetenv("VIREO_DISCOGS_TOKEN");
    EXPECT_EQ(keys.acoustIDKey, QStringLiteral("abc"));
    EXPECT_EQ(keys.discogsToken, std::nullopt);
    EXPECT_EQ(keys.lastFMKey, std::nullopt);

    // Keys given directly are cleaned the same way.
    const MusicBrainzMetadataService s(&session, cache, {QStringLiteral(" "), QStringLiteral(" t\n"), std::nullopt});
    EXPECT_EQ(s.acoustIDKey(), std::nullopt);
    EXPECT_EQ(s.discogsToken(), QStringLiteral("t"));
}

// Compares whole request lines byte for byte, so parameter order, escaping and limits are all
// fixed by this table.
TEST_F(MetadataServiceTest, ExactRequestLinesAndHeaders)
{
    const MusicBrainzMetadataService s = service(allKeys());
    // An empty authorization means that the header must be absent. The run function returns
    // nothing because the lookup results do not matter here.
    struct Case {
        const char* name;
        std::function<void()> run;
        QByteArray requestLine;
        QByteArray userAgent;
        QByteArray authorization;
    };
    const Case cases[] = {
        {"iTunes album search", [&] { QCoro::waitFor(s.lookupITunesArtwork(QStringLiteral(" Nora Vale "), QStringLiteral("Amber+Skies"))); },
         "GET /search?term=Nora%20Vale%20Amber%2BSkies&entity=album&limit=20 HTTP/1.1", kStandardAgent, {}},
        {"release search for the year",
         [&] { await(s.searchMusicBrainzRelease(QStringLiteral("Nora \"N\" Vale"), QStringLiteral("Amber\\"))); },
         "GET /ws/2/release?query=artist%3A%22Nora%20N%20Vale%22%20AND%20release%3A%22Amber%5C%5C%22&fmt=json&limit=8 HTTP/1.1",
         kStandardAgent, {}},
        {"release search for artwork", [&] { QCoro::waitFor(s.lookupCoverArtArchiveArtwork(QStringLiteral("A"), QStringLiteral("B"))); },
         "GET /ws/2/release?query=artist%3A%22A%22%20AND%20release%3A%22B%22&fmt=json&limit=8 HTTP/1.1", kStandardAgent, {}},
        {"release search for choices",
         [&] { await(s.musicBrainzArtworkOptions(QStringLiteral("A"), QStringLiteral("B"))); },
         "GET /ws/2/release?query=artist%3A%22A%22%20AND%20release%3A%22B%22&fmt=json&limit=12 HTTP/1.1", kStandardAgent, {}},
        {"recording search",
         [&] { await(s.searchMusicBrainzRecording(makeTrack(QStringLiteral("Rock \"n\" Roll + More"), QStringLiteral("Nora"), QStringLiteral("X")))); },
         "GET /ws/2/recording?query=recording%3A%22Rock%20n%20Roll%20%2B%20More%22%20AND%20artist%3A%22Nora%22&fmt=json&limit=3 HTTP/1.1",
         kStandardAgent, {}},
        {"fingerprint lookup",
         [&] { await(s.lookupAcoustID({QStringLiteral("AQAB+/x"), 187}, QStringLiteral("k&y"))); },
         "GET /v2/lookup?client=k%26y&meta=recordings+releases&format=json&fingerprint=AQAB%2B%2Fx&duration=187 HTTP/1.1",
         kStandardAgent, {}},
        {"database search",
         [&] { await(s.searchDiscogs(makeTrack(QStringLiteral("Song + 1"), QStringLiteral("unknown artist"), QStringLiteral("X")), QStringLiteral("TOK"))); },
         "GET /database/search?track=Song%20%2B%201&artist&type=release&per_page=3 HTTP/1.1", kDiscogsAgent, "Discogs token=TOK"},
        {"track information",
         [&] { await(s.fetchLastFMTrackInfo(makeTrack(QStringLiteral("Song"), QStringLiteral("Nora Vale"), QStringLiteral("X")), QStringLiteral("LFK"))); },
         "GET /2.0/?method=track.getInfo&api_key=LFK&track=Song&artist=Nora%20Vale&format=json HTTP/1.1", kStandardAgent, {}},
        {"track information, placeholder artist",
         [&] { await(s.fetchLastFMTrackInfo(makeTrack(QStringLiteral("Song"), QStringLiteral("UNKNOWN ARTIST"), QStringLiteral("X")), QStringLiteral("LFK"))); },
         "GET /2.0/?method=track.getInfo&api_key=LFK&track=Song&artist&format=json HTTP/1.1", kStandardAgent, {}},
    };
    for (const Case& c : cases) {
        server.clearRequests();
        try {
            c.run();
        } catch (const std::exception&) {
            // Only the request matters; lookups with no fake answer fail.
        }
        // Has to be an ASSERT, since first() on an empty list is not allowed. Only the first
        // request is compared because a lookup that finds nothing may go on to send further ones.
        ASSERT_GE(server.requestCount(), 1) << c.name;
        const RecordedRequest r = server.requests().first();
        EXPECT_EQ(r.requestLine, c.requestLine) << c.name;
        EXPECT_EQ(r.header("User-Agent"), c.userAgent) << c.name;
        // Presence is checked apart from the value, because an absent header and an empty one
        // would both compare equal to the empty expectation on the next line.
        EXPECT_EQ(r.hasHeader("Authorization"), !c.authorization.isEmpty()) << c.name;
        EXPECT_EQ(r.header("Authorization"), c.authorization) << c.name;
    }
}

// ------------------------------------------------------------------ candidate sources

TEST_F(MetadataServiceTest, SourceOrderWithEveryKeyAndTheFingerprinter)
{
    // The script notes its arguments one per line, prints the fingerprint without a final line
    // feed, writes an error to stderr and exits with 3. The lookup is still expected to use the
    // fingerprint, so neither the exit status nor the stderr text may discard it.
    fingerprinter = writeFingerprinter(
        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n"
        "echo DURATION=187\n"
        "printf 'FINGERPRINT=AQABz0mUaEkSRZEG'\n"
        "echo 'ERROR: Error decoding audio frame (End of file)' >&2\n"
        "exit 3\n");
    // Two results with two and one recordings make three candidates. The first recording's
    // releases cover one without an id, one without a date and one with an id alone.
    server.route(QStringLiteral("/v2/lookup"), FakeResponse::json(R"json({"status":"ok","results":[{"id":"a","score":0.93,"recordings":[
        {"title":"Amber","artists":[{"name":"Nora"}],"releases":[{"title":"First","date":"2001-02-03"},{"id":"r2","title":"Second"},{"id":"r3"}]},
        {"title":"Amber (edit)","artists":[],"releases":[]}]},
        {"score":0.31,"recordings":[{"title":"Other","artists":[{"name":"X"}],"releases":[]}]}]})json"));
    server.route(QStringLiteral("/ws/2/recording"),
                 FakeResponse::json(mbRecordings({mbRecording("Amber", "Nora", {mbRelease("rel-1", "Skies", "1999", "Nora")})})));
    // The three titles cover the ways to split "artist - album": one separator, two separators and
    // none.
    server.route(QStringLiteral("/database/search"),
                 FakeResponse::json(R"json({"results":[{"title":"Nora Vale - Amber Skies","year":"2001","cover_image":"https://img.example/c.jpg"},{"title":"A - B - C"},{"title":"Amber Skies"}]})json"));
    // Five image entries, one of them with empty text and most without a size, so four addresses
    // are expected to come through.
    server.route(QStringLiteral("/2.0/"), FakeResponse::json(R"json({"track":{"name":"Amber","artist":{"name":"Nora"},"album":{"title":"Skies","image":[
        {"#text":"https://img.example/s.png","size":"small"},{"#text":"https://img.example/m.png"},{"#text":""},
        {"#text":"https://img.example/l.png"},{"#text":"https://img.example/xl.png"}]}}})json"));

    const QString dir = makeTempDir(QStringLiteral("music"));
    LocalTrack track = makeTrack(QStringLiteral("Amber"), QStringLiteral("Nora"), QStringLiteral("Skies"));
    // The track file itself is not created. The script just records its arguments, so the path is
    // there to show that spaces and the semicolon pass through unchanged.
    track.url = dir + QStringLiteral("/My Song; rm -rf x.mp3");
    const QList<TrackMetadataCandidate> candidates = QCoro::waitFor(service(allKeys()).gatherTrackCandidates(track));

    // One request per source. The recording search found something, so no title-only query follows
    // the first one.
    EXPECT_EQ(requestPaths(), (QStringList{"/v2/lookup", "/ws/2/recording", "/database/search", "/2.0/"}));
    // Arguments arrive as a list: the path with spaces and a semicolon is one argument.
    QFile args(fingerprinter + QStringLiteral(".args"));
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(args.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
              (QStringList{QStringLiteral("-length"), QStringLiteral("120"), track.url}));
    // The real duration goes to the service, not a fixed 120.
    const RecordedRequest lookup = server.requestsTo(QStringLiteral("/v2/lookup")).value(0);
    EXPECT_EQ(lookup.queryValue(QStringLiteral("duration")), QStringLiteral("187"));
    EXPECT_EQ(lookup.queryValue(QStringLiteral("fingerprint")), QStringLiteral("AQABz0mUaEkSRZEG"));

    QStringList sources;
    for (const auto& c : candidates)
        sources << c.source;
    // Candidates keep the order of their sources: three from AcoustID, one from MusicBrainz, three
    // from Discogs and one from Last.fm. The fixed indexes below (0 to 2, 3, 4 to 6, and 7) depend
    // on this order.
    EXPECT_EQ(sources, (QStringList{"acoustid", "acoustid", "acoustid", "musicbrainz", "discogs", "discogs", "discogs", "lastfm"}));

    const TrackMetadataCandidate& first = candidates[0];
    EXPECT_DOUBLE_EQ(first.confidence, 0.93);
    EXPECT_EQ(first.album, QStringLiteral("First"));   // first release, even without an id
    EXPECT_EQ(first.albumYear, 2001);
    // Three releases but two addresses: the first release has no id, and the cover address is
    // built from the id. Album and year still come from that first release.
    ASSERT_EQ(first.artworkURLs.size(), 2);
    EXPECT_EQ(first.artworkURLs[0].toString(), server.baseUrl() + QStringLiteral("/release/r2/front-250"));
    EXPECT_EQ(first.artworkURLs[1].toString(), server.baseUrl() + QStringLiteral("/release/r3/front-250"));
    // An empty artist list must give no artist at all, not an empty string.
    EXPECT_EQ(candidates[1].artist, std::nullopt);
    EXPECT_DOUBLE_EQ(candidates[2].confidence, 0.5);   // score 0.31 is raised to 0.5

    EXPECT_DOUBLE_EQ(candidates[3].confidence, 0.7);
    EXPECT_EQ(candidates[3].albumYear, 1999);
    EXPECT_EQ(candidates[3].artworkURLs.value(0).toString(), server.baseUrl() + QStringLiteral("/release/rel-1/front-250"));

    struct DiscogsExpectation {
        QString artist;
        std::optional<QString> album;
    };
    // The split is made at the first separator, so "A - B - C" gives artist "A" and album "B - C".
    // A title without a separator is taken wholly as the artist and leaves the album unset.
    const DiscogsExpectation discogs[] = {{"Nora Vale", QStringLiteral("Amber Skies")}, {"A", QStringLiteral("B - C")},
                                          {"Amber Skies", std::nullopt}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(candidates[4 + i].artist, discogs[i].artist);
        EXPECT_EQ(candidates[4 + i].album, discogs[i].album);
        EXPECT_EQ(candidates[4 + i].title, QStringLiteral("Amber"));   // always the track's own title
    }
    EXPECT_EQ(candidates[4].albumYear, 2001);
    EXPECT_EQ(candidates[4].artworkURLs.size(), 1);
    EXPECT_EQ(candidates[7].artworkURLs.size(), 4);   // the empty image text is left out
    EXPECT_DOUBLE_EQ(candidates[7].confidence, 0.55);
}

// A global list because a Qt message handler is a plain function pointer and cannot carry any
// state of its own.
QStringList g_logged;
// Keeps the text and does not pass it on to the previous handler, so messages stay out of the test
// output while this handler is installed.
void recordMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    g_logged << message;
}

// Proves that error paths do not write credentials to the log. Each of the four sources is made to
// fail, because failures are where a URL or header would most likely end up in a message.
TEST_F(MetadataServiceTest, NoKeyOrTokenIsLogged)
{
    // Every source fails in a different way while the messages are recorded.
    FakeResponse dropped;
    dropped.dropConnection = true;
    server.route(QStringLiteral("/v2/lookup"), dropped);
    server.route(QStringLiteral("/ws/2/recording"), FakeResponse::json(R"json({"recordings":7})json"));
    server.route(QStringLiteral("/database/search"), FakeResponse::statusOnly(401));
    server.route(QStringLiteral("/2.0/"), FakeResponse::json("not json"));
    // A fingerprint is printed so that the AcoustID lookup is really sent, with its key in the
    // URL, before the connection drops.
    fingerprinter = writeFingerprinter("echo FINGERPRINT=abc\n");
    // All three values contain the word "secret", so the single search at the end covers each of
    // them.
    const MetadataServiceKeys keys{QStringLiteral("acoustid-secret"), QStringLiteral("discogs-secret"), QStringLiteral("lastfm-secret")};
    g_logged.clear();
    // Installed before the service is built, so messages from its construction are recorded as
    // well. The previous handler is put back before the checks run.
    const QtMessageHandler previous = qInstallMessageHandler(recordMessage);
    const LocalTrack track = makeTrack(QStringLiteral("Song"), QStringLiteral("Nora"), QStringLiteral("X"));
    const LocalTrack result = QCoro::waitFor(service(keys).enrichTrack(track));
    qInstallMessageHandler(previous);
    EXPECT_EQ(result, track);
    // Only the first path is compared, since the network layer may repeat a request whose
    // connection was dropped. Using mid() also yields an empty list, and so a plain failure, if
    // nothing was sent.
    EXPECT_EQ(requestPaths().mid(0, 1), QStringList{QStringLiteral("/v2/lookup")});
    // Shows that the token did go out, so its absence from the log is not simply due to the source
    // being skipped.
    EXPECT_EQ(server.requestsTo(QStringLiteral("/database/search")).value(0).header("Authorization"), "Discogs token=discogs-secret");
    for (const QString& line : g_logged)
        EXPECT_FALSE(line.contains(QStringLiteral("secret"))) << line.toStdString();
}

// Pins when the recording search falls back from title and artist to the title alone.
TEST_F(MetadataServiceTest, MusicBrainzQueriesAndShortCuts)
{
    const QByteArray found = mbRecordings({mbRecording("Song", "Nora", {})});
    const QByteArray none = mbRecordings({});
    struct Case {
        const char* name;
        QString artist;
        FakeResponse firstAnswer;
        QStringList expectedQueries;
        int candidates;
    };
    const QString both = QStringLiteral("recording:\"Song\" AND artist:\"Nora\"");
    const QString titleOnly = QStringLiteral("recording:\"Song\"");
    // A 503 answer moves on to the title-only query, just as an empty result does. A placeholder
    // or empty artist starts with the title-only query, and when that finds nothing there is no
    // second request, as it would repeat the first. That is why the last case ends with 0
    // candidates although the server holds a good second answer.
    const Case cases[] = {
        {"first query finds recordings", QStringLiteral("Nora"), FakeResponse::json(found), {both}, 1},
        {"first query finds none", QStringLiteral("Nora"), FakeResponse::json(none), {both, titleOnly}, 1},
        {"first query answers 503", QStringLiteral("Nora"), FakeResponse::statusOnly(503), {both, titleOnly}, 1},
        {"placeholder artist", QStringLiteral("unknown artist"), FakeResponse::json(found), {titleOnly}, 1},
        {"empty artist", QString(), FakeResponse::json(none), {titleOnly}, 0},
    };
    for (const Case& c : cases) {
        server.clearRequests();
        // The second answer always contains one recording, so a candidate count of 1 after a
        // failed or empty first answer can only come from the fallback query.
        server.routeSequence(QStringLiteral("/ws/2/recording"), {c.firstAnswer, FakeResponse::json(found)});
        // No keys: only the recording search is asked.
        const LocalTrack track = makeTrack(QStringLiteral("Song"), c.artist, QStringLiteral("Album"));
        const auto candidates = QCoro::waitFor(service().gatherTrackCandidates(track));
        QStringList queries;
        for (const RecordedRequest& r : server.requests()) {
            EXPECT_EQ(r.path, "/ws/2/recording") << c.name;
            queries << r.queryValue(QStringLiteral("query"));
        }
        EXPECT_EQ(queries, c.expectedQueries) << c.name;
        EXPECT_EQ(candidates.size(), c.candidates) << c.name;
    }
}

TEST_F(MetadataServiceTest, AFailedSourceIsDroppedAndTheNextIsAsked)
{
    // One wrong type in the Discogs answer rejects it whole; a dropped MusicBrainz connection
    // ends that source; Last.fm still answers.
    FakeResponse dropped;
    dropped.dropConnection = true;
    server.route(QStringLiteral("/ws/2/recording"), dropped);
    // The first entry alone would split into an artist and an album. No Discogs candidate may
    // appear all the same, because the answer is taken whole or not at all.
    server.route(QStringLiteral("/database/search"),
                 FakeResponse::json(R"json({"results":[{"title":"A - B","year":2001},{"title":"C - D","year":"later"}]})json"));
    server.route(QStringLiteral("/2.0/"), FakeResponse::json(R"json({"track":{"name":"Song","artist":{"name":"Nora"}}})json"));
    const auto candidates = QCoro::waitFor(
        service({std::nullopt, QStringLiteral("TOK"), QStringLiteral("LFK")})
            .gatherTrackCandidates(makeTrack(QStringLiteral("Song"), QStringLiteral("Nora"), QStringLiteral("X"))));
    // Only Last.fm is left, which shows that neither failure stopped the sources after it. ASSERT
    // guards the index on the next line.
    ASSERT_EQ(candidates.size(), 1);
    EXPECT_EQ(candidates[0].source, QStringLiteral("lastfm"));
    // A transport failure ends the MusicBrainz source: the title-only query is never sent (the
    // network layer itself may resend a request whose connection closed unanswered).
    const auto recordingRequests = server.requestsTo(QStringLiteral("/ws/2/recording"));
    ASSERT_FALSE(recordingRequests.isEmpty());
    for (const RecordedRequest& r : recordingRequests)
        EXPECT_TRUE(r.queryValue(QStringLiteral("query")).contains(QStringLiteral("artist:")));
    // Discogs was asked once: the MusicBrainz failure did not skip it, and its unusable answer was
    // not requested again.
    EXPECT_EQ(server.requestsTo(QStringLiteral("/database/search")).size(), 1);
}

TEST_F(MetadataServiceTest, FingerprinterOutputAndFailures)
{
    // One base service serves all cases; withFingerprinterProgram gives a variant of it that
    // points to the script of the case.
    const MusicBrainzMetadataService plain = service();
    struct Case {
        const char* name;
        QByteArray script;
        std::optional<QString> fingerprint;
        std::optional<qint64> duration;
    };
    // The output decides, not the exit status: exit 3 with a fingerprint line is a result, while
    // exit 0 without one is not. A missing duration leaves the fingerprint usable with no duration
    // set. The last script's doubled backslashes reach the shell as octal escapes, so printf emits
    // the bytes 0xFF and 0xFE, which are not valid UTF-8.
    const Case cases[] = {
        {"fingerprint after the duration, no final line feed", "echo DURATION=61\nprintf 'FINGERPRINT=abc'\nexit 3\n",
         QStringLiteral("abc"), 61},
        {"first fingerprint line wins", "echo FINGERPRINT=one\necho FINGERPRINT=two\n", QStringLiteral("one"), std::nullopt},
        {"no fingerprint line", "echo DURATION=5\nexit 0\n", std::nullopt, std::nullopt},
        {"not audio", "echo 'ERROR: Could not open the input file' >&2\nexit 2\n", std::nullopt, std::nullopt},
        {"output not UTF-8", "printf 'FINGERPRINT=\\377\\376\\n'\n", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto result = QCoro::waitFor(plain.withFingerprinterProgram(writeFingerprinter(c.script)).runFpcalc(QStringLiteral("/x.mp3")));
        // Checks presence first, then compares the content only if both sides have a value, so a
        // mismatch is reported without dereferencing an empty optional.
        EXPECT_EQ(result.has_value(), c.fingerprint.has_value()) << c.name;
        if (result && c.fingerprint) {
            EXPECT_EQ(result->fingerprint, *c.fingerprint) << c.name;
            EXPECT_EQ(result->durationSeconds, c.duration) << c.name;
        }
    }

    // A missing fingerprinter only drops the AcoustID source.
    server.route(QStringLiteral("/ws/2/recording"), FakeResponse::json(mbRecordings({})));
    server.clearRequests();
    // An AcoustID key is given on purpose: with the key present, the absent lookup can only be due
    // to the fingerprinter. The MusicBrainz request shows that gathering went on.
    QCoro::waitFor(service({QStringLiteral("ACK"), std::nullopt, std::nullopt})
                       .gatherTrackCandidates(makeTrack(QStringLiteral("Song"), QStringLiteral("Nora"), QStringLiteral("X"))));
    EXPECT_TRUE(server.requestsTo(QStringLiteral("/v2/lookup")).isEmpty());
    EXPECT_FALSE(server.requestsTo(QStringLiteral("/ws/2/recording")).isEmpty());
}

TEST_F(MetadataServiceTest, AbandonedEnrichmentStopsItsFingerprinter)
{
    // The shell notes its process id, then exec replaces it with sleep under the same id. Without
    // exec, sleep would be a child with an id of its own, and the check at the end would watch the
    // wrong process.
    fingerprinter = writeFingerprinter("echo $$ > \"$0.pid\"\nexec sleep 30\n");
    const LocalTrack track = makeTrack(QStringLiteral("Song"), QStringLiteral("Nora"), QStringLiteral("X"));
    QElapsedTimer clock;
    clock.start();
    const LocalTrack result = QCoro::waitFor(service({QStringLiteral("ACK"), std::nullopt, std::nullopt})
                                                 .enrichTrackWithTimeLimit(track, std::nullopt, std::chrono::milliseconds(400)));
    // The bound lies far above the 400 ms limit, to allow for a busy machine, yet far below the 30
    // s sleep, so waiting for the script to finish would fail the test.
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(result, track);
    EXPECT_EQ(server.requestCount(), 0);   // nothing is asked after the time ran out

    QFile pidFile(fingerprinter + QStringLiteral(".pid"));
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    const pid_t pid = pidFile.readAll().trimmed().toInt();
    // Must hold before the kill below. An unreadable number gives 0, and kill(0, 0) addresses the
    // test's own process group instead of the fingerprinter.
    ASSERT_GT(pid, 0);
    // Signal 0 delivers nothing and only reports whether the process exists. A child that has
    // ended but was not yet waited for still exists in this sense, so the service must have reaped
    // it as well as stopped it.
    EXPECT_NE(::kill(pid, 0), 0) << "fingerprinter still running";
}

TEST_F(MetadataServiceTest, AbandonedEnrichmentAbortsItsRequest)
{
    // The answer would be a good candidate, but it comes after 5 s, well past the 300 ms limit. An
    // unchanged track therefore shows that the late answer was not used.
    server.route(QStringLiteral("/ws/2/recording"),
                 FakeResponse::json(mbRecordings({mbRecording("Song", "Nora", {})})).delayed(5000));
    const LocalTrack track = makeTrack(QStringLiteral("Song"), QStringLiteral("Nora"), QStringLiteral("X"));
    QElapsedTimer clock;
    clock.start();
    const LocalTrack result =
        QCoro::waitFor(service().enrichTrackWithTimeLimit(track, std::nullopt, std::chrono::milliseconds(300)));
    // Lower than the 5 s delay of the answer, so the test fails if the call waits for the request
    // to end instead of aborting it.
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_EQ(result, track);
    // The first query was under way; nothing follows it.
    EXPECT_EQ(server.requestCount(), 1);
}

// ------------------------------------------------------------------ enrichment

TEST_F(MetadataServiceTest, EnrichmentWithoutCandidatesChangesNothing)
{
    server.route(QStringLiteral("/ws/2/recording"), FakeResponse::json(mbRecordings({})));
    LocalTrack track = makeTrack(QStringLiteral("Song"), QStringLiteral("Nora"), QStringLiteral("X"));
    // An artwork reference that must survive. The path check below also shows that no artwork
    // search starts when there is no candidate to accept.
    track.albumArtURL = QStringLiteral("cache:own");
    EXPECT_EQ(QCoro::waitFor(service().enrichTrack(track)), track);
    for (const QString& path : requestPaths())
        EXPECT_EQ(path, QStringLiteral("/ws/2/recording"));
}

TEST_F(MetadataServiceTest, AcceptedCandidateIsMergedWithArtwork)
{
    // The release date gives 2001 while the iTunes album below says 1998, so the expected year
    // shows that the accepted candidate's own year wins over the looked-up one.
    server.route(QStringLiteral("/ws/2/recording"),
                 FakeResponse::json(mbRecordings({mbRecording("Amber Skies", "Nora Vale", {mbRelease("rel-1", "Amber Skies", "2001-04-01", "Nora Vale")})})));
    server.route(QStringLiteral("/search"),
                 FakeResponse::json(itunesAnswer({itunesAlbum("Nora Vale", "Amber Skies", itunesArt("a"), "1998-01-01T08:00:00Z")})));
    // The search result names the 100x100 picture, but only the 1200x1200 address is answered. The
    // service has to rewrite the size in the address to get the picture.
    server.route(QStringLiteral("/img/a/1200x1200bb.jpg"), FakeResponse::bytes(pngBytes(), "image/jpeg"));

    // The title differs from the candidate only in letter case, so the match is accepted and the
    // candidate's spelling replaces the track's.
    LocalTrack track = makeTrack(QStringLiteral("amber skies"), QStringLiteral("Nora Vale"), QStringLiteral("Amber Skies"));
    track.discNumber = 2;
    track.albumArtURL = QStringLiteral("cache:old");
    const LocalTrack result = QCoro::waitFor(service().enrichTrack(track));

    EXPECT_EQ(result.title, QStringLiteral("Amber Skies"));
    EXPECT_EQ(result.albumYear, 2001);
    EXPECT_EQ(result.discNumber, 2);
    // The key is built from artist and album, joined by a bar and turned into a number. The result
    // stores it behind "cache:", and that reference replaces the old one.
    const QString key = QStringLiteral("art-itunes-") + artworkKeyNumber(QStringLiteral("Nora Vale|Amber Skies"));
    EXPECT_EQ(result.albumArtURL, QStringLiteral("cache:") + key);
    EXPECT_TRUE(QFileInfo::exists(cache->fileForKey(key)));
    // The picture is downloaded once; the later lookups find it in the cache.
    EXPECT_EQ(server.requestsTo(QStringLiteral("/img/a/1200x1200bb.jpg")).size(), 1);
    EXPECT_EQ(server.requestsTo(QStringLiteral("/search")).size(), 3);
    // The candidate's own artwork is tried last, after the three lookups.
    EXPECT_EQ(requestPaths().last(), QStringLiteral("/release/rel-1/front-250"));
}

TEST_F(MetadataServiceTest, FallbackYearAndOwnArtworkKept)
{
    // Accepted candidate without a year and without artwork; nothing downloads.
    server.route(QStringLiteral("/ws/2/recording"), FakeResponse::json(mbRecordings({mbRecording("Song", "Nora", {})})));
    // The album has a date but no picture address, so it can supply the missing year of 1975 while
    // the artwork search still comes back empty.
    server.route(QStringLiteral("/search"), FakeResponse::json(itunesAnswer({itunesAlbum("Nora", "Album", QString(), "1975-05-01T07:00:00Z")})));
    server.route(QStringLiteral("/ws/2/release"), FakeResponse::json(mbReleases({})));
    LocalTrack track = makeTrack(QStringLiteral("Song"), QStringLiteral("Nora"), QStringLiteral("Album"));
    track.albumArtURL = QStringLiteral("/home/me/cover.jpg");
    const LocalTrack result = QCoro::waitFor(service().enrichTrack(track));
    EXPECT_EQ(result.albumYear, 1975);
    // With nothing downloaded, the existing reference stays as it was, even though it is a plain
    // file path and not a cache reference.
    EXPECT_EQ(result.albumArtURL, QStringLiteral("/home/me/cover.jpg"));
}

// ------------------------------------------------------------------ release year

TEST_F(MetadataServiceTest, ReleaseYearGuardsSendNothing)
{
    const MusicBrainzMetadataService s = service();
    // Placeholder names in any letter case, blank text and an empty string each have to stop the
    // lookup before a request is sent.
    const QPair<QString, QString> inputs[] = {
        {QStringLiteral("unknown artist"), QStringLiteral("Album")},
        {QStringLiteral("Nora"), QStringLiteral("UNKNOWN ALBUM")},
        {QStringLiteral("   "), QStringLiteral("Album")},
        {QStringLiteral("Nora"), QString()},
    };
    for (const auto& [artist, album] : inputs) {
        EXPECT_EQ(QCoro::waitFor(s.lookupMusicBrainzReleaseYear(artist, album)), std::nullopt);
        EXPECT_EQ(QCoro::waitFor(s.lookupITunesArtwork(artist, album)), std::nullopt);
    }
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(MetadataServiceTest, EarliestMatchingReleaseYear)
{
    // The earliest year among sufficient matches wins. Releases e, g and h qualify with 1950, 1987
    // and 1969, as does a with 2009, so the result is 1950. Release b matches perfectly, but 1899
    // is not accepted as a year; c and d have no usable date; f would be earlier at 1940, but its
    // score of 0.25 is too low.
    server.route(QStringLiteral("/ws/2/release"), FakeResponse::json(mbReleases({
        mbRelease("a", "Let It Be", "2009-09-09", "The Beatles"),
        mbRelease("b", "Let It Be", "1899", "The Beatles"),
        mbRelease("c", "Let It Be", "unknown", "The Beatles"),
        mbRelease("d", "Let It Be", "", "The Beatles"),
        mbRelease("e", "Let It Be...Naked", "1950", "The Beatles"),   // 0.75*0.5 + 0.25 = 0.625
        mbRelease("f", "Something Else", "1940", "The Beatles"),       // 0.25
        mbRelease("g", "Let It Be", "1987", "Someone"),                // 0.75
        mbRelease("h", "Let It Be", "1969-09-26", "The Beatles"),
    })));
    // The spaces around the artist and the "(Remastered)" suffix must not spoil the match. A
    // single request is enough, since the first search already gives a year.
    EXPECT_EQ(QCoro::waitFor(service().lookupMusicBrainzReleaseYear(QStringLiteral(" The Beatles "),
                                                                     QStringLiteral("Let It Be (Remastered)"))),
              1950);
    EXPECT_EQ(server.requestCount(), 1);
}

TEST_F(MetadataServiceTest, MusicBrainzRequestsOfConcurrentLookupsAreASecondApart)
{
    // Turns on the real spacing before any lookup starts. The pacer is shared by all lookups, so
    // it is set back to zero further down to keep later tests from being slowed.
    musicBrainzPacer().setSpacing(kMusicBrainzSpacing);
    server.route(QStringLiteral("/ws/2/release"),
                 FakeResponse::json(mbReleases({mbRelease("a", "Album", "1999", "Artist")})));
    // A named service, because the stored tasks live on past the statement that creates them. A
    // temporary would be destroyed while its coroutines still use it.
    const MusicBrainzMetadataService s = service();
    // Started together, as the library model starts its album lookups.
    std::vector<QCoro::Task<std::optional<qint64>>> lookups;
    // A QCoro task begins to run as soon as it is called, so all three lookups are competing for
    // their turn before the first one is waited for.
    for (int i = 0; i < 3; ++i)
        lookups.push_back(s.lookupMusicBrainzReleaseYear(QStringLiteral("Artist"), QStringLiteral("Album")));
    for (auto& lookup : lookups)
        EXPECT_EQ(QCoro::waitFor(lookup), 1999);
    musicBrainzPacer().setSpacing(std::chrono::milliseconds(0));

    const QList<RecordedRequest> requests = server.requestsTo(QStringLiteral("/ws/2/release"));
    ASSERT_EQ(requests.size(), 3);
    // Seen on the wire: a trip slowed by a busy machine shortens the gap after it (916 ms was seen
    // at load 34), while requests sent without their turn arrive together.
    for (int i = 1; i < requests.size(); ++i)
        EXPECT_GE(requests[i].arrivedMs - requests[i - 1].arrivedMs, 800) << i;
    // Two full gaps make 2000 ms, less 200 ms of slack. This is stricter than the loop above,
    // where two gaps of 800 ms each, 1600 ms together, would still pass.
    EXPECT_GE(requests.last().arrivedMs - requests.first().arrivedMs, 1800);
}

TEST_F(MetadataServiceTest, ReleaseYearFallsBackToITunes)
{
    server.route(QStringLiteral("/ws/2/release"), FakeResponse::statusOnly(503));
    // A date without a picture address: the year can be returned, but the artwork part of the
    // fallback has to go on to the release search, which explains the second request below.
    server.route(QStringLiteral("/search"), FakeResponse::json(itunesAnswer({itunesAlbum("Nora", "Album", QString(), "1975-05-01T07:00:00Z")})));
    EXPECT_EQ(QCoro::waitFor(service().lookupMusicBrainzReleaseYear(QStringLiteral("Nora"), QStringLiteral("Album"))), 1975);
    // The fallback also looked for artwork: the same release search again (outside a job's
    // session nothing is shared).
    const auto releases = server.requestsTo(QStringLiteral("/ws/2/release"));
    ASSERT_EQ(releases.size(), 2);
    EXPECT_EQ(releases[0].queryValue(QStringLiteral("limit")), QStringLiteral("8"));
    EXPECT_EQ(releases[1].queryValue(QStringLiteral("limit")), QStringLiteral("8"));

    // The release search still answers 503, so with iTunes empty as well there is no source left
    // and the year stays unset.
    server.route(QStringLiteral("/search"), FakeResponse::json(itunesAnswer({})));
    EXPECT_EQ(QCoro::waitFor(service().lookupMusicBrainzReleaseYear(QStringLiteral("Nora"), QStringLiteral("Album"))), std::nullopt);
}

// ------------------------------------------------------------------ album artwork

TEST_F(MetadataServiceTest, ITunesSearchTermsInOrder)
{
    // An empty answer to each search makes the service work through its whole list of terms
    // instead of stopping at the first match.
    server.route(QStringLiteral("/search"), FakeResponse::json(itunesAnswer({})));
    QCoro::waitFor(service().lookupITunesArtwork(QStringLiteral("A feat. B"), QStringLiteral("Title (Deluxe Edition)")));
    // The full artist comes before the one without "feat. B", and for each of them the full album
    // title comes before the one without its bracketed part, which gives four terms.
    EXPECT_EQ(itunesTerms(), (QStringList{"A feat. B Title (Deluxe Edition)", "A feat. B Title", "A Title (Deluxe Edition)", "A Title"}));
    server.clearRequests();
    QCoro::waitFor(service().lookupITunesArtwork(QStringLiteral("Plain"), QStringLiteral("Album")));
    // Nothing can be shortened here, so the four combinations are equal and only one request is
    // sent.
    EXPECT_EQ(itunesTerms(), QStringList{"Plain Album"});
}

// Follows the choice from score to download: which album wins, whether it is good enough, and
// which picture is then fetched.
TEST_F(MetadataServiceTest, ITunesAcceptance)
{
    struct Case {
        const char* name;
        QString album;
        QJsonArray results;
        std::optional<QString> downloaded;   // image folder fetched, if any
    };
    const QString amber = QStringLiteral("Amber");
    // Ranking and acceptance are separate steps. A live album loses points when it is ranked, but
    // the winner is measured against 0.64 without that penalty. "Amber Live" shares half of its
    // title with "Amber", so it gets 0.82 * 0.5 + 0.18 = 0.59 and is refused, while the longer
    // title "Amber Skies Tonight Live" loses less by its one extra word and passes. A single is
    // refused unless the wanted title names one.
    const Case cases[] = {
        {"studio album accepted", amber, {itunesAlbum("Nora", "Amber", itunesArt("studio"))}, QStringLiteral("studio")},
        {"live best after penalty, studio refused below 0.64", amber,
         {itunesAlbum("Nora", "Amber Live", itunesArt("live")), itunesAlbum("Someone", "Amber Road", itunesArt("studio"))},
         std::nullopt},
        {"live stays best but misses 0.64 without the penalty", amber,
         {itunesAlbum("Nora", "Amber (Live)", itunesArt("live"))}, std::nullopt},
        {"live stays best and reaches 0.64 without the penalty", QStringLiteral("Amber Skies Tonight"),
         {itunesAlbum("Nora", "Amber Skies Tonight Live", itunesArt("live"))}, QStringLiteral("live")},
        {"single refused", amber, {itunesAlbum("Nora", "Amber - Single", itunesArt("single"))}, std::nullopt},
        {"single wanted", QStringLiteral("Amber - Single"), {itunesAlbum("Nora", "Amber - Single", itunesArt("single"))},
         QStringLiteral("single")},
        {"tie keeps the earlier result", amber,
         {itunesAlbum("Nora", "Amber", itunesArt("first")), itunesAlbum("Nora", "Amber", itunesArt("second"))},
         QStringLiteral("first")},
        {"no artwork address", amber, {itunesAlbum("Nora", "Amber")}, std::nullopt},
        {"artwork address is not a URL", amber, {itunesAlbum("Nora", "Amber", QStringLiteral("not a url"))}, std::nullopt},
    };
    // Answers any picture address, so fetching the wrong album or the wrong size would succeed and
    // show up in the list of images. Returning nullopt leaves the request to the routes, which is
    // how the search is answered.
    server.setHandler([](const RecordedRequest& r) -> std::optional<FakeResponse> {
        if (r.path.startsWith("/img/"))
            return FakeResponse::bytes(pngBytes(r.path), "image/jpeg");
        return std::nullopt;
    });
    for (const Case& c : cases) {
        // Most cases ask for "Nora|Amber" and so share one cache key. Without emptying the cache,
        // the picture from the first case would be found there and later cases would show no
        // download.
        ASSERT_TRUE(QDir(cacheDir).removeRecursively() && QDir().mkpath(cacheDir));
        server.clearRequests();
        server.route(QStringLiteral("/search"), FakeResponse::json(itunesAnswer(c.results)));
        const auto reference = QCoro::waitFor(service().lookupITunesArtwork(QStringLiteral("Nora"), c.album));
        QStringList images;
        for (const QString& path : requestPaths()) {
            if (path.startsWith(QStringLiteral("/img/")))
                images << path;
        }
        if (c.downloaded) {
            EXPECT_EQ(images, QStringList{QStringLiteral("/img/") + *c.downloaded + QStringLiteral("/1200x1200bb.jpg")}) << c.name;
            // The key is made from the album title that was asked for, not from the title in the
            // search result.
            EXPECT_EQ(reference, QStringLiteral("cache:art-itunes-") + artworkKeyNumber(QStringLiteral("Nora|") + c.album)) << c.name;
        } else {
            EXPECT_TRUE(images.isEmpty()) << c.name;
            EXPECT_EQ(reference, std::nullopt) << c.name;
        }
    }
}

TEST_F(MetadataServiceTest, CachedITunesArtworkIsNotDownloadedAgain)
{
    server.route(QStringLiteral("/search"), FakeResponse::json(itunesAnswer({itunesAlbum("Nora", "Amber", itunesArt("a"))})));
    server.route(QStringLiteral("/img/a/1200x1200bb.jpg"), FakeResponse::bytes(pngBytes(), "image/jpeg"));
    const auto first = QCoro::waitFor(service().lookupITunesArtwork(QStringLiteral("Nora"), QStringLiteral("Amber")));
    // The second lookup goes through a separate service() call, so the picture has to be found
    // through the cache they share.
    const auto second = QCoro::waitFor(service().lookupITunesArtwork(QStringLiteral("Nora"), QStringLiteral("Amber")));
    EXPECT_TRUE(first.has_value());
    EXPECT_EQ(first, second);
    EXPECT_EQ(server.requestsTo(QStringLiteral("/img/a/1200x1200bb.jpg")).size(), 1);
}

TEST_F(MetadataServiceTest, CoverArtArchiveFallback)
{
    // iTunes accepts the album but its picture fails: the year stays, artwork comes from the
    // Cover Art Archive, where the 1200 size fails and the 500 size works.
    server.route(QStringLiteral("/search"),
                 FakeResponse::json(itunesAnswer({itunesAlbum("Nora", "Amber", itunesArt("gone"), "2004-01-01T00:00:00Z")})));
    // The weaker match is listed first, so picking the first release instead of the best one would
    // request pictures for the wrong id.
    server.route(QStringLiteral("/ws/2/release"), FakeResponse::json(mbReleases({
        mbRelease("low", "Amber Road", "", "Nora"),
        mbRelease("best", "Amber", "", "Nora"),
    })));
    server.route(QStringLiteral("/release/best/front-500"), FakeResponse::bytes(pngBytes(), "image/jpeg"));
    const auto result = QCoro::waitFor(service().lookupAlbumArtworkAndYear(QStringLiteral("Nora"), QStringLiteral("Amber")));
    EXPECT_EQ(result.year, 2004);
    const QString address = server.baseUrl() + QStringLiteral("/release/best/front-500");
    // The key combines artist, album and release id with the address that actually delivered the
    // picture. The 500 and 1200 sizes of one release thus get different keys.
    const QString key = QStringLiteral("art-mb-") + artworkKeyNumber(QStringLiteral("Nora|Amber|best")) + QLatin1Char('-')
        + artworkKeyNumber(address);
    EXPECT_EQ(result.artworkReference, QStringLiteral("cache:") + key);
    // The sizes are tried from large to small and stop at the first success, so 250 is not asked
    // for after 500 has worked.
    EXPECT_TRUE(server.requestsTo(QStringLiteral("/release/best/front-250")).isEmpty());
    EXPECT_EQ(server.requestsTo(QStringLiteral("/release/best/front-1200")).size(), 1);

    struct Case {
        const char* name;
        QJsonArray releases;
    };
    // Artwork matching weighs the title 0.82 and the artist 0.18, so "Amber Road" for "Amber"
    // scores 0.41 + 0.18 = 0.59, just under 0.62. In the second case the perfect match has no id
    // to build an address from, and the other release again scores 0.59. Neither case may lead to
    // a picture request.
    const Case refused[] = {
        {"best below 0.62", {mbRelease("x", "Amber Road", "", "Nora"), mbRelease("y", "Other Road", "", "Nora")}},
        {"best without id", {mbRelease("", "Amber", "", "Nora"), mbRelease("z", "Amber Road", "", "Nora")}},
    };
    for (const Case& c : refused) {
        server.clearRequests();
        server.route(QStringLiteral("/ws/2/release"), FakeResponse::json(mbReleases(c.releases)));
        EXPECT_EQ(QCoro::waitFor(service().lookupCoverArtArchiveArtwork(QStringLiteral("Nora"), QStringLiteral("Amber"))),
                  std::nullopt)
            << c.name;
        EXPECT_EQ(requestPaths(), QStringList{QStringLiteral("/ws/2/release")}) << c.name;
    }
}

TEST_F(MetadataServiceTest, CacheFirstArtwork)
{
    const MusicBrainzMetadataService s = service();
    EXPECT_EQ(QCoro::waitFor(s.cacheFirstArtwork({}, QStringLiteral("seed"))), std::nullopt);
    EXPECT_EQ(server.requestCount(), 0);
    server.route(QStringLiteral("/b.jpg"), FakeResponse::bytes(pngBytes(), "image/jpeg"));
    const QUrl a(server.baseUrl() + QStringLiteral("/a.jpg"));
    const QUrl b(server.baseUrl() + QStringLiteral("/b.jpg"));
    const QUrl c(server.baseUrl() + QStringLiteral("/c.jpg"));
    // The first address has no route and fails, the second works, and the third must not be asked.
    // The key ends with the number of the address that worked, so it depends on which picture was
    // stored.
    const auto reference = QCoro::waitFor(s.cacheFirstArtwork({a, b, c}, QStringLiteral("N|A|T")));
    EXPECT_EQ(reference, QStringLiteral("cache:art-") + artworkKeyNumber(QStringLiteral("N|A|T")) + QLatin1Char('-')
                             + artworkKeyNumber(b.toString()));
    EXPECT_EQ(requestPaths(), (QStringList{"/a.jpg", "/b.jpg"}));
}

// ------------------------------------------------------------------ artwork choices

TEST_F(MetadataServiceTest, ArtworkChoices)
{
    // For choices a score of 0.59 is enough, unlike for automatic artwork, because the listener
    // picks from them. The live album at 0.5, the poor match and the album without a picture
    // address are left out.
    server.route(QStringLiteral("/search"), FakeResponse::json(itunesAnswer({
        itunesAlbum("Nora", "Amber", itunesArt("it1")),
        itunesAlbum("Nora", "Amber Road", itunesArt("it2")),           // 0.41 + 0.18 = 0.59
        itunesAlbum("Nora", "Amber Live", itunesArt("live")),          // 0.5 after the penalty
        itunesAlbum("Someone", "Totally Else", itunesArt("poor")),
        itunesAlbum("Nora", "Amber"),                                  // no artwork address
    })));
    // The better release comes second, so the result shows that releases are sorted by score. The
    // one without an id is dropped because no address can be built for it, and the one at 0.41
    // scores too low.
    server.route(QStringLiteral("/ws/2/release"), FakeResponse::json(mbReleases({
        mbRelease("mb2", "Amber Road", "", "Nora"),
        mbRelease("mb1", "Amber", "", "Nora"),
        mbRelease("", "Amber", "", "Nora"),
        mbRelease("mb3", "Amber Road", "", "Other"),   // 0.41
    })));
    // The iTunes choices come before the MusicBrainz ones and are not mixed by score: "it2" with
    // 0.59 stays ahead of the perfect match "mb1". The limit of 3 then cuts off "mb2".
    const auto options = QCoro::waitFor(service().albumArtworkOptions(QStringLiteral(" Nora "), QStringLiteral("Amber"), 3));
    ASSERT_EQ(options.size(), 3);
    EXPECT_EQ(options[0].source, QStringLiteral("iTunes"));
    EXPECT_EQ(options[0].fullsizeURL.toString(), server.baseUrl() + QStringLiteral("/img/it1/1200x1200bb.jpg"));
    EXPECT_EQ(options[0].previewURL.toString(), server.baseUrl() + QStringLiteral("/img/it1/300x300bb.jpg"));
    // The iTunes id is derived from the full-size address, while a MusicBrainz choice uses its
    // release id directly.
    EXPECT_EQ(options[0].id, QStringLiteral("itunes-") + artworkKeyNumber(options[0].fullsizeURL.toString()));
    EXPECT_EQ(options[1].fullsizeURL.toString(), server.baseUrl() + QStringLiteral("/img/it2/1200x1200bb.jpg"));
    EXPECT_EQ(options[2].id, QStringLiteral("musicbrainz-mb1"));
    EXPECT_EQ(options[2].source, QStringLiteral("MusicBrainz"));
    EXPECT_EQ(options[2].previewURL.toString(), server.baseUrl() + QStringLiteral("/release/mb1/front-250"));
    EXPECT_EQ(options[2].fullsizeURL.toString(), server.baseUrl() + QStringLiteral("/release/mb1/front-1200"));
    // Nothing is downloaded.
    EXPECT_EQ(requestPaths(), (QStringList{"/search", "/ws/2/release"}));

    // Under a higher limit "mb2" joins the three choices above. A total of 4 confirms that the
    // remaining results were refused rather than cut off.
    EXPECT_EQ(QCoro::waitFor(service().albumArtworkOptions(QStringLiteral("Nora"), QStringLiteral("Amber"), 10)).size(), 4);
    server.clearRequests();
    EXPECT_TRUE(QCoro::waitFor(service().albumArtworkOptions(QStringLiteral("Nora"), QStringLiteral("Amber"), 0)).isEmpty());
    EXPECT_EQ(server.requestCount(), 2);   // every request still ran
}

TEST_F(MetadataServiceTest, ArtworkChoiceEdgeCases)
{
    const MusicBrainzMetadataService s = service();
    EXPECT_TRUE(QCoro::waitFor(s.albumArtworkOptions(QStringLiteral("  "), QStringLiteral("Amber"), 3)).isEmpty());
    EXPECT_EQ(server.requestCount(), 0);

    // The same album from two searches is listed once; a failing MusicBrainz keeps iTunes choices;
    // the placeholder artist is searched like any name; an address without the size marker
    // serves as preview and full size.
    const QString plainArt = server.baseUrl() + QStringLiteral("/img/plain/cover.jpg");
    server.route(QStringLiteral("/search"), FakeResponse::json(itunesAnswer({itunesAlbum("Unknown Artist", "Amber", plainArt)})));
    server.route(QStringLiteral("/ws/2/release"), FakeResponse::statusOnly(503));
    const auto options = QCoro::waitFor(s.albumArtworkOptions(QStringLiteral("Unknown Artist"), QStringLiteral("Amber (Deluxe)"), 3));
    // The bracketed part gives a second term, and both searches return the same album, so a single
    // choice below proves that duplicates are merged.
    EXPECT_EQ(itunesTerms(), (QStringList{"Unknown Artist Amber (Deluxe)", "Unknown Artist Amber"}));
    ASSERT_EQ(options.size(), 1);
    EXPECT_EQ(options[0].previewURL.toString(), plainArt);
    EXPECT_EQ(options[0].fullsizeURL.toString(), plainArt);

    // An unreadable MusicBrainz answer also leaves the iTunes choices.
    server.route(QStringLiteral("/ws/2/release"), FakeResponse::json(R"json({"releases":[{"id":"x","title":"Amber"}]})json"));
    // The iTunes route still returns the album by "Unknown Artist". Its exact title alone
    // contributes 0.82, which is enough for a choice even though the artist asked for is now
    // "Nora".
    EXPECT_EQ(QCoro::waitFor(s.albumArtworkOptions(QStringLiteral("Nora"), QStringLiteral("Amber"), 3)).size(), 1);
}

} // namespace
