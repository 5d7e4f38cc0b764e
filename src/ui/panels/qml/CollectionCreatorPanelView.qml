import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vireo.Theme

// Names a new album tag or playlist, or gives one a new name. Return in the field submits;
// the buttons have no shortcut.
Item {
    id: panel
    required property var creator
    objectName: "collectionCreatorPanel"
    PanelCard { anchors.fill: parent }
    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 14
        spacing: 14
        PanelHeader { title: panel.creator.title; onCloseClicked: panel.creator.cancel() }
        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.panelBorderColor }
        ColumnLayout {
            spacing: 6
            Layout.fillWidth: true
            Text { text: panel.creator.caption; font.pixelSize: 11; font.weight: Font.DemiBold; color: Theme.secondaryText }
            TextField {
                id: nameField
                objectName: "collectionNameField"
                Layout.fillWidth: true
                implicitHeight: 40
                leftPadding: 10; rightPadding: 10
                font.pixelSize: 14; font.weight: Font.Medium
                color: Theme.primaryText
                placeholderText: panel.creator.placeholder
                placeholderTextColor: Theme.secondaryText
                text: panel.creator.name
                onTextEdited: panel.creator.name = text
                onAccepted: panel.creator.submit()
                background: Rectangle {
                    radius: 10; color: Theme.valueBoxFill
                    border.width: 1
                    border.color: nameField.activeFocus ? Theme.controlAccent : Theme.controlOutline
                }
                Component.onCompleted: forceActiveFocus()
            }
            Text {
                text: panel.creator.explanation
                visible: text !== ""
                font.pixelSize: 11; color: Theme.secondaryText
                wrapMode: Text.Wrap; Layout.fillWidth: true
            }
        }
        Item { Layout.fillHeight: true }
        RowLayout {
            Layout.fillWidth: true
            PanelButton { text: "Cancel"; large: true; onClicked: panel.creator.cancel() }
            Item { Layout.fillWidth: true }
            PanelButton {
                objectName: "collectionConfirmButton"
                text: panel.creator.confirmTitle
                prominent: true; large: true
                enabled: panel.creator.canConfirm
                onClicked: panel.creator.submit()
            }
        }
    }
}
