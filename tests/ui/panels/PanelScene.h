/*
 * Loads one small QML application window from an inline string and shows the panels and pages of a
 * PanelsController in it. The controller goes in as the context property scenePanels, and the
 * root's mode property decides which part is visible or loaded, so a caller builds the scene,
 * checks that window is not null, sets a mode and then looks for items by object name. The side
 * panel stays instantiated in every mode and is merely hidden, while the tag, playlist and
 * overview pages sit in Loaders that build them when their mode is chosen. The controller is
 * borrowed and must outlive the scene.
 */
#pragma once
#include "ui/panels/PanelsController.h"

#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <memory>

// A statically linked QML module is registered when its plugin is imported by name; without these
// two the imports of Vireo.Panels and Vireo.Theme in the scene would have nothing linked in to
// resolve to.
Q_IMPORT_QML_PLUGIN(Vireo_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Vireo_PanelsPlugin)

namespace vireo::test {

// A window showing the real panels of a PanelsController the way the main window does: the
// active side panel at the trailing edge at its width, or one collection page, the polish
// sheet or the status cards. `mode`: "panel", "tag", "playlist", "tags", "playlists",
// "wizard", "cards".
class PanelScene {
public:
    // The width and height are applied after loading, because the QML root sets no size of its
    // own.
    explicit PanelScene(PanelsController* panels, int width = 1000, int height = 720)
    {
        engine.addImportPath(QStringLiteral("qrc:/"));
        // Set before loadData, since the bindings on scenePanels are evaluated while the objects
        // are created.
        engine.rootContext()->setContextProperty(QStringLiteral("scenePanels"), panels);
        engine.loadData(R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vireo.Panels
import Vireo.Theme
ApplicationWindow {
    id: root
    objectName: "sceneWindow"
    visible: true
    color: Theme.windowBackground
    property string mode: "panel"
    palette.window: Theme.windowBackground
    palette.windowText: Theme.primaryText
    palette.base: Theme.valueBoxFill
    palette.text: Theme.primaryText
    palette.button: Theme.valueBoxFill
    palette.buttonText: Theme.primaryText
    Rectangle {
        anchors.fill: parent
        visible: root.mode === "panel"
        color: Qt.rgba(0, 0, 0, 0.25)
    }
    SidePanelContent {
        objectName: "sidePanelHost"
        panels: scenePanels
        visible: root.mode === "panel"
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: scenePanels.view.activePanelWidth
    }
    Loader {
        anchors.fill: parent
        active: root.mode === "tag"
        sourceComponent: TagPageView { tagPage: scenePanels.tagPage }
    }
    Loader {
        anchors.fill: parent
        active: root.mode === "playlist"
        sourceComponent: PlaylistPageView { playlistPage: scenePanels.playlistPage; openTrackEditor: function(p) { scenePanels.openTrackEditor(p) } }
    }
    Loader {
        anchors.fill: parent
        active: root.mode === "tags"
        sourceComponent: CollectionsOverviewView { overview: scenePanels.tagsOverview }
    }
    Loader {
        anchors.fill: parent
        active: root.mode === "playlists"
        sourceComponent: CollectionsOverviewView { overview: scenePanels.playlistsOverview }
    }
    Rectangle {
        anchors.fill: parent
        visible: root.mode === "wizard"
        color: Qt.rgba(0, 0, 0, 0.35)
        PolishWizardSheetView { anchors.centerIn: parent; wizard: scenePanels.polishWizard; visible: scenePanels.polishWizard.isPresented }
    }
    GridLayout {
        visible: root.mode === "cards"
        anchors.fill: parent
        anchors.margins: 24
        columns: 3
        columnSpacing: 12
        rowSpacing: 12
        DashboardStatusCard { title: "ALBUMS"; value: "1,204"; detail: "12 missing artwork"; systemImage: "square.stack" }
        DashboardStatusCard { title: "SERVER"; value: "Listening on port 48484 with a long status text"; detail: "2 devices"; systemImage: "antenna.radiowaves.left.and.right"; accent: "#ff9500" }
        DashboardStatusCard { title: ""; value: ""; detail: ""; systemImage: "cloud" }
        LibraryPolishStatCard { title: "Tracks"; value: "12,345"; systemImage: "music.note" }
        LibraryPolishStatCard { title: "Needs Metadata"; value: "0"; systemImage: "tag" }
        ColumnLayout {
            Layout.fillWidth: true
            DashboardHealthRow { label: "Local Server"; value: "Ready"; isGood: true }
            DashboardHealthRow { label: "Vireo Cloud"; value: "Disconnected"; isGood: false }
        }
        Item { Layout.fillHeight: true; Layout.columnSpan: 3 }
    }
}
)");
        // A QML error leaves rootObjects empty; value(0) then gives null and window stays null,
        // which callers test before going on.
        window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
        if (window)
            window->resize(width, height);
    }

    // Needs a loaded window. The Loaders are synchronous, so the page of the new mode exists when
    // this returns, though it has not been drawn yet.
    void setMode(const QString& mode) { window->setProperty("mode", mode); }

    // By object name through the visual tree (delegates of repeaters have no QObject parent).
    QQuickItem* find(const QString& objectName) const
    {
        return window ? findIn(window->contentItem(), objectName) : nullptr;
    }

    // Depth first, parent before children, and the first match wins. Hidden items are found as
    // well, so a caller that needs a visible one has to check isVisible itself.
    static QQuickItem* findIn(QQuickItem* item, const QString& objectName)
    {
        if (!item)
            return nullptr;
        if (item->objectName() == objectName)
            return item;
        for (QQuickItem* child : item->childItems())
            if (QQuickItem* found = findIn(child, objectName))
                return found;
        return nullptr;
    }

    QQmlApplicationEngine engine;
    // Borrowed: the root object belongs to the engine and goes away with it.
    QQuickWindow* window = nullptr;
};

} // namespace vireo::test
