import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vireo.Theme

// A label stretched to the width and a brand-tinted switch.
RowLayout {
    id: row
    property string label: ""
    property bool checked: false
    signal toggled(bool on)
    spacing: 10
    Layout.fillWidth: true
    Text { text: row.label; font.pixelSize: 13; color: Theme.primaryText; Layout.fillWidth: true }
    Switch {
        objectName: "switch:" + row.label
        checked: row.checked
        scale: 0.95
        transformOrigin: Item.Right
        onToggled: row.toggled(checked)
        indicator: Rectangle {
            implicitWidth: 38; implicitHeight: 22; radius: 11
            x: parent.leftPadding; y: parent.height / 2 - height / 2
            color: parent.checked ? Theme.brand : Theme.valueBoxFill
            border.width: parent.checked ? 0 : 1
            border.color: Theme.panelBorderColor
            Rectangle {
                width: 18; height: 18; radius: 9; y: 2
                x: parent.parent.checked ? parent.width - width - 2 : 2
                color: "white"
                border.width: parent.parent.checked ? 0 : 1
                border.color: Theme.panelBorderColor
                Behavior on x { NumberAnimation { duration: 120 } }
            }
        }
    }
}
