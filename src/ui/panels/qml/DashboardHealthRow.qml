import QtQuick
import QtQuick.Layouts
import Vireo.Theme

// One "Connection Health" line: good or warning symbol, label and value.
RowLayout {
    id: row
    property string label: ""
    property string value: ""
    property bool isGood: true
    spacing: 8
    Layout.fillWidth: true
    Layout.topMargin: 1
    Layout.bottomMargin: 1
    SymbolIcon {
        name: row.isGood ? "checkmark.circle.fill" : "exclamationmark.circle.fill"
        color: row.isGood ? Theme.brand : "#ff9500"
        Layout.preferredWidth: 11; Layout.preferredHeight: 11
    }
    Text { text: row.label; font.pixelSize: 12; font.weight: Font.Medium; color: Theme.primaryText }
    Item { Layout.fillWidth: true }
    Text { text: row.value; font.pixelSize: 11; font.weight: Font.Medium; color: Theme.secondaryText; elide: Text.ElideRight }
}
