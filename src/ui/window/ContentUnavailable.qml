import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vireo.Theme

// A full-size empty state: symbol, title, description and an optional action button.
Item {
    id: root
    property string symbol: ""
    property string title: ""
    property string description: ""
    property string actionTitle: ""
    property string actionSymbol: ""
    signal actionTriggered()

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 460)
        spacing: 12
        SymbolIcon {
            objectName: "emptyStateSymbol"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 40; Layout.preferredHeight: 40
            name: root.symbol
            color: Theme.secondaryText
        }
        Text {
            Layout.fillWidth: true
            text: root.title
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 20; font.weight: Font.Bold
            color: Theme.primaryText
            wrapMode: Text.WordWrap
        }
        Text {
            Layout.fillWidth: true
            text: root.description
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 13
            color: Theme.secondaryText
            wrapMode: Text.WordWrap
            visible: text.length > 0
        }
        Button {
            id: action
            objectName: "emptyStateAction"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 4
            visible: root.actionTitle.length > 0
            text: root.actionTitle
            Accessible.name: root.actionTitle
            onClicked: root.actionTriggered()
            Keys.onReturnPressed: root.actionTriggered()
            Keys.onEnterPressed: root.actionTriggered()
            contentItem: RowLayout {
                spacing: 6
                SymbolIcon { Layout.preferredWidth: 14; Layout.preferredHeight: 14; name: root.actionSymbol; color: "white" }
                Text { text: action.text; color: "white"; font.pixelSize: 13; font.weight: Font.DemiBold }
            }
            opacity: enabled ? 1 : 0.5
            background: Rectangle {
                // Fills deep enough for the white label (4.5:1) in both appearances.
                readonly property color fill: Theme.accentFill
                implicitHeight: 30
                radius: 7
                color: action.down ? Qt.darker(fill, 1.15) : fill
            }
            HoverScale {}
        }
    }
}
