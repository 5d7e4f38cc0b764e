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
    // Highlights (menu rows, list choices, selected text) keep the text colour on a tinted
    // fill, readable in both appearances; disabled items are drawn in the secondary colour.
    palette.highlight: Theme.highlightFill
    palette.highlightedText: Theme.primaryText
    palette.mid: Theme.panelBorderColor
    palette.light: Theme.highlightFill
    palette.midlight: Theme.highlightFill
    palette.dark: Theme.panelBorderColor
    palette.disabled.windowText: Theme.secondaryText
    palette.disabled.text: Theme.secondaryText
    palette.disabled.buttonText: Theme.secondaryText

    // The application menu in its Linux form.
    menuBar: MenuBar {
        id: bar
        objectName: "applicationMenuBar"
        // A menu closed with Escape leaves its title lit and holding the keys: let go of both,
        // giving the keys back to where they were before the menu opened. The title goes dark
        // also under a resting pointer: lit, it would read as a menu still open.
        function letGo() {
            for (let i = 0; i < bar.count; ++i) {
                const title = bar.itemAt(i)
                if (title)
                    title.highlighted = false
            }
            if (bar.activeFocus) {
                const before = appMenu.keysBefore
                if (before && before.visible)
                    before.forceActiveFocus()
                else
                    window.contentItem.forceActiveFocus()
            }
        }
        // F10, or Alt alone, opens the first menu with its first row chosen, as on the desktop;
        // again, it closes it. The arrows, Return and Escape then work as in any menu.
        function openByKeyboard() {
            if (appMenu.opened) {
                appMenu.close()
                return
            }
            const title = bar.itemAt(0)
            if (!title)
                return
            appMenu.byKeyboard = true
            title.triggered()
            if (appMenu.visible)
                appMenu.currentIndex = 0
        }
        ThemedMenu {
            id: appMenu
            objectName: "applicationMenu"
            title: qsTr("Vireo")
            property Item keysBefore: null
            property bool byKeyboard: false
            // The open menu holds the keys: F10 again closes it there.
            Shortcut {
                sequence: "F10"
                enabled: appMenu.visible
                onActivated: appMenu.close()
            }
            onAboutToShow: keysBefore = bar.activeFocus ? null : window.activeFocusItem
            onOpened: {
                if (byKeyboard)
                    currentIndex = 0
                byKeyboard = false
            }
            onClosed: Qt.callLater(bar.letGo)
            background: Rectangle {
                implicitWidth: 220
                radius: 6
                color: Theme.menuFill
                border.width: 1
                border.color: Theme.panelBorderColor
            }
            Action { text: qsTr("About Vireo"); onTriggered: appShell.showAboutPanel() }
            Action { text: qsTr("Show License"); onTriggered: appShell.showLicensePanel() }
            // About and License tell about Vireo; Hide and Quit act on it.
            ThemedMenuSeparator { objectName: "applicationMenuSeparator" }
            Action { text: qsTr("Hide Vireo"); shortcut: "Ctrl+H"; onTriggered: appShell.hideMainWindow() }
            Action { text: qsTr("Quit Vireo"); shortcut: "Ctrl+Q"; onTriggered: appShell.quit() }
        }
    }

    Shortcut {
        sequence: "F10"
        enabled: !appMenu.visible
        onActivated: bar.openByKeyboard()
    }
    AltKeyTap {
        window: window
        onTapped: bar.openByKeyboard()
    }

    Loader {
        id: content
        objectName: "contentLoader"
        anchors.fill: parent
        source: appShell.contentSource
    }
}
