#include "Logging.h"

Q_LOGGING_CATEGORY(lcLibrary, "vireo-app.library", QtInfoMsg)
Q_LOGGING_CATEGORY(lcServer, "vireo-app.server", QtInfoMsg)
