import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vireo.Theme

// "Find Better Artwork": the current cover, up to three choices, "Use Selected Artwork".
EditorPanel {
    id: panel
    required property var fixer
    required property var options
    objectName: "artworkFixerPanel"
    title: "Find Better Artwork"
    hasDraft: fixer.hasDraft
    emptyText: "Pick an album to fix artwork."
    confirmText: "Use Selected Artwork"
    confirmEnabled: fixer.canApply
    stretchConfirm: true
    onCloseRequested: fixer.cancel()
    onConfirmed: fixer.apply()

    ColumnLayout {
        spacing: 6
        Layout.fillWidth: true
        // The album's name reads from the side its script starts on; the artist's name lines up
        // under it on that same side, whatever its own script.
        Text {
            id: albumName
            objectName: "artworkFixerAlbum"
            text: panel.fixer.album
            textFormat: Text.PlainText
            font.pixelSize: 15; font.weight: Font.DemiBold; color: Theme.primaryText
            wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideRight
            Layout.fillWidth: true
        }
        Text {
            objectName: "artworkFixerArtist"
            text: panel.fixer.artist
            textFormat: Text.PlainText
            font.pixelSize: 12; color: Theme.secondaryText
            elide: Text.ElideRight
            horizontalAlignment: albumName.effectiveHorizontalAlignment
            Layout.fillWidth: true
        }
    }
    ColumnLayout {
        spacing: 6
        visible: Artwork.resolve(panel.fixer.currentArtworkReference).toString() !== ""
        Text { text: "Current Artwork"; font.pixelSize: 11; font.weight: Font.DemiBold; color: Theme.secondaryText }
        ArtworkTile { reference: panel.fixer.currentArtworkReference; radius: 10; width: 72; height: 72 }
    }
    ColumnLayout {
        spacing: 8
        Layout.fillWidth: true
        Text { text: "Artwork Options"; font.pixelSize: 11; font.weight: Font.DemiBold; color: Theme.secondaryText }
        RowLayout {
            visible: panel.options.isLoading
            spacing: 8
            BusyIndicator { running: visible; implicitWidth: 16; implicitHeight: 16 }
            Text { text: "Finding better artwork..."; font.pixelSize: 11; color: Theme.secondaryText }
        }
        ColumnLayout {
            objectName: "noArtworkFound"
            visible: !panel.options.isLoading && panel.options.options.length === 0
            Layout.fillWidth: true
            spacing: 6
            SymbolIcon { name: "photo.badge.exclamationmark"; color: Theme.secondaryText; Layout.preferredWidth: 28; Layout.preferredHeight: 28; Layout.alignment: Qt.AlignHCenter }
            Text { text: "No Artwork Found"; font.pixelSize: 15; font.weight: Font.DemiBold; color: Theme.primaryText; Layout.alignment: Qt.AlignHCenter }
            Text {
                text: "Try Edit Album and use Choose Image as a fallback."
                font.pixelSize: 12; color: Theme.secondaryText
                horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap; Layout.fillWidth: true
            }
        }
        GridLayout {
            visible: !panel.options.isLoading && panel.options.options.length > 0
            columns: 3
            columnSpacing: 10
            rowSpacing: 10
            Layout.fillWidth: true
            Repeater {
                model: panel.options.options
                ArtworkOptionTile {
                    required property var modelData
                    Layout.fillWidth: true
                    size: 74
                    sourceSize: 10
                    option: modelData
                    selected: panel.fixer.selectedRemoteURL === modelData.fullsizeURL
                    onClicked: panel.fixer.selectOption(modelData.id)
                }
            }
        }
    }
}
