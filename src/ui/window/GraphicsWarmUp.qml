import QtQuick
import QtQuick.Controls
import Vireo.Theme

// Draws, beneath the opaque page, one of each kind of thing the library pages draw (cards,
// rounded artwork, plain images, placeholders, icons, text in every weight), each clipped,
// scaled inside a clip, plain and scaled. A GL driver builds a shader variant on the first draw
// of each; a software one (llvmpipe) takes 20-40 ms for each, and new glyphs take their time
// too. Done here, a kind a frame from the first frame on, they no longer pile up in the frame
// that first shows a library and freeze the window.
Item {
    id: root
    // -1 until the first frame is on screen (the dearest kinds are in it); then one kind in one
    // form a frame.
    property int step: -1
    readonly property int forms: 4
    readonly property int steps: kinds.length * forms + glyphRuns
    readonly property bool done: step >= steps
    readonly property bool needed: GraphicsInfo.api !== GraphicsInfo.Software
    // Every kind clipped (the pages are lists), then the glyphs, then the other forms.
    readonly property int afterGlyphs: Math.max(0, step - kinds.length - glyphRuns)
    readonly property bool inGlyphs: step >= kinds.length && step < kinds.length + glyphRuns
    readonly property int kind: step < kinds.length ? Math.max(0, step) : afterGlyphs % kinds.length
    readonly property int form: step < kinds.length || inGlyphs ? 2 : [3, 0, 1][Math.floor(afterGlyphs / kinds.length) % 3]
    // Glyphs are drawn once per weight, ten a frame after one alone (a weight's first glyph
    // also opens its font and glyph texture).
    readonly property var weights: [Font.Medium, Font.DemiBold, Font.Bold]
    readonly property int runsPerWeight: 1 + Math.ceil((glyphs.length - 1) / 10)
    readonly property int glyphRuns: runsPerWeight * weights.length
    readonly property int glyphRun: step - kinds.length
    readonly property string glyphs: "ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz 0123456789 ()•–—…'’,.:?!&+#/"
    readonly property url picture: "qrc:/Vireo/Window/images/warmup.jpg"
    readonly property url drawing: "qrc:/Vireo/Theme/images/Vireo_LogoMark.svg"
    readonly property list<Component> kinds: [
        // Rounded artwork costs the most (a mask layer and an effect): it is drawn in the
        // first frame already, before anyone can ask for a library.
        Component {
            Row {
                readonly property bool ready: rounded.loaded && squared.loaded && scaled.loaded
                ArtworkTile { id: rounded; width: 30; height: 30; radius: 6; asynchronous: false; source: root.picture }
                ArtworkTile { id: squared; width: 40; height: 40; radius: 10; squareRight: true; asynchronous: false; source: root.picture }
                ArtworkTile { id: scaled; width: 30; height: 30; radius: 6; scale: 0.99; asynchronous: false; source: root.picture }
                // Pictures and icons while they fade: a material of their own, as dear.
                Row {
                    opacity: 0.5
                    Image { width: 24; height: 24; source: root.drawing; sourceSize: Qt.size(48, 48) }
                    SymbolIcon { width: 16; height: 16; name: "play.fill"; color: Theme.primaryText }
                }
            }
        },
        Component { Rectangle { width: 20; height: 20; color: Theme.windowBackground } },
        Component { Rectangle { width: 60; height: 40; radius: 16; color: Theme.cardFill; border.width: 1; border.color: Theme.cardStroke } },
        Component {
            Rectangle {
                width: 40; height: 40; radius: 8
                gradient: Gradient {
                    GradientStop { position: 0; color: Theme.secondaryFill }
                    GradientStop { position: 1; color: Theme.cardFill }
                }
            }
        },
        Component { ArtworkTile { readonly property bool ready: loaded; width: 30; height: 30; source: root.picture } },
        Component { ArtworkPlaceholder { width: 40; height: 40; radius: 8 } },
        Component { Image { width: 24; height: 24; source: root.drawing; sourceSize: Qt.size(48, 48) } },
        Component { Text { text: "Ab"; font.pixelSize: 13; color: Theme.primaryText } },
        // The controls of the look-ups' strip and the sheets.
        Component { BusyIndicator { width: 22; height: 22; padding: 0; running: true } },
        Component { ProgressBar { width: 80; from: 0; to: 10; value: 4 } },
        Component { Button { text: "Ok" } },
        // Enough glyphs for one text node to be drawn on its own.
        Component { Text { text: root.glyphs.repeat(3); width: 400; wrapMode: Text.WordWrap; font.pixelSize: 12; color: Theme.secondaryText } }
    ]

    visible: needed && !done
    enabled: false // a click through the page never reaches these
    width: 420; height: 200

    property int frames: 0
    Connections {
        target: root.needed && !root.done ? root.Window.window : null
        function onFrameSwapped() {
            // A frame a step; a picture that is still loading holds it (ten frames at most).
            root.frames += 1
            const waiting = sample.item !== null && sample.item.ready === false
            if (root.step < 0 || !waiting || root.frames >= 10) {
                root.frames = 0
                root.step += 1
            } else {
                root.Window.window.update()
            }
        }
    }

    Item {
        anchors.fill: parent
        clip: root.form >= 2
        Loader {
            id: sample
            scale: root.form % 2 === 1 ? 0.99 : 1
            sourceComponent: !root.needed || root.done ? null : root.inGlyphs ? glyphRun : root.kinds[root.kind]
        }
    }
    Component {
        id: glyphRun
        Text {
            readonly property int run: root.glyphRun % root.runsPerWeight
            text: run === 0 ? root.glyphs.charAt(0) : root.glyphs.substr(1 + (run - 1) * 10, 10)
            font.pixelSize: 13
            font.weight: root.weights[Math.min(root.weights.length - 1, Math.max(0, Math.floor(root.glyphRun / root.runsPerWeight)))]
            color: Theme.primaryText
        }
    }
}
