import QtQuick
import Vireo.Panels

// Loaded by the window's host with `contentView` set; shows the panel over the window's panels.
Item {
    id: root
    property var contentView: null

    readonly property var panels: contentView ? PanelsLookup.of(contentView) : null
    Loader {
        anchors.fill: parent
        active: root.panels !== null
        sourceComponent: CollectionsOverviewView { overview: root.panels.playlistsOverview; bottomPadding: root.contentView.bottomInset }
    }
}
