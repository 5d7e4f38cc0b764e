import QtQuick

// One line that scrolls while active and wider than its room (two copies 28 apart, looping
// from the start); otherwise centred and clipped on both sides, or, when `leading`, set at the
// start and cut short with an ellipsis (a sentence reads from its start).
Item {
    id: root
    property string text: ""
    property bool isActive: false
    property bool leading: false
    property font font
    property color color: "black"
    readonly property real textWidth: measure.implicitWidth
    readonly property bool scrolling: isActive && width + 6 < textWidth
    implicitHeight: 12
    height: 12
    clip: true

    Text {
        id: measure
        visible: !root.scrolling
        x: root.leading ? 0 : (root.width - width) / 2
        width: root.leading ? Math.min(implicitWidth, root.width) : implicitWidth
        elide: root.leading ? Text.ElideRight : Text.ElideNone
        anchors.verticalCenter: parent.verticalCenter
        text: root.text
        font: root.font
        color: root.color
    }
    Row {
        id: marquee
        visible: root.scrolling
        spacing: 28
        anchors.verticalCenter: parent.verticalCenter
        Text { text: root.text; font: root.font; color: root.color }
        Text { text: root.text; font: root.font; color: root.color }
        NumberAnimation on x {
            running: root.scrolling
            from: 0
            to: -(28 + Math.max(0, root.textWidth - root.width))
            duration: Math.max(6, (root.textWidth - root.width) * 0.055) * 1000
            loops: Animation.Infinite
        }
    }
}
