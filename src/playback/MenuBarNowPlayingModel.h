#pragma once
#include "playback/AdaptivePollTimer.h"

#include <QObject>
#include <QVariantMap>
#include <functional>
#include <optional>

namespace vireo {

class NowPlayingInfoCenter;

// The tray icon's hover text, polled from the now-playing information: "Vireo" when nothing is
// loaded, else "Artist: …\nAlbum: …\nSong: …" with "Unknown …" for missing or blank values.
// Polls every 1.0 s while information is present or the application is active, else 6.0 s.
class MenuBarNowPlayingModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString hoverText READ hoverText NOTIFY hoverTextChanged)
public:
    static constexpr double kShortInterval = 1.0;
    static constexpr double kLongInterval = 6.0;

    explicit MenuBarNowPlayingModel(NowPlayingInfoCenter* info = nullptr, QObject* parent = nullptr);

    QString hoverText() const { return m_hoverText; }
    static QString hoverTextFor(const std::optional<QVariantMap>& info);

    void handleTimerTick();
    void refreshHoverText();
    void rescheduleTimer();
    const AdaptivePollTimer& pollTimer() const { return m_poll; }
    void setApplicationActiveProvider(std::function<bool()> provider) { m_isActive = std::move(provider); }

signals:
    // On every refresh, changed or not.
    void hoverTextChanged();

private:
    NowPlayingInfoCenter* m_info;
    QString m_hoverText = QStringLiteral("Vireo");
    AdaptivePollTimer m_poll;
    std::function<bool()> m_isActive = &AdaptivePollTimer::applicationIsActive;
};

// The trimmed text under key, or nothing when it is not text or blank.
std::optional<QString> nowPlayingText(const QVariantMap& info, const QString& key);
// Whether the information's playback rate is a number above 0.0001.
bool nowPlayingIsPlaying(const QVariantMap& info);

} // namespace vireo
