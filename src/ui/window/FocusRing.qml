import QtQuick
import Vireo.Theme

// Shows where the keyboard focus is: an outline around the control that Tab (or Backtab) moved
// the focus to. The outline is made inside that control, so it moves, scrolls and clips with it
// and goes away with it. A control may name another item to draw it around
// (`property Item focusRingItem`), such as the box around the search field.
Item {
    id: root
    required property var window
    property Item ring: null
    readonly property Item focused: window ? window.activeFocusItem : null

    function keyboardFocus(item) {
        if (!item)
            return false
        if (item.visualFocus !== undefined)
            return item.visualFocus
        if (item.focusReason !== undefined)
            return item.focusReason === Qt.TabFocusReason || item.focusReason === Qt.BacktabFocusReason
        // A plain item (a tile button, a song row) takes the focus only from the keyboard; a
        // list draws its own cursor.
        return item.activeFocusOnTab && (!(item instanceof ListView) || item.focusRingItem !== undefined)
    }

    function follow() {
        if (root.ring) {
            root.ring.parent = null // gone from the picture now, not when the deletion runs
            root.ring.destroy()
        }
        root.ring = null
        const item = root.focused
        if (!keyboardFocus(item))
            return
        const target = item.focusRingItem ? item.focusRingItem : item
        root.ring = outline.createObject(target)
    }

    onFocusedChanged: follow()
    Connections {
        target: root.focused
        ignoreUnknownSignals: true
        function onVisualFocusChanged() { root.follow() }
        function onFocusReasonChanged() { root.follow() }
    }

    Component {
        id: outline
        Rectangle {
            objectName: "focusRing"
            anchors.fill: parent
            anchors.margins: -3
            z: 1000
            radius: (parent && parent.radius !== undefined ? parent.radius : 6) + 3
            color: "transparent"
            border.width: 2
            border.color: Theme.controlAccent
        }
    }
}
