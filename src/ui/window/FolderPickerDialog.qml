import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt.labs.folderlistmodel
import Vireo.Theme

// The in-window folder dialog, used when the desktop offers no folder chooser of its own: a path
// bar (typed paths such as "~/Music" are followed on Return), the folders inside, Cancel and
// the confirm button. The folder confirmed is the one shown in the path bar, unless the user
// picked one of the folders inside; nothing is picked when a folder is entered.
Popup {
    id: root
    objectName: "libraryFolderDialog"
    required property var chooser
    property string folder: ""
    property int picked: -1
    readonly property string pickedPath: picked >= 0 && picked < folders.count ? folders.get(picked, "filePath") : ""

    anchors.centerIn: Overlay.overlay
    width: Math.min(560, parent ? parent.width - 48 : 560)
    height: Math.min(440, parent ? parent.height - 48 : 440)
    modal: true
    closePolicy: Popup.CloseOnEscape
    padding: 18
    onAboutToShow: openFolder(chooser.startFolder)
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
    }

    function openFolder(path) {
        const resolved = chooser.resolveFolder(path)
        if (resolved.length === 0)
            return false
        folder = resolved
        picked = -1
        pathField.text = resolved
        return true
    }
    function goUp() {
        const cut = folder.lastIndexOf("/")
        openFolder(cut > 0 ? folder.substring(0, cut) : "/")
    }
    function confirm() {
        chooser.finish(pickedPath.length > 0 ? pickedPath : folder)
    }

    FolderListModel {
        id: folders
        folder: root.folder.length > 0 ? "file://" + root.folder : ""
        showFiles: false
        showHidden: false
        showDotAndDotDot: false
        sortCaseSensitive: false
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
                objectName: "folderPickerUp"
                symbol: "chevron.left"; accessibleName: "Enclosing folder"
                enabled: root.folder !== "/"
                onClicked: root.goUp()
            }
            TextField {
                id: pathField
                objectName: "folderPathField"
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
                    border.color: pathField.activeFocus ? Theme.brand : Theme.panelBorderColor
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
                objectName: "folderPickerList"
                anchors.fill: parent
                anchors.margins: 4
                clip: true
                model: folders
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                delegate: Rectangle {
                    id: row
                    required property int index
                    required property string fileName
                    required property string filePath
                    readonly property bool selected: root.picked === index
                    objectName: "folderRow_" + fileName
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
                            name: "folder"
                            color: row.selected ? Theme.brand : Theme.secondaryText
                        }
                        Text {
                            Layout.fillWidth: true
                            text: row.fileName
                            textFormat: Text.PlainText
                            font.pixelSize: 13
                            color: Theme.primaryText
                            elide: Text.ElideRight
                        }
                    }
                    HoverHandler { id: rowHover }
                    TapHandler {
                        onTapped: root.picked = row.index
                        onDoubleTapped: root.openFolder(row.filePath)
                    }
                }
                Text {
                    anchors.centerIn: parent
                    visible: list.count === 0
                    text: "No folders inside"
                    font.pixelSize: 12
                    color: Theme.secondaryText
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Text {
                objectName: "folderPickerTarget"
                Layout.fillWidth: true
                text: root.pickedPath.length > 0 ? root.pickedPath : root.folder
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: Theme.secondaryText
                elide: Text.ElideMiddle
            }
            Button {
                id: cancelButton
                objectName: "folderPickerCancel"
                text: "Cancel"
                onClicked: root.chooser.finish("")
                contentItem: Text { text: cancelButton.text; font.pixelSize: 13; color: Theme.primaryText
                    horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
                background: Rectangle {
                    implicitWidth: 86; implicitHeight: 30; radius: 7
                    color: Theme.valueBoxFill
                    border.width: 1; border.color: Theme.panelBorderColor
                    opacity: cancelButton.down ? 0.8 : 1
                }
            }
            Button {
                id: acceptButton
                objectName: "folderPickerAccept"
                text: root.chooser && root.chooser.prompt.length > 0 ? root.chooser.prompt : "Choose"
                enabled: root.folder.length > 0
                onClicked: root.confirm()
                contentItem: Text { text: acceptButton.text; font.pixelSize: 13; font.weight: Font.DemiBold; color: "white"
                    horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
                background: Rectangle {
                    implicitWidth: 110; implicitHeight: 30; radius: 7
                    color: Theme.brand
                    opacity: acceptButton.down ? 0.8 : 1
                }
            }
        }
    }
}
