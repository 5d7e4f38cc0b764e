import QtQuick
import Vireo.Panels

// Loaded by the window's host with `contentView` set; shows the panel over the window's panels.
Item {
    id: root
    property var contentView: null
    property string collectionID: ""
    onCollectionIDChanged: if (panels) panels.playlistPage.playlistID = collectionID
    onPanelsChanged: if (panels) panels.playlistPage.playlistID = collectionID
    readonly property var panels: contentView ? PanelsLookup.of(contentView) : null
    Loader {
        anchors.fill: parent
        active: root.panels !== null
        sourceComponent: PlaylistPageView { playlistPage: root.panels.playlistPage; bottomPadding: root.contentView.bottomInset; openTrackEditor: function(p) { root.panels.openTrackEditor(p) } }
    }
}
