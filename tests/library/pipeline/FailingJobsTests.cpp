#include "ScanLookupsFixture.h"

#include <QCoroTask>
#include <cerrno>
#include <cstring>
#include <optional>

// Every job that looks up changes a saved track only by what a look-up found: while the web
// services fail, no job writes an owed track's start back over what an earlier job saved, and
// a later job with the services working completes what is still owed.

namespace {

enum class Job { Launch, FirstScan, Rescan, WatcherRescan, Polish, RefreshOtherArtist, LookupsAfterRestore };
enum class Failure { Offline, Every503, NeverAnswers };

struct FailingJob {
    Job job;
    Failure failure;
    bool edits; // an album edit and a track edit made before the job
};

std::string nameOf(const FailingJob& c)
{
    static const char* jobs[] = {"Launch", "FirstScan", "Rescan", "WatcherRescan", "Polish", "RefreshOtherArtist",
                                 "LookupsAfterRestore"};
    static const char* failures[] = {"Offline", "Every503", "NeverAnswers"};
    return std::string(jobs[int(c.job)]) + failures[int(c.failure)] + (c.edits ? "WithEdits" : "");
}

std::string caseName(const ::testing::TestParamInfo<FailingJob>& info)
{
    return nameOf(info.param);
}

void PrintTo(const FailingJob& c, std::ostream* os)
{
    *os << nameOf(c);
}

std::vector<FailingJob> everyCase()
{
    std::vector<FailingJob> cases;
    for (Job job : {Job::Launch, Job::FirstScan, Job::Rescan, Job::WatcherRescan, Job::Polish, Job::RefreshOtherArtist,
                    Job::LookupsAfterRestore}) {
        for (Failure failure : {Failure::Offline, Failure::Every503, Failure::NeverAnswers}) {
            for (bool edits : {false, true})
                cases.push_back({job, failure, edits});
        }
    }
    return cases;
}

class FailingJobTest : public ScanLookupsTest, public ::testing::WithParamInterface<FailingJob> {
protected:
    void makeEdits()
    {
        ASSERT_NO_FATAL_FAILURE(renameDawnAlbum());
        ASSERT_NO_FATAL_FAILURE(cancelWhenResting());
        QCoro::waitFor(model->saveTrackOverride(savedTrack("Hall"), std::nullopt, std::nullopt, QStringLiteral("Main Hall"),
                                                std::nullopt));
        ASSERT_EQ(model->errorMessageText(), QString());
        ASSERT_NO_FATAL_FAILURE(cancelWhenResting());
    }

    void failServices(Failure failure)
    {
        serviceBackoff().reset();
        serviceBackoff().setRests(std::chrono::milliseconds(20), std::chrono::milliseconds(40));
        restsAtMost = 1;
        enrichmentTimeLimitMs = 3000;
        switch (failure) {
        case Failure::Offline:
            ServiceEndpoints::overrideAllWebServices(QStringLiteral("http://127.0.0.1:9"));
            break;
        case Failure::Every503:
            server.setHandler([](const test::RecordedRequest&) { return test::FakeResponse::statusOnly(503); });
            break;
        case Failure::NeverAnswers:
            server.setHandler([](const test::RecordedRequest&) {
                return test::FakeResponse::json(R"({"recordings":[]})").delayed(3600000);
            });
            break;
        }
    }

    void heal()
    {
        ServiceEndpoints::reset();
        server.pointWebServicesHere();
        server.setHandler(answers(gate, server.baseUrl()));
        serviceBackoff().reset();
    }

    void runJob(Job job)
    {
        switch (job) {
        case Job::Launch:
            break; // the model was just made: its launch look-ups have run
        case Job::FirstScan:
            model->startScan(music, false, false);
            break;
        case Job::Rescan:
            model->rescanLibrary();
            break;
        case Job::WatcherRescan: {
            const qint64 scans = model->shownScanID();
            ASSERT_TRUE(QFile::copy(music + "/Birch - Rooms/01 Hall.mp3", music + "/Extra.mp3"));
            ASSERT_TRUE(QTest::qWaitFor([&] { return model->shownScanID() > scans; }, 60000));
            break;
        }
        case Job::Polish:
            model->startFirstRunPolish();
            break;
        case Job::RefreshOtherArtist: {
            QStringList birch;
            for (const LocalTrack& t : savedTracks()) {
                if (t.artist == "Birch")
                    birch << t.url;
            }
            ASSERT_FALSE(birch.isEmpty());
            model->refreshArtistMetadata(birch);
            break;
        }
        case Job::LookupsAfterRestore:
            // An edit undone by the restore: the look-ups the restore's reload takes up follow.
            QCoro::waitFor(model->saveTrackOverride(savedTrack("Dusk"), std::nullopt, std::nullopt,
                                                    QStringLiteral("Dusk Edited"), std::nullopt));
            waitIdle();
            QCoro::waitFor(model->restoreLatestMetadataBackup());
            break;
        }
        ASSERT_NO_FATAL_FAILURE(waitIdle());
    }

    // The saved tracks of these paths, in their order.
    QList<LocalTrack> savedOf(const QList<LocalTrack>& like) const
    {
        QHash<QString, LocalTrack> byPath;
        for (const LocalTrack& t : savedTracks())
            byPath.insert(t.url, t);
        QList<LocalTrack> out;
        for (const LocalTrack& t : like)
            out.append(byPath.value(t.url));
        return out;
    }
};

} // namespace

TEST_P(FailingJobTest, KeepsWhatAnEarlierJobSavedAndLeavesTheTracksOwed)
{
    const FailingJob c = GetParam();
    ASSERT_NO_FATAL_FAILURE(earlierScanSavedTitlesAndYears());
    if (c.edits)
        ASSERT_NO_FATAL_FAILURE(makeEdits());
    const QList<LocalTrack> before = savedTracks();
    const LocalTrack dawn = savedTrack("Dawn Noon");
    closeModel();

    failServices(c.failure);
    if (c.job == Job::WatcherRescan)
        rescanDebounceMs = 200;
    makeModel();
    waitIdle();
    ASSERT_NO_FATAL_FAILURE(runJob(c.job));
    EXPECT_EQ(model->errorMessageText(), QString());

    const QList<LocalTrack> after = savedOf(before);
    qsizetype kept = 0;
    for (qsizetype i = 0; i < before.size(); ++i)
        kept += after[i].title == before[i].title && after[i].albumYear == before[i].albumYear;
    EXPECT_EQ(kept, before.size()) << "titles and years kept: " << kept << " of " << before.size();
    EXPECT_EQ(described(after), described(before));
    {
        // The stored row as such keeps the web's title and year, whatever edit is laid over it.
        LibraryDatabase db(databasePath(), AppPaths::appDataPath(QStringLiteral("MetadataBackups")));
        const LocalTrack row = db.loadTrackRows().value(dawn.url);
        EXPECT_EQ(row.title, "Dawn Noon");
        EXPECT_EQ(row.albumYear, 1999);
    }
    EXPECT_FALSE(pendingTracks().isEmpty()); // the pictures are still owed
    QStringList shown;
    for (const LocalTrack& t : model->tracks())
        shown << t.title;
    EXPECT_TRUE(shown.contains("Dawn Noon")) << shown.join(", ").toStdString();
    closeModel();

    // A later launch with the services working completes them, edits still in place.
    heal();
    makeModel();
    waitIdle();
    EXPECT_TRUE(pendingTracks().isEmpty());
    const LocalTrack done = savedTrack("Dawn Noon");
    EXPECT_EQ(done.albumYear, 1999);
    EXPECT_TRUE(done.albumArtURL.value_or(QString()).startsWith("cache:")) << done.albumArtURL.value_or("-").toStdString();
    if (c.edits) {
        EXPECT_EQ(done.album, "Daybreak");
        EXPECT_EQ(savedTrack("Main Hall").artist, "Birch");
    }
}

INSTANTIATE_TEST_SUITE_P(EveryJob, FailingJobTest, ::testing::ValuesIn(everyCase()), caseName);

// The look-ups' save on a full disk: the scan ends as failed, not as complete, after the library
// the store kept is shown; the alert names the cause and says what was kept.
class LookupSaveFailureTest : public ScanLookupsTest {};

TEST_F(LookupSaveFailureTest, OnAFullDiskTheScanEndsAsFailedWithTheStoredLibraryShown)
{
    freshStart();
    auto disk = std::make_shared<test::SmallFilesystem>(QFile::decodeName(qgetenv("XDG_DATA_HOME")), 16 << 20);
    if (!disk->mounted())
        GTEST_SKIP() << "no small filesystem can be mounted here (" << disk->why().toStdString() << ")";
    // The disk fills up as the second save begins: the first album's look-ups are saved, the rest fail.
    auto saves = std::make_shared<std::atomic<int>>(0);
    *saveStarting = [saves, disk] {
        if (++*saves == 2)
            disk->fill();
    };
    makeModel();
    struct AtTheEnd {
        QString error;
        bool failed = false;
        QStringList shown;
    };
    std::optional<AtTheEnd> atTheEnd;
    auto titlesAndYears = [](const QList<LocalTrack>& tracks) {
        QStringList out;
        for (const LocalTrack& t : tracks)
            out << t.title + QLatin1Char('|') + (t.albumYear ? QString::number(*t.albumYear) : QStringLiteral("-"));
        out.sort();
        return out;
    };
    // What the window sees when the scan ends: that is when it would offer its completion.
    QObject::connect(model.get(), &LibraryScannerViewModel::finishedScanIDChanged, model.get(), [&] {
        atTheEnd = AtTheEnd{model->errorMessageText(), model->lastScanFailed(), titlesAndYears(model->tracks())};
    });
    ASSERT_NO_FATAL_FAILURE(scanUntilLookupsWait());
    gate->setOpen(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return atTheEnd.has_value(); }, 60000));
    waitIdle();
    EXPECT_GE(saves->load(), 2);
    EXPECT_TRUE(atTheEnd->failed);
    EXPECT_EQ(model->finishedScanID(), 1);
    const QString error = atTheEnd->error;
    EXPECT_TRUE(error.contains("database or disk is full") || error.contains(QString::fromLocal8Bit(std::strerror(ENOSPC))))
        << error.toStdString();
    EXPECT_FALSE(error.contains("Unknown error")) << error.toStdString();
    EXPECT_TRUE(error.contains("kept as it was last saved")) << error.toStdString();
    // The first album's look-ups stand, and the window showed the store's library at the end.
    EXPECT_EQ(savedTrack("Dawn Noon").albumYear, 1999);
    EXPECT_EQ(atTheEnd->shown, titlesAndYears(savedTracks()));
    EXPECT_FALSE(pendingTracks().isEmpty());
    closeModel();
}
