import QtQuick
import QtQuick.Layouts
import Vireo.Theme

// One song of an album card: number, title, the playing mark, and the length.
Item {
    id: root
    property string numberLabel: ""
    property string title: ""
    property string duration: ""
    property bool isCurrent: false
    property bool showDivider: true
    signal clicked()
    signal menuRequested()
    implicitHeight: 33
    // Reached by Tab; Return or Space plays it, the menu key opens its menu, Up and Down move to
    // the song above or below.
    readonly property bool isTrackRow: true
    activeFocusOnTab: true
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
            root.clicked()
        else if (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier)))
            root.menuRequested()
        else if (event.key === Qt.Key_Up || event.key === Qt.Key_Down) {
            const forward = event.key === Qt.Key_Down
            let next = root.nextItemInFocusChain(forward)
            // Past the album's buttons to the next album's songs.
            for (let i = 0; next && next !== root && !next.isTrackRow && i < 8; ++i)
                next = next.nextItemInFocusChain(forward)
            if (next && next.isTrackRow)
                next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
        } else
            return
        event.accepted = true
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.pick(Qt.rgba(1, 1, 1, 0.035), Qt.rgba(0.95, 0.96, 0.98, 0.5))
        opacity: hover.hovered ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }
    }
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 4; anchors.rightMargin: 4
        spacing: 8
        Text {
            Layout.preferredWidth: 28
            horizontalAlignment: Text.AlignRight
            text: root.numberLabel
            font.pixelSize: 11; font.family: "DejaVu Sans Mono"
            color: Theme.secondaryText
        }
        // Every title starts in its column after the number, whatever its script.
        NameLabel {
            text: root.title
            font.pixelSize: 15
            color: Theme.primaryText
        }
        Item { Layout.fillWidth: true }
        SymbolIcon {
            visible: root.isCurrent
            width: 12; height: 12
            name: "speaker.wave.2.fill"
            color: Theme.rgb(0.03, 0.74, 0.66)
        }
        Text {
            text: root.duration
            font.pixelSize: 12
            color: Theme.secondaryText
        }
    }
    Rectangle {
        visible: root.showDivider
        anchors.bottom: parent.bottom
        width: parent.width; height: 1
        color: Qt.rgba(Theme.panelBorderColor.r, Theme.panelBorderColor.g, Theme.panelBorderColor.b, 0.5)
    }
    HoverHandler { id: hover }
    TapHandler { acceptedButtons: Qt.LeftButton; onTapped: root.clicked() }
    // Takes the right click for itself, so the album card around the row does not open its menu too.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.RightButton
        onClicked: root.menuRequested()
    }
}
