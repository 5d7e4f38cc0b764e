import QtQuick
import QtQuick.Layouts
import Vireo.Theme

// A figure with its title and symbol.
Rectangle {
    id: card
    property string title: ""
    property string value: ""
    property string systemImage: ""
    Layout.fillWidth: true
    implicitWidth: 180
    implicitHeight: row.implicitHeight + 24
    radius: 14
    color: Theme.dark ? Qt.rgba(0.18, 0.20, 0.24, 0.9) : Qt.rgba(1, 1, 1, 0.9)
    border.width: 1
    border.color: Qt.rgba(Theme.primaryText.r, Theme.primaryText.g, Theme.primaryText.b, 0.08)
    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10
        Item { width: 24; height: 24; SymbolIcon { anchors.centerIn: parent; name: card.systemImage; color: Theme.brand; width: 14; height: 14 } }
        ColumnLayout {
            spacing: 2
            Text { text: card.value; font.pixelSize: 18; font.weight: Font.DemiBold; color: Theme.primaryText }
            Text { text: card.title; font.pixelSize: 11; font.weight: Font.Medium; color: Theme.secondaryText }
        }
        Item { Layout.fillWidth: true }
    }
}
