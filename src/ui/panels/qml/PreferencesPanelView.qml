import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vireo.Theme

// The preferences panel: library, connect (pairing), appearance and mini player. Every
// control acts at once; there is no Save.
Item {
    id: panel
    required property var prefs
    required property var pairing
    property var closePanel: function() {}
    objectName: "preferencesPanel"

    component SectionTitle: Text { font.pixelSize: 11; font.weight: Font.DemiBold; color: Theme.secondaryText }
    component CaptionText: Text { font.pixelSize: 11; color: Theme.secondaryText; wrapMode: Text.Wrap; Layout.fillWidth: true }
    component Divider: Rectangle { Layout.fillWidth: true; height: 1; color: Theme.panelBorderColor }

    PanelCard { anchors.fill: parent }
    // The header stays put while the rest scrolls: the close button is always in view, where
    // the top bar's Preferences button was, so a second press there closes the panel.
    PanelHeader {
        id: header
        objectName: "preferencesHeader"
        x: 14; y: 14
        width: panel.width - 28
        title: "Preferences"
        onCloseClicked: panel.closePanel()
    }
    Rectangle {
        objectName: "preferencesHeaderRule"
        anchors.left: parent.left; anchors.right: parent.right; anchors.top: scroller.top
        height: 1
        color: Theme.panelBorderColor
        visible: scroller.contentY > 1
        z: 1
    }
    Flickable {
        id: scroller
        objectName: "preferencesScroller"
        anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom
        anchors.top: header.bottom
        anchors.topMargin: 7
        contentHeight: content.implicitHeight + 21
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
        Behavior on contentY { id: scrollAnimation; enabled: false; NumberAnimation { duration: 200; easing.type: Easing.OutCubic } }

        ColumnLayout {
            id: content
            x: 14; y: 7
            width: scroller.width - 28
            spacing: 14

            ColumnLayout {
                spacing: 10
                Layout.fillWidth: true
                SectionTitle { text: "Library" }
                PanelButton {
                    objectName: "library.chooseFolder"
                    text: panel.prefs.chooseFolderTitle; symbol: "folder"; prominent: true
                    enabled: panel.prefs.libraryButtonsEnabled
                    Layout.fillWidth: true
                    onClicked: panel.prefs.chooseFolder()
                }
                TextEdit {
                    text: panel.prefs.folderText; readOnly: true; selectByMouse: true
                    font.pixelSize: 11; color: Theme.secondaryText
                    wrapMode: TextEdit.WrapAnywhere; Layout.fillWidth: true
                }
                ColumnLayout {
                    spacing: 4
                    Layout.fillWidth: true
                    SectionTitle { text: "Library Name" }
                    TextField {
                        id: nameField
                        objectName: "libraryNameField"
                        Layout.fillWidth: true
                        placeholderText: "My Library"
                        placeholderTextColor: Theme.secondaryText
                        color: Theme.primaryText
                        font.pixelSize: 13
                        text: panel.prefs.libraryName
                        // Committed on Return and when editing ends, never per keystroke.
                        onEditingFinished: panel.prefs.commitLibraryName(text)
                        onTextChanged: if (!activeFocus) cursorPosition = 0
                        onActiveFocusChanged: if (!activeFocus) cursorPosition = 0
                        background: Rectangle { radius: 6; color: Theme.valueBoxFill; border.width: 1; border.color: Theme.controlOutline }
                    }
                    CaptionText { text: "Shown to listeners on iOS and Vireo Cloud." }
                }
                ColumnLayout {
                    spacing: 4
                    Layout.fillWidth: true
                    PanelButton {
                        objectName: "library.rescan"
                        text: panel.prefs.rescanTitle; symbol: "arrow.clockwise"
                        enabled: panel.prefs.libraryButtonsEnabled
                        Layout.fillWidth: true
                        onClicked: panel.prefs.rescan()
                    }
                    CaptionText { text: "Vireo checks the folder for new or removed music, then only enriches newly added files." }
                }
                ColumnLayout {
                    spacing: 4
                    Layout.fillWidth: true
                    PanelButton {
                        text: "Restore Metadata Backup"; symbol: "clock.arrow.trianglehead.counterclockwise.rotate.90"
                        enabled: panel.prefs.libraryButtonsEnabled
                        Layout.fillWidth: true
                        onClicked: panel.prefs.restoreBackup()
                    }
                    CaptionText { text: "Restores the latest saved metadata backup, including manual artist, album, song, and artwork edits." }
                }
            }
            Divider {}
            ColumnLayout {
                id: connectSection
                objectName: "settings_qr_code"
                spacing: 8
                Layout.fillWidth: true
                SectionTitle { text: "Connect" }
                PreferenceSwitchRow {
                    label: "Enable Cloud Streaming"
                    checked: panel.prefs.cloudStreamingEnabled
                    onToggled: (on) => panel.prefs.cloudStreamingEnabled = on
                }
                Loader {
                    Layout.fillWidth: true
                    active: panel.prefs.cloudStreamingEnabled
                    visible: active
                    sourceComponent: PairingSection { pairing: panel.pairing }
                }
                CaptionText {
                    visible: !panel.prefs.cloudStreamingEnabled
                    text: "Enable Cloud Streaming to show web player and pairing details."
                }
                CaptionText {
                    objectName: "localServerAddress"
                    visible: panel.pairing.localAddress !== ""
                    text: "Phones on this network reach Vireo at " + panel.pairing.localAddress
                          + (panel.pairing.localAddressNote !== "" ? "\n" + panel.pairing.localAddressNote : "")
                }
            }
            Divider {}
            ColumnLayout {
                spacing: 10
                Layout.fillWidth: true
                SectionTitle { text: "Appearance" }
                PreferenceSwitchRow {
                    label: "Dark Mode"
                    checked: panel.prefs.prefersDarkMode
                    onToggled: (on) => panel.prefs.prefersDarkMode = on
                }
            }
            Divider {}
            ColumnLayout {
                spacing: 10
                Layout.fillWidth: true
                SectionTitle { text: "Mini Player" }
                ColumnLayout {
                    spacing: 4
                    Layout.fillWidth: true
                    PreferenceSwitchRow {
                        label: "Enable mini player"
                        checked: panel.prefs.enableMiniPlayer
                        onToggled: (on) => panel.prefs.enableMiniPlayer = on
                    }
                    CaptionText { text: "Shows a compact player when the main Vireo window is closed." }
                }
                ColumnLayout {
                    visible: panel.prefs.enableMiniPlayer
                    spacing: 4
                    Layout.fillWidth: true
                    SectionTitle { text: "Position" }
                    ComboBox {
                        id: positionPicker
                        objectName: "miniPlayerPosition"
                        Accessible.name: "Mini Player Position"
                        Layout.fillWidth: true
                        implicitHeight: 30
                        model: panel.prefs.positionOptions
                        textRole: "label"
                        valueRole: "value"
                        currentIndex: panel.prefs.miniPlayerPositionIndex
                        onActivated: panel.prefs.miniPlayerPosition = currentValue
                        // Drawn in the panel's colours: the style's own highlight is white on
                        // white in the light appearance.
                        background: Rectangle {
                            radius: 8
                            color: Theme.valueBoxFill
                            border.width: 1
                            border.color: positionPicker.visualFocus ? Theme.controlAccent : Theme.controlOutline
                        }
                        contentItem: Text {
                            leftPadding: 10
                            text: positionPicker.displayText
                            font.pixelSize: 13
                            color: Theme.primaryText
                            verticalAlignment: Text.AlignVCenter
                            elide: Text.ElideRight
                        }
                        indicator: SymbolIcon {
                            x: positionPicker.width - width - 10
                            y: (positionPicker.height - height) / 2
                            width: 10; height: 10
                            name: "chevron.right"
                            rotation: 90
                            color: Theme.secondaryText
                        }
                        delegate: ItemDelegate {
                            id: option
                            required property var modelData
                            required property int index
                            objectName: "positionOption_" + modelData.value
                            width: ListView.view ? ListView.view.width : implicitWidth
                            implicitHeight: 28
                            highlighted: positionPicker.highlightedIndex === index
                            hoverEnabled: true
                            contentItem: Text {
                                leftPadding: 4
                                text: option.modelData.label
                                font.pixelSize: 13
                                font.weight: positionPicker.currentIndex === option.index ? Font.DemiBold : Font.Normal
                                color: Theme.primaryText
                                verticalAlignment: Text.AlignVCenter
                            }
                            background: Rectangle {
                                radius: 6
                                color: option.highlighted ? Theme.highlightFill : Theme.menuFill
                            }
                        }
                        popup: Popup {
                            objectName: "miniPlayerPositionPopup"
                            y: positionPicker.height + 2
                            width: positionPicker.width
                            implicitHeight: contentItem.implicitHeight + 8
                            padding: 4
                            contentItem: ListView {
                                clip: true
                                implicitHeight: contentHeight
                                model: positionPicker.popup.visible ? positionPicker.delegateModel : null
                                currentIndex: positionPicker.highlightedIndex
                            }
                            background: Rectangle {
                                radius: 8
                                color: Theme.menuFill
                                border.width: 1
                                border.color: Theme.controlOutline
                            }
                        }
                    }
                    CaptionText { text: "Choose where the mini player appears on your screen." }
                }
            }
        }
    }

    // The panel waits hidden between showings: each showing starts at the top, header and close
    // button in view (a pending target scrolls on from there).
    function showFromTop() {
        scroller.cancelFlick();
        scrollAnimation.enabled = false;
        scroller.contentY = 0;
    }

    // Scrolls the Connect section to the middle once, also when the panel opens with a target.
    function scrollToPendingTarget() {
        const target = panel.prefs.takePendingScrollTarget();
        if (target !== "settings_qr_code")
            return;
        const y = content.y + connectSection.y + connectSection.height / 2 - scroller.height / 2;
        scrollAnimation.enabled = true;
        scroller.contentY = Math.max(0, Math.min(y, scroller.contentHeight - scroller.height));
        scrollAnimation.enabled = false;
    }
    Connections {
        target: panel.prefs
        function onPendingScrollTargetChanged() { if (panel.prefs.pendingScrollTarget !== "") Qt.callLater(panel.scrollToPendingTarget) }
    }
    Component.onCompleted: Qt.callLater(panel.scrollToPendingTarget)
}
