import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vireo.Panels
import Vireo.Theme

// The Connect rows while cloud streaming is on: Vireo ID, code (copy, refresh), the cloud
// quick link and the QR code.
ColumnLayout {
    id: section
    required property var pairing
    spacing: 8
    Layout.fillWidth: true

    component Caption: Text { font.pixelSize: 10; font.weight: Font.DemiBold; color: Theme.secondaryText }
    component ActionIcon: PressableItem {
        id: icon
        property string symbol
        property string label
        readonly property real radius: 6
        implicitWidth: 24; implicitHeight: 24
        Accessible.name: label
        objectName: "action:" + label
        SymbolIcon { anchors.centerIn: parent; name: icon.symbol; color: Theme.primaryText; width: 12; height: 12 }
        MouseArea { anchors.fill: parent; onClicked: icon.clicked() }
    }
    component ValueBox: Rectangle {
        default property alias content: boxRow.data
        Layout.fillWidth: true
        implicitHeight: boxRow.implicitHeight + 12
        radius: 8
        color: Theme.valueBoxFill
        RowLayout { id: boxRow; anchors.fill: parent; anchors.leftMargin: 8; anchors.rightMargin: 8; spacing: 6 }
    }

    ColumnLayout {
        spacing: 8
        Layout.fillWidth: true
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Caption { text: "Vireo ID" }
            ValueBox {
                TextEdit {
                    text: section.pairing.vireoID; readOnly: true; selectByMouse: true
                    font.pixelSize: 12; font.weight: Font.Medium; color: Theme.primaryText
                    wrapMode: TextEdit.WrapAnywhere; Layout.fillWidth: true
                }
                ActionIcon { symbol: "doc.on.doc"; label: "Copy Vireo ID"; onClicked: section.pairing.copyToClipboard(section.pairing.vireoID) }
            }
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Caption { text: "Code" }
            ValueBox {
                TextEdit {
                    objectName: "pairingCodeText"
                    text: section.pairing.codeText; readOnly: true; selectByMouse: true
                    font.family: "DejaVu Sans Mono"; font.pixelSize: 12; font.weight: Font.Medium
                    color: Theme.primaryText; Layout.fillWidth: true
                }
                ActionIcon { symbol: "doc.on.doc"; label: "Copy pairing code"; onClicked: section.pairing.copyPairingCode() }
                ActionIcon { symbol: "arrow.clockwise"; label: "Refresh pairing code"; onClicked: section.pairing.refreshPairingCode() }
            }
        }
        ColumnLayout {
            spacing: 6
            Layout.fillWidth: true
            Caption { text: "Vireo Cloud Quick Link" }
            ValueBox {
                visible: section.pairing.quickLink !== ""
                TextEdit {
                    text: section.pairing.quickLink; readOnly: true; selectByMouse: true
                    font.pixelSize: 11; font.weight: Font.Medium; color: Theme.primaryText
                    wrapMode: TextEdit.WrapAnywhere; Layout.fillWidth: true
                }
                ActionIcon { symbol: "doc.on.doc"; label: "Copy Vireo Cloud quick link"; onClicked: section.pairing.copyToClipboard(section.pairing.quickLink) }
            }
            PanelButton {
                visible: section.pairing.quickLink !== ""
                text: "Open Vireo Cloud"
                onClicked: section.pairing.openQuickLink()
            }
            Text {
                visible: section.pairing.quickLink === ""
                text: "Quick link appears when Cloud URL is available."
                font.pixelSize: 11; color: Theme.secondaryText; wrapMode: Text.Wrap; Layout.fillWidth: true
            }
        }
    }
    ColumnLayout {
        spacing: 8
        Layout.fillWidth: true
        ColumnLayout {
            spacing: 6
            Layout.fillWidth: true
            Caption { text: "QR Code" }
            Rectangle {
                objectName: "pairingQRFrame"
                visible: qr.hasCode
                width: 120; height: 120; radius: 10
                color: "white"
                border.width: 1
                border.color: Theme.panelBorderColor
                PairingQRCodeItem {
                    id: qr
                    objectName: "pairingQRCode"
                    anchors.fill: parent
                    anchors.margins: 6
                    payload: section.pairing.qrPayload
                }
            }
            Text {
                visible: !qr.hasCode
                text: "QR will appear when URL and code are available. Turn on Cloud Streaming to enable cloud QR redeem."
                font.pixelSize: 11; color: Theme.secondaryText; wrapMode: Text.Wrap; Layout.fillWidth: true
                topPadding: 4; bottomPadding: 4
            }
        }
        Text { text: "Use this QR code from the iOS app to pair quickly."; font.pixelSize: 11; color: Theme.secondaryText; wrapMode: Text.Wrap; Layout.fillWidth: true }
    }
    Component.onCompleted: section.pairing.qrBlockShown()
}
