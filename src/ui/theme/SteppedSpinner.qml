import QtQuick

// A spinner of eight dots that moves in steps, eight times a second. A smooth spinner asks for a
// frame at every refresh; where frames are drawn in software that costs the scan processor time,
// and every change the window makes then waits for the frame before it.
Item {
    id: root
    property color color: "#808080"
    property bool running: true
    property int step: 0
    readonly property real side: Math.min(width, height)
    readonly property real dot: Math.max(2, Math.round(side / 5))
    implicitWidth: 28
    implicitHeight: 28

    Timer {
        interval: 125
        repeat: true
        running: root.running && root.visible
        onTriggered: root.step = (root.step + 1) % 8
    }
    Repeater {
        model: 8
        Rectangle {
            required property int index
            readonly property real angle: index * Math.PI / 4
            readonly property real reach: (root.side - root.dot) / 2
            width: root.dot
            height: root.dot
            radius: root.dot / 2
            color: root.color
            x: Math.round(root.width / 2 - root.dot / 2 + reach * Math.sin(angle))
            y: Math.round(root.height / 2 - root.dot / 2 - reach * Math.cos(angle))
            // The newest dot is full, the ones behind it fade.
            opacity: 1 - 0.11 * (((root.step - index) % 8 + 8) % 8)
        }
    }
}
