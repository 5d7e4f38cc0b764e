import QtQuick
import QtQuick.Controls
import Vireo.Theme

// The mini player's panel, 300 x 82. `miniPlayer` is its manager (context property).
Window {
    id: panel
    width: 300
    height: 82
    color: "transparent"
    title: "Vireo Mini Player"

    HoverHandler { id: hover }

    Item {
        id: body
        anchors.fill: parent
        opacity: hover.hovered ? 1.0 : 0.4
        Behavior on opacity { NumberAnimation { duration: 180; easing.type: Easing.OutCubic } }

        Rectangle {
            id: frame
            anchors.fill: parent
            radius: 12
            color: Theme.miniBackground
            border.color: Theme.miniBorder
            border.width: 1
            clip: true

            // Artwork, flush left; the panel's rounded corners clip it.
            Item {
                id: art
                x: 1
                y: 1
                width: 80
                height: 80
                Item { // rounded on the left only: a wider rounded fill, clipped square on the right
                    anchors.fill: parent
                    clip: true
                    Rectangle {
                        width: parent.width + 11
                        height: parent.height
                        radius: 11
                        color: Theme.miniArtworkFill
                    }
                }
                ArtworkTile {
                    anchors.fill: parent
                    radius: 11
                    squareRight: true
                    reference: miniPlayer.albumArtURL
                    showPlaceholderSymbol: false
                    visible: loaded
                }
            }

            Column {
                anchors.left: art.right
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                anchors.margins: 10
                spacing: 4

                Column {
                    width: parent.width
                    spacing: 1
                    Row {
                        width: parent.width
                        spacing: 6
                        Item { width: 18; height: 18 }
                        Label {
                            objectName: "miniSong"
                            width: parent.width - 18 - 18 - 12
                            anchors.verticalCenter: parent.verticalCenter
                            horizontalAlignment: Text.AlignHCenter
                            text: miniPlayer.song
                            font.pixelSize: 11
                            font.weight: Font.DemiBold
                            color: Theme.miniTitle
                            elide: Text.ElideRight
                        }
                        TransportButton {
                            objectName: "miniExpand"
                            implicitWidth: 18
                            implicitHeight: 18
                            symbol: "arrow.up.left.and.arrow.down.right"
                            symbolSize: 9
                            symbolColor: Theme.miniSubtitle
                            scaleOnHover: false
                            onClicked: miniPlayer.expand()
                        }
                    }
                    MiniTickerText {
                        objectName: "miniSubtitle"
                        width: parent.width
                        visible: !failure.visible
                        text: miniPlayer.subtitle
                        isActive: hover.hovered
                        font.pixelSize: 10
                        color: Theme.miniSubtitle
                    }
                    // Why the song could not be played, in place of its artist and album, as the
                    // now-playing bar and the tray window say it; the whole sentence scrolls by
                    // under the pointer.
                    Row {
                        id: failure
                        objectName: "miniPlaybackError"
                        width: parent.width
                        height: 12
                        spacing: 4
                        visible: miniPlayer.errorText.length > 0
                        SymbolIcon {
                            objectName: "miniPlaybackErrorMark"
                            anchors.verticalCenter: parent.verticalCenter
                            width: 10
                            height: 10
                            name: "exclamationmark.triangle.fill"
                            color: Theme.failureSymbol
                        }
                        MiniTickerText {
                            objectName: "miniPlaybackErrorText"
                            width: parent.width - 14
                            text: miniPlayer.errorText
                            isActive: hover.hovered
                            leading: true
                            font.pixelSize: 10
                            font.weight: Font.Medium
                            color: Theme.miniFailureText
                        }
                    }
                }
                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 8
                    TransportButton {
                        implicitWidth: 22; implicitHeight: 18
                        symbol: "backward.fill"; symbolSize: 10; symbolColor: Theme.miniButton
                        onClicked: miniPlayer.previous()
                    }
                    TransportButton {
                        objectName: "miniPlayPause"
                        implicitWidth: 24; implicitHeight: 18
                        symbol: miniPlayer.isPlaying ? "pause.fill" : "play.fill"
                        symbolSize: 11; symbolColor: Theme.miniButton
                        onClicked: miniPlayer.togglePlayPause()
                    }
                    TransportButton {
                        implicitWidth: 22; implicitHeight: 18
                        symbol: "forward.fill"; symbolSize: 10; symbolColor: Theme.miniButton
                        onClicked: miniPlayer.next()
                    }
                }
                MiniScrubBar {
                    objectName: "miniScrubBar"
                    width: parent.width
                    value: miniPlayer.progressRatio
                    fillColor: Theme.brand
                    trackColor: Theme.miniScrubTrack
                    onSeek: (fraction) => miniPlayer.postSeekRatio(fraction)
                }
            }
        }
    }
}
