import QtQuick
import QtQuick.Controls
import Vireo.Theme

// The hairline between groups of menu rows.
MenuSeparator {
    topPadding: 4; bottomPadding: 4
    contentItem: Rectangle { implicitWidth: 180; implicitHeight: 1; color: Theme.panelBorderColor }
}
