import QtQuick
import QtQuick.Layouts
import Vireo.Theme

// One song of an album card: number, title, the playing mark, and the length. Reached by Tab;
// Return or Space plays it, the menu key opens its menu, Up and Down move to the song above or
// below (past the album's buttons to the next album's songs).
PressableItem {
    id: root
    property string numberLabel: ""
    property string title: ""
    property string duration: ""
    property bool isCurrent: false
    property bool showDivider: true
    implicitHeight: 33
    hasMenu: true
    rowGroup: "songs"
    Accessible.name: title

    Rectangle {
        anchors.fill: parent
        color: Theme.pick(Qt.rgba(1, 1, 1, 0.035), Qt.rgba(0.95, 0.96, 0.98, 0.5))
        opacity: hover.hovered ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }
    }
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 4; anchors.rightMargin: 4
        spacing: 8
        Text {
            Layout.preferredWidth: 28
            horizontalAlignment: Text.AlignRight
            text: root.numberLabel
            font.pixelSize: 11; font.family: "DejaVu Sans Mono"
            color: Theme.secondaryText
        }
        // Every title starts in its column after the number, whatever its script.
        NameLabel {
            text: root.title
            font.pixelSize: 15
            color: Theme.primaryText
        }
        Item { Layout.fillWidth: true }
        SymbolIcon {
            visible: root.isCurrent
            width: 12; height: 12
            name: "speaker.wave.2.fill"
            color: Theme.rgb(0.03, 0.74, 0.66)
        }
        Text {
            text: root.duration
            font.pixelSize: 12
            color: Theme.secondaryText
        }
    }
    Rectangle {
        visible: root.showDivider
        anchors.bottom: parent.bottom
        width: parent.width; height: 1
        color: Qt.rgba(Theme.panelBorderColor.r, Theme.panelBorderColor.g, Theme.panelBorderColor.b, 0.5)
    }
    HoverHandler { id: hover }
    TapHandler { acceptedButtons: Qt.LeftButton; onTapped: root.clicked() }
    // Takes the right click for itself, so the album card around the row does not open its menu too.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.RightButton
        onClicked: root.menuRequested(null)
    }
}
