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
        id: closeTile
        objectName: "panelCloseButton"
        width: 32; height: 32; radius: 10
        color: Theme.valueBoxFill
        // Reached by Tab like the panel's other buttons and pressed with Space, Return or Enter.
        activeFocusOnTab: true
        Accessible.role: Accessible.Button
        Accessible.name: "Close"
        Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                event.accepted = true
                header.closeClicked()
            }
        }
        scale: closeArea.containsMouse ? 1.06 : 1.0
        Behavior on scale { NumberAnimation { duration: 120 } }
        SymbolIcon { anchors.centerIn: parent; name: "xmark"; color: Theme.primaryText; width: 13; height: 13 }
        MouseArea { id: closeArea; anchors.fill: parent; hoverEnabled: true; onClicked: header.closeClicked() }
    }
}
