import QtQuick
import QtQuick.Controls
import Vireo.Theme

// "Vireo License": the rights notice.
Window {
    id: license
    objectName: "VireoLicenseWindow"
    title: qsTr("Vireo License")
    width: 460
    // As tall as the notice: nothing of it is cut off.
    height: notice.implicitHeight + 40 + ok.implicitHeight + 16
    minimumWidth: 460
    minimumHeight: height
    maximumHeight: height
    flags: Qt.Dialog
    color: Theme.windowBackground

    // Window managers frame it; without one the outline still sets it apart from the main window.
    Rectangle {
        anchors.fill: parent
        color: Theme.cardFill
        border.width: 1
        border.color: Theme.panelBorderColor
    }

    Column {
        id: notice
        anchors.left: parent.left; anchors.right: parent.right; anchors.top: parent.top
        anchors.margins: 20
        spacing: 12
        Label {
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
    Button {
        id: ok
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        text: qsTr("OK")
        onClicked: license.close()
    }
}
