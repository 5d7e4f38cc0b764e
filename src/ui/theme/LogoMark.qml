import QtQuick
import Vireo.Theme

// The logo image, or the brand badge when it cannot be loaded.
Item {
    id: root
    implicitWidth: 28
    implicitHeight: 28
    Image {
        id: logo
        anchors.fill: parent
        source: Artwork.logoMark
        fillMode: Image.PreserveAspectFit
        smooth: true
        mipmap: true
    }
    BrandBadge {
        anchors.fill: parent
        visible: logo.status !== Image.Ready
    }
}
