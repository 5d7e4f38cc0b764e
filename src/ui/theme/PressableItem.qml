import QtQuick

// Every control drawn by hand (tile and round buttons, cards, rows, artwork choices) is one of
// these: Tab reaches it and Space, Return or Enter press it, as a click does. Return and Enter
// reach it before a panel's own Return, which is for its confirming button. With `hasMenu`, the
// menu key (or Shift+F10) asks for its menu; without, that key goes on to what holds it.
Item {
    id: control
    property bool hasMenu: false
    signal clicked()
    signal menuRequested()
    activeFocusOnTab: enabled && visible
    Accessible.role: Accessible.Button
    Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            event.accepted = true
            control.clicked()
        } else if (control.hasMenu && (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier)))) {
            event.accepted = true
            control.menuRequested()
        }
    }
}
