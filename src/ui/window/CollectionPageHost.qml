import QtQuick
import Vireo.Theme

// Loads one of the collection pages that the panels module provides (tags and playlists
// overviews, one tag, one playlist). Each page's root gets `contentView` and `collectionID`.
Item {
    id: root
    required property var view
    property string pageFile: ""
    property string collectionID: ""

    Loader {
        id: loader
        anchors.fill: parent
        readonly property string url: "qrc:/Vireo/Panels/" + root.pageFile
        source: root.pageFile.length > 0 && root.view.hasResource(url) ? url : ""
        onLoaded: {
            if (item.hasOwnProperty("contentView"))
                item.contentView = root.view
            if (item.hasOwnProperty("collectionID"))
                item.collectionID = Qt.binding(function () { return root.collectionID })
        }
    }
    EmptyStateCard {
        visible: loader.status !== Loader.Ready
        anchors.top: parent.top; anchors.topMargin: 16
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width - 32
        title: root.pageFile.indexOf("Tag") >= 0 ? "Tags" : "Playlists"
        message: "This page is not available in this build."
    }
}
