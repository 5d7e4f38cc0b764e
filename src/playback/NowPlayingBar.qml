import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Vireo.Theme

// The now-playing dock of the main window, 72 high: artwork button, then a column with title
// and artist above the transport controls and the progress row (or, after a failure, the reason
// the track could not be played); background, outline and the close button. Collapsed, only the
// artwork shows. Place it at the foot of the window while playbackController.hasCurrentTrack:
//   NowPlayingBar { barModel: nowPlayingBar; width: parent.width - 100 }
// All texts and actions come from the NowPlayingBarModel.
Item {
    id: root
    property var barModel: null
    property var player: null // kept for callers that pass it; the model holds the player
    // What the bar floats over (a sibling drawn below it); blurred behind the bar's layers.
    property Item backdropSource: null
    readonly property bool collapsed: barModel ? barModel.isCollapsed : false
    readonly property real expandedWidth: width
    readonly property string errorText: barModel ? barModel.errorText : ""
    implicitHeight: 72
    height: 72

    // The card shrinks to the artwork while collapsed.
    Item {
        id: card
        anchors.left: parent.left
        anchors.top: parent.top
        height: 72
        // Only collapsing and expanding animate; a window resize is followed at once, so the
        // card never reaches past the bar's edge.
        property real openness: root.collapsed ? 0 : 1
        Behavior on openness { NumberAnimation { duration: 260; easing.type: Easing.InOutCubic } }
        width: 72 + (Math.max(72, root.width) - 72) * openness

        Rectangle { // dock shadow
            anchors.fill: parent
            anchors.topMargin: 4
            anchors.bottomMargin: -4
            radius: 14
            color: Theme.shadow
        }
        Item {
            id: background
            objectName: "nowPlayingBackground"
            anchors.fill: parent
            // Opaque first, so nothing beneath shows through where no blur can be drawn (the
            // software renderer draws no shader effects); then the blurred page beneath, then
            // the bar's layers.
            Rectangle { anchors.fill: parent; radius: 14; color: Theme.barBackdrop }
            ShaderEffectSource {
                id: beneath
                anchors.fill: parent
                visible: false
                live: true
                recursive: false
                sourceItem: root.backdropSource
                // The part of the page under the card, kept current while the dock moves.
                sourceRect: {
                    const source = root.backdropSource;
                    if (!source || card.width <= 0)
                        return Qt.rect(0, 0, 0, 0);
                    void [root.x, root.y, root.width, card.width, card.height, source.width, source.height];
                    const r = card.mapToItem(source, 0, 0, card.width, card.height);
                    return Qt.rect(r.x, r.y, r.width, r.height);
                }
            }
            FastBlur {
                id: blurred
                anchors.fill: parent
                visible: false
                source: beneath
                radius: 40
            }
            Rectangle { id: roundedMask; anchors.fill: parent; radius: 14; visible: false }
            OpacityMask {
                objectName: "nowPlayingBlur"
                anchors.fill: parent
                visible: root.backdropSource !== null && GraphicsInfo.api !== GraphicsInfo.Software
                source: blurred
                maskSource: roundedMask
            }
            Rectangle { anchors.fill: parent; radius: 14; color: Theme.barBase }
            Rectangle { anchors.fill: parent; radius: 14; color: Theme.barMaterial }
            Rectangle { anchors.fill: parent; radius: 14; color: Theme.barSheen }
        }

        Item {
            id: content
            anchors.fill: parent
            clip: true

            AbstractButton {
                id: artworkButton
                objectName: "nowPlayingArtworkButton"
                Accessible.name: qsTr("Open current album")
                x: 0
                y: 0
                width: 72
                height: 72
                onClicked: root.barModel.selectNowPlayingArtist()
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                // The bar clips its content: the focus ring is drawn just inside the button.
                property Item focusRingItem: ringArea
                Item {
                    id: ringArea
                    anchors.fill: parent
                    anchors.margins: 4
                    z: 1
                    readonly property real radius: 10
                }
                contentItem: NowPlayingArtwork {
                    reference: root.barModel ? root.barModel.artworkReference : ""
                    collapsed: root.collapsed
                }
                background: null
            }

            Item {
                id: details
                objectName: "nowPlayingDetails"
                anchors.left: artworkButton.right
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                anchors.leftMargin: 14
                anchors.rightMargin: 14
                anchors.topMargin: 8
                anchors.bottomMargin: 8
                opacity: root.collapsed ? 0 : 1
                visible: opacity > 0
                Behavior on opacity { NumberAnimation { duration: 240 } }

                Item {
                    id: upperRow
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    height: 32

                    Column {
                        anchors.left: parent.left
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.max(0, transport.x - 12)
                        spacing: 2
                        NameLabel {
                            objectName: "nowPlayingTitle"
                            room: parent.width
                            text: root.barModel ? root.barModel.titleText : qsTr("Not Playing")
                            font.pixelSize: 13
                            font.weight: Font.DemiBold
                            color: Theme.primaryText
                            maximumLineCount: 1
                        }
                        AbstractButton {
                            objectName: "nowPlayingArtist"
                            width: Math.min(parent.width, artistLabel.implicitWidth)
                            height: artistLabel.implicitHeight
                            onClicked: root.barModel.revealNowPlayingArtist()
                            contentItem: Label {
                                id: artistLabel
                                text: root.barModel ? root.barModel.artistText : ""
                                font.pixelSize: 12
                                color: Theme.secondaryText
                                elide: Text.ElideRight
                                maximumLineCount: 1
                            }
                            background: null
                        }
                    }

                    Row {
                        id: transport
                        anchors.centerIn: parent
                        spacing: 10
                        TransportButton {
                            objectName: "previousButton"
                            anchors.verticalCenter: parent.verticalCenter
                            symbol: "backward.fill"
                            enabled: root.barModel ? root.barModel.previousEnabled : false
                            onClicked: root.barModel.previous()
                        }
                        TransportButton {
                            objectName: "playPauseButton"
                            implicitWidth: 32
                            implicitHeight: 32
                            cornerRadius: 9
                            fillColor: Theme.brand
                            symbol: root.barModel ? root.barModel.playSymbol : "play.fill"
                            symbolSize: 13
                            symbolColor: "white"
                            onClicked: root.barModel.playOrPause()
                        }
                        TransportButton {
                            objectName: "nextButton"
                            anchors.verticalCenter: parent.verticalCenter
                            symbol: "forward.fill"
                            enabled: root.barModel ? root.barModel.nextEnabled : false
                            onClicked: root.barModel.next()
                        }
                    }
                }

                // Why the track could not be played, in place of the progress row until playback changes.
                RowLayout {
                    id: errorRow
                    objectName: "nowPlayingError"
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    height: 16
                    spacing: 6
                    visible: root.errorText.length > 0
                    SymbolIcon {
                        Layout.preferredWidth: 12
                        Layout.preferredHeight: 12
                        Layout.leftMargin: 4
                        name: "exclamationmark.triangle.fill"
                        color: Theme.failureSymbol
                    }
                    Label {
                        id: errorLabel
                        objectName: "nowPlayingErrorText"
                        Layout.fillWidth: true
                        text: root.errorText
                        textFormat: Text.PlainText
                        font.pixelSize: 11
                        font.weight: Font.Medium
                        color: Theme.failureText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        HoverHandler { id: errorHover }
                        ToolTip.visible: errorHover.hovered && errorLabel.truncated
                        ToolTip.text: root.errorText
                    }
                }

                RowLayout {
                    id: progressRow
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    height: 16
                    spacing: 8
                    visible: !errorRow.visible
                    Label {
                        objectName: "elapsedTime"
                        Layout.preferredWidth: 34
                        horizontalAlignment: Text.AlignRight
                        text: root.barModel ? root.barModel.elapsedText : "0:00"
                        font.pixelSize: 11
                        color: Theme.secondaryText
                    }
                    Slider {
                        id: slider
                        objectName: "progressSlider"
                        Layout.fillWidth: true
                        Layout.preferredHeight: 16
                        from: 0
                        to: root.barModel ? root.barModel.sliderMaximum : 1
                        value: root.barModel ? root.barModel.sliderValue : 0
                        onMoved: root.barModel.seek(value)
                        background: Rectangle {
                            x: slider.leftPadding
                            y: slider.topPadding + slider.availableHeight / 2 - height / 2
                            width: slider.availableWidth
                            height: 4
                            radius: 2
                            color: Theme.dark ? Qt.rgba(1, 1, 1, 0.16) : Qt.rgba(0, 0, 0, 0.12)
                            Rectangle {
                                width: slider.visualPosition * parent.width
                                height: parent.height
                                radius: 2
                                color: Theme.brand
                            }
                        }
                        handle: Rectangle {
                            x: slider.leftPadding + slider.visualPosition * (slider.availableWidth - width)
                            y: slider.topPadding + slider.availableHeight / 2 - height / 2
                            width: 10
                            height: 10
                            radius: 5
                            color: "white"
                            border.color: Theme.brand
                            border.width: 1
                        }
                    }
                    Label {
                        objectName: "remainingTime"
                        Layout.preferredWidth: 40
                        horizontalAlignment: Text.AlignLeft
                        text: root.barModel ? root.barModel.remainingText : "-0:00"
                        font.pixelSize: 11
                        color: Theme.secondaryText
                    }
                }
            }
        }

        Rectangle { // outline
            anchors.fill: parent
            radius: 14
            color: "transparent"
            border.width: 1
            border.color: Theme.panelBorderColor
        }

        TransportButton {
            objectName: "closePlayerButton"
            Accessible.name: qsTr("Close player")
            visible: !root.collapsed
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.topMargin: 6
            anchors.rightMargin: 6
            implicitWidth: 20
            implicitHeight: 20
            cornerRadius: 6
            fillColor: Theme.closeTile
            symbol: "xmark"
            symbolSize: 10
            symbolColor: Theme.secondaryText
            scaleOnHover: false
            onClicked: root.barModel.collapse()
        }
    }
}
