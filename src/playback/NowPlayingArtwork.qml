import QtQuick
import Vireo.Theme

// The now-playing artwork, 72 x 72: square while the bar is expanded, rounded (14) with the
// expand badge while it is collapsed.
Item {
    id: root
    property string reference: ""
    property bool collapsed: false
    // Expanded, the tile sits flush with the card's rounded left edge.
    readonly property real cornerRadius: 14
    width: 72
    height: 72

    Rectangle { // shadow
        anchors.fill: parent
        anchors.topMargin: 3
        anchors.bottomMargin: -3
        radius: root.cornerRadius
        color: Qt.rgba(0, 0, 0, 0.14)
        visible: root.collapsed
    }
    // The empty slot is opaque: the placeholder's tint alone would show what lies beneath.
    Rectangle {
        objectName: "artworkSlot"
        anchors.fill: parent
        radius: root.cornerRadius
        color: Theme.barBackdrop
        Rectangle {
            visible: !root.collapsed
            anchors.right: parent.right
            width: parent.width / 2; height: parent.height
            color: Theme.barBackdrop
        }
    }
    ArtworkTile {
        anchors.fill: parent
        reference: root.reference
        radius: root.cornerRadius
        squareRight: !root.collapsed
        showPlaceholderSymbol: false
    }
    Rectangle {
        anchors.fill: parent
        radius: root.cornerRadius
        color: "transparent"
        border.width: 1
        border.color: Theme.panelBorderColor
        visible: root.collapsed
    }
    Rectangle { // expand badge
        objectName: "expandBadge"
        visible: root.collapsed
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 5
        width: 18
        height: 18
        radius: 5
        color: Theme.expandBadgeFill
        SymbolIcon {
            anchors.centerIn: parent
            width: 9
            height: 9
            name: "arrow.up.left.and.arrow.down.right"
            color: Theme.expandBadgeSymbol
        }
    }
}
