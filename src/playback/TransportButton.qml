import QtQuick
import QtQuick.Controls
import Vireo.Theme

// One borderless transport button: a symbol in a box that brightens and grows a little under
// the pointer.
AbstractButton {
    id: control
    property string symbol: ""
    property real symbolSize: 12
    property color symbolColor: Theme.primaryText
    property color fillColor: "transparent"
    property real cornerRadius: 8
    property bool scaleOnHover: true
    implicitWidth: 28
    implicitHeight: 28
    hoverEnabled: true
    opacity: enabled ? 1 : 0.4
    scale: scaleOnHover && hovered && enabled ? 1.02 : 1
    Behavior on scale { NumberAnimation { duration: 120; easing.type: Easing.OutCubic } }
    background: Rectangle {
        radius: control.cornerRadius
        color: control.fillColor
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: "white"
            opacity: control.hovered && control.enabled ? 0.06 : 0
        }
    }
    contentItem: Item {
        SymbolIcon {
            anchors.centerIn: parent
            width: control.symbolSize
            height: control.symbolSize
            name: control.symbol
            color: control.symbolColor
        }
    }
}
