import QtQuick
import QtQuick.Controls
import Vireo.Theme
import Vireo.Playback

// Stands in for the main window's pages until they are built in: the library's state in one
// line and the now-playing dock.
Item {
    id: page
    objectName: "placeholderPage"

    Column {
        anchors.centerIn: parent
        spacing: 12
        LogoMark {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 56
            height: 56
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Vireo"
            font.pixelSize: 22
            font.weight: Font.DemiBold
            color: Theme.primaryText
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: libraryModel.isLoadingLibrary ? qsTr("Loading saved library")
                  : qsTr("%n track(s) in your library", "", libraryModel.tracks.length)
            font.pixelSize: 13
            color: Theme.secondaryText
        }
    }

    NowPlayingBar {
        objectName: "nowPlayingDock"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: 50
        anchors.rightMargin: 50
        anchors.bottomMargin: 30
        player: playbackController
        barModel: nowPlayingBar
        visible: playbackController.hasCurrentTrack
    }
}
