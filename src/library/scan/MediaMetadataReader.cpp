#include "MediaMetadataReader.h"

#include "library/scan/NameHeuristics.h"

#include <QFile>

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apeitem.h>
#include <taglib/apetag.h>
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
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include <cmath>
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
    if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file))
        return wav->hasID3v2Tag() ? QStringLiteral("id3") : QStringLiteral("riff");
    return QStringLiteral("id3");
}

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
        if (!toQString(it->first).toUpper().startsWith(QStringLiteral("COVER ART")))
            continue;
        // The value is a file name, a zero byte, then the picture.
        const TagLib::ByteVector data = it->second.binaryData();
        const int nul = data.find('\0');
        const QByteArray bytes = toBytes(nul < 0 ? data : data.mid(uint(nul) + 1));
        addPicture(common, all, QStringLiteral("ape"), bytes);
    }
}

void loadPictures(TagLib::File* file, QList<MediaMetadataItem>& common, QList<MediaMetadataItem>& all)
{
    if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file)) {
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

std::optional<qint64> roundedSeconds(double seconds)
{
    if (!std::isfinite(seconds) || seconds <= 0)
        return std::nullopt;
    const double rounded = std::round(seconds);
    if (rounded >= 9.2233720368547758e18)
        return std::nullopt;
    return qint64(rounded);
}

bool containsAny(const QString& text, std::initializer_list<const char*> needles)
{
    for (const char* needle : needles) {
        if (text.contains(QLatin1String(needle)))
            return true;
    }
    return false;
}

} // namespace

MediaAsset loadMediaAsset(const QString& filePath, MediaLoad what)
{
    MediaAsset asset;
    const QByteArray name = QFile::encodeName(filePath);
    const bool withAudio = what == MediaLoad::Tags;
    TagLib::FileRef ref(name.constData(), withAudio, TagLib::AudioProperties::Average);
    if (ref.isNull() || !ref.file() || !ref.file()->isValid())
        return asset;
    TagLib::File* file = ref.file();
    QList<MediaMetadataItem> common;
    QList<MediaMetadataItem> all;
    if (what == MediaLoad::Artwork) {
        loadPictures(file, common, all);
    } else {
        if (const TagLib::AudioProperties* audio = file->audioProperties())
            asset.durationSeconds = audio->lengthInMilliseconds() / 1000.0;
        const TagLib::PropertyMap properties = file->properties();
        const QString prefix = formatPrefix(file);
        const std::pair<const char*, const QString*> commonKeys[] = {
            {"TITLE", &MediaCommonKey::title},
            {"ARTIST", &MediaCommonKey::artist},
            {"ALBUM", &MediaCommonKey::albumName},
        };
        for (const auto& [key, commonKey] : commonKeys) {
            const auto it = properties.find(key);
            if (it == properties.end())
                continue;
            for (const TagLib::String& value : it->second) {
                MediaMetadataItem item;
                item.commonKey = *commonKey;
                item.identifier = prefix + QLatin1Char('/') + QLatin1String(key);
                item.stringValue = toQString(value);
                common << item;
            }
        }
        for (auto it = properties.begin(); it != properties.end(); ++it) {
            const QString identifier = prefix + QLatin1Char('/') + toQString(it->first);
            for (const TagLib::String& value : it->second) {
                MediaMetadataItem item;
                item.identifier = identifier;
                item.stringValue = toQString(value);
                all << item;
            }
        }
    }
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
        const QString key = item.identifier->toLower();
        if (containsAny(key, {"discnumber", "disc-number", "disknumber", "disk-number", "partofset"})) {
            if (item.numberValue) {
                result.discNumber = *item.numberValue;
                continue;
            }
            if (item.stringValue) {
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
                if (const auto number = parseNumberPair(*item.stringValue).number)
                    result.trackNumber = number;
                continue;
            }
        }
        if (containsAny(key, {"date", "year"})) {
            if (item.stringValue) {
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

FFProbeMetadata readAVFoundationMetadata(const QString& filePath)
{
    return mediaMetadataFromAsset(loadMediaAsset(filePath, MediaLoad::Tags));
}

std::optional<QByteArray> artworkFromAsset(const MediaAsset& asset)
{
    for (const MediaMetadataItem& item : asset.commonMetadata.value_or(QList<MediaMetadataItem>{})) {
        if (item.commonKey && *item.commonKey == MediaCommonKey::artwork && item.dataValue
            && !item.dataValue->isEmpty())
            return item.dataValue;
    }
    for (const MediaMetadataItem& item : asset.metadata.value_or(QList<MediaMetadataItem>{})) {
        if (item.identifier && item.identifier->toLower().contains(QLatin1String("artwork")) && item.dataValue
            && !item.dataValue->isEmpty())
            return item.dataValue;
    }
    return std::nullopt;
}

} // namespace vireo
