/*
 * Puts the desktop playback controller behind the player interface the main window uses, and
 * builds that window's view together with its player and file choosers. Commands and questions go
 * on to the controller, which is held weakly: once it is gone they do nothing or give empty
 * values. In the other direction its signals become stateChanged, and each started play runs the
 * callbacks left through followStarts and onceStarted.
 */
#include "DesktopWindowPlayer.h"

#include "platform/NotificationCenter.h"
#include "playback/DesktopPlaybackController.h"
#include "library/pipeline/LibraryScannerViewModel.h"
#include "ui/window/QuickFolderChooser.h"

#include <QQmlContext>
#include <memory>

namespace vireo {

DesktopWindowPlayer::DesktopWindowPlayer(DesktopPlaybackController* player, QObject* parent)
    : QObject(parent)
    , m_player(player)
{
    connect(player, &DesktopPlaybackController::currentTrackChanged, this, &DesktopWindowPlayer::stateChanged);
    connect(player, &DesktopPlaybackController::isPlayerCollapsedChanged, this, &DesktopWindowPlayer::stateChanged);
    connect(player, &DesktopPlaybackController::playStarted, this, [this](const LocalTrack& track, quint64 serial) {
        // The follower hears of every start, before and regardless of the serial check below.
        if (m_everyStart)
            m_everyStart(track);
        // A start with another number leaves the request waiting: if it waits for 7, a late start
        // of 6 does not use it up.
        if (!m_pendingStart || m_pendingStart->serial != serial)
            return;
        // Taken out and cleared before it runs, so a callback that calls onceStarted again does
        // not have its new request wiped.
        const std::function<void()> run = std::move(m_pendingStart->run);
        m_pendingStart.reset();
        run();
    });
}

void DesktopWindowPlayer::onceStarted(std::function<void()> started)
{
    if (!m_player)
        return;
    // A request that repeats the one before keeps its number: whatever waited for that play is
    // replaced, and nothing runs again for a play that has already started.
    m_pendingStart = PendingStart{m_player->playRequestSerial(), std::move(started)};
}

bool DesktopWindowPlayer::followStarts(std::function<void(const LocalTrack& track)> started)
{
    // There is one follower at a time; a new one replaces the last. The result is false when there
    // is no controller left to report starts.
    m_everyStart = std::move(started);
    return m_player != nullptr;
}

void DesktopWindowPlayer::playQueue(const QList<LocalTrack>& tracks, int startIndex)
{
    if (m_player)
        m_player->playQueue(tracks, startIndex);
}

void DesktopWindowPlayer::playIndex(int index)
{
    // Hands the controller its own queue again with a new start index, so a jump takes the same
    // route as playing a new queue.
    if (m_player)
        m_player->playQueue(m_player->queue(), index);
}

void DesktopWindowPlayer::previousTrack() { if (m_player) m_player->previousTrack(); }
void DesktopWindowPlayer::pause() { if (m_player) m_player->pause(); }
void DesktopWindowPlayer::resume() { if (m_player) m_player->resume(); }
void DesktopWindowPlayer::seekToSeconds(double seconds) { if (m_player) m_player->seekToSeconds(seconds); }

void DesktopWindowPlayer::setStreamURLProvider(StreamURLProvider provider)
{
    if (m_player)
        m_player->setStreamURLProvider(std::move(provider));
}

bool DesktopWindowPlayer::isPlaying() const { return m_player && m_player->isPlaying(); }
QList<LocalTrack> DesktopWindowPlayer::queue() const { return m_player ? m_player->queue() : QList<LocalTrack>{}; }
int DesktopWindowPlayer::currentIndex() const { return m_player ? m_player->currentIndex() : 0; }
double DesktopWindowPlayer::totalDurationSeconds() const { return m_player ? m_player->totalDurationSeconds() : 0; }

std::optional<LocalTrack> DesktopWindowPlayer::currentTrack() const
{
    return m_player ? m_player->currentTrack() : std::nullopt;
}

bool DesktopWindowPlayer::isPlayerCollapsed() const { return m_player && m_player->isPlayerCollapsed(); }
void DesktopWindowPlayer::setPlayerCollapsed(bool collapsed) { if (m_player) m_player->setPlayerCollapsed(collapsed); }

ContentView* installContentView(QQmlContext* context, ContentView::Services services, DesktopPlaybackController* player,
                                QObject* parent)
{
    auto* adapter = player ? new DesktopWindowPlayer(player, parent) : nullptr;
    // Filled in before the view is built from these services; it stays null when there is no
    // player.
    services.player = adapter;
    services.installStreamURLProvider = false; // the application chose the player's source
    auto* view = new ContentView(services, parent);
    if (adapter)
        QObject::connect(adapter, &DesktopWindowPlayer::stateChanged, view, &ContentView::notifyPlayerStateChanged);
    view->observePreferenceNotifications(NotificationCenter::defaultCenter());
    auto* chooser = new QuickFolderChooser(view);
    // The library must be present, whereas the player and the context may be null.
    services.library->setFolderChooser(chooser);
    // The album editor's Choose Image asks this one (the window hosts its in-window dialog).
    auto* images = new ImageFileChooser(view);
    // A dialog asked for from a side panel goes when that panel does (closed or swapped).
    for (QuickFileChooser* each : {static_cast<QuickFileChooser*>(chooser), static_cast<QuickFileChooser*>(images)}) {
        // Each chooser gets its own string, shared by the two handlers below and rewritten at
        // every request.
        auto panel = std::make_shared<QString>();
        QObject::connect(each, &QuickFileChooser::requestStarted, view,
                         [view, panel] { *panel = view->activePanelName(); });
        QObject::connect(view, &ContentView::activePanelChanged, each, [view, each, panel] {
            // An empty name means the dialog was asked for outside any panel, so panel changes
            // leave it open. One asked for from editAlbum is cancelled when the panel becomes
            // settings or closes.
            if (each->isPending() && !panel->isEmpty() && view->activePanelName() != *panel)
                each->cancel();
        });
    }
    if (context) {
        context->setContextProperty(QStringLiteral("contentView"), view);
        context->setContextProperty(QStringLiteral("folderChooser"), chooser);
        context->setContextProperty(QStringLiteral("imageChooser"), images);
    }
    return view;
}

} // namespace vireo
