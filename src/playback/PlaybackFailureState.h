#pragma once
#include "playback/NowPlayingInfoCenter.h"

#include <QString>
#include <QVariantMap>
#include <optional>

namespace vireo {

// What the surfaces away from the window (the tray window, the mini player) say of a failed
// track, read from the now-playing information: why it could not be played, kept while the same
// track is tried again until that try plays or fails; and whether the player is opening it.
class PlaybackFailureState {
public:
    QString errorText() const { return m_errorText; }
    bool isOpening() const { return m_isOpening; }

    void take(const std::optional<QVariantMap>& info)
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
            // Played, paused, or another track: the failure is over.
            m_errorText.clear();
            m_errorTrackID.clear();
        }
    }

private:
    QString m_errorText;
    QString m_errorTrackID;
    bool m_isOpening = false;
};

} // namespace vireo
