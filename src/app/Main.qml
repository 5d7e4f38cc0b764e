import QtQuick
import QtQuick.Controls
import Vireo.Theme

// The main window. Its content area loads appShell.contentSource (ContentView when the window
// pages are built in). Closing hides it (the shell's frame rules), so the content lives on.
ApplicationWindow {
    id: window
    objectName: "VireoMainWindow"
    title: "Vireo"
    width: 740
    height: 560
    minimumWidth: 740
    minimumHeight: 560
    visible: false
    color: Theme.windowBackground

    palette.window: Theme.windowBackground
    palette.windowText: Theme.primaryText
    palette.base: Theme.valueBoxFill
    palette.text: Theme.primaryText
    palette.button: Theme.valueBoxFill
    palette.buttonText: Theme.primaryText
    palette.highlight: Theme.brand
    palette.highlightedText: "white"
    palette.mid: Theme.panelBorderColor
    palette.light: Theme.cardFill
    palette.dark: Theme.panelBorderColor

    // The application menu in its Linux form.
    menuBar: MenuBar {
        objectName: "applicationMenuBar"
        Menu {
            title: qsTr("Vireo")
            Action { text: qsTr("About Vireo"); onTriggered: appShell.showAboutPanel() }
            MenuSeparator {}
            Action { text: qsTr("Show License"); onTriggered: appShell.showLicensePanel() }
            MenuSeparator {}
            Action { text: qsTr("Hide Vireo"); shortcut: "Ctrl+H"; onTriggered: appShell.hideMainWindow() }
            MenuSeparator {}
            Action { text: qsTr("Quit Vireo"); shortcut: StandardKey.Quit; onTriggered: appShell.quit() }
        }
    }

    Loader {
        id: content
        objectName: "contentLoader"
        anchors.fill: parent
        source: appShell.contentSource
    }
}
