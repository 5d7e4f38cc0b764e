#pragma once
#include <QString>

namespace vireo::serverkeys {

// User-default keys the server reads and writes from more than one of its files.
inline const QString kLibraryName = QStringLiteral("mac.library.name");
inline const QString kStreamingEnabled = QStringLiteral("mac.cloud.streamingEnabled");
inline const QString kCloudBaseURL = QStringLiteral("mac.cloud.baseURL");

} // namespace vireo::serverkeys
