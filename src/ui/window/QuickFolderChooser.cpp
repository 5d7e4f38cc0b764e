#include "QuickFolderChooser.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QUrl>

namespace vireo {

namespace {
const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kFileChooserInterface = QStringLiteral("org.freedesktop.portal.FileChooser");
const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");

// The portal's Response codes: 0 chosen, 1 cancelled by the user, 2 ended some other way.
constexpr uint kResponseChosen = 0;
constexpr uint kResponseCancelled = 1;
} // namespace

QuickFolderChooser::QuickFolderChooser(QObject* parent)
    : QObject(parent)
    , m_portalBus(QDBusConnection::sessionBus())
{
}

QString QuickFolderChooser::startFolder() const
{
    const QString home = QDir::homePath();
    const QString music = home + QStringLiteral("/Music");
    return QFileInfo(music).isDir() ? music : home;
}

QString QuickFolderChooser::resolveFolder(const QString& text) const
{
    QString path = text.trimmed();
    if (path.startsWith(QLatin1String("file:")))
        path = QUrl(path).toLocalFile();
    if (path == QLatin1String("~"))
        path = QDir::homePath();
    else if (path.startsWith(QLatin1String("~/")))
        path = QDir::homePath() + path.mid(1);
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        return {};
    const QFileInfo info(path);
    return info.isDir() ? QDir::cleanPath(info.absoluteFilePath()) : QString();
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
    if (m_portalBus && m_portalBus->isConnected())
        askPortal();
    else
        openDialog();
}

void QuickFolderChooser::askPortal()
{
    QDBusConnection bus = *m_portalBus;
    const quint64 serial = ++m_serial;
    // Listen on the request object the portal will use before asking, so a quick answer is not lost.
    const QString token = QStringLiteral("vireo_folder_%1").arg(serial);
    QString sender = bus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    watchRequest(kPortalPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token);

    QByteArray start = QFile::encodeName(startFolder());
    start.append('\0');
    const QVariantMap options{{QStringLiteral("handle_token"), token},
                              {QStringLiteral("accept_label"), m_request.prompt},
                              {QStringLiteral("modal"), true},
                              {QStringLiteral("multiple"), m_request.allowsMultipleSelection},
                              {QStringLiteral("directory"), m_request.canChooseDirectories},
                              {QStringLiteral("current_folder"), start}};
    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kFileChooserInterface,
                                                       QStringLiteral("OpenFile"));
    call << QString() << m_request.message << options;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, serial](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (serial != m_serial || !m_pending)
            return; // a newer request, or already answered
        const QDBusPendingReply<QDBusObjectPath> reply = *w;
        if (reply.isError()) {
            // No portal on this desktop (or it refused): the in-window dialog instead.
            forgetRequest();
            openDialog();
            return;
        }
        watchRequest(reply.value().path()); // older portals choose their own object path
    });
}

void QuickFolderChooser::watchRequest(const QString& handle)
{
    if (m_watchedHandles.contains(handle))
        return;
    m_portalBus->connect(QString(), handle, kRequestInterface, QStringLiteral("Response"), this,
                         SLOT(portalResponse(uint, QVariantMap)));
    m_watchedHandles.append(handle);
}

void QuickFolderChooser::forgetRequest()
{
    for (const QString& handle : std::as_const(m_watchedHandles))
        m_portalBus->disconnect(QString(), handle, kRequestInterface, QStringLiteral("Response"), this,
                                SLOT(portalResponse(uint, QVariantMap)));
    m_watchedHandles.clear();
}

void QuickFolderChooser::portalResponse(uint response, const QVariantMap& results)
{
    if (!m_pending || m_dialogOpen)
        return;
    forgetRequest();
    if (response == kResponseChosen) {
        const QStringList uris = results.value(QStringLiteral("uris")).toStringList();
        complete(uris.isEmpty() ? QString() : uris.first());
    } else if (response == kResponseCancelled) {
        complete(QString());
    } else {
        openDialog(); // the portal could not show its chooser
    }
}

void QuickFolderChooser::openDialog()
{
    m_dialogOpen = true;
    emit isOpenChanged();
}

void QuickFolderChooser::finish(const QString& folder)
{
    if (!m_pending)
        return;
    forgetRequest();
    ++m_serial; // any portal answer still on its way belongs to this ended request
    complete(folder);
}

void QuickFolderChooser::complete(const QString& folder)
{
    Completion done = std::move(m_pending);
    m_pending = nullptr;
    if (m_dialogOpen) {
        m_dialogOpen = false;
        emit isOpenChanged();
    }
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
