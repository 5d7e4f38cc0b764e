#pragma once
#include <QObject>
#include <QString>

namespace vireo {

// Names of the side panels (the window's `activePanel`; empty = none).
namespace SidePanel {
inline constexpr const char* settings = "settings";
inline constexpr const char* editTrack = "editTrack";
inline constexpr const char* editAlbum = "editAlbum";
inline constexpr const char* editArtist = "editArtist";
inline constexpr const char* fixArtwork = "fixArtwork";
inline constexpr const char* createCollection = "createCollection";
} // namespace SidePanel

// Which side panel shows. Closing clears every panel's draft (draftsCleared). The slide
// animation belongs to the view; every change goes through here.
class SidePanelHost : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString activePanel READ activePanel NOTIFY activePanelChanged)
public:
    explicit SidePanelHost(QObject* parent = nullptr) : QObject(parent) {}

    QString activePanel() const { return m_activePanel; }
    // Width of a panel in points: 370 for the preferences and the collection creator, else 300.
    Q_INVOKABLE static int panelWidth(const QString& panel);

    Q_INVOKABLE void setActivePanel(const QString& panel);
    // No panel; every draft cleared.
    Q_INVOKABLE void closeSidePanel();
    Q_INVOKABLE void togglePreferencesPanel();

signals:
    void activePanelChanged();
    void draftsCleared();

private:
    QString m_activePanel;
};

} // namespace vireo
