// The library record over every job: the user's edits never enter the stored rows, a changed
// file changes only what it changed, and what the window shows is what the store holds.
#include "ScanLookupsFixture.h"
#include "library/pipeline/AlbumOrganization.h"
#include "library/store/NameKeys.h"
#include "metadata/RequestPacer.h"

#include <QCoroTask>
#include <algorithm>
#include <array>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// pairwiseCases makes these values by casting the integers from 0 up to the matching count below,
// and the name tables are indexed the same way. A new enumerator therefore needs its count raised
// and its name added at the same position.
enum class Job { FirstScan, Rescan, WatcherRescan, Relaunch, Polish, RefreshOtherArtist, Restore, LookupsAfterEdit };
enum class Edit { None, AlbumYear, TrackTitle, ArtistRename };
enum class FileChange { Unchanged, Touched, RewrittenSameTags, Retagged };
enum class Web { Offline, Unavailable, NeverAnswering, Healthy };

// The four counts span 8 * 4 * 4 * 4 = 512 combinations. A count set too low silently leaves the
// last enumerators untested; one set too high makes caseName read past the end of its table.
constexpr int kJobs = 8;
constexpr int kEdits = 4;
constexpr int kFiles = 4;
constexpr int kWebs = 4;

struct RecordCase {
    Job job;
    Edit edit;
    FileChange file;
    Web web;
};

const char* const kJobNames[] = {"FirstScan", "Rescan", "WatcherRescan", "Relaunch",
                                 "Polish", "RefreshOtherArtist", "Restore", "LookupsAfterEdit"};
const char* const kEditNames[] = {"NoEdit", "AlbumYear", "TrackTitle", "ArtistRename"};
const char* const kFileNames[] = {"Unchanged", "Touched", "RewrittenSameTags", "Retagged"};
const char* const kWebNames[] = {"Offline", "Unavailable", "NeverAnswering", "Healthy"};

// Job 1, edit 3, file 0 and web 3 give "Rescan_ArtistRename_Unchanged_Healthy". GoogleTest accepts
// letters, digits and underscores in a parameter name, so the table entries must keep to those.
std::string caseName(const RecordCase& c)
{
    return std::string(kJobNames[int(c.job)]) + "_" + kEditNames[int(c.edit)] + "_" + kFileNames[int(c.file)] + "_"
        + kWebNames[int(c.web)];
}

// A covering set: every pair of values of any two of the four dimensions meets in some case
// (greedy over the whole product, so the set is the same on every run).
std::vector<RecordCase> pairwiseCases()
{
    std::vector<std::array<int, 4>> all;
    for (int j = 0; j < kJobs; ++j)
        for (int e = 0; e < kEdits; ++e)
            for (int f = 0; f < kFiles; ++f)
                for (int w = 0; w < kWebs; ++w)
                    all.push_back({j, e, f, w});
    // A case has six pairs, one for each two of its four dimensions. The case {1, 3, 0, 2} yields
    // {0,1,1,3}, {0,1,2,0}, {0,1,3,2}, {1,3,2,0}, {1,3,3,2} and {2,0,3,2}; storing the dimension
    // beside the value keeps equal numbers of different dimensions apart.
    auto pairsOf = [](const std::array<int, 4>& c) {
        std::vector<std::array<int, 4>> pairs; // dimension a, value, dimension b, value
        for (int a = 0; a < 4; ++a)
            for (int b = a + 1; b < 4; ++b)
                pairs.push_back({a, c[a], b, c[b]});
        return pairs;
    };
    // The set starts with 144 pairs: 3 * 32 that involve the job and 3 * 16 among the other
    // dimensions. Since the job and any other dimension alone make 32 pairs, and a case covers one
    // of them, at least 32 cases are chosen.
    std::set<std::array<int, 4>> uncovered;
    for (const auto& c : all)
        for (const auto& p : pairsOf(c))
            uncovered.insert(p);
    std::vector<RecordCase> chosen;
    // This ends because an uncovered pair came from some case in `all`, so a pass finds a count of
    // at least one, sets `best` and erases something. A case already chosen counts zero from then
    // on, so none is chosen twice and the test names stay unique.
    while (!uncovered.empty()) {
        const std::array<int, 4>* best = nullptr;
        size_t bestCount = 0;
        for (const auto& c : all) {
            size_t n = 0;
            for (const auto& p : pairsOf(c))
                n += uncovered.count(p);
            // The strict comparison lets the earliest case win a tie, which keeps the choice
            // repeatable. The first pass, where all cases count six, takes {0, 0, 0, 0}.
            if (n > bestCount) {
                bestCount = n;
                best = &c;
            }
        }
        for (const auto& p : pairsOf(*best))
            uncovered.erase(p);
        chosen.push_back({Job((*best)[0]), Edit((*best)[1]), FileChange((*best)[2]), Web((*best)[3])});
    }
    return chosen;
}

const QString kDawnNoon = QStringLiteral("Alder - Dawn/01 dawn noon.mp3");

// The helpers give three views of one library, and the test compares them: model->tracks() is what
// the window shows, edits included; rows() is the stored track rows; servedSnapshot() is the
// snapshot read from the same database. Steps that can fail fatally are void functions, as ASSERT_
// macros require, and the test wraps them in ASSERT_NO_FATAL_FAILURE so that it stops with them.
class LibraryRecordTest : public ScanLookupsTest, public ::testing::WithParamInterface<RecordCase> {
protected:
    QString path(const QString& relative) const { return music + QLatin1Char('/') + relative; }

    // Puts the web services into one state, whatever state came before. The endpoints are reset
    // and pointed at the fake server first, because the Offline case then overrides them again;
    // the other cases differ in the handler the server is given.
    void setWeb(Web web)
    {
        serviceBackoff().reset();
        serviceBackoff().setRests(std::chrono::milliseconds(20), std::chrono::milliseconds(40));
        restsAtMost = 0;
        enrichmentTimeLimitMs = 3000;
        restTimeAtMost = std::chrono::milliseconds(100);
        ServiceEndpoints::reset();
        server.pointWebServicesHere();
        gate->setOpen(true);
        switch (web) {
        case Web::Offline:
            // A loopback port where normally nothing listens, so connections fail at once instead
            // of waiting for an answer.
            ServiceEndpoints::overrideAllWebServices(QStringLiteral("http://127.0.0.1:9"));
            break;
        case Web::Unavailable:
            server.setHandler([](const test::RecordedRequest&) { return test::FakeResponse::statusOnly(503); });
            break;
        case Web::NeverAnswering:
            server.setHandler([](const test::RecordedRequest&) {
                // The answer is held back for an hour, far past the 3000 ms enrichment limit set
                // above, so a job has to finish by giving up on it.
                return test::FakeResponse::json(R"({"recordings":[]})").delayed(3600000);
            });
            break;
        case Web::Healthy:
            server.setHandler(answers(gate, server.baseUrl()));
            break;
        }
    }

    // The predicate sees tracks as the window shows them. After the artist rename a search for
    // "Alder" no longer finds the renamed tracks, which is why clearEdit looks for "Alder Trio".
    QStringList pathsWhere(const std::function<bool(const LocalTrack&)>& which) const
    {
        QStringList paths;
        for (const LocalTrack& t : model->tracks()) {
            if (which(t))
                paths << t.url;
        }
        return paths;
    }

    // The pointer leads into the model's own list, so look the track up again after anything that
    // may change the tracks. It is null when the window has no such path.
    const LocalTrack* shown(const QString& url) const
    {
        const auto found = std::find_if(model->tracks().cbegin(), model->tracks().cend(),
                                        [&](const LocalTrack& t) { return t.url == url; });
        return found == model->tracks().cend() ? nullptr : &*found;
    }

    // Saves the edit through the model and returns once the work that follows has settled. The
    // values 2011, "My Title" and "Alder Trio" are the ones the test later looks for in the stored
    // rows, so change them in both places.
    void applyEdit(Edit edit)
    {
        switch (edit) {
        case Edit::None:
            return;
        case Edit::AlbumYear:
            QCoro::waitFor(model->saveAlbumOverride(dawnEdit(QStringLiteral("2011"))));
            break;
        case Edit::TrackTitle:
            ASSERT_NE(shown(path(kDawnNoon)), nullptr);
            // std::nullopt gives no value for a field, unlike the empty string with which
            // clearEdit empties the title.
            QCoro::waitFor(model->saveTrackOverride(*shown(path(kDawnNoon)), std::nullopt, std::nullopt,
                                                    QStringLiteral("My Title"), std::nullopt));
            break;
        case Edit::ArtistRename:
            QCoro::waitFor(model->saveArtistNameOverride(QStringLiteral("Alder Trio"), QStringLiteral("alder"),
                                                         pathsWhere([](const LocalTrack& t) { return t.artist == "Alder"; })));
            break;
        }
        ASSERT_EQ(model->errorMessageText(), QString());
        waitIdle();
    }

    // Clears the edit as the editors do: an empty field, or the artist named back.
    void clearEdit(Edit edit)
    {
        switch (edit) {
        case Edit::None:
            return;
        case Edit::AlbumYear:
            QCoro::waitFor(model->saveAlbumOverride(dawnEdit(QString())));
            break;
        case Edit::TrackTitle:
            ASSERT_NE(shown(path(kDawnNoon)), nullptr);
            QCoro::waitFor(model->saveTrackOverride(*shown(path(kDawnNoon)), std::nullopt, std::nullopt, QString(),
                                                    std::nullopt));
            break;
        case Edit::ArtistRename:
            // The second argument is the key of the name shown now, so it is "alder trio" here
            // where applyEdit passed "alder".
            QCoro::waitFor(model->saveArtistNameOverride(
                QStringLiteral("Alder"), QStringLiteral("alder trio"),
                pathsWhere([](const LocalTrack& t) { return t.artist == "Alder Trio"; })));
            break;
        }
        ASSERT_EQ(model->errorMessageText(), QString());
        waitIdle();
    }

    // Artist and album are taken from the track as shown, so the keys match what the window holds
    // at that moment. An empty year is how clearEdit removes the override.
    LibraryScannerViewModel::AlbumOverrideEdit dawnEdit(const QString& year) const
    {
        LibraryScannerViewModel::AlbumOverrideEdit edit;
        const LocalTrack* t = shown(path(kDawnNoon));
        edit.artist = t ? t->artist : QStringLiteral("Alder");
        edit.album = t ? t->album : QStringLiteral("Dawn");
        edit.artistKey = normalizedArtistKey(edit.artist);
        edit.albumKey = normalizedAlbumKey(edit.album);
        edit.trackPaths = pathsWhere([](const LocalTrack& x) { return x.album == "Dawn"; });
        edit.releaseYear = year;
        return edit;
    }

    void changeFile(FileChange change)
    {
        const QString file = path(kDawnNoon);
        switch (change) {
        case FileChange::Unchanged:
            return;
        case FileChange::Touched: {
            struct stat info {};
            ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &info), 0);
            // The access time is kept and the modification time moves ten seconds on, say from
            // 1000.5 to 1010.5, while the bytes and the size stay the same.
            const timespec times[2] = {info.st_atim, {info.st_mtim.tv_sec + 10, info.st_mtim.tv_nsec}};
            ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), times, 0), 0);
            return;
        }
        case FileChange::RewrittenSameTags:
        case FileChange::Retagged: {
            // The tag "dawn noon" differs from the web's "Dawn Noon" in its capitals, so a rewrite
            // with the same tags that wrongly brought back the file's title would show.
            const QString title = change == FileChange::Retagged ? QStringLiteral("Sunrise") : QStringLiteral("dawn noon");
            const QString aside = test::makeTempDir(QStringLiteral("aside")) + QStringLiteral("/x.mp3");
            const QStringList args{"-metadata", "title=" + title, "-metadata", "artist=Alder", "-metadata", "album=Dawn",
                                   "-metadata", "track=1", "-metadata", "date=2001"};
            ASSERT_TRUE(test::makeTone(aside, args, 0.3));
            // QFile::rename does not replace an existing file, so the old one has to go first. The
            // new file was finished elsewhere, so the encoder never writes under the library's
            // name.
            QFile::remove(file);
            ASSERT_TRUE(QFile::rename(aside, file));
            return;
        }
        }
    }

    // True when the job reads the files that changed on disk (a launch follows what changed while
    // Vireo was closed).
    static bool readsFiles(Job job) { return job == Job::Rescan || job == Job::WatcherRescan || job == Job::Relaunch; }

    void runJob(Job job, Edit edit)
    {
        switch (job) {
        case Job::FirstScan:
            return; // it ran as the library was made
        case Job::Rescan:
            model->startScan(music, false, true);
            break;
        case Job::WatcherRescan: {
            // The ID is read before the trigger is written; read afterwards, it could already
            // count the awaited scan, and the wait would run to its end.
            const qint64 before = model->finishedScanID();
            QFile trigger(path(QStringLiteral("new.txt")));
            ASSERT_TRUE(trigger.open(QIODevice::WriteOnly));
            trigger.close();
            ASSERT_TRUE(QTest::qWaitFor([&] { return model->finishedScanID() > before && idle(); }, 120000));
            break;
        }
        case Job::Relaunch:
            // The old model is closed before the new one is made, so the new one starts from what
            // was left on disk.
            closeModel();
            makeModel();
            break;
        case Job::Polish:
            model->startFirstRunPolish();
            break;
        case Job::RefreshOtherArtist:
            // The edited and changed tracks are Alder's, so this refresh of Birch must leave them
            // as they are.
            model->refreshArtistMetadata(pathsWhere([](const LocalTrack& t) { return t.artist == "Birch"; }));
            break;
        case Job::Restore:
            QCoro::waitFor(model->restoreLatestMetadataBackup());
            break;
        case Job::LookupsAfterEdit:
            applyEdit(edit);
            break;
        }
        // One turn of the event loop lets work that the job has merely queued begin, before
        // waitIdle looks for it.
        QTest::qWait(0);
        waitIdle();
    }

    // Opens the database anew on each call, so the result is what was stored and not what the
    // model holds in memory. Sorting by path gives the list a fixed order.
    QList<LocalTrack> rows() const
    {
        LibraryDatabase db(databasePath(), AppPaths::appDataPath(QStringLiteral("MetadataBackups")));
        QList<LocalTrack> list = db.loadTrackRows().values();
        std::sort(list.begin(), list.end(), [](const LocalTrack& a, const LocalTrack& b) { return a.url < b.url; });
        return list;
    }

    LibrarySnapshot servedSnapshot() const
    {
        LibraryDatabase db(databasePath(), AppPaths::appDataPath(QStringLiteral("MetadataBackups")));
        return db.loadLibrarySnapshot();
    }

    // Takes the list by value because it sorts it. With both sides sorted and turned into text, a
    // comparison ignores the order of the tracks and a mismatch prints readably.
    static QStringList byPath(QList<LocalTrack> tracks)
    {
        std::sort(tracks.begin(), tracks.end(), [](const LocalTrack& a, const LocalTrack& b) { return a.url < b.url; });
        return described(tracks);
    }

    // A path that is not found gives a default track instead of a failure, so a lost row shows up
    // as a mismatch with its earlier title.
    static LocalTrack find(const QList<LocalTrack>& tracks, const QString& url)
    {
        const auto it = std::find_if(tracks.cbegin(), tracks.cend(), [&](const LocalTrack& t) { return t.url == url; });
        return it == tracks.cend() ? LocalTrack{} : *it;
    }

    // The window shows the stored rows with the edits laid over them, and a phone's /library
    // reads the same.
    void expectWindowIsWhatWasSaved(const char* when) const
    {
        SCOPED_TRACE(when);
        const QList<LocalTrack> served = servedSnapshot().tracks;
        EXPECT_EQ(byPath(model->tracks()), byPath(organizeWithoutLookups(served)));
    }
};

TEST_P(LibraryRecordTest, EditsStayOutOfTheRowsAndAChangedFileChangesOnlyWhatItChanged)
{
    const RecordCase c = GetParam();
    // Set before a model is made. Ten minutes of debounce keeps the folder watcher from starting a
    // rescan of its own in the middle of another job; the watcher's own case needs a short one.
    rescanDebounceMs = c.job == Job::WatcherRescan ? 300 : 600000;
    QList<LocalTrack> baseline;
    if (c.job == Job::FirstScan) {
        freshStart();
        // The web's state is set before the scan here, so the first scan itself has to cope with
        // it. The other branch sets it after the look-ups have been answered.
        setWeb(c.web);
        makeModel();
        model->startScan(music, false, false);
        ASSERT_NO_FATAL_FAILURE(waitIdle());
        ASSERT_EQ(model->errorMessageText(), QString());
        ASSERT_NO_FATAL_FAILURE(applyEdit(c.edit));
    } else {
        // A library whose look-ups found the web's title and year of "dawn noon".
        freshStart();
        gate->setOpen(true);
        makeModel();
        model->startScan(music, false, false);
        ASSERT_NO_FATAL_FAILURE(waitIdle());
        baseline = rows();
        // These two values come from the web, not from the file's tags. Without them the later
        // checks that the results survive would prove nothing.
        ASSERT_EQ(find(baseline, path(kDawnNoon)).title, "Dawn Noon");
        ASSERT_EQ(find(baseline, path(kDawnNoon)).albumYear, 1999);
        setWeb(c.web);
        // For LookupsAfterEdit the edit is the job itself: runJob applies it, so that it falls
        // after the `before` snapshot.
        if (c.job != Job::LookupsAfterEdit)
            ASSERT_NO_FATAL_FAILURE(applyEdit(c.edit));
        ASSERT_NO_FATAL_FAILURE(changeFile(c.file));
    }
    const LibrarySnapshot before = servedSnapshot();
    ASSERT_NO_FATAL_FAILURE(runJob(c.job, c.edit));
    EXPECT_EQ(model->errorMessageText(), QString());

    const QList<LocalTrack> after = rows();
    for (const LocalTrack& t : after) {
        SCOPED_TRACE(t.url.toStdString());
        EXPECT_NE(t.title, "My Title");
        EXPECT_NE(t.albumYear, 2011);
        EXPECT_NE(t.artist, "Alder Trio");
    }
    expectWindowIsWhatWasSaved("after the job");

    if (!baseline.isEmpty() && c.job != Job::Restore) {
        // The web's results stay unless the file changed that field (a restore brings back the
        // rows of a backup, taken before the look-ups may be).
        const LocalTrack was = find(baseline, path(kDawnNoon));
        const LocalTrack now = find(after, path(kDawnNoon));
        // A retagged file gives "Sunrise" after a rescan, but "Dawn Noon" after a polish, which
        // does not read the file. A rewrite with the same tags keeps "Dawn Noon" in either case.
        const bool retitled = c.file == FileChange::Retagged && readsFiles(c.job);
        EXPECT_EQ(now.title, retitled ? QStringLiteral("Sunrise") : was.title);
        EXPECT_EQ(now.albumYear, was.albumYear) << "the file never carried the web's year";
        for (const QString& other : {QStringLiteral("Alder - Dawn/02 Dusk.mp3"), QStringLiteral("Birch - Rooms/01 Hall.mp3")}) {
            EXPECT_EQ(find(after, path(other)).title, find(baseline, path(other)).title);
            EXPECT_EQ(find(after, path(other)).albumYear, find(baseline, path(other)).albumYear);
        }
    }

    // The version phones poll moves only when what they see changed, and only a scan records one.
    const LibrarySnapshot served = servedSnapshot();
    if (c.job == Job::Polish || c.job == Job::RefreshOtherArtist || c.job == Job::LookupsAfterEdit)
        EXPECT_EQ(served.lastScanCompletedAt, before.lastScanCompletedAt);
    // The check below works in both directions: the stamp must move when the tracks or the folder
    // differ, and must stay when neither does.
    const bool phonesSeeAChange = served.tracks != before.tracks || served.selectedFolder != before.selectedFolder;
    EXPECT_EQ(served.contentChangedAt != before.contentChangedAt, phonesSeeAChange)
        << "before " << before.contentChangedAt.value_or(QDateTime()).toString().toStdString() << ", after "
        << served.contentChangedAt.value_or(QDateTime()).toString().toStdString();

    // Clearing the edit brings back the value beneath it.
    ASSERT_NO_FATAL_FAILURE(clearEdit(c.edit));
    // The rows are read again after the clearing, so the window is compared with the store as it
    // is now, in the three fields the edits can change.
    const QList<LocalTrack> beneath = rows();
    for (const LocalTrack& t : model->tracks()) {
        SCOPED_TRACE(t.url.toStdString());
        const LocalTrack row = find(beneath, t.url);
        EXPECT_EQ(t.title, row.title);
        EXPECT_EQ(t.artist, row.artist);
        EXPECT_EQ(t.albumYear, row.albumYear);
    }
    expectWindowIsWhatWasSaved("after the edit was cleared");
}

// pairwiseCases runs while the tests are being registered, before any fixture exists, so it must
// not depend on one. Its fixed result keeps the test names the same from run to run, which
// selecting a single case by name relies on.
INSTANTIATE_TEST_SUITE_P(EveryJobEditFileAndWeb, LibraryRecordTest, ::testing::ValuesIn(pairwiseCases()),
                         [](const ::testing::TestParamInfo<RecordCase>& info) { return caseName(info.param); });

} // namespace
