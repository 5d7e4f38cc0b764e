#pragma once
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>
#include <QWindow>
#include <functional>
#include <optional>

namespace vireo {

// One rule of a portal file filter: (0, glob) or (1, MIME type).
struct PortalFilterRule {
    uint type = 0;
    QString pattern;
    bool operator==(const PortalFilterRule&) const = default;
};
// A named portal file filter, a(sa(us)) on the bus.
struct PortalFilter {
    QString name;
    QList<PortalFilterRule> rules;
    bool operator==(const PortalFilter&) const = default;
};
QDBusArgument& operator<<(QDBusArgument& argument, const PortalFilterRule& rule);
const QDBusArgument& operator>>(const QDBusArgument& argument, PortalFilterRule& rule);
QDBusArgument& operator<<(QDBusArgument& argument, const PortalFilter& filter);
const QDBusArgument& operator>>(const QDBusArgument& argument, PortalFilter& filter);

// A file or folder chooser of the window. It asks the desktop's own chooser through the XDG
// desktop portal (org.freedesktop.portal.FileChooser) when the session bus offers one, as a
// dialog of the window it was asked from, and whatever it answers is the user's answer (closing
// it chooses nothing). Without a portal, or when the call to it fails, the request is announced
// to the window's QML, which shows its in-window dialog and answers through finish().
// One chooser at a time: a request made while one is up (a second quick click) brings that one
// forward and ends at once with nothing chosen; the chooser already up gives the answer.
class QuickFileChooser : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isOpen READ isOpen NOTIFY isOpenChanged)
    Q_PROPERTY(QString message READ message NOTIFY isOpenChanged)
    Q_PROPERTY(QString prompt READ prompt NOTIFY isOpenChanged)
    Q_PROPERTY(QString startFolder READ requestStartFolder NOTIFY isOpenChanged)
    Q_PROPERTY(bool choosesFiles READ choosesFiles NOTIFY isOpenChanged)
    Q_PROPERTY(QStringList nameFilters READ nameFilters NOTIFY isOpenChanged)
    Q_PROPERTY(QWindow* window READ window WRITE setWindow NOTIFY windowChanged)
public:
    struct FileRequest {
        QString message;        // the chooser's title
        QString prompt;         // its confirm button
        bool choosesFiles = false; // one file; otherwise one folder
        bool allowsMultipleSelection = false;
        QString startFolder;
        PortalFilter filter;       // files only: what the portal offers
        QStringList nameFilters;   // files only: globs of the in-window dialog ("*.png")
    };
    using Answer = std::function<void(std::optional<QString> path)>;

    explicit QuickFileChooser(QObject* parent = nullptr);

    // Calls done once with the chosen existing file (or folder) as an absolute path, or nothing
    // (also at once when a chooser is already up).
    void choose(const FileRequest& request, Answer done);
    // The dialog's answer: a local path or URL ("file:///..."), empty when cancelled.
    Q_INVOKABLE void finish(const QString& path);
    // Ends the open request as cancelled, whichever dialog shows it: the in-window one closes,
    // the desktop's chooser is asked to close. Nothing happens when none is open.
    Q_INVOKABLE void cancel();
    // Whether a request waits for its answer (in either dialog).
    bool isPending() const { return bool(m_pending); }
    // A typed path ("~/Music", "/srv/music/", a file: URL) as an absolute folder path; empty
    // when it names no existing folder.
    Q_INVOKABLE QString resolveFolder(const QString& text) const;
    // What the in-window dialog lists in a folder: its folders, then (when a file is asked for)
    // the files the name filters let through, each by name ignoring case, hidden ones left out;
    // maps of fileName, filePath and fileIsDir. Read from the path itself, so names holding '#',
    // '?' or '%' are listed as they are.
    Q_INVOKABLE QVariantList entries(const QString& folder) const;

    // True while the in-window dialog is asked for (not while the portal's chooser is up).
    bool isOpen() const { return m_dialogOpen; }
    QString message() const { return m_request.message; }
    QString prompt() const { return m_request.prompt; }
    QString requestStartFolder() const { return m_request.startFolder; }
    bool choosesFiles() const { return m_request.choosesFiles; }
    QStringList nameFilters() const { return m_request.nameFilters; }

    // The window the chooser belongs to (the portal's dialog is made a dialog of it).
    QWindow* window() const { return m_window; }
    void setWindow(QWindow* window);
    // How the portal names a parent window: "x11:<hex id>" on X11; empty where the window
    // system gives no handle the portal can use (Wayland needs an exported one).
    static QString portalParentWindow(const QString& platformName, WId id);
    static QString portalParentWindow(QWindow* window);

    // `home`/name when that folder exists, else the home folder.
    static QString homeFolderOr(const QString& name);

    // Tests and the picture tool answer every request with this path without a dialog.
    void setAutomaticAnswer(std::optional<QString> path) { m_automatic = std::move(path); }
    // The bus on which the portal is looked for (the session bus unless set; none: never).
    void setPortalBus(std::optional<QDBusConnection> bus) { m_portalBus = std::move(bus); }

signals:
    void isOpenChanged();
    void windowChanged();
    // A request was made (before either dialog shows it).
    void requestStarted();
    // Another request came while this one is up: its dialog is to come to the front.
    void broughtForward();

private slots:
    void portalResponse(uint response, const QVariantMap& results);
    void portalGone();

private:
    void askPortal();
    void openDialog();
    void watchRequest(const QString& handle);
    void forgetRequest();
    void complete(const QString& path);
    void bringForward();

    FileRequest m_request;
    Answer m_pending;
    bool m_dialogOpen = false;
    std::optional<QString> m_automatic;
    std::optional<QDBusConnection> m_portalBus;
    QPointer<QWindow> m_window;
    QStringList m_watchedHandles; // request objects whose Response is listened to
    QPointer<QDBusServiceWatcher> m_portalWatcher;
    quint64 m_serial = 0;         // tells a late portal answer from the current request's
};

} // namespace vireo

Q_DECLARE_METATYPE(vireo::PortalFilterRule)
Q_DECLARE_METATYPE(vireo::PortalFilter)
