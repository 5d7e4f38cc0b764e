import QtQuick
import QtQuick.Controls
import Vireo.Theme

// The tray window: what plays with artwork and transport buttons, quick actions, the pairing
// QR code, About and Quit. It acts only through `actions` (the shell's tray controller) and the
// status model's notifications; it never calls the player.
//   status:  MenuBarStatusModel      actions: TrayController
Window {
    id: window
    objectName: "VireoTrayWindow"
    property var status: null
    property var actions: null
    title: "Vireo"
    flags: Qt.Popup | Qt.FramelessWindowHint | Qt.NoDropShadowWindowHint
    width: 320
    height: column.implicitHeight + 2
    color: Theme.trayBackground

    Rectangle {
        anchors.fill: parent
        color: "transparent"
        border.color: Theme.trayDivider
        border.width: 1
    }

    component Divider: Rectangle {
        width: 320
        height: 1
        color: Theme.trayDivider
    }
    component SectionTitle: Label {
        font.pixelSize: 11
        font.weight: Font.Medium
        color: Theme.traySecondary
    }

    Column {
        id: column
        x: 1
        y: 1
        width: 318
        spacing: 0

        MenuHoverButton {
            objectName: "openVireoItem"
            width: parent.width
            text: qsTr("Open Vireo")
            onClicked: window.actions.openMainWindowFromMenu(true)
        }
        Divider { width: parent.width }

        // Now-playing card
        Column {
            width: parent.width
            topPadding: 10
            bottomPadding: 10
            leftPadding: 14
            rightPadding: 14
            spacing: 6
            SectionTitle { text: qsTr("Now Playing") }
            Row {
                spacing: 10
                Item {
                    width: 66
                    height: 66
                    ArtworkTile {
                        anchors.fill: parent
                        radius: 4
                        reference: window.status ? window.status.albumArtURL : ""
                        showPlaceholderSymbol: true
                    }
                }
                Column {
                    width: 318 - 28 - 66 - 10
                    spacing: 6
                    NameLabel {
                        objectName: "trayTrackTitle"
                        room: parent.width
                        text: window.status ? window.status.trackTitle : qsTr("Nothing playing")
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        color: Theme.trayPrimary
                    }
                    NameLabel {
                        objectName: "traySubtitle"
                        room: parent.width
                        text: window.status ? window.status.subtitle : qsTr("Pick a track in Vireo")
                        font.pixelSize: 12
                        color: Theme.traySecondary
                    }
                    Row {
                        topPadding: 1
                        spacing: 8
                        TransportButton {
                            implicitWidth: 24; implicitHeight: 22
                            symbol: "backward.fill"; symbolSize: 11; symbolColor: Theme.trayPrimary
                            onClicked: window.status.previous()
                        }
                        TransportButton {
                            objectName: "trayPlayPause"
                            implicitWidth: 24; implicitHeight: 22
                            symbol: window.status && window.status.isPlaying ? "pause.fill" : "play.fill"
                            symbolSize: 11; symbolColor: Theme.trayPrimary
                            onClicked: window.status.togglePlayPause()
                        }
                        TransportButton {
                            implicitWidth: 24; implicitHeight: 22
                            symbol: "forward.fill"; symbolSize: 11; symbolColor: Theme.trayPrimary
                            onClicked: window.status.next()
                        }
                        // What Play set going, until the song plays or fails.
                        Label {
                            objectName: "trayOpening"
                            anchors.verticalCenter: parent.verticalCenter
                            leftPadding: 2
                            visible: window.status ? window.status.isOpening : false
                            text: window.status && window.status.errorText.length > 0 ? qsTr("Trying again…")
                                                                                       : qsTr("Opening…")
                            font.pixelSize: 11
                            color: Theme.traySecondary
                        }
                    }
                }
            }
            // Why the song shown could not be played, as the now-playing bar says it.
            Row {
                objectName: "trayPlaybackError"
                visible: window.status ? window.status.errorText.length > 0 : false
                topPadding: 2
                spacing: 6
                SymbolIcon {
                    y: 3
                    width: 12
                    height: 12
                    name: "exclamationmark.triangle.fill"
                    color: Theme.failureSymbol
                }
                Label {
                    objectName: "trayPlaybackErrorText"
                    width: 318 - 28 - 12 - 6
                    text: window.status ? window.status.errorText : ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 3
                    elide: Text.ElideRight
                    font.pixelSize: 11
                    font.weight: Font.Medium
                    color: Theme.failureText
                }
            }
        }
        Divider { width: parent.width }

        // Quick actions
        Item {
            width: parent.width
            height: quickTitle.implicitHeight + 14
            SectionTitle {
                id: quickTitle
                x: 14
                y: 10
                text: qsTr("Quick Actions")
            }
        }
        MenuHoverButton {
            width: parent.width
            text: qsTr("Rescan Library")
            onClicked: window.actions.requestRescanFromMenu()
        }
        MenuHoverButton {
            width: parent.width
            text: qsTr("Preferences")
            onClicked: window.actions.openPreferencesFromMenu(false)
        }
        Item {
            width: parent.width
            height: 36
            Label {
                anchors.left: parent.left
                anchors.leftMargin: 14
                anchors.verticalCenter: parent.verticalCenter
                text: qsTr("Mini Player")
                font.pixelSize: 13
                color: Theme.trayPrimary
            }
            Switch {
                id: miniSwitch
                objectName: "miniPlayerSwitch"
                anchors.right: parent.right
                anchors.rightMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                checked: UserSettings.enableMiniPlayer
                onToggled: UserSettings.enableMiniPlayer = checked
                indicator: Rectangle {
                    implicitWidth: 34
                    implicitHeight: 20
                    x: miniSwitch.leftPadding
                    y: parent.height / 2 - height / 2
                    radius: 10
                    color: miniSwitch.checked ? Theme.brand : Qt.rgba(0, 0, 0, 0.18)
                    Rectangle {
                        x: miniSwitch.checked ? parent.width - width - 2 : 2
                        y: 2
                        width: 16
                        height: 16
                        radius: 8
                        color: "white"
                        Behavior on x { NumberAnimation { duration: 120 } }
                    }
                }
            }
        }
        Divider { width: parent.width }

        // Connection
        Column {
            width: parent.width
            leftPadding: 14
            rightPadding: 14
            topPadding: 10
            bottomPadding: 10
            spacing: 8
            SectionTitle { text: qsTr("Connection") }
            MenuHoverButton {
                width: parent.width - 28
                sidePadding: 0
                text: qsTr("Show Pairing QR Code")
                onClicked: window.actions.openPreferencesFromMenu(true)
            }
        }
        Divider { width: parent.width }
        MenuHoverButton {
            width: parent.width
            text: qsTr("About Vireo")
            onClicked: window.actions.showAboutFromMenu()
        }
        Divider { width: parent.width }
        MenuHoverButton {
            width: parent.width
            text: qsTr("Quit Vireo")
            onClicked: window.actions.quitFromMenu()
        }
    }
}
