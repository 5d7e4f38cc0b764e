#include "FileOpenWatch.h"
#include "PipelineTestPrinting.h"
#include "TestSupport.h"
#include "library/pipeline/LibraryScannerViewModel.h"
#include "library/scan/TagProbe.h"
#include "library/store/LibraryDatabase.h"
#include "library/store/LocalLibraryStore.h"
#include "metadata/AlbumArtCacheService.h"
#include "metadata/MusicBrainzMetadataService.h"
#include "platform/AppPaths.h"
#include "platform/ServiceEndpoints.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QTest>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

using namespace vireo;

namespace {

// A library on disk whose files change under their paths between scans, as when another program
// retags or replaces them. No web service answers.
class ChangedFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(locateTagProbeHelper().isEmpty()) << "the tag probe helper is not beside the test";
        test::freshDataHome();
        ServiceEndpoints::overrideAllWebServices(QStringLiteral("http://127.0.0.1:9")); // nothing listens
        music = test::makeTempDir(QStringLiteral("music"));
        pictures = test::makeTempDir(QStringLiteral("pictures"));
    }

    void TearDown() override
    {
        if (model) {
            (void)QTest::qWaitFor([&] { return !model->isScanning() && !model->isLookingUp(); }, 60000);
            model.reset();
        }
        ServiceEndpoints::reset();
    }

    void launch(int debounceMs = 600000) // by default scans only when asked
    {
        if (model) {
            waitIdle();
            model.reset();
        }
        LibraryScannerViewModel::Options options;
        options.session = &session;
        options.metadataService = MusicBrainzMetadataService(&session, std::make_shared<AlbumArtCacheService>(&session), {})
                                      .withFingerprinterProgram(QStringLiteral("/nonexistent/fpcalc"));
        options.folderRescanDebounceMs = debounceMs;
        model = std::make_unique<LibraryScannerViewModel>(options);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !model->isLoadingLibrary(); }, 30000));
        waitIdle();
    }

    void waitIdle()
    {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !model->isScanning() && !model->isLookingUp(); }, 120000));
    }

    // What the Rescan command does.
    void rescan()
    {
        model->startScan(music, false, true);
        waitIdle();
        ASSERT_EQ(model->errorMessageText(), QString());
    }

    // A picture of one colour, as ffmpeg embeds it byte for byte.
    QString picture(const QString& colour)
    {
        const QString path = pictures + QLatin1Char('/') + colour + QStringLiteral(".png");
        if (!QFileInfo::exists(path))
            EXPECT_TRUE(test::runFfmpeg({"-f", "lavfi", "-i", "color=c=" + colour + ":s=16x16", "-frames:v", "1", path}));
        return path;
    }

    // Writes a tagged mp3 (with the picture when one is named) aside and moves it over `path`,
    // as a tag editor or a copy of a new version does.
    void writeSong(const QString& path, const QString& title, const QString& artist, const QString& album,
                   const QString& cover = {}, double seconds = 0.2)
    {
        QStringList args;
        if (!cover.isEmpty())
            args << "-i" << cover << "-map" << "0" << "-map" << "1" << "-c:v" << "copy" << "-metadata:s:v"
                 << "comment=Cover (front)";
        args << "-c:a" << "libmp3lame" << "-id3v2_version" << "3" << "-metadata" << "title=" + title << "-metadata"
             << "artist=" + artist << "-metadata" << "album=" + album;
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        const QString aside = pictures + QStringLiteral("/aside.mp3");
        QFile::remove(aside);
        ASSERT_TRUE(test::makeTone(aside, args, seconds));
        QFile::remove(path);
        ASSERT_TRUE(QFile::rename(aside, path));
    }

    const LocalTrack* shown(const QString& path) const
    {
        const auto found = std::find_if(model->tracks().cbegin(), model->tracks().cend(),
                                        [&](const LocalTrack& t) { return t.url == path; });
        return found == model->tracks().cend() ? nullptr : &*found;
    }

    // The library as a client's next /library reads it: a fresh snapshot of the store.
    static QList<LocalTrack> served()
    {
        LibraryDatabase db(defaultDatabaseURL(), AppPaths::appDataPath(QStringLiteral("MetadataBackups")));
        return db.loadLibrarySnapshot().tracks;
    }

    static QByteArray bytesOf(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QString music;
    QString pictures;
    QNetworkAccessManager session;
    std::unique_ptr<LibraryScannerViewModel> model;
};

} // namespace

// Files retagged elsewhere show their new tags after a Rescan, the user's edits staying on top;
// a file replaced by a longer one shows its new duration and size; an unchanged file is not
// opened; and the library keeps all of it across a launch.
TEST_F(ChangedFilesTest, ARescanReadsTheFilesChangedOnDiskAgainAndKeepsTheEdits)
{
    constexpr int kRetagged = 10;
    auto song = [&](int n) { return music + QStringLiteral("/Birch - Echos/%1 Song.mp3").arg(n, 2, 10, QLatin1Char('0')); };
    for (int n = 1; n <= kRetagged; ++n)
        ASSERT_NO_FATAL_FAILURE(writeSong(song(n), QStringLiteral("Old %1").arg(n), "Birch", "Echos"));
    const QString longer = music + "/Other/Longer.mp3";
    const QString unchanged = music + "/Other/Unchanged.mp3";
    ASSERT_NO_FATAL_FAILURE(writeSong(longer, "Short", "Other", "Things"));
    ASSERT_NO_FATAL_FAILURE(writeSong(unchanged, "Unchanged", "Other", "Things"));
    ASSERT_NO_FATAL_FAILURE(launch());
    rescan();
    ASSERT_EQ(model->tracks().size(), kRetagged + 2);
    const qint64 shortSize = QFileInfo(longer).size();

    // The user's edit of one song's title.
    const LocalTrack* edited = shown(song(1));
    ASSERT_NE(edited, nullptr);
    QCoro::waitFor(model->saveTrackOverride(*edited, std::nullopt, std::nullopt, QStringLiteral("My Title"), std::nullopt));
    ASSERT_EQ(shown(song(1))->title, "My Title");

    for (int n = 1; n <= kRetagged; ++n)
        ASSERT_NO_FATAL_FAILURE(writeSong(song(n), QStringLiteral("New %1").arg(n), "Birch Quartet", "Echos"));
    ASSERT_NO_FATAL_FAILURE(writeSong(longer, "Longer", "Other", "Things", {}, 4.0));
    ASSERT_NE(QFileInfo(longer).size(), shortSize);

    test::FileOpenWatch opens;
    ASSERT_TRUE(opens.watch(music + "/Other"));
    rescan();
    EXPECT_EQ(opens.opens().count(unchanged), 0) << "an unchanged file is not opened";

    auto check = [&](const QList<LocalTrack>& tracks, const char* where) {
        SCOPED_TRACE(where);
        ASSERT_EQ(tracks.size(), kRetagged + 2);
        auto find = [&](const QString& path) {
            return *std::find_if(tracks.cbegin(), tracks.cend(), [&](const LocalTrack& t) { return t.url == path; });
        };
        int newTags = 0;
        for (int n = 1; n <= kRetagged; ++n) {
            const LocalTrack t = find(song(n));
            const QString title = n == 1 ? QStringLiteral("My Title") : QStringLiteral("New %1").arg(n);
            newTags += t.artist == "Birch Quartet" && t.title == title;
        }
        EXPECT_EQ(newTags, kRetagged) << "new tags shown, the edit kept";
        const LocalTrack replaced = find(longer);
        EXPECT_EQ(replaced.title, "Longer");
        EXPECT_EQ(replaced.fileSize, QFileInfo(longer).size());
        ASSERT_TRUE(replaced.durationSeconds.has_value());
        EXPECT_GE(*replaced.durationSeconds, 3);
        EXPECT_EQ(find(unchanged).title, "Unchanged");
    };
    check(model->tracks(), "the window after the rescan");
    check(served(), "/library after the rescan");
    ASSERT_NO_FATAL_FAILURE(launch());
    check(model->tracks(), "the window after a launch");
    EXPECT_EQ(opens.opens().count(unchanged), 0);
}

// A replaced file shows the picture it carries now, and one that lost its picture shows none,
// across launches too.
TEST_F(ChangedFilesTest, AFileReadAgainShowsThePictureItCarriesNow)
{
    const QString recoloured = music + "/Red/01 Song.mp3";
    const QString bared = music + "/Blue/01 Song.mp3";
    ASSERT_NO_FATAL_FAILURE(writeSong(recoloured, "Song", "Painter", "Red", picture("red")));
    ASSERT_NO_FATAL_FAILURE(writeSong(bared, "Song", "Singer", "Blue", picture("blue")));
    ASSERT_NO_FATAL_FAILURE(launch());
    rescan();
    ASSERT_NE(shown(recoloured), nullptr);
    ASSERT_TRUE(shown(recoloured)->albumArtURL.has_value());
    ASSERT_TRUE(shown(bared) && shown(bared)->albumArtURL.has_value());
    const std::optional<QString> before = AlbumArtCacheService::fileForReference(*shown(recoloured)->albumArtURL);
    ASSERT_TRUE(before.has_value());
    ASSERT_EQ(bytesOf(*before), bytesOf(picture("red")));

    ASSERT_NO_FATAL_FAILURE(writeSong(recoloured, "Song", "Painter", "Red", picture("green")));
    ASSERT_NO_FATAL_FAILURE(writeSong(bared, "Song", "Singer", "Blue"));
    rescan();
    for (const char* when : {"after the rescan", "after a launch"}) {
        SCOPED_TRACE(when);
        const LocalTrack* red = shown(recoloured);
        ASSERT_NE(red, nullptr);
        ASSERT_TRUE(red->albumArtURL.has_value());
        const std::optional<QString> file = AlbumArtCacheService::fileForReference(*red->albumArtURL);
        ASSERT_TRUE(file.has_value());
        EXPECT_TRUE(bytesOf(*file) == bytesOf(picture("green"))) << "the cover shown is not the one the file carries";
        ASSERT_NE(shown(bared), nullptr);
        EXPECT_EQ(shown(bared)->albumArtURL, std::nullopt);
        ASSERT_NO_FATAL_FAILURE(launch());
    }
}

// A library saved before sizes and times were kept is not read again on upgrade: its next walk
// takes each file as unchanged and stamps it without opening it; a later change is read.
TEST_F(ChangedFilesTest, ALibrarySavedWithoutStampsIsStampedUnreadThenFollowsChanges)
{
    const QString song = music + "/Birch - Echos/01 Song.mp3";
    ASSERT_NO_FATAL_FAILURE(writeSong(song, "Old", "Birch", "Echos", picture("red")));
    ASSERT_NO_FATAL_FAILURE(launch());
    rescan();
    auto stamps = [] {
        SQLite::Database db(defaultDatabaseURL().toStdString(), SQLite::OPEN_READWRITE);
        db.setBusyTimeout(30000);
        return db;
    };
    stamps().exec("DELETE FROM file_stamps"); // as an earlier version left it

    test::FileOpenWatch opens;
    ASSERT_TRUE(opens.watch(music + "/Birch - Echos"));
    rescan();
    EXPECT_EQ(opens.opens().count(song), 0);
    {
        SQLite::Database db = stamps();
        EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM file_stamps WHERE size IS NOT NULL").getInt(), 1);
    }
    ASSERT_NO_FATAL_FAILURE(writeSong(song, "New", "Birch", "Echos", picture("red")));
    rescan();
    ASSERT_NE(shown(song), nullptr);
    EXPECT_EQ(shown(song)->title, "New");
}

// Files retagged, added and deleted inside album folders while Vireo was closed show up after the
// next launch by themselves; a launch over an unchanged folder opens no audio file.
TEST_F(ChangedFilesTest, ALaunchFollowsWhatChangedWhileVireoWasClosed)
{
    auto song = [&](int n) { return music + QStringLiteral("/Elm - Rings/%1 Song.mp3").arg(n, 2, 10, QLatin1Char('0')); };
    for (int n = 1; n <= 4; ++n)
        ASSERT_NO_FATAL_FAILURE(writeSong(song(n), QStringLiteral("Old %1").arg(n), "Elm", "Rings"));
    ASSERT_NO_FATAL_FAILURE(launch());
    rescan();
    ASSERT_EQ(model->tracks().size(), 4);
    model.reset();

    // Another program changes the album folder while Vireo is closed (the root folder's time
    // stays as it was).
    for (int n = 1; n <= 3; ++n)
        ASSERT_NO_FATAL_FAILURE(writeSong(song(n), QStringLiteral("New %1").arg(n), "Elm", "Rings"));
    ASSERT_TRUE(QFile::remove(song(4)));
    ASSERT_NO_FATAL_FAILURE(writeSong(song(5), "Added", "Elm", "Rings"));

    ASSERT_NO_FATAL_FAILURE(launch());
    auto titlesShown = [&] {
        QStringList titles;
        for (const LocalTrack& t : model->tracks())
            titles << t.title;
        titles.sort();
        return titles;
    };
    const QStringList expected{"Added", "New 1", "New 2", "New 3"};
    EXPECT_EQ(titlesShown(), expected);
    QStringList servedTitles;
    for (const LocalTrack& t : served())
        servedTitles << t.title;
    servedTitles.sort();
    EXPECT_EQ(servedTitles, expected);

    // Nothing changed since: the next launch opens no audio file.
    model.reset();
    test::FileOpenWatch opens;
    ASSERT_TRUE(opens.watch(music + "/Elm - Rings"));
    ASSERT_NO_FATAL_FAILURE(launch());
    EXPECT_EQ(titlesShown(), expected);
    for (int n = 1; n <= 5; ++n)
        EXPECT_EQ(opens.opens().count(song(n)), 0) << n;
}

// A library saved by an earlier version, whose rows hold the user's edits too: the update reads
// those files again at the next launch, so clearing the edit brings back what the file says.
TEST_F(ChangedFilesTest, RowsThatHoldTheirEditsFromAnEarlierVersionGetTheirFilesValuesBack)
{
    const QString path = music + "/Fir - Cones/01 Song.mp3";
    ASSERT_NO_FATAL_FAILURE(writeSong(path, "Tag Title", "Fir", "Cones"));
    ASSERT_NO_FATAL_FAILURE(launch());
    rescan();
    ASSERT_NE(shown(path), nullptr);
    QCoro::waitFor(model->saveTrackOverride(*shown(path), std::nullopt, std::nullopt, QStringLiteral("My Title"), std::nullopt));
    model.reset();
    {
        // What the earlier version left: the edit in the row, and no record of the update yet.
        SQLite::Database db(defaultDatabaseURL().toStdString(), SQLite::OPEN_READWRITE);
        db.exec("UPDATE tracks SET title = 'My Title'");
        db.exec("DELETE FROM file_reads");
        db.exec("DELETE FROM schema_migrations WHERE identifier = 'rereadRowsHoldingEdits'");
    }
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_EQ(shown(path)->title, "My Title");
    QCoro::waitFor(model->saveTrackOverride(*shown(path), std::nullopt, std::nullopt, QString(), std::nullopt));
    waitIdle();
    EXPECT_EQ(shown(path)->title, "Tag Title");
    const QList<LocalTrack> library = served();
    const auto row = std::find_if(library.cbegin(), library.cend(), [&](const LocalTrack& t) { return t.url == path; });
    ASSERT_NE(row, library.cend());
    EXPECT_EQ(row->title, "Tag Title");
}

namespace {

std::pair<qint64, qint64> sizeAndTime(const QString& path)
{
    struct stat status {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0) << path.toStdString();
    return {qint64(status.st_size), qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
}

} // namespace

// While Vireo runs, files retagged, deleted, renamed and moved deep inside album folders by other
// programs reach the window and /library without a Rescan; so does a folder added later, and a
// file rewritten with its size and time put back. Unchanged files are not opened.
TEST_F(ChangedFilesTest, ChangesInsideAlbumFoldersReachTheLibraryWhileItRuns)
{
    const QString disc = music + "/Birch/Echos/CD1";
    auto song = [&](int n) { return disc + QStringLiteral("/%1 Song.mp3").arg(n, 2, 10, QLatin1Char('0')); };
    for (int n = 1; n <= 4; ++n)
        ASSERT_NO_FATAL_FAILURE(writeSong(song(n), QStringLiteral("Old %1").arg(n), "Birch", "Echos"));
    const QString things = music + "/Other/Things";
    ASSERT_NO_FATAL_FAILURE(writeSong(things + "/05 Song.mp3", "Fifth", "Other", "Things"));
    ASSERT_NO_FATAL_FAILURE(writeSong(things + "/06 Song.mp3", "Sixth", "Other", "Things"));
    ASSERT_NO_FATAL_FAILURE(writeSong(things + "/07 Keep.mp3", "Kept", "Other", "Things"));
    ASSERT_NO_FATAL_FAILURE(launch(300));
    rescan();
    ASSERT_EQ(model->tracks().size(), 7);
    const qint64 scansBefore = model->shownScanID();

    // New versions made aside, then put in place by one other program.
    const QString aside = test::makeTempDir(QStringLiteral("aside"));
    for (int n = 1; n <= 3; ++n)
        ASSERT_NO_FATAL_FAILURE(writeSong(aside + QStringLiteral("/%1.mp3").arg(n), QStringLiteral("New %1").arg(n), "Birch", "Echos"));
    test::FileOpenWatch opens;
    ASSERT_TRUE(opens.watch(things));
    ASSERT_TRUE(test::runShell(music, QStringLiteral(
        "for n in 1 2 3; do mv \"%1/$n.mp3\" \"Birch/Echos/CD1/0$n Song.mp3\"; done && "
        "rm \"Birch/Echos/CD1/04 Song.mp3\" && "
        "mv \"Other/Things/05 Song.mp3\" \"Other/Things/05 Renamed.mp3\" && "
        "mkdir -p Later/Album && mv \"Other/Things/06 Song.mp3\" \"Later/Album/06 Song.mp3\"").arg(aside)));

    const QString later = music + "/Later/Album/06 Song.mp3";
    auto titlesAre = [&](const QList<LocalTrack>& tracks, const QHash<QString, QString>& expected) {
        QHash<QString, QString> titles;
        for (const LocalTrack& t : tracks)
            titles.insert(t.url, t.title);
        return titles == expected;
    };
    QHash<QString, QString> expected{{song(1), "New 1"},
                                     {song(2), "New 2"},
                                     {song(3), "New 3"},
                                     {things + "/05 Renamed.mp3", "Fifth"},
                                     {later, "Sixth"},
                                     {things + "/07 Keep.mp3", "Kept"}};
    EXPECT_TRUE(QTest::qWaitFor([&] { return titlesAre(model->tracks(), expected); }, 60000))
        << "the window never showed the changes";
    EXPECT_TRUE(titlesAre(served(), expected)) << "/library does not list what the folder holds";
    EXPECT_GT(model->shownScanID(), scansBefore);

    // In the folder added later, a file rewritten in place by a tag editor that keeps its size
    // and puts its time back: read again all the same.
    waitIdle();
    ASSERT_NO_FATAL_FAILURE(writeSong(aside + "/6.mp3", "Sixty", "Other", "Things"));
    const auto before = sizeAndTime(later);
    ASSERT_EQ(sizeAndTime(aside + "/6.mp3").first, before.first) << "the versions differ in size";
    ASSERT_TRUE(test::runShell(music, QStringLiteral(
        "touch -r \"%1\" \"%2/stamp\" && cat \"%2/6.mp3\" > \"%1\" && touch -r \"%2/stamp\" \"%1\"").arg(later, aside)));
    ASSERT_EQ(sizeAndTime(later), before);
    expected.insert(later, "Sixty");
    EXPECT_TRUE(QTest::qWaitFor([&] { return titlesAre(model->tracks(), expected); }, 60000))
        << "the file rewritten in place was not read again";
    EXPECT_TRUE(titlesAre(served(), expected));
    waitIdle();
    EXPECT_EQ(opens.opens().count(things + "/07 Keep.mp3"), 0) << "an unchanged file was opened";
}
