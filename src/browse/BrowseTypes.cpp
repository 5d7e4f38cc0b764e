/*
 * Converts Discover tabs to and from their raw names. The reverse lookup walks allDiscoverTabs and
 * compares names, so a new tab needs both a case in the switch and a place in that list to be
 * found again.
 */
#include "BrowseTypes.h"

namespace vireo {

QString discoverTabRawValue(DiscoverTab tab)
{
    switch (tab) {
    case DiscoverTab::recentlyAdded: return QStringLiteral("recentlyAdded");
    case DiscoverTab::recentlyPlayed: return QStringLiteral("recentlyPlayed");
    case DiscoverTab::rediscover: return QStringLiteral("rediscover");
    }
    return QString();
}

std::optional<DiscoverTab> discoverTabFromRawValue(const QString& raw)
{
    for (DiscoverTab tab : allDiscoverTabs()) {
        if (discoverTabRawValue(tab) == raw)
            return tab;
    }
    return std::nullopt;
}

QList<DiscoverTab> allDiscoverTabs()
{
    return {DiscoverTab::recentlyAdded, DiscoverTab::recentlyPlayed, DiscoverTab::rediscover};
}

} // namespace vireo
