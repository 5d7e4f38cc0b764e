import QtQuick
import Vireo.Panels

// Loaded by the window's host with `contentView` set; shows the panel over the window's panels.
Item {
    id: root
    property var contentView: null
    property string collectionID: ""
    onCollectionIDChanged: if (panels) panels.tagPage.tagID = collectionID
    onPanelsChanged: if (panels) panels.tagPage.tagID = collectionID
    readonly property var panels: contentView ? PanelsLookup.of(contentView) : null
    Loader {
        anchors.fill: parent
        active: root.panels !== null
        sourceComponent: TagPageView { tagPage: root.panels.tagPage; bottomPadding: root.contentView.bottomInset }
    }
}
