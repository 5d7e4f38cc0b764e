import QtQuick
import QtQuick.Layouts
import Vireo.Theme

// Title at 17 pt semibold, a flexible space and the close button (32 pt tile).
RowLayout {
    id: header
    property string title: ""
    signal closeClicked()
    Layout.fillWidth: true
    Text {
        text: header.title
        font.pixelSize: 17
        font.weight: Font.DemiBold
        color: Theme.primaryText
        Layout.fillWidth: true
        elide: Text.ElideRight
    }
    PressableItem {
        id: closeTile
        objectName: "panelCloseButton"
        readonly property real radius: 10 // the focus ring's too
        width: 32; height: 32
        Accessible.name: "Close"
        onClicked: header.closeClicked()
        scale: closeArea.containsMouse ? 1.06 : 1.0
        Behavior on scale { NumberAnimation { duration: 120 } }
        Rectangle { anchors.fill: parent; radius: closeTile.radius; color: Theme.valueBoxFill }
        SymbolIcon { anchors.centerIn: parent; name: "xmark"; color: Theme.primaryText; width: 13; height: 13 }
        MouseArea { id: closeArea; anchors.fill: parent; hoverEnabled: true; onClicked: closeTile.clicked() }
    }
}
