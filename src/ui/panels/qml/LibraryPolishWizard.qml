import QtQuick
import Vireo.Panels

// The content of the window's polish sheet (`contentView` set by the window).
Item {
    id: root
    property var contentView: null
    readonly property var panels: contentView ? PanelsLookup.of(contentView) : null
    implicitWidth: 460
    implicitHeight: loader.item ? loader.item.implicitHeight : 0
    Loader {
        id: loader
        active: root.panels !== null
        sourceComponent: PolishWizardSheetView { wizard: root.panels.polishWizard }
    }
}
