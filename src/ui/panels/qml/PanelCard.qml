import QtQuick
import Vireo.Theme

// The card behind every side panel: base, material and wash layers, a 1 pt border and a soft
// shadow cast toward the content beside the panel. Square corners.
Item {
    Rectangle { x: -2; y: 2; width: parent.width; height: parent.height; color: Qt.rgba(0, 0, 0, 0.12) }
    Rectangle { anchors.fill: parent; color: Theme.dark ? Qt.rgba(0.16, 0.18, 0.22, 0.72) : Qt.rgba(0.95, 0.96, 0.98, 0.82) }
    Rectangle { anchors.fill: parent; color: Theme.dark ? Qt.rgba(0.13, 0.14, 0.17, 0.56) : Qt.rgba(0.98, 0.98, 0.99, 0.50) }
    Rectangle { anchors.fill: parent; color: Theme.dark ? Qt.rgba(0.15, 0.17, 0.22, 0.12) : Qt.rgba(0.95, 0.96, 0.98, 0.10) }
    Rectangle { anchors.fill: parent; color: "transparent"; border.width: 1; border.color: Theme.panelBorderColor }
}
