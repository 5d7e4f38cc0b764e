import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vireo.Theme

// One playlist: header with the order toggle, play and shuffle; the songs, or the empty
// state. While the order is edited, rows are dragged by the pointer; each row passed over
// takes the dragged song's place at once (saved with every step).
Flickable {
    id: page
    required property var playlistPage
    property var openTrackEditor: function(path) {}
    property real bottomPadding: 16
    objectName: "playlistPage"
    contentHeight: column.implicitHeight + page.bottomPadding
    clip: true
    interactive: !dragArea.pressed
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

    readonly property bool editing: playlistPage.isEditingOrder
    property int dragToken: 0

    ColumnLayout {
        id: column
        x: 16
        width: page.width - 32
        spacing: 16
        CollectionHeaderCard {
            symbol: "music.note.list"
            title: page.playlistPage.name
            subtitle: page.playlistPage.summary
            RoundIconButton {
                visible: page.playlistPage.showsOrderToggle
                symbol: page.editing ? "checkmark" : "line.3.horizontal"
                filled: page.editing
                label: page.editing ? "Finish editing playlist order" : "Edit playlist order"
                ToolTip.visible: hovered
                property bool hovered: false
                ToolTip.text: page.editing ? "Done editing order" : "Edit playlist order"
                onClicked: page.playlistPage.toggleOrderEditing()
            }
            Row {
                spacing: 8
                enabled: page.playlistPage.canPlay
                opacity: enabled ? 1 : 0.5
                RoundIconButton { symbol: "play.fill"; label: "Play"; onClicked: page.playlistPage.play() }
                RoundIconButton { symbol: "shuffle"; filled: false; label: "Shuffle"; onClicked: page.playlistPage.shuffle() }
            }
        }
        EmptyStateCard {
            visible: page.playlistPage.rows.length === 0
            title: "No Songs Yet"
            message: "Right-click any track and add it to this playlist."
        }
        Rectangle {
            visible: page.playlistPage.rows.length > 0
            Layout.fillWidth: true
            implicitHeight: rows.implicitHeight + 24
            radius: 16
            color: Theme.cardFill
            border.width: 1
            border.color: Theme.cardStroke
            ColumnLayout {
                id: rows
                objectName: "playlistRows"
                x: 12; y: 12
                width: parent.width - 24
                spacing: 0
                Repeater {
                    id: repeater
                    model: page.playlistPage.rows
                    ColumnLayout {
                        id: rowItem
                        required property var modelData
                        required property int index
                        readonly property string path: modelData.path
                        readonly property bool dragged: page.playlistPage.draggingPath === modelData.path
                        spacing: 0
                        Layout.fillWidth: true
                        // Played by a click, Space or Return (not while the order is edited).
                        PressableItem {
                            id: songRow
                            objectName: "playlistRow:" + modelData.title
                            readonly property real radius: 8 // the focus ring's
                            Accessible.name: modelData.title
                            hasMenu: true
                            rowGroup: "songs"
                            Layout.fillWidth: true
                            implicitHeight: Math.max(36, content.implicitHeight) + 6
                            onClicked: page.playlistPage.playRow(index)
                            onMenuRequested: (anchor) => menu.openAt(anchor)
                            Rectangle {
                                anchors.fill: parent
                                anchors.topMargin: 1; anchors.bottomMargin: 1
                                visible: page.editing
                                radius: 8
                                color: Qt.rgba(0.08, 0.79, 0.72, rowItem.dragged ? 0.16 : 0.055)
                                border.width: 1
                                border.color: rowItem.dragged ? Qt.rgba(0.08, 0.79, 0.72, 0.5) : "transparent"
                            }
                            MouseArea {
                                anchors.fill: parent
                                acceptedButtons: Qt.LeftButton | Qt.RightButton
                                onClicked: (mouse) => {
                                    if (mouse.button === Qt.RightButton) songRow.menuRequested(null);
                                    else songRow.clicked();
                                }
                            }
                            RowLayout {
                                id: content
                                anchors.fill: parent
                                anchors.leftMargin: 4; anchors.rightMargin: 4
                                spacing: 9
                                opacity: rowItem.dragged ? 0.72 : 1
                                SymbolIcon {
                                    visible: page.editing
                                    name: "line.3.horizontal"
                                    color: rowItem.dragged ? Theme.brand : Theme.secondaryText
                                    Layout.preferredWidth: 13; Layout.preferredHeight: 13
                                    Layout.leftMargin: 2; Layout.rightMargin: 3
                                }
                                ArtworkTile { reference: modelData.artwork; radius: 4; width: 28; height: 28 }
                                ColumnLayout {
                                    spacing: 2
                                    Layout.fillWidth: true
                                    Layout.maximumWidth: Infinity // the names' boxes are narrower; the row's room stays here
                                    NameLabel { text: modelData.title; font.pixelSize: 13; font.weight: Font.Medium; color: Theme.primaryText }
                                    NameLabel { text: modelData.artist; font.pixelSize: 11; font.weight: Font.Medium; color: Theme.secondaryText }
                                }
                                SymbolIcon { visible: modelData.isCurrent; name: "speaker.wave.2.fill"; color: Theme.brand; Layout.preferredWidth: 11; Layout.preferredHeight: 11 }
                                Text { text: modelData.length; font.pixelSize: 12; color: Theme.secondaryText }
                            }
                            ThemedMenu {
                                id: menu
                                ThemedMenuItem { text: "Edit details"; onTriggered: page.openTrackEditor(rowItem.path) }
                                ThemedMenuItem { text: "Remove from Playlist"; onTriggered: page.playlistPage.removeRow(index) }
                            }
                        }
                        Rectangle { visible: index < page.playlistPage.rows.length - 1; Layout.fillWidth: true; height: 1; color: Theme.panelBorderColor; opacity: 0.6 }
                    }
                }
            }
            // Order editing: the pointer drags rows. The drag ends with the button, wherever
            // it is released, so no row keeps the dragged look.
            MouseArea {
                id: dragArea
                objectName: "playlistDragArea"
                anchors.fill: rows
                enabled: page.editing
                visible: page.editing
                acceptedButtons: Qt.LeftButton
                preventStealing: true
                property string lastTarget: ""
                function rowAt(y) {
                    for (let i = 0; i < repeater.count; ++i) {
                        const item = repeater.itemAt(i);
                        if (item && y >= item.y && y < item.y + item.height)
                            return item.path;
                    }
                    return "";
                }
                onPressed: (mouse) => {
                    const path = rowAt(mouse.y);
                    page.dragToken = path === "" ? 0 : page.playlistPage.beginDrag(path);
                    lastTarget = path;
                }
                onPositionChanged: (mouse) => {
                    if (page.dragToken === 0)
                        return;
                    const target = rowAt(mouse.y);
                    if (target !== "" && target !== lastTarget) {
                        lastTarget = target;
                        page.playlistPage.dragEntered(target, page.playlistPage.playlistID, page.dragToken);
                    }
                }
                onReleased: (mouse) => {
                    const target = rowAt(mouse.y);
                    if (target !== "" && mouse.x >= 0 && mouse.x <= width)
                        page.playlistPage.performDrop(target, page.playlistPage.playlistID, page.dragToken);
                    page.playlistPage.endDrag(page.dragToken);
                    page.dragToken = 0;
                }
                onCanceled: { page.playlistPage.endDrag(page.dragToken); page.dragToken = 0 }
            }
            // Text dragged in from elsewhere is not a row of this list: it moves nothing.
            DropArea {
                anchors.fill: rows
                onEntered: (drag) => drag.accepted = false
            }
        }
    }
}
