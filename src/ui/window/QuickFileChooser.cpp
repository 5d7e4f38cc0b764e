#include "QuickFileChooser.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>

namespace vireo {

namespace {
const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kFileChooserInterface = QStringLiteral("org.freedesktop.portal.FileChooser");
const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");

// The portal's Response codes: 0 chosen, 1 cancelled by the user, 2 ended some other way (the
// chooser's window closed, Escape). Only 0 chooses anything.
constexpr uint kResponseChosen = 0;

void registerFilterTypes()
{
    static const bool registered = [] {
        qDBusRegisterMetaType<PortalFilterRule>();
        qDBusRegisterMetaType<QList<PortalFilterRule>>();
        qDBusRegisterMetaType<PortalFilter>();
        qDBusRegisterMetaType<QList<PortalFilter>>();
        return true;
    }();
    Q_UNUSED(registered);
}
} // namespace

QDBusArgument& operator<<(QDBusArgument& argument, const PortalFilterRule& rule)
{
    argument.beginStructure();
    argument << rule.type << rule.pattern;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalFilterRule& rule)
{
    argument.beginStructure();
    argument >> rule.type >> rule.pattern;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const PortalFilter& filter)
{
    argument.beginStructure();
    argument << filter.name << filter.rules;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalFilter& filter)
{
    argument.beginStructure();
    argument >> filter.name >> filter.rules;
    argument.endStructure();
    return argument;
}

QuickFileChooser::QuickFileChooser(QObject* parent)
    : QObject(parent)
    , m_portalBus(QDBusConnection::sessionBus())
{
    registerFilterTypes();
}

QString QuickFileChooser::homeFolderOr(const QString& name)
{
    const QString home = QDir::homePath();
    const QString folder = home + QLatin1Char('/') + name;
    return QFileInfo(folder).isDir() ? folder : home;
}

void QuickFileChooser::setWindow(QWindow* window)
{
    if (m_window == window)
        return;
    m_window = window;
    emit windowChanged();
}

QString QuickFileChooser::portalParentWindow(const QString& platformName, WId id)
{
    if (id == 0)
        return {};
    if (platformName == QLatin1String("xcb"))
        return QStringLiteral("x11:") + QString::number(quint64(id), 16);
    return {};
}

QString QuickFileChooser::portalParentWindow(QWindow* window)
{
    if (!window || !window->handle())
        return {};
    return portalParentWindow(QGuiApplication::platformName(), window->winId());
}

QString QuickFileChooser::resolveFolder(const QString& text) const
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

QVariantList QuickFileChooser::entries(const QString& folder) const
{
    QVariantList out;
    if (folder.isEmpty())
        return out;
    QDir dir(folder);
    QDir::Filters filters = QDir::AllDirs | QDir::NoDotAndDotDot;
    if (m_request.choosesFiles)
        filters |= QDir::Files;
    const QFileInfoList found = dir.entryInfoList(filters, QDir::DirsFirst | QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& info : found) {
        if (!info.isDir() && !QDir::match(m_request.nameFilters, info.fileName()))
            continue;
        out.append(QVariantMap{{QStringLiteral("fileName"), info.fileName()},
                               {QStringLiteral("filePath"), info.absoluteFilePath()},
                               {QStringLiteral("fileIsDir"), info.isDir()}});
    }
    return out;
}

void QuickFileChooser::choose(const FileRequest& request, Answer done)
{
    if (m_automatic) {
        done(m_automatic);
        return;
    }
    if (m_pending) {
        // Quick clicks ask again before the first chooser shows: a second one would hide the
        // first, whose answer is the one the user gives.
        bringForward();
        done(std::nullopt);
        return;
    }
    m_request = request;
    m_pending = std::move(done);
    emit requestStarted();
    if (m_portalBus && m_portalBus->isConnected())
        askPortal();
    else
        openDialog();
}

void QuickFileChooser::askPortal()
{
    QDBusConnection bus = *m_portalBus;
    const quint64 serial = ++m_serial;
    if (!m_portalWatcher) {
        m_portalWatcher = new QDBusServiceWatcher(kPortalService, bus, QDBusServiceWatcher::WatchForUnregistration, this);
        connect(m_portalWatcher, &QDBusServiceWatcher::serviceUnregistered, this, &QuickFileChooser::portalGone);
    } else {
        m_portalWatcher->setConnection(bus);
    }
    // Listen on the request object the portal will use before asking, so a quick answer is not lost.
    const QString token = QStringLiteral("vireo_choose_%1").arg(serial);
    QString sender = bus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    watchRequest(kPortalPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token);

    QByteArray start = QFile::encodeName(m_request.startFolder);
    start.append('\0');
    QVariantMap options{{QStringLiteral("handle_token"), token},
                        {QStringLiteral("accept_label"), m_request.prompt},
                        {QStringLiteral("modal"), true},
                        {QStringLiteral("multiple"), m_request.allowsMultipleSelection},
                        {QStringLiteral("directory"), !m_request.choosesFiles},
                        {QStringLiteral("current_folder"), start}};
    if (m_request.choosesFiles && !m_request.filter.rules.isEmpty()) {
        options.insert(QStringLiteral("filters"), QVariant::fromValue(QList<PortalFilter>{m_request.filter}));
        options.insert(QStringLiteral("current_filter"), QVariant::fromValue(m_request.filter));
    }
    // The window asked from, or the one the user is in: the desktop's chooser belongs to it.
    QWindow* parent = m_window ? m_window.data() : QGuiApplication::focusWindow();
    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kFileChooserInterface,
                                                       QStringLiteral("OpenFile"));
    call << portalParentWindow(parent) << m_request.message << options;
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

void QuickFileChooser::bringForward()
{
    // The portal has no call to raise its chooser; it is a modal dialog of our window, and
    // activating that window brings the dialog up with it.
    if (!m_dialogOpen && m_window)
        m_window->requestActivate();
    emit broughtForward();
}

void QuickFileChooser::portalGone()
{
    // A portal that quits without answering would leave the request waiting for ever, and
    // every later click refused.
    if (m_pending && !m_dialogOpen && !m_watchedHandles.isEmpty())
        finish(QString());
}

void QuickFileChooser::watchRequest(const QString& handle)
{
    if (m_watchedHandles.contains(handle))
        return;
    // Only the portal that was asked may answer: the bus matches its unique name, so another
    // client sending Response on the same object path is not heard.
    m_portalBus->connect(kPortalService, handle, kRequestInterface, QStringLiteral("Response"), this,
                         SLOT(portalResponse(uint, QVariantMap)));
    m_watchedHandles.append(handle);
}

void QuickFileChooser::forgetRequest()
{
    for (const QString& handle : std::as_const(m_watchedHandles))
        m_portalBus->disconnect(kPortalService, handle, kRequestInterface, QStringLiteral("Response"), this,
                                SLOT(portalResponse(uint, QVariantMap)));
    m_watchedHandles.clear();
}

void QuickFileChooser::portalResponse(uint response, const QVariantMap& results)
{
    if (!m_pending || m_dialogOpen)
        return;
    forgetRequest();
    // Every answer is the user's: a chooser closed without choosing must not bring up a second
    // one. Only a portal that is missing or fails the call itself leaves it to our own dialog.
    const QStringList uris = results.value(QStringLiteral("uris")).toStringList();
    complete(response == kResponseChosen && !uris.isEmpty() ? uris.first() : QString());
}

void QuickFileChooser::openDialog()
{
    m_dialogOpen = true;
    emit isOpenChanged();
}

void QuickFileChooser::finish(const QString& path)
{
    if (!m_pending)
        return;
    forgetRequest();
    ++m_serial; // any portal answer still on its way belongs to this ended request
    complete(path);
}

void QuickFileChooser::cancel()
{
    if (!m_pending)
        return;
    // The portal's chooser is a window of its own: ask it to go away too.
    if (m_portalBus && !m_dialogOpen) {
        for (const QString& handle : std::as_const(m_watchedHandles))
            m_portalBus->asyncCall(
                QDBusMessage::createMethodCall(kPortalService, handle, kRequestInterface, QStringLiteral("Close")));
    }
    finish(QString());
}

void QuickFileChooser::complete(const QString& answer)
{
    Answer done = std::move(m_pending);
    m_pending = nullptr;
    if (m_dialogOpen) {
        m_dialogOpen = false;
        emit isOpenChanged();
    }
    QString path = answer;
    if (answer.startsWith(QLatin1String("file:")))
        path = QUrl(answer).toLocalFile();
    // Only an existing file (or folder) counts as chosen.
    const QFileInfo info(path);
    if (path.isEmpty() || (m_request.choosesFiles ? !info.isFile() : !info.isDir()))
        done(std::nullopt);
    else
        done(info.absoluteFilePath());
}

} // namespace vireo
