import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vireo.Theme

// The shared layout of the editors: header, divider, fields, a flexible space and the button
// row of Cancel and the confirming button (Return). Without a draft: the empty message.
Item {
    id: panel
    property string title: ""
    property bool hasDraft: false
    property string emptyText: ""
    property string confirmText: "Save"
    property bool confirmEnabled: true
    property bool stretchConfirm: false
    default property alias fields: fieldColumn.data
    signal closeRequested()
    signal confirmed()

    PanelCard { anchors.fill: parent }
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: panel.visible && panel.hasDraft && panel.confirmEnabled
        onActivated: panel.confirmed()
    }
    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 14
        spacing: 14
        PanelHeader { title: panel.title; onCloseClicked: panel.closeRequested() }
        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.panelBorderColor }
        ColumnLayout {
            id: fieldColumn
            visible: panel.hasDraft
            Layout.fillWidth: true
            spacing: 10
        }
        Text {
            visible: !panel.hasDraft
            text: panel.emptyText
            font.pixelSize: 13
            color: Theme.secondaryText
        }
        Item { Layout.fillHeight: true }
        RowLayout {
            visible: panel.hasDraft
            spacing: 10
            Layout.fillWidth: true
            PanelButton { objectName: "cancelButton"; text: "Cancel"; onClicked: panel.closeRequested() }
            PanelButton {
                objectName: "confirmButton"
                text: panel.confirmText
                prominent: true
                centerLabel: true
                enabled: panel.confirmEnabled
                Layout.fillWidth: panel.stretchConfirm
                onClicked: panel.confirmed()
            }
            Item { Layout.fillWidth: !panel.stretchConfirm }
        }
    }
}
