import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vireo.Theme

// A label stretched to the width and a brand-tinted switch. Off, the track and knob carry an
// outline that stands out from the page in both appearances.
RowLayout {
    id: row
    property string label: ""
    property bool checked: false
    signal toggled(bool on)
    spacing: 10
    Layout.fillWidth: true
    Text { text: row.label; font.pixelSize: 13; color: Theme.primaryText; Layout.fillWidth: true }
    Switch {
        id: toggle
        objectName: "switch:" + row.label
        checked: row.checked
        onToggled: row.toggled(checked)
        // Drawn at its own size on whole pixels: a scaled or half-pixel 1 px outline is smeared
        // over two pixels and fades into the page.
        indicator: Rectangle {
            objectName: "switchTrack"
            implicitWidth: 36; implicitHeight: 20; radius: 10
            x: toggle.leftPadding; y: Math.round(toggle.height / 2 - height / 2)
            color: toggle.checked ? Theme.controlAccent : Theme.valueBoxFill
            border.width: toggle.checked ? 0 : 1
            border.color: Theme.controlOutline
            Rectangle {
                objectName: "switchKnob"
                width: 16; height: 16; radius: 8; y: 2
                x: toggle.checked ? parent.width - width - 2 : 2
                color: "white"
                border.width: toggle.checked ? 0 : 1
                border.color: Theme.controlOutline
                Behavior on x { NumberAnimation { duration: 120 } }
            }
        }
    }
}
