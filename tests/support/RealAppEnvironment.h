#pragma once

#include <QProcessEnvironment>
#include <QString>

namespace vireo::test {

// Where a started `vireo` keeps its things: its own folders, and the test driver's socket.
struct RealAppFolders {
    QString data;
    QString config;
    QString cache;
    QString runtime;
    QString driverSocket;
};

// The environment the real `vireo` runs in under the end-to-end tests and the app benches: on
// the given X display and session bus (never the desktop's Wayland), with its folders and its
// test driver; the rest as this process has it.
inline QProcessEnvironment realAppEnvironment(const QString& display, const QString& busAddress,
                                              const RealAppFolders& folders)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
    env.insert(QStringLiteral("XDG_DATA_HOME"), folders.data);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), folders.config);
    env.insert(QStringLiteral("XDG_CACHE_HOME"), folders.cache);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), folders.runtime);
    env.insert(QStringLiteral("VIREO_TEST_DRIVER"), folders.driverSocket);
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return env;
}

} // namespace vireo::test
