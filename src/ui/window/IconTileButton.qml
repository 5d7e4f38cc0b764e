import QtQuick
import Vireo.Theme

// Square icon button tile: symbol over a tinted rounded tile with a thin outline.
PressableItem {
    id: root
    property string symbol: ""
    property string accessibleName: ""
    property color tint: Theme.brand
    property real tileSize: 30
    property real symbolSize: 13
    property real radius: 10
    property real fillOpacity: 0.12
    property real strokeOpacity: 0.36
    property color symbolColor: root.tint
    property color fillColor: Qt.rgba(root.tint.r, root.tint.g, root.tint.b, root.fillOpacity)
    property color strokeColor: Qt.rgba(root.tint.r, root.tint.g, root.tint.b, root.strokeOpacity)
    // Reached by Tab unless told otherwise.
    property bool focusable: true

    activeFocusOnTab: focusable && enabled && visible
    implicitWidth: tileSize
    implicitHeight: tileSize
    Accessible.name: root.accessibleName

    Rectangle {
        anchors.fill: parent
        radius: root.radius
        color: root.fillColor
        border.width: 1
        border.color: root.strokeColor
        opacity: hover.hovered ? 1.0 : 0.96
    }
    SymbolIcon {
        anchors.centerIn: parent
        width: root.symbolSize + 2
        height: root.symbolSize + 2
        name: root.symbol
        color: root.symbolColor
    }
    HoverScale { id: hover }
    TapHandler { onTapped: root.clicked() }
}
