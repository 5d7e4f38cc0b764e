import QtQuick
import Vireo.Theme

// A round brand button with a symbol (play, shuffle, plus, order toggle).
Rectangle {
    id: button
    property string symbol: ""
    property bool filled: true
    property string label: ""
    signal clicked()
    Accessible.name: label
    objectName: "button:" + label
    width: 32; height: 32; radius: 16
    color: filled ? Theme.brand : Theme.brandTint
    scale: area.containsMouse && enabled ? 1.06 : 1.0
    Behavior on scale { NumberAnimation { duration: 120 } }
    SymbolIcon { anchors.centerIn: parent; name: button.symbol; color: button.filled ? "white" : Theme.brand; width: 13; height: 13 }
    MouseArea { id: area; anchors.fill: parent; hoverEnabled: true; onClicked: button.clicked() }
}
