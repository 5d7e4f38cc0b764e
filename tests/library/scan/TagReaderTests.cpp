/*
 * Checks how song tags, durations and artwork become one FFProbeMetadata value by two routes: JSON
 * text as ffprobe prints it, and the item lists of a MediaAsset. The probe route first runs
 * decodeFFProbeResponse, which refuses a wrong shape, and then ffprobeMetadata, which picks the
 * values. The asset route feeds hand-built items to mediaMetadataFromAsset and artworkFromAsset,
 * so the rules of choice are tested without a media file. The last two tests make real tones in a
 * temporary folder and read them back, to pin which stored tag wins and how files are opened.
 */
#include "TestSupport.h"
#include "library/scan/MediaMetadataReader.h"
#include "library/scan/TagReader.h"

#include <QFile>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

using namespace vireo;

namespace {
// Has the optional type of the number fields, so it compares with them directly and can stand
// beside plain seconds in a table.
const std::optional<qint64> none = std::nullopt;

// A refused text records a failure that prints the JSON and yields an empty FFProbeMetadata, so
// the caller's checks still run instead of reading an empty optional.
FFProbeMetadata probe(const char* json)
{
    const auto response = decodeFFProbeResponse(QByteArray(json));
    EXPECT_TRUE(response.has_value()) << json;
    return response ? ffprobeMetadata(*response) : FFProbeMetadata{};
}

// Sets no common key and no number, so the value can only be found through the identifier and the
// text.
MediaMetadataItem textItem(const char* identifier, const char* text)
{
    MediaMetadataItem item;
    item.identifier = QString::fromUtf8(identifier);
    item.stringValue = QString::fromUtf8(text);
    return item;
}

// The value exists only as a number here; code that looked at the text alone would miss it.
MediaMetadataItem numberItem(const char* identifier, qint64 number)
{
    MediaMetadataItem item;
    item.identifier = QString::fromUtf8(identifier);
    item.numberValue = number;
    return item;
}

// The text is optional because an item without a value and an item with blank text give different
// results.
MediaMetadataItem commonItem(const QString& key, std::optional<QString> text)
{
    MediaMetadataItem item;
    item.commonKey = key;
    item.stringValue = std::move(text);
    return item;
}

// Either key may be left out, so one helper serves both passes of the artwork search; an empty
// QByteArray makes an item without picture bytes.
MediaMetadataItem pictureItem(std::optional<QString> commonKey, std::optional<QString> identifier, QByteArray data)
{
    MediaMetadataItem item;
    item.commonKey = std::move(commonKey);
    item.identifier = std::move(identifier);
    item.dataValue = std::move(data);
    return item;
}
} // namespace

TEST(ProbeOutput, TagsFromContainerAndAudioStream)
{
    // Container tag used when the stream has none.
    EXPECT_EQ(probe(R"({"format":{"tags":{"TITLE":"Song"}},"streams":[{"codec_type":"audio"}]})").title, "Song");
    // The audio stream's value wins over the container's.
    EXPECT_EQ(probe(R"({"format":{"tags":{"artist":"A"}},"streams":[{"codec_type":"audio","tags":{"ARTIST":"B"}}]})")
                  .artist,
              "B");
    // First stream is video: the audio stream's tags and duration are used.
    const FFProbeMetadata video = probe(R"({"format":{"duration":"N/A"},"streams":[
        {"codec_type":"video","duration":"10.0","tags":{"title":"Picture"}},
        {"codec_type":"audio","duration":"181.6","tags":{"title":"Sound"}}]})");
    // The container's "N/A" is no duration, so the audio stream's 181.6 is used and rounds to 182.
    // The video stream comes first, but its 10.0 and "Picture" must not be taken.
    EXPECT_EQ(video.title, "Sound");
    EXPECT_EQ(video.durationSeconds, 182);
    // No audio stream: the first stream.
    EXPECT_EQ(probe(R"({"streams":[{"codec_type":"data","tags":{"album":"First"}},{"tags":{"album":"Second"}}]})")
                  .album,
              "First");
    // "ALBUM-ARTIST" normalises to "album_artist", which outranks "album artist".
    EXPECT_EQ(probe(R"({"format":{"tags":{"Album Artist":"X","ALBUM-ARTIST":"Y"}},"streams":[]})").albumArtist, "Y");
    // The lower-ranked key still counts when the higher one is absent.
    EXPECT_EQ(probe(R"({"format":{"tags":{"Album Artist":"X"}},"streams":[]})").albumArtist, "X");
    // A blank value is absent, so the next key supplies the title.
    EXPECT_EQ(probe(R"({"format":{"tags":{"title":"   ","tracktitle":"Real"}},"streams":[]})").title, "Real");
    // Only the first present year key is read.
    EXPECT_EQ(probe(R"({"format":{"tags":{"date":"unknown","year":"1999"}},"streams":[]})").albumYear, none);

    // The number stands before the slash, and for discs the part after it is the total, so "1/2"
    // is disc 1 of 2. A full date gives just its year.
    const FFProbeMetadata numbers = probe(R"({"format":{"tags":{"track":"3/12","disc":"1/2","date":"2004-05-01"}},
        "streams":[]})");
    EXPECT_EQ(numbers.trackNumber, 3);
    EXPECT_EQ(numbers.discNumber, 1);
    EXPECT_EQ(numbers.discTotal, 2);
    EXPECT_EQ(numbers.albumYear, 2004);

    // Only a duration: a value, so no fallback is needed.
    const FFProbeMetadata durationOnly = probe(R"({"format":{"duration":"245.493878"},"streams":[]})");
    EXPECT_TRUE(durationOnly.hasAnyValue());
    EXPECT_EQ(durationOnly.durationSeconds, 245);
    EXPECT_FALSE(probe(R"({"streams":[]})").hasAnyValue());
}

TEST(ProbeOutput, RejectsOutputOfTheWrongShape)
{
    // In order: no "streams", "streams" as an object, a tag that is a number, a duration that is a
    // number, text that is not JSON, and an array at the top. Tag values and durations have to be
    // JSON strings.
    for (const char* json : {R"({"format":{}})", R"({"streams":{}})", R"({"streams":[{"tags":{"track":3}}]})",
                             R"({"streams":[],"format":{"duration":12.5}})", "not json", "[]"})
        EXPECT_FALSE(decodeFFProbeResponse(json).has_value()) << json;
    // Members the decoder does not know may hold any shape, here an array of numbers.
    EXPECT_TRUE(decodeFFProbeResponse(R"({"streams":[],"format":{"duration":"1","other":[1,2]}})").has_value());
}

TEST(ProbeOutput, DurationTexts)
{
    // Halves round up, so 2.5 gives 3 and not the even 2. The whole text must be a number: a space
    // on either side refuses it. Zero, negative, non-finite and too large values for qint64 give
    // none.
    const struct {
        const char* text;
        std::optional<qint64> seconds;
    } cases[] = {{"245.493878", 245}, {"0.5", 1}, {"2.5", 3}, {"1e2", 100}, {"N/A", none}, {"0", none},
                 {"-3", none},        {"", none},   {" 5", none}, {"5 ", none}, {"inf", none}, {"nan", none},
                 {"1e300", none}};
    for (const auto& c : cases)
        EXPECT_EQ(parseProbeDuration(c.text), c.seconds) << c.text;
}

TEST(MediaItems, RulesForCommonAndFormatItems)
{
    MediaAsset asset;
    asset.durationSeconds = 2.5;
    // The last title with a value wins and is trimmed to "Second"; the item without text that
    // follows does not clear it.
    asset.commonMetadata = QList<MediaMetadataItem>{
        commonItem(MediaCommonKey::title, QString("First")),
        commonItem(MediaCommonKey::title, QString(" \tSecond\n")),
        commonItem(MediaCommonKey::title, std::nullopt),
        commonItem(MediaCommonKey::artist, QString("   ")),
        commonItem(QStringLiteral("other"), QString("Ignored")),
    };
    MediaMetadataItem empty;
    empty.identifier = QStringLiteral("x/discnumber"); // neither value: tried by the later rules
    // Disc items apply in turn: "2/3" sets disc 2 of 3, the number 4 replaces the disc alone, and
    // "7" replaces it again, so the total stays 3. Case, prefix and hyphens in the identifiers
    // make no difference.
    asset.metadata = QList<MediaMetadataItem>{
        textItem("id3/DISCNUMBER", "2/3"),
        numberItem("itsk/disc-number", 4),
        textItem("x/TRACKNUMBER", "5/12"),
        textItem("ape/Year", "1999"),
        textItem("ape/releasedate", "soon"), // no year: the earlier one stays
        textItem("x/PartOfSet", "7"),
        empty,
        MediaMetadataItem{},
    };
    const FFProbeMetadata result = mediaMetadataFromAsset(asset);
    EXPECT_EQ(result.title, "Second");
    EXPECT_EQ(result.artist, ""); // blank text stays empty, not absent
    EXPECT_EQ(result.album, std::nullopt);
    EXPECT_EQ(result.albumArtist, std::nullopt);
    EXPECT_EQ(result.durationSeconds, 3);
    EXPECT_EQ(result.discNumber, 7);
    EXPECT_EQ(result.discTotal, 3);
    EXPECT_EQ(result.trackNumber, 5);
    EXPECT_EQ(result.albumYear, 1999);

    for (double seconds : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        MediaAsset a;
        a.durationSeconds = seconds;
        EXPECT_EQ(mediaMetadataFromAsset(a).durationSeconds, std::nullopt) << seconds;
    }
    MediaAsset short_;
    // The test for a positive duration comes before rounding, so 0.4 counts as present and becomes
    // 0, while 0.0 above gives no value.
    short_.durationSeconds = 0.4;
    EXPECT_EQ(mediaMetadataFromAsset(short_).durationSeconds, 0);
    EXPECT_FALSE(mediaMetadataFromAsset(MediaAsset{}).hasAnyValue());
}

TEST(MediaItems, ArtworkPasses)
{
    const QString art = MediaCommonKey::artwork;
    MediaAsset asset;
    // The first picture has no bytes and is passed over. The second is found among the common
    // items, so the format items are not used.
    asset.commonMetadata = QList<MediaMetadataItem>{pictureItem(art, std::nullopt, QByteArray()),
                                                    pictureItem(art, std::nullopt, "second")};
    asset.metadata = QList<MediaMetadataItem>{pictureItem(std::nullopt, QString("id3/ARTWORK"), "format")};
    EXPECT_EQ(artworkFromAsset(asset), QByteArray("second"));

    asset.commonMetadata = QList<MediaMetadataItem>{};
    EXPECT_EQ(artworkFromAsset(asset), QByteArray("format")); // identifier matched in any case

    // Picture bytes alone are not enough: this identifier does not name artwork, so nothing is
    // returned.
    asset.metadata = QList<MediaMetadataItem>{pictureItem(std::nullopt, QString("id3/APIC"), "picture")};
    EXPECT_EQ(artworkFromAsset(asset), std::nullopt);
    EXPECT_EQ(artworkFromAsset(MediaAsset{}), std::nullopt);
}

TEST(MediaItems, LaterItemsInTheFileReplaceEarlierOnes)
{
    // Both names hold a date: the one the file stores last gives the year, whatever the names'
    // alphabetical order.
    const QString dir = test::makeTempDir(QStringLiteral("order"));
    const QStringList dateFirst{"-metadata", "DATE=1999", "-metadata", "ORIGINALDATE=1970"};
    const QStringList originalFirst{"-metadata", "ORIGINALDATE=1970", "-metadata", "DATE=1999"};
    for (const char* extension : {"flac", "ogg", "opus", "mp3"}) {
        // Both orders are run because a reader that preferred one name would still pass one of
        // them.
        const struct {
            const char* name;
            QStringList tags;
            qint64 year;
        } orders[] = {{"original-first", originalFirst, 1999}, {"date-first", dateFirst, 1970}};
        for (const auto& order : orders) {
            const QString path = dir + "/" + order.name + "." + extension;
            ASSERT_TRUE(test::makeTone(path, order.tags));
            EXPECT_EQ(readAVFoundationMetadata(path).albumYear, order.year) << path.toStdString();
        }
    }
}

// Root may open any file for writing, so a read-write open is seen by how the file is closed:
// inotify tells a close after writing access (IN_CLOSE_WRITE) from one after reading only.
TEST(MediaItems, FilesAreOpenedForReadingOnly)
{
    const QString dir = test::makeTempDir(QStringLiteral("readonly"));
    const QStringList tags{"-metadata", "title=Song", "-metadata", "artist=Singer"};
    for (const char* extension : {"mp3", "flac", "m4a", "ogg", "wav"}) {
        const QString path = dir + "/song." + extension;
        ASSERT_TRUE(test::makeTone(path, tags));
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        // Added after makeTone has returned, as closing the newly written file would otherwise
        // count as a close after writing.
        ASSERT_GE(inotify_add_watch(watch, QFile::encodeName(path).constData(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE), 0);
        EXPECT_EQ(readAVFoundationMetadata(path).title, QString("Song")) << path.toStdString();
        // The result is not needed; the call puts the opens made for artwork under the same watch.
        loadMediaAsset(path, MediaLoad::Artwork);
        int closedAfterWriting = 0;
        int closedAfterReading = 0;
        pollfd pfd{watch, POLLIN, 0};
        // The zero timeout takes what is already queued and ends the loop once nothing is left.
        while (::poll(&pfd, 1, 0) > 0) {
            alignas(inotify_event) char buffer[4096];
            const ssize_t n = ::read(watch, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                closedAfterWriting += (event->mask & IN_CLOSE_WRITE) ? 1 : 0;
                closedAfterReading += (event->mask & IN_CLOSE_NOWRITE) ? 1 : 0;
                // Events vary in length: a fixed header, then len bytes of name. Stepping by the
                // header alone would misread the next event whenever a name is present.
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        ::close(watch);
        EXPECT_EQ(closedAfterWriting, 0) << path.toStdString();
        EXPECT_GE(closedAfterReading, 1) << path.toStdString(); // like closes in a row are merged
    }
}
