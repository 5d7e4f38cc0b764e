import QtQuick
import Vireo.Theme

// The mark that stands in for the logo image: a brand-teal ring around a bolt.
Item {
    id: root
    implicitWidth: 28
    implicitHeight: 28
    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: "transparent"
        border.width: 3
        border.color: Theme.brand
    }
    SymbolIcon {
        anchors.centerIn: parent
        width: parent.width * 0.5
        height: parent.height * 0.5
        name: "bolt.fill"
        color: Theme.brand
    }
}
