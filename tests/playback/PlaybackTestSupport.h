#pragma once
#include "library/store/LocalTrack.h"

#include <QList>
#include <QString>

namespace vireo::test {

// Short real audio files made once per test binary with ffmpeg: index 0 lasts 5 s (mp3),
// 1 lasts 4 s (flac), 2 lasts 2 s (m4a). Tracks carry titles "One", "Two", "Three".
const QList<LocalTrack>& playbackTracks();

// A file with an audio extension that holds no audio.
LocalTrack brokenTrack();

// A 4 s FLAC made by ffmpeg whose header (and stated length) is sound but whose audio is not.
enum class FlacDamage {
    BreaksOffAfterFirstFrame, // one frame (about 0.1 s) decodes, the rest is overwritten
    EveryFrameOverwritten,
    CutInsideFirstFrame, // the file ends a little way into its first frame
};
LocalTrack damagedFlacTrack(FlacDamage damage, const QString& title);

} // namespace vireo::test
