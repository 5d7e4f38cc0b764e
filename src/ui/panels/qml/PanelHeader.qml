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
    Rectangle {
        objectName: "panelCloseButton"
        width: 32; height: 32; radius: 10
        color: Theme.valueBoxFill
        scale: closeArea.containsMouse ? 1.06 : 1.0
        Behavior on scale { NumberAnimation { duration: 120 } }
        SymbolIcon { anchors.centerIn: parent; name: "xmark"; color: Theme.primaryText; width: 13; height: 13 }
        MouseArea { id: closeArea; anchors.fill: parent; hoverEnabled: true; onClicked: header.closeClicked() }
    }
}
