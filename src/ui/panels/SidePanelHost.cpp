/*
 * Holds the name of the one side panel shown; opening, closing and toggling all go through
 * setActivePanel, which ignores a repeated name.
 */
#include "ui/panels/SidePanelHost.h"

namespace vireo {

int SidePanelHost::panelWidth(const QString& panel)
{
    return (panel == QLatin1String(SidePanel::settings) || panel == QLatin1String(SidePanel::createCollection)) ? 370 : 300;
}

void SidePanelHost::setActivePanel(const QString& panel)
{
    if (panel == m_activePanel)
        return;
    m_activePanel = panel;
    emit activePanelChanged();
}

void SidePanelHost::closeSidePanel()
{
    // The drafts are cleared even when no panel was open.
    setActivePanel(QString());
    emit draftsCleared();
}

void SidePanelHost::togglePreferencesPanel()
{
    if (m_activePanel == QLatin1String(SidePanel::settings))
        closeSidePanel();
    else
        setActivePanel(QLatin1String(SidePanel::settings));
}

} // namespace vireo
