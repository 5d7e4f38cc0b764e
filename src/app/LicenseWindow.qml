import QtQuick
import QtQuick.Controls
import Vireo.Theme

// "Vireo License": the rights notice.
Window {
    id: license
    objectName: "VireoLicenseWindow"
    title: qsTr("Vireo License")
    width: 420
    height: 260
    minimumWidth: 420
    minimumHeight: 260
    flags: Qt.Dialog
    color: Theme.windowBackground

    Column {
        anchors.fill: parent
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
            text: qsTr("Copyright © Vireo contributors. All rights reserved.\n\nVireo is provided as is, without warranty of any kind. Your music files, edits and listening history stay on this computer unless you turn on cloud streaming.\n\nIcons from the Adwaita icon theme by the GNOME Project, under CC-BY-SA 3.0 or LGPL 3.")
            font.pixelSize: 12
            color: Theme.secondaryText
        }
    }
    Button {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        text: qsTr("OK")
        onClicked: license.close()
    }
}
