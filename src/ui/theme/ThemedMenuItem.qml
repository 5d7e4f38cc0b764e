import QtQuick
import QtQuick.Controls
import Vireo.Theme

// A menu row in the window's colours at the usual height: the text in the primary colour (the
// secondary one when disabled), a check mark when checked, the shortcut at the trailing edge,
// the submenu arrow, and a tinted row under the pointer.
MenuItem {
    id: row
    // Shown at the trailing edge; an action's own shortcut when it has one.
    property string shortcutText: row.action && row.action.shortcut ? keys.nativeText : ""
    implicitHeight: 28
    topPadding: 4; bottomPadding: 4; leftPadding: 10; rightPadding: 10
    spacing: 8
    font.pixelSize: 13
    Shortcut { id: keys; enabled: false; sequence: row.action ? row.action.shortcut : "" }

    indicator: SymbolIcon {
        objectName: "menuCheckMark"
        x: row.leftPadding
        y: (row.height - height) / 2
        width: 12; height: 12
        visible: row.checked
        name: "checkmark"
        color: row.enabled ? Theme.primaryText : Theme.secondaryText
    }
    arrow: SymbolIcon {
        x: row.width - width - row.rightPadding
        y: (row.height - height) / 2
        width: 10; height: 10
        visible: row.subMenu !== null
        name: "chevron.right"
        color: Theme.secondaryText
    }
    contentItem: Item {
        readonly property real indent: row.checkable ? 12 + row.spacing : 0
        readonly property real trailing: row.subMenu ? 10 + row.spacing : 0
        implicitWidth: indent + label.implicitWidth + (keyLabel.text.length > 0 ? 32 + keyLabel.implicitWidth : 0) + trailing
        implicitHeight: label.implicitHeight
        // Read by tests and tools: the colour the label is drawn in.
        readonly property color color: label.color
        Text {
            id: label
            x: parent.indent
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - parent.indent - parent.trailing - (keyLabel.text.length > 0 ? keyLabel.implicitWidth + 16 : 0)
            text: row.text
            font: row.font
            elide: Text.ElideRight
            color: row.enabled ? Theme.primaryText : Theme.secondaryText
        }
        Text {
            id: keyLabel
            objectName: "menuShortcut"
            anchors.right: parent.right
            anchors.rightMargin: parent.trailing
            anchors.verticalCenter: parent.verticalCenter
            text: row.shortcutText
            font.pixelSize: 12
            color: Theme.secondaryText
        }
    }
    background: Rectangle {
        x: 4; width: row.width - 8
        radius: 5
        color: row.enabled && (row.highlighted || row.down) ? Theme.highlightFill : "transparent"
    }
}
