#include "FileOpenWatch.h"
#include "TestSupport.h"
#include "library/scan/LibraryScanner.h"
#include "library/scan/MediaMetadataReader.h"
#include "library/scan/MediaReadRequests.h"
#include "library/scan/TagProbe.h"
#include "library/scan/TagReader.h"
#include "platform/ProcessRunner.h"
#include "platform/ThreadLatency.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace vireo;

namespace {

const QString kHelper = QStringLiteral(VIREO_TAGPROBE_PATH);

std::optional<FFProbeResponse> ffprobeResponse(const QString& path)
{
    const QStringList arguments{"-v", "error", "-print_format", "json", "-show_format", "-show_streams", path};
    const ProcessResult result = runProcessBlocking(findProgram("ffprobe"), arguments);
    if (!result.ok())
        return std::nullopt;
    return decodeFFProbeResponse(result.standardOutput);
}

std::string describe(const std::optional<QMap<QString, QString>>& tags)
{
    if (!tags)
        return "(none)";
    std::string out;
    for (auto it = tags->constBegin(); it != tags->constEnd(); ++it)
        out += it.key().toStdString() + "=" + it.value().toStdString() + "; ";
    return out;
}

// Field by field, so a difference names the field.
void expectSameResponse(const FFProbeResponse& helper, const FFProbeResponse& ffprobe)
{
    ASSERT_EQ(helper.format.has_value(), ffprobe.format.has_value());
    if (helper.format) {
        EXPECT_EQ(helper.format->duration, ffprobe.format->duration) << "format duration";
        EXPECT_EQ(describe(helper.format->tags), describe(ffprobe.format->tags)) << "format tags";
    }
    ASSERT_EQ(helper.streams.size(), ffprobe.streams.size());
    for (qsizetype i = 0; i < helper.streams.size(); ++i) {
        const FFProbeStream& a = helper.streams[i];
        const FFProbeStream& b = ffprobe.streams[i];
        EXPECT_EQ(a.codecType, b.codecType) << "stream " << i;
        EXPECT_EQ(a.duration, b.duration) << "stream " << i;
        EXPECT_EQ(describe(a.tags), describe(b.tags)) << "stream " << i;
    }
}

void expectSameMetadata(const FFProbeMetadata& a, const FFProbeMetadata& b)
{
    EXPECT_EQ(a.title, b.title);
    EXPECT_EQ(a.artist, b.artist);
    EXPECT_EQ(a.albumArtist, b.albumArtist);
    EXPECT_EQ(a.album, b.album);
    EXPECT_EQ(a.albumYear, b.albumYear);
    EXPECT_EQ(a.discNumber, b.discNumber);
    EXPECT_EQ(a.discTotal, b.discTotal);
    EXPECT_EQ(a.trackNumber, b.trackNumber);
    EXPECT_EQ(a.durationSeconds, b.durationSeconds);
}

struct CorpusFile {
    const char* name;
    QStringList arguments; // before the output path; the tone is input 0
    FFProbeMetadata expected;
};

template <typename T>
std::optional<T> some(T value)
{
    return value;
}

// Files of every format the library reads, with every tag key the reader looks for, spread over them.
class Corpus : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root = test::makeTempDir(QStringLiteral("corpus"));
        const QString cover = root + QStringLiteral("/cover.png");
        ASSERT_TRUE(test::runFfmpeg({"-f", "lavfi", "-i", "color=c=blue:s=16x16", "-frames:v", "1", cover}));
        const QStringList withCover{"-i", cover, "-map", "0", "-map", "1", "-c:v", "copy"};
        const QStringList secondTone{"-f", "lavfi", "-i", "sine=frequency=880:duration=2", "-map", "0", "-map", "1"};
        const QStringList bare{"-map_metadata", "-1", "-fflags", "+bitexact"};
        auto meta = [](std::initializer_list<const char*> pairs) {
            QStringList list;
            for (const char* pair : pairs)
                list << "-metadata" << QString::fromUtf8(pair);
            return list;
        };
        files = {
            {"id3v23 cover.mp3",
             withCover + QStringList{"-c:a", "libmp3lame", "-id3v2_version", "3", "-metadata:s:v", "comment=Cover (front)"}
                 + meta({"title=Ünïcödé 日本語 🎵", "artist=Sïnger", "album_artist=Various Artists", "album=Hits",
                         "track=3/12", "disc=1/2", "date=2004-05-06"}),
             {}},
            {"id3v24 custom.mp3",
             QStringList{"-c:a", "libmp3lame"}
                 + meta({"title=  ", "tracktitle=From TrackTitle", "performer=Perf", "albumartist=AA",
                         "originalyear=1977", "tracknumber=7", "disk=4/5"}),
             {}},
            {"untagged.mp3", bare + QStringList{"-c:a", "libmp3lame"}, {}},
            {"tagged.m4a",
             withCover + QStringList{"-c:a", "aac", "-disposition:v:0", "attached_pic"}
                 + meta({"title=M4A Söng", "artist=Singer", "album=Hits", "track=5/9", "disc=2/2", "date=1999",
                         "composer=Comp"}),
             {}},
            {"free keys.m4a",
             QStringList{"-c:a", "aac", "-movflags", "use_metadata_tags"}
                 + meta({"composer=Only Composer", "albumartists=AAs", "releasedate=2011-01-01",
                         "track_number=9/10", "disc_number=3"}),
             {}},
            // The cover first, then two audio streams.
            {"two streams.m4a",
             QStringList{"-f", "lavfi", "-i", "sine=frequency=880:duration=2", "-i", cover, "-map", "2", "-map", "0",
                         "-map", "1", "-c:v", "copy", "-disposition:v:0", "attached_pic", "-c:a", "aac",
                         "-metadata", "album=Two", "-metadata", "title=Two Streams"},
             {}},
            {"vorbis.flac",
             withCover + QStringList{"-c:a", "flac", "-disposition:v:0", "attached_pic"}
                 + meta({"TITLE=Flac Söng", "ARTISTS=Many", "ALBUM-ARTIST=Dash", "Album Artist=Space", "YEAR=1988",
                         "TRACKNUMBER=2/8", "DISCNUMBER=1/1"}),
             {}},
            {"untagged.flac", bare + QStringList{"-c:a", "flac"}, {}},
            {"vorbis.ogg",
             QStringList{"-c:a", "libvorbis"}
                 + meta({"title=Ogg Song", "artist=Ogg Artist", "date=unknown", "year=1999", "TRACKNUMBER=4/7",
                         "PARTOFSET=2/3"}),
             {}},
            {"two streams.ogg",
             secondTone + QStringList{"-c:a", "libvorbis", "-metadata:s:a:0", "title=Left", "-metadata:s:a:1",
                                      "title=Right"},
             {}},
            {"voice.opus",
             QStringList{"-c:a", "libopus"}
                 + meta({"title=Opus ♫", "composer=Opus Composer", "originaldate=2020-02-02", "trkn=11",
                         "tpos=1/4", "disknumber=9"}),
             {}},
            {"info.wav", QStringList{} + meta({"title=Wav Song", "artist=W", "album=Wav Album", "date=2012"}), {}},
            {"untagged.wav", bare, {}},
            {"line\nbreak %41.mp3", QStringList{"-c:a", "libmp3lame"} + meta({"title=Odd Name"}), {}},
        };
        for (const CorpusFile& file : files)
            ASSERT_TRUE(test::makeTone(path(file.name), file.arguments, 2.0)) << file.name;
        test::writeFile(path("garbage.mp3"), "this is no audio");
    }

    static QString path(const char* name) { return root + QLatin1Char('/') + QString::fromUtf8(name); }

    static inline QString root;
    static inline QList<CorpusFile> files;
};

} // namespace

TEST_F(Corpus, HelperAnswersLikeFFProbeFieldByField)
{
    TagProbeClient client(kHelper);
    for (const CorpusFile& file : files) {
        SCOPED_TRACE(file.name);
        const std::optional<FFProbeResponse> expected = ffprobeResponse(path(file.name));
        ASSERT_TRUE(expected);
        TagProbeClient::Result answer = client.probe(path(file.name));
        // A busy machine can hold an honest read past the limit: like a scan, read it once more.
        if (answer.status == TagProbeClient::Status::Failed && client.lastReachedLimit())
            answer = client.probe(path(file.name));
        ASSERT_EQ(answer.status, TagProbeClient::Status::Answered);
        expectSameResponse(*answer.response, *expected);
        expectSameMetadata(ffprobeMetadata(*answer.response), ffprobeMetadata(*expected));
        // And through the reader's own path, helper against one ffprobe per file.
        ProbeSetup helper;
        helper.helper = kHelper;
        ProbeSetup ffprobe;
        ffprobe.ffprobe = findProgram("ffprobe");
        const FFProbeMetadata byFFProbe = readMetadataBlocking(path(file.name), ffprobe);
        expectSameMetadata(readMetadataBlocking(path(file.name), helper), byFFProbe);
        // The whole read of the scan (the file opened once for tags and artwork) gives the same.
        FileReading whole = readFileBlocking(path(file.name), helper, true);
        if (whole.reachedLimit)
            whole = readFileBlocking(path(file.name), helper, true);
        ASSERT_FALSE(whole.reachedLimit);
        expectSameMetadata(whole.tags, byFFProbe);
        EXPECT_EQ(whole.artwork, artworkFromAsset(loadMediaAsset(path(file.name), MediaLoad::Artwork)));
    }
    // One helper answered every file.
    EXPECT_GT(client.processId(), 0);
}

TEST_F(Corpus, TagsOfEveryKindAreRead)
{
    ProbeSetup setup;
    setup.helper = kHelper;
    struct Case {
        const char* name;
        FFProbeMetadata expected;
    };
    const Case cases[] = {
        {"id3v23 cover.mp3",
         {"Ünïcödé 日本語 🎵", "Sïnger", "Various Artists", "Hits", 2004, 1, 2, 3, 2}},
        {"id3v24 custom.mp3", {"From TrackTitle", "Perf", "AA", std::nullopt, 1977, 4, 5, 7, 2}},
        {"tagged.m4a", {"M4A Söng", "Singer", std::nullopt, "Hits", 1999, 2, 2, 5, 2}},
        {"free keys.m4a", {std::nullopt, "Only Composer", "AAs", std::nullopt, 2011, 3, std::nullopt, 9, 2}},
        {"two streams.m4a", {"Two Streams", std::nullopt, std::nullopt, "Two", std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt, 2}},
        {"vorbis.flac", {"Flac Söng", "Many", "Dash", std::nullopt, 1988, 1, 1, 2, 2}},
        {"vorbis.ogg", {"Ogg Song", "Ogg Artist", std::nullopt, std::nullopt, std::nullopt, 2, 3, 4, 2}},
        {"two streams.ogg", {"Left", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt, 2}},
        {"voice.opus", {"Opus ♫", "Opus Composer", std::nullopt, std::nullopt, 2020, 9, std::nullopt, 11, 2}},
        {"info.wav", {"Wav Song", "W", std::nullopt, "Wav Album", 2012, std::nullopt, std::nullopt, std::nullopt, 2}},
        {"line\nbreak %41.mp3", {"Odd Name", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectSameMetadata(probeFileTags(path(c.name), setup), c.expected);
    }
    // Untagged files give only their duration; a file that is no audio gives nothing.
    for (const char* name : {"untagged.mp3", "untagged.flac", "untagged.wav"}) {
        SCOPED_TRACE(name);
        FFProbeMetadata durationOnly;
        durationOnly.durationSeconds = 2;
        expectSameMetadata(probeFileTags(path(name), setup), durationOnly);
    }
    EXPECT_FALSE(probeFileTags(path("garbage.mp3"), setup).hasAnyValue());
    EXPECT_FALSE(probeFileTags(path("missing.mp3"), setup).hasAnyValue());
}

TEST_F(Corpus, HelperReadsTagsAndArtworkLikeTheInProcessReader)
{
    ProbeSetup setup;
    setup.helper = kHelper;
    QList<const char*> names;
    for (const CorpusFile& file : files)
        names << file.name;
    names << "garbage.mp3" << "missing.mp3";
    int covers = 0;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        expectSameMetadata(readMediaMetadataBounded(path(name), setup), readAVFoundationMetadata(path(name)));
        const std::optional<QByteArray> inProcess = artworkFromAsset(loadMediaAsset(path(name), MediaLoad::Artwork));
        EXPECT_EQ(readEmbeddedArtworkBounded(path(name), setup), inProcess);
        covers += inProcess ? 1 : 0;
    }
    EXPECT_GE(covers, 3);
}

// Each kind of file the way a library holds it (tagged or not, a cover of a few hundred bytes or
// one of over a megabyte in front of the audio, an MP3 with or without its Xing frame) read as a
// scan reads it: its length is the tone's, read from its headers where they give it and by its bit
// rate where they do not (an MP3 without an Xing frame); its tags and cover are the ones written;
// and the helper's whole answer is ffprobe's, field by field.
TEST(TagProbeDuration, EveryKindOfFileGetsItsLengthTagsAndCover)
{
    const QString dir = test::makeTempDir(QStringLiteral("durations"));
    const QString smallCover = dir + QStringLiteral("/small.jpg");
    const QString largeCover = dir + QStringLiteral("/large.jpg");
    ASSERT_TRUE(test::runFfmpeg({"-f", "lavfi", "-i", "color=c=teal:s=64x64", "-frames:v", "1", smallCover}));
    // Noise keeps the picture large: its tag is longer than FFmpeg's whole format probe.
    ASSERT_TRUE(test::runFfmpeg({"-f", "lavfi", "-i", "color=c=teal:s=1400x1400", "-vf",
                                 "noise=alls=60:allf=u,format=yuvj420p", "-frames:v", "1", "-q:v", "1", largeCover}));
    ASSERT_GT(QFileInfo(largeCover).size(), 1 << 20);

    const QStringList tags{"-metadata", "title=Song", "-metadata", "artist=Singer", "-metadata", "album=Record",
                           "-metadata", "track=3/10", "-metadata", "disc=1/2", "-metadata", "date=1999"};
    const FFProbeMetadata tagged{"Song", "Singer", std::nullopt, "Record", 1999, 1, 2, 3, 7};
    FFProbeMetadata untagged;
    untagged.durationSeconds = 7;
    const QStringList noXing{"-write_xing", "0"};
    const QStringList cbr{"-c:a", "libmp3lame", "-b:a", "128k"};
    const QStringList vbr{"-c:a", "libmp3lame", "-q:a", "4"};
    struct Case {
        const char* name;
        QStringList arguments; // the tone is input 0
        QString cover;
        FFProbeMetadata expected;
        bool estimate = false; // timed by the bit rate of its first frames: only ffprobe's length is known
        QString secondCover = {}; // stored after the first: the first is the file's picture
    };
    const Case cases[] = {
        {"cbr.mp3", cbr + tags, {}, tagged},
        {"cbr small cover.mp3", cbr + tags, smallCover, tagged},
        {"cbr large cover.mp3", cbr + tags, largeCover, tagged},
        {"cbr without xing.mp3", cbr + noXing + tags, {}, tagged},
        {"cbr without xing large cover.mp3", cbr + noXing + tags, largeCover, tagged},
        {"vbr.mp3", vbr + tags, {}, tagged},
        {"vbr large cover.mp3", vbr + tags, largeCover, tagged},
        {"vbr without xing.mp3", vbr + noXing + tags, {}, tagged, true},
        {"vbr without xing large cover.mp3", vbr + noXing + tags, largeCover, tagged, true},
        {"untagged.mp3", cbr + QStringList{"-map_metadata", "-1"}, {}, untagged},
        {"a.flac", QStringList{"-c:a", "flac"} + tags, {}, tagged},
        {"large cover.flac", QStringList{"-c:a", "flac"} + tags, largeCover, tagged},
        {"untagged.flac", {"-c:a", "flac", "-map_metadata", "-1", "-fflags", "+bitexact"}, {}, untagged},
        {"a.m4a", QStringList{"-c:a", "aac"} + tags, {}, tagged},
        {"cover.m4a", QStringList{"-c:a", "aac"} + tags, smallCover, tagged},
        {"faststart large cover.m4a", QStringList{"-c:a", "aac", "-movflags", "+faststart"} + tags, largeCover, tagged},
        {"a.ogg", QStringList{"-c:a", "libvorbis"} + tags, {}, tagged},
        {"untagged.ogg", {"-c:a", "libvorbis", "-map_metadata", "-1", "-fflags", "+bitexact"}, {}, untagged},
        {"a.opus", QStringList{"-c:a", "libopus"} + tags, {}, tagged},
        {"a.wav", {"-map_metadata", "-1", "-fflags", "+bitexact"}, {}, untagged},
        {"two covers.mp3", cbr + tags, smallCover, tagged, false, largeCover},
        {"two covers large first.mp3", cbr + tags, largeCover, tagged, false, smallCover},
        {"two covers.flac", QStringList{"-c:a", "flac"} + tags, smallCover, tagged, false, largeCover},
        {"two covers.m4a", QStringList{"-c:a", "aac"} + tags, largeCover, tagged, false, smallCover},
    };
    ProbeSetup setup;
    setup.helper = kHelper;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = dir + QLatin1Char('/') + QString::fromUtf8(c.name);
        QStringList arguments;
        if (!c.cover.isEmpty()) {
            arguments << "-i" << c.cover;
            if (!c.secondCover.isEmpty())
                arguments << "-i" << c.secondCover;
            arguments << "-map" << "0" << "-map" << "1";
            if (!c.secondCover.isEmpty())
                arguments << "-map" << "2";
            arguments << "-c:v" << "copy";
            if (file.endsWith(QLatin1String(".mp3")))
                arguments << "-id3v2_version" << "3" << "-metadata:s:v" << "comment=Cover (front)";
            else
                arguments << "-disposition:v" << "attached_pic";
        }
        ASSERT_TRUE(test::makeTone(file, arguments + c.arguments, 7.4));
        const std::optional<FFProbeResponse> byFFProbe = ffprobeResponse(file);
        ASSERT_TRUE(byFFProbe);

        TagProbeClient client(kHelper);
        TagProbeClient::Result answer = client.probe(file);
        // A busy machine can hold an honest read past the limit: like a scan, read it once more.
        if (answer.status == TagProbeClient::Status::Failed && client.lastReachedLimit())
            answer = client.probe(file);
        ASSERT_EQ(answer.status, TagProbeClient::Status::Answered);
        expectSameResponse(*answer.response, *byFFProbe);

        FileReading whole = readFileBlocking(file, setup, true);
        if (whole.reachedLimit)
            whole = readFileBlocking(file, setup, true);
        ASSERT_FALSE(whole.reachedLimit);
        FFProbeMetadata expected = c.expected;
        if (c.estimate)
            expected.durationSeconds = ffprobeMetadata(*byFFProbe).durationSeconds;
        expectSameMetadata(whole.tags, expected);
        // The length to a tenth of a second, not only once rounded.
        const std::optional<QString> length = answer.response->format ? answer.response->format->duration : std::nullopt;
        ASSERT_TRUE(length);
        if (!c.estimate)
            EXPECT_NEAR(length->toDouble(), 7.4, 0.1);
        QFile cover(c.cover);
        if (c.cover.isEmpty()) {
            EXPECT_FALSE(whole.artwork);
        } else {
            ASSERT_TRUE(cover.open(QIODevice::ReadOnly));
            EXPECT_TRUE(whole.artwork == cover.readAll()) << "the cover's bytes";
        }
        // The helper takes the picture its probe read; the in-process reader finds the same one,
        // and so does a read of the artwork alone.
        const std::optional<QByteArray> inProcess = artworkFromAsset(loadMediaAsset(file, MediaLoad::Artwork));
        EXPECT_TRUE(whole.artwork == inProcess) << "the in-process reader's picture";
        EXPECT_TRUE(readEmbeddedArtworkBounded(file, setup) == inProcess) << "the artwork read alone";
    }
}

TEST(TagProbeRequest, LineBreaksAndPercentSignsAreEscaped)
{
    const std::pair<QByteArray, QByteArray> cases[] = {
        {"/a/b.mp3", "/a/b.mp3\n"},
        {"/a\nb.mp3", "/a%0Ab.mp3\n"},
        {"/a\rb%41\t\x7f.mp3", "/a%0Db%2541%09%7F.mp3\n"},
        {"/Ü 日.mp3", "/Ü 日.mp3\n"},
    };
    for (const auto& [path, line] : cases)
        EXPECT_EQ(TagProbeClient::encodeRequest(path), line) << path.toStdString();
}

namespace {

// Two tagged files for the failure cases.
class Pair : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root = test::makeTempDir(QStringLiteral("pair"));
        ASSERT_TRUE(test::makeTone(path("vorbis.flac"), {"-c:a", "flac", "-metadata", "TITLE=Flac Söng"}));
        ASSERT_TRUE(test::makeTone(path("id3v23 cover.mp3"),
                                   {"-c:a", "libmp3lame", "-metadata", "album_artist=Various Artists"}));
    }
    static QString path(const char* name) { return root + QLatin1Char('/') + QString::fromUtf8(name); }
    static inline QString root;
};

// Whether a process (not necessarily ours) is gone within that long.
bool endsWithin(pid_t pid, int ms)
{
    for (int waited = 0; waited < ms; waited += 50) {
        if (::kill(pid, 0) != 0)
            return true;
        ::usleep(50 * 1000);
    }
    return ::kill(pid, 0) != 0;
}

} // namespace

TEST_F(Pair, HelperKilledWhileIdleIsReplacedBeforeTheNextFile)
{
    TagProbeClient client(kHelper);
    ASSERT_EQ(client.probe(path("id3v23 cover.mp3")).status, TagProbeClient::Status::Answered);
    const pid_t first = client.processId();
    ASSERT_GT(first, 0);
    ::kill(first, SIGKILL);
    ::usleep(100 * 1000); // let the socket see the end
    const TagProbeClient::Result next = client.probe(path("vorbis.flac"));
    ASSERT_EQ(next.status, TagProbeClient::Status::Answered);
    EXPECT_EQ(ffprobeMetadata(*next.response).title, "Flac Söng");
    EXPECT_GT(client.processId(), 0);
    EXPECT_NE(client.processId(), first);
}

// A helper works in a session of its own, below the window's priority: in the window's session
// the scan's helpers took most of its share of the processor on a busy machine.
TEST_F(Pair, HelpersWorkInASessionOfTheirOwnAtABackgroundPriority)
{
    TagProbeClient client(kHelper);
    ASSERT_EQ(client.probe(path("vorbis.flac")).status, TagProbeClient::Status::Answered);
    const pid_t helper = client.processId();
    ASSERT_GT(helper, 0);
    QFile stat(QStringLiteral("/proc/%1/stat").arg(helper));
    ASSERT_TRUE(stat.open(QIODevice::ReadOnly));
    const QByteArray text = stat.readAll();
    // Fields after the name: state is the first, the session the fourth, nice the seventeenth,
    // the policy the thirty-ninth.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    ASSERT_GT(fields.size(), 38);
    EXPECT_NE(fields[3].toInt(), int(::getsid(0)));
    EXPECT_EQ(fields[3].toInt(), int(::getsid(helper)));
    EXPECT_GE(fields[16].toInt(), std::max(kHelperNice, ::getpriority(PRIO_PROCESS, 0)));
    EXPECT_EQ(fields[38].toInt(), SCHED_BATCH);
}

TEST_F(Pair, OurHelperStuckOnAFileIsLeftAndEndsItself)
{
    // Opening a pipe with no writer blocks for ever.
    const QString fifo = root + "/stuck.mp3";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    TagProbeClient client(kHelper, 1000);
    ASSERT_EQ(client.probe(path("vorbis.flac")).status, TagProbeClient::Status::Answered);
    const pid_t stuck = client.processId();
    EXPECT_EQ(client.probe(fifo).status, TagProbeClient::Status::Failed);
    EXPECT_EQ(client.processId(), 0);
    // Given up by the watch, it is ended (not our child: through its process descriptor).
    EXPECT_TRUE(endsWithin(stuck, 60000));
    const TagProbeClient::Result next = client.probe(path("vorbis.flac"));
    ASSERT_EQ(next.status, TagProbeClient::Status::Answered);
    EXPECT_EQ(ffprobeMetadata(*next.response).title, "Flac Söng");
}

// Given up by its reader (the scan has stopped waiting for the file), our helper is ended at
// once instead of reading on until its own limit, here minutes away, stops it.
TEST_F(Pair, OurHelperGivenUpOnAFileIsEndedAtOnce)
{
    const QString fifo = root + "/given-up.mp3";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    TagProbeClient client(kHelper, 120000);
    ASSERT_EQ(client.probe(path("vorbis.flac")).status, TagProbeClient::Status::Answered);
    const pid_t held = client.processId();
    ASSERT_GT(held, 0);
    auto giveUp = std::make_shared<ReadGiveUp>();
    TagProbeClient::Result result;
    bool reachedLimit = false;
    std::thread reading([&] {
        ReadGiveUp::setForThisThread(giveUp);
        result = client.probe(fifo); // opening a pipe with no writer blocks for ever
        reachedLimit = client.lastReachedLimit();
        ReadGiveUp::setForThisThread(nullptr);
    });
    ::usleep(200 * 1000); // whether the request has gone out yet or not, the helper must end
    giveUp->giveUp();
    reading.join();
    EXPECT_EQ(result.status, TagProbeClient::Status::Failed);
    EXPECT_TRUE(reachedLimit);
    EXPECT_TRUE(endsWithin(held, 30000)); // far less than its own limit
    // The next file gets a new helper.
    const TagProbeClient::Result next = client.probe(path("vorbis.flac"));
    ASSERT_EQ(next.status, TagProbeClient::Status::Answered);
    EXPECT_NE(client.processId(), held);
}

TEST_F(Pair, HelperDyingOnAFileIsReplacedAndThatFileFails)
{
    // A stand-in that dies on one file and relays the others to the real helper.
    const QString wrapper = test::writeScript(test::makeTempDir(QStringLiteral("die")), "probe",
                                       "while IFS= read -r line; do\n"
                                       "  case \"$line\" in *vorbis.flac*) kill -9 $$;; esac\n"
                                       "  printf '%s\\n' \"$line\" | '" + kHelper.toUtf8() + "'\n"
                                       "done");
    TagProbeClient client(wrapper);
    ASSERT_EQ(client.probe(path("id3v23 cover.mp3")).status, TagProbeClient::Status::Answered);
    const pid_t first = client.processId();
    EXPECT_EQ(client.probe(path("vorbis.flac")).status, TagProbeClient::Status::Failed);
    EXPECT_EQ(client.processId(), 0);
    EXPECT_EQ(client.probe(path("id3v23 cover.mp3")).status, TagProbeClient::Status::Answered);
    EXPECT_NE(client.processId(), first);
}

TEST_F(Pair, HelperPastTheLimitTwiceLeavesTheFileUnread)
{
    // A stand-in that hangs on one file and relays the others to the real helper, noting each request.
    const QString dir = test::makeTempDir(QStringLiteral("hang"));
    const QString log = dir + "/requests";
    const QString wrapper = test::writeScript(dir, "probe",
                                       "while IFS= read -r line; do\n"
                                       "  printf '%s\\n' \"$line\" >> '" + log.toUtf8() + "'\n"
                                       "  case \"$line\" in *vorbis.flac*) exec sleep 60;; esac\n"
                                       "  printf '%s\\n' \"$line\" | '" + kHelper.toUtf8() + "'\n"
                                       "done");
    ProbeSetup setup;
    setup.helper = wrapper;
    setup.timeLimitMs = 1000;
    // Read once more, then given up: no fall-back read (the file keeps its names in a scan).
    const FFProbeMetadata fallen = readMetadataBlocking(path("vorbis.flac"), setup);
    EXPECT_FALSE(fallen.hasAnyValue());
    QFile requests(log);
    ASSERT_TRUE(requests.open(QIODevice::ReadOnly));
    EXPECT_EQ(requests.readAll().count("vorbis.flac"), 2);
    // The next file is read by a new helper; the wrapper starts the real helper for each line,
    // which on a busy machine can take longer than the short limit above.
    setup.timeLimitMs = 30000;
    EXPECT_EQ(readMetadataBlocking(path("id3v23 cover.mp3"), setup).albumArtist, "Various Artists");
}

TEST_F(Pair, MissingHelperFallsBackToFFProbe)
{
    ProbeSetup setup;
    setup.helper = root + "/no-such-helper";
    // Only a probe reads the album artist: the in-process reader has none.
    EXPECT_EQ(readMetadataBlocking(path("id3v23 cover.mp3"), setup).albumArtist, "Various Artists");
    setup.helper = path("vorbis.flac"); // present but not a program
    EXPECT_EQ(readMetadataBlocking(path("id3v23 cover.mp3"), setup).albumArtist, "Various Artists");
}

// Gigabytes of zeros named .mp3: every read of it passes the limit in the helper, and the scan
// goes on with what the names say.
TEST(TagProbeHostileFile, LargeZeroFileIsLeftWithItsNameFields)
{
    const QString root = test::makeTempDir(QStringLiteral("zeros"));
    ASSERT_TRUE(QDir().mkpath(root + "/Band/Record"));
    const QString zeros = root + "/Band/Record/03 - Quiet.mp3";
    {
        QFile file(zeros);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(qint64(2) << 30)); // sparse: costs no disk
    }
    ASSERT_TRUE(test::makeTone(root + "/Band/Record/01 - Loud.mp3",
                               {"-c:a", "libmp3lame", "-metadata", "title=Loud", "-metadata", "artist=Band"}));
    ProbeSetup setup;
    setup.helper = kHelper;
    setup.timeLimitMs = 500;
    EXPECT_FALSE(readMediaMetadataBounded(zeros, setup).hasAnyValue());
    EXPECT_EQ(readEmbeddedArtworkBounded(zeros, setup), std::nullopt);

    LibraryScanner::ScanOptions options;
    options.probeHelper = kHelper;
    options.probeTimeLimitMs = 500;
    options.maxConcurrentReads = 1;
    QHash<QString, int> artworkHandedOver;
    options.embeddedArtwork = [&](const QString& path, const std::optional<QByteArray>& bytes) -> std::optional<QString> {
        artworkHandedOver[path] += 1;
        EXPECT_FALSE(bytes && path == zeros);
        return std::nullopt;
    };
    test::FileOpenWatch opens;
    ASSERT_TRUE(opens.watch(root + "/Band/Record"));
    const int zerosReadBefore = tagProbeRequestCount(zeros);
    const QList<LocalTrack> tracks = LibraryScanner::scanBlocking(root, options);
    ASSERT_EQ(tracks.size(), 2);
    const LocalTrack& quiet = tracks[0].title == "Quiet" ? tracks[0] : tracks[1];
    EXPECT_EQ(quiet.title, "Quiet");
    EXPECT_EQ(quiet.artist, "Band");
    EXPECT_EQ(quiet.album, "Record");
    EXPECT_EQ(quiet.trackNumber, 3);
    EXPECT_EQ(quiet.durationSeconds, std::nullopt);
    EXPECT_EQ(quiet.albumArtURL, std::nullopt);
    // Read once, once more after the other file, then left to its names: no fall-back tag read
    // and no artwork read of their own; the artwork hook is told once, so nothing reads it later.
    // (Two opens of the file at once can show as one event: the helper that gave up may still hold it.)
    // Read once more only if its first read ended at the limit; a read still going once the others
    // are done is given up at once.
    EXPECT_GE(tagProbeRequestCount(zeros) - zerosReadBefore, 1);
    EXPECT_LE(tagProbeRequestCount(zeros) - zerosReadBefore, 2);
    const QStringList opened = opens.opens();
    ASSERT_FALSE(opened.isEmpty());
    EXPECT_EQ(opened.back(), zeros) << opened.join(", ").toStdString();
    EXPECT_EQ(artworkHandedOver.value(zeros), 1);
    // The helper that gave up is replaced: the tagged file beside it is read in full.
    const LocalTrack& loud = tracks[0].title == "Quiet" ? tracks[1] : tracks[0];
    EXPECT_EQ(loud.title, "Loud");
    EXPECT_EQ(loud.durationSeconds, 1);
}

namespace {

struct LoneRead {
    QByteArray answer;
    long peakKiB = 0;
};

// One request to the helper started on its own, as `echo REQUEST | vireo-tagprobe` runs it, ended
// after `processorSeconds` of processor time (it keeps no limit of its own then): all it answers
// and its peak resident memory.
LoneRead readAlone(const QByteArray& request, int processorSeconds = 60)
{
    LoneRead read;
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        return read;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const QByteArray program = QFile::encodeName(kHelper);
    const QByteArray limit = "--cpu=" + QByteArray::number(processorSeconds);
    char prlimit[] = "prlimit";
    char* argv[] = {prlimit, const_cast<char*>(limit.constData()), const_cast<char*>(program.constData()), nullptr};
    pid_t pid = 0;
    const int error = ::posix_spawnp(&pid, "prlimit", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (error == 0) {
        [[maybe_unused]] const ssize_t sent = ::write(in[1], request.constData(), size_t(request.size()));
    }
    ::close(in[1]);
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            read.answer.append(buffer, n);
    }
    ::close(out[0]);
    rusage usage{};
    if (error == 0 && ::wait4(pid, nullptr, 0, &usage) == pid)
        read.peakKiB = usage.ru_maxrss;
    return read;
}

// An mp3 whose ID3v2 tag holds one picture frame of `pictureBytes` (zeros, sparse: no disk),
// followed by the audio of `audio`.
bool writeHugePictureMp3(const QString& path, const QString& audio, quint32 pictureBytes)
{
    QFile tone(audio);
    if (!tone.open(QIODevice::ReadOnly))
        return false;
    const QByteArray sound = tone.readAll();
    QByteArray frame = QByteArray("\0image/jpeg\0\x03\0", 14);
    const quint32 frameSize = quint32(frame.size()) + pictureBytes;
    const quint32 tagSize = 10 + frameSize;
    QByteArray head("ID3\x03\0\0", 6);
    for (int shift : {21, 14, 7, 0})
        head += char((tagSize >> shift) & 0x7f); // synchsafe
    head += "APIC";
    for (int shift : {24, 16, 8, 0})
        head += char((frameSize >> shift) & 0xff);
    head += QByteArray(2, '\0');
    head += frame;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(head) != head.size())
        return false;
    return file.seek(10 + tagSize) && file.write(sound) == sound.size();
}

} // namespace

// A file made to take memory (gigabytes of zeros, a picture frame of a quarter gigabyte) ends
// its read like one past the time limit, within a bound no honest file comes near; a 2,500 px
// cover of megabytes is still read whole.
TEST(TagProbeHostileFile, ReadsAskingForMoreMemoryThanHonestFilesEndLikeOnesPastTheLimit)
{
    constexpr long kBoundKiB = 256 * 1024;
    const QString root = test::makeTempDir(QStringLiteral("memory"));
    const QString zeros = root + "/zeros.mp3";
    {
        QFile file(zeros);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(qint64(2) << 30)); // sparse: costs no disk
    }
    const QString tone = root + "/tone.mp3";
    ASSERT_TRUE(test::makeTone(tone, {"-c:a", "libmp3lame", "-metadata", "title=Tone"}));
    const QString picture = root + "/picture.mp3";
    ASSERT_TRUE(writeHugePictureMp3(picture, tone, 250u << 20));
    const QString cover = root + "/cover.jpg";
    ASSERT_TRUE(test::runFfmpeg({"-f", "lavfi", "-i", "color=c=teal:s=2500x2500", "-vf",
                                 "noise=alls=60:allf=u,format=yuvj420p", "-frames:v", "1", "-q:v", "2", cover}));
    ASSERT_GT(QFileInfo(cover).size(), 3 << 20);
    const QString covered = root + "/covered.mp3";
    ASSERT_TRUE(test::makeTone(covered, {"-i", cover, "-map", "0", "-map", "1", "-c:v", "copy", "-c:a", "libmp3lame",
                                         "-id3v2_version", "3", "-metadata:s:v", "comment=Cover (front)",
                                         "-metadata", "title=Covered"}));

    // Every kind of read of the picture frame, and the probe's read of the zeros for a few seconds
    // (it grew by about 100 MB a second of processor time before): each within the bound.
    for (const QByteArray& kind : {QByteArray(kFileReadWithArtworkRequest), QByteArray(kMediaTagsRequest),
                                   QByteArray(kMediaArtworkRequest), QByteArray()}) {
        SCOPED_TRACE(kind.toStdString());
        const LoneRead read = readAlone(kind + TagProbeClient::encodeRequest(QFile::encodeName(picture)));
        EXPECT_LE(read.peakKiB, kBoundKiB);
        EXPECT_FALSE(read.answer.isEmpty());
        // Tags are read past a picture refused whole; a read that cannot go on ends as past the limit.
        if (read.answer.startsWith("{\"kind\""))
            EXPECT_EQ(read.answer, QByteArray(kTimeLimitAnswer) + '\n');
    }
    EXPECT_LE(readAlone(TagProbeClient::encodeRequest(QFile::encodeName(zeros)), 5).peakKiB, kBoundKiB);

    // Where the scan's own helper reads them, the hostile files end like reads past the limit, the
    // honest cover comes whole.
    ProbeSetup setup;
    setup.helper = kHelper;
    setup.timeLimitMs = 2000;
    for (const QString& hostile : {zeros, picture}) {
        const FileReading reading = readFileBlocking(hostile, setup, true);
        EXPECT_TRUE(reading.reachedLimit) << hostile.toStdString();
        EXPECT_EQ(reading.artwork, std::nullopt) << hostile.toStdString();
    }
    setup.timeLimitMs = 120000; // a loaded machine never holds an honest read that long
    const LoneRead honest =
        readAlone(QByteArray(kFileReadWithArtworkRequest) + TagProbeClient::encodeRequest(QFile::encodeName(covered)));
    EXPECT_LE(honest.peakKiB, kBoundKiB);
    EXPECT_TRUE(honest.answer.contains("\"Covered\""));
    EXPECT_GE(honest.answer.size(), QFileInfo(cover).size());
    const FileReading reading = readFileBlocking(covered, setup, true);
    EXPECT_EQ(reading.tags.title, "Covered");
    ASSERT_TRUE(reading.artwork);
    EXPECT_EQ(reading.artwork->size(), QFileInfo(cover).size());
}

// Reads that hang while every other file is read are given up at once (their helpers ended) and
// keep the names from their paths: the scan hands over the library without waiting for them, and
// the count counts the files as they are read.
TEST(TagProbeScan, HeldReadsDoNotKeepTheLibraryWaiting)
{
    const QString root = test::makeTempDir(QStringLiteral("held-scan"));
    const QStringList common{"-c:a", "libmp3lame", "-metadata", "album_artist=Album Artist", "-metadata", "album=A"};
    const QString held = root + "/Band/Record/00 held.mp3";
    ASSERT_TRUE(test::makeTone(held, common + QStringList{"-metadata", "title=Held"}));
    constexpr int kHonest = 25; // one progress report on the way
    for (int i = 1; i <= kHonest; ++i)
        ASSERT_TRUE(QFile::copy(held, root + QStringLiteral("/Band/Record/%1 honest.mp3").arg(i, 2, 10, QLatin1Char('0'))));
    // A stand-in that hangs on the held file (noting its process, and whether it ever got past
    // the hang) and passes every other request on to our helper.
    const QString dir = test::makeTempDir(QStringLiteral("hang-stand-in"));
    const QString hung = dir + "/hung";
    const QString hangs = dir + "/hangs";
    const QString wrapper = test::writeScript(dir, "probe",
                                       "while IFS= read -r line; do\n"
                                       "  case \"$line\" in *held.mp3)\n"
                                       "    echo $$ >> '" + hung.toUtf8() + "'; sleep 120 & echo $! >> '" + hangs.toUtf8()
                                           + "'; wait;;\n"
                                       "  esac\n"
                                       "  printf '%s\\n' \"$line\" | '" + kHelper.toUtf8() + "'\n"
                                       "done");
    LibraryScanner::ScanOptions options;
    options.probeHelper = wrapper;
    options.probeTimeLimitMs = 600000; // the hang is never past the limit
    options.maxConcurrentReads = 3;
    QStringList passedLimit;
    options.readPassedLimit = [&](const QString& path) { passedLimit << path; };
    // Whether the held read was still hanging when the count reached the honest files.
    auto hanging = [&] {
        QFile pids(hung);
        if (!pids.open(QIODevice::ReadOnly))
            return false;
        const QList<QByteArray> lines = pids.readAll().trimmed().split('\n');
        return !lines.isEmpty() && ::kill(pid_t(lines.back().toInt()), 0) == 0;
    };
    QList<qint64> counts;
    bool hangingAtTheHonestCount = false;
    const LibraryScanner::ProgressHook progress = [&](qint64 processed, qint64 total, const QString& message) {
        if (message != "Reading local metadata")
            return;
        counts << processed << total;
        if (processed == kHonest)
            hangingAtTheHonestCount = hanging();
    };
    const QList<LocalTrack> tracks = LibraryScanner::scanBlocking(root, options, {}, progress);
    // The hang (a child the ended stand-in left behind, holding its socket) still goes on: the
    // scan did not wait for them.
    QFile hangPids(hangs);
    ASSERT_TRUE(hangPids.open(QIODevice::ReadOnly));
    const QList<QByteArray> hangList = hangPids.readAll().trimmed().split('\n');
    EXPECT_EQ(hangList.size(), 1);
    for (const QByteArray& pid : hangList) {
        EXPECT_EQ(::kill(pid_t(pid.toInt()), 0), 0) << "the scan waited for the held read";
        ::kill(pid_t(pid.toInt()), SIGKILL);
    }
    ASSERT_EQ(tracks.size(), kHonest + 1);
    for (const LocalTrack& track : tracks) {
        SCOPED_TRACE(track.url.toStdString());
        if (track.url == held) {
            EXPECT_NE(track.title, "Held"); // named by its path
            EXPECT_EQ(track.artist, "Band");
            EXPECT_EQ(track.album, "Record");
            EXPECT_EQ(track.durationSeconds, std::nullopt);
        } else {
            EXPECT_EQ(track.title, "Held"); // the copies' tags
            EXPECT_EQ(track.artist, "Album Artist");
            EXPECT_EQ(track.durationSeconds, 1);
        }
    }
    EXPECT_EQ(passedLimit, QStringList{held});
    EXPECT_EQ(counts, (QList<qint64>{0, kHonest + 1, kHonest, kHonest + 1, kHonest + 1, kHonest + 1}));
    EXPECT_TRUE(hangingAtTheHonestCount);
    EXPECT_EQ(tagProbeRequestCount(held), 1);
    // The hung stand-in was ended, not left to hang on.
    QFile hungPids(hung);
    ASSERT_TRUE(hungPids.open(QIODevice::ReadOnly));
    const QList<QByteArray> pids = hungPids.readAll().trimmed().split('\n');
    EXPECT_EQ(pids.size(), 1);
    for (const QByteArray& pid : pids)
        EXPECT_NE(::kill(pid_t(pid.toInt()), 0), 0) << pid.toStdString();
}

// A pass that reads given-up files again runs behind a library already shown: a read there that
// is slower than the others is waited for, not given up as held, whichever read ends first.
TEST(TagProbeScan, APassReadingFilesAgainWaitsForItsSlowReads)
{
    const QString root = test::makeTempDir(QStringLiteral("again-slow"));
    const QStringList common{"-c:a", "libmp3lame", "-metadata", "album_artist=Band", "-metadata", "album=A"};
    const QString slow = root + "/Band/A/01 slow.mp3";
    const QString quick = root + "/Band/A/02 quick.mp3";
    ASSERT_TRUE(test::makeTone(slow, common + QStringList{"-metadata", "title=Slow"}));
    ASSERT_TRUE(test::makeTone(quick, common + QStringList{"-metadata", "title=Quick"}));
    ASSERT_TRUE(test::makeTone(root + "/Band/A/03 saved.mp3", common));
    // The slow file's read takes far longer than twice the quick one's.
    const QString dir = test::makeTempDir(QStringLiteral("again-slow-stand-in"));
    const QString wrapper = test::writeScript(dir, "probe",
                                              "while IFS= read -r line; do\n"
                                              "  case \"$line\" in *slow.mp3) sleep 3;; esac\n"
                                              "  printf '%s\\n' \"$line\" | '" + kHelper.toUtf8() + "'\n"
                                              "done");
    LibraryScanner::ScanOptions options;
    options.probeHelper = wrapper;
    options.probeTimeLimitMs = 600000;
    options.readAgainPastLimit = false;
    options.readOnly = QSet<QString>{slow, quick};
    QStringList passedLimit;
    options.readPassedLimit = [&](const QString& path) { passedLimit << path; };
    const QList<LocalTrack> tracks = LibraryScanner::scanBlocking(root, options);
    EXPECT_EQ(passedLimit, QStringList());
    QHash<QString, QString> titles;
    for (const LocalTrack& track : tracks)
        titles.insert(track.url, track.title);
    EXPECT_EQ(titles.size(), 2); // the file not asked for is left out
    EXPECT_EQ(titles.value(slow), "Slow");
    EXPECT_EQ(titles.value(quick), "Quick");
}

// A first scan opens each new file once: the helper reads its tags, the fall-back tags when the
// probe finds nothing, and its embedded artwork from that one open.
TEST(TagProbeScan, EachNewFileIsOpenedOnceForItsTagsAndArtwork)
{
    const QString root = test::makeTempDir(QStringLiteral("once"));
    const QString album = root + "/Band/Record";
    ASSERT_TRUE(QDir().mkpath(album));
    const QString cover = root + "/cover.png";
    ASSERT_TRUE(test::runFfmpeg({"-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1", cover}));
    ASSERT_TRUE(test::makeTone(album + "/01 - Covered.mp3",
                               {"-i", cover, "-map", "0", "-map", "1", "-c:v", "copy", "-c:a", "libmp3lame",
                                "-id3v2_version", "3", "-metadata:s:v", "comment=Cover (front)", "-metadata",
                                "title=Covered", "-metadata", "artist=Band"}));
    ASSERT_TRUE(test::makeTone(album + "/02 - Plain.flac", {"-c:a", "flac", "-metadata", "TITLE=Plain"}));
    ASSERT_TRUE(test::makeTone(album + "/03 - Bare.m4a", {"-map_metadata", "-1", "-c:a", "aac"}));
    test::writeFile(album + "/04 - Noise.mp3", "this is no audio"); // the probe fails: fall-back read
    const QStringList files{album + "/01 - Covered.mp3", album + "/02 - Plain.flac", album + "/03 - Bare.m4a",
                            album + "/04 - Noise.mp3"};
    const std::optional<QByteArray> picture =
        artworkFromAsset(loadMediaAsset(album + "/01 - Covered.mp3", MediaLoad::Artwork));
    ASSERT_TRUE(picture);

    LibraryScanner::ScanOptions options;
    options.probeHelper = kHelper;
    options.probeTimeLimitMs = 60000; // no read of these is held past it, however busy the machine
    options.maxConcurrentReads = 2;
    QHash<QString, std::optional<QByteArray>> handedOver;
    std::mutex handing; // the hook runs on the reading threads
    options.embeddedArtwork = [&](const QString& path, const std::optional<QByteArray>& bytes) -> std::optional<QString> {
        std::lock_guard lock(handing);
        EXPECT_FALSE(handedOver.contains(path)) << path.toStdString();
        handedOver.insert(path, bytes);
        if (!bytes)
            return std::nullopt;
        return QStringLiteral("cache:found-") + QFileInfo(path).baseName();
    };
    test::FileOpenWatch opens;
    ASSERT_TRUE(opens.watch(album));
    const int requestsBefore = tagProbeRequestCount();
    const QList<LocalTrack> tracks = LibraryScanner::scanBlocking(root, options);
    EXPECT_EQ(tagProbeRequestCount() - requestsBefore, files.size());
    const QStringList opened = opens.opens();
    for (const QString& file : files) {
        EXPECT_EQ(opened.count(file), 1) << file.toStdString() << " in " << opened.join(", ").toStdString();
        EXPECT_EQ(tagProbeRequestCount(file), 1) << file.toStdString();
    }
    EXPECT_EQ(opened.size(), files.size());

    ASSERT_EQ(tracks.size(), 4);
    ASSERT_EQ(handedOver.size(), 4);
    EXPECT_EQ(handedOver.value(album + "/01 - Covered.mp3"), picture);
    for (const QString& file : files.mid(1))
        EXPECT_EQ(handedOver.value(file), std::nullopt) << file.toStdString();
    QHash<QString, LocalTrack> byPath;
    for (const LocalTrack& track : tracks)
        byPath.insert(track.url, track);
    EXPECT_EQ(byPath[album + "/01 - Covered.mp3"].albumArtURL, "cache:found-01 - Covered");
    EXPECT_EQ(byPath[album + "/01 - Covered.mp3"].title, "Covered");
    EXPECT_EQ(byPath[album + "/02 - Plain.flac"].albumArtURL, std::nullopt);
    EXPECT_EQ(byPath[album + "/02 - Plain.flac"].title, "Plain");
    EXPECT_EQ(byPath[album + "/03 - Bare.m4a"].title, "Bare");
    EXPECT_EQ(byPath[album + "/03 - Bare.m4a"].durationSeconds, 1);
    EXPECT_EQ(byPath[album + "/04 - Noise.mp3"].title, "Noise");
    EXPECT_EQ(byPath[album + "/04 - Noise.mp3"].artist, "Band");
}

// A read held past the limit once is made again after the other files (so a held-up file cannot
// hold them back), wherever the file comes in walk order, and the file keeps its tags.
TEST(TagProbeScan, ReadHeldUpOnceIsMadeAgainAfterTheOthers)
{
    const struct {
        const char* name;
        QStringList files; // in walk order; the held-up one is "busy"
    } cases[] = {
        {"held-up file last", {"1 one.mp3", "2 two.mp3", "3 three.mp3", "4 busy.mp3"}},
        {"held-up file first", {"1 busy.mp3", "2 two.mp3", "3 three.mp3", "4 four.mp3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString root = test::makeTempDir(QStringLiteral("held"));
        for (const QString& file : c.files) {
            ASSERT_TRUE(test::makeTone(root + "/" + file,
                                       {"-c:a", "libmp3lame", "-metadata", "album_artist=Album Artist", "-metadata",
                                        "album=A", "-metadata", "title=Tagged " + file}));
        }
        // A stand-in that answers its first request for the busy file as our helper answers a
        // file past the limit, and passes every other request on to our helper, noting each one.
        const QString dir = test::makeTempDir(QStringLiteral("busy"));
        const QString log = dir + "/requests";
        const QString held = dir + "/held";
        const QString wrapper = test::writeScript(
            dir, "probe",
            "while IFS= read -r line; do\n"
            "  printf '%s\\n' \"$line\" >> '" + log.toUtf8() + "'\n"
            "  case \"$line\" in *busy*) if [ ! -e '" + held.toUtf8() + "' ]; then\n"
            "    : > '" + held.toUtf8() + "'; printf '{\"kind\":\"time-limit\"}\\n'; exit 3; fi;; esac\n"
            "  printf '%s\\n' \"$line\" | '" + kHelper.toUtf8() + "'\n"
            "done");
        LibraryScanner::ScanOptions options;
        options.probeHelper = wrapper;
        options.maxConcurrentReads = 1;
        QStringList passedLimit;
        options.readPassedLimit = [&](const QString& path) { passedLimit << path; };
        const QList<LocalTrack> tracks = LibraryScanner::scanBlocking(root, options);
        ASSERT_EQ(tracks.size(), c.files.size());
        for (const LocalTrack& track : tracks) {
            SCOPED_TRACE(track.url.toStdString());
            EXPECT_EQ(track.title, "Tagged " + QFileInfo(track.url).fileName());
            EXPECT_EQ(track.artist, "Album Artist");
            EXPECT_EQ(track.durationSeconds, 1);
        }
        EXPECT_EQ(passedLimit, QStringList());
        QFile requests(log);
        ASSERT_TRUE(requests.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = requests.readAll().trimmed().split('\n');
        // Two requests for the busy file, the second after the requests for every other file;
        // one request for each other file.
        for (const QString& file : c.files) {
            const QByteArray ending = "/" + file.toUtf8();
            EXPECT_EQ(std::count_if(lines.cbegin(), lines.cend(), [&](const QByteArray& l) { return l.endsWith(ending); }),
                      file.contains("busy") ? 2 : 1)
                << file.toStdString();
        }
        ASSERT_EQ(lines.size(), c.files.size() + 1);
        EXPECT_TRUE(lines.back().contains("busy")) << lines.back().toStdString();
    }
}

namespace {

// Busy processes on one processor, with the calling thread (and so the threads and processes it
// starts) moved there too: what it starts gets a small share of that processor, as on a machine
// far busier than it has processors. Everything goes back when it ends.
class ProcessorHog {
public:
    explicit ProcessorHog(int processes)
    {
        CPU_ZERO(&m_before);
        if (sched_getaffinity(0, sizeof m_before, &m_before) != 0)
            return;
        int cpu = sched_getcpu();
        for (int i = 0; (cpu < 0 || !CPU_ISSET(cpu, &m_before)) && i < CPU_SETSIZE; ++i)
            cpu = CPU_ISSET(i, &m_before) ? i : -1;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        m_pinned = cpu >= 0 && sched_setaffinity(0, sizeof one, &one) == 0;
        for (int i = 0; m_pinned && i < processes; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                for (;;)
                    asm volatile("");
            }
            if (pid > 0)
                m_pids.push_back(pid);
        }
    }
    ~ProcessorHog()
    {
        for (const pid_t pid : m_pids) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        if (m_pinned)
            sched_setaffinity(0, sizeof m_before, &m_before);
    }
    ProcessorHog(const ProcessorHog&) = delete;
    ProcessorHog& operator=(const ProcessorHog&) = delete;

    bool running() const { return m_pinned && !m_pids.empty(); }

private:
    cpu_set_t m_before;
    bool m_pinned = false;
    std::vector<pid_t> m_pids;
};

} // namespace

// The limit counts the helper's processor time, so honest files keep every tag however busy the
// machine is, while a file made to keep the reader busy (gigabytes of zeros) still stops at it.
TEST(TagProbeScan, ReadsUnderAProcessorHogKeepEveryTagAndASpinningFileStillStops)
{
    const QString root = test::makeTempDir(QStringLiteral("hog"));
    const QString album = root + "/Band/Record";
    const QString cover = root + "/../hog-cover.png";
    ASSERT_TRUE(test::runFfmpeg({"-f", "lavfi", "-i", "color=c=green:s=300x300", "-frames:v", "1", cover}));
    const QStringList tags{"-metadata", "artist=Band", "-metadata", "album=Record", "-metadata", "date=1999"};
    ASSERT_TRUE(test::makeTone(album + "/01 - Covered.mp3",
                               QStringList{"-i", cover, "-map", "0", "-map", "1", "-c:v", "copy", "-c:a", "libmp3lame",
                                           "-id3v2_version", "3", "-metadata:s:v", "comment=Cover (front)",
                                           "-metadata", "title=Covered"} + tags));
    ASSERT_TRUE(test::makeTone(album + "/02 - Plain.flac", QStringList{"-c:a", "flac", "-metadata", "title=Plain"} + tags));
    ASSERT_TRUE(test::makeTone(album + "/03 - Boxed.m4a", QStringList{"-c:a", "aac", "-metadata", "title=Boxed"} + tags));
    ASSERT_TRUE(test::makeTone(album + "/04 - Vorbis.ogg", QStringList{"-c:a", "libvorbis", "-metadata", "title=Vorbis"} + tags));
    ASSERT_TRUE(test::makeTone(album + "/05 - Wave.wav", QStringList{"-metadata", "title=Wave"} + tags));

    LibraryScanner::ScanOptions options;
    options.probeHelper = kHelper;
    options.maxConcurrentReads = 2;
    QHash<QString, std::optional<QByteArray>> artwork;
    std::mutex handing; // the hook runs on the reading threads
    options.embeddedArtwork = [&](const QString& path, const std::optional<QByteArray>& bytes) -> std::optional<QString> {
        std::lock_guard lock(handing);
        artwork.insert(path, bytes);
        return std::nullopt;
    };
    QStringList passedLimit;
    options.readPassedLimit = [&](const QString& path) { passedLimit << path; };
    const QList<LocalTrack> idle = LibraryScanner::scanBlocking(root, options);
    ASSERT_EQ(idle.size(), 5);
    const QHash<QString, std::optional<QByteArray>> idleArtwork = artwork;
    ASSERT_TRUE(idleArtwork.value(album + "/01 - Covered.mp3"));
    ASSERT_EQ(passedLimit, QStringList());

    const QString zeros = album + "/07 - Quiet.mp3";
    {
        QFile file(zeros);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(qint64(2) << 30)); // sparse: costs no disk
    }
    // A limit an honest read of these files never comes near in processor time, while under the
    // hog each takes many times longer than that on the clock.
    options.probeTimeLimitMs = 1000;
    // Our helper under a name of its own, so that its loaded template starts under the hog.
    options.probeHelper = test::makeTempDir(QStringLiteral("hog-helper")) + "/" + kTagProbeHelperName;
    ASSERT_TRUE(QFile::link(kHelper, options.probeHelper));
    artwork.clear();
    QList<LocalTrack> busy;
    const int zerosReadBefore = tagProbeRequestCount(zeros);
    {
        ProcessorHog hog(8);
        ASSERT_TRUE(hog.running());
        busy = LibraryScanner::scanBlocking(root, options);
    }
    ASSERT_EQ(busy.size(), 6);
    for (const LocalTrack& track : idle) {
        SCOPED_TRACE(track.url.toStdString());
        const LocalTrack* same = nullptr;
        for (const LocalTrack& t : busy)
            same = t.url == track.url ? &t : same;
        ASSERT_TRUE(same);
        EXPECT_EQ(*same, track);
        EXPECT_EQ(artwork.value(track.url), idleArtwork.value(track.url));
    }
    EXPECT_EQ(passedLimit, QStringList{zeros});
    // Read once more only if its first read ended at the limit; a read still going once the others
    // are done is given up at once.
    EXPECT_GE(tagProbeRequestCount(zeros) - zerosReadBefore, 1);
    EXPECT_LE(tagProbeRequestCount(zeros) - zerosReadBefore, 2);
    for (const LocalTrack& track : busy) {
        if (track.url == zeros) {
            EXPECT_EQ(track.title, "Quiet");
            EXPECT_EQ(track.album, "Record");
            EXPECT_EQ(track.albumYear, std::nullopt);
            EXPECT_EQ(track.durationSeconds, std::nullopt);
        }
    }
}

TEST(TagProbeHelper, IsFoundBesideTheExecutableOnly)
{
    EXPECT_EQ(QFileInfo(kHelper).fileName(), QString::fromLatin1(kTagProbeHelperName));
    const QStringList candidates = programCandidates(QString::fromLatin1(kTagProbeHelperName));
    ASSERT_FALSE(candidates.isEmpty());
    EXPECT_EQ(candidates.front(), QCoreApplication::applicationDirPath() + "/" + kTagProbeHelperName);
    for (const QString& candidate : candidates)
        EXPECT_TRUE(QDir::isAbsolutePath(candidate)) << candidate.toStdString();
}

TEST(TagProbeScan, KilledHelperIsReplacedAndTheScanGoesOn)
{
    const QString root = test::makeTempDir(QStringLiteral("scan"));
    const QStringList common{"-c:a", "libmp3lame", "-metadata", "artist=Track Artist", "-metadata",
                             "album_artist=Album Artist", "-metadata", "album=A"};
    ASSERT_TRUE(test::makeTone(root + "/1 first.mp3", common + QStringList{"-metadata", "title=One"}));
    ASSERT_TRUE(test::makeTone(root + "/2 die.mp3", common + QStringList{"-metadata", "title=Two"}));
    ASSERT_TRUE(test::makeTone(root + "/3 last.mp3", common + QStringList{"-metadata", "title=Three"}));
    // A stand-in that dies on one file and relays the others to the real helper, noting each start.
    const QString dir = test::makeTempDir(QStringLiteral("die"));
    const QString log = dir + "/starts";
    const QString wrapper = test::writeScript(dir, "probe",
                                       "echo $$ >> '" + log.toUtf8() + "'\n"
                                       "while IFS= read -r line; do\n"
                                       "  case \"$line\" in *die*) kill -9 $$;; esac\n"
                                       "  printf '%s\\n' \"$line\" | '" + kHelper.toUtf8() + "'\n"
                                       "done");
    LibraryScanner::ScanOptions options;
    options.probeHelper = wrapper;
    options.maxConcurrentReads = 1;
    // Every read here starts a fresh helper, and on a busy machine one start can take more than
    // twice another: read as the background pass reads, whose reads are never given up as held.
    options.readOnly = QSet<QString>{root + "/1 first.mp3", root + "/2 die.mp3", root + "/3 last.mp3"};
    const QList<LocalTrack> tracks = LibraryScanner::scanBlocking(root, options);
    ASSERT_EQ(tracks.size(), 3);
    QHash<QString, LocalTrack> byTitle;
    for (const LocalTrack& track : tracks)
        byTitle.insert(track.title, track);
    ASSERT_TRUE(byTitle.contains("One") && byTitle.contains("Two") && byTitle.contains("Three"));
    // The probe reads the album artist; the in-process reader, which took the dying file, does not.
    EXPECT_EQ(byTitle["One"].artist, "Album Artist");
    EXPECT_EQ(byTitle["Two"].artist, "Track Artist");
    EXPECT_EQ(byTitle["Three"].artist, "Album Artist");
    QFile starts(log);
    ASSERT_TRUE(starts.open(QIODevice::ReadOnly));
    EXPECT_EQ(starts.readAll().trimmed().split('\n').size(), 2);
}

// A cover of megabytes comes through the helper exactly as the file stores it, whichever way it
// is asked for, and the tags beside it are kept.
TEST(TagProbeArtwork, LargeCoverSurvivesTheHelperByteForByte)
{
    const QString root = test::makeTempDir(QStringLiteral("large-cover"));
    const QString cover = root + "/cover.jpg";
    // Noise makes a picture that no encoder can make small: several MB.
    ASSERT_TRUE(test::runFfmpeg({"-f", "lavfi", "-i", "color=c=teal:s=2500x2500", "-vf",
                                 "noise=alls=60:allf=u,format=yuvj420p", "-frames:v", "1", "-q:v", "2", cover}));
    ASSERT_GT(QFileInfo(cover).size(), 3 << 20);
    const QString mp3 = root + "/Large Cover.mp3";
    const QString flac = root + "/Large Cover.flac";
    const QStringList withCover{"-i", cover, "-map", "0", "-map", "1", "-c:v", "copy", "-metadata", "title=Big"};
    ASSERT_TRUE(test::makeTone(mp3, withCover + QStringList{"-c:a", "libmp3lame", "-id3v2_version", "3",
                                                             "-metadata:s:v", "comment=Cover (front)"}));
    ASSERT_TRUE(test::makeTone(flac, withCover + QStringList{"-c:a", "flac", "-disposition:v", "attached_pic"}));
    QFile picture(cover);
    ASSERT_TRUE(picture.open(QIODevice::ReadOnly));
    const QByteArray stored = picture.readAll();

    ProbeSetup setup;
    setup.helper = kHelper;
    setup.timeLimitMs = 120000; // a loaded machine never holds these reads that long
    for (const QString& file : {mp3, flac}) {
        SCOPED_TRACE(file.toStdString());
        const std::optional<QByteArray> inProcess = artworkFromAsset(loadMediaAsset(file, MediaLoad::Artwork));
        ASSERT_TRUE(inProcess);
        EXPECT_EQ(*inProcess, stored);
        const FileReading reading = readFileBlocking(file, setup, true);
        EXPECT_FALSE(reading.reachedLimit);
        ASSERT_TRUE(reading.artwork);
        EXPECT_EQ(reading.artwork->size(), stored.size());
        EXPECT_TRUE(*reading.artwork == stored);
        EXPECT_EQ(reading.tags.title, "Big");
        EXPECT_EQ(reading.tags.durationSeconds, 1);
        const std::optional<QByteArray> asked = readEmbeddedArtworkBounded(file, setup);
        ASSERT_TRUE(asked);
        EXPECT_TRUE(*asked == stored);
        // The same helper goes on answering after the binary part: the next file gets its own answer.
        EXPECT_EQ(readFileBlocking(file, setup, false).tags.title, "Big");
    }
}

// Reading goes on past a file that takes long: every file after it is read while it is still
// held, and the scan still hands over every track with its tags.
TEST(TagProbeScan, SlowFileDoesNotHoldBackTheFilesAfterIt)
{
    const QString root = test::makeTempDir(QStringLiteral("ahead"));
    const QStringList common{"-c:a", "libmp3lame", "-metadata", "album_artist=Album Artist", "-metadata", "album=A"};
    constexpr int kNext = 10;
    ASSERT_TRUE(test::makeTone(root + "/00 held.mp3", common + QStringList{"-metadata", "title=Held"}));
    for (int i = 1; i <= kNext; ++i) {
        const QString name = QStringLiteral("/%1 next.mp3").arg(i, 2, 10, QLatin1Char('0'));
        ASSERT_TRUE(test::makeTone(root + name, common + QStringList{"-metadata", QStringLiteral("title=Next %1").arg(i)}));
    }
    // A stand-in that relays every request to the real helper and notes each answered one; the
    // first file is held until every file after it has been answered (or, when reading waits for
    // it, until a minute has passed, which the test then sees).
    const QString dir = test::makeTempDir(QStringLiteral("stand-in"));
    const QString answered = dir + "/answered";
    const QString released = dir + "/released";
    const QString wrapper = test::writeScript(dir, "probe",
                                       "while IFS= read -r line; do\n"
                                       "  case \"$line\" in */00\\ held.mp3)\n"
                                       "    i=0\n"
                                       "    while [ \"$(cat '" + answered.toUtf8() + "' 2>/dev/null | wc -l)\" -lt "
                                           + QByteArray::number(kNext) + " ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                                       "    [ $i -lt 600 ] && : > '" + released.toUtf8() + "';;\n"
                                       "  esac\n"
                                       "  printf '%s\\n' \"$line\" | '" + kHelper.toUtf8() + "'\n"
                                       "  case \"$line\" in *\\ next.mp3) printf '%s\\n' \"$line\" >> '" + answered.toUtf8() + "';; esac\n"
                                       "done");
    LibraryScanner::ScanOptions options;
    options.probeHelper = wrapper;
    options.probeTimeLimitMs = 600000; // the held file is slow, never past the limit
    options.maxConcurrentReads = 2;
    const QList<LocalTrack> tracks = LibraryScanner::scanBlocking(root, options);
    EXPECT_TRUE(QFile::exists(released)) << "the files after the held one were not read while it was held";
    ASSERT_EQ(tracks.size(), kNext + 1);
    for (const LocalTrack& track : tracks) {
        SCOPED_TRACE(track.url.toStdString());
        EXPECT_EQ(track.artist, "Album Artist");
        EXPECT_EQ(track.durationSeconds, 1);
    }
    EXPECT_EQ(tagProbeRequestCount(root + "/00 held.mp3"), 1);
}
