/*
 * Turns side panels and collection draft kinds into text names and back, and gives each panel its
 * width.
 */
#include "PanelTypes.h"

namespace vireo {

QString sidePanelName(SidePanel panel)
{
    switch (panel) {
    case SidePanel::settings: return QStringLiteral("settings");
    case SidePanel::editTrack: return QStringLiteral("editTrack");
    case SidePanel::editAlbum: return QStringLiteral("editAlbum");
    case SidePanel::editArtist: return QStringLiteral("editArtist");
    case SidePanel::fixArtwork: return QStringLiteral("fixArtwork");
    case SidePanel::createCollection: return QStringLiteral("createCollection");
    }
    // Reached only by a value outside the enum. Without a default case, compilers can warn when a
    // new panel lacks a name.
    return {};
}

std::optional<SidePanel> sidePanelFromName(const QString& name)
{
    // Looking names up through sidePanelName keeps each spelling in one place, but a new panel
    // must be added to this list too. The empty name matches none and gives nullopt.
    for (SidePanel panel : {SidePanel::settings, SidePanel::editTrack, SidePanel::editAlbum, SidePanel::editArtist,
                            SidePanel::fixArtwork, SidePanel::createCollection}) {
        if (sidePanelName(panel) == name)
            return panel;
    }
    return std::nullopt;
}

int sidePanelWidth(SidePanel panel)
{
    return panel == SidePanel::settings || panel == SidePanel::createCollection ? 370 : 300;
}

QString collectionDraftKindName(CollectionDraftKind kind)
{
    return kind == CollectionDraftKind::albumTag ? QStringLiteral("albumTag") : QStringLiteral("playlist");
}

std::optional<CollectionDraftKind> collectionDraftKindFromName(const QString& name)
{
    if (name == QLatin1String("albumTag"))
        return CollectionDraftKind::albumTag;
    if (name == QLatin1String("playlist"))
        return CollectionDraftKind::playlist;
    return std::nullopt;
}

} // namespace vireo
