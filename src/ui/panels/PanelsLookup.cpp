/*
 * Finds the panels controller among a content view's direct children, null without one.
 */
#include "ui/panels/PanelsLookup.h"

#include "ui/panels/PanelsController.h"

namespace vireo {

PanelsController* PanelsLookup::of(QObject* contentView)
{
    return contentView ? contentView->findChild<PanelsController*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

} // namespace vireo
