import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vireo.Theme

// The search page: matching tags and playlists in a "Collections" block, then the matching
// albums on the "All" page, or "No Matches Found".
ColumnLayout {
    id: root
    required property var view
    objectName: "searchResults"
    readonly property var results: view.collectionSearchResults
    spacing: 0

    ColumnLayout {
        id: collectionsBlock
        objectName: "collectionsBlock"
        visible: root.results.length > 0
        Layout.fillWidth: true
        Layout.leftMargin: 16; Layout.rightMargin: 16; Layout.topMargin: 16; Layout.bottomMargin: 6
        spacing: 10
        Text { id: collectionsHeading; text: "COLLECTIONS"; font.pixelSize: 12; font.weight: Font.DemiBold; color: Theme.secondaryText }
        // Many matches scroll inside the card, which always ends with its border: above the
        // albums the whole block takes at most two fifths of the page (and at least two and a
        // half rows, so that it plainly scrolls), leaving the albums the larger part; alone, it
        // ends above the now-playing bar.
        Rectangle {
            id: card
            objectName: "collectionsCard"
            Layout.fillWidth: true
            readonly property real padding: 8
            readonly property real chrome: collectionsBlock.Layout.topMargin + collectionsBlock.Layout.bottomMargin + collectionsBlock.spacing + collectionsHeading.height
            readonly property real alone: root.height - chrome - root.view.bottomInset
            readonly property real besideAlbums: Math.max(2.5 * 44 + 2 * padding, root.height * 0.4 - chrome)
            Layout.preferredHeight: Math.max(0, Math.min(rows.implicitHeight + 2 * padding, root.view.searchHasAlbums ? besideAlbums : alone))
            radius: 16
            color: Theme.cardFill
            border.width: 1; border.color: Theme.cardStroke
            Flickable {
                id: collectionsScroll
                objectName: "collectionsScroll"
                anchors.fill: parent
                anchors.margins: card.padding
                contentWidth: width
                contentHeight: rows.implicitHeight
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                ColumnLayout {
                    id: rows
                    width: collectionsScroll.width
                    spacing: 0
                    Repeater {
                        model: root.results
                        delegate: ColumnLayout {
                            id: resultRow
                            required property var modelData
                            required property int index
                            Layout.fillWidth: true
                            spacing: 0
                            PressableItem {
                                id: resultItem
                                objectName: "collectionResult_" + resultRow.modelData.name
                                // The ring is drawn just inside the row: the scrolling card clips around it.
                                property Item focusRingItem: ringArea
                                Item { id: ringArea; anchors.fill: parent; anchors.margins: 3; readonly property real radius: 7 }
                                Accessible.name: resultRow.modelData.name
                                onClicked: root.view.openCollectionSearchResult(resultRow.modelData.id)
                                Layout.fillWidth: true
                                implicitHeight: Math.max(44, line.implicitHeight + 8)
                                RowLayout {
                                    id: line
                                    anchors.fill: parent
                                    anchors.leftMargin: 10; anchors.rightMargin: 10
                                    spacing: 10
                                    Rectangle {
                                        width: 30; height: 30; radius: 9
                                        color: Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, 0.12)
                                        SymbolIcon { anchors.centerIn: parent; width: 14; height: 14; name: resultRow.modelData.systemImage; color: Theme.brand }
                                    }
                                    ColumnLayout {
                                        Layout.fillWidth: true
                                        spacing: 2
                                        NameLabel { text: resultRow.modelData.name; font.pixelSize: 13; font.weight: Font.DemiBold; color: Theme.primaryText }
                                        Text { Layout.fillWidth: true; text: resultRow.modelData.subtitle; font.pixelSize: 11; font.weight: Font.Medium; color: Theme.secondaryText; elide: Text.ElideRight }
                                    }
                                    SymbolIcon { Layout.leftMargin: 8; width: 10; height: 10; name: "chevron.right"; color: Theme.secondaryText }
                                }
                                HoverScale {}
                                TapHandler { onTapped: resultItem.clicked() }
                            }
                            Rectangle {
                                visible: resultRow.index < root.results.length - 1
                                Layout.fillWidth: true
                                height: 1
                                color: Qt.rgba(Theme.panelBorderColor.r, Theme.panelBorderColor.g, Theme.panelBorderColor.b, 0.6)
                            }
                        }
                    }
                }
            }
        }
    }

    Loader {
        objectName: "searchResultsBelowCollections"
        Layout.fillWidth: true
        Layout.fillHeight: true
        sourceComponent: root.view.searchHasAlbums ? albums : (root.results.length === 0 ? noMatches : null)
    }
    Item { visible: !root.view.searchHasAlbums && root.results.length > 0; Layout.fillHeight: true }

    Component { id: albums; ArtistPage { view: root.view } }
    Component {
        id: noMatches
        Item {
            EmptyStateCard {
                objectName: "noMatchesCard"
                anchors.centerIn: parent
                width: parent.width - 32
                title: "No Matches Found"
                message: "Try a different artist, album, song, tag, or playlist name."
            }
        }
    }
}
