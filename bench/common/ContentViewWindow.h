#pragma once
// The window's real ContentView.qml in a 1200 x 800 window over `view` (header only: the
// benchmarks that use it link Qt Quick through the window library).
#include <QObject>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>

namespace vireo::bench {

inline QQuickWindow* loadContentViewWindow(QQmlApplicationEngine& engine, QObject* view)
{
    engine.addImportPath(QStringLiteral("qrc:/"));
    engine.rootContext()->setContextProperty(QStringLiteral("contentView"), view);
    engine.loadData(R"(
import QtQuick
import QtQuick.Controls
ApplicationWindow {
    visible: true
    width: 1200; height: 800
    Loader { anchors.fill: parent; source: "qrc:/Vireo/Window/ContentView.qml" }
}
)");
    return qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
}

} // namespace vireo::bench
