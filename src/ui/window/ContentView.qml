import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Vireo.Theme
import Vireo.Playback

// The main window's content: top bar, the content area in one of five states, the now-playing
// dock, and over everything the hairline, the panel backdrop and the side panel host. Draws the
// ContentView object (context property `contentView`).
Item {
    id: root
    objectName: "contentViewRoot"
    readonly property var view: contentView
    readonly property bool panelOpen: view.activePanel.length > 0

    // Gives the keys to the item as if they came for that reason (the ring shows for Tab), also
    // when it has them already (back from a popup, it holds them for no reason the ring shows).
    function giveKeysTo(item, reason) {
        if (item.activeFocus && item.focusReason !== undefined)
            item.focusReason = reason
        else
            item.forceActiveFocus(reason)
    }

    // Whether the keyboard focus is in a text field (the search field, an editor's field).
    function typingInField() {
        const item = root.Window.activeFocusItem
        return item !== null && (item instanceof TextInput || item instanceof TextEdit)
    }

    // Beneath the opaque background: never seen, only drawn.
    GraphicsWarmUp { objectName: "graphicsWarmUp"; onDoneChanged: if (done) root.view.graphicsWarmedUp() }
    Rectangle { anchors.fill: parent; color: Theme.windowBackground }

    Item {
        id: frame
        anchors.fill: parent
        // Behind an open panel nothing takes the keys: Tab goes round the panel only.
        enabled: !root.panelOpen

        ColumnLayout {
            id: page
            anchors.fill: parent
            spacing: 0
            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 48
                color: Theme.topBarBackground
                TopBar { anchors.fill: parent; view: root.view }
            }
            Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 1; color: Theme.panelBorderColor }
            Item {
                id: contentArea
                objectName: "contentArea"
                Layout.fillWidth: true
                Layout.fillHeight: true
                enabled: !root.panelOpen
                // The look-ups after a scan, and a first scan's reads, run over the library shown below.
                LookupProgressStrip {
                    id: lookupStrip
                    objectName: "lookupProgressStrip"
                    // Once the library's page is up: until then the scan's own progress stands in its place.
                    visible: root.view.contentState === "browser" && browserLoader.status === Loader.Ready
                             && (root.view.library.isLookingUp || root.view.library.showsScanAsItReads)
                    anchors.left: parent.left; anchors.right: parent.right; anchors.top: parent.top
                    height: visible ? implicitHeight : 0
                    message: root.view.library.scanProgressMessage
                    current: root.view.library.metadataProgressCurrent
                    total: root.view.library.metadataProgressTotal
                    onCancelRequested: root.view.cancelScanAction()
                }
                Item {
                    id: stateArea
                    anchors.fill: parent
                    anchors.topMargin: lookupStrip.height
                    readonly property bool browsing: root.view.contentState === "browser"
                    // The state shown before the library's page; it stays on screen while that
                    // page is built.
                    property string shownState: "loading"
                    Binding on shownState {
                        when: !stateArea.browsing
                        value: root.view.contentState
                        restoreMode: Binding.RestoreNone
                    }
                    // The library's page is built a few items at a time between frames, so
                    // input and replies are not held up while a large library appears. It is
                    // laid out as it grows (hidden items would all be laid out in one frame at
                    // the end), but drawn and pressed only once whole.
                    Loader {
                        id: browserLoader
                        anchors.fill: parent
                        asynchronous: true
                        active: stateArea.browsing
                        opacity: status === Loader.Ready ? 1 : 0
                        enabled: status === Loader.Ready
                        sourceComponent: browser
                    }
                    Loader {
                        anchors.fill: parent
                        active: !stateArea.browsing || browserLoader.status !== Loader.Ready
                        sourceComponent: {
                            switch (stateArea.shownState) {
                            case "folderRequired": return folderRequired
                            case "scanning": return scanning
                            case "empty": return noTracks
                            default: return loading
                            }
                        }
                    }
                }
            }
        }

        NowPlayingBar {
            id: dock
            objectName: "nowPlayingDock"
            visible: opacity > 0
            opacity: root.view.hasCurrentTrack ? 1 : 0
            anchors.left: parent.left; anchors.right: parent.right
            anchors.leftMargin: 50; anchors.rightMargin: 50
            anchors.bottom: parent.bottom
            anchors.bottomMargin: root.view.hasCurrentTrack ? 30 : -height
            height: 72
            player: typeof playbackController !== "undefined" ? playbackController : null
            barModel: typeof nowPlayingBar !== "undefined" ? nowPlayingBar : null
            backdropSource: page
            Behavior on opacity { NumberAnimation { duration: 180; easing.type: Easing.OutQuad } }
            Behavior on anchors.bottomMargin { NumberAnimation { duration: 180; easing.type: Easing.OutQuad } }
        }
    }

    FastBlur {
        objectName: "panelBlur"
        anchors.fill: frame
        source: frame
        radius: 2.4 * 4
        visible: root.panelOpen
    }

    // Hairline along the top of the content; never takes clicks.
    Rectangle {
        anchors.top: parent.top
        width: parent.width; height: 1
        color: Theme.panelBorderColor
    }

    Item {
        id: backdrop
        objectName: "panelBackdrop"
        anchors.fill: parent
        visible: root.panelOpen
        Rectangle {
            anchors.fill: parent
            color: Theme.dark ? Qt.rgba(0.13, 0.14, 0.17, 0.45) : Qt.rgba(0.97, 0.97, 0.98, 0.36)
        }
        Rectangle { anchors.fill: parent; color: Qt.rgba(0, 0, 0, Theme.dark ? 0.12 : 0.05) }
        MouseArea { anchors.fill: parent; onClicked: root.view.closeSidePanelAction() }
    }

    SidePanelHost {
        anchors.top: parent.top; anchors.bottom: parent.bottom; anchors.right: parent.right
        view: root.view
    }

    Dialog {
        id: errorAlert
        objectName: "scanFailedAlert"
        title: root.view.scannerErrorTitle
        anchors.centerIn: parent
        modal: true
        width: Math.min(420, root.width - 40)
        visible: root.view.scannerErrorAlertIsPresented
        focus: true // Escape answers the alert, not a panel under it
        closePolicy: Popup.CloseOnEscape
        // What had the keys when the alert came up, and whether it showed the ring: the keys go
        // back there once the alert is answered, with the ring when the keyboard had them.
        property Item keysBefore: null
        property bool ringBefore: false
        onAboutToShow: {
            const item = root.Window.activeFocusItem
            keysBefore = item
            ringBefore = item !== null && (item.visualFocus === true || item.focusReason === Qt.TabFocusReason
                                           || item.focusReason === Qt.BacktabFocusReason)
        }
        onClosed: {
            root.view.dismissScannerError()
            Qt.callLater(giveKeysBack)
        }
        function giveKeysBack() {
            const item = keysBefore
            keysBefore = null
            if (item && item.visible && item.enabled && !errorAlert.visible)
                root.giveKeysTo(item, ringBefore ? Qt.TabFocusReason : Qt.OtherFocusReason)
        }
        // Return and Enter answer the alert wherever its keys are (its text or its button); they
        // are taken before any Return of a panel under it.
        contentItem: Item {
            objectName: "scanFailedAlertText"
            implicitWidth: message.implicitWidth
            implicitHeight: message.implicitHeight
            focus: true
            Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
            Keys.onReturnPressed: errorAlert.accept()
            Keys.onEnterPressed: errorAlert.accept()
            Text {
                id: message
                width: parent.width
                text: root.view.scannerErrorMessage
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                color: Theme.primaryText
                font.pixelSize: 13
            }
        }
        footer: DialogButtonBox {
            Button {
                objectName: "scanFailedAlertOK"
                text: "OK"
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
                Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                Keys.onReturnPressed: errorAlert.accept()
                Keys.onEnterPressed: errorAlert.accept()
            }
        }
    }

    Popup {
        id: polish
        objectName: "polishWizardSheet"
        anchors.centerIn: parent
        modal: true
        visible: root.view.libraryPolishSummary.id !== undefined
        focus: true // Escape reaches the sheet only while it holds the focus
        closePolicy: Popup.CloseOnEscape
        // A sheet that comes up while the user types in a field leaves the keys with the field;
        // it takes them once the field lets go.
        onAboutToShow: focus = !root.typingInField()
        onClosed: {
            focus = true
            root.view.polishWizardClosed()
        }
        Connections {
            target: polish.opened && !polish.focus ? root.Window.window : null
            function onActiveFocusItemChanged() {
                if (!root.typingInField()) {
                    polish.focus = true
                    polish.forceActiveFocus()
                }
            }
        }
        padding: 0
        background: Rectangle { radius: 14; color: Theme.cardFill; border.width: 1; border.color: Theme.panelBorderColor }
        contentItem: Loader {
            id: wizard
            readonly property string url: "qrc:/Vireo/Panels/LibraryPolishWizard.qml"
            source: root.view.hasResource(url) ? url : ""
            sourceComponent: root.view.hasResource(url) ? undefined : plainWizard
            onLoaded: if (item.hasOwnProperty("contentView")) item.contentView = root.view
        }
    }
    // Stands in for the panels module's wizard when that is not built in.
    Component {
        id: plainWizard
        ColumnLayout {
            readonly property var summary: root.view.libraryPolishSummary
            readonly property bool clean: (summary.missingArtworkAlbumCount || 0) < 1
                                          && (summary.incompleteMetadataTrackCount || 0) < 1
            spacing: 12
            Text {
                Layout.margins: 20; Layout.bottomMargin: 0
                text: (summary.trackCount || 0) + " tracks in " + (summary.albumCount || 0) + " albums"
                font.pixelSize: 15; font.weight: Font.DemiBold; color: Theme.primaryText
            }
            RowLayout {
                Layout.margins: 20; Layout.topMargin: 0
                spacing: 8
                Button { objectName: "polishButton"; text: "Polish Missing Metadata"; onClicked: root.view.polishWizardPolish() }
                Button { objectName: "polishDismissButton"; text: parent.parent.clean ? "Done" : "Not Now"; onClicked: root.view.polishWizardDismiss() }
            }
        }
    }

    // The library folder chooser when the desktop offers none: one folder, no files.
    FolderPickerDialog {
        chooser: typeof folderChooser !== "undefined" ? folderChooser : null
    }
    // The album editor's Choose Image when the desktop offers no chooser: one picture.
    FolderPickerDialog {
        objectName: "imageFileDialog"
        names: "image"
        chooser: typeof imageChooser !== "undefined" ? imageChooser : null
    }
    // The desktop's choosers open as dialogs of this window.
    Binding {
        when: typeof folderChooser !== "undefined"
        target: typeof folderChooser !== "undefined" ? folderChooser : null
        property: "window"
        value: root.Window.window
    }
    Binding {
        when: typeof imageChooser !== "undefined"
        target: typeof imageChooser !== "undefined" ? imageChooser : null
        property: "window"
        value: root.Window.window
    }

    Component {
        id: loading
        ScanProgressView { message: "Loading saved library"; total: 0; current: 0; cancellable: false }
    }
    Component {
        id: folderRequired
        ContentUnavailable {
            objectName: "libraryFolderRequired"
            symbol: "externaldrive.badge.exclamationmark"
            title: "Library Folder Required"
            description: root.view.folderRequiredDescription
            actionTitle: "Choose Library Folder"
            actionSymbol: "folder"
            onActionTriggered: root.view.requestLibraryFolder()
        }
    }
    Component {
        id: scanning
        ScanProgressView {
            objectName: "scanProgressView"
            message: root.view.library.scanProgressMessage
            current: root.view.library.metadataProgressCurrent
            total: root.view.library.metadataProgressTotal
            cancellable: true
            onCancelRequested: root.view.cancelScanAction()
        }
    }
    Component {
        id: noTracks
        ContentUnavailable {
            objectName: "noTracksLoaded"
            symbol: "music.note"
            title: "No Tracks Loaded"
            description: "Select a folder and Vireo will list the audio files it discovers."
            actionTitle: "Choose Folder"
            actionSymbol: "folder"
            onActionTriggered: root.view.requestLibraryFolder()
        }
    }
    Component {
        id: browser
        SplitView {
            id: split
            objectName: "mainSplitView"
            orientation: Qt.Horizontal
            handle: Rectangle { implicitWidth: 1; color: Theme.panelBorderColor }
            Sidebar {
                objectName: "sidebar"
                view: root.view
                // Narrows down to its minimum before the page would be pushed off the window.
                SplitView.minimumWidth: 190
                SplitView.preferredWidth: 230
                SplitView.maximumWidth: Math.max(190, Math.min(270, split.width - 1 - 520))
            }
            DetailArea {
                objectName: "detailArea"
                view: root.view
                SplitView.minimumWidth: 520
                SplitView.fillWidth: true
            }
        }
    }

    FocusRing { window: root.Window.window }
    FocusInView { window: root.Window.window; cover: dock }

    Component.onCompleted: root.view.handleMainWindowAppear()
}
