#pragma once
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace vireo {

class UserDefaults;

// The appearance and mini-player settings as observable properties over the user defaults
// (written the moment they change; a change made anywhere, e.g. the tray window's switch, is
// announced here too). QML: the singleton UserSettings of Vireo.Theme.
class UserSettings : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // The main window's appearance: "vireo_prefers_dark_mode", dark when never written.
    Q_PROPERTY(bool prefersDarkMode READ prefersDarkMode WRITE setPrefersDarkMode NOTIFY prefersDarkModeChanged)
    // The same key as the mini player reads it: light when never written.
    Q_PROPERTY(bool storedPrefersDarkMode READ storedPrefersDarkMode NOTIFY prefersDarkModeChanged)
    Q_PROPERTY(bool enableMiniPlayer READ enableMiniPlayer WRITE setEnableMiniPlayer NOTIFY enableMiniPlayerChanged)
    Q_PROPERTY(QString miniPlayerPosition READ miniPlayerPosition WRITE setMiniPlayerPosition NOTIFY miniPlayerPositionChanged)
public:
    explicit UserSettings(QObject* parent = nullptr);
    explicit UserSettings(UserDefaults* defaults, QObject* parent = nullptr);

    bool prefersDarkMode() const;
    void setPrefersDarkMode(bool dark);
    bool storedPrefersDarkMode() const;
    bool enableMiniPlayer() const;
    void setEnableMiniPlayer(bool enabled);
    // "top_right" when absent.
    QString miniPlayerPosition() const;
    void setMiniPlayerPosition(const QString& position);

signals:
    void prefersDarkModeChanged();
    void enableMiniPlayerChanged();
    void miniPlayerPositionChanged();

private:
    UserDefaults& defaults() const;
    UserDefaults* m_defaults = nullptr; // null: the shared defaults
};

} // namespace vireo
