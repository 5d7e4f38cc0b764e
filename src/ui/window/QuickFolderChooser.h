#pragma once
#include "library/pipeline/FolderChooser.h"

#include <QObject>
#include <optional>

namespace vireo {

// The library model's folder chooser as a Qt Quick FolderDialog: a request is announced to the
// window's QML, which opens the dialog and answers through finish(). One request at a time; a
// new one first ends the previous as cancelled.
class QuickFolderChooser : public QObject, public FolderChooser {
    Q_OBJECT
    Q_PROPERTY(bool isOpen READ isOpen NOTIFY isOpenChanged)
    Q_PROPERTY(QString message READ message NOTIFY isOpenChanged)
    Q_PROPERTY(QString prompt READ prompt NOTIFY isOpenChanged)
public:
    explicit QuickFolderChooser(QObject* parent = nullptr);

    void chooseFolder(const Request& request, Completion done) override;
    // The dialog's answer: a local folder path or URL ("file:///..."), empty when cancelled.
    Q_INVOKABLE void finish(const QString& folder);

    bool isOpen() const { return bool(m_pending); }
    QString message() const { return m_request.message; }
    QString prompt() const { return m_request.prompt; }

    // Tests and the picture tool answer every request with this folder without a dialog.
    void setAutomaticAnswer(std::optional<QString> folder) { m_automatic = std::move(folder); }

signals:
    void isOpenChanged();

private:
    Request m_request;
    Completion m_pending;
    std::optional<QString> m_automatic;
};

} // namespace vireo
