#pragma once
#include <QElapsedTimer>
#include <QJsonArray>
#include <QList>
#include <QMutex>
#include <QStringList>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <memory>

class QLocalServer;
class QLocalSocket;
class QQuickItem;
class QQuickWindow;
class QTimer;

namespace vireo {

class AppShell;

// Counts the emissions of the one signal it is connected to (the driver's "watch").
class SignalCounter : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    int count = 0;
public slots:
    void hit() { ++count; }
};

// Lets an end-to-end test drive the running application from outside: a local socket that takes
// one JSON command per line and answers each with one JSON line. It exists only when the
// environment variable VIREO_TEST_DRIVER names the socket, and only inside a folder that
// belongs to this user and nobody else may enter (mode 0700); otherwise nothing listens.
//
// Commands ("cmd"), answered {"ok": true, ...} or {"ok": false, "error": "..."}:
//   ping
//   chooseFolder {path}            answers every folder request with this folder, without a dialog
//   webServices {base}             points every web service at base ("http://127.0.0.1:PORT")
//   get {object, property}         -> value; objects: shell, view, library, browsing, player, chooser, window,
//                                  server
//   item {name, properties?}       the first visible item with that objectName -> found, x, y, width,
//                                  height, properties {name: value}; for a list view also count and
//                                  rows (the texts of its visible rows, top to bottom)
//   click {name, button?}          a mouse click ("left" or "right") in the middle of that item
//   type {name, text}              focuses that item and types the text key by key
//   key {key}                      one key press: "Escape", "Return", "Tab" or "Backspace"
//   watch {object, signal}         starts counting emissions of a signal (from zero)
//   count {object, signal}         -> value: emissions since watch
//   gapMonitor {action}            "start": ticks a 10 ms timer on the GUI thread from now on;
//                                  "stop": ends it -> largestMs (the longest time between two
//                                  ticks, the stop included), atMs (when that gap ended, from
//                                  the start), ticks, over50Ms (gaps longer than 50 ms)
//   paintWatch {name, rows}        from now on, notes the first frame shown on screen whose list
//                                  view with that objectName has a visible row reading one of
//                                  rows (or beginning with one and a line break)
//   painted                        -> atMs: when that frame was swapped to the screen, on the
//                                  monotonic clock (QElapsedTimer's reference), or -1; row
class TestDriver : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kEnvironmentVariable = "VIREO_TEST_DRIVER";

    // Starts the driver when the environment asks for it; nullptr when it does not or cannot.
    static TestDriver* startFromEnvironment(AppShell* shell);

    TestDriver(AppShell* shell, QObject* parent = nullptr);
    ~TestDriver() override;

    // Listens on socketPath after checking its folder. False (with a warning) when refused.
    bool listen(const QString& socketPath);

    // One command in, one answer out (also used directly by tests of the driver).
    QJsonObject handle(const QJsonObject& command);

    // The first item under root with that object name that can be seen and pressed.
    static QQuickItem* findShown(QQuickItem* root, const QString& name);
    // Runs until the window has laid out what changed so far (its next frame's polish is done),
    // so a click is aimed where the item is drawn, not where an unfinished layout has it.
    static void waitForLayout(QQuickWindow* window);
    // The item to click: found once the window is laid out, and given a moment to come inside the
    // window when it is still sliding in (a side panel's button), as a user would wait for it.
    static QQuickItem* findClickable(QQuickWindow* window, const QString& name);

private:
    void acceptConnections();
    void readCommands(QLocalSocket* socket);
    QObject* object(const QString& name) const;
    QQuickWindow* window() const;
    QQuickItem* item(const QString& name) const;
    bool click(QQuickItem* target, Qt::MouseButton button);
    void typeText(QQuickItem* target, const QString& text);
    void pressKey(int key, const QString& text);
    QJsonObject gapMonitor(const QString& action);
    void noteTick();
    QJsonObject paintWatch(const QString& listName, const QJsonArray& rows);

    AppShell* m_shell;
    QLocalServer* m_server = nullptr;
    QHash<QString, QPointer<QObject>> m_counters; // "object.signal" -> its counter
    // The GUI thread's gap monitor: a timer that is only made when asked for.
    QTimer* m_gapTimer = nullptr;
    QElapsedTimer m_gapClock;
    qint64 m_lastTickMs = 0;
    qint64 m_lastTickProcessorUs = 0;
    qint64 m_lastTickCoreWaitUs = 0;
    qint64 m_largestGapMs = 0;
    qint64 m_largestGapAtMs = 0;
    int m_ticks = 0;
    int m_gapsOver50Ms = 0;
    // The paint watch: filled while the scene is synchronised (the GUI thread waits meanwhile),
    // read when the frame is swapped (on the render thread).
    struct PaintWatch {
        QString listName;
        QStringList rows;
        std::atomic_bool rowInSyncedFrame{false};
        std::atomic<qint64> paintedAtMs{-1};
        QMutex mutex;
        QString paintedRow;
        QList<QMetaObject::Connection> connections;
    };
    std::unique_ptr<PaintWatch> m_paintWatch;
};

} // namespace vireo
