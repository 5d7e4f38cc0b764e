import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vireo.Theme

// Logo at the left, Home and Preferences at the right, the search field centred over the bar.
Item {
    id: root
    required property var view

    Rectangle {
        id: field
        anchors.centerIn: parent
        width: Math.max(root.width / 2, 280)
        height: 32
        radius: 11
        color: Theme.valueBoxFill
        border.width: 1
        border.color: input.activeFocus ? Theme.controlAccent : Theme.controlOutline

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 12; anchors.rightMargin: 12
            spacing: 8
            SymbolIcon { width: 14; height: 14; name: "magnifyingglass"; color: Theme.secondaryText }
            TextField {
                id: input
                objectName: "searchField"
                property Item focusRingItem: field
                Layout.fillWidth: true
                placeholderText: "Find artists, albums, songs"
                placeholderTextColor: Theme.secondaryText
                color: Theme.primaryText
                font.pixelSize: 13
                background: null
                leftPadding: 0; rightPadding: 0
                text: root.view.searchText
                onTextEdited: root.view.searchText = text
                Keys.onEscapePressed: root.view.clearSearchOnEscape()
            }
            IconTileButton {
                objectName: "clearSearchButton"
                visible: root.view.searchText.length > 0
                tileSize: 18; symbolSize: 13; radius: 9
                symbol: "xmark.circle.fill"
                accessibleName: "Clear search"
                symbolColor: Theme.secondaryText
                fillColor: "transparent"; strokeColor: "transparent"
                onClicked: root.view.clearSearchField()
            }
        }
    }

    // After the search field, so Tab reaches the field first, as it stands left of the buttons.
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 18; anchors.rightMargin: 18
        anchors.topMargin: 8; anchors.bottomMargin: 8
        spacing: 14
        LogoMark { Layout.preferredWidth: 28.8; Layout.preferredHeight: 28.8 }
        Item { Layout.fillWidth: true }
        RowLayout {
            spacing: 8
            Repeater {
                model: [
                    { symbol: "gauge.with.dots.needle.67percent", label: "Home", name: "homeButton" },
                    { symbol: "slider.horizontal.3", label: "Preferences", name: "preferencesButton" }
                ]
                delegate: IconTileButton {
                    required property var modelData
                    objectName: modelData.name
                    readonly property bool selected: modelData.label === "Home"
                        ? root.view.selectedArtistKey === "__home__"
                        : root.view.activePanel === "settings"
                    tileSize: 32
                    symbolSize: 13
                    symbol: modelData.symbol
                    accessibleName: modelData.label
                    symbolColor: selected ? Theme.brand : Theme.primaryText
                    fillColor: selected ? Theme.brandTint : Theme.valueBoxFill
                    strokeColor: selected ? Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, 0.46) : "transparent"
                    onClicked: modelData.label === "Home" ? root.view.selectSidebarKey("__home__")
                                                          : root.view.togglePreferencesPanel()
                }
            }
        }
    }
}
