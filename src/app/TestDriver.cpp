/*
 * Turns JSON lines from a local socket into actions on the running window and sends back one
 * answer per line. Bytes pass through readCommands, which parses a line and gives it to handle;
 * handle finds an object or item by name, reads it or acts on it, and builds the answer. Clicks
 * and typing wait in nested event loops (waitUntil), so the window keeps working meanwhile and
 * handle can be entered again from another connection. Signal counts, gap figures and the painted
 * row collect in members between commands, so the starting command must come before the one that
 * reads the result.
 */
#include "TestDriver.h"
#include "AppShell.h"

#include "browse/BrowsingModel.h"
#include "library/pipeline/LibraryScannerViewModel.h"
#include "playback/DesktopPlaybackController.h"
#include "platform/Logging.h"
#include "platform/ServiceEndpoints.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <ctime>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#ifdef VIREO_HAS_WINDOW_MODULE
#include "ui/window/ContentView.h"
#include "ui/window/QuickFolderChooser.h"
#endif

namespace vireo {

namespace {

// Processor time used by the calling thread, not by the process, so two readings can only be
// subtracted when both were taken on the same thread. 1 s and 500000 ns give 1000500.
qint64 threadProcessorUs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Time this thread has spent ready to run but not given a core (0 where the kernel keeps no count).
qint64 threadCoreWaitUs()
{
    QFile stats(QStringLiteral("/proc/thread-self/schedstat"));
    if (!stats.open(QIODevice::ReadOnly))
        return 0;
    // The kernel writes time run, time waited for a core and a count of slices, the times in
    // nanoseconds. "5000000 6789000 42" therefore gives 6789 microseconds.
    const QList<QByteArray> fields = stats.readAll().simplified().split(' ');
    return fields.size() >= 2 ? fields.at(1).toLongLong() / 1000 : 0;
}

// A command line longer than this is not a driver's: the connection is dropped.
constexpr qint64 kMaxCommandBytes = 1 << 20;

QJsonObject failure(const QString& error)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
}

QJsonObject success(QJsonObject fields = {})
{
    fields.insert(QStringLiteral("ok"), true);
    return fields;
}

QJsonValue toJson(const QVariant& value)
{
    if (!value.isValid())
        return QJsonValue::Null;
    const QJsonValue json = QJsonValue::fromVariant(value);
    if (!json.isNull())
        return json;
    // A value that became JSON null but can be read as text is sent as that text, even when empty,
    // so null is left for values with no readable form.
    if (value.canConvert<QString>())
        return value.toString();
    return QJsonValue::Null;
}

// Runs the event loop until the condition holds or the time is up.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // Sleeps between events instead of spinning: on a busy machine the spin took the processor
    // from the very work being waited for.
    QTimer tick;
    // The processEvents call below blocks until an event comes. This timer guarantees one about
    // every 10 ms, so the condition and the deadline are looked at again even when the application
    // is idle.
    tick.start(10);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Collects depth first, a parent's text before its children's. An invisible item ends the descent,
// and items without a text property, or with one that is not a string, add nothing themselves.
void collectTexts(QQuickItem* item, QStringList& texts)
{
    if (!item->isVisible())
        return;
    const QVariant text = item->property("text");
    if (text.typeId() == QMetaType::QString && !text.toString().isEmpty())
        texts.append(text.toString());
    for (QQuickItem* child : item->childItems())
        collectTexts(child, texts);
}

// The texts of a list view's visible rows (header and footer included), top to bottom.
QJsonArray rowTexts(QQuickItem* list)
{
    auto* content = list->property("contentItem").value<QQuickItem*>();
    if (!content)
        return {};
    QList<QQuickItem*> rows;
    for (QQuickItem* child : content->childItems()) {
        if (child->isVisible() && child->height() > 0)
            rows.append(child);
    }
    // The content item's children are not kept in screen order, because a list view creates and
    // reuses rows as it scrolls; their y position gives the order the user sees.
    std::stable_sort(rows.begin(), rows.end(), [](QQuickItem* a, QQuickItem* b) { return a->y() < b->y(); });
    QJsonArray out;
    for (QQuickItem* row : rows) {
        QStringList texts;
        collectTexts(row, texts);
        if (!texts.isEmpty())
            out.append(texts.join(QLatin1Char('\n')));
    }
    return out;
}

// The folder holding the socket must be this user's and closed to everyone else, so no other
// account can reach the driver (or put a socket of its own in its place).
bool folderIsPrivate(const QString& socketPath, QString& why)
{
    const QString folder = QFileInfo(socketPath).absolutePath();
    struct stat info {};
    if (::lstat(QFile::encodeName(folder).constData(), &info) != 0) {
        why = QStringLiteral("its folder %1 does not exist").arg(folder);
        return false;
    }
    // lstat does not follow a link, so a symbolic link in the folder's place fails the directory
    // test. The mask 077 picks the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050
    // and is refused.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
        why = QStringLiteral("its folder %1 is not a folder of this user's alone (mode 0700)").arg(folder);
        return false;
    }
    return true;
}

} // namespace

TestDriver* TestDriver::startFromEnvironment(AppShell* shell)
{
    if (!qEnvironmentVariableIsSet(kEnvironmentVariable))
        return nullptr;
    const QString path = qEnvironmentVariable(kEnvironmentVariable);
    if (path.isEmpty())
        return nullptr;
    // The shell is the parent and so owns the driver; the returned pointer is only for use while
    // the shell lives.
    auto* driver = new TestDriver(shell, shell);
    if (!driver->listen(path)) {
        delete driver;
        return nullptr;
    }
    return driver;
}

TestDriver::TestDriver(AppShell* shell, QObject* parent)
    : QObject(parent)
    , m_shell(shell)
{
}

TestDriver::~TestDriver()
{
    if (m_server)
        m_server->close(); // removes the socket file
}

bool TestDriver::listen(const QString& socketPath)
{
    // Set beforehand because a relative path ends the test below before folderIsPrivate is called;
    // for an absolute path that function replaces the text when it refuses.
    QString why = QStringLiteral("the path is not absolute");
    if (!QFileInfo(socketPath).isAbsolute() || !folderIsPrivate(socketPath, why)) {
        qCWarning(lcShell, "Test driver not started on %s: %s", qUtf8Printable(socketPath), qUtf8Printable(why));
        return false;
    }
    // A socket file left by a process that ended without closing its server would make listen
    // fail. The folder check comes first, so nothing is removed from a folder that was refused.
    QLocalServer::removeServer(socketPath);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(socketPath)) {
        qCWarning(lcShell, "Test driver cannot listen on %s: %s", qUtf8Printable(socketPath),
                  qUtf8Printable(m_server->errorString()));
        delete m_server;
        m_server = nullptr;
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, &TestDriver::acceptConnections);
    qCWarning(lcShell, "Test driver listening on %s: this session can be controlled through it",
              qUtf8Printable(socketPath));
    return true;
}

void TestDriver::acceptConnections()
{
    // One newConnection signal may stand for several waiting clients, so the queue is emptied
    // here.
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readCommands(socket); });
        // Bytes may have arrived before readyRead was connected, and no signal would come again
        // for those, so they are read at once.
        readCommands(socket);
    }
}

void TestDriver::readCommands(QLocalSocket* socket)
{
    // Some commands run the event loop while they wait; the next line waits for this one's answer.
    if (socket->property("vireoDriverBusy").toBool())
        return;
    // The mark belongs to the socket: a readyRead that comes while a command waits returns at
    // once, and this loop picks up the new line afterwards. Other connections are still served in
    // the meantime.
    socket->setProperty("vireoDriverBusy", true);
    while (socket->canReadLine()) {
        const QByteArray line = socket->readLine().trimmed();
        if (line.isEmpty())
            continue;
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        const QJsonObject answer = document.isObject() ? handle(document.object())
                                                       : failure(QStringLiteral("not a JSON object: ") + error.errorString());
        socket->write(QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n');
        socket->flush();
    }
    socket->setProperty("vireoDriverBusy", false);
    // What is left after the loop is a line without its end. Up to 1048576 bytes of it stay
    // buffered for the next readyRead; more than that ends the connection.
    if (socket->bytesAvailable() > kMaxCommandBytes) {
        qCWarning(lcShell, "Test driver: command too long, closing the connection");
        socket->abort();
    }
}

// Returns nullptr both for an unknown name and for an object the shell does not have at the
// moment, so callers must test the result. Objects are looked up anew for each command rather than
// kept.
QObject* TestDriver::object(const QString& name) const
{
    if (name == QLatin1String("shell"))
        return m_shell;
    if (name == QLatin1String("library"))
        return m_shell->library();
    if (name == QLatin1String("browsing"))
        return m_shell->browsing();
    if (name == QLatin1String("player"))
        return m_shell->player();
    if (name == QLatin1String("window"))
        return m_shell->mainWindow();
    if (name == QLatin1String("server"))
        return m_shell->server();
#ifdef VIREO_HAS_WINDOW_MODULE
    if (name == QLatin1String("view"))
        return m_shell->contentView();
    if (name == QLatin1String("chooser"))
        return m_shell->contentView() ? m_shell->contentView()->findChild<QuickFolderChooser*>() : nullptr;
#endif
    return nullptr;
}

QQuickWindow* TestDriver::window() const
{
    return m_shell->mainWindow();
}

// Searches depth first and returns the first match in child order, so with duplicate names the
// earlier branch wins. An item at opacity 0 that is still enabled is searched; only transparent
// and disabled together rule it out. The paint watch also calls this during scene synchronisation,
// so it must only read.
QQuickItem* TestDriver::findShown(QQuickItem* root, const QString& name)
{
    // Nothing under a transparent, disabled item can be seen or pressed (a page still being built).
    if (!root || !root->isVisible() || (root->opacity() <= 0 && !root->isEnabled()))
        return nullptr;
    if (root->objectName() == name)
        return root;
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* hit = findShown(child, name))
            return hit;
    }
    return nullptr;
}

void TestDriver::waitForLayout(QQuickWindow* window)
{
    bool laidOut = false;
    const QMetaObject::Connection done =
        QObject::connect(window, &QQuickWindow::afterAnimating, window, [&laidOut] { laidOut = true; });
    // An idle window draws no frames, so one is requested; the connection is made first so that
    // its signal cannot be missed. After 5 s without a frame the caller simply goes on.
    window->update();
    waitUntil([&laidOut] { return laidOut; }, 5000);
    // The lambda writes to a local variable through a reference, so it must not stay connected
    // after this function returns.
    QObject::disconnect(done);
}

QQuickItem* TestDriver::findClickable(QQuickWindow* window, const QString& name)
{
    waitForLayout(window);
    // Tests the centre, the point click aims at. The right and bottom edges are outside: in a
    // window 800 wide, x = 799.5 is inside and x = 800 is not.
    const auto inside = [window](QQuickItem* item) {
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        return centre.x() >= 0 && centre.y() >= 0 && centre.x() < window->width() && centre.y() < window->height();
    };
    QQuickItem* target = findShown(window->contentItem(), name);
    if (target && !inside(target)) {
        waitUntil([&] {
            // Looked up again on each round because the event loop may have destroyed or replaced
            // the item. If it disappears the wait ends with nullptr; if it is still outside after
            // 5 s it is returned as it is.
            target = findShown(window->contentItem(), name);
            return !target || inside(target);
        }, 5000);
    }
    return target;
}

QQuickItem* TestDriver::item(const QString& name) const
{
    return window() ? findShown(window()->contentItem(), name) : nullptr;
}

bool TestDriver::click(QQuickItem* target, Qt::MouseButton button)
{
    QQuickWindow* win = target->window();
    if (!win)
        return false;
    const QPointF scene = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    const QPointF global = win->mapToGlobal(scene);
    // The move comes first so that hover handling sees the pointer arrive before the press.
    // sendEvent delivers directly, so the handlers have run by the time click returns.
    QMouseEvent move(QEvent::MouseMove, scene, scene, global, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(win, &move);
    QMouseEvent press(QEvent::MouseButtonPress, scene, scene, global, button, button, Qt::NoModifier);
    QCoreApplication::sendEvent(win, &press);
    // The second button argument is the state after the event: the press lists the button as held,
    // the release lists none.
    QMouseEvent release(QEvent::MouseButtonRelease, scene, scene, global, button, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(win, &release);
    return true;
}

// The events go to the window, which passes them to the item with active focus, so focus must be
// set beforehand. The main window must exist; callers check this or hold an item found in it.
void TestDriver::pressKey(int key, const QString& text)
{
    QQuickWindow* win = window();
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(win, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(win, &release);
}

void TestDriver::typeText(QQuickItem* target, const QString& text)
{
    QQuickWindow* win = target->window();
    win->requestActivate();
    // Key events reach the target only once it has active focus. Both waits give up after 2 s and
    // typing then goes on regardless.
    waitUntil([win] { return win->isActive(); }, 2000);
    target->forceActiveFocus(Qt::MouseFocusReason);
    waitUntil([target] { return target->hasActiveFocus(); }, 2000);
    // Qt's key codes for Latin letters are those of the capitals: "a" is sent as key 0x41
    // (Qt::Key_A) with the text "a". No Shift modifier is set, even for a capital.
    for (const QChar c : text)
        pressKey(c.toUpper().unicode(), QString(c));
}

QJsonObject TestDriver::handle(const QJsonObject& command)
{
    // A missing field, or one that is not a string, reads as an empty string, so a command without
    // "cmd" ends at the unknown command answer.
    const QString cmd = command.value(QStringLiteral("cmd")).toString();
    const QString name = command.value(QStringLiteral("name")).toString();

    if (cmd == QLatin1String("ping"))
        return success();

    if (cmd == QLatin1String("chooseFolder")) {
#ifdef VIREO_HAS_WINDOW_MODULE
        auto* chooser = qobject_cast<QuickFolderChooser*>(object(QStringLiteral("chooser")));
        if (!chooser)
            return failure(QStringLiteral("no folder chooser"));
        const QString path = command.value(QStringLiteral("path")).toString();
        // A missing or empty path passes no answer at all instead of an empty folder name.
        chooser->setAutomaticAnswer(path.isEmpty() ? std::nullopt : std::optional<QString>(path));
        return success();
#else
        return failure(QStringLiteral("no folder chooser"));
#endif
    }

    if (cmd == QLatin1String("webServices")) {
        const QString base = command.value(QStringLiteral("base")).toString();
        if (base.isEmpty())
            ServiceEndpoints::reset();
        else
            ServiceEndpoints::overrideAllWebServices(base);
        return success();
    }

    if (cmd == QLatin1String("get")) {
        QObject* target = object(command.value(QStringLiteral("object")).toString());
        if (!target)
            return failure(QStringLiteral("no such object"));
        const QByteArray property = command.value(QStringLiteral("property")).toString().toUtf8();
        // property() gives an invalid value for an unknown name, which would look like a null
        // result; the check keeps the two apart. It also leaves out dynamic properties, which the
        // meta-object does not list.
        if (target->metaObject()->indexOfProperty(property.constData()) < 0)
            return failure(QStringLiteral("no such property"));
        return success({{QStringLiteral("value"), toJson(target->property(property.constData()))}});
    }

    if (cmd == QLatin1String("item")) {
        QQuickItem* found = item(name);
        // Absence is a successful answer here, unlike in click and type, so a test can poll until
        // an item appears or goes away.
        if (!found)
            return success({{QStringLiteral("found"), false}});
        const QPointF scene = found->mapToScene(QPointF(0, 0));
        QJsonObject answer{{QStringLiteral("found"), true},
                           {QStringLiteral("x"), scene.x()},
                           {QStringLiteral("y"), scene.y()},
                           {QStringLiteral("width"), found->width()},
                           {QStringLiteral("height"), found->height()}};
        QJsonObject properties;
        for (const QJsonValue& property : command.value(QStringLiteral("properties")).toArray()) {
            const QByteArray key = property.toString().toUtf8();
            // An unknown property does not fail the command as in get; it comes back as null
            // beside the others.
            properties.insert(property.toString(), toJson(found->property(key.constData())));
        }
        answer.insert(QStringLiteral("properties"), properties);
        // Tested by class name, which also matches types derived from ListView. The count covers
        // the whole model, while rows holds just those that exist as visible items, so the count
        // can be far larger.
        if (found->inherits("QQuickListView")) {
            answer.insert(QStringLiteral("count"), found->property("count").toInt());
            answer.insert(QStringLiteral("rows"), rowTexts(found));
        }
        return success(answer);
    }

    if (cmd == QLatin1String("click")) {
        QQuickItem* target = window() ? findClickable(window(), name) : nullptr;
        if (!target)
            return failure(QStringLiteral("no visible item named ") + name);
        const QString button = command.value(QStringLiteral("button")).toString();
        click(target, button == QLatin1String("right") ? Qt::RightButton : Qt::LeftButton);
        return success();
    }

    if (cmd == QLatin1String("type")) {
        QQuickItem* target = item(name);
        if (!target)
            return failure(QStringLiteral("no visible item named ") + name);
        typeText(target, command.value(QStringLiteral("text")).toString());
        return success();
    }

    if (cmd == QLatin1String("key")) {
        static const QHash<QString, int> keys{{QStringLiteral("Escape"), Qt::Key_Escape},
                                              {QStringLiteral("Return"), Qt::Key_Return},
                                              {QStringLiteral("Tab"), Qt::Key_Tab},
                                              {QStringLiteral("Backspace"), Qt::Key_Backspace}};
        const auto key = keys.constFind(command.value(QStringLiteral("key")).toString());
        // The window is tested here because pressKey uses it without a check.
        if (key == keys.cend() || !window())
            return failure(QStringLiteral("unknown key"));
        pressKey(*key, QString());
        return success();
    }

    if (cmd == QLatin1String("watch") || cmd == QLatin1String("count")) {
        const QString objectName = command.value(QStringLiteral("object")).toString();
        const QString signal = command.value(QStringLiteral("signal")).toString();
        const QString id = objectName + QLatin1Char('.') + signal;
        if (cmd == QLatin1String("count")) {
            auto* counter = qobject_cast<SignalCounter*>(m_counters.value(id).data());
            if (!counter)
                return failure(QStringLiteral("not watched: ") + id);
            return success({{QStringLiteral("value"), counter->count}});
        }
        QObject* sender = object(objectName);
        if (!sender)
            return failure(QStringLiteral("no such object"));
        const QMetaObject* meta = sender->metaObject();
        int index = -1;
        for (int i = 0; i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            // Compared by name without the parameters, so of several overloads the first in the
            // meta-object, base classes first, is the one counted.
            if (method.methodType() == QMetaMethod::Signal && method.name() == signal.toUtf8()) {
                index = i;
                break;
            }
        }
        if (index < 0)
            return failure(QStringLiteral("no such signal"));
        // Deleting the earlier counter also cuts its connection, so watching again starts from
        // zero. For a signal not yet watched this deletes a null pointer, which does nothing.
        delete m_counters.take(id).data();
        auto* counter = new SignalCounter(this);
        const int slot = counter->metaObject()->indexOfSlot("hit()");
        // Connected by index because the signal is known only at run time. hit() takes no
        // arguments and so fits a signal with any parameters.
        QMetaObject::connect(sender, index, counter, slot);
        m_counters.insert(id, counter);
        return success();
    }

    if (cmd == QLatin1String("gapMonitor"))
        return gapMonitor(command.value(QStringLiteral("action")).toString());

    if (cmd == QLatin1String("paintWatch"))
        return paintWatch(name, command.value(QStringLiteral("rows")).toArray());

    if (cmd == QLatin1String("painted")) {
        if (!m_paintWatch)
            return failure(QStringLiteral("no paint watch"));
        // The row text is written during synchronisation, possibly on the render thread, hence the
        // lock. It can already be filled while atMs is still -1, before that frame is swapped;
        // atMs decides whether the row was shown.
        QMutexLocker lock(&m_paintWatch->mutex);
        return success({{QStringLiteral("atMs"), m_paintWatch->paintedAtMs.load()},
                        {QStringLiteral("row"), m_paintWatch->paintedRow}});
    }

    return failure(QStringLiteral("unknown command: ") + cmd);
}

QJsonObject TestDriver::gapMonitor(const QString& action)
{
    if (action == QLatin1String("start")) {
        // Made and connected once, then reused; a second connection would count each tick twice.
        if (!m_gapTimer) {
            m_gapTimer = new QTimer(this);
            m_gapTimer->setTimerType(Qt::PreciseTimer);
            m_gapTimer->setInterval(10);
            connect(m_gapTimer, &QTimer::timeout, this, &TestDriver::noteTick);
        }
        // Clock, baselines and results are all reset before the timer starts, so the first gap is
        // measured from this command and not from an earlier run.
        m_gapClock.start();
        m_lastTickMs = 0;
        m_lastTickProcessorUs = threadProcessorUs();
        m_lastTickCoreWaitUs = threadCoreWaitUs();
        m_largestGapMs = 0;
        m_largestGapAtMs = 0;
        m_ticks = 0;
        m_gapsOver50Ms = 0;
        m_gapTimer->start();
        return success();
    }
    if (action == QLatin1String("stop")) {
        if (!m_gapTimer || !m_gapTimer->isActive())
            return failure(QStringLiteral("the gap monitor is not running"));
        // The time since the last tick counts too: the stop command itself waited for the loop.
        noteTick();
        m_gapTimer->stop();
        return success({{QStringLiteral("largestMs"), m_largestGapMs},
                        {QStringLiteral("atMs"), m_largestGapAtMs},
                        {QStringLiteral("ticks"), m_ticks},
                        {QStringLiteral("over50Ms"), m_gapsOver50Ms}});
    }
    return failure(QStringLiteral("gapMonitor action must be start or stop"));
}

QJsonObject TestDriver::paintWatch(const QString& listName, const QJsonArray& rows)
{
    QQuickWindow* win = window();
    if (!win)
        return failure(QStringLiteral("no window"));
    if (m_paintWatch) {
        // The lambdas hold a plain pointer to the old watch, so they must be disconnected before
        // it is replaced and freed below.
        for (const QMetaObject::Connection& c : std::as_const(m_paintWatch->connections))
            disconnect(c);
    }
    m_paintWatch = std::make_unique<PaintWatch>();
    PaintWatch* watch = m_paintWatch.get();
    watch->listName = listName;
    for (const QJsonValue& row : rows)
        watch->rows << row.toString();
    // After the scene is synchronised the frame's content is fixed; the GUI thread is held while
    // this runs, so its items may be read.
    watch->connections << connect(
        win, &QQuickWindow::afterSynchronizing, this,
        [win, watch] {
            if (watch->paintedAtMs.load() >= 0)
                return;
            QQuickItem* list = findShown(win->contentItem(), watch->listName);
            // A list still fading in counts once it is more seen than not.
            qreal opacity = 1;
            // An item's opacity does not include its parents', so the chain is multiplied: a list
            // at 0.8 in a page at 0.7 gives 0.56 and counts, while a full one in a page at 0.4
            // does not.
            for (QQuickItem* i = list; i; i = i->parentItem())
                opacity *= i->opacity();
            if (!list || opacity < 0.5)
                return;
            for (const QJsonValue& row : rowTexts(list)) {
                const QString text = row.toString();
                for (const QString& wanted : std::as_const(watch->rows)) {
                    // rowTexts joins a row's texts with line breaks, so "Song" matches "Song" and
                    // "Song\nArtist" but not "Songbook".
                    if (text == wanted || text.startsWith(wanted + QLatin1Char('\n'))) {
                        QMutexLocker lock(&watch->mutex);
                        watch->paintedRow = text;
                        watch->rowInSyncedFrame.store(true);
                        return;
                    }
                }
            }
        },
        Qt::DirectConnection);
    // With a threaded render loop this signal comes from the render thread. The direct connection
    // takes the time there, at the swap, and not later when a busy GUI thread gets to it.
    watch->connections << connect(
        win, &QQuickWindow::frameSwapped, this,
        [watch] {
            if (watch->rowInSyncedFrame.load() && watch->paintedAtMs.load() < 0) {
                // A timer just started serves to read the monotonic clock. The time is stored
                // once; both lambdas leave it alone from then on.
                QElapsedTimer now;
                now.start();
                watch->paintedAtMs.store(now.msecsSinceReference());
            }
        },
        Qt::DirectConnection);
    // Requests a frame, so a row that is already showing is noted without waiting for something to
    // change.
    win->update();
    return success();
}

void TestDriver::noteTick()
{
    const qint64 now = m_gapClock.elapsed();
    const qint64 gap = now - m_lastTickMs;
    const qint64 processorUs = threadProcessorUs();
    // exchange stores the new reading and returns the old one, so this is the time worked since
    // the last tick. In a gap of 80 ms with 30 worked and 20 waiting for a core, 30 were spent
    // blocked.
    const qint64 workedUs = processorUs - std::exchange(m_lastTickProcessorUs, processorUs);
    const qint64 coreWaitUs = threadCoreWaitUs();
    const qint64 waitedUs = coreWaitUs - std::exchange(m_lastTickCoreWaitUs, coreWaitUs);
    // Ticks at 100 and 180 ms give a gap of 80 that ends at 180. The timer's own 10 ms are part of
    // each gap, and of equally long gaps the first is kept.
    if (gap > m_largestGapMs) {
        m_largestGapMs = gap;
        m_largestGapAtMs = now;
    }
    if (gap > 50) {
        ++m_gapsOver50Ms;
        // In the log, beside what the app was doing then: the thread's own processor time and
        // its time ready but without a core; what is left is time blocked (a lock, the render
        // thread, the disk).
        qCInfo(lcShell, "Event loop held for %lld ms (%lld ms of it working, %lld ms waiting for a core)",
               static_cast<long long>(gap), static_cast<long long>(workedUs / 1000),
               static_cast<long long>(waitedUs / 1000));
    }
    m_lastTickMs = now;
    ++m_ticks;
}

} // namespace vireo
