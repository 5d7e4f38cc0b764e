import QtQuick
import Vireo.Theme

// The tile shown while artwork loads, after a failed load and when there is none.
Rectangle {
    id: root
    property bool showSymbol: true
    property real symbolSize: Math.max(10, Math.min(width, height) * 0.38)
    color: Theme.secondaryFill
    SymbolIcon {
        visible: root.showSymbol
        anchors.centerIn: parent
        width: root.symbolSize
        height: root.symbolSize
        name: "music.note"
        color: Theme.secondaryText
    }
}
