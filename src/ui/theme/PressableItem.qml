import QtQuick

// Every control drawn by hand (tile and round buttons, cards, song and album rows, artwork
// choices) is one of these: Tab reaches it and Space, Return or Enter press it, as a click does.
// Return and Enter reach it before a panel's own Return, which is for its confirming button.
// With `hasMenu`, the menu key (or Shift+F10) asks for its menu; without, that key goes on to
// what holds it. `menuRequested` carries the control when the keys asked, so that the menu opens
// at it (ThemedMenu.openAt), and null for a right click, which opens it at the pointer.
// Rows of one list (or cards of one shelf) share a `rowGroup`: Up and Down (Left and Right
// with `rowsAcross`) move between them, past the buttons inside a row.
Item {
    id: control
    property bool hasMenu: false
    property string rowGroup: ""
    property bool rowsAcross: false
    signal clicked()
    signal menuRequested(Item anchor)
    activeFocusOnTab: enabled && visible
    Accessible.role: Accessible.Button
    Keys.onShortcutOverride: (event) => event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
    Keys.onPressed: (event) => {
        const back = control.rowsAcross ? Qt.Key_Left : Qt.Key_Up
        const on = control.rowsAcross ? Qt.Key_Right : Qt.Key_Down
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            control.clicked()
        } else if (control.hasMenu && (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier)))) {
            control.menuRequested(control)
        } else if (control.rowGroup !== "" && (event.key === back || event.key === on)) {
            const forward = event.key === on
            let next = control.nextItemInFocusChain(forward)
            for (let i = 0; next && next !== control && next.rowGroup !== control.rowGroup && i < 12; ++i)
                next = next.nextItemInFocusChain(forward)
            if (next && next !== control && next.rowGroup === control.rowGroup)
                next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
        } else {
            return
        }
        event.accepted = true
    }
}
