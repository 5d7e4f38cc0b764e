/*
 * Checks how play events are cleaned up, stored as JSON, capped, reloaded and turned into recent
 * events, album summaries and a resume point. Small helpers build tracks, requests and timestamps;
 * most tests record through a ListeningHistoryStore and then check either the file on disk or the
 * payload built for a given library. The order of recording matters, because trimming, recent
 * events and positions in the file follow it. The last test skips the store and hands events with
 * broken dates straight to summarizeListeningHistory.
 */
#include "server/api/ApiText.h"
#include "server/api/ListeningHistoryStore.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace vireo;

namespace {

// Passing std::nullopt as the duration gives a track of unknown length; leaving it out gives 300
// s. The title is the file name up to its first dot, so "/m/a1.mp3" becomes "a1".
LocalTrack makeTrack(const QString& path, const QString& artist, const QString& album, std::optional<qint64> duration = 300)
{
    LocalTrack t;
    t.url = path;
    t.title = QFileInfo(path).baseName();
    t.artist = artist;
    t.album = album;
    t.durationSeconds = duration;
    t.fileExtension = QStringLiteral("MP3");
    return t;
}

// Position and time stay unset unless given, so a test can tell an absent value from a zero one.
ListeningHistoryEventRequest request(const QString& type, const QString& path, std::optional<double> position = std::nullopt,
                                     std::optional<QString> occurredAt = std::nullopt)
{
    ListeningHistoryEventRequest r;
    r.eventType = type;
    r.trackPath = path;
    r.positionSeconds = position;
    r.occurredAt = occurredAt;
    return r;
}

// Gives a path only. A test either writes the file first, to check loading, or lets the store
// create it on the first recorded event.
QString historyFile()
{
    return QDir(test::makeTempDir(QStringLiteral("history"))).filePath(QStringLiteral("ListeningHistory.json"));
}

// A file that is not valid JSON, or whose root is not an array, comes back as an empty array, so
// callers check the size before they index into it.
QJsonArray readArray(const QString& path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(f.readAll()).array();
}

// Pads the minute to two digits: at(5) is "2024-05-01T10:05:00Z". Keep the minute within 0 to 59,
// or the result is no valid time.
QString at(int minute)
{
    return QStringLiteral("2024-05-01T10:%1:00Z").arg(minute, 2, 10, QLatin1Char('0'));
}

TEST(ListeningHistory, RecordsNormalisedEventsAndWritesTheFile)
{
    // Has to come before the store is built, since the store without a path argument puts its file
    // in the app data folder.
    test::freshDataHome();
    ListeningHistoryStore store; // the app data folder
    EXPECT_EQ(QFileInfo(store.filePath()).fileName(), QStringLiteral("ListeningHistory.json"));
    LocalTrack track = makeTrack(QStringLiteral("/m/CD2/01.mp3"), QStringLiteral("The Band"), QStringLiteral("Album"));
    // No disc number is set on the track, so the 2 expected below has to be worked out from the
    // "CD2" folder.
    track.folder = QStringLiteral("Album/CD2");

    // Three things to clean up in one event: case and trailing white space in the type, a negative
    // position that becomes 0, and a +02:00 offset that turns 10:00 into 08:00 UTC.
    auto r = request(QStringLiteral("Completed \n"), track.url, -5.0, QStringLiteral("2024-05-01T10:00:00+02:00"));
    r.source = QStringLiteral("  phone ");
    store.recordListeningEvent(r, track);
    auto r2 = request(QStringLiteral("stopped"), track.url, std::nullopt, QStringLiteral("2024-05-01T10:00:00.5Z"));
    // A source of blanks only is stored as "unknown", while the padded "  phone " above is kept
    // with its spaces.
    r2.source = QStringLiteral("   ");
    store.recordListeningEvent(r2, track);
    // An empty type is accepted and stored as "started", just as the unlisted type "stopped" is.
    store.recordListeningEvent(request(QString(), track.url), track);

    const QJsonArray file = readArray(store.filePath());
    ASSERT_EQ(file.size(), 3);
    const QJsonObject first = file[0].toObject();
    EXPECT_EQ(first["eventType"].toString(), "completed");
    EXPECT_EQ(first["positionSeconds"].toDouble(), 0.0);
    EXPECT_EQ(first["source"].toString(), "  phone ");
    EXPECT_EQ(first["occurredAt"].toString(), "2024-05-01T08:00:00Z");
    EXPECT_EQ(first["discNumber"].toInt(), 2);
    // The album ID is built from lower-cased names with the leading article dropped: "The Band"
    // and "Album" give "band|album".
    EXPECT_EQ(first["albumID"].toString(), "band|album");
    EXPECT_EQ(first["durationSeconds"].toInt(), 300);
    // 36 characters is the length of a UUID written with hyphens and without braces; the next
    // check wants its letters in upper case.
    EXPECT_EQ(first["id"].toString().size(), 36);
    EXPECT_EQ(first["id"].toString(), first["id"].toString().toUpper());
    const QJsonObject second = file[1].toObject();
    EXPECT_EQ(second["eventType"].toString(), "started");
    EXPECT_FALSE(second.contains("positionSeconds"));
    EXPECT_EQ(second["source"].toString(), "unknown");
    EXPECT_NE(second["occurredAt"].toString(), "2024-05-01T10:00:00Z"); // fractional seconds: time of recording
    EXPECT_TRUE(parseIso8601(second["occurredAt"].toString()));
    EXPECT_EQ(file[2].toObject()["eventType"].toString(), "started");
}

TEST(ListeningHistory, KeepsTheNewestFiveHundred)
{
    const QString path = historyFile();
    LocalTrack track = makeTrack(QStringLiteral("/m/a.mp3"), "A", "B");
    {
        // Written before the store is opened, so the first trim is done by loading and not by
        // recording.
        QJsonArray stored;
        for (int i = 0; i < 600; ++i) {
            QJsonObject e{{"id", QString::number(i)}, {"eventType", "started"}, {"trackPath", track.url},
                          {"title", "t"}, {"artist", "A"}, {"album", "B"}, {"albumID", "a|b"}, {"occurredAt", at(0)}};
            stored.append(e);
        }
        test::writeFile(path, QJsonDocument(stored).toJson());
    }
    ListeningHistoryStore store(path);
    ASSERT_EQ(store.events().size(), 500);
    // Of the ids 0 to 599 the oldest hundred are dropped, which leaves 100 as the first.
    EXPECT_EQ(store.events().first().id, "100");
    // The 501st event pushes out id 100, so 101 leads the file and the new event sits at index
    // 499.
    store.recordListeningEvent(request("started", track.url), track);
    const QJsonArray file = readArray(path);
    ASSERT_EQ(file.size(), 500);
    EXPECT_EQ(file[0].toObject()["id"].toString(), "101");
    EXPECT_EQ(file[499].toObject()["trackPath"].toString(), track.url);
}

TEST(ListeningHistory, OneBadEventKeepsTheRestAndAnUnreadableFileIsKeptAside)
{
    LocalTrack track = makeTrack(QStringLiteral("/m/a.mp3"), "A", "B");
    const QString path = historyFile();
    QJsonArray stored;
    for (int i = 0; i < 3; ++i) {
        stored.append(QJsonObject{{"id", QString::number(i)}, {"eventType", "started"}, {"trackPath", track.url},
                                  {"title", "t"}, {"artist", "A"}, {"album", "B"}, {"albumID", "a|b"}, {"occurredAt", at(i)}});
    }
    // Put between good events, so that a loader stopping at the first bad one would be noticed. It
    // lacks a track path and has a fractional duration.
    stored.insert(1, QJsonObject{{"id", "bad"}, {"eventType", "started"}, {"durationSeconds", 1.5}});
    test::writeFile(path, QJsonDocument(stored).toJson());
    {
        ListeningHistoryStore store(path);
        EXPECT_EQ(store.events().size(), 3);
        store.recordListeningEvent(request("paused", track.url), track);
        // Three good events plus the new one; the bad one is gone from the file after this save.
        EXPECT_EQ(readArray(path).size(), 4);
    }

    const QString broken = historyFile();
    // Text cut off in the middle of a string: here the whole document fails to parse, not just one
    // event.
    test::writeFile(broken, QByteArray("[{\"id\": \"cut off"));
    ListeningHistoryStore store(broken);
    EXPECT_TRUE(store.events().isEmpty());
    // The save after a failed load must not destroy the old bytes. They move to a file with an
    // "unreadable-" suffix, and the new file starts with this event alone.
    store.recordListeningEvent(request("started", track.url), track);
    EXPECT_EQ(readArray(broken).size(), 1);
    const QStringList aside = QDir(QFileInfo(broken).absolutePath())
                                  .entryList({QStringLiteral("ListeningHistory.json.unreadable-*")}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    QFile kept(QFileInfo(broken).absolutePath() + QLatin1Char('/') + aside.first());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("[{\"id\": \"cut off"));
}

TEST(ListeningHistory, PayloadRecentEventsSummariesAndResume)
{
    ListeningHistoryStore store(historyFile());
    const LocalTrack a1 = makeTrack(QStringLiteral("/m/a1.mp3"), "Artist", "Alpha", 300);
    const LocalTrack a2 = makeTrack(QStringLiteral("/m/a2.mp3"), "Artist", "Alpha", 25);
    const LocalTrack b1 = makeTrack(QStringLiteral("/m/b1.mp3"), "Artist", "Beta", std::nullopt);
    const LocalTrack gone = makeTrack(QStringLiteral("/m/gone.mp3"), "Other", "Gone", 300);
    const QList<LocalTrack> library{a1, a2, b1};

    // 100 matching events: recentEvents holds the newest 80, newest first.
    for (int i = 0; i < 100; ++i)
        store.recordListeningEvent(request("progress", b1.url, 10, QStringLiteral("2024-05-01T09:00:00Z")), b1);
    // Newest of all, but its track is not in the library passed below, so it is left out. The 80
    // recent events are therefore those at indexes 99 down to 20.
    store.recordListeningEvent(request("started", gone.url, 1, at(59)), gone);
    auto payload = store.makeListeningHistoryPayload(library);
    ASSERT_EQ(payload.recentEvents.size(), 80);
    EXPECT_EQ(payload.recentEvents.first().id, store.events()[99].id);
    EXPECT_EQ(payload.recentEvents.last().id, store.events()[20].id);
    ASSERT_EQ(payload.albumSummaries.size(), 1); // the gone track's album is not counted
    // "progress" events set the time last played but do not count as plays.
    EXPECT_EQ(payload.albumSummaries[0].playCount, 0);
    EXPECT_EQ(payload.albumSummaries[0].lastPlayedAt, QStringLiteral("2024-05-01T09:00:00Z"));

    // Resume limits: 300 s track paused at 287 qualifies, at 288 not; a 25 s track below 20 s;
    // a newer "completed" does not hide an older "paused" of the same track.
    store.recordListeningEvent(request("paused", a1.url, 287, at(1)), a1);
    store.recordListeningEvent(request("completed", a1.url, 300, at(2)), a1);
    payload = store.makeListeningHistoryPayload(library);
    ASSERT_TRUE(payload.resumeAlbum);
    EXPECT_EQ(payload.resumeAlbum->trackPath, a1.url);
    EXPECT_EQ(payload.resumeAlbum->positionSeconds, 287);
    EXPECT_EQ(payload.resumeAlbum->updatedAt, at(1));

    // Both events are newer than the pause at 287 s, so a resume point chosen by time alone would
    // change here.
    store.recordListeningEvent(request("paused", a1.url, 288, at(3)), a1);
    store.recordListeningEvent(request("progress", a2.url, 20, at(4)), a2);
    payload = store.makeListeningHistoryPayload(library);
    ASSERT_TRUE(payload.resumeAlbum);
    EXPECT_EQ(payload.resumeAlbum->positionSeconds, 287); // 288 and the 25 s track at 20 s do not qualify

    // A start without a position is a resume point at 0 s, and as the newest one it replaces 287.
    // It is also the first event of Alpha that counts as a play, and its time moves Alpha ahead of
    // Beta.
    store.recordListeningEvent(request("started", a1.url, std::nullopt, at(5)), a1);
    payload = store.makeListeningHistoryPayload(library);
    ASSERT_EQ(payload.albumSummaries.size(), 2);
    EXPECT_EQ(payload.albumSummaries[0].album, QStringLiteral("Alpha"));
    EXPECT_EQ(payload.albumSummaries[0].playCount, 1);
    EXPECT_EQ(payload.albumSummaries[0].completedTrackCount, 1);
    EXPECT_EQ(payload.albumSummaries[0].lastPlayedAt, at(5));
    EXPECT_EQ(payload.resumeAlbum->positionSeconds, 0);

    const auto local = store.listeningHistoryAlbumSummaries(library);
    ASSERT_EQ(local.size(), 2);
    // The short form holds the album ID, the time last played, the play count and the number of
    // completed tracks.
    EXPECT_EQ(local[0], (LocalListeningHistoryAlbumSummary{"artist|alpha", at(5), 1, 1}));
}

TEST(ListeningHistory, SummaryOrderWithUnparseableDates)
{
    const LocalTrack x = makeTrack(QStringLiteral("/m/x.mp3"), "A", "Xylo");
    const LocalTrack y = makeTrack(QStringLiteral("/m/y.mp3"), "A", "Yak");
    const LocalTrack z = makeTrack(QStringLiteral("/m/z.mp3"), "A", "Zed");
    // Builds the event directly, because the store would replace such dates before they reached
    // the summary.
    auto event = [](const LocalTrack& t, const QString& type, const QString& when) {
        ListeningHistoryEvent e;
        e.eventType = type;
        e.trackPath = t.url;
        e.albumID = albumIDForTrack(t);
        e.album = t.album;
        e.occurredAt = when;
        return e;
    };
    // Xylo's one valid date stands between two broken ones, so neither an earlier nor a later bad
    // date may displace it. Zed comes first here but last in the result.
    const QList<ListeningHistoryEvent> events{event(z, "started", "garbage"), event(y, "skipped", "never"),
                                              event(x, "progress", "bad"), event(x, "progress", at(3)),
                                              event(x, "progress", "bad again")};
    const auto summaries = summarizeListeningHistory(events, buildAlbumGroups({x, y, z}));
    ASSERT_EQ(summaries.size(), 3);
    EXPECT_EQ(summaries[0].album, "Xylo");
    EXPECT_EQ(summaries[0].lastPlayedAt, at(3));
    EXPECT_EQ(summaries[0].playCount, 0);
    EXPECT_EQ(summaries[1].album, "Yak");
    EXPECT_EQ(summaries[2].album, "Zed");
    // A start counts as a play even when its date cannot be read.
    EXPECT_EQ(summaries[2].playCount, 1);
}

} // namespace
