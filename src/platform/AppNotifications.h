#pragma once
#include <QString>
#include <QVariantMap>
#include <cmath>
#include <optional>

// The names of the app-wide notifications and the keys of their payloads. Posted on
// NotificationCenter::defaultCenter(); the playback surfaces, the player and the main window
// include this one header.
namespace vireo::AppNotification {

inline const QString OpenPreferences = QStringLiteral("vireoOpenPreferences");
inline const QString PlaybackPrevious = QStringLiteral("vireoPlaybackPrevious");
inline const QString PlaybackTogglePlayPause = QStringLiteral("vireoPlaybackTogglePlayPause");
inline const QString PlaybackNext = QStringLiteral("vireoPlaybackNext");
inline const QString PlaybackSeekRatio = QStringLiteral("vireoPlaybackSeekRatio");
inline const QString NowPlayingSnapshot = QStringLiteral("vireoNowPlayingSnapshot");
inline const QString OpenMainWindow = QStringLiteral("vireoOpenMainWindow");
inline const QString RescanLibraryRequested = QStringLiteral("vireoRescanLibraryRequested");
inline const QString OpenPreferencesShowQRCode = QStringLiteral("vireoOpenPreferencesShowQRCode");

// vireoPlaybackSeekRatio: "ratio" (double).
inline const QString RatioKey = QStringLiteral("ratio");

// vireoNowPlayingSnapshot: always all seven keys.
inline const QString TitleKey = QStringLiteral("title");             // QString
inline const QString ArtistKey = QStringLiteral("artist");           // QString
inline const QString AlbumKey = QStringLiteral("album");             // QString
inline const QString AlbumArtURLKey = QStringLiteral("albumArtURL"); // QString, "" when none
inline const QString ElapsedKey = QStringLiteral("elapsed");         // double, seconds
inline const QString DurationKey = QStringLiteral("duration");       // double, seconds
inline const QString IsPlayingKey = QStringLiteral("isPlaying");     // bool

// A ratio below 0 becomes 0, one of 1 or more becomes 1, and not-a-number becomes 1.
inline double clampedSeekRatio(double ratio)
{
    if (std::isnan(ratio))
        return 1.0;
    if (ratio < 0.0)
        return 0.0;
    if (ratio >= 1.0)
        return 1.0;
    return ratio;
}

// The seconds a seek-ratio notification asks for, given the track's duration; nothing when the
// payload holds no double-precision "ratio".
inline std::optional<double> seekSecondsForRatio(const QVariantMap& userInfo, double totalDurationSeconds)
{
    const auto it = userInfo.constFind(RatioKey);
    if (it == userInfo.constEnd() || it->typeId() != QMetaType::Double)
        return std::nullopt;
    const double duration = totalDurationSeconds > 0 ? totalDurationSeconds : 0.0;
    return clampedSeekRatio(it->toDouble()) * duration;
}

} // namespace vireo::AppNotification
