import QtQuick
import Vireo.Theme

// One artwork choice: the preview (placeholder while loading or on failure) with a border that
// marks the selected choice, and the service's name under it.
PressableItem {
    id: tile
    property var option
    property bool selected: false
    property int size: 56
    property int sourceSize: 9
    readonly property real radius: 8
    Accessible.name: option ? option.source : ""
    implicitWidth: size
    implicitHeight: size + 4 + sourceText.implicitHeight
    Rectangle {
        id: frame
        width: tile.size; height: tile.size; radius: 8
        anchors.horizontalCenter: parent.horizontalCenter
        color: Theme.valueBoxFill
        clip: true
        SymbolIcon { anchors.centerIn: parent; visible: preview.status !== Image.Ready; name: "photo"; color: Theme.secondaryText; width: 18; height: 18 }
        // Cut to the frame's rounded corners (a plain clip would leave them square).
        ArtworkTile {
            id: preview
            objectName: "artworkOptionPreview"
            readonly property int status: loaded ? Image.Ready : Image.Loading
            anchors.fill: parent
            radius: frame.radius
            source: tile.option ? tile.option.previewURL : ""
            visible: loaded
        }
        Rectangle {
            anchors.fill: parent; radius: 8; color: "transparent"
            border.width: tile.selected ? 2 : 1
            border.color: tile.selected ? Theme.brand : Theme.panelBorderColor
        }
    }
    Text {
        id: sourceText
        anchors.top: frame.bottom; anchors.topMargin: 4
        anchors.horizontalCenter: parent.horizontalCenter
        text: tile.option ? tile.option.source : ""
        font.pixelSize: tile.sourceSize; font.weight: Font.Medium
        color: Theme.secondaryText
    }
    MouseArea { anchors.fill: parent; onClicked: tile.clicked() }
}
