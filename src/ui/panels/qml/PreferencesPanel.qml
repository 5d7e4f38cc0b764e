import QtQuick
import Vireo.Panels

// Loaded by the window's host with `contentView` set; shows the panel over the window's panels.
Item {
    id: root
    property var contentView: null

    readonly property var panels: contentView ? PanelsLookup.of(contentView) : null
    Loader {
        id: view
        anchors.fill: parent
        active: root.panels !== null
        sourceComponent: PreferencesPanelView { prefs: root.panels.preferences; pairing: root.panels.pairing; closePanel: function() { root.contentView.closeSidePanelAction() } }
    }
    Connections {
        target: root.contentView
        function onActivePanelChanged() {
            if (root.contentView.activePanel === "settings" && view.item)
                view.item.showFromTop()
        }
    }
}
