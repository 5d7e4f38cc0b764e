#pragma once
#include "browse/BrowseTypes.h"

namespace vireo {

// Album count (by browsing artist key "|" album key), albums of which no track has artwork,
// and tracks with incomplete metadata (blank or "Unknown Artist"/"Unknown Album", no year or
// no track number). Pure; safe on any thread.
DashboardStats computeDashboardStats(const QList<LocalTrack>& tracks);

} // namespace vireo
