import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vireo.Theme

// Loading and scanning: the stage message, a bar with "current of total" or a spinner, and
// "Cancel Scan" when a cancel action is given.
Item {
    id: root
    property string message: ""
    property real current: 0
    property real total: 0
    // What the bar and caption show: `current` at most eight times a second.
    property alias shownCurrent: sampledCurrent.shown
    SampledValue { id: sampledCurrent; value: root.current }
    // The share done, as the bar draws it and the caption counts it. The bar is given this share
    // alone: a control keeps its value cut to its range, so a count that arrived before its
    // total (8 while the total was still 0) stayed cut to 1 once the total came.
    readonly property real shownFraction: root.total >= 1 ? Math.max(0, Math.min(1, root.shownCurrent / root.total)) : 0
    property bool cancellable: false
    signal cancelRequested()

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        spacing: 14
        Text {
            objectName: "scanMessage"
            Layout.fillWidth: true
            text: root.message
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 15; font.weight: Font.DemiBold
            color: Theme.primaryText
            wrapMode: Text.WordWrap
        }
        ProgressBar {
            id: bar
            objectName: "scanProgressBar"
            visible: root.total >= 1
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 320
            from: 0; to: 1; value: root.shownFraction
            background: Rectangle { implicitHeight: 6; radius: 3; color: Theme.valueBoxFill }
            contentItem: Item {
                implicitHeight: 6
                Rectangle {
                    width: bar.visualPosition * parent.width
                    height: parent.height
                    radius: 3
                    color: Theme.brand
                }
            }
        }
        Text {
            objectName: "scanCaption"
            visible: root.total >= 1
            Layout.alignment: Qt.AlignHCenter
            text: Math.round(root.shownFraction * root.total) + " of " + Math.round(root.total)
            font.pixelSize: 11
            color: Theme.secondaryText
        }
        BusyIndicator {
            objectName: "scanSpinner"
            visible: root.total < 1
            running: visible
            Layout.alignment: Qt.AlignHCenter
            // A deeper teal on the light background, where the brand colour is faint.
            palette.dark: Theme.dark ? Theme.brand : Theme.rgb(0.02, 0.52, 0.47)
            contentItem: SteppedSpinner {
                implicitWidth: 48; implicitHeight: 48
                running: parent ? parent.running : false
                opacity: running ? 1 : 0
                color: parent ? parent.palette.dark : "gray"
            }
        }
        Button {
            id: cancel
            objectName: "cancelScanButton"
            visible: root.cancellable
            Layout.alignment: Qt.AlignHCenter
            text: "Cancel Scan"
            Accessible.name: text
            onClicked: root.cancelRequested()
            contentItem: RowLayout {
                spacing: 5
                SymbolIcon { width: 12; height: 12; name: "xmark.circle"; color: Theme.primaryText }
                Text { text: cancel.text; color: Theme.primaryText; font.pixelSize: 12 }
            }
            background: Rectangle {
                implicitHeight: 24
                radius: 6
                color: Theme.valueBoxFill
                border.width: 1
                border.color: Theme.panelBorderColor
            }
            HoverScale {}
        }
    }
}
