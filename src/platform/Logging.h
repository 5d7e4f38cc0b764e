#pragma once
#include <QLoggingCategory>

// One category per component: "vireo-app.library", "vireo-app.server", "vireo-app.playback"
// (the player and the now-playing surfaces) and "vireo-app.shell" (windows, single instance).
Q_DECLARE_LOGGING_CATEGORY(lcLibrary)
Q_DECLARE_LOGGING_CATEGORY(lcServer)
Q_DECLARE_LOGGING_CATEGORY(lcPlayback)
Q_DECLARE_LOGGING_CATEGORY(lcShell)
