import QtQuick
import QtQuick.Controls
import Vireo.Theme

// A menu in the window's colours (follows the appearance while open); rows are ThemedMenuItem.
// An outline that stands out from the page and a soft shadow set it apart from what is beneath.
Menu {
    id: menu
    topPadding: 4; bottomPadding: 4
    // Opened for a control: under it (above it where the window has no room below) when the keys
    // asked for it, wherever the pointer is; at the pointer for a click (no control).
    function openAt(control) {
        if (control)
            menu.popup(control, 0, control.height)
        else
            menu.popup()
    }
    delegate: ThemedMenuItem {}
    background: Item {
        implicitWidth: 200
        // The shadow: rings growing fainter outward, a little lower than the menu.
        Repeater {
            model: 4
            Rectangle {
                required property int index
                readonly property int spread: index + 1
                x: -spread; y: 2 - spread
                width: parent.width + 2 * spread; height: parent.height + 2 * spread
                radius: 6 + spread
                color: "transparent"
                border.width: 1
                border.color: Qt.rgba(0, 0, 0, (Theme.dark ? 0.32 : 0.08) * (4 - index) / 4)
            }
        }
        Rectangle {
            objectName: "menuFrame"
            anchors.fill: parent
            radius: 6
            color: Theme.menuFill
            border.width: 1
            border.color: Theme.controlOutline
        }
    }
}
