import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vireo.Theme

// The labelled text field of the editors: caption (11 pt semibold) over a 30 pt field.
ColumnLayout {
    id: row
    property string title: ""
    property alias text: field.text
    property alias field: field
    // Says under the field why its value cannot be saved; empty: nothing shown.
    property string note: ""
    signal edited(string text)
    signal submitted()
    spacing: 4
    Layout.fillWidth: true
    Text { text: row.title; font.pixelSize: 11; font.weight: Font.DemiBold; color: Theme.secondaryText }
    TextField {
        id: field
        objectName: "field:" + row.title
        Layout.fillWidth: true
        implicitHeight: 30
        leftPadding: 8
        rightPadding: 8
        placeholderText: row.title
        placeholderTextColor: Theme.secondaryText
        color: Theme.primaryText
        font.pixelSize: 13
        background: Rectangle {
            radius: 8; color: Theme.valueBoxFill
            border.width: 1; border.color: field.activeFocus ? Theme.controlAccent : Theme.controlOutline
        }
        onTextEdited: row.edited(text)
        onAccepted: row.submitted()
        // A long value shows its start (setting the text puts the cursor at its end), also
        // after the user leaves the field.
        onTextChanged: if (!activeFocus) cursorPosition = 0
        onActiveFocusChanged: if (!activeFocus) cursorPosition = 0
        Component.onCompleted: cursorPosition = 0
    }
    Text {
        objectName: "fieldNote:" + row.title
        visible: row.note.length > 0
        text: row.note
        font.pixelSize: 11
        color: Theme.secondaryText
    }
}
