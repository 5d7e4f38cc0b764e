/*
 * Turns the now-playing map into the tray icon's hover text. Construction builds the first text
 * and sets the poll interval; from then on a tick rebuilds the text, signals it and picks the next
 * interval. The two free functions read single values out of the map and accept them by stored
 * type, so an odd or missing entry falls back instead of being converted.
 */
#include "MenuBarNowPlayingModel.h"

#include "playback/NowPlayingInfoCenter.h"
#include "platform/NameText.h"

namespace vireo {

std::optional<QString> nowPlayingText(const QVariantMap& info, const QString& key)
{
    const auto it = info.constFind(key);
    // The stored type must be QString itself: a number under the key counts as missing, although
    // QVariant could convert it.
    if (it == info.constEnd() || it->typeId() != QMetaType::QString)
        return std::nullopt;
    const QString text = it->toString().trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

bool nowPlayingIsPlaying(const QVariantMap& info)
{
    const auto it = info.constFind(NowPlayingInfoCenter::PlaybackRate);
    if (it == info.constEnd())
        return false;
    // Text such as "1" is not taken as a rate. A rate of 0 fails the threshold below, and so does
    // NaN, as it compares false.
    const int type = it->typeId();
    const bool numeric = type == QMetaType::Double || type == QMetaType::Float || type == QMetaType::Int
        || type == QMetaType::UInt || type == QMetaType::LongLong || type == QMetaType::ULongLong;
    return numeric && it->toDouble() > 0.0001;
}

MenuBarNowPlayingModel::MenuBarNowPlayingModel(NowPlayingInfoCenter* info, QObject* parent)
    : QObject(parent)
    , m_info(info ? info : &NowPlayingInfoCenter::defaultCenter())
    , m_poll([this] { handleTimerTick(); }, this)
{
    refreshHoverText();
    rescheduleTimer();
}

QString MenuBarNowPlayingModel::hoverTextFor(const std::optional<QVariantMap>& info)
{
    // No map at all differs from an empty map: the latter yields the three lines with their
    // Unknown texts.
    if (!info)
        return QStringLiteral("Vireo");
    const QString artist = nowPlayingText(*info, NowPlayingInfoCenter::Artist).value_or(QStringLiteral("Unknown Artist"));
    const QString album = nowPlayingText(*info, NowPlayingInfoCenter::AlbumTitle).value_or(QStringLiteral("Unknown Album"));
    const QString song = nowPlayingText(*info, NowPlayingInfoCenter::Title).value_or(QStringLiteral("Unknown Song"));
    return QStringLiteral("Artist: ") + isolatedName(artist) + QStringLiteral("\nAlbum: ") + isolatedName(album)
        + QStringLiteral("\nSong: ") + isolatedName(song);
}

void MenuBarNowPlayingModel::handleTimerTick()
{
    refreshHoverText();
    rescheduleTimer();
}

void MenuBarNowPlayingModel::refreshHoverText()
{
    m_hoverText = hoverTextFor(m_info->nowPlayingInfo());
    emit hoverTextChanged();
}

void MenuBarNowPlayingModel::rescheduleTimer()
{
    const bool shortInterval = m_info->nowPlayingInfo().has_value() || m_isActive();
    m_poll.reschedule(shortInterval ? kShortInterval : kLongInterval);
}

} // namespace vireo
