import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vireo.Theme

// "Edit Album": name, release year, artwork (a suggestion, a chosen or dropped file, or clear)
// and the metadata refresh of the album's songs.
EditorPanel {
    id: panel
    required property var editor
    required property var options
    objectName: "albumEditorPanel"
    title: "Edit Album"
    hasDraft: editor.hasDraft
    emptyText: "Pick an album to edit."
    confirmEnabled: editor.canSave
    onCloseRequested: editor.cancel()
    onConfirmed: editor.save()

    PanelTextFieldRow {
        title: "Album Name"
        text: panel.editor.albumName
        note: panel.editor.hasDraft && !panel.editor.canSave ? "Album name cannot be empty." : ""
        onEdited: (t) => panel.editor.albumName = t
        onSubmitted: if (panel.confirmEnabled) panel.confirmed()
    }
    PanelTextFieldRow { title: "Release Year"; text: panel.editor.releaseYear; onEdited: (t) => panel.editor.releaseYear = t; onSubmitted: if (panel.confirmEnabled) panel.confirmed() }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 6
        Text { text: "Album Art"; font.pixelSize: 11; font.weight: Font.DemiBold; color: Theme.secondaryText }
        RowLayout {
            visible: panel.options.isLoading
            spacing: 8
            BusyIndicator { running: visible; implicitWidth: 16; implicitHeight: 16 }
            Text { text: "Finding artwork options..."; font.pixelSize: 11; color: Theme.secondaryText }
        }
        Flickable {
            visible: !panel.options.isLoading && panel.options.options.length > 0
            Layout.fillWidth: true
            implicitHeight: tiles.implicitHeight + 4
            contentWidth: tiles.implicitWidth
            clip: true
            ScrollBar.horizontal: ScrollBar { policy: ScrollBar.AsNeeded }
            Row {
                id: tiles
                y: 2
                spacing: 8
                Repeater {
                    model: panel.options.options
                    ArtworkOptionTile {
                        required property var modelData
                        option: modelData
                        selected: panel.editor.selectedRemoteURL === modelData.fullsizeURL
                        onClicked: panel.editor.selectOption(modelData.id)
                    }
                }
            }
        }
        RowLayout {
            spacing: 8
            PanelButton { objectName: "chooseImageButton"; text: "Choose Image"; onClicked: panel.editor.chooseImage() }
            PanelButton { text: "Clear"; visible: panel.editor.showsClearButton; onClicked: panel.editor.clearArtwork() }
        }
        Rectangle {
            objectName: "artworkDropArea"
            Layout.fillWidth: true
            height: 46
            radius: 10
            color: panel.editor.isDropTargeted ? Qt.rgba(0.08, 0.79, 0.72, 0.1) : "transparent"
            // Dashed outline: 5 on, 4 off.
            Canvas {
                anchors.fill: parent
                property bool targeted: panel.editor.isDropTargeted
                // Outlined like the controls, so it stands 3:1 from the panel in both appearances.
                property color stroke: targeted ? Theme.brand : Theme.controlOutline
                onTargetedChanged: requestPaint()
                onStrokeChanged: requestPaint()
                onWidthChanged: requestPaint()
                onPaint: {
                    const ctx = getContext("2d");
                    ctx.reset();
                    const w = targeted ? 1.5 : 1;
                    ctx.lineWidth = w;
                    ctx.strokeStyle = stroke;
                    ctx.setLineDash([5, 4]);
                    const r = 10, x = w / 2, y = w / 2, ww = width - w, hh = height - w;
                    ctx.beginPath();
                    ctx.roundedRect(x, y, ww, hh, r, r);
                    ctx.stroke();
                }
            }
            Text { anchors.centerIn: parent; text: "Drop image here"; font.pixelSize: 11; font.weight: Font.Medium; color: Theme.secondaryText }
            DropArea {
                anchors.fill: parent
                keys: ["text/uri-list"]
                onEntered: (drag) => panel.editor.isDropTargeted = true
                onExited: panel.editor.isDropTargeted = false
                onDropped: (drop) => {
                    panel.editor.isDropTargeted = false;
                    if (panel.editor.dropURLs(drop.urls))
                        drop.accept(Qt.CopyAction);
                }
            }
        }
        Text {
            objectName: "artworkCaption"
            Layout.fillWidth: true
            text: panel.editor.artworkCaption
            font.pixelSize: 11
            color: Theme.secondaryText
            wrapMode: Text.WrapAnywhere
            maximumLineCount: 2
            elide: Text.ElideRight
        }
    }
    PanelButton {
        text: "Refresh Metadata"
        symbol: "arrow.triangle.2.circlepath"
        Layout.fillWidth: true
        onClicked: panel.editor.refreshMetadata()
    }

}
