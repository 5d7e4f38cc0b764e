#pragma once
#include <QObject>
#include <QVariantMap>
#include <optional>

namespace vireo {

// The process's "system now-playing information": what the player says is playing, as a map
// with the keys below, or nothing. The player writes it; the MPRIS service, the tray tooltip,
// the tray window and the mini player read it (the last three by polling). Main thread only.
class NowPlayingInfoCenter : public QObject {
    Q_OBJECT
public:
    // Keys of the information.
    static inline const QString Title = QStringLiteral("title");                 // QString
    static inline const QString Artist = QStringLiteral("artist");               // QString
    static inline const QString AlbumTitle = QStringLiteral("albumTitle");       // QString
    static inline const QString MediaType = QStringLiteral("mediaType");         // uint, 1 = audio
    static inline const QString PlaybackDuration = QStringLiteral("playbackDuration");  // double seconds
    static inline const QString ElapsedPlaybackTime = QStringLiteral("elapsedPlaybackTime"); // double seconds
    static inline const QString PlaybackRate = QStringLiteral("playbackRate");   // double, 1 playing, 0 paused
    // Not shown by the system's own surfaces; read by MPRIS for its metadata.
    static inline const QString TrackID = QStringLiteral("trackID");             // QString (file path)
    static inline const QString ArtworkURL = QStringLiteral("artworkURL");       // QString URL, may be absent
    // Read by the tray window: the player was asked to play the track and it has neither played
    // nor failed yet; why the track could not be played (absent while nothing failed).
    static inline const QString Opening = QStringLiteral("opening");             // bool
    static inline const QString PlaybackError = QStringLiteral("playbackError"); // QString, may be absent

    static NowPlayingInfoCenter& defaultCenter();
    explicit NowPlayingInfoCenter(QObject* parent = nullptr);

    const std::optional<QVariantMap>& nowPlayingInfo() const { return m_info; }
    void setNowPlayingInfo(std::optional<QVariantMap> info);

signals:
    // After every write (also when only the elapsed time changed).
    void nowPlayingInfoChanged();

private:
    std::optional<QVariantMap> m_info;
};

} // namespace vireo
