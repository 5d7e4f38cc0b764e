/*
 * Reads tags, duration and pictures from audio files through TagLib and reduces them to one
 * metadata record or one picture. loadMediaAsset opens the file by path or from a descriptor and
 * fills two item lists: common items with a common key, and items of all formats with an
 * identifier. For tags it prefers the order stored in the file, reading some comment blocks
 * itself, and falls back to TagLib's sorted property map. mediaMetadataFromAsset then walks the
 * lists so that later text items win, while artworkFromAsset takes the first non-empty picture, so
 * list order matters in both.
 */
#include "MediaMetadataReader.h"

#include "library/scan/NameHeuristics.h"

#include <QFile>
#include <QSet>

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apeitem.h>
#include <taglib/apetag.h>
#include <taglib/tfilestream.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include <cmath>
#include <memory>
#include <unistd.h>
#include <limits>

namespace vireo {

namespace {

QString toQString(const TagLib::String& s)
{
    return QString::fromStdWString(s.toWString());
}

QByteArray toBytes(const TagLib::ByteVector& v)
{
    return QByteArray(v.data(), int(v.size()));
}

// The identifier prefix of the format whose tags TagLib merged into the property map.
QString formatPrefix(TagLib::File* file)
{
    if (dynamic_cast<TagLib::MP4::File*>(file))
        return QStringLiteral("itsk");
    if (dynamic_cast<TagLib::FLAC::File*>(file) || dynamic_cast<TagLib::Ogg::File*>(file))
        return QStringLiteral("org.xiph.vorbis-comment");
    if (dynamic_cast<TagLib::APE::File*>(file) || dynamic_cast<TagLib::WavPack::File*>(file))
        return QStringLiteral("ape");
    // WAV can carry either tag kind, so the prefix depends on whether an ID3v2 tag is present.
    // MPEG, AIFF and whatever else is not matched above end up as "id3".
    if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file))
        return wav->hasID3v2Tag() ? QStringLiteral("id3") : QStringLiteral("riff");
    return QStringLiteral("id3");
}

// Puts the same item, common key included, in both lists. Text items differ: loadMediaAsset clears
// the key on the copy that goes into the list of all formats.
void addPicture(QList<MediaMetadataItem>& common, QList<MediaMetadataItem>& all, const QString& prefix,
                const QByteArray& bytes)
{
    MediaMetadataItem item;
    item.commonKey = MediaCommonKey::artwork;
    item.identifier = prefix + QStringLiteral("/artwork");
    item.dataValue = bytes;
    common << item;
    all << item;
}

void addId3Pictures(TagLib::ID3v2::Tag* tag, QList<MediaMetadataItem>& common, QList<MediaMetadataItem>& all)
{
    if (!tag)
        return;
    const TagLib::ID3v2::FrameList frames = tag->frameList("APIC");
    for (TagLib::ID3v2::Frame* frame : frames) {
        // The frame list holds base pointers, and a frame under this ID need not be of the picture
        // type, so others are passed over.
        if (auto* picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame))
            addPicture(common, all, QStringLiteral("id3"), toBytes(picture->picture()));
    }
}

void addXiphPictures(TagLib::Ogg::XiphComment* comment, QList<MediaMetadataItem>& common,
                     QList<MediaMetadataItem>& all)
{
    if (!comment)
        return;
    for (TagLib::FLAC::Picture* picture : comment->pictureList())
        addPicture(common, all, QStringLiteral("org.xiph.vorbis-comment"), toBytes(picture->data()));
}

void addApePictures(TagLib::APE::Tag* tag, QList<MediaMetadataItem>& common, QList<MediaMetadataItem>& all)
{
    if (!tag)
        return;
    const TagLib::APE::ItemListMap& items = tag->itemListMap();
    for (auto it = items.begin(); it != items.end(); ++it) {
        if (it->second.type() != TagLib::APE::Item::Binary)
            continue;
        // Upper-casing the key makes the prefix test ignore case, so "Cover Art (Front)" and
        // "COVER ART (BACK)" both match.
        if (!toQString(it->first).toUpper().startsWith(QStringLiteral("COVER ART")))
            continue;
        // The value is a file name, a zero byte, then the picture.
        const TagLib::ByteVector data = it->second.binaryData();
        // For "a.jpg", a zero byte and then the picture, nul is 5 and the picture starts at offset
        // 6. Without a zero byte the whole value is taken as the picture.
        const int nul = data.find('\0');
        const QByteArray bytes = toBytes(nul < 0 ? data : data.mid(uint(nul) + 1));
        addPicture(common, all, QStringLiteral("ape"), bytes);
    }
}

// Tries the concrete file types in turn and collects pictures from each tag kind that the type can
// hold. The has... checks keep tags that are not in the file out of the lists. A type not listed
// adds nothing.
void loadPictures(TagLib::File* file, QList<MediaMetadataItem>& common, QList<MediaMetadataItem>& all)
{
    if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file)) {
        // ID3v2 pictures go in before APE ones, and since artworkFromAsset returns the first
        // non-empty picture, this order sets which tag wins.
        addId3Pictures(mpeg->hasID3v2Tag() ? mpeg->ID3v2Tag() : nullptr, common, all);
        addApePictures(mpeg->hasAPETag() ? mpeg->APETag() : nullptr, common, all);
    } else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file)) {
        TagLib::MP4::Tag* tag = mp4->tag();
        if (tag && tag->contains("covr")) {
            const TagLib::MP4::CoverArtList covers = tag->item("covr").toCoverArtList();
            for (const TagLib::MP4::CoverArt& cover : covers)
                addPicture(common, all, QStringLiteral("itsk"), toBytes(cover.data()));
        }
    } else if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file)) {
        // FLAC's own picture blocks come first, then pictures inside the Vorbis comment, then
        // those of an ID3v2 tag, which gives them that precedence as artwork.
        for (TagLib::FLAC::Picture* picture : flac->pictureList())
            addPicture(common, all, QStringLiteral("org.xiph.vorbis-comment"), toBytes(picture->data()));
        addXiphPictures(flac->hasXiphComment() ? flac->xiphComment() : nullptr, common, all);
        addId3Pictures(flac->hasID3v2Tag() ? flac->ID3v2Tag() : nullptr, common, all);
    } else if (auto* vorbis = dynamic_cast<TagLib::Ogg::Vorbis::File*>(file)) {
        addXiphPictures(vorbis->tag(), common, all);
    } else if (auto* opus = dynamic_cast<TagLib::Ogg::Opus::File*>(file)) {
        addXiphPictures(opus->tag(), common, all);
    } else if (auto* oggFlac = dynamic_cast<TagLib::Ogg::FLAC::File*>(file)) {
        addXiphPictures(oggFlac->tag(), common, all);
    } else if (auto* speex = dynamic_cast<TagLib::Ogg::Speex::File*>(file)) {
        addXiphPictures(speex->tag(), common, all);
    } else if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) {
        addId3Pictures(wav->hasID3v2Tag() ? wav->ID3v2Tag() : nullptr, common, all);
    } else if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) {
        addId3Pictures(aiff->hasID3v2Tag() ? aiff->tag() : nullptr, common, all);
    } else if (auto* ape = dynamic_cast<TagLib::APE::File*>(file)) {
        addApePictures(ape->hasAPETag() ? ape->APETag() : nullptr, common, all);
    } else if (auto* wavpack = dynamic_cast<TagLib::WavPack::File*>(file)) {
        addApePictures(wavpack->hasAPETag() ? wavpack->APETag() : nullptr, common, all);
    }
}

// One text field of a tag: its property name (upper case, as in TagLib's property map) and value.
using TagField = std::pair<QString, QString>;

// The fields of a Vorbis comment (vendor text, count, then "NAME=value" entries, lengths little
// endian) in the order they are stored. Nothing when the data is not such a comment.
std::optional<QList<TagField>> parseVorbisComment(const QByteArray& data)
{
    // Reads four bytes, lowest first, or returns nothing when they would run past the end. The
    // bytes 05 01 00 00 give 5 + 256 = 261. Widening each byte to quint32 before the shift keeps a
    // high top byte from overflowing a signed int.
    auto readLength = [&](qsizetype at) -> std::optional<quint32> {
        if (at < 0 || at + 4 > data.size())
            return std::nullopt;
        const auto* b = reinterpret_cast<const uchar*>(data.constData() + at);
        return quint32(b[0]) | quint32(b[1]) << 8 | quint32(b[2]) << 16 | quint32(b[3]) << 24;
    };
    const std::optional<quint32> vendor = readLength(0);
    if (!vendor)
        return std::nullopt;
    // Skips the vendor length and text. With a vendor length of 5 the count sits at offset 9 and
    // the first entry's length at 13.
    qsizetype at = 4 + qsizetype(*vendor);
    const std::optional<quint32> count = readLength(at);
    if (!count)
        return std::nullopt;
    at += 4;
    QList<TagField> fields;
    // The count comes from the file and may be far too large. Each round consumes at least four
    // bytes, so the loop stops when readLength reaches the end of the data.
    for (quint32 i = 0; i < *count; ++i) {
        const std::optional<quint32> length = readLength(at);
        // One entry that runs past the end rejects the whole comment rather than returning part of
        // it, so loadMediaAsset uses the property map instead.
        if (!length || at + 4 + qsizetype(*length) > data.size())
            return std::nullopt;
        const QByteArray entry = data.mid(at + 4, qsizetype(*length));
        at += 4 + qsizetype(*length);
        const qsizetype equals = entry.indexOf('=');
        // Entries without "=" or with an empty name are skipped. Only the first "=" splits, so
        // "TITLE=a=b" keeps the value "a=b".
        if (equals <= 0)
            continue;
        fields << TagField(QString::fromUtf8(entry.left(equals)).toUpper(), QString::fromUtf8(entry.mid(equals + 1)));
    }
    return fields;
}

// The file to read again beside TagLib: the descriptor already open when there is one (the file
// is then opened once in all), else the path.
bool openAgain(QFile& file, const QString& filePath, int descriptor)
{
    if (descriptor < 0) {
        file.setFileName(filePath);
        return file.open(QIODevice::ReadOnly);
    }
    // The descriptor shares its file position with the duplicate that TagLib reads through, so the
    // position can be anywhere and is set back to the start. DontCloseHandle leaves the descriptor
    // open for the caller.
    return file.open(descriptor, QIODevice::ReadOnly, QFileDevice::DontCloseHandle) && file.seek(0);
}

// The Vorbis comment block of a native FLAC file, read straight from the file (TagLib keeps the
// comment's fields in a sorted map, which loses their order).
std::optional<QList<TagField>> flacVorbisComment(const QString& filePath, int descriptor)
{
    QFile file;
    if (!openAgain(file, filePath, descriptor))
        return std::nullopt;
    qint64 at = 0;
    const QByteArray head = file.read(10);
    if (head.startsWith("ID3") && head.size() == 10) {
        // A leading ID3v2 tag: its size is a 28-bit "synchsafe" number, plus a footer when flagged.
        const auto* b = reinterpret_cast<const uchar*>(head.constData());
        // Each byte carries seven bits. Size bytes 00 00 02 01 mean 2 * 128 + 1 = 257, so the FLAC
        // marker is expected at 10 + 257 = 267, or at 277 with a footer.
        at = 10 + (qint64(b[6] & 0x7f) << 21 | qint64(b[7] & 0x7f) << 14 | qint64(b[8] & 0x7f) << 7 | qint64(b[9] & 0x7f));
        if (b[5] & 0x10)
            at += 10;
    }
    // The seek is needed without an ID3v2 tag too, because ten bytes were already read and the
    // marker is then at offset 0.
    if (!file.seek(at) || file.read(4) != "fLaC")
        return std::nullopt;
    for (;;) {
        const QByteArray header = file.read(4);
        if (header.size() != 4)
            return std::nullopt;
        const auto* b = reinterpret_cast<const uchar*>(header.constData());
        // The top bit of a block header marks the last metadata block, the other seven bits give
        // its type, and the next three bytes hold the length, highest byte first.
        const bool last = b[0] & 0x80;
        const int type = b[0] & 0x7f;
        const qint64 length = qint64(b[1]) << 16 | qint64(b[2]) << 8 | qint64(b[3]);
        // Type 4 is the Vorbis comment block. It is tested before the last flag, so a comment in
        // the final block is still found.
        if (type == 4)
            return parseVorbisComment(file.read(length));
        // After the header the position is at the block's data, so adding the length lands on the
        // next header. Going on past the last block would read audio frames as headers.
        if (last || !file.seek(file.pos() + length))
            return std::nullopt;
    }
}

// Text frames in frame order; the fields of other frames (comments, links) follow in the
// property map's order.
std::optional<QList<TagField>> id3v2Frames(TagLib::ID3v2::Tag* tag)
{
    // Nothing, rather than an empty list, tells loadMediaAsset to fall back to the property map,
    // which may still hold fields from another tag kind in the file.
    if (!tag || tag->isEmpty())
        return std::nullopt;
    QList<TagField> fields;
    QSet<QString> seen;
    auto append = [&](const TagLib::PropertyMap& properties) {
        for (auto it = properties.begin(); it != properties.end(); ++it) {
            const QString key = toQString(it->first);
            // Keys already taken from text frames are remembered, so the pass over the whole tag's
            // properties below does not add them a second time.
            seen.insert(key);
            // A frame with several values gives one field per value, in order, so the last value
            // wins later in mediaMetadataFromAsset.
            for (const TagLib::String& value : it->second)
                fields << TagField(key, toQString(value));
        }
    };
    for (TagLib::ID3v2::Frame* frame : tag->frameList()) {
        // asProperties is not virtual: ask the most specific frame type.
        if (auto* user = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(frame))
            append(user->asProperties());
        else if (auto* text = dynamic_cast<TagLib::ID3v2::TextIdentificationFrame*>(frame))
            append(text->asProperties());
    }
    const TagLib::PropertyMap all = tag->properties();
    for (auto it = all.begin(); it != all.end(); ++it) {
        const QString key = toQString(it->first);
        if (seen.contains(key))
            continue;
        for (const TagLib::String& value : it->second)
            fields << TagField(key, toQString(value));
    }
    return fields;
}

// The tag's text fields in the order the file stores them, where TagLib's own containers keep
// that order or the tag is simple to read directly (ID3v2 frames, Vorbis comments); nothing for
// the other formats, whose property map order is used instead.
std::optional<QList<TagField>> fieldsInFileOrder(TagLib::File* file, const QString& filePath, int descriptor)
{
    // The comment is the second packet of these Ogg streams, index 1. The magic is checked and cut
    // off first, since parseVorbisComment expects the vendor length at offset 0.
    auto oggComment = [&](TagLib::Ogg::File* ogg, const QByteArray& magic) -> std::optional<QList<TagField>> {
        const QByteArray packet = toBytes(ogg->packet(1));
        if (!packet.startsWith(magic))
            return std::nullopt;
        return parseVorbisComment(packet.mid(magic.size()));
    };
    if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file)) {
        // A non-empty Vorbis comment takes precedence over an ID3v2 tag in the same FLAC file. Its
        // fields are read from the file again, not from TagLib's map.
        if (flac->hasXiphComment() && !flac->xiphComment()->isEmpty())
            return flacVorbisComment(filePath, descriptor);
        return id3v2Frames(flac->hasID3v2Tag() ? flac->ID3v2Tag() : nullptr);
    }
    // The length 7 covers the packet type byte 3 and the six letters of "vorbis".
    if (auto* vorbis = dynamic_cast<TagLib::Ogg::Vorbis::File*>(file))
        return oggComment(vorbis, QByteArray("\x03vorbis", 7));
    if (auto* opus = dynamic_cast<TagLib::Ogg::Opus::File*>(file))
        return oggComment(opus, QByteArray("OpusTags"));
    // A Speex comment packet has no magic, so it is parsed from its first byte.
    if (auto* speex = dynamic_cast<TagLib::Ogg::Speex::File*>(file))
        return oggComment(speex, QByteArray());
    if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file))
        return id3v2Frames(mpeg->hasID3v2Tag() ? mpeg->ID3v2Tag() : nullptr);
    if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file))
        return id3v2Frames(wav->hasID3v2Tag() ? wav->ID3v2Tag() : nullptr);
    if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(file))
        return id3v2Frames(aiff->hasID3v2Tag() ? aiff->tag() : nullptr);
    // MP4, APE, WavPack and Ogg FLAC files end here and get their fields in property map order.
    return std::nullopt;
}

// Rounds to the nearest whole second, halves upward: 215.5 gives 216. Zero, negative and
// non-finite input gives nothing, but a positive length under half a second gives 0.
std::optional<qint64> roundedSeconds(double seconds)
{
    if (!std::isfinite(seconds) || seconds <= 0)
        return std::nullopt;
    const double rounded = std::round(seconds);
    // The limit is 2^63, one more than the largest qint64. Converting a double that large would be
    // undefined behaviour.
    if (rounded >= 9.2233720368547758e18)
        return std::nullopt;
    return qint64(rounded);
}

// The search is case-sensitive and the needles are lower case, so the text must be lowered first,
// as mediaMetadataFromAsset does.
bool containsAny(const QString& text, std::initializer_list<const char*> needles)
{
    for (const char* needle : needles) {
        if (text.contains(QLatin1String(needle)))
            return true;
    }
    return false;
}

// TagLib's stream over a copy of an open descriptor, named by the file's path so the format is
// told by the extension as for a file opened by name.
class DescriptorStream : public TagLib::FileStream {
public:
    DescriptorStream(int descriptor, QByteArray name) : TagLib::FileStream(descriptor, true), m_name(std::move(name)) {}
    // The pointer refers to m_name, which is not changed after construction, so it stays valid as
    // long as the stream lives.
    TagLib::FileName name() const override { return m_name.constData(); }

private:
    QByteArray m_name;
};

} // namespace

MediaAsset loadMediaAsset(const QString& filePath, MediaLoad what)
{
    // A negative descriptor means there is none, and the file is opened by its path.
    return loadMediaAsset(filePath, what, -1);
}

MediaAsset loadMediaAsset(const QString& filePath, MediaLoad what, int descriptor)
{
    MediaAsset asset;
    const QByteArray name = QFile::encodeName(filePath);
    // Audio properties are parsed only when the duration is wanted; an artwork load skips that
    // work and leaves the duration absent.
    const bool withAudio = what == MediaLoad::Tags;
    std::unique_ptr<TagLib::FileStream> stream;
    if (descriptor >= 0) {
        const int copy = ::dup(descriptor); // the stream closes its own copy
        // A duplicate shares its file position with the original, so this rewind moves the
        // caller's descriptor as well. The caller must not count on its position after the call.
        if (copy < 0 || ::lseek(copy, 0, SEEK_SET) < 0) {
            if (copy >= 0)
                ::close(copy);
            return asset;
        }
        stream = std::make_unique<DescriptorStream>(copy, name);
    } else {
        // Read-only: TagLib opens a file by name for writing when it may, and music files are
        // never written here.
        stream = std::make_unique<TagLib::FileStream>(name.constData(), true);
    }
    if (!stream->isOpen())
        return asset;
    // The FileRef reads through the stream without owning it. The stream is declared earlier and
    // so destroyed later, which keeps it alive for as long as the FileRef needs it.
    TagLib::FileRef ref(stream.get(), withAudio, TagLib::AudioProperties::Average);
    // Covers files of a type TagLib does not recognise as well as damaged ones. The asset is
    // returned with both lists absent.
    if (ref.isNull() || !ref.file() || !ref.file()->isValid())
        return asset;
    TagLib::File* file = ref.file();
    QList<MediaMetadataItem> common;
    QList<MediaMetadataItem> all;
    if (what == MediaLoad::Artwork) {
        loadPictures(file, common, all);
    } else {
        // Dividing by 1000.0 keeps the fraction, so 215500 ms is stored as 215.5; rounding is left
        // to mediaMetadataFromAsset.
        if (const TagLib::AudioProperties* audio = file->audioProperties())
            asset.durationSeconds = audio->lengthInMilliseconds() / 1000.0;
        // "A later item replaces an earlier one" needs the items in the file's own order.
        std::optional<QList<TagField>> fields = fieldsInFileOrder(file, filePath, descriptor);
        // The property map is sorted by name, so fields come out in name order here, but several
        // values of one name keep their own order.
        if (!fields) {
            fields.emplace();
            const TagLib::PropertyMap properties = file->properties();
            for (auto it = properties.begin(); it != properties.end(); ++it) {
                for (const TagLib::String& value : it->second)
                    *fields << TagField(toQString(it->first), toQString(value));
            }
        }
        const QString prefix = formatPrefix(file);
        for (const TagField& field : *fields) {
            MediaMetadataItem item;
            item.identifier = prefix + QLatin1Char('/') + field.first;
            item.stringValue = field.second;
            if (field.first == QLatin1String("TITLE"))
                item.commonKey = MediaCommonKey::title;
            else if (field.first == QLatin1String("ARTIST"))
                item.commonKey = MediaCommonKey::artist;
            else if (field.first == QLatin1String("ALBUM"))
                item.commonKey = MediaCommonKey::albumName;
            // The common copy must be added before the key is reset below; the copy for all
            // formats is then known by its identifier alone.
            if (item.commonKey)
                common << item;
            item.commonKey.reset();
            all << item;
        }
    }
    // Set even when the lists are empty, so a file that opened but has no tags differs from one
    // that did not open, whose lists are absent.
    asset.commonMetadata = common;
    asset.metadata = all;
    return asset;
}

FFProbeMetadata mediaMetadataFromAsset(const MediaAsset& asset)
{
    FFProbeMetadata result;
    if (asset.durationSeconds)
        result.durationSeconds = roundedSeconds(*asset.durationSeconds);

    for (const MediaMetadataItem& item : asset.commonMetadata.value_or(QList<MediaMetadataItem>{})) {
        if (!item.commonKey)
            continue;
        // Points at the result field that belongs to the common key, and stays null for artwork.
        // Each later item overwrites the field, so with two ARTIST values the second is kept.
        std::optional<QString>* field = nullptr;
        if (*item.commonKey == MediaCommonKey::title)
            field = &result.title;
        else if (*item.commonKey == MediaCommonKey::artist)
            field = &result.artist;
        else if (*item.commonKey == MediaCommonKey::albumName)
            field = &result.album;
        if (field && item.stringValue)
            *field = item.stringValue;
    }

    for (const MediaMetadataItem& item : asset.metadata.value_or(QList<MediaMetadataItem>{})) {
        if (!item.identifier)
            continue;
        // Identifiers are matched by substring in lower case, so "id3/TRACKNUMBER" is found as
        // "tracknumber" whatever its format prefix.
        const QString key = item.identifier->toLower();
        if (containsAny(key, {"discnumber", "disc-number", "disknumber", "disk-number", "partofset"})) {
            if (item.numberValue) {
                result.discNumber = *item.numberValue;
                continue;
            }
            if (item.stringValue) {
                // Number and total are stored separately and only when present, so a later disc
                // item without a total leaves an earlier total in place.
                const NumberPair pair = parseNumberPair(*item.stringValue);
                if (pair.number)
                    result.discNumber = pair.number;
                if (pair.total)
                    result.discTotal = pair.total;
                continue;
            }
        }
        if (containsAny(key, {"tracknumber", "track-number"})) {
            if (item.numberValue) {
                result.trackNumber = *item.numberValue;
                continue;
            }
            if (item.stringValue) {
                // Only the number is used from the pair; a track total is dropped. Text without a
                // number keeps the value from an earlier item.
                if (const auto number = parseNumberPair(*item.stringValue).number)
                    result.trackNumber = number;
                continue;
            }
        }
        if (containsAny(key, {"date", "year"})) {
            if (item.stringValue) {
                // The last item that yields a year wins, and a text without one does not clear a
                // year found earlier.
                if (const auto year = parseYear(*item.stringValue))
                    result.albumYear = year;
            }
        }
    }

    // Trimmed, but a blank text stays as empty text.
    for (std::optional<QString>* field : {&result.title, &result.artist, &result.album}) {
        if (*field)
            **field = (*field)->trimmed();
    }
    return result;
}

// Opens the file by path and keeps only what the text tags and duration give. A file that cannot
// be opened yields a result in which no field has been filled in, not an error.
FFProbeMetadata readAVFoundationMetadata(const QString& filePath)
{
    return mediaMetadataFromAsset(loadMediaAsset(filePath, MediaLoad::Tags));
}

std::optional<QByteArray> artworkFromAsset(const MediaAsset& asset)
{
    for (const MediaMetadataItem& item : asset.commonMetadata.value_or(QList<MediaMetadataItem>{})) {
        // Empty pictures are passed over so that a blank cover does not hide a real one further
        // on.
        if (item.commonKey && *item.commonKey == MediaCommonKey::artwork && item.dataValue
            && !item.dataValue->isEmpty())
            return item.dataValue;
    }
    // loadMediaAsset puts each picture in both lists, so for its assets this pass finds nothing
    // new. It serves assets whose pictures are known by identifier only.
    for (const MediaMetadataItem& item : asset.metadata.value_or(QList<MediaMetadataItem>{})) {
        if (item.identifier && item.identifier->toLower().contains(QLatin1String("artwork")) && item.dataValue
            && !item.dataValue->isEmpty())
            return item.dataValue;
    }
    return std::nullopt;
}

} // namespace vireo
