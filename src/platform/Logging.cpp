/*
 * Defines the logging categories; at QtInfoMsg their debug messages are off by default.
 */
#include "Logging.h"

Q_LOGGING_CATEGORY(lcLibrary, "vireo-app.library", QtInfoMsg)
Q_LOGGING_CATEGORY(lcServer, "vireo-app.server", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPlayback, "vireo-app.playback", QtInfoMsg)
Q_LOGGING_CATEGORY(lcShell, "vireo-app.shell", QtInfoMsg)
