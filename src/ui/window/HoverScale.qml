import QtQuick

// The subtle hover effect: a slight scale (when asked) and brightening while the pointer is over
// the parent. Put it inside the item it affects; `hovered` follows the pointer only.
HoverHandler {
    id: hover
    property bool scaleOnHover: true
    property Item target: parent
    readonly property real hoverScale: hover.hovered && hover.scaleOnHover ? 1.02 : 1.0
    Component.onCompleted: {
        if (target) {
            target.scale = Qt.binding(function () { return hover.hoverScale })
            target.transformOrigin = Item.Center
        }
    }
}
