import QtQuick
import QtQuick.Layouts

// A name beside its picture (artwork, tile, symbol or number). The box is only as wide as the
// name, up to the room given: a name in a right-to-left script is drawn from its own start,
// which in a wider box would be the far end, away from the picture. In a layout the box grows
// up to the name's width (the row's spare room goes elsewhere); outside one, set `room`.
Text {
    readonly property real nameWidth: Math.ceil(implicitWidth) + 1
    property real room: nameWidth
    width: Math.max(0, Math.min(nameWidth, room))
    Layout.fillWidth: true
    Layout.maximumWidth: nameWidth
    textFormat: Text.PlainText
    elide: Text.ElideRight
}
