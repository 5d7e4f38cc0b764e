import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vireo.Theme

// Work over the library shown below it (a first scan's reads, the web look-ups after a scan),
// while the library stays usable: the stage message, "current of total" with a small bar (or a
// spinner), and "Cancel Scan".
Rectangle {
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
    signal cancelRequested()

    implicitHeight: 40
    color: Theme.topBarBackground

    Rectangle {
        anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom
        height: 1
        color: Theme.panelBorderColor
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16; anchors.rightMargin: 12
        spacing: 10
        BusyIndicator {
            objectName: "lookupSpinner"
            visible: root.total < 1
            running: visible
            // The style's own padding would leave a few pixels of spinner at this size.
            padding: 0
            Layout.preferredWidth: 22; Layout.preferredHeight: 22
            palette.dark: Theme.dark ? Theme.brand : Theme.rgb(0.02, 0.52, 0.47)
            contentItem: SteppedSpinner {
                implicitWidth: 22; implicitHeight: 22
                running: parent ? parent.running : false
                opacity: running ? 1 : 0
                color: parent ? parent.palette.dark : "gray"
            }
        }
        Text {
            objectName: "lookupMessage"
            Layout.fillWidth: true
            text: root.message
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: 13; font.weight: Font.DemiBold
            color: Theme.primaryText
        }
        ProgressBar {
            id: bar
            objectName: "lookupProgressBar"
            visible: root.total >= 1
            Layout.preferredWidth: 160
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
            objectName: "lookupCaption"
            visible: root.total >= 1
            text: Math.round(root.shownFraction * root.total) + " of " + Math.round(root.total)
            font.pixelSize: 11
            color: Theme.secondaryText
        }
        Button {
            id: cancel
            objectName: "cancelLookupsButton"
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
