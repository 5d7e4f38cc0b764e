import QtQuick
import QtQuick.Controls
import Vireo.Theme

// The About panel: name, version and build, one line of credits.
Window {
    id: about
    objectName: "VireoAboutWindow"
    title: qsTr("About Vireo")
    width: 320
    height: 300
    minimumWidth: 320
    maximumWidth: 320
    minimumHeight: 300
    maximumHeight: 300
    flags: Qt.Dialog
    color: Theme.windowBackground

    Column {
        anchors.centerIn: parent
        spacing: 8
        width: parent.width - 40
        LogoMark {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 72
            height: 72
        }
        Item { width: 1; height: 4 }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Vireo"
            font.pixelSize: 20
            font.weight: Font.DemiBold
            color: Theme.primaryText
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("Version %1 (%2)").arg(appShell.versionText).arg(appShell.buildText)
            font.pixelSize: 12
            color: Theme.secondaryText
        }
        Label {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: qsTr("Your music library, on this computer and on your phone.")
            font.pixelSize: 12
            color: Theme.secondaryText
        }
        Label {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: qsTr("Icons: Adwaita, by the GNOME Project")
            font.pixelSize: 10
            color: Theme.secondaryText
        }
    }
}
