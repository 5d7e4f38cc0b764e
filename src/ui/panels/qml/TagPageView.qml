import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vireo.Theme

// One album tag: header with play and shuffle, the tagged albums or the empty state.
Flickable {
    id: page
    required property var tagPage
    property real bottomPadding: 16
    objectName: "tagPage"
    contentHeight: column.implicitHeight + page.bottomPadding
    clip: true
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

    ColumnLayout {
        id: column
        x: 16
        width: page.width - 32
        spacing: 16
        CollectionHeaderCard {
            symbol: "tag.fill"
            title: page.tagPage.name
            subtitle: page.tagPage.summary
            Row {
                spacing: 8
                enabled: page.tagPage.canPlay
                opacity: enabled ? 1 : 0.5
                RoundIconButton { symbol: "play.fill"; label: "Play"; onClicked: page.tagPage.play() }
                RoundIconButton { symbol: "shuffle"; filled: false; label: "Shuffle"; onClicked: page.tagPage.shuffle() }
            }
        }
        EmptyStateCard {
            visible: page.tagPage.rows.length === 0
            title: "No Albums Tagged Yet"
            message: "Right-click any album and add it to this tag."
        }
        Rectangle {
            visible: page.tagPage.rows.length > 0
            Layout.fillWidth: true
            implicitHeight: rows.implicitHeight + 24
            radius: 16
            color: Theme.cardFill
            border.width: 1
            border.color: Theme.cardStroke
            ColumnLayout {
                id: rows
                x: 12; y: 12
                width: parent.width - 24
                spacing: 0
                Repeater {
                    model: page.tagPage.rows
                    ColumnLayout {
                        required property var modelData
                        required property int index
                        spacing: 0
                        Layout.fillWidth: true
                        // Opened by a click, Space or Return; its own buttons play or shuffle it.
                        PressableItem {
                            id: albumRow
                            objectName: "tagRow:" + modelData.albumName
                            readonly property real radius: 8 // the focus ring's
                            Accessible.name: modelData.albumName
                            hasMenu: true
                            rowGroup: "albums"
                            Layout.fillWidth: true
                            implicitHeight: Math.max(36, rowContent.implicitHeight) + 6
                            onClicked: page.tagPage.openAlbum(index)
                            onMenuRequested: (anchor) => menu.openAt(anchor)
                            MouseArea {
                                anchors.fill: parent
                                acceptedButtons: Qt.LeftButton | Qt.RightButton
                                onClicked: (mouse) => {
                                    if (mouse.button === Qt.RightButton) albumRow.menuRequested(null);
                                    else albumRow.clicked();
                                }
                            }
                            RowLayout {
                                id: rowContent
                                anchors.fill: parent
                                anchors.leftMargin: 4; anchors.rightMargin: 4
                                spacing: 9
                                ArtworkTile { reference: modelData.artwork; radius: 4; width: 28; height: 28 }
                                ColumnLayout {
                                    spacing: 2
                                    Layout.fillWidth: true
                                    NameLabel { text: modelData.albumName; font.pixelSize: 13; font.weight: Font.Medium; color: Theme.primaryText }
                                    Text { text: modelData.detail; font.pixelSize: 11; font.weight: Font.Medium; color: Theme.secondaryText; elide: Text.ElideRight; Layout.fillWidth: true }
                                }
                                Row {
                                    spacing: 8
                                    RoundIconButton { symbol: "play.fill"; label: "Play album"; onClicked: page.tagPage.playAlbum(index) }
                                    RoundIconButton { symbol: "shuffle"; filled: false; label: "Shuffle album"; onClicked: page.tagPage.shuffleAlbum(index) }
                                }
                            }
                            ThemedMenu {
                                id: menu
                                ThemedMenuItem { text: "Open Album"; onTriggered: page.tagPage.openAlbum(index) }
                                ThemedMenuItem { text: "Remove from Tag"; onTriggered: page.tagPage.removeAlbum(index) }
                            }
                        }
                        Rectangle { visible: index < page.tagPage.rows.length - 1; Layout.fillWidth: true; height: 1; color: Theme.panelBorderColor; opacity: 0.6 }
                    }
                }
            }
        }
    }
}
