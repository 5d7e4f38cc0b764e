import QtQuick
import QtQuick.Layouts
import Vireo.Theme

// A titled figure with a detail line and a symbol in an accent colour; at least 92 pt tall.
Rectangle {
    id: card
    property string title: ""
    property string value: ""
    property string detail: ""
    property string systemImage: ""
    property color accent: Theme.brand
    Layout.fillWidth: true
    implicitWidth: 200
    implicitHeight: Math.max(92, column.implicitHeight + 20)
    radius: 14
    color: Theme.dark ? Qt.rgba(0.18, 0.20, 0.24, 0.9) : Qt.rgba(1, 1, 1, 0.9)
    border.width: 1
    border.color: Qt.rgba(Theme.primaryText.r, Theme.primaryText.g, Theme.primaryText.b, 0.08)
    ColumnLayout {
        id: column
        anchors.left: parent.left; anchors.right: parent.right; anchors.top: parent.top
        anchors.leftMargin: 11; anchors.rightMargin: 11; anchors.topMargin: 10
        spacing: 7
        RowLayout {
            spacing: 7
            Rectangle {
                width: 24; height: 24; radius: 7
                color: Qt.rgba(card.accent.r, card.accent.g, card.accent.b, 0.14)
                SymbolIcon { anchors.centerIn: parent; name: card.systemImage; color: card.accent; width: 13; height: 13 }
            }
            Text { text: card.title; font.pixelSize: 10; font.weight: Font.DemiBold; color: Theme.secondaryText }
            Item { Layout.fillWidth: true }
        }
        Text {
            text: card.value; font.pixelSize: 15; font.weight: Font.Medium; color: Theme.primaryText
            Layout.fillWidth: true; elide: Text.ElideRight
            fontSizeMode: Text.HorizontalFit; minimumPixelSize: 11
        }
        Text { text: card.detail; font.pixelSize: 10; color: Theme.secondaryText; Layout.fillWidth: true; elide: Text.ElideRight }
    }
}
