import QtQuick

// A control drawn by hand that Tab reaches and Space, Return or Enter press, as a click does.
// Return and Enter reach it before the panel's own Return, which is for its confirming button.
Item {
    id: control
    signal clicked()
    activeFocusOnTab: enabled && visible
    Accessible.role: Accessible.Button
    Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            event.accepted = true
            control.clicked()
        }
    }
}
