#include "FileOpenWatch.h"
#include "PipelineTestPrinting.h"
#include "TestPictures.h"
#include "TestSupport.h"
#include "fakeweb/FakeWebServer.h"
#include "fakeweb/HeldAnswers.h"
#include "library/pipeline/AlbumOverrideArtwork.h"
#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/pipeline/LookupSteps.h"
#include "library/pipeline/RecentDiscovery.h"
#include "library/scan/LibraryScanner.h"
#include "library/store/LibraryDatabase.h"
#include "library/scan/TagProbe.h"
#include "library/store/LocalLibraryStore.h"
#include "library/store/NameKeys.h"
#include "metadata/AlbumArtCacheService.h"
#include "metadata/MusicBrainzMetadataService.h"
#include "metadata/RequestPacer.h"
#include "platform/AppPaths.h"
#include "platform/ServiceEndpoints.h"
#include "platform/UserDefaults.h"

#include <QCoroTask>
#include <algorithm>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QTest>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace vireo;

namespace {

// Music made once per run and copied into each test's folder; false when any of it could not be made.
bool samplesMade = false;

QString sampleFolder()
{
    static const QString folder = [] {
        const QString dir = test::makeTempDir(QStringLiteral("samples"));
        const QString cover = dir + QStringLiteral("/cover.png");
        bool made = test::runFfmpeg({"-f", "lavfi", "-i", "color=c=blue:s=16x16", "-frames:v", "1", cover});
        const QStringList withCover{"-i", cover, "-map", "0", "-map", "1", "-c:v", "copy", "-c:a", "libmp3lame",
                                    "-id3v2_version", "3", "-metadata:s:v", "comment=Cover (front)"};
        struct Song {
            const char* file;
            const char* title;
            const char* artist;
            const char* album;
            const char* track;
        } songs[] = {
            {"Band - Record/01 First.mp3", "First", "Band", "Record", "1"},
            {"Band - Record/02 Second.mp3", "Second", "Band", "Record", "2"},
            {"Other - Set/01 Third.mp3", "Third", "Other", "Set", "1"},
            {"Other - Set/02 Fourth.mp3", "Fourth", "Other", "Set", "2"},
            {"extra/Fifth.mp3", "Fifth", "Third Band", "Later", "1"},
            {"extra/Sixth.mp3", "Sixth", "Third Band", "Later", "2"},
            {"extra/Seventh.mp3", "Seventh", "Third Band", "Later", "3"},
        };
        for (const Song& s : songs) {
            QStringList args = withCover;
            args << "-metadata" << QStringLiteral("title=%1").arg(s.title) << "-metadata"
                 << QStringLiteral("artist=%1").arg(s.artist) << "-metadata" << QStringLiteral("album=%1").arg(s.album)
                 << "-metadata" << QStringLiteral("track=%1").arg(s.track) << "-metadata" << "date=2001";
            made = test::makeTone(dir + QLatin1Char('/') + QString::fromUtf8(s.file), args, 0.2) && made;
        }
        samplesMade = made;
        return dir;
    }();
    return folder;
}

void copyInto(const QString& relative, const QString& target)
{
    const QString to = target + QLatin1Char('/') + QFileInfo(relative).fileName();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(to).absolutePath())) << to.toStdString();
    ASSERT_TRUE(QFile::copy(sampleFolder() + QLatin1Char('/') + relative, to)) << to.toStdString();
}

void copyTree(const QString& relativeDir, const QString& target)
{
    const QDir dir(sampleFolder() + QLatin1Char('/') + relativeDir);
    ASSERT_TRUE(QDir().mkpath(target + QLatin1Char('/') + relativeDir));
    const QStringList names = dir.entryList(QDir::Files);
    ASSERT_FALSE(names.isEmpty()) << relativeDir.toStdString();
    for (const QString& name : names) {
        const QString to = target + QLatin1Char('/') + relativeDir + QLatin1Char('/') + name;
        ASSERT_TRUE(QFile::copy(dir.filePath(name), to)) << to.toStdString();
    }
}

class ChooserStub : public FolderChooser {
public:
    std::optional<QString> answer;
    Request lastRequest;
    void chooseFolder(const Request& request, Completion done) override
    {
        lastRequest = request;
        done(answer);
    }
};

class PipelineModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sampleFolder();
        ASSERT_TRUE(samplesMade) << "the sample music could not be made";
        dataHome = test::freshDataHome();
        ASSERT_TRUE(server.start());
        server.setHandler([](const test::RecordedRequest& r) -> std::optional<test::FakeResponse> {
            if (r.path == "/search")
                return test::FakeResponse::json(R"({"resultCount":0,"results":[]})");
            if (r.path == "/ws/2/release")
                return test::FakeResponse::json(R"({"releases":[]})");
            if (r.path == "/ws/2/recording")
                return test::FakeResponse::json(R"({"recordings":[]})");
            return test::FakeResponse::statusOnly(404);
        });
        server.pointWebServicesHere();
        musicBrainzPacer().setSpacing(std::chrono::milliseconds(0)); // no test here times the lookups
        music = test::makeTempDir(QStringLiteral("music"));
        ASSERT_NO_FATAL_FAILURE(copyTree(QStringLiteral("Band - Record"), music));
        ASSERT_NO_FATAL_FAILURE(copyTree(QStringLiteral("Other - Set"), music));
    }

    void TearDown() override
    {
        if (model) {
            (void)QTest::qWaitFor([&] { return !model->isScanning(); }, 30000);
            model.reset();
        }
        ServiceEndpoints::reset();
    }

    void makeModel(int debounceMs = 1500)
    {
        LibraryScannerViewModel::Options options;
        options.session = &session;
        options.metadataService = MusicBrainzMetadataService(&session, std::make_shared<AlbumArtCacheService>(&session), {})
                                      .withFingerprinterProgram(QStringLiteral("/nonexistent/fpcalc"));
        options.folderRescanDebounceMs = debounceMs;
        options.probeHelper = probeHelper;
        options.firstScanShowsAfterMs = firstScanShowsAfterMs;
        model = std::make_unique<LibraryScannerViewModel>(options);
        model->setFolderChooser(&chooser);
        QObject::connect(model.get(), &LibraryScannerViewModel::scanProgressMessageChanged, model.get(),
                         [this] { messages.append(model->scanProgressMessage()); });
        ASSERT_TRUE(QTest::qWaitFor([&] { return !model->isLoadingLibrary(); }, 10000));
    }

    void scan(const QString& folder, bool force = false)
    {
        model->startScan(folder, false, force);
        waitIdle();
    }

    // The scan and the web look-ups that follow it have ended.
    void waitIdle()
    {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !model->isScanning() && !model->isLookingUp(); }, 60000));
    }

    QString backupDir() const { return AppPaths::appDataPath(QStringLiteral("MetadataBackups")); }

    QStringList backupReasons() const
    {
        QStringList reasons;
        QDir dir(backupDir());
        QStringList names = dir.entryList({QStringLiteral("metadata-backup-*.json")}, QDir::Files);
        // In the order they were written: by the time stamp after "auto-" or "manual-".
        auto stamp = [](const QString& name) { return name.section(QLatin1Char('-'), 3); };
        std::sort(names.begin(), names.end(), [&](const QString& a, const QString& b) { return stamp(a) < stamp(b); });
        for (const QString& name : names) {
            QFile f(dir.filePath(name));
            f.open(QIODevice::ReadOnly);
            reasons << QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("reason")).toString();
        }
        return reasons;
    }

    // The model's own database, opened beside it: a write of the model's (its look-ups save in the
    // background) is waited for, as the model waits for others.
    static SQLite::Database libraryDatabase(int flags = SQLite::OPEN_READONLY)
    {
        SQLite::Database db(AppPaths::appDataPath(QStringLiteral("Library.sqlite")).toStdString(), flags);
        db.setBusyTimeout(30000);
        return db;
    }

    QStringList savedPaths() const
    {
        SQLite::Database db = libraryDatabase();
        SQLite::Statement q(db, "SELECT path FROM tracks ORDER BY path");
        QStringList paths;
        while (q.executeStep())
            paths << QString::fromStdString(q.getColumn(0).getString());
        return paths;
    }

    // Ends the processes a stand-in helper left holding reads (their ids, one a line, in `list`).
    static void endHeldReads(const QString& list)
    {
        QFile pids(list);
        if (!pids.open(QIODevice::ReadOnly))
            return;
        for (const QByteArray& pid : pids.readAll().trimmed().split('\n'))
            ::kill(pid_t(pid.toInt()), SIGKILL);
    }

    QStringList pendingTagReads() const
    {
        SQLite::Database db = libraryDatabase();
        SQLite::Statement q(db, "SELECT path FROM pending_tag_reads ORDER BY rowid");
        QStringList paths;
        while (q.executeStep())
            paths << QString::fromStdString(q.getColumn(0).getString());
        return paths;
    }

    void execSql(const char* sql) const
    {
        libraryDatabase(SQLite::OPEN_READWRITE).exec(sql);
    }

    QStringList titles() const
    {
        QStringList out;
        for (const LocalTrack& t : model->tracks())
            out << t.title;
        return out;
    }

    QString dataHome;
    QString music;
    QString probeHelper; // the scans' tag probe helper; empty: the one beside the test
    int firstScanShowsAfterMs = 400;
    test::FakeWebServer server;
    QNetworkAccessManager session;
    ChooserStub chooser;
    std::unique_ptr<LibraryScannerViewModel> model;
    QStringList messages;
};

} // namespace

TEST_F(PipelineModelTest, FirstScanSavesBehindABackupAndAnUnchangedRescanSkipsTheWalk)
{
    makeModel();
    EXPECT_TRUE(model->requiresLibrarySelection());
    EXPECT_EQ(model->librarySelectionPrompt(), "Choose a folder to scan your local music library.");

    // Each write of the recent albums rebuilds the Discover shelves: the look-ups that name the
    // albums as the local steps did write nothing again.
    int discoveryWrites = 0;
    QObject::connect(&UserDefaults::instance(), &UserDefaults::changed, model.get(), [&](const QString& key) {
        discoveryWrites += key == QLatin1String(kRecentDiscoveryAlbumIDsKey);
    });
    chooser.answer = music;
    model->chooseLibraryFolder();
    EXPECT_EQ(chooser.lastRequest.prompt, "Scan Folder");
    EXPECT_FALSE(chooser.lastRequest.canChooseFiles);
    EXPECT_TRUE(model->isScanning());
    waitIdle();

    EXPECT_EQ(model->errorMessageText(), QString());
    EXPECT_EQ(model->shownScanID(), 1);
    EXPECT_EQ(model->selectedFolderPath(), music);
    EXPECT_FALSE(model->requiresLibrarySelection());
    EXPECT_EQ(titles(), QStringList({"First", "Second", "Third", "Fourth"}));
    for (const LocalTrack& t : model->tracks())
        EXPECT_TRUE(t.albumArtURL && t.albumArtURL->startsWith("cache:embedded-")) << t.url;
    EXPECT_EQ(backupReasons(), QStringList{"incremental-rescan"});
    EXPECT_EQ(savedPaths().size(), 4);
    EXPECT_TRUE(messages.contains("Merging saved edits"));
    EXPECT_TRUE(model->lastScanCompletedAt().has_value());
    const QStringList recent = readRecentDiscoveryAlbumIDs(UserDefaults::instance());
    EXPECT_EQ(recent, QStringList({"band|record", "other|set"}));
    EXPECT_EQ(discoveryWrites, 1);

    messages.clear();
    scan(music);
    EXPECT_EQ(model->shownScanID(), 2);
    EXPECT_TRUE(messages.contains("Loading saved library"));
    EXPECT_FALSE(messages.contains("Merging saved edits"));
    EXPECT_EQ(backupReasons().size(), 1); // no gaps: nothing saved
    EXPECT_EQ(model->tracks().size(), 4);
}

TEST_F(PipelineModelTest, ABurstOfCopiesGivesOneForcedRescanAfterTheQuietTime)
{
    makeModel();
    scan(music);
    ASSERT_EQ(model->shownScanID(), 1);

    QList<qint64> scanStarts;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(model.get(), &LibraryScannerViewModel::isScanningChanged, model.get(), [&] {
        if (model->isScanning())
            scanStarts.append(clock.elapsed());
    });
    copyInto("extra/Fifth.mp3", music);
    QTest::qWait(300);
    copyInto("extra/Sixth.mp3", music);
    QTest::qWait(300);
    copyInto("extra/Seventh.mp3", music);
    const qint64 lastCopy = clock.elapsed();

    ASSERT_TRUE(QTest::qWaitFor([&] { return !scanStarts.isEmpty(); }, 5000));
    waitIdle();
    QTest::qWait(2000); // no second scan follows
    ASSERT_EQ(scanStarts.size(), 1);
    EXPECT_GE(scanStarts.first() - lastCopy, 1400);
    EXPECT_LE(scanStarts.first() - lastCopy, 3000);
    EXPECT_EQ(model->shownScanID(), 2);
    EXPECT_EQ(model->tracks().size(), 7);
    EXPECT_EQ(backupReasons(), QStringList({"incremental-rescan", "incremental-rescan"}));
}

namespace {
// The "File watcher detected changes" lines of the library log while it lives.
class FolderChangeLog : public test::LogLines {
public:
    FolderChangeLog() : LogLines(startingWith("vireo-app.library", QStringLiteral("File watcher detected changes"))) {}
};
} // namespace

// A file renamed back and forth 5,000 times (10,000 renames, each two events) is a burst: a line
// or so with its count, not a line per event.
TEST_F(PipelineModelTest, ARenameStormIsLoggedAsALineOrTwoWithItsCount)
{
    makeModel(1000);
    const QString name = music + QStringLiteral("/notes.txt");
    test::writeFile(name, "x");
    scan(music);
    const qint64 scansBefore = model->shownScanID();

    FolderChangeLog log;
    const QString other = music + QStringLiteral("/notes-renamed.txt");
    for (int i = 0; i < 5000; ++i) {
        ASSERT_TRUE(QFile::rename(name, other));
        ASSERT_TRUE(QFile::rename(other, name));
        if (i % 100 == 99)
            QCoreApplication::processEvents();   // the events are read as they come, as in the app
    }
    // The burst ends in one rescan, and its line is written by then.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->shownScanID() > scansBefore; }, 30000));
    waitIdle();
    const QStringList lines = log.lines();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_LE(lines.size(), 3) << lines.join('\n').toStdString();
    const QRegularExpression form(QStringLiteral("^File watcher detected changes \\((\\d+) events?\\)$"));
    qint64 events = 0;
    for (const QString& line : lines) {
        const QRegularExpressionMatch match = form.match(line);
        ASSERT_TRUE(match.hasMatch()) << line.toStdString();
        events += match.captured(1).toLongLong();
    }
    EXPECT_LE(events, 20000);
    EXPECT_GE(events, 10000);
}

TEST_F(PipelineModelTest, ManualEditsLeaveTwoBackupsAndARestoreUndoesThem)
{
    makeModel();
    scan(music);
    const LocalTrack first = model->tracks().first();
    ASSERT_EQ(first.title, "First");

    // Rejected input: a message, and no backup at all.
    const struct {
        const char* number;
        bool accepted;
    } numbers[] = {{"0", false}, {"-3", false}, {"5a", false}, {"1 2", false}, {"+", false}, {"+5", true}};
    for (const auto& c : numbers) {
        const int before = backupReasons().size();
        QCoro::waitFor(model->saveTrackOverride(first, std::nullopt, std::nullopt, std::nullopt, QString::fromLatin1(c.number)));
        if (c.accepted) {
            EXPECT_EQ(backupReasons().size(), before + 2) << c.number;
        } else {
            EXPECT_EQ(model->errorMessageText(), "Track number must be a positive number.") << c.number;
            EXPECT_EQ(backupReasons().size(), before) << c.number;
        }
    }
    QCoro::waitFor(model->saveArtistNameOverride(QStringLiteral("   "), QStringLiteral("band"), {}));
    EXPECT_EQ(model->errorMessageText(), "Artist name cannot be empty.");

    const QStringList reasonsBefore = backupReasons();
    QCoro::waitFor(model->saveTrackOverride(first, std::nullopt, std::nullopt, QStringLiteral("Renamed"), QStringLiteral(" 7 ")));
    EXPECT_EQ(backupReasons().mid(reasonsBefore.size()), QStringList({"track-override", "track-override-saved"}));
    EXPECT_TRUE(titles().contains("Renamed"));

    // The newest backup holds the edit itself; the restore brings back the state before it.
    QCoro::waitFor(model->restoreLatestMetadataBackup());
    EXPECT_FALSE(titles().contains("Renamed")) << titles().join(",");
    EXPECT_EQ(backupReasons().last(), "pre-restore-safety");
    QCoro::waitFor(model->restoreLatestMetadataBackup()); // and a second restore undoes the first
    EXPECT_TRUE(titles().contains("Renamed"));
}

TEST_F(PipelineModelTest, AnAlbumEditWritesItsRowsTogetherOrNotAtAll)
{
    makeModel();
    scan(music);
    QStringList paths;
    for (const LocalTrack& t : model->tracks()) {
        if (t.album == "Record")
            paths << t.url;
    }
    ASSERT_EQ(paths.size(), 2);
    LibraryScannerViewModel::AlbumOverrideEdit edit;
    edit.artist = "Band";
    edit.album = "Record";
    edit.artistKey = "band";
    edit.albumKey = "record";
    edit.trackPaths = paths;
    edit.albumName = "Renamed Record";
    edit.releaseYear = "1999";

    // The per-track write fails (as on a full disk): the album row must not stay behind.
    execSql("CREATE TRIGGER fail_track_overrides BEFORE INSERT ON track_overrides "
            "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    QCoro::waitFor(model->saveAlbumOverride(edit));
    EXPECT_TRUE(model->errorMessageText().contains("disk is full")) << model->errorMessageText();
    {
        SQLite::Database db(AppPaths::appDataPath(QStringLiteral("Library.sqlite")).toStdString());
        EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM album_overrides").getInt(), 0);
    }
    execSql("DROP TRIGGER fail_track_overrides");

    edit.releaseYear = "2101";
    QCoro::waitFor(model->saveAlbumOverride(edit));
    EXPECT_EQ(model->errorMessageText(), "Release year must be a valid year.");

    edit.releaseYear = "1999";
    QCoro::waitFor(model->saveAlbumOverride(edit));
    EXPECT_EQ(model->errorMessageText(), "Release year must be a valid year."); // not cleared by success
    int renamed = 0;
    for (const LocalTrack& t : model->tracks())
        renamed += t.album == "Renamed Record" ? 1 : 0;
    EXPECT_EQ(renamed, 2);
    SQLite::Database db(AppPaths::appDataPath(QStringLiteral("Library.sqlite")).toStdString());
    EXPECT_EQ(db.execAndGet("SELECT album_year_override FROM album_overrides WHERE artist_key = 'band' AND album_key = 'record'")
                  .getInt(),
              1999);
}

TEST_F(PipelineModelTest, CancelBringsBackTheSavedLibrary)
{
    makeModel(600000);
    scan(music);
    const QStringList before = savedPaths();
    const int backupsBefore = backupReasons().size();
    copyTree(QStringLiteral("extra"), music);

    bool cancelled = false;
    QObject::connect(model.get(), &LibraryScannerViewModel::scanProgressMessageChanged, model.get(), [&] {
        // Before the scan's save: the web look-ups after it are stopped by their own test.
        if (!cancelled && model->scanProgressMessage() == "Reading local metadata") {
            cancelled = true;
            QTimer::singleShot(0, model.get(), [&] { model->cancelScan(); });
        }
    });
    model->startScan(music, false, true);
    waitIdle();
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(savedPaths(), before);
    EXPECT_EQ(backupReasons().size(), backupsBefore);
    EXPECT_EQ(model->tracks().size(), 4);
    EXPECT_EQ(model->errorMessageText(), QString());
    EXPECT_EQ(model->scanProgressMessage(), "Collecting metadata for your music");
    EXPECT_EQ(model->metadataProgressCurrent(), 0);
    EXPECT_EQ(model->metadataProgressTotal(), 0);
    EXPECT_EQ(model->shownScanID(), 1);

    // Nothing running: cancel changes nothing.
    model->cancelScan();
    EXPECT_EQ(model->scanProgressMessage(), "Collecting metadata for your music");
}

TEST_F(PipelineModelTest, AScanStartedWhileOneRunsLeavesOnlyTheSecondFoldersLibrary)
{
    makeModel(600000);
    const QString second = test::makeTempDir(QStringLiteral("second"));
    copyTree(QStringLiteral("extra"), second);

    bool switching = false;
    bool switched = false;
    QObject::connect(model.get(), &LibraryScannerViewModel::scanProgressMessageChanged, model.get(), [&] {
        if (!switching && model->scanProgressMessage() == "Reading local metadata") {
            switching = true;
            QTimer::singleShot(0, model.get(), [&] {
                switched = true;
                model->startScan(second, false, false);
                // Another whole-library job is refused while the scan runs.
                model->refreshArtistMetadata({second + "/extra/Fifth.mp3"});
            });
        }
    });
    model->startScan(music, false, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return switched; }, 30000));
    EXPECT_EQ(model->errorMessageText(), QString::fromLatin1(LibraryScannerViewModel::kJobBusyMessage));
    waitIdle();
    EXPECT_EQ(model->selectedFolderPath(), second);
    EXPECT_EQ(model->shownScanID(), 1);
    ASSERT_EQ(model->tracks().size(), 3);
    for (const LocalTrack& t : model->tracks())
        EXPECT_TRUE(t.url.startsWith(second)) << t.url;
    for (const QString& path : savedPaths())
        EXPECT_TRUE(path.startsWith(second)) << path;
    EXPECT_EQ(backupReasons(), QStringList{"incremental-rescan"});
}

TEST_F(PipelineModelTest, FailuresWhileScanningOrSavingKeepTheSavedLibrary)
{
    makeModel(600000);
    // An unreadable file is no reason to fail: it comes in under its file name.
    test::writeFile(music + "/Broken Song.mp3", "this is not audio");
    scan(music);
    EXPECT_EQ(model->errorMessageText(), QString());
    EXPECT_TRUE(titles().contains("Broken Song")) << titles().join(",");
    const QStringList before = savedPaths();
    ASSERT_EQ(before.size(), 5);

    // A write that fails (as on a full disk) is undone and reported.
    execSql("CREATE TRIGGER fail_tracks BEFORE INSERT ON tracks BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    copyTree(QStringLiteral("extra"), music);
    scan(music, true);
    EXPECT_TRUE(model->errorMessageText().contains("disk is full")) << model->errorMessageText();
    EXPECT_EQ(savedPaths(), before);
    EXPECT_EQ(model->tracks().size(), 5);
    execSql("DROP TRIGGER fail_tracks");

    // A backup that cannot be written stops the save before anything is written.
    const QString backups = backupDir();
    ASSERT_TRUE(QDir(backups).removeRecursively());
    test::writeFile(backups, "in the way");
    scan(music, true);
    EXPECT_FALSE(model->errorMessageText().isEmpty());
    EXPECT_EQ(savedPaths(), before);
    QFile::remove(backups);
    QDir().mkpath(backups);

    // The folder vanishes while it is walked.
    QObject::connect(model.get(), &LibraryScannerViewModel::scanProgressMessageChanged, model.get(), [&] {
        if (model->scanProgressMessage() == "Reading local metadata")
            QDir(music).removeRecursively();
    });
    scan(music, true);
    EXPECT_FALSE(model->errorMessageText().isEmpty());
    EXPECT_EQ(savedPaths(), before);
    EXPECT_EQ(model->tracks().size(), 5);
}

TEST_F(PipelineModelTest, LaunchShowsTheSavedLibraryOrAsksAgainWhenTheFolderIsGone)
{
    makeModel();
    scan(music);
    model.reset();

    makeModel();
    EXPECT_EQ(model->tracks().size(), 4);
    EXPECT_EQ(model->selectedFolderPath(), music);
    EXPECT_EQ(model->shownScanID(), 0);
    EXPECT_FALSE(model->requiresLibrarySelection());
    EXPECT_GE(model->watchedFolderDescriptor(), 0);
    model.reset();

    QDir(music).removeRecursively();
    makeModel();
    EXPECT_TRUE(model->tracks().isEmpty());
    EXPECT_TRUE(model->requiresLibrarySelection());
    EXPECT_EQ(model->librarySelectionPrompt(),
              "Your previously selected library folder is missing. Choose a new folder to continue.");
    EXPECT_EQ(model->selectedFolderPath(), QString());
}

namespace {

using test::AnswerGate;
using test::GateOpener;

// Answers held by `gate`: iTunes finds artwork for "Band"'s "Record" only, MusicBrainz answers
// release searches with `releases` (a JSON array) and recording searches with nothing.
test::FakeWebServer::Handler gatedLookups(std::shared_ptr<AnswerGate> gate, const QString& base, const QByteArray& releases)
{
    return [gate, base, releases](const test::RecordedRequest& r) -> std::optional<test::FakeResponse> {
        if (r.path.startsWith("/img/"))
            return test::FakeResponse::bytes(test::pngAnswerBytes(), "image/png");
        gate->wait();
        if (r.path == "/search" && r.queryValue("term").contains("Band")) {
            const QByteArray body = R"({"resultCount":1,"results":[{"artistName":"Band","collectionName":"Record",)"
                                    R"("artworkUrl100":")" + base.toUtf8() + R"(/img/100x100bb.jpg"}]})";
            return test::FakeResponse::json(body);
        }
        if (r.path == "/search")
            return test::FakeResponse::json(R"({"resultCount":0,"results":[]})");
        if (r.path == "/ws/2/release")
            return test::FakeResponse::json(R"({"releases":)" + releases + "}");
        return test::FakeResponse::json(R"({"recordings":[]})");
    };
}

} // namespace

TEST_F(PipelineModelTest, LaunchShowsTheSavedTracksBeforeTheLookupsAnswerAndTheirFindingsAfter)
{
    makeModel();
    scan(music);
    model.reset();
    execSql("UPDATE tracks SET album_year = NULL WHERE album = 'Set'");

    auto gate = std::make_shared<AnswerGate>();
    GateOpener opener{gate};
    const QString base = server.baseUrl();
    server.setHandler(gatedLookups(gate, base,
                                   R"([{"id":"r1","title":"Set","status":"Official","date":"1987-03-01",)"
                                   R"("artist-credit":[{"name":"Other","artist":{"id":"x"}}]}])"));

    // The load ends while every look-up is still unanswered: the saved tracks are shown and the
    // folder watched.
    makeModel();
    ASSERT_EQ(model->tracks().size(), 4);
    EXPECT_EQ(titles(), (QStringList{"First", "Second", "Third", "Fourth"}));
    EXPECT_EQ(model->selectedFolderPath(), music);
    EXPECT_GE(model->watchedFolderDescriptor(), 0);
    EXPECT_FALSE(model->isScanning());
    for (const LocalTrack& t : model->tracks()) {
        EXPECT_FALSE(t.albumArtURL && t.albumArtURL->startsWith("cache:art-itunes-")) << t.url;
        if (t.album == "Set")
            EXPECT_EQ(t.albumYear, std::nullopt) << t.url;
    }

    // Once answered, the looked-up year and artwork are published, in library order.
    gate->open();
    auto lookedUp = [&] {
        for (const LocalTrack& t : model->tracks()) {
            if (t.album == "Record" && !(t.albumArtURL && t.albumArtURL->startsWith("cache:art-itunes-")))
                return false;
            if (t.album == "Set" && t.albumYear != 1987)
                return false;
        }
        return true;
    };
    ASSERT_TRUE(QTest::qWaitFor(lookedUp, 20000));
    EXPECT_EQ(titles(), (QStringList{"First", "Second", "Third", "Fourth"}));
    for (const LocalTrack& t : model->tracks()) {
        if (t.album == "Record")
            EXPECT_EQ(t.albumYear, 2001) << t.url;
    }
    // Nothing is left behind that looks like a running job, and what was shown was saved first.
    EXPECT_FALSE(model->isScanning());
    EXPECT_EQ(model->scanProgressMessage(), "Collecting metadata for your music");
    EXPECT_EQ(model->metadataProgressCurrent(), 0);
    EXPECT_EQ(model->metadataProgressTotal(), 0);
    EXPECT_EQ(model->shownScanID(), 0);
    SQLite::Database db(AppPaths::appDataPath(QStringLiteral("Library.sqlite")).toStdString(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM tracks WHERE album = 'Set' AND album_year = 1987").getInt(), 2);
}

TEST_F(PipelineModelTest, AnEditShowsBeforeTheLookupsAnswerAndKeepsAfterThem)
{
    makeModel();
    scan(music);
    model.reset();

    auto gate = std::make_shared<AnswerGate>();
    GateOpener opener{gate};
    server.setHandler(gatedLookups(gate, server.baseUrl(), "[]"));
    makeModel();
    ASSERT_EQ(model->tracks().size(), 4);

    // Every look-up waits, yet the edit is shown as soon as it is saved.
    const LocalTrack first = model->tracks().first();
    QCoro::waitFor(model->saveTrackOverride(first, std::nullopt, std::nullopt, QStringLiteral("Renamed"), QString()));
    EXPECT_EQ(titles().first(), "Renamed");
    for (const LocalTrack& t : model->tracks())
        EXPECT_FALSE(t.albumArtURL && t.albumArtURL->startsWith("cache:art-itunes-")) << t.url;

    // The look-ups' findings follow, and the edit stays.
    gate->open();
    auto lookedUp = [&] {
        for (const LocalTrack& t : model->tracks()) {
            if (t.album == "Record" && !(t.albumArtURL && t.albumArtURL->startsWith("cache:art-itunes-")))
                return false;
        }
        return true;
    };
    ASSERT_TRUE(QTest::qWaitFor(lookedUp, 20000));
    EXPECT_EQ(titles().first(), "Renamed");
    EXPECT_EQ(model->errorMessage(), std::nullopt);
}

TEST_F(PipelineModelTest, AScanStartedWhileTheLaunchLookupsWaitIsNotOverwrittenByThem)
{
    makeModel();
    scan(music);
    model.reset();

    // The launch look-ups find artwork, so their result differs from what the load showed.
    auto gate = std::make_shared<AnswerGate>();
    GateOpener opener{gate};
    const QString base = server.baseUrl();
    server.setHandler(gatedLookups(gate, base, "[]"));
    makeModel(600000);
    ASSERT_EQ(model->tracks().size(), 4);
    // The launch load's look-ups are waiting for their answers.
    ASSERT_TRUE(server.waitForRequests(1, 10000));

    ASSERT_NO_FATAL_FAILURE(copyTree(QStringLiteral("extra"), music));
    QList<qsizetype> published;
    QObject::connect(model.get(), &LibraryScannerViewModel::tracksChanged, model.get(),
                     [&] { published.append(model->tracks().size()); });
    model->startScan(music, false, true);
    gate->open();
    waitIdle();
    EXPECT_TRUE(model->errorMessageText().isEmpty()) << model->errorMessageText().toStdString();
    // Let whatever the launch load still had going come to its end.
    QTest::qWait(500);
    // The scan shows its library, then its look-ups' findings: never the launch load's four tracks.
    ASSERT_FALSE(published.isEmpty());
    EXPECT_EQ(published.count(7), published.size());
    ASSERT_EQ(model->tracks().size(), 7);
    for (const LocalTrack& t : model->tracks()) {
        if (t.album == "Record")
            EXPECT_TRUE(t.albumArtURL && t.albumArtURL->startsWith("cache:art-itunes-")) << t.url;
    }
    EXPECT_EQ(model->shownScanID(), 1);
}

namespace {

// Arrival times of requests to the fake server, to see how many were in flight at once.
struct ArrivalLog {
    QMutex mutex;
    QElapsedTimer clock;
    QList<qint64> arrivals;
    void add()
    {
        QMutexLocker lock(&mutex);
        arrivals.append(clock.elapsed());
    }
    // With every answer delayed by delayMs, the most requests that waited at the same time.
    int maxInFlight(int delayMs)
    {
        QMutexLocker lock(&mutex);
        int most = 0;
        for (qint64 t : arrivals) {
            int n = 0;
            for (qint64 u : arrivals)
                n += (u <= t && u > t - delayMs) ? 1 : 0;
            most = std::max(most, n);
        }
        return most;
    }
};

LocalTrack albumTrack(int album, int number, std::optional<QString> art = std::nullopt)
{
    LocalTrack t;
    t.url = QStringLiteral("/music/a%1/%2.mp3").arg(album).arg(number);
    t.title = QStringLiteral("Song %1").arg(number);
    t.artist = QStringLiteral("Artist %1").arg(album);
    t.album = QStringLiteral("Album %1").arg(album);
    t.trackNumber = number;
    t.folder = QStringLiteral("a%1").arg(album);
    t.fileExtension = QStringLiteral("MP3");
    t.albumArtURL = art;
    return t;
}

} // namespace

TEST_F(PipelineModelTest, PerAlbumLookupsAreBoundedAndUserArtworkIsKept)
{
    constexpr int kDelayMs = 80;
    auto log = std::make_shared<ArrivalLog>();
    log->clock.start();
    const QString base = server.baseUrl();
    server.setHandler([log, base](const test::RecordedRequest& r) -> std::optional<test::FakeResponse> {
        if (r.path.startsWith("/img/"))
            return test::FakeResponse::bytes(test::pngAnswerBytes(), "image/png");
        log->add();
        if (r.path == "/search" && r.queryValue("term") == "Artist 1 Album 1") {
            const QByteArray body = R"({"resultCount":1,"results":[{"artistName":"Artist 1","collectionName":"Album 1",)"
                                    R"("artworkUrl100":")" + base.toUtf8() + R"(/img/100x100bb.jpg"}]})";
            return test::FakeResponse::json(body).delayed(kDelayMs);
        }
        if (r.path == "/search")
            return test::FakeResponse::json(R"({"resultCount":0,"results":[]})").delayed(kDelayMs);
        if (r.path == "/ws/2/release")
            return test::FakeResponse::json(R"({"releases":[]})").delayed(kDelayMs);
        return test::FakeResponse::json(R"({"recordings":[]})").delayed(kDelayMs);
    });
    makeModel();

    QList<LocalTrack> tracks;
    for (int album = 1; album <= 12; ++album) {
        tracks.append(albumTrack(album, 1));
        tracks.append(albumTrack(album, 2));
    }
    // Album 2 carries a picture the user chose; album 1's own lookup finds artwork.
    tracks[2].albumArtURL = tracks[3].albumArtURL = QStringLiteral("/data/AlbumOverrides/album-override-1.png");

    qint64 done = 0;
    qint64 toDo = 0;
    LookupSteps::Progress progress;
    progress.mayReport = [](const LookupSteps::JobPtr&) { return true; };
    progress.begin = [&](qint64 total) { toDo = total; };
    progress.step = [&] { ++done; };
    LookupSteps steps(model.get(), &model->metadataService(), model->artCache(), {}, progress);
    const QList<LocalTrack> organised = QCoro::waitFor(steps.organizeTracks(nullptr, tracks));
    ASSERT_EQ(organised.size(), tracks.size());
    EXPECT_LE(log->maxInFlight(kDelayMs), 4);
    EXPECT_GE(log->maxInFlight(kDelayMs), 2);
    for (const LocalTrack& t : organised) {
        if (t.album == "Album 1") {
            EXPECT_TRUE(t.albumArtURL && t.albumArtURL->startsWith("cache:art-itunes-")) << t.url;
        } else if (t.album == "Album 2") {
            EXPECT_EQ(t.albumArtURL, QStringLiteral("/data/AlbumOverrides/album-override-1.png"));
        }
    }

    // Track enrichment keeps at most six tracks in flight, and every position comes back in place.
    log->arrivals.clear();
    const QList<LocalTrack> enriched = QCoro::waitFor(steps.enrichTracks(nullptr, tracks, true));
    ASSERT_EQ(enriched.size(), tracks.size());
    for (qsizetype i = 0; i < tracks.size(); ++i)
        EXPECT_EQ(enriched[i].url, tracks[i].url);
    EXPECT_LE(log->maxInFlight(kDelayMs), 6);
    EXPECT_EQ(done, tracks.size());
    EXPECT_EQ(toDo, tracks.size());
}

TEST_F(PipelineModelTest, RefreshAndPolishSaveBehindTheirBackupsOrChangeNothing)
{
    makeModel(600000);
    scan(music);
    QStringList album;
    for (const LocalTrack& t : model->tracks()) {
        if (t.album == "Set")
            album << t.url;
    }
    ASSERT_EQ(album.size(), 2);

    // The job may move past its first text before this returns: the texts it showed are checked
    // in their order once it has ended.
    ASSERT_NE(model->scanProgressMessage(), "Collecting metadata for your music");
    messages.clear();
    model->refreshAlbumMetadata(album);
    EXPECT_TRUE(model->isScanning());
    waitIdle();
    EXPECT_EQ(model->errorMessageText(), QString());
    EXPECT_EQ(backupReasons().last(), "refresh-artwork-album");
    ASSERT_FALSE(messages.isEmpty());
    EXPECT_EQ(messages.first(), "Collecting metadata for your music");
    EXPECT_GT(messages.indexOf("Refreshing metadata for Set"), 0);
    for (const LocalTrack& t : model->tracks())
        EXPECT_TRUE(t.albumArtURL && t.albumArtURL->startsWith("cache:embedded-")); // stored again from the files

    // Cancel stops the refresh that holds the job slot: nothing is saved.
    int before = backupReasons().size();
    model->refreshArtistMetadata(album);
    model->cancelScan();
    waitIdle();
    EXPECT_EQ(backupReasons().size(), before);
    EXPECT_EQ(model->scanProgressMessage(), "Collecting metadata for your music");
    EXPECT_EQ(model->tracks().size(), 4);

    // Paths outside the library select nothing: no backup.
    before = backupReasons().size();
    model->refreshArtistMetadata({QStringLiteral("/elsewhere/x.mp3")});
    waitIdle();
    EXPECT_EQ(backupReasons().size(), before);

    // A library without gaps has nothing to polish.
    model->startFirstRunPolish();
    waitIdle();
    EXPECT_EQ(backupReasons().size(), before);
}

TEST_F(PipelineModelTest, AModelDestroyedMidScanLeavesNoWorkBehindThatTouchesIt)
{
    makeModel(600000);
    bool reading = false;
    QObject::connect(model.get(), &LibraryScannerViewModel::scanProgressMessageChanged, model.get(), [&] {
        if (model->scanProgressMessage() == "Reading local metadata")
            reading = true;
    });
    model->startScan(music, false, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return reading; }, 30000));
    model.reset();
    QTest::qWait(3000); // the scanner thread and the look-ups finish without a model
    EXPECT_TRUE(savedPaths().isEmpty());
}

namespace {

QStringList savedArtwork(const QString& album)
{
    SQLite::Database db(AppPaths::appDataPath(QStringLiteral("Library.sqlite")).toStdString(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT COALESCE(album_art_url, '') FROM tracks WHERE album = ? ORDER BY path");
    q.bind(1, album.toStdString());
    QStringList out;
    while (q.executeStep())
        out << QString::fromStdString(q.getColumn(0).getString());
    return out;
}

bool allStartWith(const QStringList& refs, const char* prefix)
{
    return !refs.isEmpty() && std::all_of(refs.cbegin(), refs.cend(), [&](const QString& r) { return r.startsWith(prefix); });
}

} // namespace

TEST_F(PipelineModelTest, AScanShowsAndSavesItsLibraryBeforeAnyWebAnswerAndEndsAsBefore)
{
    // A file with nothing in its tags, so the new music has something to enrich.
    ASSERT_TRUE(test::makeTone(music + "/Loose/Untitled.mp3", {}, 0.2));
    auto gate = std::make_shared<AnswerGate>();
    GateOpener opener{gate};
    server.setHandler(gatedLookups(gate, server.baseUrl(), "[]"));
    makeModel(600000);

    // Every web answer is held: the scan still ends with its library shown and saved.
    model->startScan(music, false, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->isScanning(); }, 60000));
    EXPECT_EQ(model->errorMessageText(), QString());
    EXPECT_TRUE(model->isLookingUp());
    EXPECT_EQ(model->shownScanID(), 1);
    QStringList shownTitles = titles();
    shownTitles.sort();
    EXPECT_EQ(shownTitles, (QStringList{"First", "Fourth", "Second", "Third", "Untitled"}));
    EXPECT_EQ(savedPaths().size(), 5);
    EXPECT_EQ(backupReasons(), QStringList{"incremental-rescan"});
    EXPECT_TRUE(allStartWith(savedArtwork("Record"), "cache:embedded-")) << savedArtwork("Record").join(",").toStdString();
    for (const LocalTrack& t : model->tracks()) {
        if (t.album == "Record") {
            EXPECT_TRUE(t.albumArtURL && t.albumArtURL->startsWith("cache:embedded-")) << t.url;
        }
    }

    // The answers come: the look-ups save behind a backup of their own and publish.
    gate->open();
    waitIdle();
    EXPECT_EQ(model->errorMessageText(), QString());
    EXPECT_EQ(backupReasons(), (QStringList{"incremental-rescan", "auto-enrichment"}));
    EXPECT_TRUE(allStartWith(savedArtwork("Record"), "cache:art-itunes-")) << savedArtwork("Record").join(",").toStdString();
    const QList<LocalTrack> shown = model->tracks();
    const QStringList recent = readRecentDiscoveryAlbumIDs(UserDefaults::instance());

    // The same steps in one go, on the same answers: enrich the new tracks, organise, and
    // organise again what was saved.
    const QList<LocalTrack> scanned = LibraryScanner::scanBlocking(music, {});
    LookupSteps steps(model.get(), &model->metadataService(), model->artCache(), {}, {});
    const QList<LocalTrack> enriched = QCoro::waitFor(steps.enrichTracks(nullptr, scanned, false));
    const QList<LocalTrack> organised = QCoro::waitFor(steps.organizeTracks(nullptr, enriched));
    const QList<LocalTrack> expected = QCoro::waitFor(steps.organizeTracks(nullptr, organised));
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(recent, discoveryAlbumIDs(enriched));
}

// A first scan reads each file once: tags and embedded artwork in one read of our helper, and the
// look-ups after the shown library read no file again (not even those without artwork).
TEST_F(PipelineModelTest, AFirstScanOpensEachFileOnceLookUpsIncluded)
{
    ASSERT_FALSE(locateTagProbeHelper().isEmpty()) << "the tag probe helper is not beside the test";
    ASSERT_TRUE(test::makeTone(music + "/Loose/Untitled.mp3", {}, 0.2)); // no tags, no artwork
    ASSERT_TRUE(test::makeTone(music + "/Loose/Plain.flac", {"-c:a", "flac", "-metadata", "TITLE=Plain"}, 0.2));
    const QStringList folders{music + "/Band - Record", music + "/Other - Set", music + "/Loose"};
    test::FileOpenWatch opens;
    for (const QString& folder : folders)
        ASSERT_TRUE(opens.watch(folder));
    makeModel(600000);
    const int requestsBefore = tagProbeRequestCount();
    scan(music);
    EXPECT_EQ(model->errorMessageText(), QString());
    ASSERT_EQ(model->tracks().size(), 6);
    // The look-ups ran (the untagged file has gaps to fill) and asked the web services.
    EXPECT_GE(server.requestCount(), 1);

    const QStringList opened = opens.opens();
    QStringList files;
    for (const QString& folder : folders) {
        for (const QString& name : QDir(folder).entryList(QDir::Files))
            files << folder + QLatin1Char('/') + name;
    }
    ASSERT_EQ(files.size(), 6);
    for (const QString& file : files) {
        EXPECT_EQ(opened.count(file), 1) << file.toStdString() << " in " << opened.join(", ").toStdString();
        EXPECT_EQ(tagProbeRequestCount(file), 1) << file.toStdString();
    }
    EXPECT_EQ(tagProbeRequestCount() - requestsBefore, 6);
    // What the one read found is what the library shows.
    for (const LocalTrack& t : model->tracks()) {
        SCOPED_TRACE(t.url.toStdString());
        if (t.url.contains("/Loose/")) {
            EXPECT_EQ(t.albumArtURL, std::nullopt);
        } else {
            EXPECT_TRUE(t.albumArtURL && t.albumArtURL->startsWith("cache:embedded-"));
        }
    }
}

// A file read and found without a picture is not opened again for one until its size or time
// changes: with no service reachable its track stays owed and every launch takes it up, yet a
// launch or a rescan of the unchanged library opens no audio file, and a changed one once.
TEST_F(PipelineModelTest, AFileFoundWithoutAPictureIsNotOpenedAgainUntilItChanges)
{
    ASSERT_FALSE(locateTagProbeHelper().isEmpty()) << "the tag probe helper is not beside the test";
    ServiceEndpoints::overrideAllWebServices(QStringLiteral("http://127.0.0.1:9")); // nothing listens
    const QString loose = music + "/Loose";
    ASSERT_TRUE(test::makeTone(loose + "/Untitled.mp3", {}, 0.2)); // no tags, no artwork
    ASSERT_TRUE(test::makeTone(loose + "/Plain.flac", {"-c:a", "flac", "-metadata", "TITLE=Plain"}, 0.2));
    const QStringList folders{music + "/Band - Record", music + "/Other - Set", loose};
    test::FileOpenWatch opens;
    for (const QString& folder : folders)
        ASSERT_TRUE(opens.watch(folder));
    makeModel(600000);
    scan(music);
    ASSERT_EQ(model->tracks().size(), 6);
    const QStringList owed = [&] {
        SQLite::Database db = libraryDatabase();
        SQLite::Statement q(db, "SELECT path FROM pending_lookups WHERE path LIKE '%/Loose/%'");
        QStringList paths;
        while (q.executeStep())
            paths << QString::fromStdString(q.getColumn(0).getString());
        return paths;
    }();
    ASSERT_EQ(owed.size(), 2) << "the coverless tracks are to stay owed";
    (void)opens.opens(); // the first scan's one read of each file
    int touches = 0;

    const QString changed = loose + "/Untitled.mp3";
    // A later modification time, set without opening the file (the watch would count the open).
    auto touch = [&] {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 60 * ++touches, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(changed).constData(), times, 0), 0) << std::strerror(errno);
        ASSERT_EQ(opens.opens(), QStringList());
    };
    auto launch = [&] {
        model.reset();
        makeModel(600000);
        waitIdle();
    };
    const struct {
        const char* what;
        std::function<void()> change;
        std::function<void()> run;
        QStringList opensOnce;
    } steps[] = {
        {"a launch of the unchanged library", [] {}, launch, {}},
        {"a launch after one file changed", touch, launch, {changed}},
        {"the launch after it", [] {}, launch, {}},
        {"a rescan of the unchanged folder", [] {}, [&] { scan(music); }, {}},
        {"a rescan after one file changed", touch, [&] { scan(music); }, {changed}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_NO_FATAL_FAILURE(step.change());
        ASSERT_NO_FATAL_FAILURE(step.run());
        EXPECT_EQ(model->tracks().size(), 6);
        const QStringList opened = opens.opens();
        for (const QString& path : step.opensOnce)
            EXPECT_EQ(opened.count(path), 1) << path.toStdString();
        QStringList others = opened;
        others.removeIf([&](const QString& path) { return step.opensOnce.contains(path); });
        EXPECT_EQ(others, QStringList());
    }
    // The changed file was looked at again: once found without a picture, it is still owed.
    EXPECT_TRUE(std::none_of(model->tracks().cbegin(), model->tracks().cend(),
                             [](const LocalTrack& t) { return t.url.contains("/Loose/") && t.albumArtURL; }));
}

// Once a scan has ended, the helpers' loaded template goes back to the system; the next scan
// starts one again and reads its new file's tags.
TEST_F(PipelineModelTest, AnEndedScanEndsTheHelpersTemplateAndTheNextStartsOneAgain)
{
    ASSERT_FALSE(locateTagProbeHelper().isEmpty()) << "the tag probe helper is not beside the test";
    makeModel(600000);
    scan(music);
    ASSERT_EQ(model->errorMessageText(), QString());
    EXPECT_TRUE(QTest::qWaitFor([] { return runningTagProbeTemplates() == 0; }, 15000))
        << runningTagProbeTemplates() << " template(s) still running after the scan";

    ASSERT_TRUE(test::makeTone(music + "/Loose/Plain.flac", {"-c:a", "flac", "-metadata", "TITLE=Tagged Title"}, 0.2));
    scan(music);
    ASSERT_EQ(model->errorMessageText(), QString());
    const QList<LocalTrack> tracks = model->tracks();
    const auto added = std::find_if(tracks.cbegin(), tracks.cend(),
                                    [](const LocalTrack& t) { return t.url.endsWith("/Loose/Plain.flac"); });
    ASSERT_NE(added, tracks.cend());
    EXPECT_EQ(added->title, "Tagged Title");
}

// A file whose reads passed the time limit keeps the names from its path only until it is read
// again: once more in the background after the library is shown, and by the next scan (although
// the folder did not change), which keeps its tags.
TEST_F(PipelineModelTest, AFileHeldPastTheLimitIsReadAgainByTheNextScan)
{
    const QString held = music + "/Band - Record/01 First.mp3";
    // A stand-in for the helper that says the held file passed the limit while the hold lasts, as
    // our helper does, and passes every other request on to our helper, noting each request.
    const QString dir = test::makeTempDir(QStringLiteral("hold"));
    const QString hold = dir + "/hold";
    const QString log = dir + "/requests";
    ASSERT_TRUE(test::writeFile(hold, {}));
    probeHelper = test::writeScript(dir, "probe",
                                    "while IFS= read -r line; do\n"
                                    "  printf '%s\\n' \"$line\" >> '" + log.toUtf8() + "'\n"
                                    "  case \"$line\" in *'01 First'*) if [ -e '" + hold.toUtf8() + "' ]; then\n"
                                    "    printf '{\"kind\":\"time-limit\"}\\n'; exit 3; fi;; esac\n"
                                    "  printf '%s\\n' \"$line\" | '" + locateTagProbeHelper().toUtf8() + "'\n"
                                    "done");
    auto requestsFor = [&](const QString& path) {
        QFile requests(log);
        return requests.open(QIODevice::ReadOnly) ? int(requests.readAll().count(path.toUtf8())) : 0;
    };
    auto shown = [&](const QString& path) {
        for (const LocalTrack& t : model->tracks()) {
            if (t.url == path)
                return t;
        }
        ADD_FAILURE() << "not shown: " << path.toStdString();
        return LocalTrack{};
    };
    makeModel(600000);
    scan(music);
    EXPECT_EQ(model->errorMessageText(), QString());
    ASSERT_EQ(model->tracks().size(), 4);
    EXPECT_EQ(requestsFor(held), 3); // twice in the walk, once after the library was shown
    EXPECT_EQ(shown(held).title, "First");
    EXPECT_NE(shown(held).album, "Record"); // only the path was read
    EXPECT_EQ(shown(held).albumYear, std::nullopt);
    EXPECT_EQ(pendingTagReads(), QStringList{held});

    // The hold is over: the next scan of the unchanged folder reads that file again, and only it.
    ASSERT_TRUE(QFile::remove(hold));
    const QString other = music + "/Band - Record/02 Second.mp3";
    scan(music);
    EXPECT_EQ(model->errorMessageText(), QString());
    EXPECT_EQ(requestsFor(held), 4);
    EXPECT_EQ(requestsFor(other), 1);
    EXPECT_EQ(shown(held).artist, "Band");
    EXPECT_EQ(shown(held).album, "Record");
    EXPECT_EQ(shown(held).albumYear, 2001);
    EXPECT_EQ(pendingTagReads(), QStringList());

    // Read in full, it is not read again.
    messages.clear();
    scan(music);
    EXPECT_TRUE(messages.contains("Loading saved library"));
    EXPECT_EQ(requestsFor(held), 4);
    EXPECT_EQ(shown(held).album, "Record");
}

// A file read again after its reads passed the limit is saved from its stored row, not from the
// library as shown: an edit that already shows the file's own album does not keep the row's
// guess from the path.
TEST_F(PipelineModelTest, AFileReadAgainIsSavedFromItsStoredRowNotFromItsEdit)
{
    const QString held = music + "/Band - Record/01 First.mp3";
    // Our helper behind a stand-in that says the file passed the limit for its first five reads
    // (two scans' walks and the first scan's read after the library was shown).
    const QString dir = test::makeTempDir(QStringLiteral("again"));
    const QString log = dir + "/requests";
    probeHelper = test::writeScript(dir, "probe",
                                    "while IFS= read -r line; do\n"
                                    "  printf '%s\\n' \"$line\" >> '" + log.toUtf8() + "'\n"
                                    "  case \"$line\" in *'01 First'*)\n"
                                    "    if [ \"$(grep -c '01 First' '" + log.toUtf8() + "')\" -le 5 ]; then\n"
                                    "      printf '{\"kind\":\"time-limit\"}\\n'; exit 3; fi;; esac\n"
                                    "  printf '%s\\n' \"$line\" | '" + locateTagProbeHelper().toUtf8() + "'\n"
                                    "done");
    makeModel(600000);
    scan(music);
    ASSERT_EQ(pendingTagReads(), QStringList{held});
    LocalTrack shownHeld;
    for (const LocalTrack& t : model->tracks()) {
        if (t.url == held)
            shownHeld = t;
    }
    ASSERT_NE(shownHeld.album, "Record");
    QCoro::waitFor(model->saveTrackOverride(shownHeld, std::nullopt, QStringLiteral("Record"), std::nullopt, std::nullopt));
    ASSERT_EQ(model->errorMessageText(), QString());
    waitIdle();

    scan(music);
    EXPECT_EQ(model->errorMessageText(), QString());
    EXPECT_EQ(pendingTagReads(), QStringList());
    {
        QFile requests(log);
        ASSERT_TRUE(requests.open(QIODevice::ReadOnly));
        EXPECT_EQ(requests.readAll().count(held.toUtf8()), 6) << "the second scan's read after the library was shown";
    }
    // The stored row itself (no edit laid over it).
    SQLite::Database db = libraryDatabase();
    SQLite::Statement q(db, "SELECT album, album_year FROM tracks WHERE path = ?");
    q.bind(1, held.toStdString());
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), "Record");
    EXPECT_EQ(q.getColumn(1).getInt64(), 2001);
}

// A file whose read is held while the others are read is shown with the names from its path, so
// that the library does not wait for it; when its read ends later in the same run, its tags join
// the library (saved and shown) and nothing is owed for the next scan.
TEST_F(PipelineModelTest, AHeldFileJoinsTheLibraryWhenItsReadEnds)
{
    const QString held = music + "/Band - Record/01 First.mp3";
    // A stand-in for the helper that holds the file's first read (the walk gives it up) and
    // answers the second after a moment, passing every request on to our helper.
    const QString dir = test::makeTempDir(QStringLiteral("late"));
    const QString log = dir + "/requests";
    const QString hangs = dir + "/hangs";
    probeHelper = test::writeScript(dir, "probe",
                                    "while IFS= read -r line; do\n"
                                    "  printf '%s\\n' \"$line\" >> '" + log.toUtf8() + "'\n"
                                    "  case \"$line\" in *'01 First'*)\n"
                                    "    if [ \"$(grep -c '01 First' '" + log.toUtf8() + "')\" -le 1 ]; then\n"
                                    "      sleep 300 & echo $! >> '" + hangs.toUtf8() + "'; wait; fi\n"
                                    "    sleep 1;; esac\n"
                                    "  printf '%s\\n' \"$line\" | '" + locateTagProbeHelper().toUtf8() + "'\n"
                                    "done");
    auto requestsForHeld = [&] {
        QFile requests(log);
        return requests.open(QIODevice::ReadOnly) ? int(requests.readAll().count(held.toUtf8())) : 0;
    };
    makeModel(600000);
    // The held file's album in every publication of the whole library, in order.
    QStringList heldAlbums;
    QObject::connect(model.get(), &LibraryScannerViewModel::tracksChanged, model.get(), [&] {
        const QList<LocalTrack> tracks = model->tracks();
        for (const LocalTrack& t : tracks) {
            if (t.url == held && tracks.size() == 4)
                heldAlbums.append(t.album);
        }
    });
    scan(music);
    endHeldReads(hangs);
    EXPECT_EQ(model->errorMessageText(), QString());
    ASSERT_EQ(model->tracks().size(), 4);
    ASSERT_FALSE(heldAlbums.isEmpty());
    EXPECT_NE(heldAlbums.first(), "Record"); // shown first with what its path says
    EXPECT_EQ(requestsForHeld(), 2);
    for (const LocalTrack& t : model->tracks()) {
        SCOPED_TRACE(t.url.toStdString());
        EXPECT_NE(t.durationSeconds, std::nullopt); // every file read in full
        if (t.url == held) {
            EXPECT_EQ(t.artist, "Band");
            EXPECT_EQ(t.album, "Record");
            EXPECT_EQ(t.albumYear, 2001);
        }
    }
    EXPECT_EQ(pendingTagReads(), QStringList());

    // Saved so: the next scan of the unchanged folder loads the saved library and reads nothing.
    messages.clear();
    scan(music);
    EXPECT_TRUE(messages.contains("Loading saved library"));
    EXPECT_EQ(requestsForHeld(), 2);
    for (const LocalTrack& t : model->tracks()) {
        if (t.url == held)
            EXPECT_EQ(t.album, "Record");
    }
}

// Cancelled while the held file is read again, the read stops at once, its helper with it, and
// the file stays owed for the next scan.
TEST_F(PipelineModelTest, CancellingWhileAHeldFileIsReadAgainEndsItsHelper)
{
    const QString held = music + "/Band - Record/01 First.mp3";
    const QString dir = test::makeTempDir(QStringLiteral("late-cancel"));
    const QString log = dir + "/requests";
    const QString hangs = dir + "/hangs";
    const QString late = dir + "/late";
    // Holds every read of the file; the second (after the library is shown) notes its helper.
    probeHelper = test::writeScript(dir, "probe",
                                    "while IFS= read -r line; do\n"
                                    "  printf '%s\\n' \"$line\" >> '" + log.toUtf8() + "'\n"
                                    "  case \"$line\" in *'01 First'*)\n"
                                    "    if [ \"$(grep -c '01 First' '" + log.toUtf8() + "')\" -ge 2 ]; then echo $$ > '" + late.toUtf8() + "'; fi\n"
                                    "    sleep 300 & echo $! >> '" + hangs.toUtf8() + "'; wait;; esac\n"
                                    "  printf '%s\\n' \"$line\" | '" + locateTagProbeHelper().toUtf8() + "'\n"
                                    "done");
    auto running = [](pid_t pid) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        const QByteArray text = stat.readAll();
        const qsizetype close = text.lastIndexOf(')');
        return close > 0 && text.mid(close + 2, 1) != "Z";
    };
    makeModel(600000);
    model->startScan(music, false, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(late) && QFileInfo(late).size() > 0; }, 60000));
    QFile lateFile(late);
    ASSERT_TRUE(lateFile.open(QIODevice::ReadOnly));
    const pid_t helper = pid_t(lateFile.readAll().trimmed().toInt());
    ASSERT_GT(helper, 0);
    model->cancelScan();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !running(helper); }, 30000)) << "the helper still reads";
    waitIdle();
    endHeldReads(hangs);
    EXPECT_EQ(model->errorMessageText(), QString());
    ASSERT_EQ(model->tracks().size(), 4);
    for (const LocalTrack& t : model->tracks()) {
        if (t.url == held)
            EXPECT_NE(t.album, "Record"); // only the path was read
    }
    EXPECT_EQ(pendingTagReads(), QStringList{held});
}

// A file whose read hangs (a stuck device) keeps the library off screen no longer than the other
// files take: the library is shown with it named by its path while the hang still goes on, and
// the next scan reads it again.
TEST_F(PipelineModelTest, AHeldReadDoesNotKeepTheLibraryOffScreen)
{
    const QString held = music + "/Band - Record/01 First.mp3";
    const QString dir = test::makeTempDir(QStringLiteral("hang"));
    const QString hangs = dir + "/hangs";
    probeHelper = test::writeScript(dir, "probe",
                                    "while IFS= read -r line; do\n"
                                    "  case \"$line\" in *'01 First'*)\n"
                                    "    sleep 300 & echo $! >> '" + hangs.toUtf8() + "'; wait;; esac\n"
                                    "  printf '%s\\n' \"$line\" | '" + locateTagProbeHelper().toUtf8() + "'\n"
                                    "done");
    makeModel(600000);
    scan(music);
    EXPECT_EQ(model->errorMessageText(), QString());
    ASSERT_EQ(model->tracks().size(), 4);
    QFile hangList(hangs);
    ASSERT_TRUE(hangList.open(QIODevice::ReadOnly));
    for (const QByteArray& pid : hangList.readAll().trimmed().split('\n')) {
        EXPECT_EQ(::kill(pid_t(pid.toInt()), 0), 0) << "the library waited for the held read";
        ::kill(pid_t(pid.toInt()), SIGKILL);
    }
    for (const LocalTrack& t : model->tracks()) {
        SCOPED_TRACE(t.url.toStdString());
        if (t.url == held) {
            EXPECT_EQ(t.title, "First");
            EXPECT_NE(t.album, "Record"); // only the path was read
            EXPECT_EQ(t.durationSeconds, std::nullopt);
        } else {
            EXPECT_NE(t.durationSeconds, std::nullopt); // read in full
        }
    }
    EXPECT_EQ(pendingTagReads(), QStringList{held});
}

TEST_F(PipelineModelTest, CancelOrANewerScanOrAnEditStopsTheLookupsAndKeepsTheSavedLibrary)
{
    const QString second = test::makeTempDir(QStringLiteral("second"));
    ASSERT_NO_FATAL_FAILURE(copyTree(QStringLiteral("extra"), second));
    enum class Then { Cancel, NewerScan, Edit };
    for (Then then : {Then::Cancel, Then::NewerScan, Then::Edit}) {
        SCOPED_TRACE(int(then));
        model.reset();
        dataHome = test::freshDataHome();
        auto gate = std::make_shared<AnswerGate>();
        GateOpener opener{gate};
        server.setHandler(gatedLookups(gate, server.baseUrl(), "[]"));
        makeModel(600000);
        model->startScan(music, false, false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !model->isScanning(); }, 60000));
        ASSERT_TRUE(model->isLookingUp());
        ASSERT_TRUE(server.waitForRequests(1, 10000)); // the look-ups wait for their answers

        switch (then) {
        case Then::Cancel:
            model->cancelScan();
            EXPECT_FALSE(model->isLookingUp());
            EXPECT_EQ(model->scanProgressMessage(), "Collecting metadata for your music");
            break;
        case Then::NewerScan:
            model->startScan(second, false, false);
            break;
        case Then::Edit: {
            const LocalTrack first = model->tracks().first();
            QCoro::waitFor(model->saveTrackOverride(first, std::nullopt, std::nullopt, QStringLiteral("Renamed"), QString()));
            break;
        }
        }
        gate->open();
        waitIdle();
        QTest::qWait(300); // whatever the stopped look-ups still had under way ends
        EXPECT_EQ(model->errorMessageText(), QString());
        if (then == Then::NewerScan) {
            for (const QString& path : savedPaths())
                EXPECT_TRUE(path.startsWith(second)) << path;
            EXPECT_EQ(model->tracks().size(), 3);
            EXPECT_EQ(backupReasons(), (QStringList{"incremental-rescan", "incremental-rescan"}));
            continue;
        }
        EXPECT_EQ(savedPaths().size(), 4);
        EXPECT_EQ(model->tracks().size(), 4);
        if (then == Then::Edit) {
            // The reload after the edit takes up the look-ups the scan still owed, and saves them.
            EXPECT_TRUE(allStartWith(savedArtwork("Record"), "cache:art-itunes-"))
                << savedArtwork("Record").join(",").toStdString();
            EXPECT_EQ(backupReasons(),
                      (QStringList{"incremental-rescan", "track-override", "track-override-saved", "auto-enrichment"}));
            EXPECT_EQ(titles().first(), "Renamed");
            continue;
        }
        // The stopped look-ups saved nothing: the library the scan saved stays.
        EXPECT_TRUE(allStartWith(savedArtwork("Record"), "cache:embedded-")) << savedArtwork("Record").join(",").toStdString();
        EXPECT_EQ(model->tracks().size(), 4);
        if (then == Then::Cancel) {
            EXPECT_EQ(backupReasons(), QStringList{"incremental-rescan"});
            for (const LocalTrack& t : model->tracks())
                EXPECT_TRUE(t.albumArtURL && t.albumArtURL->startsWith("cache:embedded-")) << t.url;
        } else {
            EXPECT_EQ(titles().first(), "Renamed");
        }
    }
}

namespace {

// One save in the album editor: a new name, a year and an artwork action (each optional).
struct AlbumStep {
    enum Art { KeepArt, PictureArt, ClearArt };
    const char* name = nullptr;
    const char* year = nullptr;
    Art art = KeepArt;
};

struct RenameCase {
    const char* label;
    QList<AlbumStep> steps;
    const char* name;                // expected album name of the two songs
    int year;                        // expected year
    bool lastPicture;                // true: the last picture saved; false: the songs' own artwork
};

} // namespace

TEST_F(PipelineModelTest, AfterAnyRenamesTheAlbumShowsTheValuesSavedLast)
{
    makeModel();
    scan(music);
    QStringList paths;
    for (const LocalTrack& t : model->tracks())
        if (t.album == "Record")
            paths << t.url;
    ASSERT_EQ(paths.size(), 2);
    const std::optional<QString> ownArt = model->tracks().first().albumArtURL;
    ASSERT_TRUE(ownArt && ownArt->startsWith("cache:embedded-"));
    const QString pictures = test::makeTempDir(QStringLiteral("pictures"));

    using S = AlbumStep;
    const RenameCase cases[] = {
        {"A->B with a year", {S{"Edited", "1999"}}, "Edited", 1999, false},
        {"A->B->A", {S{"Edited", "1999"}, S{"Record"}}, "Record", 1999, false},
        {"A->B->C->A, artwork at C", {S{"Edited", "1999"}, S{"Third", nullptr, S::PictureArt}, S{"Record"}}, "Record",
         1999, true},
        {"year changed at B, then back", {S{"Edited", "1999"}, S{nullptr, "2005"}, S{"Record"}}, "Record", 2005, false},
        {"artwork at A, cleared at B, back",
         {S{nullptr, nullptr, S::PictureArt}, S{"Edited", "1990", S::ClearArt}, S{"Record"}}, "Record", 1990, false},
        {"a year at every step", {S{"Edited", "1999"}, S{"Third", "2003"}, S{"Record", "2010"}}, "Record", 2010, false},
        {"A->B->A->B, new artwork each time",
         {S{"Edited", nullptr, S::PictureArt}, S{"Record", nullptr, S::PictureArt}, S{"Edited"}}, "Edited", 2001, true},
    };
    for (const RenameCase& c : cases) {
        SCOPED_TRACE(c.label);
        execSql("DELETE FROM album_overrides; DELETE FROM track_overrides;");
        QCoro::waitFor(model->reloadLibraryFromStore());
        QByteArray lastPicture;
        int pictureNumber = 0;
        for (const AlbumStep& step : c.steps) {
            // What the window passes: the album as it shows it now.
            QString shown;
            for (const LocalTrack& t : model->tracks())
                if (t.url == paths.first())
                    shown = t.album;
            LibraryScannerViewModel::AlbumOverrideEdit edit;
            edit.artist = "Band";
            edit.album = shown;
            edit.artistKey = "band";
            edit.albumKey = normalizedAlbumKey(shown);
            edit.trackPaths = paths;
            if (step.name)
                edit.albumName = QString::fromLatin1(step.name);
            if (step.year)
                edit.releaseYear = QString::fromLatin1(step.year);
            if (step.art == AlbumStep::PictureArt) {
                lastPicture = test::pictureBytes("PNG", QColor::fromHsv(40 * ++pictureNumber, 200, 200));
                const QString file = pictures + QStringLiteral("/cover-%1.png").arg(pictureNumber);
                test::writeFile(file, lastPicture);
                edit.artOverrideSourceURL = file;
            }
            edit.clearArtOverride = step.art == AlbumStep::ClearArt;
            model->reportError(QString());
            QCoro::waitFor(model->saveAlbumOverride(edit));
            ASSERT_EQ(model->errorMessageText(), QString());
        }

        auto check = [&](const QList<LocalTrack>& tracks, const char* where) {
            int seen = 0;
            for (const LocalTrack& t : tracks) {
                if (!paths.contains(t.url)) {
                    EXPECT_EQ(t.album, "Set") << where; // the other album is untouched
                    EXPECT_EQ(t.albumYear, 2001) << where;
                    continue;
                }
                ++seen;
                EXPECT_EQ(t.album, QString::fromLatin1(c.name)) << where;
                EXPECT_EQ(t.albumYear, c.year) << where;
                if (c.lastPicture) {
                    ASSERT_TRUE(t.albumArtURL && t.albumArtURL->startsWith(albumOverridesDirectory())) << where;
                    QFile f(*t.albumArtURL);
                    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << where;
                    EXPECT_EQ(f.readAll(), lastPicture) << where;
                } else {
                    EXPECT_EQ(t.albumArtURL, ownArt) << where;
                }
            }
            EXPECT_EQ(seen, 2) << where;
        };
        check(model->tracks(), "window");
        // A second store on the file, as the server's and the next launch's.
        auto reopened = LocalLibraryStore::openBlocking(AppPaths::appDataPath(QStringLiteral("Library.sqlite")));
        check(QCoro::waitFor(reopened->loadLibrarySnapshot()).tracks, "reopened");
    }
}

TEST_F(PipelineModelTest, ARestoreNeverEmptiesALibraryAndSaysWhenNothingDiffers)
{
    makeModel();
    scan(music);
    ASSERT_EQ(model->tracks().size(), 4);
    // The only backup so far was taken before the first save: of the empty library.
    ASSERT_EQ(backupReasons(), QStringList{"incremental-rescan"});

    auto restoreChangesNothing = [&](const QString& message) {
        const QStringList reasons = backupReasons();
        model->reportError(QString());
        QCoro::waitFor(model->restoreLatestMetadataBackup());
        EXPECT_EQ(model->errorMessageText(), message);
        EXPECT_EQ(backupReasons(), reasons); // no safety backup either
        EXPECT_EQ(model->tracks().size(), 4);
        EXPECT_FALSE(model->requiresLibrarySelection());
        EXPECT_EQ(savedPaths().size(), 4);
    };
    const QString emptyOnly = QStringLiteral("The only metadata backups that differ from the library hold no songs. "
                                             "Restoring one would empty your library, so nothing was restored.");
    const QString noneDiffers =
        QStringLiteral("Every metadata backup matches the library as it is now, so there is nothing to restore.");
    restoreChangesNothing(emptyOnly);

    // An edit that changes nothing adds two backups equal to the library.
    QCoro::waitFor(model->saveTrackOverride(model->tracks().first(), std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    ASSERT_EQ(backupReasons().size(), 3);
    restoreChangesNothing(emptyOnly);

    // Without the empty library's backup nothing differs.
    for (const QString& name : QDir(backupDir()).entryList({QStringLiteral("*.json")}, QDir::Files)) {
        QFile f(QDir(backupDir()).filePath(name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        if (QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("tracks")).toArray().isEmpty())
            QFile::remove(f.fileName());
    }
    ASSERT_EQ(backupReasons().size(), 2);
    restoreChangesNothing(noneDiffers);

    // A restart still shows the library.
    model.reset();
    makeModel();
    EXPECT_EQ(model->tracks().size(), 4);
    EXPECT_FALSE(model->requiresLibrarySelection());
}

TEST_F(PipelineModelTest, ASavedFileThatIsNotAPictureKeepsTheAlbumsCover)
{
    makeModel();
    scan(music);
    QStringList paths;
    for (const LocalTrack& t : model->tracks())
        if (t.album == "Record")
            paths << t.url;
    const std::optional<QString> ownArt = model->tracks().first().albumArtURL;
    const QString pictures = test::makeTempDir(QStringLiteral("pictures"));
    test::writeFile(pictures + "/empty.png", QByteArray());
    test::writeFile(pictures + "/notes.png", "these are words, not pixels\n");

    for (const char* name : {"empty.png", "notes.png"}) {
        const int backups = backupReasons().size();
        LibraryScannerViewModel::AlbumOverrideEdit edit;
        edit.artist = "Band";
        edit.album = "Record";
        edit.artistKey = "band";
        edit.albumKey = "record";
        edit.trackPaths = paths;
        edit.artOverrideSourceURL = pictures + QLatin1Char('/') + QLatin1String(name);
        model->reportError(QString());
        QCoro::waitFor(model->saveAlbumOverride(edit));
        EXPECT_EQ(model->errorMessageText(), "The chosen artwork file is not a picture Vireo can open, so the album "
                                             "keeps its current artwork.")
            << name;
        EXPECT_EQ(backupReasons().size(), backups) << name; // nothing was written
        for (const LocalTrack& t : model->tracks())
            if (paths.contains(t.url))
                EXPECT_EQ(t.albumArtURL, ownArt) << name;
    }
    EXPECT_FALSE(QDir(albumOverridesDirectory()).exists() && !QDir(albumOverridesDirectory()).isEmpty());
}

// A first scan shows and saves what it has read while it reads: rows are on screen and in the
// store before the walk ends, a cancel keeps them, and the next scan goes on from them without
// reading those files again.
TEST_F(PipelineModelTest, AFirstScanShowsAndSavesWhatItHasReadAsItReads)
{
    for (int n = 1; n <= 8; ++n) {
        const QString copy = music + QStringLiteral("/Copy %1").arg(n);
        ASSERT_TRUE(QDir().mkpath(copy));
        const QDir from(music + "/Band - Record");
        for (const QString& name : from.entryList(QDir::Files))
            ASSERT_TRUE(QFile::copy(from.filePath(name), copy + QLatin1Char('/') + name));
    }
    const int total = int(LibraryScanner::scanBlocking(music, {}).size());
    ASSERT_GE(total, 12);
    // Every read takes a moment, so the walk lasts well beyond its first reads.
    const QString dir = test::makeTempDir(QStringLiteral("slow"));
    const QString log = dir + "/requests";
    probeHelper = test::writeScript(dir, "probe",
                                    "while IFS= read -r line; do\n"
                                    "  printf '%s\\n' \"$line\" >> '" + log.toUtf8() + "'\n"
                                    "  sleep 0.5\n"
                                    "  printf '%s\\n' \"$line\" | '" + locateTagProbeHelper().toUtf8() + "'\n"
                                    "done");
    firstScanShowsAfterMs = 0;
    // An edit kept from before (an artist's name) shows on the rows as they are read.
    {
        ASSERT_TRUE(QDir().mkpath(AppPaths::appDataPath(QString())));
        LibraryDatabase db(AppPaths::appDataPath(QStringLiteral("Library.sqlite")),
                           AppPaths::appDataPath(QStringLiteral("MetadataBackups")));
        db.setArtistNameOverride(QStringLiteral("Band"), QStringLiteral("The Band"));
    }
    makeModel(600000);
    model->startScan(music, false, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->tracks().isEmpty() || !model->isScanning(); }, 60000));
    ASSERT_TRUE(model->isScanning()) << "nothing was shown before the walk ended";
    const qsizetype shownWhileReading = model->tracks().size();
    EXPECT_LT(shownWhileReading, total);
    EXPECT_EQ(model->selectedFolderPath(), music);
    EXPECT_TRUE(model->showsScanAsItReads()) << "the window shows the library under the scan's progress";
    for (const LocalTrack& t : model->tracks())
        EXPECT_NE(t.artist, QStringLiteral("Band")) << t.url.toStdString();
    EXPECT_TRUE(std::any_of(model->tracks().cbegin(), model->tracks().cend(),
                            [](const LocalTrack& t) { return t.artist == QStringLiteral("The Band"); }));

    model->cancelScan();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->isScanning(); }, 60000));
    EXPECT_FALSE(model->showsScanAsItReads());
    const QHash<QString, LocalTrack> kept = [] {
        LibraryDatabase db(AppPaths::appDataPath(QStringLiteral("Library.sqlite")),
                           AppPaths::appDataPath(QStringLiteral("MetadataBackups")));
        return db.loadTrackRows();
    }();
    EXPECT_GE(kept.size(), shownWhileReading) << "what was shown was saved";
    EXPECT_EQ(model->tracks().size(), kept.size()) << "the cancel keeps what was read";

    // The next scan goes on from what was saved: those files are not read again.
    scan(music);
    EXPECT_EQ(model->tracks().size(), total);
    QFile requests(log);
    ASSERT_TRUE(requests.open(QIODevice::ReadOnly));
    const QByteArray asked = requests.readAll();
    for (const QString& path : kept.keys())
        EXPECT_EQ(asked.count(path.toUtf8()), 1) << path.toStdString();
}

// A restore asked for while a scan runs is refused by the model itself, whoever asks, so the
// scan's save never lands over the restored library.
TEST_F(PipelineModelTest, ARestoreWaitsForTheRunningJob)
{
    makeModel(600000);
    scan(music);
    ASSERT_EQ(model->tracks().size(), 4);
    const QString dir = test::makeTempDir(QStringLiteral("slow"));
    probeHelper = test::writeScript(dir, "probe",
                                    "while IFS= read -r line; do\n"
                                    "  sleep 0.5\n"
                                    "  printf '%s\\n' \"$line\" | '" + locateTagProbeHelper().toUtf8() + "'\n"
                                    "done");
    model.reset();
    makeModel(600000);
    model->startScan(music, true, true); // every file is read again, slowly
    ASSERT_TRUE(model->isScanning());
    QCoro::waitFor(model->restoreLatestMetadataBackup());
    EXPECT_EQ(model->errorMessageText(), QString::fromLatin1(LibraryScannerViewModel::kJobBusyMessage));
    EXPECT_EQ(model->errorTitle(), QStringLiteral("Backup Not Restored"));
    model->clearErrorMessage();
    waitIdle();
    EXPECT_EQ(model->errorMessageText(), QString());
    EXPECT_EQ(model->tracks().size(), 4);
}
