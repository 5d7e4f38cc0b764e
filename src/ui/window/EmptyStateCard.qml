import QtQuick
import QtQuick.Layouts
import Vireo.Theme

// The shared empty-state card: a tray tile above the title and the message.
Rectangle {
    id: root
    property string title: ""
    property string message: ""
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
            color: Qt.rgba(Theme.valueBoxFill.r, Theme.valueBoxFill.g, Theme.valueBoxFill.b, 0.7)
            SymbolIcon {
                anchors.centerIn: parent
                width: 22; height: 22
                name: "tray"
                color: Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.78)
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Text {
                Layout.fillWidth: true
                text: root.title
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: 16; font.weight: Font.DemiBold
                color: Theme.primaryText
                wrapMode: Text.WordWrap
            }
            Text {
                Layout.fillWidth: true
                text: root.message
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: 12; font.weight: Font.Medium
                color: Theme.secondaryText
                wrapMode: Text.WordWrap
            }
        }
    }
}
