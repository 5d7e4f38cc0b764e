#pragma once
#include "library/pipeline/FolderChooser.h"

#include <QDBusConnection>
#include <QObject>
#include <QVariantMap>
#include <optional>

namespace vireo {

// The library model's folder chooser. It asks the desktop's own folder chooser through the
// XDG desktop portal (org.freedesktop.portal.FileChooser) when the session bus offers one;
// otherwise, or when the portal fails, the request is announced to the window's QML, which
// shows its in-window folder dialog and answers through finish(). One request at a time; a new
// one first ends the previous as cancelled.
class QuickFolderChooser : public QObject, public FolderChooser {
    Q_OBJECT
    Q_PROPERTY(bool isOpen READ isOpen NOTIFY isOpenChanged)
    Q_PROPERTY(QString message READ message NOTIFY isOpenChanged)
    Q_PROPERTY(QString prompt READ prompt NOTIFY isOpenChanged)
    Q_PROPERTY(QString startFolder READ startFolder NOTIFY isOpenChanged)
public:
    explicit QuickFolderChooser(QObject* parent = nullptr);

    void chooseFolder(const Request& request, Completion done) override;
    // The dialog's answer: a local folder path or URL ("file:///..."), empty when cancelled.
    Q_INVOKABLE void finish(const QString& folder);
    // A typed path ("~/Music", "/srv/music/", a file: URL) as an absolute folder path; empty
    // when it names no existing folder.
    Q_INVOKABLE QString resolveFolder(const QString& text) const;

    // True while the in-window dialog is asked for (not while the portal's chooser is up).
    bool isOpen() const { return m_dialogOpen; }
    QString message() const { return m_request.message; }
    QString prompt() const { return m_request.prompt; }
    // Where the chooser opens: ~/Music when it exists, else the home folder.
    QString startFolder() const;

    // Tests and the picture tool answer every request with this folder without a dialog.
    void setAutomaticAnswer(std::optional<QString> folder) { m_automatic = std::move(folder); }
    // The bus on which the portal is looked for (the session bus unless set; none: never).
    void setPortalBus(std::optional<QDBusConnection> bus) { m_portalBus = std::move(bus); }

signals:
    void isOpenChanged();

private slots:
    void portalResponse(uint response, const QVariantMap& results);

private:
    void askPortal();
    void openDialog();
    void watchRequest(const QString& handle);
    void forgetRequest();
    void complete(const QString& folder);

    Request m_request;
    Completion m_pending;
    bool m_dialogOpen = false;
    std::optional<QString> m_automatic;
    std::optional<QDBusConnection> m_portalBus;
    QStringList m_watchedHandles; // request objects whose Response is listened to
    quint64 m_serial = 0;         // tells a late portal answer from the current request's
};

} // namespace vireo
