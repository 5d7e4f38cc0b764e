import QtQuick
import QtQuick.Layouts
import Vireo.Theme

// The "tray" tile with a title and a message, centred on the card surface.
Rectangle {
    id: card
    property string title: ""
    property string message: ""
    Layout.fillWidth: true
    implicitHeight: Math.max(150, column.implicitHeight + 36)
    radius: 18
    color: Theme.cardFill
    border.width: 1
    border.color: Theme.cardStroke
    ColumnLayout {
        id: column
        anchors.centerIn: parent
        width: parent.width - 36
        spacing: 10
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            width: 44; height: 44; radius: 14
            color: Theme.dark ? Qt.rgba(0.20, 0.22, 0.26, 0.7) : Qt.rgba(0.91, 0.93, 0.95, 0.7)
            SymbolIcon {
                anchors.centerIn: parent; name: "tray"; width: 22; height: 22; opacity: 0.78
                color: Theme.dark ? Qt.rgba(0.63, 0.67, 0.75) : Qt.rgba(0.41, 0.47, 0.57)
            }
        }
        ColumnLayout {
            spacing: 4
            Layout.fillWidth: true
            Text { text: card.title; font.pixelSize: 16; font.weight: Font.DemiBold; color: Theme.primaryText; horizontalAlignment: Text.AlignHCenter; Layout.fillWidth: true; wrapMode: Text.Wrap }
            Text { text: card.message; font.pixelSize: 12; font.weight: Font.Medium; color: Theme.secondaryText; horizontalAlignment: Text.AlignHCenter; Layout.fillWidth: true; wrapMode: Text.Wrap }
        }
    }
}
