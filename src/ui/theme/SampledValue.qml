import QtQuick

// `value` as shown on screen: at most eight times a second, so a count that changes with every
// file does not ask for a frame at every refresh. Its first change shows at once.
QtObject {
    id: root
    property real value: 0
    property real shown: 0
    onValueChanged: {
        if (!sampler.running) {
            shown = value;
            sampler.start();
        }
    }
    Component.onCompleted: shown = value

    readonly property Timer sampler: Timer {
        interval: 125
        onTriggered: {
            if (root.shown !== root.value) {
                root.shown = root.value;
                start();
            }
        }
    }
}
