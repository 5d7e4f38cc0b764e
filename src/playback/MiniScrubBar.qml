import QtQuick

// A thin progress bar that seeks on press and drag (fraction 0..1 through onSeek). Its fill
// follows `value`, never the pointer.
Item {
    id: root
    property real value: 0
    property color fillColor: "teal"
    property color trackColor: "gray"
    signal seek(real fraction)
    implicitHeight: 8
    height: 8

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: root.trackColor
    }
    Rectangle {
        height: parent.height
        radius: height / 2
        width: Math.max(2, Math.min(1, Math.max(0, root.value)) * root.width)
        color: root.fillColor
    }
    MouseArea {
        anchors.fill: parent
        onPressed: (mouse) => root.seek(miniPlayer.scrubFraction(mouse.x, root.width))
        onPositionChanged: (mouse) => { if (pressed) root.seek(miniPlayer.scrubFraction(mouse.x, root.width)) }
    }
}
