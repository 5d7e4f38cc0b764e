pragma Singleton
import QtQuick
import Vireo.Theme

// The one visual language of the window, the tray window and the mini player: colours for the
// dark and light appearance (chosen by the "vireo_prefers_dark_mode" setting, dark when never
// written), sizes and the symbol map. Components that must follow the stored value with its
// light default (the mini player) use `storedDark` instead of `dark`.
QtObject {
    readonly property bool dark: UserSettings.prefersDarkMode
    readonly property bool storedDark: UserSettings.storedPrefersDarkMode

    function rgb(r, g, b, a) { return Qt.rgba(r, g, b, a === undefined ? 1 : a) }
    function pick(darkColor, lightColor) { return dark ? darkColor : lightColor }

    // Brand teal, the accent of every control in both appearances.
    readonly property color brand: rgb(0.08, 0.79, 0.72)
    readonly property color brandTint: rgb(0.08, 0.79, 0.72, 0.14)
    // Teal for text: the brand colour is too pale on the light page.
    readonly property color brandText: pick(brand, rgb(0.0, 0.45, 0.40))

    // Window
    readonly property color windowBackground: pick(rgb(0.10, 0.11, 0.13), rgb(0.95, 0.96, 0.98))
    readonly property color topBarBackground: pick(rgb(0.13, 0.14, 0.17, 0.92), rgb(1, 1, 1, 0.86))
    readonly property color panelBorderColor: pick(rgb(0.29, 0.33, 0.42), rgb(0.84, 0.87, 0.91))
    readonly property color valueBoxFill: pick(rgb(0.20, 0.22, 0.26), rgb(0.91, 0.93, 0.95))
    readonly property color cardFill: pick(rgb(0.16, 0.18, 0.22, 0.94), rgb(1, 1, 1, 0.92))
    readonly property color cardStroke: pick(rgb(0.31, 0.35, 0.42), rgb(0.84, 0.87, 0.91))
    readonly property color shadow: rgb(0, 0, 0, 0.14)

    // Controls: outlines stand out at least 3:1 from the page, texts 4.5:1 from their fill.
    // The light appearance takes a deeper teal for filled controls (white knobs, outlines).
    readonly property color controlOutline: pick(rgb(0.54, 0.58, 0.67), rgb(0.44, 0.48, 0.54))
    readonly property color controlAccent: pick(brand, rgb(0.02, 0.52, 0.47))
    // Fill of prominent buttons under white labels (4.5:1 in both appearances).
    readonly property color accentFill: rgb(0.0, 0.50, 0.45)
    readonly property color highlightFill: pick(rgb(0.18, 0.31, 0.30), rgb(0.84, 0.95, 0.93))
    readonly property color menuFill: pick(rgb(0.16, 0.18, 0.22), rgb(1, 1, 1))

    // Text styles ("primary" and "secondary" of the system)
    readonly property color primaryText: pick(rgb(0.93, 0.94, 0.96), rgb(0.11, 0.12, 0.14))
    // Light: deep enough for 4.5:1 on the page and on field fills.
    readonly property color secondaryText: pick(rgb(0.63, 0.67, 0.75), rgb(0.36, 0.41, 0.50))
    readonly property color secondaryFill: pick(rgb(0.63, 0.67, 0.75, 0.15), rgb(0.41, 0.47, 0.57, 0.15))

    // Now-playing bar
    readonly property color barBase: pick(rgb(0.16, 0.18, 0.22, 0.62), rgb(1, 1, 1, 0.75))
    readonly property color barMaterial: pick(rgb(0.20, 0.22, 0.27, 0.58), rgb(0.96, 0.97, 0.98, 0.62))
    readonly property color barSheen: pick(rgb(0.15, 0.17, 0.22, 0.14), rgb(1, 1, 1, 0.14))
    // What the bar shows where no blur of the page beneath can be drawn: the layers above
    // over the window, opaque.
    readonly property color barBackdrop: pick(rgb(0.17, 0.19, 0.23), rgb(0.97, 0.98, 0.99))
    readonly property color closeTile: pick(rgb(0.2, 0.22, 0.28, 0.92), rgb(1, 1, 1, 0.75))
    readonly property color expandBadgeFill: pick(rgb(0, 0, 0, 0.55), rgb(1, 1, 1, 0.82))
    readonly property color expandBadgeSymbol: pick(rgb(1, 1, 1, 0.92), rgb(0, 0, 0, 0.72))

    // Mini player (stored setting, light when never written)
    readonly property color miniBackground: storedDark ? rgb(0.16, 0.18, 0.22, 0.94) : rgb(1, 1, 1, 0.96)
    readonly property color miniBorder: storedDark ? rgb(0.29, 0.33, 0.42) : rgb(0.84, 0.87, 0.91)
    readonly property color miniTitle: storedDark ? rgb(1, 1, 1, 0.95) : rgb(0.11, 0.12, 0.14)
    readonly property color miniSubtitle: storedDark ? rgb(1, 1, 1, 0.72) : rgb(0.41, 0.47, 0.57)
    readonly property color miniButton: storedDark ? rgb(1, 1, 1, 0.95) : rgb(0.11, 0.12, 0.14)
    readonly property color miniScrubTrack: storedDark ? rgb(1, 1, 1, 0.24) : rgb(0, 0, 0, 0.1)
    readonly property color miniFailureText: storedDark ? rgb(1, 0.74, 0.45) : rgb(0.66, 0.29, 0)
    readonly property color miniArtworkFill: storedDark ? rgb(0.63, 0.67, 0.75, 0.18) : rgb(0.41, 0.47, 0.57, 0.18)

    // Tray window: a neutral card in the app's appearance.
    readonly property color trayBackground: pick(rgb(0.14, 0.15, 0.18), rgb(0.97, 0.97, 0.98))
    readonly property color trayPrimary: pick(rgb(0.93, 0.94, 0.96), rgb(0.11, 0.12, 0.14))
    readonly property color traySecondary: pick(rgb(0.63, 0.67, 0.75), rgb(0.41, 0.45, 0.52))
    readonly property color trayDivider: pick(rgb(1, 1, 1, 0.1), rgb(0, 0, 0, 0.1))
    readonly property color trayHover: pick(rgb(1, 1, 1, 0.08), rgb(0, 0, 0, 0.08))

    // Why a song could not be played (the now-playing bar and the tray window).
    readonly property color failureSymbol: "#ff9500"
    readonly property color failureText: pick(rgb(1, 0.74, 0.45), rgb(0.66, 0.29, 0))

    // Type
    readonly property string fontFamily: "DejaVu Sans"
}
