import QtQuick
import QtQuick.Controls
import Vireo.Theme

// "bordered" and "bordered prominent" buttons of the panels (prominent: brand tint), with a
// slight enlargement on hover.
Button {
    id: control
    property bool prominent: false
    property string symbol: ""
    property bool stretch: false
    property bool large: false
    property bool centerLabel: false
    implicitHeight: large ? 32 : 26
    leftPadding: 12
    rightPadding: 12
    font.pixelSize: 13
    scale: hovered && enabled ? 1.03 : 1.0
    Behavior on scale { NumberAnimation { duration: 120 } }
    opacity: enabled ? 1 : 0.5
    // Return and Enter press the focused button, as Space does; they reach it before the
    // panel's own Return (its confirming button), which is for when no button has the keys.
    Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
    Keys.onReturnPressed: control.clicked()
    Keys.onEnterPressed: control.clicked()
    contentItem: Item {
        implicitWidth: labelRow.implicitWidth
        implicitHeight: labelRow.implicitHeight
    Row {
        id: labelRow
        anchors.verticalCenter: parent.verticalCenter
        anchors.horizontalCenter: control.centerLabel ? parent.horizontalCenter : undefined
        spacing: 6
        SymbolIcon {
            visible: control.symbol !== ""
            name: control.symbol
            color: control.prominent ? "white" : Theme.primaryText
            width: 13; height: 13
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: control.text
            font: control.font
            color: control.prominent ? "white" : Theme.primaryText
            anchors.verticalCenter: parent.verticalCenter
            elide: Text.ElideRight
        }
    }
    }
    background: Rectangle {
        radius: 6
        // White labels need the deeper teal; bordered buttons an outline that shows on the page.
        color: control.prominent ? (control.down ? Qt.darker(Theme.accentFill, 1.15) : Theme.accentFill)
                                 : (control.down ? Qt.darker(Theme.valueBoxFill, 1.1) : Theme.valueBoxFill)
        border.width: control.prominent ? 0 : 1
        border.color: Theme.controlOutline
    }
}
