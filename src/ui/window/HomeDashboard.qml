import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vireo.Theme

// The home page: health banner, six status cards and the connection health rows.
Flickable {
    id: root
    required property var view
    objectName: "homeDashboard"
    clip: true
    contentWidth: width
    contentHeight: column.implicitHeight + 24 + view.bottomInset
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

    function accentColor(name) {
        switch (name) {
        case "teal": return Theme.brand
        case "orange": return Theme.rgb(1.0, 0.58, 0.0)
        case "red": return Theme.rgb(1.0, 0.23, 0.19)
        default: return Theme.secondaryText
        }
    }

    ColumnLayout {
        id: column
        x: 12; y: 12
        width: root.width - 24
        spacing: 10

        Rectangle {
            objectName: "healthBanner"
            Layout.fillWidth: true
            implicitHeight: banner.implicitHeight + 22
            radius: 16
            color: Theme.cardFill
            border.width: 1; border.color: Theme.cardStroke
            ColumnLayout {
                id: banner
                anchors.left: parent.left; anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                anchors.leftMargin: 14; anchors.rightMargin: 14
                spacing: 5
                RowLayout {
                    spacing: 10
                    SymbolIcon {
                        width: 20; height: 20
                        name: root.view.isLibraryHealthy ? "checkmark.circle.fill" : "exclamationmark.triangle.fill"
                        color: root.view.isLibraryHealthy ? Theme.brand : root.accentColor("orange")
                    }
                    NameLabel {
                        text: root.view.libraryDisplayName
                        font.pixelSize: 19; font.weight: Font.DemiBold
                        fontSizeMode: Text.HorizontalFit; minimumPixelSize: 14
                        color: Theme.primaryText
                    }
                }
                Text {
                    objectName: "healthMessage"
                    Layout.fillWidth: true
                    text: root.view.healthMessage
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: Theme.secondaryText
                    wrapMode: Text.WordWrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                }
            }
        }

        GridLayout {
            Layout.fillWidth: true
            columns: 3
            columnSpacing: 10; rowSpacing: 10
            Repeater {
                model: root.view.dashboardStatusCards
                delegate: Rectangle {
                    id: statusCard
                    required property var modelData
                    objectName: "statusCard_" + modelData.title
                    Layout.fillWidth: true
                    Layout.preferredWidth: 10
                    Layout.minimumHeight: 92
                    // A card whose detail wraps makes its whole row taller, not itself alone.
                    Layout.fillHeight: true
                    implicitHeight: Math.max(92, cardColumn.implicitHeight + 20)
                    radius: 14
                    color: Theme.cardFill
                    border.width: 1
                    border.color: Qt.rgba(Theme.primaryText.r, Theme.primaryText.g, Theme.primaryText.b, 0.08)
                    readonly property color accent: root.accentColor(modelData.accent)
                    ColumnLayout {
                        id: cardColumn
                        anchors.left: parent.left; anchors.right: parent.right; anchors.top: parent.top
                        anchors.leftMargin: 11; anchors.rightMargin: 11; anchors.topMargin: 10
                        spacing: 6
                        RowLayout {
                            spacing: 7
                            Rectangle {
                                width: 24; height: 24; radius: 7
                                color: Qt.rgba(statusCard.accent.r, statusCard.accent.g, statusCard.accent.b, 0.14)
                                SymbolIcon {
                                    anchors.centerIn: parent
                                    width: 13; height: 13
                                    name: statusCard.modelData.systemImage === "icloud" ? "cloud" : statusCard.modelData.systemImage
                                    color: statusCard.accent
                                }
                            }
                            Text {
                                Layout.fillWidth: true
                                text: statusCard.modelData.title
                                font.pixelSize: 10; font.weight: Font.DemiBold
                                color: Theme.secondaryText
                                elide: Text.ElideRight
                            }
                        }
                        Text {
                            Layout.fillWidth: true
                            text: statusCard.modelData.value
                            textFormat: Text.PlainText
                            font.pixelSize: 15; font.weight: Font.Medium
                            color: Theme.primaryText
                            elide: Text.ElideRight
                        }
                        Text {
                            objectName: "statusDetail_" + statusCard.modelData.title
                            Layout.fillWidth: true
                            text: statusCard.modelData.detail
                            textFormat: Text.PlainText
                            font.pixelSize: 10
                            color: Theme.secondaryText
                            // Narrow cards wrap the detail rather than cut it.
                            wrapMode: Text.WordWrap
                            maximumLineCount: 3
                            elide: Text.ElideRight
                        }
                    }
                }
            }
        }

        Rectangle {
            objectName: "connectionHealth"
            Layout.fillWidth: true
            implicitHeight: rows.implicitHeight + 20
            radius: 16
            color: Theme.cardFill
            border.width: 1; border.color: Theme.cardStroke
            ColumnLayout {
                id: rows
                anchors.left: parent.left; anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                anchors.leftMargin: 14; anchors.rightMargin: 14
                spacing: 7
                Text { text: "Connection Health"; font.pixelSize: 12; font.weight: Font.DemiBold; color: Theme.secondaryText }
                Repeater {
                    model: root.view.connectionHealthRows
                    delegate: RowLayout {
                        required property var modelData
                        Layout.fillWidth: true
                        spacing: 8
                        SymbolIcon {
                            width: 12; height: 12
                            name: modelData.isGood ? "checkmark.circle.fill" : "exclamationmark.circle.fill"
                            color: modelData.isGood ? Theme.brand : root.accentColor("orange")
                        }
                        Text { text: modelData.label; font.pixelSize: 12; font.weight: Font.Medium; color: Theme.primaryText }
                        Item { Layout.fillWidth: true }
                        Text { text: modelData.value; font.pixelSize: 11; font.weight: Font.Medium; color: Theme.secondaryText }
                    }
                }
            }
        }
    }
}
