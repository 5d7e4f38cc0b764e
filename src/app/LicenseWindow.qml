import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Vireo.Theme
import Vireo.Panels

// "Vireo License": the rights notice. It opens as tall as the notice (within the screen) and can
// be resized; the notice scrolls when the window is smaller, and OK keeps a row of its own below.
Window {
    id: license
    objectName: "VireoLicenseWindow"
    title: qsTr("Vireo License")
    width: 460
    height: 420
    minimumWidth: 340
    minimumHeight: 220
    flags: Qt.Dialog
    color: Theme.windowBackground
    // Beside the notice, where its scroll bar shows when the window is too small for it.
    readonly property int scrollRoom: 10

    // As tall as the notice at the opening width, once: a binding would undo the user's resizing.
    function fitToNotice() {
        const wanted = Math.ceil(notice.implicitHeight + layout.anchors.margins * 2 + layout.spacing
                                 + ok.implicitHeight + 1)
        const room = Screen.desktopAvailableHeight > 0 ? Screen.desktopAvailableHeight - 80 : wanted
        height = Math.max(minimumHeight, Math.min(wanted, room))
    }
    Component.onCompleted: fitToNotice()

    // Window managers frame it; without one the outline still sets it apart from the main window.
    Rectangle {
        anchors.fill: parent
        color: Theme.cardFill
        border.width: 1
        border.color: Theme.panelBorderColor
    }

    ColumnLayout {
        id: layout
        anchors.fill: parent
        anchors.margins: 20
        anchors.rightMargin: 20 - scrollRoom
        spacing: 12

        Flickable {
            id: scroller
            objectName: "licenseScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: width
            contentHeight: notice.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            Column {
                id: notice
                // The window's width less the margins, known before the layout has run: the
                // opening height is measured from it.
                width: license.width - layout.anchors.leftMargin - layout.anchors.rightMargin - license.scrollRoom
                spacing: 12
                Label {
                    width: parent.width
                    wrapMode: Text.WordWrap
                    text: qsTr("Vireo License")
                    font.pixelSize: 17
                    font.weight: Font.DemiBold
                    color: Theme.primaryText
                }
                Label {
                    width: parent.width
                    wrapMode: Text.WordWrap
                    objectName: "licenseNotice"
                    // What leaves the computer, as it is: cloud streaming is on from the first launch.
                    text: qsTr("Copyright © Vireo contributors. All rights reserved.\n\n"
                               + "Vireo is provided as is, without warranty of any kind.\n\n"
                               + "Your music files, edits and listening history are kept on this computer. "
                               + "Cloud streaming is on unless you turn it off in Preferences: while it is on, "
                               + "Vireo registers this computer with the Vireo Cloud relay when it starts "
                               + "(the computer's and the library's names, its local address and a pairing code) "
                               + "and keeps a connection to the relay open, so that devices you pair can reach "
                               + "your library, songs and artwork through it. To fill in missing details and "
                               + "artwork, Vireo sends artist, album and song names (and sound fingerprints, once "
                               + "a fingerprint service key is set) to public music-metadata services.\n\n"
                               + "Icons from the Adwaita icon theme by the GNOME Project, under CC-BY-SA 3.0 or LGPL 3.")
                    font.pixelSize: 12
                    color: Theme.secondaryText
                }
            }
        }
        // The panels' own button, so OK looks like every other confirming button in both appearances.
        PanelButton {
            id: ok
            objectName: "licenseOkButton"
            prominent: true
            large: true
            Layout.alignment: Qt.AlignRight
            Layout.rightMargin: license.scrollRoom
            text: qsTr("OK")
            onClicked: license.close()
        }
    }
}
