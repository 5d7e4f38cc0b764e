import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vireo.Theme

// The page of one artist group (or the "All" group): back row, header with counts, and one card
// per album with its disc sections and songs. Scrolls to a pending album.
ListView {
    id: page
    required property var view
    readonly property var pageModel: view.artistPageModel
    objectName: "artistPage"
    clip: true
    spacing: 16
    model: pageModel
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
    leftMargin: 16; rightMargin: 16; topMargin: 8
    bottomMargin: view.bottomInset
    cacheBuffer: 800

    function scrollToPending() {
        const target = view.pendingAlbumScrollTarget
        if (target.length === 0)
            return
        const row = pageModel.rowOfAlbumKey(target)
        if (row < 0)
            return
        Qt.callLater(function () {
            page.positionViewAtIndex(row, ListView.Beginning)
            view.clearPendingAlbumScrollTarget()
        })
    }
    Component.onCompleted: scrollToPending()
    Connections {
        target: page.view
        function onPendingAlbumScrollTargetChanged() { page.scrollToPending() }
    }
    Connections {
        target: page.pageModel
        function onGroupChanged() { page.scrollToPending() }
    }

    header: ColumnLayout {
        width: page.width - 32
        spacing: 4
        Button {
            id: back
            objectName: "backToTagButton"
            visible: page.view.backToTag.title !== undefined
            Layout.topMargin: 12
            Layout.preferredHeight: 30
            onClicked: page.view.backToTagAction()
            contentItem: RowLayout {
                spacing: 7
                SymbolIcon { width: 11; height: 11; name: "chevron.left"; color: Theme.brand }
                Text {
                    text: page.view.backToTag.title || ""
                    font.pixelSize: 12; font.weight: Font.DemiBold; color: Theme.brandText
                }
            }
            background: Rectangle {
                radius: 10
                color: Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, 0.12)
                border.width: 1
                border.color: Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, 0.34)
            }
            HoverScale {}
        }
        Text {
            objectName: "artistTitle"
            Layout.topMargin: back.visible ? 0 : 6
            // As wide as the name (each name keeps the direction of its script inside its box).
            Layout.fillWidth: true
            Layout.maximumWidth: Math.ceil(implicitWidth) + 1
            text: page.pageModel.artist
            textFormat: Text.PlainText
            font.pixelSize: 20; font.weight: Font.DemiBold
            color: Theme.primaryText
            elide: Text.ElideRight
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.panelBorderColor }
        Text {
            objectName: "artistCounts"
            Layout.bottomMargin: 16
            text: page.pageModel.countsLine
            font.pixelSize: 16; font.weight: Font.Medium
            color: Theme.secondaryText
        }
    }

    delegate: Rectangle {
        id: card
        required property int index
        required property string albumKey
        required property string album
        required property string detailLine
        required property string artwork
        required property string albumID
        readonly property var sections: page.pageModel.discSections(index)
        objectName: "albumCard_" + albumKey
        width: page.width - 32
        height: cardColumn.implicitHeight + 24
        radius: 16
        color: Theme.cardFill
        border.width: 1
        border.color: Theme.cardStroke

        ColumnLayout {
            id: cardColumn
            anchors.fill: parent
            anchors.margins: 12
            spacing: 8
            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                ArtworkTile {
                    Layout.alignment: Qt.AlignTop
                    Layout.preferredWidth: 58.24; Layout.preferredHeight: 58.24
                    reference: card.artwork
                    radius: 3
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    spacing: 4
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 10
                        // As wide as the name, beside the artwork; the room left over goes
                        // to the space before the buttons.
                        NameLabel {
                            objectName: "albumName_" + card.albumKey
                            text: card.album
                            font.pixelSize: 16; font.weight: Font.DemiBold
                            color: Theme.primaryText
                        }
                        Item { Layout.fillWidth: true }
                        IconTileButton { symbol: "pencil"; accessibleName: "Edit album details"
                            onClicked: page.view.openAlbumEditorRequested(card.albumKey) }
                        RowLayout {
                            spacing: 8
                            IconTileButton { objectName: "playAlbum_" + card.albumKey; symbol: "play.fill"; accessibleName: "Play album"
                                onClicked: page.view.playArtistPageAlbum(card.albumKey) }
                            IconTileButton { symbol: "shuffle"; accessibleName: "Shuffle album"
                                onClicked: page.view.shuffleArtistPageAlbum(card.albumKey) }
                        }
                    }
                    Text {
                        text: card.detailLine
                        font.pixelSize: 12
                        color: Theme.secondaryText
                    }
                }
            }
            Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(Theme.panelBorderColor.r, Theme.panelBorderColor.g, Theme.panelBorderColor.b, 0.5) }
            Repeater {
                model: card.sections
                // A positioner, not a layout: rows made after the section was laid out (a library
                // published on a busy machine) are placed all the same.
                delegate: Column {
                    id: section
                    required property var modelData
                    required property int index
                    Layout.fillWidth: true
                    spacing: 0
                    Item {
                        visible: section.modelData.showHeader
                        width: section.width
                        height: discTitle.y + discTitle.implicitHeight + 4
                        Text {
                            id: discTitle
                            x: 4
                            y: section.index === 0 ? 10 : 12
                            width: parent.width - 4
                            text: section.modelData.title.toUpperCase()
                            font.pixelSize: 11; font.weight: Font.DemiBold
                            color: Theme.rgb(0.03, 0.74, 0.66)
                        }
                    }
                    Repeater {
                        model: section.modelData.tracks
                        delegate: TrackRow {
                            required property var modelData
                            required property int index
                            width: section.width
                            objectName: "track_" + modelData.title
                            numberLabel: modelData.numberLabel
                            title: modelData.title
                            duration: modelData.duration
                            isCurrent: page.view.currentTrackID === modelData.path
                            showDivider: !(index === section.modelData.tracks.length - 1
                                           && section.index === card.sections.length - 1)
                            onClicked: page.view.playArtistPageTrack(card.albumKey, modelData.path)
                            onMenuRequested: (anchor) => {
                                trackMenu.trackPath = modelData.path
                                trackMenu.playlists = page.view.trackPlaylistMenu(modelData.path)
                                trackMenu.openAt(anchor)
                            }
                        }
                    }
                }
            }
        }
        TapHandler {
            acceptedButtons: Qt.RightButton
            onTapped: { albumMenu.tags = page.view.albumTagMenu(); albumMenu.popup() }
        }
        // The menu key on one of the card's buttons opens the album's menu under that button.
        Keys.onPressed: (event) => {
            const at = card.Window.activeFocusItem
            if (at && (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier)))) {
                event.accepted = true
                albumMenu.tags = page.view.albumTagMenu()
                albumMenu.openAt(at)
            }
        }
        ThemedMenu {
            id: albumMenu
            objectName: "albumContextMenu"
            property var tags: []
            ThemedMenuItem { text: "Edit Album"; onTriggered: page.view.openAlbumEditorRequested(card.albumKey) }
            ThemedMenuItem { text: "Find Better Artwork"; onTriggered: page.view.openArtworkFixRequested(card.albumKey) }
            ThemedMenu {
                id: tagMenu
                title: "Add to Tag"
                ThemedMenuItem { text: "New Tag..."; onTriggered: page.view.startNewTagForAlbum(card.albumID) }
                ThemedMenuSeparator { visible: albumMenu.tags.length > 0; height: visible ? implicitHeight : 0 }
                Instantiator {
                    model: albumMenu.tags
                    delegate: ThemedMenuItem {
                        required property var modelData
                        text: modelData.name
                        onTriggered: page.view.addAlbumToTag(card.albumID, modelData.id)
                    }
                    onObjectAdded: (index, object) => tagMenu.insertItem(2 + index, object)
                    onObjectRemoved: (index, object) => tagMenu.removeItem(object)
                }
            }
        }
        ThemedMenu {
            id: trackMenu
            objectName: "trackContextMenu"
            property string trackPath: ""
            property var playlists: []
            ThemedMenuItem { objectName: "trackMenuEdit"; text: "Edit details"; onTriggered: page.view.openTrackEditorRequested(trackMenu.trackPath) }
            ThemedMenuItem { objectName: "trackMenuNewPlaylist"; text: "New Playlist from Song..."; onTriggered: page.view.newPlaylistFromTrack(trackMenu.trackPath) }
            // A hidden separator still takes its row in a menu: no height without playlists.
            ThemedMenuSeparator { objectName: "trackMenuSeparator"; visible: trackMenu.playlists.length > 0; height: visible ? implicitHeight : 0 }
            // Placed after the separator (a Repeater's items would land before it).
            Instantiator {
                model: trackMenu.playlists
                delegate: ThemedMenuItem {
                    required property var modelData
                    objectName: "trackMenuPlaylist_" + modelData.id
                    text: modelData.title
                    // A playlist that holds the song already is not offered again; its title
                    // carries the one check mark, the text lined up with the rows around it.
                    enabled: modelData.enabled
                    onTriggered: page.view.appendTrackToPlaylist(trackMenu.trackPath, modelData.id)
                }
                onObjectAdded: (index, object) => trackMenu.insertItem(3 + index, object)
                onObjectRemoved: (index, object) => trackMenu.removeItem(object)
            }
        }
    }
}
