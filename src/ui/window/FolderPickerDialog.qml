import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vireo.Theme

// The in-window file dialog, used when the desktop offers no chooser of its own: a path bar
// (typed paths such as "~/Music" are followed on Return), the folders inside (and, when the
// chooser asks for a file, the files its name filters let through), Cancel and the confirm
// button. For a folder, the one confirmed is the one shown in the path bar unless the user picked
// one of the folders inside; for a file, a picked file (a double click on one confirms it).
// Nothing is picked when a folder is entered. `names` starts the object names of its parts.
Popup {
    id: root
    objectName: "libraryFolderDialog"
    required property var chooser
    property string names: "folder"
    property string folder: ""
    property int picked: -1
    readonly property bool choosesFiles: chooser ? chooser.choosesFiles : false
    // Listed by the chooser from the path itself: Qt's folder model mislists names holding '#', '?' or '%'.
    property var entries: []
    readonly property string pickedPath: picked >= 0 && picked < entries.length ? entries[picked].filePath : ""
    readonly property bool pickedIsFolder: picked >= 0 && picked < entries.length && entries[picked].fileIsDir

    anchors.centerIn: Overlay.overlay
    width: Math.min(560, Overlay.overlay ? Overlay.overlay.width - 48 : 560)
    height: Math.min(440, Overlay.overlay ? Overlay.overlay.height - 48 : 440)
    modal: true
    // It takes the keys while open (typing, Tab and Escape are its own, not the window's
    // behind it), starting on the list; Escape closes it before anything under it.
    focus: true
    closePolicy: Popup.CloseOnEscape
    padding: 18
    onAboutToShow: openFolder(chooser.startFolder)
    onOpened: list.forceActiveFocus(Qt.PopupFocusReason)
    // Escape ends the request as cancelled.
    onClosed: if (chooser && chooser.isOpen) chooser.finish("")
    Connections {
        target: root.chooser
        function onIsOpenChanged() {
            if (root.chooser.isOpen)
                root.open()
            else
                root.close()
        }
        // Asked for again while open: the keys come back to it.
        function onBroughtForward() {
            if (root.opened && !root.activeFocus)
                list.forceActiveFocus(Qt.PopupFocusReason)
        }
    }

    function openFolder(path) {
        const resolved = chooser.resolveFolder(path)
        if (resolved.length === 0)
            return false
        folder = resolved
        picked = -1
        entries = chooser.entries(resolved)
        pathField.text = resolved
        return true
    }
    function goUp() {
        const cut = folder.lastIndexOf("/")
        openFolder(cut > 0 ? folder.substring(0, cut) : "/")
    }
    function confirm() {
        if (!choosesFiles)
            chooser.finish(pickedPath.length > 0 ? pickedPath : folder)
        else if (pickedIsFolder)
            openFolder(pickedPath)
        else if (pickedPath.length > 0)
            chooser.finish(pickedPath)
    }

    background: Rectangle {
        radius: 14
        color: Theme.pick(Theme.rgb(0.14, 0.15, 0.18), "white")
        border.width: 1
        border.color: Theme.panelBorderColor
    }

    contentItem: ColumnLayout {
        spacing: 12
        Text {
            Layout.fillWidth: true
            text: root.chooser ? root.chooser.message : ""
            font.pixelSize: 15; font.weight: Font.DemiBold
            color: Theme.primaryText
            elide: Text.ElideRight
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            IconTileButton {
                objectName: root.names + "PickerUp"
                symbol: "chevron.left"; accessibleName: "Enclosing folder"
                enabled: root.folder !== "/"
                onClicked: root.goUp()
            }
            TextField {
                id: pathField
                objectName: root.names + "PathField"
                Layout.fillWidth: true
                font.pixelSize: 13
                color: Theme.primaryText
                selectionColor: Theme.brand
                selectedTextColor: "white"
                placeholderText: "Type a folder, e.g. ~/Music"
                placeholderTextColor: Theme.secondaryText
                onAccepted: if (!root.openFolder(text)) text = root.folder
                background: Rectangle {
                    implicitHeight: 30
                    radius: 7
                    color: Theme.valueBoxFill
                    border.width: 1
                    border.color: pathField.activeFocus ? Theme.controlAccent : Theme.controlOutline
                }
            }
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            radius: 10
            color: Theme.valueBoxFill
            border.width: 1
            border.color: Theme.panelBorderColor
            ListView {
                id: list
                objectName: root.names + "PickerList"
                anchors.fill: parent
                anchors.margins: 4
                clip: true
                model: root.entries
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                // The keys of a list: arrows pick, Return (or Space) opens the folder picked or
                // confirms the file picked, Backspace goes to the enclosing folder.
                activeFocusOnTab: true
                readonly property Item focusRingItem: parent
                function pick(index) {
                    if (count === 0)
                        return
                    root.picked = Math.max(0, Math.min(count - 1, index))
                    positionViewAtIndex(root.picked, ListView.Contain)
                }
                Keys.onUpPressed: pick(root.picked < 0 ? 0 : root.picked - 1)
                Keys.onDownPressed: pick(root.picked + 1)
                Keys.onPressed: (event) => {
                    if (event.key === Qt.Key_Home) pick(0)
                    else if (event.key === Qt.Key_End) pick(count - 1)
                    else if (event.key === Qt.Key_Backspace) root.goUp()
                    else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
                        if (root.pickedIsFolder) root.openFolder(root.pickedPath)
                        else if (root.pickedPath.length > 0) root.chooser.finish(root.pickedPath)
                    } else return
                    event.accepted = true
                }
                delegate: Rectangle {
                    id: row
                    required property int index
                    required property var modelData
                    readonly property string fileName: modelData.fileName
                    readonly property string filePath: modelData.filePath
                    readonly property bool fileIsDir: modelData.fileIsDir
                    readonly property bool selected: root.picked === index
                    objectName: root.names + "Row_" + fileName
                    width: ListView.view.width
                    height: 30
                    radius: 6
                    color: selected ? Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, Theme.dark ? 0.28 : 0.18)
                                    : (rowHover.hovered ? Theme.secondaryFill : "transparent")
                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 10; anchors.rightMargin: 10
                        spacing: 8
                        SymbolIcon {
                            Layout.preferredWidth: 15; Layout.preferredHeight: 15
                            name: row.fileIsDir ? "folder" : "photo"
                            color: row.selected ? Theme.brand : Theme.secondaryText
                        }
                        NameLabel {
                            text: row.fileName
                            font.pixelSize: 13
                            color: Theme.primaryText
                        }
                        Item { Layout.fillWidth: true }
                    }
                    HoverHandler { id: rowHover }
                    TapHandler {
                        onTapped: root.picked = row.index
                        onDoubleTapped: {
                            if (row.fileIsDir)
                                root.openFolder(row.filePath)
                            else
                                root.chooser.finish(row.filePath)
                        }
                    }
                }
                Text {
                    anchors.centerIn: parent
                    visible: list.count === 0
                    text: root.choosesFiles ? "No pictures or folders inside" : "No folders inside"
                    font.pixelSize: 12
                    color: Theme.secondaryText
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Text {
                objectName: root.names + "PickerTarget"
                Layout.fillWidth: true
                text: root.pickedPath.length > 0 ? root.pickedPath : root.folder
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: Theme.secondaryText
                elide: Text.ElideMiddle
            }
            Button {
                id: cancelButton
                objectName: root.names + "PickerCancel"
                text: "Cancel"
                onClicked: root.chooser.finish("")
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                contentItem: Text { text: cancelButton.text; font.pixelSize: 13; color: Theme.primaryText
                    horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
                background: Rectangle {
                    implicitWidth: 86; implicitHeight: 30; radius: 7
                    color: cancelButton.down ? Qt.darker(Theme.valueBoxFill, 1.1) : Theme.valueBoxFill
                    border.width: 1; border.color: Theme.controlOutline
                }
            }
            Button {
                id: acceptButton
                objectName: root.names + "PickerAccept"
                text: root.chooser && root.chooser.prompt.length > 0 ? root.chooser.prompt : "Choose"
                enabled: root.choosesFiles ? root.pickedPath.length > 0 : root.folder.length > 0
                onClicked: root.confirm()
                Keys.onReturnPressed: if (enabled) clicked()
                Keys.onEnterPressed: if (enabled) clicked()
                contentItem: Text { text: acceptButton.text; font.pixelSize: 13; font.weight: Font.DemiBold; color: "white"
                    horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
                // Faded while nothing is picked, so it reads as not yet available.
                opacity: enabled ? 1 : 0.5
                background: Rectangle {
                    implicitWidth: 110; implicitHeight: 30; radius: 7
                    color: acceptButton.down ? Qt.darker(Theme.accentFill, 1.15) : Theme.accentFill
                }
            }
        }
    }
}
