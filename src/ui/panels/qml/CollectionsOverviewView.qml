import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vireo.Theme

// The Tags or Playlists page: header with the create button and the cards in an adaptive grid
// (columns at least 220 pt wide, 12 pt apart), or the empty state.
Flickable {
    id: page
    required property var overview
    property real bottomPadding: 16
    objectName: "collectionsOverview:" + overview.kind
    contentHeight: column.implicitHeight + page.bottomPadding
    clip: true
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

    ColumnLayout {
        id: column
        x: 16
        width: page.width - 32
        spacing: 16
        CollectionHeaderCard {
            symbol: page.overview.symbol
            title: page.overview.title
            subtitle: page.overview.subtitle
            RoundIconButton { symbol: "plus"; label: page.overview.createLabel; onClicked: page.overview.create() }
        }
        EmptyStateCard {
            visible: page.overview.isEmpty
            title: page.overview.emptyTitle
            message: page.overview.emptyMessage
        }
        GridLayout {
            id: grid
            visible: !page.overview.isEmpty
            Layout.fillWidth: true
            columns: page.overview.columnCount(column.width)
            columnSpacing: 12
            rowSpacing: 12
            Repeater {
                model: page.overview.cards
                // Opened by a click, Space or Return; its menu by a right click or the menu key.
                PressableItem {
                    id: cardItem
                    required property var modelData
                    readonly property real radius: 16 // the focus ring's too
                    objectName: "collectionCard:" + modelData.name
                    Accessible.name: modelData.name
                    hasMenu: true
                    Layout.fillWidth: true
                    Layout.preferredWidth: 220
                    implicitHeight: Math.max(66, cardRow.implicitHeight + 24)
                    scale: cardArea.containsMouse ? 1.015 : 1.0
                    Behavior on scale { NumberAnimation { duration: 120 } }
                    onClicked: page.overview.open(modelData.id)
                    onMenuRequested: (anchor) => menu.openAt(anchor)
                    Rectangle {
                        anchors.fill: parent
                        radius: cardItem.radius
                        color: Theme.cardFill
                        border.width: 1
                        border.color: Theme.cardStroke
                    }
                    RowLayout {
                        id: cardRow
                        anchors.fill: parent
                        anchors.margins: 12
                        spacing: 12
                        Rectangle {
                            width: 40; height: 40; radius: 12; color: Theme.brandTint
                            SymbolIcon { anchors.centerIn: parent; name: page.overview.symbol; color: Theme.brand; width: 15; height: 15 }
                        }
                        ColumnLayout {
                            spacing: 3
                            Layout.fillWidth: true
                            NameLabel { text: modelData.name; font.pixelSize: 15; font.weight: Font.DemiBold; color: Theme.primaryText }
                            Text { text: modelData.subtitle; font.pixelSize: 12; font.weight: Font.Medium; color: Theme.secondaryText; elide: Text.ElideRight; Layout.fillWidth: true }
                        }
                        SymbolIcon { name: "chevron.right"; color: Theme.secondaryText; Layout.preferredWidth: 11; Layout.preferredHeight: 11 }
                    }
                    MouseArea {
                        id: cardArea
                        anchors.fill: parent
                        hoverEnabled: true
                        acceptedButtons: Qt.LeftButton | Qt.RightButton
                        onClicked: (mouse) => {
                            if (mouse.button === Qt.RightButton) cardItem.menuRequested(null);
                            else cardItem.clicked();
                        }
                    }
                    ThemedMenu {
                        id: menu
                        ThemedMenuItem { text: "Rename"; onTriggered: page.overview.rename(modelData.id) }
                        ThemedMenuItem { text: "Delete"; onTriggered: page.overview.remove(modelData.id) }
                    }
                }
            }
        }
    }
}
