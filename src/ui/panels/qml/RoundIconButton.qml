import QtQuick
import Vireo.Theme

// A round brand button with a symbol (play, shuffle, plus, order toggle).
PressableItem {
    id: button
    property string symbol: ""
    property bool filled: true
    property string label: ""
    readonly property real radius: 16 // the focus ring's too
    Accessible.name: label
    objectName: "button:" + label
    width: 32; height: 32
    scale: area.containsMouse && enabled ? 1.06 : 1.0
    Behavior on scale { NumberAnimation { duration: 120 } }
    Rectangle { anchors.fill: parent; radius: button.radius; color: button.filled ? Theme.brand : Theme.brandTint }
    SymbolIcon { anchors.centerIn: parent; name: button.symbol; color: button.filled ? "white" : Theme.brand; width: 13; height: 13 }
    MouseArea { id: area; anchors.fill: parent; hoverEnabled: true; onClicked: button.clicked() }
}
