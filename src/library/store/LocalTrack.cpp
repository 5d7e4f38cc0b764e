/*
 * Defines when two tracks are equal and a hash to match. Texts go through their canonical
 * decomposition (NFD) on both sides, so spellings that compare equal also hash equal. `url` is the
 * exception: as the file's key it is compared and hashed exactly, in both functions.
 */
#include "LocalTrack.h"

namespace vireo {

// Identical texts return at once; only differing ones pay for two normalizations. "é" as U+00E9
// and as U+0065 U+0301 differ at first, then match.
bool unicodeEqual(const QString& a, const QString& b)
{
    if (a == b)
        return true;
    return a.normalized(QString::NormalizationForm_D) == b.normalized(QString::NormalizationForm_D);
}

namespace {
bool textEqual(const std::optional<QString>& a, const std::optional<QString>& b)
{
    if (a.has_value() != b.has_value())
        return false;
    return !a || unicodeEqual(*a, *b);
}

template <typename T>
void mix(size_t& seed, const T& value)
{
    seed = ::qHashMulti(seed, value);
}

void mixText(size_t& seed, const QString& text)
{
    mix(seed, text.normalized(QString::NormalizationForm_D));
}

// Mixing in the presence flag first feeds an absent value and a present 0 to the hash differently.
template <typename T>
void mixOptional(size_t& seed, const std::optional<T>& value)
{
    mix(seed, value.has_value());
    if (value) {
        if constexpr (std::is_same_v<T, QString>)
            mixText(seed, *value);
        else
            mix(seed, *value);
    }
}
} // namespace

// A new field belongs here and, with the same text rule, in qHash.
bool operator==(const LocalTrack& a, const LocalTrack& b)
{
    return a.url == b.url
        && unicodeEqual(a.title, b.title)
        && unicodeEqual(a.artist, b.artist)
        && unicodeEqual(a.album, b.album)
        && a.albumYear == b.albumYear
        && a.discNumber == b.discNumber
        && a.discTotal == b.discTotal
        && a.trackNumber == b.trackNumber
        && unicodeEqual(a.folder, b.folder)
        && unicodeEqual(a.fileExtension, b.fileExtension)
        && a.fileSize == b.fileSize
        && a.durationSeconds == b.durationSeconds
        && textEqual(a.albumArtURL, b.albumArtURL);
}

size_t qHash(const LocalTrack& t, size_t seed)
{
    mix(seed, t.url);
    mixText(seed, t.title);
    mixText(seed, t.artist);
    mixText(seed, t.album);
    mixOptional(seed, t.albumYear);
    mixOptional(seed, t.discNumber);
    mixOptional(seed, t.discTotal);
    mixOptional(seed, t.trackNumber);
    mixText(seed, t.folder);
    mixText(seed, t.fileExtension);
    mixOptional(seed, t.fileSize);
    mixOptional(seed, t.durationSeconds);
    mixOptional(seed, t.albumArtURL);
    return seed;
}

} // namespace vireo
