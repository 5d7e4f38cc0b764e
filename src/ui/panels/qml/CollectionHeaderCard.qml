import QtQuick
import QtQuick.Layouts
import Vireo.Theme

// Icon tile, title and subtitle, a flexible space and the trailing controls, on the card
// surface (radius 18).
Rectangle {
    id: card
    property string symbol: ""
    property string title: ""
    property string subtitle: ""
    default property alias trailing: trailingRow.data
    Layout.fillWidth: true
    Layout.topMargin: 14
    implicitHeight: row.implicitHeight + 28
    radius: 18
    color: Theme.cardFill
    border.width: 1
    border.color: Theme.cardStroke
    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 14
        spacing: 12
        Rectangle {
            width: 42; height: 42; radius: 12
            color: Theme.brandTint
            SymbolIcon { anchors.centerIn: parent; name: card.symbol; color: Theme.brand; width: 16; height: 16 }
        }
        ColumnLayout {
            spacing: 3
            Layout.fillWidth: true
            NameLabel { text: card.title; font.pixelSize: 22; font.weight: Font.DemiBold; color: Theme.primaryText }
            // A page's description wraps rather than being cut at the smallest window.
            Text {
                objectName: "collectionHeaderSubtitle"
                text: card.subtitle
                font.pixelSize: 13; font.weight: Font.Medium; color: Theme.secondaryText
                wrapMode: Text.WordWrap; maximumLineCount: 3; elide: Text.ElideRight
                Layout.fillWidth: true
            }
        }
        Row { id: trailingRow; spacing: 8 }
    }
}
