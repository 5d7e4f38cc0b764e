#pragma once

#include "browse/BrowseTypes.h"

#include <QStringList>

namespace vireo {

// The keys of the artist groups, in order: a change of them asks for the selection to be checked.
QStringList contentViewGroupKeys(const QList<ArtistGroup>& groups);

} // namespace vireo
