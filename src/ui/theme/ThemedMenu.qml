import QtQuick
import QtQuick.Controls
import Vireo.Theme

// A menu in the window's colours (follows the appearance while open); rows are ThemedMenuItem.
Menu {
    id: menu
    topPadding: 4; bottomPadding: 4
    delegate: ThemedMenuItem {}
    background: Rectangle {
        implicitWidth: 200
        radius: 6
        color: Theme.menuFill
        border.width: 1
        border.color: Theme.panelBorderColor
    }
}
