#pragma once
#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>

namespace vireo {

class LibraryScannerViewModel;
class LocalHTTPServerService;
class ContentView;

// The preferences panel: library folder buttons, library name, rescan and restore, the cloud,
// appearance and mini-player settings (each stored the moment it changes), and the one scroll
// target ("settings_qr_code").
class PreferencesModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the window's panels")
    Q_PROPERTY(QString folderText READ folderText NOTIFY libraryChanged)
    Q_PROPERTY(QString chooseFolderTitle READ chooseFolderTitle NOTIFY libraryChanged)
    Q_PROPERTY(QString rescanTitle READ rescanTitle NOTIFY libraryChanged)
    Q_PROPERTY(bool libraryButtonsEnabled READ libraryButtonsEnabled NOTIFY libraryChanged)
    Q_PROPERTY(QString libraryName READ libraryName NOTIFY settingsChanged)
    Q_PROPERTY(bool cloudStreamingEnabled READ cloudStreamingEnabled WRITE setCloudStreamingEnabled NOTIFY settingsChanged)
    Q_PROPERTY(bool prefersDarkMode READ prefersDarkMode WRITE setPrefersDarkMode NOTIFY settingsChanged)
    Q_PROPERTY(bool enableMiniPlayer READ enableMiniPlayer WRITE setEnableMiniPlayer NOTIFY settingsChanged)
    Q_PROPERTY(QString miniPlayerPosition READ miniPlayerPosition WRITE setMiniPlayerPosition NOTIFY settingsChanged)
    Q_PROPERTY(int miniPlayerPositionIndex READ miniPlayerPositionIndex NOTIFY settingsChanged)
    Q_PROPERTY(QVariantList positionOptions READ positionOptions CONSTANT)
    Q_PROPERTY(QString pendingScrollTarget READ pendingScrollTarget NOTIFY pendingScrollTargetChanged)
public:
    static constexpr const char* kQRCodeAnchor = "settings_qr_code";

    explicit PreferencesModel(ContentView* view, QObject* parent = nullptr);

    QString folderText() const;
    QString chooseFolderTitle() const;
    QString rescanTitle() const;
    bool libraryButtonsEnabled() const;
    QString libraryName() const;
    bool cloudStreamingEnabled() const;
    void setCloudStreamingEnabled(bool on);
    bool prefersDarkMode() const;
    void setPrefersDarkMode(bool on);
    bool enableMiniPlayer() const;
    void setEnableMiniPlayer(bool on);
    QString miniPlayerPosition() const;
    void setMiniPlayerPosition(const QString& position);
    int miniPlayerPositionIndex() const;
    QVariantList positionOptions() const;
    QString pendingScrollTarget() const;

    // The name field commits on Return and when editing ends (never per keystroke): the
    // server trims it, uses "My Library" for a blank one and stores it.
    Q_INVOKABLE void commitLibraryName(const QString& text);
    Q_INVOKABLE void chooseFolder();
    // Closes the panel, then the forced rescan of the folder, or the folder chooser.
    Q_INVOKABLE void rescan();
    Q_INVOKABLE void restoreBackup();

    // The panel scrolls to the returned anchor (once), which is cleared. Called when the panel
    // is built and whenever the target changes, so a panel opened with a target set scrolls too.
    Q_INVOKABLE QString takePendingScrollTarget();

signals:
    void libraryChanged();
    void settingsChanged();
    void pendingScrollTargetChanged();
    void restoreFinished();

private:
    ContentView* m_view;
    QPointer<LibraryScannerViewModel> m_library;
};

// The Connect rows: Vireo ID, pairing code with copy and refresh, the cloud quick link and
// the QR payload.
class PairingSectionModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the window's panels")
    Q_PROPERTY(QString vireoID READ vireoID NOTIFY changed)
    Q_PROPERTY(QString codeText READ codeText NOTIFY changed)
    Q_PROPERTY(QString quickLink READ quickLink NOTIFY changed)
    Q_PROPERTY(QString qrPayload READ qrPayload NOTIFY changed)
    Q_PROPERTY(QString localAddress READ localAddress NOTIFY changed)
    Q_PROPERTY(QString localAddressNote READ localAddressNote NOTIFY changed)
public:
    explicit PairingSectionModel(LocalHTTPServerService* server, QObject* parent = nullptr);

    QString vireoID() const;
    // The code, or "------" when there is none.
    QString codeText() const;
    // The quick link's text when it is an http or https address; empty otherwise.
    QString quickLink() const;
    QString qrPayload() const;
    // The address phones on this network reach the local server at; empty until it listens.
    QString localAddress() const;
    // Says so when the usual port was taken and the server listens on another; empty otherwise.
    QString localAddressNote() const;

    // Clears the clipboard, then writes the text.
    Q_INVOKABLE static void copyToClipboard(const QString& text);
    // The code at this moment, or an empty text.
    Q_INVOKABLE void copyPairingCode();
    Q_INVOKABLE void refreshPairingCode();
    // Opens the quick link in the browser; only an http or https address is opened.
    Q_INVOKABLE bool openQuickLink();
    // Each time the QR block is shown.
    Q_INVOKABLE void qrBlockShown();

signals:
    void changed();

private:
    QPointer<LocalHTTPServerService> m_server;
};

} // namespace vireo
