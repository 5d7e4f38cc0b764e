import QtQuick
import Vireo.Theme

// An album-art reference shown at a size and corner radius: the image when it loads, the
// placeholder otherwise (no load is started when the reference resolves to nothing).
Item {
    id: root
    property string reference: ""
    property real radius: 0
    property bool showPlaceholderSymbol: true
    readonly property url source: Artwork.resolve(root.reference)
    readonly property bool loaded: image.status === Image.Ready

    ArtworkPlaceholder {
        anchors.fill: parent
        radius: root.radius
        showSymbol: root.showPlaceholderSymbol
        visible: !root.loaded
    }
    // Rounded clipping without shader effects: the image is drawn into a rounded layer only
    // when corners are round.
    Rectangle {
        anchors.fill: parent
        radius: root.radius
        color: "transparent"
        clip: true
        visible: root.loaded
        layer.enabled: root.radius > 0 && root.loaded
        Image {
            id: image
            anchors.fill: parent
            source: root.source
            asynchronous: true
            cache: true
            fillMode: Image.PreserveAspectCrop
            sourceSize.width: Math.ceil(root.width * 2)
            sourceSize.height: Math.ceil(root.height * 2)
        }
    }
}
