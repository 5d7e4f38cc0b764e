#include "QuickFolderChooser.h"

#include <QFileInfo>
#include <QUrl>

namespace vireo {

QuickFolderChooser::QuickFolderChooser(QObject* parent)
    : QObject(parent)
{
}

void QuickFolderChooser::chooseFolder(const Request& request, Completion done)
{
    if (m_automatic) {
        done(m_automatic);
        return;
    }
    if (m_pending)
        finish(QString());
    m_request = request;
    m_pending = std::move(done);
    emit isOpenChanged();
}

void QuickFolderChooser::finish(const QString& folder)
{
    if (!m_pending)
        return;
    Completion done = std::move(m_pending);
    m_pending = nullptr;
    emit isOpenChanged();
    QString path = folder;
    if (folder.startsWith(QLatin1String("file:")))
        path = QUrl(folder).toLocalFile();
    // Only an existing folder counts as chosen.
    if (path.isEmpty() || !QFileInfo(path).isDir())
        done(std::nullopt);
    else
        done(QFileInfo(path).absoluteFilePath());
}

} // namespace vireo
