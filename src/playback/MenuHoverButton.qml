import QtQuick
import QtQuick.Controls
import Vireo.Theme

// A row of the tray window: its title on the full width, highlighted under the pointer.
AbstractButton {
    id: control
    property real sidePadding: 14
    hoverEnabled: true
    implicitHeight: label.implicitHeight + 14
    implicitWidth: 320
    background: Rectangle {
        color: Theme.trayHover
        opacity: control.hovered ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 120; easing.type: Easing.OutCubic } }
    }
    contentItem: Item {
        Label {
            id: label
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.leftMargin: control.sidePadding
            anchors.rightMargin: control.sidePadding
            anchors.verticalCenter: parent.verticalCenter
            text: control.text
            font.pixelSize: 13
            color: Theme.trayPrimary
            elide: Text.ElideRight
        }
    }
}
