import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vireo.Theme

// Three shelves of albums, one shown at a time, picked by tabs with counts.
Flickable {
    id: root
    required property var view
    objectName: "discoverPage"
    readonly property var shelves: view.discoverShelves
    // Follows the shelf counts as well as the width.
    readonly property real countsWidth: { shelves; return view.discoverShelfWidthFor(width) }
    // Tabs made so far: they come after the count while the page is built in slices.
    property int tabsMade: 0
    // The tabs share the picker equally: the blocks are never narrower than three tabs whose
    // longest title still fits at its smallest size (a shelf of one album would cut them).
    readonly property real tabsWidth: {
        let widest = 0
        for (let i = 0; i < tabsMade; ++i) {
            const tab = tabRepeater.itemAt(i)
            widest = Math.max(widest, tab ? tab.minimumWidth : 0)
        }
        return 10 + tabRepeater.count * widest + 8 * Math.max(0, tabRepeater.count - 1)
    }
    readonly property real shelfWidth: Math.min(Math.max(countsWidth, tabsWidth), Math.max(width - 32, 280))
    // The longest tab title at full size; every title shares one size, small enough for it to fit.
    TextMetrics {
        id: longestTitle
        font.family: Theme.fontFamily; font.pixelSize: 13; font.weight: Font.DemiBold
        text: {
            let longest = ""
            for (let i = 0; i < root.shelves.length; ++i)
                if (root.shelves[i].title.length > longest.length)
                    longest = root.shelves[i].title
            return longest
        }
    }
    readonly property real tabTitleSize: {
        const tab = tabsMade > 0 ? tabRepeater.itemAt(0) : null
        if (!tab || longestTitle.advanceWidth <= 0)
            return 13
        const room = tab.width - 24 - 8 - tab.badgeWidth - 2
        return Math.max(10, Math.min(13, Math.floor(13 * room / longestTitle.advanceWidth * 2) / 2))
    }
    readonly property var noAlbum: ({ id: "", album: "", artistName: "", caption: "", artwork: "", hasTracks: false })
    // The shelf's cards have places of their own, not the albums themselves: a shelf that changes
    // as the look-ups go updates its cards in place, and one of another length adds or drops
    // cards at its end. A new shelf gets its places a few per frame, so that no frame of a new
    // page makes every card at once.
    readonly property int cardsPerFrame: 3
    readonly property int cardsWanted: shown ? shown.albums.length : 0
    onCardsWantedChanged: {
        if (cardPlaces.count > cardsWanted)
            cardPlaces.remove(cardsWanted, cardPlaces.count - cardsWanted)
    }
    ListModel { id: cardPlaces }
    Connections {
        target: root.Window.window
        // After each frame's layout: the next frame makes the cards placed here.
        function onAfterAnimating() {
            for (let n = 0; n < root.cardsPerFrame && cardPlaces.count < root.cardsWanted; ++n)
                cardPlaces.append({ place: cardPlaces.count })
        }
    }
    readonly property var shown: {
        for (let i = 0; i < shelves.length; ++i)
            if (shelves[i].tab === view.selectedDiscoverTab)
                return shelves[i]
        return shelves.length > 0 ? shelves[0] : null
    }
    // Every card of a shelf is one height: the title keeps room for two lines, and each line has
    // a fixed height whatever the script (a fallback font for CJK draws taller lines).
    readonly property int titleLine: 17
    readonly property int artistLine: 16
    readonly property int captionLine: 15
    readonly property int cardHeight: 10 + 126 + 9 + 2 * titleLine + 3 + artistLine + 3 + captionLine + 10
    clip: true
    contentWidth: width
    contentHeight: column.implicitHeight + 16 + view.bottomInset
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

    ColumnLayout {
        id: column
        x: 16; y: 16
        width: root.shelfWidth
        spacing: 16

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: header.implicitHeight + 28
            radius: 18
            color: Theme.cardFill
            border.width: 1; border.color: Theme.cardStroke
            ColumnLayout {
                id: header
                anchors.left: parent.left; anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                anchors.leftMargin: 16; anchors.rightMargin: 16
                spacing: 6
                RowLayout {
                    spacing: 10
                    SymbolIcon { Layout.preferredWidth: 20; Layout.preferredHeight: 20; name: "sparkles"; color: Theme.brand }
                    Text { text: "Discover"; font.pixelSize: 21; font.weight: Font.DemiBold; color: Theme.primaryText }
                }
                Text {
                    Layout.fillWidth: true
                    text: "Quick shelves for new records, recent spins, and albums worth pulling back into rotation."
                    font.pixelSize: 13
                    color: Theme.secondaryText
                    wrapMode: Text.WordWrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: tabs.implicitHeight + 10
            radius: 16
            color: Qt.rgba(Theme.cardFill.r, Theme.cardFill.g, Theme.cardFill.b, Theme.cardFill.a * (Theme.dark ? 0.72 : 0.9))
            border.width: 1
            border.color: Qt.rgba(Theme.cardStroke.r, Theme.cardStroke.g, Theme.cardStroke.b, 0.86)
            RowLayout {
                id: tabs
                anchors.fill: parent
                anchors.margins: 5
                spacing: 8
                Repeater {
                    id: tabRepeater
                    // A count, not the shelves themselves: new shelves update the tabs in place
                    // rather than make them again.
                    model: root.shelves.length
                    onItemAdded: ++root.tabsMade
                    onItemRemoved: --root.tabsMade
                    delegate: Rectangle {
                        id: tab
                        required property int index
                        readonly property var shelf: index < root.shelves.length ? root.shelves[index] : ({ tab: "", title: "", count: 0 })
                        readonly property bool selected: root.view.selectedDiscoverTab === shelf.tab
                        readonly property real badgeWidth: badge.implicitWidth
                        readonly property real minimumWidth: Math.ceil(longestTitle.advanceWidth * 10 / 13) + badgeWidth + 8 + 24 + 2
                        objectName: "discoverTab_" + shelf.tab
                        // Reached by Tab; Space or Return shows it, the arrows move to its neighbours.
                        activeFocusOnTab: true
                        Keys.onPressed: (event) => {
                            if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
                                root.view.selectedDiscoverTab = tab.shelf.tab
                            else if (event.key === Qt.Key_Left || event.key === Qt.Key_Right) {
                                const next = tab.nextItemInFocusChain(event.key === Qt.Key_Right)
                                if (next && next.objectName.indexOf("discoverTab_") === 0)
                                    next.forceActiveFocus(event.key === Qt.Key_Right ? Qt.TabFocusReason : Qt.BacktabFocusReason)
                            } else
                                return
                            event.accepted = true
                        }
                        Layout.fillWidth: true
                        Layout.preferredWidth: 10
                        implicitHeight: tabRow.implicitHeight + 16
                        radius: 12
                        color: selected ? Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, Theme.dark ? 0.12 : 0.1) : "transparent"
                        border.width: selected ? 1 : 0
                        border.color: Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, 0.36)
                        RowLayout {
                            id: tabRow
                            anchors.centerIn: parent
                            width: Math.min(implicitWidth, parent.width - 24)
                            spacing: 8
                            Text {
                                id: title
                                objectName: "discoverTabTitle_" + tab.shelf.tab
                                Layout.fillWidth: true
                                text: tab.shelf.title
                                horizontalAlignment: Text.AlignHCenter
                                // Narrow windows shrink the titles a little before they are cut.
                                font.pixelSize: root.tabTitleSize; font.weight: Font.DemiBold
                                color: tab.selected ? Theme.primaryText : Theme.secondaryText
                                elide: Text.ElideRight
                            }
                            Rectangle {
                                id: badge
                                implicitWidth: count.implicitWidth + 14
                                implicitHeight: count.implicitHeight + 6
                                radius: height / 2
                                color: tab.selected ? Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, Theme.dark ? 0.18 : 0.14)
                                                    : Qt.rgba(Theme.valueBoxFill.r, Theme.valueBoxFill.g, Theme.valueBoxFill.b, Theme.dark ? 0.48 : 0.65)
                                Text {
                                    id: count
                                    anchors.centerIn: parent
                                    text: tab.shelf.count
                                    font.pixelSize: 11; font.weight: Font.Bold
                                    color: tab.selected ? Theme.brand : Theme.secondaryText
                                }
                            }
                        }
                        HoverScale {}
                        TapHandler { onTapped: root.view.selectedDiscoverTab = tab.shelf.tab }
                    }
                }
            }
        }

        Rectangle {
            objectName: "discoverShelf"
            Layout.fillWidth: true
            implicitHeight: shelfColumn.implicitHeight + 28
            radius: 18
            color: Theme.cardFill
            border.width: 1; border.color: Theme.cardStroke
            ColumnLayout {
                id: shelfColumn
                anchors.left: parent.left; anchors.right: parent.right; anchors.top: parent.top
                anchors.margins: 14
                spacing: 12
                ColumnLayout {
                    spacing: 2
                    Text {
                        text: root.shown ? root.shown.eyebrow.toUpperCase() : ""
                        font.pixelSize: 11; font.weight: Font.DemiBold
                        color: Theme.brandText
                    }
                    Text {
                        text: root.shown ? root.shown.title : ""
                        font.pixelSize: 18; font.weight: Font.DemiBold
                        color: Theme.primaryText
                    }
                }
                Rectangle {
                    visible: root.shown !== null && root.shown.count === 0
                    Layout.fillWidth: true
                    Layout.preferredHeight: 88
                    radius: 14
                    color: Theme.valueBoxFill
                    Text {
                        anchors.centerIn: parent
                        width: parent.width - 24
                        horizontalAlignment: Text.AlignHCenter
                        text: root.shown ? root.shown.emptyMessage : ""
                        font.pixelSize: 13; font.weight: Font.Medium
                        color: Theme.secondaryText
                        wrapMode: Text.WordWrap
                    }
                }
                ListView {
                    id: shelfRow
                    objectName: "discoverShelfRow"
                    visible: root.shown !== null && root.shown.count > 0
                    Layout.fillWidth: true
                    // The cards and room above and below for their hover zoom.
                    Layout.preferredHeight: root.cardHeight + 8
                    orientation: ListView.Horizontal
                    spacing: 12
                    clip: true
                    // Room at both ends for a card's hover zoom, inside the clip.
                    Layout.leftMargin: -6
                    Layout.rightMargin: -6
                    leftMargin: 6
                    rightMargin: 6
                    model: cardPlaces
                    // Another shelf starts at its first album.
                    Connections {
                        target: root.view
                        function onSelectedDiscoverTabChanged() { shelfRow.positionViewAtBeginning() }
                    }
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.horizontal: ScrollBar { policy: ScrollBar.AsNeeded }
                    // Opened by a click, Space or Return, its menu by a right click or the menu
                    // key; Left and Right move along the shelf.
                    delegate: PressableItem {
                        id: albumCard
                        required property int index
                        // A card about to go (its shelf became shorter) shows nothing meanwhile.
                        readonly property var album: root.shown && index < root.shown.albums.length ? root.shown.albums[index] : root.noAlbum
                        readonly property real radius: 16 // the focus ring's too
                        objectName: "discoverCard_" + album.album
                        Accessible.name: album.album
                        hasMenu: true
                        rowGroup: "discoverCards"
                        rowsAcross: true
                        width: 150
                        height: root.cardHeight
                        y: 4
                        onClicked: root.view.openDiscoverAlbum(albumCard.album.id)
                        onMenuRequested: (anchor) => {
                            cardMenu.albumID = albumCard.album.id
                            cardMenu.openAt(anchor)
                        }
                        Rectangle {
                            anchors.fill: parent
                            radius: albumCard.radius
                            color: Qt.rgba(Theme.valueBoxFill.r, Theme.valueBoxFill.g, Theme.valueBoxFill.b, Theme.dark ? 0.55 : 0.72)
                            border.width: 1
                            border.color: Qt.rgba(Theme.cardStroke.r, Theme.cardStroke.g, Theme.cardStroke.b, 0.75)
                        }
                        ColumnLayout {
                            id: cardColumn
                            anchors.left: parent.left; anchors.right: parent.right; anchors.top: parent.top
                            anchors.margins: 10
                            spacing: 9
                            ArtworkTile {
                                Layout.preferredWidth: 126; Layout.preferredHeight: 126
                                reference: albumCard.album.artwork
                                radius: 10
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 3
                                CardText {
                                    objectName: "discoverCardTitle"
                                    lines: 2; lineHeight: root.titleLine
                                    text: albumCard.album.album
                                    font.pixelSize: 13; font.weight: Font.DemiBold
                                    color: Theme.primaryText
                                    wrapMode: Text.Wrap
                                }
                                CardText {
                                    lineHeight: root.artistLine
                                    text: albumCard.album.artistName
                                    font.pixelSize: 12; font.weight: Font.Medium
                                }
                                CardText {
                                    lineHeight: root.captionLine
                                    text: albumCard.album.caption
                                    font.pixelSize: 11
                                }
                            }
                        }
                        HoverHandler { id: cardHover }
                        HoverScale {}
                        TapHandler { acceptedButtons: Qt.LeftButton; onTapped: albumCard.clicked() }
                        TapHandler { acceptedButtons: Qt.RightButton; onTapped: albumCard.menuRequested(null) }
                        Row {
                            anchors.top: parent.top; anchors.right: parent.right
                            anchors.topMargin: 14; anchors.rightMargin: 14
                            spacing: 8
                            padding: 4
                            enabled: albumCard.album.hasTracks
                            // Shown under the pointer, and while the keys are on the card or its buttons.
                            readonly property bool shown: cardHover.hovered || albumCard.activeFocus || playTile.activeFocus || shuffleTile.activeFocus
                            opacity: !albumCard.album.hasTracks ? 0.52 : (shown ? 1 : 0)
                            scale: shown ? 1.0 : 0.98
                            Behavior on opacity { NumberAnimation { duration: 140; easing.type: Easing.OutQuad } }
                            IconTileButton {
                                id: playTile
                                objectName: "discoverPlay_" + albumCard.album.album
                                symbol: "play.fill"; accessibleName: "Play album"
                                fillOpacity: 0.13; strokeOpacity: 0.34
                                onClicked: root.view.playDiscoverAlbum(albumCard.album.id)
                            }
                            IconTileButton {
                                id: shuffleTile
                                symbol: "shuffle"; accessibleName: "Shuffle album"
                                fillOpacity: 0.13; strokeOpacity: 0.34
                                onClicked: root.view.shuffleDiscoverAlbum(albumCard.album.id)
                            }
                        }
                    }
                }
            }
        }
    }

    // One menu for all cards: a menu in every card made each card dear to build.
    ThemedMenu {
        id: cardMenu
        objectName: "discoverCardMenu"
        property string albumID: ""
        ThemedMenuItem { text: "Play Album"; onTriggered: root.view.playDiscoverAlbum(cardMenu.albumID) }
        ThemedMenuItem { text: "Shuffle Album"; onTriggered: root.view.shuffleDiscoverAlbum(cardMenu.albumID) }
        ThemedMenuItem { objectName: "discoverMenuOpen"; text: "Open Album"; onTriggered: root.view.openDiscoverAlbum(cardMenu.albumID) }
    }

    // A card's line of text: a fixed number of lines of a fixed height, cut at the end.
    // Names under the artwork start at its edge whatever their script.
    component CardText: NameLabel {
        property int lines: 1
        Layout.preferredHeight: lines * lineHeight
        Layout.maximumHeight: lines * lineHeight
        lineHeightMode: Text.FixedHeight
        maximumLineCount: lines
        verticalAlignment: Text.AlignTop
        color: Theme.secondaryText
    }
}
