#pragma once
#include <QLoggingCategory>

// One category per component: "vireo-app.library" and "vireo-app.server".
Q_DECLARE_LOGGING_CATEGORY(lcLibrary)
Q_DECLARE_LOGGING_CATEGORY(lcServer)
