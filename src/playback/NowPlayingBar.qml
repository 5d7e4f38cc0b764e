import QtQuick
import Vireo.Theme

// The now-playing dock card of the main window: artwork button, title and artist, transport
// controls, progress row, background and close button. Place it at the foot of the window
// while the player has a current track:
//   NowPlayingBar { player: playbackController; barModel: nowPlayingBar }
Item {
    id: root
    property var player: null
    property var barModel: null
    implicitHeight: 72
    implicitWidth: 600
}
