/*
 * Keeps the tray card's texts and playing flag current from two sources that write the same
 * fields. A poll reads the now-playing map and replaces title, subtitle and flag, with fallback
 * texts for missing values; a posted snapshot changes just the fields it carries in a usable form.
 * Whichever wrote last is what shows. Both paths feed the failure state before they signal, so a
 * listener reads one consistent set. The transport methods change nothing here and post to the
 * notification center.
 */
#include "MenuBarStatusModel.h"

#include "playback/MenuBarNowPlayingModel.h"
#include "playback/NowPlayingInfoCenter.h"
#include "platform/NameText.h"
#include "platform/AppNotifications.h"
#include "platform/NotificationCenter.h"

namespace vireo {

namespace {
// Unlike nowPlayingText(), this neither trims nor rejects blanks, so a title of spaces passes.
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
    // Needed even after the refresh above, which returns without setting an interval when there is
    // no information.
    rescheduleTimer();
}

MenuBarStatusModel::~MenuBarStatusModel()
{
    // The observer's callback captures this, so it is taken off before the object goes.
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
        m_failure.take(info);
        emit changed();
        return;
    }
    const QString title = nowPlayingText(*info, NowPlayingInfoCenter::Title).value_or(QStringLiteral("Unknown Song"));
    const QString artist = nowPlayingText(*info, NowPlayingInfoCenter::Artist).value_or(QStringLiteral("Unknown Artist"));
    const QString album = nowPlayingText(*info, NowPlayingInfoCenter::AlbumTitle).value_or(QStringLiteral("Unknown Album"));
    m_trackTitle = title;
    m_subtitle = nameLine({artist, album});
    m_isPlaying = nowPlayingIsPlaying(*info);
    m_failure.take(info);
    emit changed();
    rescheduleTimer();
}

void MenuBarStatusModel::applyNowPlayingSnapshot(const QVariantMap& userInfo)
{
    const auto art = userInfo.constFind(AppNotification::AlbumArtURLKey);
    if (art != userInfo.constEnd() && art->typeId() == QMetaType::QString) {
        const QString text = art->toString();
        // Blank text clears the artwork, while a missing key keeps the previous one. Trimming
        // serves the test alone; the stored URL is the text as received.
        m_albumArtURL = text.trimmed().isEmpty() ? std::nullopt : std::optional<QString>(text);
    }
    if (const auto title = nonEmptyText(userInfo, AppNotification::TitleKey))
        m_trackTitle = *title;
    const auto artist = nonEmptyText(userInfo, AppNotification::ArtistKey);
    const auto album = nonEmptyText(userInfo, AppNotification::AlbumKey);
    // One name without the other leaves the old subtitle in place: it is replaced as a whole or
    // not at all.
    if (artist && album)
        m_subtitle = nameLine({*artist, *album});
    const auto playing = userInfo.constFind(AppNotification::IsPlayingKey);
    if (playing != userInfo.constEnd() && playing->typeId() == QMetaType::Bool)
        m_isPlaying = playing->toBool();
    // The player writes the information just before it posts: a failure shows with the snapshot.
    m_failure.take(m_info->nowPlayingInfo());
    emit changed();
    rescheduleTimer();
}

void MenuBarStatusModel::rescheduleTimer()
{
    // The || binds tighter than ?:, so either condition gives 0.8 s. Callers update m_isPlaying
    // first, or the interval would follow the old state.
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
