/*
 * Runs the library scanner on real folders and checks the records, the progress reports, the
 * checkpoints and the log lines it produces. One fixture holds ffmpeg-made audio with known tags,
 * shared by its tests; another gives each test a fresh tree of empty files, where details come
 * from saved tracks or from names. A third scans through a helper program in a user namespace to
 * provoke permission errors. A scan first walks the folder, then reads or reuses each file, and
 * calls the hooks along the way, so many tests compare whole lists of hook calls.
 */
#include "TestSupport.h"
#include "library/scan/EmbeddedArtwork.h"
#include "library/scan/LibraryOrder.h"
#include "library/scan/LibraryScanner.h"
#include "library/scan/MediaMetadataReader.h"
#include "library/scan/TagReader.h"

#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace vireo;
using namespace vireo::LibraryScanner;

namespace {

// One call of the progress hook. Equality over all three fields lets a test compare a scan's whole
// sequence of reports at once.
struct Report {
    qint64 processed;
    qint64 total;
    QString message;
    friend bool operator==(const Report&, const Report&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Report. Without it a failed comparison would print raw bytes.
void PrintTo(const Report& r, std::ostream* os)
{
    *os << "(" << r.processed << ", " << r.total << ", " << r.message.toStdString() << ")";
}

// The messages are compared word for word. The first belongs to the walk, the second to a file
// that was read, and the third to a file whose saved track was reused.
const QString F = QStringLiteral("Finding music files");
const QString R = QStringLiteral("Reading local metadata");
const QString C = QStringLiteral("Checking library changes");

struct Recorder {
    QList<Report> reports;
    QStringList checkpoints;
    // Both hooks capture this, so the recorder has to stay in place and outlive the scan that
    // calls them.
    ProgressHook progress() { return [this](qint64 p, qint64 t, const QString& m) { reports.append({p, t, m}); }; }
    CheckpointHook checkpoint() { return [this](const QString& path) { checkpoints << path; }; }
};

// Returns a pointer into the given list, or null when no track has that path. The list has to
// outlive the pointer, so tests keep the scan result in a variable before they look at fields.
const LocalTrack* findTrack(const QList<LocalTrack>& tracks, const QString& path)
{
    for (const LocalTrack& t : tracks) {
        if (t.url == path)
            return &t;
    }
    return nullptr;
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened gives an empty array, the same as an empty file, so a caller
    // has to check for emptiness before comparing.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A library of ffmpeg-made files, made once for the whole binary.
class RealLibrary : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. An ASSERT that fails here marks the suite as
    // failed, so the tests do not work on a half-made library.
    static void SetUpTestSuite()
    {
        root = test::makeTempDir(QStringLiteral("library"));
        cover = root + QStringLiteral("/../cover.png");
        cover = QFileInfo(cover).absoluteFilePath();
        ASSERT_TRUE(test::runFfmpeg({"-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1", cover}));
        // The picture stream is copied, not encoded again, so that the covers read back later can
        // be compared byte for byte with the PNG.
        const QStringList withCover{"-i", cover, "-map", "0", "-map", "1", "-c:v", "copy"};
        // The track artist and the album artist differ on purpose: the title records then show
        // which reader and which tag supplied the artist.
        ASSERT_TRUE(test::makeTone(root + "/Tagged/a.mp3",
                                   withCover + QStringList{"-c:a", "libmp3lame", "-id3v2_version", "3",
                                                           "-metadata:s:v", "comment=Cover (front)",
                                                           "-metadata", "title=Song One", "-metadata", "artist=Singer",
                                                           "-metadata", "album_artist=Various Artists", "-metadata",
                                                           "album=Hits", "-metadata", "track=3/12", "-metadata",
                                                           "disc=1/2", "-metadata", "date=2004"}));
        ASSERT_TRUE(test::makeTone(root + "/Tagged/b.m4a",
                                   withCover + QStringList{"-c:a", "aac", "-disposition:v:0", "attached_pic",
                                                           "-metadata", "title=M4A Song", "-metadata", "artist=Singer",
                                                           "-metadata", "album=Hits", "-metadata", "track=5/9",
                                                           "-metadata", "disc=2/2", "-metadata", "date=1999"}));
        ASSERT_TRUE(test::makeTone(root + "/Tagged/c.flac",
                                   withCover + QStringList{"-c:a", "flac", "-disposition:v:0", "attached_pic",
                                                           "-metadata", "title=Flac Song"}));
        ASSERT_TRUE(test::makeTone(root + "/Tagged/d.ogg", {"-c:a", "libvorbis", "-metadata", "title=Ogg Song",
                                                            "-metadata", "TRACKNUMBER=4/7"}));
        ASSERT_TRUE(test::makeTone(root + "/Tagged/e.wav", {"-metadata", "title=Wav Song", "-metadata", "artist=W"}));
        // Drops the metadata and keeps the muxer from adding its own, so whatever these files'
        // records say about title, artist or album has to come from their names and folders.
        const QStringList untagged{"-map_metadata", "-1", "-fflags", "+bitexact"};
        ASSERT_TRUE(test::makeTone(root + "/Artist/Album (2004)/CD2/03 - Song.flac", untagged));
        ASSERT_TRUE(test::makeTone(root + "/Song.mp3", untagged));
        ASSERT_TRUE(test::makeTone(root + "/Track.MP3", untagged + QStringList{"-f", "mp3"}));
        // The files that must not be found are copies of a playable one, so they are left out
        // because of their name or place and not because they could not be read.
        ASSERT_TRUE(QFile::copy(root + "/Song.mp3", root + "/.hidden.mp3"));
        ASSERT_TRUE(QDir().mkpath(root + "/.hiddendir"));
        ASSERT_TRUE(QFile::copy(root + "/Song.mp3", root + "/.hiddendir/x.mp3"));
        ASSERT_TRUE(QDir().mkpath(root + "/Some.app"));
        ASSERT_TRUE(QFile::copy(root + "/Song.mp3", root + "/Some.app/inside.mp3"));
        ASSERT_TRUE(test::writeFile(root + "/notes.txt", "not music"));
    }

    static QString p(const char* relative) { return root + QLatin1Char('/') + QLatin1String(relative); }

    // Shared by all tests of the suite and written only during set-up. A test that added or
    // removed files under the root would change the counts the others expect.
    static inline QString root;
    static inline QString cover;
};

} // namespace

TEST_F(RealLibrary, TaggedAndUntaggedFilesBecomeRecords)
{
    Recorder recorder;
    const QList<LocalTrack> tracks = scanBlocking(root, {}, recorder.checkpoint(), recorder.progress());
    // Five files in Tagged, one under Artist and two directly in the root.
    ASSERT_EQ(tracks.size(), 8);

    const LocalTrack* mp3 = findTrack(tracks, p("Tagged/a.mp3"));
    ASSERT_TRUE(mp3);
    EXPECT_EQ(mp3->title, "Song One");
    EXPECT_EQ(mp3->artist, "Various Artists"); // album artist outranks the track artist
    EXPECT_EQ(mp3->album, "Hits");
    EXPECT_EQ(mp3->albumYear, 2004);
    EXPECT_EQ(mp3->trackNumber, 3);
    EXPECT_EQ(mp3->discNumber, 1);
    EXPECT_EQ(mp3->discTotal, 2);
    EXPECT_EQ(mp3->folder, "Tagged");
    EXPECT_EQ(mp3->fileExtension, "MP3");
    EXPECT_EQ(mp3->fileSize, QFileInfo(p("Tagged/a.mp3")).size());
    EXPECT_EQ(mp3->durationSeconds, 1);
    // The file does carry a cover, yet the scan leaves the art URL unset; reading the picture is
    // tested separately below.
    EXPECT_EQ(mp3->albumArtURL, std::nullopt);

    const LocalTrack* m4a = findTrack(tracks, p("Tagged/b.m4a"));
    ASSERT_TRUE(m4a);
    EXPECT_EQ(m4a->title, "M4A Song");
    EXPECT_EQ(m4a->artist, "Singer");
    EXPECT_EQ(m4a->trackNumber, 5);
    EXPECT_EQ(m4a->discNumber, 2);
    EXPECT_EQ(m4a->discTotal, 2);
    EXPECT_EQ(m4a->albumYear, 1999);
    EXPECT_EQ(m4a->fileExtension, "M4A");

    const LocalTrack* flac = findTrack(tracks, p("Tagged/c.flac"));
    ASSERT_TRUE(flac);
    EXPECT_EQ(flac->title, "Flac Song");
    EXPECT_EQ(flac->artist, "Tagged"); // from the folder
    // The file sits under a single folder, and a single folder is taken as the artist. Nothing is
    // left to name the album, so the placeholder is used.
    EXPECT_EQ(flac->album, "Unknown Album");

    const LocalTrack* ogg = findTrack(tracks, p("Tagged/d.ogg"));
    ASSERT_TRUE(ogg);
    EXPECT_EQ(ogg->title, "Ogg Song");
    EXPECT_EQ(ogg->trackNumber, 4);

    const LocalTrack* wav = findTrack(tracks, p("Tagged/e.wav"));
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->title, "Wav Song");
    EXPECT_EQ(wav->artist, "W");

    const LocalTrack* named = findTrack(tracks, p("Artist/Album (2004)/CD2/03 - Song.flac"));
    ASSERT_TRUE(named);
    // The stem "03 - Song" gives the title and number 3, and the folders "Artist/Album (2004)/CD2"
    // give artist, album and disc.
    EXPECT_EQ(named->title, "Song");
    EXPECT_EQ(named->artist, "Artist");
    EXPECT_EQ(named->album, "Album");
    EXPECT_EQ(named->trackNumber, 3);
    EXPECT_EQ(named->discNumber, 2); // the folder's disc hint
    // The year is cut from the album name, but it is not used as the album's year; that stays
    // unset without a tag.
    EXPECT_EQ(named->albumYear, std::nullopt);
    EXPECT_EQ(named->folder, "Artist/Album (2004)/CD2");

    const LocalTrack* loose = findTrack(tracks, p("Song.mp3"));
    ASSERT_TRUE(loose);
    EXPECT_EQ(loose->title, "Song");
    EXPECT_EQ(loose->artist, "Unknown Artist");
    EXPECT_EQ(loose->album, "Unknown Album");
    EXPECT_EQ(loose->folder, "");

    const LocalTrack* upper = findTrack(tracks, p("Track.MP3"));
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->fileExtension, "MP3");

    // Hidden files, hidden folders, packages and text files are not found.
    for (const char* gone : {".hidden.mp3", ".hiddendir/x.mp3", "Some.app/inside.mp3", "notes.txt"})
        EXPECT_FALSE(findTrack(tracks, p(gone))) << gone;

    // The result has to arrive in library order already, so sorting a copy again must change
    // nothing.
    QList<LocalTrack> ordered = tracks;
    sortTracksInLibraryOrder(ordered);
    EXPECT_EQ(tracks, ordered);

    // Reports come at every 25th file and at the total. With eight files only the start and the
    // end are left.
    EXPECT_EQ(recorder.reports, (QList<Report>{{0, 0, F}, {0, 8, R}, {8, 8, R}}));
    // Interval 200 never matches here: only the final checkpoint, the last file in walk order.
    EXPECT_EQ(recorder.checkpoints, QStringList{p("Track.MP3")});
}

TEST_F(RealLibrary, ParallelReadsKeepTheOneAtATimeOrderAndValues)
{
    // An interval of 1 makes the scan report a checkpoint after each file, so any change of order
    // between the two runs shows up.
    ScanOptions one;
    one.checkpointInterval = 1;
    one.maxConcurrentReads = 1;
    ScanOptions many = one;
    many.maxConcurrentReads = 8;
    Recorder a;
    Recorder b;
    const QList<LocalTrack> sequential = scanBlocking(root, one, a.checkpoint(), a.progress());
    const QList<LocalTrack> parallel = scanBlocking(root, many, b.checkpoint(), b.progress());
    EXPECT_EQ(sequential, parallel);
    // Reads may finish in any order when eight run at once, but the hooks still have to be called
    // in walk order. A resumed scan depends on that: a checkpoint for a later file would make it
    // skip earlier ones that were not done.
    EXPECT_EQ(a.reports, b.reports);
    EXPECT_EQ(a.checkpoints, b.checkpoints);
    EXPECT_EQ(a.checkpoints.size(), 9); // after each of 8 files, then the last one again
}

TEST_F(RealLibrary, MissingProbeFallsBackToTheInProcessReader)
{
    ScanOptions options;
    // No program exists at this path, so starting the probe fails for each file and the scan has
    // to read the tags itself.
    options.probeProgram = root + "/../no-such-ffprobe";
    const QList<LocalTrack> tracks = scanBlocking(root, options);
    // A missing probe must not cost any file its place: the same eight are found as with the
    // probe.
    ASSERT_EQ(tracks.size(), 8);
    const LocalTrack* mp3 = findTrack(tracks, p("Tagged/a.mp3"));
    ASSERT_TRUE(mp3);
    EXPECT_EQ(mp3->title, "Song One");
    EXPECT_EQ(mp3->artist, "Singer"); // the in-process reader has no album artist
    EXPECT_EQ(mp3->trackNumber, 3);
    EXPECT_EQ(mp3->discNumber, 1);
    EXPECT_EQ(mp3->discTotal, 2);
    EXPECT_EQ(mp3->albumYear, 2004);
    const LocalTrack* m4a = findTrack(tracks, p("Tagged/b.m4a"));
    ASSERT_TRUE(m4a);
    EXPECT_EQ(m4a->title, "M4A Song");
    EXPECT_EQ(m4a->album, "Hits");
    EXPECT_EQ(m4a->trackNumber, 5);
    EXPECT_EQ(m4a->discNumber, 2);
    EXPECT_EQ(m4a->albumYear, 1999);
    EXPECT_EQ(m4a->durationSeconds, 1);
    const LocalTrack* ogg = findTrack(tracks, p("Tagged/d.ogg"));
    ASSERT_TRUE(ogg);
    EXPECT_EQ(ogg->title, "Ogg Song");
    EXPECT_EQ(ogg->trackNumber, 4);
}

// A probe that makes no progress is stopped by the wall-clock guard, tried once more, and then
// the file is given up: no other reader spends more time on it.
TEST_F(RealLibrary, HangingProbeIsStoppedTriedOnceMoreAndThenGivenUp)
{
    const QString dir = test::makeTempDir(QStringLiteral("probe"));
    const QString starts = dir + "/starts";
    // Each start adds a line to a file, which is how the tries are counted later. With exec the
    // sleep takes the place of the shell, so stopping the process stops the sleep too and leaves
    // no child behind.
    const QString hanging = test::writeScript(dir, "ffprobe", "echo start >> '" + starts.toUtf8() + "'\nexec sleep 60");
    QElapsedTimer timer;
    timer.start();
    const FFProbeMetadata tags = QCoro::waitFor(readMetadata(p("Tagged/b.m4a"), hanging));
    const qint64 elapsed = timer.elapsed();
    // Two tries have to last at least two stall periods. The allowance of 100 ms for each absorbs
    // timer inaccuracy; there is no upper bound, so a slow machine does not fail the test.
    EXPECT_GE(elapsed, 2 * (probeStallPeriodMs(kProbeTimeLimitMs) - 100));
    // This file has tags that the in-process reader can read, as the test above shows. An empty
    // result therefore proves that no other reader was used after the probe was given up.
    EXPECT_FALSE(tags.hasAnyValue());
    QFile started(starts);
    ASSERT_TRUE(started.open(QIODevice::ReadOnly));
    EXPECT_EQ(started.readAll().count("start"), 2);
}

TEST_F(RealLibrary, EmbeddedCoversComeBackByteForByte)
{
    const QByteArray png = fileBytes(cover);
    // Guards the comparisons below, since an unreadable cover file would also give an empty array.
    ASSERT_FALSE(png.isEmpty());
    EXPECT_EQ(readEmbeddedArtworkBlocking(p("Tagged/a.mp3")), png);
    EXPECT_EQ(QCoro::waitFor(readEmbeddedArtwork(p("Tagged/b.m4a"))), png);
    EXPECT_EQ(readEmbeddedArtworkBlocking(p("Tagged/c.flac")), png);
    // A file without a cover, a file that is not music and a missing file all give an unset value,
    // not an empty picture.
    EXPECT_EQ(readEmbeddedArtworkBlocking(p("Tagged/e.wav")), std::nullopt);
    EXPECT_EQ(readEmbeddedArtworkBlocking(p("notes.txt")), std::nullopt);
    EXPECT_EQ(readEmbeddedArtworkBlocking(p("missing.mp3")), std::nullopt);
    EXPECT_FALSE(readAVFoundationMetadata(p("missing.mp3")).hasAnyValue());
}

// Libraries of empty files: every file is reused, or read with no probe, so nothing runs.
class FileTree : public ::testing::Test {
protected:
    // Each test gets its own tree, so tests may delete, link or lock files without disturbing each
    // other.
    void SetUp() override { root = test::makeTempDir(QStringLiteral("tree")); }
    // Creates an empty file and returns its full path, the same text the scan uses as the track's
    // url and as the key for saved tracks.
    QString add(const QString& relative)
    {
        const QString path = root + QLatin1Char('/') + relative;
        test::writeFile(path, QByteArray());
        return path;
    }
    // A saved track whose values cannot come from the empty file on disk: size 12345, duration 99
    // and a "Saved" title. A test can thus tell what was carried over from what was worked out
    // again.
    static LocalTrack saved(const QString& path)
    {
        LocalTrack t;
        t.url = path;
        t.title = "Saved " + QFileInfo(path).baseName();
        t.artist = "Saved Artist";
        t.album = "Saved Album";
        t.albumYear = 1990;
        t.trackNumber = 1;
        t.fileSize = 12345;
        t.durationSeconds = 99;
        // The folder and extension are wrong on purpose, because the scan has to replace them with
        // what the walk finds.
        t.folder = "stale";
        t.fileExtension = "STALE";
        t.albumArtURL = "cache:x";
        return t;
    }
    QString root;
};

TEST_F(FileTree, SavedTracksAreReusedWithoutTouchingTheFiles)
{
    const QString marker = root + "/../probe-ran-" + QFileInfo(root).fileName();
    ScanOptions options;
    // The probe is a script that leaves a marker file when it runs, so the marker's absence later
    // proves that no probe was started.
    options.probeProgram = test::writeScript(test::makeTempDir(), "ffprobe", "touch '" + marker.toUtf8() + "'; exit 1");
    const QString inDisc = add("Album/CD2/x.mp3");
    const QString withDisc = add("Album/CD2/y.mp3");
    options.existingTracksByPath.insert(inDisc, saved(inDisc));
    // This track already has a disc number that disagrees with its folder "CD2", to show which of
    // the two wins.
    LocalTrack three = saved(withDisc);
    three.discNumber = 3;
    options.existingTracksByPath.insert(withDisc, three);

    Recorder recorder;
    const QList<LocalTrack> tracks = scanBlocking(root, options, {}, recorder.progress());
    ASSERT_EQ(tracks.size(), 2);
    // Only folder, extension and the missing disc number are filled in from the walk. The rest
    // stays as saved, even the size 12345 for a file that is really empty.
    LocalTrack expected = saved(inDisc);
    expected.folder = "Album/CD2";
    expected.fileExtension = "MP3";
    expected.discNumber = 2;
    EXPECT_EQ(*findTrack(tracks, inDisc), expected);
    // The folder's disc hint only fills a gap; a saved disc number is kept.
    EXPECT_EQ(findTrack(tracks, withDisc)->discNumber, 3);
    EXPECT_FALSE(QFile::exists(marker));
    // The message is the one for reused files, as no file was read.
    EXPECT_EQ(recorder.reports.back(), (Report{2, 2, C}));
}

// A pass that reads only some files again (those whose reads were given up) reuses the saved
// ones and leaves every other file out unread.
TEST_F(FileTree, APassOverNamedFilesReadsOnlyThose)
{
    ScanOptions options;
    options.probeProgram = root + "/../no-such-ffprobe";
    const QString kept = add("Album/01 Kept.mp3");
    const QString named = add("Album/02 Named.mp3");
    const QString other = add("Album/03 Other.mp3");
    options.existingTracksByPath.insert(kept, saved(kept));
    // With this set given, a file without a saved track is read only if its path is in the set.
    options.readOnly = QSet<QString>{named};
    const QList<LocalTrack> tracks = scanBlocking(root, options);
    ASSERT_EQ(tracks.size(), 2);
    ASSERT_TRUE(findTrack(tracks, kept));
    EXPECT_EQ(findTrack(tracks, kept)->title, "Saved 01 Kept");
    ASSERT_TRUE(findTrack(tracks, named));
    // The file is empty and there is no probe, so the title "Named" can only come from the stem
    // "02 Named". That shows the file was really read in this pass.
    EXPECT_EQ(findTrack(tracks, named)->title, "Named");
    // It exists and is a music file, but it is neither saved nor named in the set, so it is left
    // out of the result.
    EXPECT_FALSE(findTrack(tracks, other));
}

TEST_F(FileTree, SavedTracksGetTheirFolderDiscHintAndExtensionFromTheWalk)
{
    ScanOptions options;
    options.probeProgram = root + "/../no-such-ffprobe"; // every music file below is saved
    // The disc comes from the nearest folder at or above the file that names one: "Album CD3"
    // beats the "CD1" above it, while "Other" names none and takes 1 from its parent. The
    // extension is stored in upper case whatever the file's own spelling.
    const struct {
        const char* relative;
        const char* folder;
        std::optional<qint64> disc;
        const char* extension;
    } found[] = {
        {"Root Song.mp3", "", std::nullopt, "MP3"},
        {"Artist/Album/Track.Mp3", "Artist/Album", std::nullopt, "MP3"},
        {"Artist/Album/Disc 2/Extras/Bonus.flac", "Artist/Album/Disc 2/Extras", 2, "FLAC"},
        {"Artist/CD1/Album CD3/x.ogg", "Artist/CD1/Album CD3", 3, "OGG"},
        {"Artist/CD1/Other/y.M4A", "Artist/CD1/Other", 1, "M4A"},
        {"\u00c9mile/\u00dcnder Disc 4/Caf\u00e9.wav", "\u00c9mile/\u00dcnder Disc 4", 4, "WAV"},
        {"\u00c9mile/\u00dcnder Disc 4/z.AIFF", "\u00c9mile/\u00dcnder Disc 4", 4, "AIFF"},
    };
    for (const auto& c : found) {
        const QString path = add(QString::fromUtf8(c.relative));
        LocalTrack t = saved(path);
        options.existingTracksByPath.insert(path, t);
    }
    // Names the walk has to pass over: other or missing extensions, a longer extension that starts
    // with mp3, a hidden file, a file inside a package, and a file called just "mp3". None is
    // saved, so one that slipped through would be read and raise the count.
    for (const char* ignored : {"Artist/Album/notes.txt", "Artist/Album/noext", "Artist/Album/a.mp3x",
                                "Artist/Album/.hidden.mp3", "Artist/Bundle.app/in.mp3", "Artist/Album/mp3"})
        add(QString::fromUtf8(ignored));

    const QList<LocalTrack> tracks = scanBlocking(root, options);
    // The exact count rules out the ignored names as well as lost tracks.
    ASSERT_EQ(tracks.size(), qsizetype(std::size(found)));
    for (const auto& c : found) {
        const QString path = root + QLatin1Char('/') + QString::fromUtf8(c.relative);
        const LocalTrack* track = findTrack(tracks, path);
        ASSERT_TRUE(track) << c.relative;
        EXPECT_EQ(track->folder, QString::fromUtf8(c.folder)) << c.relative;
        EXPECT_EQ(track->discNumber, c.disc) << c.relative;
        EXPECT_EQ(track->fileExtension, QString::fromUtf8(c.extension)) << c.relative;
    }
}

TEST_F(FileTree, ProgressResumeAndCheckpoints)
{
    ScanOptions options;
    QStringList music;
    // The text files sort before the music files, and the padded numbers make name order equal
    // number order. The walk thus meets 240 other entries first, which fixes where its progress
    // report falls.
    for (int i = 0; i < 240; ++i)
        add(QString("a%1.txt").arg(i, 3, 10, QLatin1Char('0')));
    for (int i = 0; i < 30; ++i) {
        music << add(QString("x%1.mp3").arg(i, 2, 10, QLatin1Char('0')));
        options.existingTracksByPath.insert(music.back(), saved(music.back()));
    }

    Recorder full;
    options.checkpointInterval = 10;
    EXPECT_EQ(scanBlocking(root, options, full.checkpoint(), full.progress()).size(), 30);
    // The 250th entry is x09.mp3: ten music files found by then.
    EXPECT_EQ(full.reports, (QList<Report>{{0, 0, F}, {10, 0, F}, {0, 30, R}, {25, 30, C}, {30, 30, C}}));
    // Every tenth file gives a checkpoint, and the end of the scan gives one more. As 30 is a
    // multiple of 10, the last file is reported twice.
    EXPECT_EQ(full.checkpoints, (QStringList{music[9], music[19], music[29], music[29]}));

    // Resuming after x02 leaves x03 to x29, which is 27 files, while the total stays 30. The count
    // runs from 0 to 27, so its last report is at 25. With an interval of -20 the checkpoint falls
    // on the 20th of those files, x22. An interval of 0 leaves only the final checkpoint.
    const struct {
        std::optional<QString> resumeAfter;
        qint64 interval;
        qsizetype count;
        QStringList checkpoints;
        Report last;
    } cases[] = {
        {music[2], 0, 27, {music[29]}, {25, 30, C}},                      // count never reaches the total
        {music[2], -20, 27, {music[22], music[29]}, {25, 30, C}},         // negative interval counts like 20
        {QString("/nowhere.mp3"), 1, 0, {}, {0, 30, R}},                 // no such path: everything left out
        {std::nullopt, 1, 30, music + QStringList{music[29]}, {30, 30, C}},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy that keeps the saved tracks, so no resume point or
        // interval carries over to the next.
        ScanOptions resumed = options;
        resumed.resumeAfterPath = c.resumeAfter;
        resumed.checkpointInterval = c.interval;
        Recorder recorder;
        const QList<LocalTrack> tracks = scanBlocking(root, resumed, recorder.checkpoint(), recorder.progress());
        EXPECT_EQ(tracks.size(), c.count) << c.interval;
        EXPECT_EQ(recorder.checkpoints, c.checkpoints) << c.interval;
        EXPECT_EQ(recorder.reports.back(), c.last) << c.interval;
        // The resume path itself counts as done, so its track is not in the result.
        if (c.resumeAfter == music[2]) {
            EXPECT_FALSE(findTrack(tracks, music[2]));
        }
    }
}

TEST_F(FileTree, FileThatVanishesAfterTheWalkIsLeftOut)
{
    ScanOptions options;
    options.probeProgram = root + "/../no-such-ffprobe";
    add("A/01 - One.mp3");
    const QString doomed = add("A/02 - Two.mp3");
    add("A/03 - Three.mp3");
    // The link points to a file that does not exist. The walk still counts it as music by its
    // name, and only the read finds out that nothing is there.
    ASSERT_TRUE(QFile::link(root + "/nowhere.mp3", root + "/A/04 - Dangling.mp3"));

    Recorder recorder;
    const ProgressHook record = recorder.progress();
    // The report with 0 processed and the reading message comes after the walk and before the
    // first read. Deleting the file inside that hook hits the gap between the two without
    // depending on timing.
    const ProgressHook progress = [&](qint64 processed, qint64 total, const QString& message) {
        if (message == R && processed == 0)
            QFile::remove(doomed); // gone between the walk and the read
        record(processed, total, message);
    };
    const QList<LocalTrack> tracks = scanBlocking(root, options, recorder.checkpoint(), progress);
    ASSERT_EQ(tracks.size(), 2);
    EXPECT_EQ(tracks[0].title, "One");
    EXPECT_EQ(tracks[0].trackNumber, 1);
    // The file is really empty, and a size of 0 is recorded as such.
    EXPECT_EQ(tracks[0].fileSize, 0);
    EXPECT_EQ(tracks[1].title, "Three");
    // Four music files were found, two were left out: the count never reaches the total.
    EXPECT_EQ(recorder.reports, (QList<Report>{{0, 0, F}, {0, 4, R}}));
    // The final checkpoint names the last file that gave a record, not the dangling link that the
    // walk met after it.
    EXPECT_EQ(recorder.checkpoints, QStringList{root + "/A/03 - Three.mp3"});
}

// Collects the warnings logged while it lives (from any thread).
class LogCapture {
public:
    // The pointer is set before the handler is installed, so the handler finds its capture from
    // the first message on.
    LogCapture()
    {
        active() = this;
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    // Undone in reverse order: the previous handler is back in place before the pointer is
    // cleared.
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        active() = nullptr;
    }
    QStringList lines() const
    {
        // Returns a copy made under the lock, since scan threads may still be logging while a test
        // reads the lines.
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }

private:
    // A Qt message handler is a plain function with no context argument, so it finds the capture
    // through this pointer. There is room for one capture at a time; a second one would take the
    // first one's place.
    static LogCapture*& active()
    {
        static LogCapture* capture = nullptr;
        return capture;
    }
    // Keeps every message whatever its type and does not pass it on to the previous handler. Tests
    // that expect exactly one line therefore also prove that nothing else was logged.
    static void handle(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        if (LogCapture* capture = active()) {
            QMutexLocker lock(&capture->m_mutex);
            capture->m_lines << message;
        }
    }
    mutable QMutex m_mutex;
    QStringList m_lines;
    QtMessageHandler m_previous = nullptr;
};

TEST_F(FileTree, LoopingLinksAreLeftOutAndTheScanGoesOn)
{
    ScanOptions options;
    options.probeProgram = root + "/../no-such-ffprobe";
    add("A/01 - One.mp3");
    add("A/02 - Two.mp3");
    // A link to itself, and two links to each other: following any of them fails with ELOOP.
    const QString self = root + "/A/03 - Self.mp3";
    // A relative link target is resolved from the folder that holds the link, so the bare file
    // name makes this link point to itself.
    ASSERT_EQ(::symlink("03 - Self.mp3", QFile::encodeName(self).constData()), 0);
    ASSERT_EQ(::symlink("05 - Pong.mp3", QFile::encodeName(root + "/A/04 - Ping.mp3").constData()), 0);
    ASSERT_EQ(::symlink("04 - Ping.mp3", QFile::encodeName(root + "/A/05 - Pong.mp3").constData()), 0);

    for (int run = 0; run < 2; ++run) { // a rescan goes the same way
        LogCapture log;
        Recorder recorder;
        const QList<LocalTrack> tracks = scanBlocking(root, options, {}, recorder.progress());
        ASSERT_EQ(tracks.size(), 2);
        EXPECT_EQ(tracks[0].title, "One");
        EXPECT_EQ(tracks[1].title, "Two");
        // Looping links are dropped before the total is fixed, unlike the dangling link in the
        // test above, so the count reaches 2 of 2.
        EXPECT_EQ(recorder.reports.back(), (Report{2, 2, R}));
        const QStringList lines = log.lines();
        // Each run has a new capture, so exactly one line for each link means it was neither
        // silent nor repeated within a scan.
        EXPECT_EQ(lines.filter(self).size(), 1) << lines.join('\n').toStdString();
        EXPECT_EQ(lines.filter("Ping.mp3").size(), 1);
        EXPECT_EQ(lines.filter("Pong.mp3").size(), 1);
    }
}

TEST_F(FileTree, FileLinksLeadingOutOfTheFolderAreLeftOutAndSaidOncePerScan)
{
    ScanOptions options;
    options.probeProgram = root + "/../no-such-ffprobe";
    const QString one = add("A/01 - One.mp3");
    // Outside: a secret, a database, and a sibling folder whose name starts like the root's.
    const QString outside = test::makeTempDir(QStringLiteral("elsewhere"));
    test::writeFile(outside + "/secret.txt", "owner secret");
    test::writeFile(outside + "/Library.sqlite", "SQLite format 3");
    // The path begins with the same characters as the root, so a plain prefix comparison without
    // the separator would wrongly take it as inside.
    test::writeFile(root + "-sibling/x.mp3", "");
    ASSERT_TRUE(QFile::link(outside + "/secret.txt", root + "/leak.mp3"));
    ASSERT_TRUE(QFile::link(outside + "/Library.sqlite", root + "/A/db.flac"));
    ASSERT_TRUE(QFile::link(root + "-sibling/x.mp3", root + "/A/sibling.mp3"));
    // Through a link inside the folder that leads out in its turn.
    ASSERT_TRUE(QFile::link(root + "/leak.mp3", root + "/A/relay.ogg"));
    // Links that stay inside keep working, relative or absolute.
    ASSERT_EQ(::symlink("A/01 - One.mp3", QFile::encodeName(root + "/02 - Two.mp3").constData()), 0);
    ASSERT_TRUE(QFile::link(one, root + "/A/03 - Three.mp3"));
    // Reached through a link to the root itself, the same files are inside.
    const QString rootLink = root + "-link";
    ASSERT_TRUE(QFile::link(root, rootLink));

    // The second pass names the root through a link. Both the root and the link targets have to be
    // resolved before they are compared, or each file would seem to lie outside.
    for (const QString& scanned : {root, rootLink}) {
        SCOPED_TRACE(scanned.toStdString());
        LogCapture log;
        const QList<LocalTrack> tracks = scanBlocking(scanned, options);
        QStringList titles;
        for (const LocalTrack& t : tracks)
            titles << t.title;
        // Sorted by title here, because only the set of tracks matters and not their library
        // order.
        titles.sort();
        EXPECT_EQ(titles, (QStringList{"One", "Three", "Two"}));
        const QStringList lines = log.lines();
        ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
        // The four are leak, db, sibling and relay. They share one line, which names some of them
        // and counts the rest, so a folder full of such links cannot flood the log.
        EXPECT_TRUE(lines[0].contains("4 file link(s) that lead outside the music folder")) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains("and 1 more")) << lines[0].toStdString();
    }

    // A saved track whose file has since become such a link is not reused either.
    ScanOptions rescan = options;
    // The saved record is complete and could be reused without opening the file, so the link check
    // has to come before reuse.
    LocalTrack leaked = saved(root + "/leak.mp3");
    rescan.existingTracksByPath.insert(leaked.url, leaked);
    EXPECT_FALSE(findTrack(scanBlocking(root, rescan), root + "/leak.mp3"));
}

TEST_F(FileTree, NamesThatAreNotUtf8AreCountedPerFolderAndLeftOut)
{
    ScanOptions options;
    options.probeProgram = root + "/../no-such-ffprobe";
    add("Album/01 - Fine.mp3");
    add("Album/Sub/02 - Deep.mp3");
    // QFile cannot name such files: they are made with the raw bytes.
    const QByteArray album = QFile::encodeName(root + "/Album/");
    // A lone byte E9 followed by a dot is not valid UTF-8, and FF and FE never occur in it. Such
    // names cannot be turned into a QString and back without changing.
    for (const QByteArray& name : {QByteArray("03 - Caf\xe9.mp3"), QByteArray("04 - \xff\xfe.flac")})
        ASSERT_TRUE(test::makeEmptyFileAt(album + name));
    // The folder's own name is invalid, so the walk cannot enter it by a QString path, and the
    // file inside is lost with it.
    const QByteArray badFolder = album + "Disc \xe9";
    ASSERT_EQ(::mkdir(badFolder.constData(), 0755), 0);
    ASSERT_TRUE(test::makeEmptyFileAt(badFolder + "/05 - Lost.mp3"));

    LogCapture log;
    Recorder recorder;
    const QList<LocalTrack> tracks = scanBlocking(root, options, recorder.checkpoint(), recorder.progress());
    ASSERT_EQ(tracks.size(), 2);
    EXPECT_TRUE(findTrack(tracks, root + "/Album/01 - Fine.mp3"));
    EXPECT_TRUE(findTrack(tracks, root + "/Album/Sub/02 - Deep.mp3"));
    // Nothing that could never be read is in the total, so the count reaches it.
    EXPECT_EQ(recorder.reports.back(), (Report{2, 2, R}));
    const QStringList lines = log.lines();
    ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
    // Two files and one folder make three. The file inside the bad folder is not counted, as the
    // walk never gets to it. All three lie directly in Album, so they share one line.
    EXPECT_TRUE(lines[0].contains("3 entries")) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains(root + "/Album")) << lines[0].toStdString();
}

// Root may read any file, so refusals are provoked in a user namespace (`unshare -U`), where the
// scanning process has no rights over files of the outer root.
class ScannerPermissions : public ::testing::Test {
protected:
    void SetUp() override
    {
        QProcess probe;
        probe.start(QStringLiteral("unshare"), {QStringLiteral("-U"), QStringLiteral("true")});
        // A failure to start, a time-out, a crash and a non-zero exit all mean that namespaces
        // cannot be used here, so the test is skipped and not failed.
        if (!probe.waitForFinished(10000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
            GTEST_SKIP() << "unshare -U is not available here";
        // Outside the 0700 scratch area, which the namespace's user could not enter at all.
        ASSERT_TRUE(dir.isValid());
        root = dir.path();
        // QTemporaryDir makes a folder that only its owner may enter. In the namespace the scan
        // counts as another user towards these files, so the root is opened to everyone and only
        // what a test locks is refused.
        ASSERT_TRUE(QFile::setPermissions(root, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                    | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                                    | QFileDevice::ReadOther | QFileDevice::ExeOther));
    }

    // Scans the root in the namespace: the helper's output lines and its log lines.
    void scanInNamespace(QStringList& lines, QStringList& logged)
    {
        // A failed ASSERT returns only from this helper, not from the test that called it. A
        // caller has to check for a fatal failure before it trusts the two lists.
        QProcess scan;
        scan.start(QStringLiteral("unshare"), {QStringLiteral("-U"), QStringLiteral(VIREO_SCAN_HELPER), root});
        ASSERT_TRUE(scan.waitForFinished(60000));
        const QString out = QString::fromUtf8(scan.readAllStandardOutput());
        const QString err = QString::fromUtf8(scan.readAllStandardError());
        // The helper exits with 1 when the scan threw and with 2 on a wrong number of arguments,
        // so its output is used only after a finished scan.
        ASSERT_EQ(scan.exitCode(), 0) << out.toStdString() << err.toStdString();
        lines = out.split('\n', Qt::SkipEmptyParts);
        logged = err.split('\n', Qt::SkipEmptyParts);
    }

    // Removes the folder with its contents when the test ends, so a test that locks a folder has
    // to unlock it first.
    QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/vireo-perm-XXXXXX")};
    QString root;
};

// A folder that may be listed but not searched (mode 0644) fails every look-up inside it with
// "Permission denied".
TEST_F(ScannerPermissions, UnreadableFolderIsLeftOutAndReportedOnce)
{
    for (const char* name : {"Open/01 - One.mp3", "Open/02 - Two.mp3", "Shut/03 - Three.mp3", "Shut/In/04 - Four.mp3"})
        test::writeFile(root + "/" + name, {});
    const QString shut = root + "/Shut";
    // Without the execute bit the names in the folder can still be listed, but no entry in it can
    // be opened or examined.
    ASSERT_TRUE(QFile::setPermissions(shut, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                                | QFileDevice::ReadOther));
    QStringList lines;
    QStringList logged;
    scanInNamespace(lines, logged);
    // Unlocked before the first check that could leave the test early, since the temporary folder
    // could not be emptied otherwise. That is why the fatal failure is looked for only on the next
    // line.
    QFile::setPermissions(shut, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(lines.filter("track "), (QStringList{"track " + root + "/Open/01 - One.mp3",
                                                   "track " + root + "/Open/02 - Two.mp3"}));
    // The files in the locked folder are not in the total, so the count still reaches it.
    EXPECT_EQ(lines.filter("report ").last(), "report 2 2 " + R);
    logged = logged.filter(shut);
    // Both the file and the subfolder in Shut fail, yet the folder is reported once and not for
    // each entry.
    ASSERT_EQ(logged.size(), 1) << logged.join('\n').toStdString();
    EXPECT_TRUE(logged[0].contains("Permission denied")) << logged[0].toStdString();
}

// A file that may not be opened at all (mode 000) could never play: it is left out, out of the
// total, and said once per scan.
TEST_F(ScannerPermissions, FilesThatCannotBeOpenedAreLeftOutAndSaidOncePerScan)
{
    const QStringList shut{root + "/Album/02 - mode000.mp3", root + "/Album/03 - Also Shut.flac"};
    for (const char* name : {"Album/01 - One.mp3", "Album/02 - mode000.mp3", "Album/03 - Also Shut.flac",
                             "Album/04 - Four.mp3"})
        test::writeFile(root + "/" + name, {});
    // Mode 0 locks the files themselves but not their folder, so they can still be deleted at
    // clean-up without being unlocked.
    for (const QString& file : shut)
        ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0), 0);
    QStringList lines;
    QStringList logged;
    ASSERT_NO_FATAL_FAILURE(scanInNamespace(lines, logged));
    EXPECT_EQ(lines.filter("track "), (QStringList{"track " + root + "/Album/01 - One.mp3",
                                                   "track " + root + "/Album/04 - Four.mp3"}));
    // The count reaches the total of files that can be read.
    EXPECT_EQ(lines.filter("report ").last(), "report 2 2 " + R);
    // Filtering by the first file's name leaves the line that mentions it; the checks below show
    // that the same line also covers the second file.
    logged = logged.filter("mode000");
    ASSERT_EQ(logged.size(), 1) << logged.join('\n').toStdString();
    EXPECT_TRUE(logged[0].contains("2 file(s) that cannot be read")) << logged[0].toStdString();
    EXPECT_TRUE(logged[0].contains(shut[1])) << logged[0].toStdString();
}

TEST_F(FileTree, EmptyAndMissingRoots)
{
    Recorder empty;
    EXPECT_TRUE(scanBlocking(root, {}, empty.checkpoint(), empty.progress()).isEmpty());
    // An empty folder is still a complete scan: it reports the walk and then a total of 0. There
    // is no last file, so no final checkpoint comes either.
    EXPECT_EQ(empty.reports, (QList<Report>{{0, 0, F}, {0, 0, R}}));
    EXPECT_TRUE(empty.checkpoints.isEmpty());

    Recorder missing;
    // A root that is missing gives an empty list without an exception, and the hooks are not
    // called at all. A caller can tell it from an empty folder only by the absence of reports.
    EXPECT_TRUE(scanBlocking(root + "/absent", {}, missing.checkpoint(), missing.progress()).isEmpty());
    EXPECT_TRUE(missing.reports.isEmpty());
    // A music file given as the root is treated like a missing folder and not scanned as a single
    // track.
    const QString file = add("file.mp3");
    EXPECT_TRUE(scanBlocking(file, {}, missing.checkpoint(), missing.progress()).isEmpty());
    EXPECT_TRUE(missing.reports.isEmpty());
}

TEST_F(FileTree, CancellationStopsBeforeTheNextFile)
{
    ScanOptions options;
    options.checkpointInterval = 1;
    options.probeProgram = root + "/../no-such-ffprobe";
    for (const char* name : {"a.mp3", "b.mp3", "c.mp3"})
        add(name);
    ScanCancellation cancellation;
    QStringList checkpoints;
    // Cancels from inside the first checkpoint, so the request comes at a known point between two
    // files and not at some moment that depends on timing.
    const CheckpointHook checkpoint = [&](const QString& path) {
        checkpoints << path;
        cancellation.cancel();
    };
    EXPECT_THROW(scanBlocking(root, options, checkpoint, {}, cancellation), ScanCancelledError);
    // Even with an interval of 1, nothing is reported after the cancelled file, not even the final
    // checkpoint.
    EXPECT_EQ(checkpoints, QStringList{root + "/a.mp3"});

    // The awaited form runs off the calling thread and rethrows at the co_await.
    EXPECT_THROW(test::await(scan(root, options, checkpoint, {}, cancellation)), ScanCancelledError);

    // Without a cancellation object the same options run to the end, so the earlier stop left
    // nothing behind in them.
    const QList<LocalTrack> tracks = QCoro::waitFor(scan(root, options));
    EXPECT_EQ(tracks.size(), 3);
}

TEST_F(RealLibrary, FileNamesReachTheProbeUnchanged)
{
    // Shell syntax and a leading dash in a name must reach the probe as plain text.
    const QString dir = test::makeTempDir(QStringLiteral("odd"));
    // If the path went through a shell, the quotes, the semicolon and the command substitution
    // would split it or run the touch command.
    const QString odd = dir + "/-v $(touch pwned) 'x' \"y\"; z.m4a";
    ASSERT_TRUE(QFile::copy(p("Tagged/b.m4a"), odd));
    const FFProbeMetadata probed = runFFProbe(odd);
    EXPECT_EQ(probed.title, "M4A Song");
    EXPECT_EQ(probed.trackNumber, 5);
    // The probe inherits the test's working folder, so that is where a command run from the name
    // would have left its file.
    EXPECT_FALSE(QFile::exists(QDir::current().filePath("pwned")));
}
