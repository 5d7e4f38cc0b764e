import QtQuick
import Qt5Compat.GraphicalEffects
import Vireo.Theme

// An album-art reference shown at a size and corner radius: the image when it loads, the
// placeholder otherwise (no load is started when the reference resolves to nothing).
// squareRight keeps the right-hand corners square (a tile flush with a card's left edge).
Item {
    id: root
    property string reference: ""
    property real radius: 0
    property bool squareRight: false
    property bool showPlaceholderSymbol: true
    property bool asynchronous: true
    property url source: Artwork.resolve(root.reference)
    readonly property bool loaded: image.status === Image.Ready
    // Rounded clipping needs a shader; the software renderer shows the image square instead.
    readonly property bool roundedClip: root.radius > 0 && GraphicsInfo.api !== GraphicsInfo.Software

    Item { // squareRight: a wider rounded placeholder, clipped square on the right
        anchors.fill: parent
        clip: root.squareRight
        visible: !root.loaded
        ArtworkPlaceholder {
            width: parent.width + (root.squareRight ? root.radius : 0)
            height: parent.height
            radius: root.radius
            showSymbol: root.showPlaceholderSymbol
            symbolSize: Math.max(10, Math.min(root.width, root.height) * 0.38)
        }
    }
    Image {
        id: image
        anchors.fill: parent
        // Asked for once the picture's size is known: a tile in a layout gets its width and height
        // one at a time after the image is made, and each earlier ask was a load of its own.
        source: sourceSize.width > 0 && sourceSize.height > 0 ? root.source : ""
        asynchronous: root.asynchronous
        cache: true
        fillMode: Image.PreserveAspectCrop
        // Decoded at the screen's pixels: a fixed double size held four times the memory on a
        // plain screen, for every tile of a large library.
        sourceSize.width: Math.ceil(root.width * Screen.devicePixelRatio)
        sourceSize.height: Math.ceil(root.height * Screen.devicePixelRatio)
        visible: root.loaded && !root.roundedClip
    }
    // The rounded clip's mask and shader are made for a picture that loaded, not for every tile:
    // the placeholders of a new library's rows and cards cost no layers to make and draw.
    Loader {
        anchors.fill: parent
        active: root.loaded && root.roundedClip
        sourceComponent: Item {
            Item {
                id: mask
                anchors.fill: parent
                visible: false
                layer.enabled: true
                Rectangle { anchors.fill: parent; radius: root.radius; color: "black" }
                Rectangle {
                    visible: root.squareRight
                    anchors.right: parent.right
                    width: parent.width / 2
                    height: parent.height
                    color: "black"
                }
            }
            OpacityMask {
                anchors.fill: parent
                // Drawn once per picture, not again with every frame of the window.
                cached: true
                source: image
                maskSource: mask
            }
        }
    }
}
