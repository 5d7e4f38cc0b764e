import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vireo.Theme

// "Library Scan Complete": the scan's figures and the offer to polish missing metadata.
Rectangle {
    id: sheet
    required property var wizard
    objectName: "polishWizardContent"
    width: 460
    implicitHeight: content.implicitHeight + 44
    color: Theme.dark ? Qt.rgba(0.12, 0.14, 0.17) : Qt.rgba(0.96, 0.97, 0.98)
    radius: 12
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: sheet.visible && sheet.wizard.offersPolish
        onActivated: sheet.wizard.polish()
    }
    ColumnLayout {
        id: content
        x: 22; y: 22
        width: sheet.width - 44
        spacing: 18
        RowLayout {
            spacing: 14
            Layout.fillWidth: true
            Rectangle {
                Layout.alignment: Qt.AlignTop
                width: 44; height: 44; radius: 14
                color: Qt.rgba(0.08, 0.79, 0.72, 0.16)
                SymbolIcon { anchors.centerIn: parent; name: "sparkles"; color: Theme.brand; width: 24; height: 24 }
            }
            ColumnLayout {
                spacing: 5
                Layout.fillWidth: true
                Text { text: "Library Scan Complete"; font.pixelSize: 21; font.weight: Font.DemiBold; color: Theme.primaryText }
                Text { text: sheet.wizard.introduction; font.pixelSize: 13; color: Theme.secondaryText; wrapMode: Text.Wrap; Layout.fillWidth: true }
            }
        }
        GridLayout {
            columns: 2
            columnSpacing: 10
            rowSpacing: 10
            Layout.fillWidth: true
            Repeater {
                model: sheet.wizard.figures
                LibraryPolishStatCard {
                    required property var modelData
                    title: modelData.title; value: modelData.value; systemImage: modelData.systemImage
                }
            }
        }
        Text {
            text: "Polish only targets incomplete fields like missing release years, track numbers, unknown artist or album names, and albums without artwork."
            font.pixelSize: 12; color: Theme.secondaryText; wrapMode: Text.Wrap; Layout.fillWidth: true
        }
        RowLayout {
            spacing: 10
            Layout.fillWidth: true
            PanelButton { objectName: "polishDismissButton"; text: sheet.wizard.dismissTitle; onClicked: sheet.wizard.dismiss() }
            PanelButton {
                objectName: "polishButton"
                visible: sheet.wizard.offersPolish
                text: "Polish Missing Metadata"; prominent: true; centerLabel: true
                Layout.fillWidth: true
                onClicked: sheet.wizard.polish()
            }
        }
    }
}
