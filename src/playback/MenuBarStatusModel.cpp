#include "MenuBarStatusModel.h"

#include "playback/MenuBarNowPlayingModel.h"
#include "playback/NowPlayingInfoCenter.h"
#include "platform/AppNotifications.h"
#include "platform/NotificationCenter.h"

namespace vireo {

namespace {
std::optional<QString> nonEmptyText(const QVariantMap& map, const QString& key)
{
    const auto it = map.constFind(key);
    if (it == map.constEnd() || it->typeId() != QMetaType::QString || it->toString().isEmpty())
        return std::nullopt;
    return it->toString();
}
} // namespace

MenuBarStatusModel::MenuBarStatusModel(NowPlayingInfoCenter* info, NotificationCenter* centre, QObject* parent)
    : QObject(parent)
    , m_info(info ? info : &NowPlayingInfoCenter::defaultCenter())
    , m_centre(centre ? centre : &NotificationCenter::defaultCenter())
    , m_poll([this] { refreshFromNowPlayingInfo(); }, this)
{
    m_observer = m_centre->addObserver(AppNotification::NowPlayingSnapshot, this,
                                       [this](const QVariantMap& info) { applyNowPlayingSnapshot(info); });
    refreshFromNowPlayingInfo();
    rescheduleTimer();
}

MenuBarStatusModel::~MenuBarStatusModel()
{
    m_centre->removeObserver(m_observer);
}

void MenuBarStatusModel::refreshFromNowPlayingInfo()
{
    const auto& info = m_info->nowPlayingInfo();
    if (!info) {
        // No reschedule here: the timer keeps its interval until information or a snapshot comes.
        m_trackTitle = QStringLiteral("Nothing playing");
        m_subtitle = QStringLiteral("Pick a track in Vireo");
        m_isPlaying = false;
        takePlaybackState(info);
        emit changed();
        return;
    }
    const QString title = nowPlayingText(*info, NowPlayingInfoCenter::Title).value_or(QStringLiteral("Unknown Song"));
    const QString artist = nowPlayingText(*info, NowPlayingInfoCenter::Artist).value_or(QStringLiteral("Unknown Artist"));
    const QString album = nowPlayingText(*info, NowPlayingInfoCenter::AlbumTitle).value_or(QStringLiteral("Unknown Album"));
    m_trackTitle = title;
    m_subtitle = artist + QStringLiteral(" \u2022 ") + album;
    m_isPlaying = nowPlayingIsPlaying(*info);
    takePlaybackState(info);
    emit changed();
    rescheduleTimer();
}

void MenuBarStatusModel::applyNowPlayingSnapshot(const QVariantMap& userInfo)
{
    const auto art = userInfo.constFind(AppNotification::AlbumArtURLKey);
    if (art != userInfo.constEnd() && art->typeId() == QMetaType::QString) {
        const QString text = art->toString();
        m_albumArtURL = text.trimmed().isEmpty() ? std::nullopt : std::optional<QString>(text);
    }
    if (const auto title = nonEmptyText(userInfo, AppNotification::TitleKey))
        m_trackTitle = *title;
    const auto artist = nonEmptyText(userInfo, AppNotification::ArtistKey);
    const auto album = nonEmptyText(userInfo, AppNotification::AlbumKey);
    if (artist && album)
        m_subtitle = *artist + QStringLiteral(" \u2022 ") + *album;
    const auto playing = userInfo.constFind(AppNotification::IsPlayingKey);
    if (playing != userInfo.constEnd() && playing->typeId() == QMetaType::Bool)
        m_isPlaying = playing->toBool();
    // The player writes the information just before it posts: a failure shows with the snapshot.
    takePlaybackState(m_info->nowPlayingInfo());
    emit changed();
    rescheduleTimer();
}

void MenuBarStatusModel::takePlaybackState(const std::optional<QVariantMap>& info)
{
    if (!info) {
        m_errorText.clear();
        m_errorTrackID.clear();
        m_isOpening = false;
        return;
    }
    const QString trackID = info->value(NowPlayingInfoCenter::TrackID).toString();
    const QString error = info->value(NowPlayingInfoCenter::PlaybackError).toString();
    m_isOpening = info->value(NowPlayingInfoCenter::Opening).toBool();
    if (!error.isEmpty()) {
        m_errorText = error;
        m_errorTrackID = trackID;
    } else if (!m_isOpening || trackID != m_errorTrackID) {
        // Played, paused, or another track: the failure is over. A failed track tried again
        // keeps saying why until the try ends.
        m_errorText.clear();
        m_errorTrackID.clear();
    }
}

void MenuBarStatusModel::rescheduleTimer()
{
    m_poll.reschedule(m_isPlaying || m_isActive() ? kShortInterval : kLongInterval);
}

void MenuBarStatusModel::previous()
{
    m_centre->post(AppNotification::PlaybackPrevious);
}

void MenuBarStatusModel::togglePlayPause()
{
    m_centre->post(AppNotification::PlaybackTogglePlayPause);
}

void MenuBarStatusModel::next()
{
    m_centre->post(AppNotification::PlaybackNext);
}

} // namespace vireo
