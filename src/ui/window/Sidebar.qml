import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vireo.Theme

// Discover, Tags and Playlists, then every artist in letter sections.
Rectangle {
    id: root
    required property var view
    readonly property color selectedRow: Theme.pick(Theme.rgb(0.18, 0.31, 0.30), Theme.rgb(0.86, 0.96, 0.95))
    readonly property color selectedText: Theme.pick(Theme.rgb(0.55, 0.91, 0.82), Theme.rgb(0.03, 0.74, 0.66))
    readonly property color muted: Theme.secondaryText
    color: Theme.pick(Theme.rgb(0.14, 0.15, 0.18), "white")

    ListView {
        id: list
        objectName: "sidebarList"
        anchors.fill: parent
        anchors.rightMargin: 1
        clip: true
        spacing: 1
        model: root.view.sidebarModel
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {
            policy: ScrollBar.AsNeeded
            onPressedChanged: if (pressed) list.settlingFill = false
        }
        reuseItems: true

        // The keys: Tab reaches the list, Up and Down move a cursor over Discover, Tags,
        // Playlists and the artists, Return or Space opens the row under it, the menu key opens
        // an artist's menu. The cursor starts on the row shown.
        activeFocusOnTab: true
        // No current row: a view hands its focus to its current row, and a row (a section
        // header, say) would then hold the keys and the ring in place of the list.
        currentIndex: -1
        onCurrentIndexChanged: if (currentIndex !== -1) currentIndex = -1
        property string cursorKey: ""
        readonly property var navKeys: ["__discover__", "__tags__", "__playlists__"]
        onActiveFocusChanged: {
            if (activeFocus && cursorKey.length === 0)
                cursorKey = root.view.sidebarModel.rowOfKey(root.view.selectedArtistKey) >= 0
                        || navKeys.indexOf(root.view.selectedArtistKey) >= 0 ? root.view.selectedArtistKey : navKeys[0]
        }
        function moveCursor(forward) {
            const nav = navKeys.indexOf(cursorKey)
            const model = root.view.sidebarModel
            let next = ""
            if (nav >= 0)
                next = forward ? (nav < 2 ? navKeys[nav + 1] : model.artistKeyFrom(0, 1)) : navKeys[Math.max(0, nav - 1)]
            else {
                const row = model.rowOfKey(cursorKey)
                next = model.artistKeyFrom(row + (forward ? 1 : -1), forward ? 1 : -1)
                if (next.length === 0)
                    next = forward ? cursorKey : navKeys[2]
            }
            if (next.length === 0)
                return
            settlingFill = false
            cursorKey = next
            const at = model.rowOfKey(next)
            if (at >= 0)
                positionViewAtIndex(at, ListView.Contain)
            else
                positionViewAtBeginning()
        }
        function openCursor() {
            if (navKeys.indexOf(cursorKey) >= 0)
                root.view.selectSidebarKey(cursorKey)
            else if (cursorKey.length > 0)
                root.view.selectArtistRow(cursorKey)
        }
        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_Up || event.key === Qt.Key_Down)
                moveCursor(event.key === Qt.Key_Down)
            else if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
                openCursor()
            else if ((event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier)))
                     && navKeys.indexOf(cursorKey) < 0 && cursorKey.length > 0) {
                artistMenu.artistKey = cursorKey
                artistMenu.openAt(list.itemAtIndex(root.view.sidebarModel.rowOfKey(cursorKey)))
            } else
                return
            event.accepted = true
        }

        // Its full height from the start: a header that grew as its rows were made left the list
        // at its first top, scrolled past Discover, once the rows were in.
        header: Column {
            width: list.width
            height: 3 * 46 + 2 * spacing
            spacing: 1
            Repeater {
                model: [
                    { key: "__discover__", symbol: "sparkles", title: "Discover", prefix: "" },
                    { key: "__tags__", symbol: "tag.fill", title: "Tags", prefix: "__tag__" },
                    { key: "__playlists__", symbol: "music.note.list", title: "Playlists", prefix: "__playlist__" }
                ]
                delegate: Rectangle {
                    id: navRow
                    required property var modelData
                    objectName: "nav_" + modelData.title
                    readonly property string key: root.view.selectedArtistKey
                    readonly property bool selected: key === modelData.key
                        || (modelData.prefix.length > 0 && key.indexOf(modelData.prefix) === 0)
                    width: list.width
                    height: 46
                    color: selected ? root.selectedRow : "transparent"
                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 10; anchors.rightMargin: 10
                        spacing: 10
                        Rectangle {
                            width: 34; height: 34; radius: 8
                            color: navRow.selected ? Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, 0.16) : Theme.valueBoxFill
                            SymbolIcon {
                                anchors.centerIn: parent
                                width: 15; height: 15
                                name: navRow.modelData.symbol
                                color: navRow.selected ? Theme.brand : root.muted
                            }
                        }
                        Text {
                            Layout.fillWidth: true
                            text: navRow.modelData.title
                            font.pixelSize: 14
                            font.weight: navRow.selected ? Font.DemiBold : Font.Normal
                            color: navRow.selected ? root.selectedText : Theme.primaryText
                            elide: Text.ElideRight
                        }
                    }
                    HoverScale {}
                    MouseArea { anchors.fill: parent; onClicked: root.view.selectSidebarKey(navRow.modelData.key) }
                    CursorRing { shown: list.activeFocus && list.cursorKey === navRow.modelData.key }
                }
            }
        }

        delegate: Item {
            id: row
            required property string kind
            required property string key
            required property string title
            required property string artwork
            readonly property bool selected: kind === "artist" && root.view.selectedArtistKey === key
            width: list.width
            height: kind === "header" ? 30 : 38
            objectName: kind === "artist" ? "artistRow_" + key : "sectionHeader_" + title

            Text {
                visible: row.kind === "header"
                anchors.left: parent.left; anchors.leftMargin: 10
                anchors.bottom: parent.bottom; anchors.bottomMargin: 4
                text: row.title.toUpperCase()
                font.pixelSize: 10; font.weight: Font.DemiBold
                color: root.muted
            }
            Rectangle {
                visible: row.kind === "artist"
                anchors.fill: parent
                color: row.selected ? root.selectedRow : "transparent"
                // The tile and the name are made in slices between frames: the first screen of a
                // large library's rows, made whole in one frame, held the window for 10-20 ms.
                // While the list moves they are made at once, so scrolling shows no empty rows; a
                // reused row keeps its own.
                Loader {
                    anchors.fill: parent
                    asynchronous: !list.moving
                    sourceComponent: Item {
                        // Anchors, not a layout: the tile has its size when it is made, so it asks
                        // for its picture once, and no layout pass follows.
                        ArtworkTile {
                            id: tile
                            x: 10
                            anchors.verticalCenter: parent.verticalCenter
                            width: 30; height: 30
                            reference: row.artwork
                            radius: 6
                        }
                        NameLabel {
                            objectName: "artistName_" + row.key
                            anchors.left: tile.right; anchors.leftMargin: 10
                            anchors.verticalCenter: parent.verticalCenter
                            room: parent.width - x - 10
                            text: row.title
                            font.pixelSize: 13; font.weight: Font.Medium
                            color: row.selected ? root.selectedText : Theme.primaryText
                        }
                    }
                }
                HoverScale {}
                CursorRing { shown: list.activeFocus && list.cursorKey === row.key }
                MouseArea {
                    anchors.fill: parent
                    acceptedButtons: Qt.LeftButton | Qt.RightButton
                    onClicked: (mouse) => {
                        if (mouse.button === Qt.RightButton) {
                            artistMenu.artistKey = row.key
                            artistMenu.popup()
                        } else {
                            root.view.selectArtistRow(row.key)
                        }
                    }
                }
            }
        }

        footer: Item { width: list.width; height: root.view.bottomInset }

        // A new library's rows come in two turns (the first screen, then the rest) and are laid
        // out over a few frames; until the user moves the list it is held at its top: one such
        // pass left it a first screen of rows down, Discover out of sight.
        property bool settlingFill: false
        property bool holding: false
        Timer { id: fillSettled; interval: 1000; onTriggered: list.settlingFill = false }
        function settleFill() {
            settlingFill = true
            fillSettled.restart()
            holdTop()
        }
        function holdTop() {
            if (!settlingFill || holding || moving || Math.abs(contentY - originY) < 0.5)
                return
            holding = true
            positionViewAtBeginning()
            holding = false
        }
        onContentYChanged: holdTop()
        onOriginYChanged: holdTop()
        onMovementStarted: settlingFill = false
        Component.onCompleted: if (count > 0) settleFill()

        // A rebuilt list (artists added, removed or renamed) keeps the place the user scrolled
        // to, and the selected artist in view; a list that had no rows (a new library) starts at
        // its top. The place is counted from the top the list itself goes to: its origin, read
        // just after the rows were made again, is not always settled, and a rebuild could then
        // leave the list a header's height further down each time.
        property real keptY: 0
        function restorePlace() {
            list.positionViewAtBeginning();
            if (list.keptY > 0) {
                const top = list.contentY;
                const bottom = Math.max(top, top + list.contentHeight - list.height);
                list.contentY = Math.min(top + list.keptY, bottom);
            }
            const row = root.view.sidebarModel.rowOfKey(root.view.selectedArtistKey);
            if (row >= 0)
                list.positionViewAtIndex(row, ListView.Contain);
        }
        Connections {
            target: root.view.sidebarModel
            function onModelAboutToBeReset() { list.keptY = list.count > 0 ? Math.max(0, list.contentY - list.originY) : 0 }
            function onModelReset() { list.forceLayout(); list.restorePlace() }
            function onRowsInserted(parent, first, last) {
                // Rows come at the top only when an empty list is filled.
                if (first === 0 || list.settlingFill)
                    list.settleFill()
            }
        }
    }

    Rectangle {
        anchors.right: parent.right
        width: 1; height: parent.height
        color: Theme.panelBorderColor
    }

    // The keyboard cursor's outline, inside the row (the list clips).
    component CursorRing: Rectangle {
        property bool shown: false
        objectName: shown ? "sidebarCursor" : ""
        visible: shown
        anchors.fill: parent
        anchors.margins: 2
        radius: 6
        color: "transparent"
        border.width: 2
        border.color: Theme.controlAccent
    }

    // One menu for all rows: a menu in every row made each row dear to build.
    ThemedMenu {
        id: artistMenu
        objectName: "artistContextMenu"
        property string artistKey: ""
        ThemedMenuItem { objectName: "artistMenuEdit"; text: "Edit artist"; onTriggered: root.view.openArtistEditor(artistMenu.artistKey) }
        ThemedMenuItem { text: "Refresh metadata"; onTriggered: root.view.refreshArtistMetadataAction(artistMenu.artistKey) }
    }
}
