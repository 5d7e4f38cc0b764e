/*
 * Shows a small always-on-top panel while the mini player is enabled, a track is loaded and the
 * main window is hidden or minimized. The poll tick drives it: it reads the now-playing map again,
 * tests those three conditions, shows or hides the panel and picks the next interval. Posted
 * snapshots update the same track fields between ticks but leave visibility to the next tick. The
 * panel is built from QML on first need and afterwards hidden, not destroyed. The transport
 * methods and expand() just post notifications; the request to open the main window also reaches
 * this object's own observer.
 */
#include "MiniPlayerOverlayManager.h"

#include "playback/NowPlayingInfoCenter.h"
#include "platform/AppNotifications.h"
#include "platform/AppSettingsKeys.h"
#include "platform/Logging.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <cmath>

namespace vireo {

namespace {
bool isNumber(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}
} // namespace

MiniPlayerOverlayManager::MiniPlayerOverlayManager(NowPlayingInfoCenter* info, NotificationCenter* centre,
                                                   UserDefaults* defaults, QObject* parent)
    : QObject(parent)
    , m_info(info ? info : &NowPlayingInfoCenter::defaultCenter())
    , m_centre(centre ? centre : &NotificationCenter::defaultCenter())
    , m_defaults(defaults)
    , m_poll([this] { handleTimerTick(); }, this)
{
    m_observers.append(m_centre->addObserver(AppNotification::NowPlayingSnapshot, this,
                                             [this](const QVariantMap& info) { applyNowPlayingSnapshot(info); }));
    m_observers.append(m_centre->addObserver(AppNotification::OpenMainWindow, this,
                                             [this](const QVariantMap&) { handleOpenMainWindowNotification(); }));
    rescheduleTimer();
}

MiniPlayerOverlayManager::~MiniPlayerOverlayManager()
{
    for (int id : m_observers)
        m_centre->removeObserver(id);
    // The panel gets no parent in showPanel(), so it is deleted here; null is fine if it was never
    // built. It goes before its QML context, a child of this object that the QObject destructor
    // deletes later.
    delete m_panel;
}

UserDefaults& MiniPlayerOverlayManager::defaults() const
{
    return m_defaults ? *m_defaults : UserDefaults::instance();
}

bool MiniPlayerOverlayManager::miniPlayerEnabled() const
{
    return defaults().boolValue(QString::fromLatin1(AppSettingsKey::EnableMiniPlayer), false);
}

double MiniPlayerOverlayManager::playbackProgressRatio() const
{
    // Written as a negated comparison so that a NaN duration is caught along with zero and
    // negative ones.
    if (!(m_duration > 0))
        return 0;
    const double ratio = m_elapsed / m_duration;
    // A NaN elapsed time, or infinity over infinity, ends here, since std::clamp would pass NaN
    // through. Otherwise 30 of 120 seconds gives 0.25, and an elapsed time past the end gives 1.
    if (std::isnan(ratio))
        return 0;
    return std::clamp(ratio, 0.0, 1.0);
}

bool MiniPlayerOverlayManager::isPanelShown() const
{
    return m_panel && m_panel->isVisible();
}

void MiniPlayerOverlayManager::handleTimerTick()
{
    updatePanelVisibility();
    rescheduleTimer();
}

void MiniPlayerOverlayManager::updatePanelVisibility()
{
    // Comes first because it sets m_hasActiveTrack, which is tested next.
    refreshFromNowPlayingInfo();
    if (miniPlayerEnabled() && isMainWindowHiddenOrMinimized() && m_hasActiveTrack) {
        showPanel();
        return;
    }
    // Signals on a real change alone, so ticks with the panel already down stay silent.
    if (m_panel && m_panel->isVisible()) {
        m_panel->hide();
        emit panelShownChanged();
    }
}

void MiniPlayerOverlayManager::refreshFromNowPlayingInfo()
{
    const auto& info = m_info->nowPlayingInfo();
    m_failure.take(info);
    // Title, artist, album and times keep their last values; clearing m_hasActiveTrack is what
    // takes the panel down.
    if (!info) {
        m_isPlaying = false;
        m_hasActiveTrack = false;
        emit changed();
        return;
    }
    // An empty or non-text value keeps the earlier field, unlike the snapshot path, where an empty
    // string overwrites it.
    auto take = [&](const QString& key, QString& field) {
        const auto it = info->constFind(key);
        if (it != info->constEnd() && it->typeId() == QMetaType::QString && !it->toString().isEmpty())
            field = it->toString();
    };
    take(NowPlayingInfoCenter::Title, m_song);
    take(NowPlayingInfoCenter::Artist, m_artist);
    take(NowPlayingInfoCenter::AlbumTitle, m_album);
    m_hasActiveTrack = !m_song.trimmed().isEmpty();
    const auto elapsed = info->constFind(NowPlayingInfoCenter::ElapsedPlaybackTime);
    if (elapsed != info->constEnd() && isNumber(*elapsed))
        m_elapsed = elapsed->toDouble();
    const auto duration = info->constFind(NowPlayingInfoCenter::PlaybackDuration);
    if (duration != info->constEnd() && isNumber(*duration))
        m_duration = duration->toDouble();
    const auto rate = info->constFind(NowPlayingInfoCenter::PlaybackRate);
    // A missing or non-numeric rate means not playing, whereas a snapshot without its playing flag
    // keeps the previous state.
    m_isPlaying = rate != info->constEnd() && isNumber(*rate) && rate->toDouble() > 0.0001;
    emit changed();
}

void MiniPlayerOverlayManager::applyNowPlayingSnapshot(const QVariantMap& userInfo)
{
    auto text = [&](const QString& key, QString& field) {
        const auto it = userInfo.constFind(key);
        if (it != userInfo.constEnd() && it->typeId() == QMetaType::QString)
            field = it->toString();
    };
    text(AppNotification::TitleKey, m_song);
    text(AppNotification::ArtistKey, m_artist);
    text(AppNotification::AlbumKey, m_album);
    const auto art = userInfo.constFind(AppNotification::AlbumArtURLKey);
    if (art != userInfo.constEnd() && art->typeId() == QMetaType::QString)
        m_albumArtURL = art->toString().isEmpty() ? std::nullopt : std::optional<QString>(art->toString());
    const auto elapsed = userInfo.constFind(AppNotification::ElapsedKey);
    if (elapsed != userInfo.constEnd() && isNumber(*elapsed))
        m_elapsed = elapsed->toDouble();
    const auto duration = userInfo.constFind(AppNotification::DurationKey);
    if (duration != userInfo.constEnd() && isNumber(*duration))
        m_duration = duration->toDouble();
    const auto playing = userInfo.constFind(AppNotification::IsPlayingKey);
    if (playing != userInfo.constEnd() && playing->typeId() == QMetaType::Bool)
        m_isPlaying = playing->toBool();
    // Judged on the field after the update: a snapshot without a title keeps a known track active,
    // and a blank title ends it.
    m_hasActiveTrack = !m_song.trimmed().isEmpty();
    // The player writes the information just before it posts: a failure shows with the snapshot.
    m_failure.take(m_info->nowPlayingInfo());
    emit changed();
    rescheduleTimer();
}

void MiniPlayerOverlayManager::rescheduleTimer()
{
    bool shortInterval = false;
    // A panel once built keeps the short interval, even while hidden. With the setting off the
    // interval is the long one, and a tick still notices when the setting is turned on.
    if (miniPlayerEnabled())
        shortInterval = m_hasActiveTrack || m_panel || m_isActive();
    m_poll.reschedule(shortInterval ? kShortInterval : kLongInterval);
}

bool MiniPlayerOverlayManager::isMainWindowHiddenOrMinimized() const
{
    // The first top-level window with the configured name decides. If none matches, the answer is
    // false and the panel stays down.
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (window->objectName() != m_mainWindowIdentifier)
            continue;
        if (!window->isVisible())
            return true;
        // The states are flags, so a window both maximized and minimized still counts.
        return window->windowStates() & Qt::WindowMinimized;
    }
    return false;
}

void MiniPlayerOverlayManager::showPanel()
{
    if (!m_panel) {
        if (!m_engine) {
            qCWarning(lcPlayback, "The mini player has no QML engine to build its panel");
            return;
        }
        QQmlComponent component(m_engine, QUrl(QStringLiteral("qrc:/Vireo/Playback/MiniPlayerPanel.qml")));
        auto* context = new QQmlContext(m_engine->rootContext(), this);
        // Must be set before create(), as bindings that read miniPlayer are evaluated while the
        // object is built.
        context->setContextProperty(QStringLiteral("miniPlayer"), this);
        QObject* object = component.create(context);
        m_panel = qobject_cast<QQuickWindow*>(object);
        // Reached when creation fails and gives null, or when the root object is not a
        // QQuickWindow; the delete below covers both. m_panel stays null, so a later tick tries
        // again.
        if (!m_panel) {
            qCWarning(lcPlayback, "Cannot build the mini player: %s", qUtf8Printable(component.errorString()));
            delete object;
            return;
        }
        m_panel->setObjectName(QStringLiteral("VireoMiniPlayer"));
        m_panel->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                          | Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint);
        m_panel->setColor(Qt::transparent);
        m_panel->resize(kPanelWidth, kPanelHeight);
    }
    // Repeated on each tick that shows the panel, so a new corner setting or screen area takes
    // effect while it is up.
    positionPanel();
    // Read before show(), after which the earlier state could no longer be told.
    const bool wasVisible = m_panel->isVisible();
    m_panel->show();
    m_panel->raise();
    if (!wasVisible)
        emit panelShownChanged();
}

// With an area of 1920 by 1080 at 0,0 and a panel of 300 by 80, right is 1920 - 300 - 16 = 1604
// and bottom is 1080 - 80 - 8 = 992. An unknown position name gives the top right corner.
QPoint MiniPlayerOverlayManager::panelOrigin(const QRect& area, const QString& position, const QSize& panel)
{
    const int left = area.x() + 16;
    const int right = area.x() + area.width() - panel.width() - 16;
    const int top = area.y() + 8;
    const int bottom = area.y() + area.height() - panel.height() - 8;
    if (position == QLatin1String("top_left"))
        return {left, top};
    if (position == QLatin1String("bottom_left"))
        return {left, bottom};
    if (position == QLatin1String("bottom_right"))
        return {right, bottom};
    return {right, top};
}

void MiniPlayerOverlayManager::positionPanel()
{
    if (!m_panel)
        return;
    std::optional<QRect> area;
    // An installed area provider replaces the primary screen entirely. With no area the panel
    // keeps its position.
    if (m_area) {
        area = m_area();
    } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
        area = screen->availableGeometry();
    }
    if (!area)
        return;
    const QString position = defaults().string(QString::fromLatin1(AppSettingsKey::MiniPlayerPosition))
                                 .value_or(QStringLiteral("top_right"));
    m_panel->setPosition(panelOrigin(*area, position, QSize(kPanelWidth, kPanelHeight)));
}

void MiniPlayerOverlayManager::handleOpenMainWindowNotification()
{
    if (m_showMainWindow)
        m_showMainWindow(true);
    // Takes the panel down at once rather than at the next tick, and does so even when no callback
    // is set.
    if (m_panel && m_panel->isVisible()) {
        m_panel->hide();
        emit panelShownChanged();
    }
}

void MiniPlayerOverlayManager::expand()
{
    // Goes through the notification instead of calling the handler, so other observers of it hear
    // the request too.
    m_centre->post(AppNotification::OpenMainWindow);
}

void MiniPlayerOverlayManager::previous()
{
    m_centre->post(AppNotification::PlaybackPrevious);
}

void MiniPlayerOverlayManager::togglePlayPause()
{
    m_centre->post(AppNotification::PlaybackTogglePlayPause);
}

void MiniPlayerOverlayManager::next()
{
    m_centre->post(AppNotification::PlaybackNext);
}

// The value is posted as given, without clamping; scrubFraction() is what yields a ratio from 0 to
// 1.
void MiniPlayerOverlayManager::postSeekRatio(double fraction)
{
    m_centre->post(AppNotification::PlaybackSeekRatio, {{AppNotification::RatioKey, double(fraction)}});
}

double MiniPlayerOverlayManager::scrubFraction(double x, double width)
{
    // An x of 75 in a width of 300 gives 0.25. At widths of 1 or less x itself is clamped, which
    // avoids dividing by zero: 75 then gives 1 and -3 gives 0.
    double fraction = width > 1 ? x / width : x;
    if (std::isnan(fraction))
        fraction = 0;
    return std::clamp(fraction, 0.0, 1.0);
}

} // namespace vireo
