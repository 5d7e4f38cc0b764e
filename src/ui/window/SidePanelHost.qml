import QtQuick
import QtQuick.Controls
import Vireo.Theme

// The side panel at the window's right edge. `view.activePanel` names the open panel ("" for
// none); each panel is a QML file of the panels module (Vireo.Panels) loaded from
//   qrc:/Vireo/Panels/<file>
//   settings          PreferencesPanel.qml         370 pt
//   editTrack         TrackEditorPanel.qml         300 pt
//   editAlbum         AlbumEditorPanel.qml         300 pt
//   editArtist        ArtistEditorPanel.qml        300 pt
//   fixArtwork        ArtworkFixPanel.qml          300 pt
//   createCollection  CollectionCreatorPanel.qml   370 pt
// The host sizes the panel (full height, the width above) and sets its `contentView` property
// (the ContentView object) when it has one. A panel closes itself with
// contentView.closeSidePanelAction(); its draft lives in ContentView. With no panel open the
// preferences panel waits, invisible and taking no clicks, 340 pt to the right.
// An open panel holds the keys (unless a field of its own has them): Escape closes it.
FocusScope {
    id: root
    required property var view
    readonly property bool isOpen: view.activePanel.length > 0
    readonly property var files: ({
        "settings": "PreferencesPanel.qml",
        "editTrack": "TrackEditorPanel.qml",
        "editAlbum": "AlbumEditorPanel.qml",
        "editArtist": "ArtistEditorPanel.qml",
        "fixArtwork": "ArtworkFixPanel.qml",
        "createCollection": "CollectionCreatorPanel.qml"
    })
    readonly property string panelFile: files[isOpen ? view.activePanel : "settings"]
    objectName: "sidePanelHost"
    width: view.activePanelWidth
    enabled: isOpen
    opacity: isOpen ? 1 : 0

    transform: Translate {
        x: root.isOpen ? 0 : 340
        Behavior on x { NumberAnimation { duration: 200; easing.type: Easing.OutQuad } }
    }
    Behavior on opacity { NumberAnimation { duration: 200; easing.type: Easing.OutQuad } }

    Keys.onEscapePressed: root.view.closeSidePanelAction()
    // Whether the keys are with nothing in particular (no item, or the window's content as a
    // whole) or behind the panel; not when they are in the panel, in a dialog or menu over it,
    // or in the window's menu bar.
    function keysAreLoose(item) {
        if (!item)
            return true
        for (let at = item; at; at = at.parent) {
            if (at === root || at === root.Overlay.overlay)
                return false
            if (at === root.parent)
                return true
        }
        for (let at = root.parent; at; at = at.parent) {
            if (at === item)
                return true
        }
        return false
    }
    // Taken once the panel is built, so a field it focuses itself keeps the keys; taken back
    // whenever they come loose, so Escape and Tab always start in the panel.
    function takeKeys() {
        if (root.isOpen && root.keysAreLoose(root.Window.activeFocusItem))
            root.forceActiveFocus()
    }
    onIsOpenChanged: {
        if (isOpen) {
            root.returning = false
            root.opener = root.lastOutside
            root.openerReason = root.lastOutsideReason
            root.openerPlace = root.lastOutsidePlace
            Qt.callLater(root.takeKeys)
        } else {
            Qt.callLater(root.giveKeysBack)
        }
    }
    Connections {
        target: root.isOpen ? root.Window.window : null
        function onActiveFocusItemChanged() { Qt.callLater(root.takeKeys) }
    }

    // What had the keys before the panel opened (not a menu or dialog over the window): they
    // go back to it when the panel closes, with the ring when the keyboard had brought them.
    // A confirming button (Save, Use Selected Artwork) changes the library, and the page the
    // opener was on is built again: the keys then go to the same place in the new page (the
    // control of the same name, or at the same place among the keyboard's stops).
    property Item opener: null
    property int openerReason: Qt.OtherFocusReason
    property var openerPlace: null
    property Item lastOutside: null
    property int lastOutsideReason: Qt.OtherFocusReason
    property var lastOutsidePlace: null
    // The keys were given back and the page may still be built again under them.
    property bool returning: false
    property Item returnedTo: null

    // The window's keyboard stops in Tab order (bounded: a page builds only what it shows).
    function keyboardStops() {
        const start = root.Window.contentItem
        const stops = []
        if (!start)
            return stops
        for (let at = start.nextItemInFocusChain(true); at && at !== start && stops.length < 4000;
             at = at.nextItemInFocusChain(true)) {
            if (stops.length > 0 && at === stops[0])
                break
            stops.push(at)
        }
        return stops
    }
    function namedAround(item) {
        for (let at = item; at; at = at.parent) {
            if (at.objectName.length > 0)
                return at
        }
        return null
    }
    function placeOf(item) {
        const stops = root.keyboardStops()
        const named = root.namedAround(item)
        let inNamed = -1
        let count = 0
        for (let i = 0; i < stops.length; ++i) {
            if (stops[i] === item) {
                inNamed = count
                break
            }
            if (named && root.within(stops[i], named))
                ++count
        }
        return { "name": named ? named.objectName : "", "inNamed": inNamed, "stop": stops.indexOf(item) }
    }
    function itemAtPlace(place) {
        if (!place)
            return null
        const stops = root.keyboardStops()
        if (place.name.length > 0 && place.inNamed >= 0) {
            let count = 0
            for (let i = 0; i < stops.length; ++i) {
                let inside = false
                for (let at = stops[i]; at && !inside; at = at.parent)
                    inside = at.objectName === place.name
                if (inside && count++ === place.inNamed)
                    return stops[i]
            }
        }
        return place.stop >= 0 && place.stop < stops.length ? stops[place.stop] : null
    }
    // Keys that are with no keyboard stop: the window, a list around a row that went away.
    function keysAreLost(item) {
        return !item || item === root.Window.contentItem
               || (item.activeFocusOnTab !== true && !(item instanceof TextInput) && !(item instanceof TextEdit))
    }
    function within(item, ancestor) {
        for (let at = item; at; at = at.parent) {
            if (at === ancestor)
                return true
        }
        return false
    }
    Connections {
        target: root.isOpen ? null : root.Window.window
        function onActiveFocusItemChanged() {
            const item = root.Window.activeFocusItem
            if (!item || item === root.Window.contentItem || root.within(item, root) || root.within(item, root.Overlay.overlay))
                return
            if (root.returning) {
                // Lost keys are placed again by the timer below.
                if (root.keysAreLost(item))
                    return
                if (item !== root.returnedTo)
                    root.returning = false // the user moved on
            }
            root.lastOutside = item
            // A plain control takes the keys from the keyboard only.
            root.lastOutsideReason = item.focusReason !== undefined ? item.focusReason : Qt.TabFocusReason
            root.lastOutsidePlace = root.keysAreLost(item) ? null : root.placeOf(item)
        }
    }
    function giveKeysBack() {
        if (root.isOpen)
            return
        root.returnedTo = null
        root.returning = root.openerPlace !== null
        if (root.returning)
            root.returnSettle.restart()
        root.placeKeys()
    }
    function placeKeys() {
        const target = root.opener && root.opener.visible && root.opener.enabled ? root.opener
                                                                                : root.itemAtPlace(root.openerPlace)
        if (!target)
            return
        root.returnedTo = target
        if (target.activeFocus && target.focusReason !== undefined)
            target.focusReason = root.openerReason
        else
            target.forceActiveFocus(root.openerReason)
    }
    // Another page is not the one built again.
    Connections {
        target: root.returning ? root.view : null
        function onSelectedArtistKeyChanged() { root.returning = false }
        function onSearchTextChanged() { root.returning = false }
    }
    // While the page is built again the keys may find no place yet, or lose the one they had.
    property Timer returnRetry: Timer {
        interval: 50
        repeat: true
        running: root.returning && !root.isOpen && root.keysAreLost(root.Window.activeFocusItem)
        onTriggered: root.placeKeys()
    }
    // Long enough for the page to be built again after the library changed.
    property Timer returnSettle: Timer {
        interval: 30000
        onTriggered: {
            root.returning = false
            root.returnedTo = null
        }
    }

    // A click on a part of the panel that no control takes ends here, not on the backdrop
    // behind, which would close the panel and drop its draft.
    MouseArea {
        objectName: "sidePanelClickStop"
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        onWheel: (wheel) => wheel.accepted = true
    }

    Loader {
        id: loader
        objectName: "sidePanelLoader"
        anchors.fill: parent
        // The waiting preferences panel is built between frames, not before the window's first;
        // opening a panel finishes its load at once.
        asynchronous: !root.isOpen
        readonly property string url: "qrc:/Vireo/Panels/" + root.panelFile
        source: root.view.hasResource(url) ? url : ""
        onLoaded: {
            if (item.hasOwnProperty("contentView"))
                item.contentView = root.view
        }
    }

    // Until the panels module is built in, a plain panel stands in for each of them.
    Rectangle {
        objectName: "sidePanelStandIn"
        visible: loader.status !== Loader.Ready
        anchors.fill: parent
        color: Theme.cardFill
        border.width: 1
        border.color: Theme.panelBorderColor
        Column {
            anchors.fill: parent
            anchors.margins: 16
            spacing: 12
            Row {
                width: parent.width
                Text {
                    width: parent.width - 30
                    text: root.view.activePanel === "settings" ? "Preferences" : root.view.activePanel
                    font.pixelSize: 17; font.weight: Font.DemiBold
                    color: Theme.primaryText
                }
                IconTileButton {
                    symbol: "xmark"; accessibleName: "Close"
                    onClicked: root.view.closeSidePanelAction()
                }
            }
            Rectangle { width: parent.width; height: 1; color: Theme.panelBorderColor }
        }
    }
}
