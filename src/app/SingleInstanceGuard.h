#pragma once
#include <QObject>
#include <QString>

class QLocalServer;

namespace vireo {

// Keeps Vireo a single instance per user: the first process listens on a local socket in the
// user's runtime folder; a later launch connects, asks it to show its main window, and exits.
// A socket file left behind by a crashed process is removed so the app still starts.
class SingleInstanceGuard : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        Primary,        // this process is the instance; it listens for later launches
        HandedOver,     // another instance answered and shows its window: exit 0
        Failed,         // no instance answered and listening failed (run anyway)
    };

    // socketPath empty: "vireo-instance.sock" in the runtime folder (XDG_RUNTIME_DIR).
    explicit SingleInstanceGuard(QString socketPath = QString(), QObject* parent = nullptr);
    ~SingleInstanceGuard() override;

    static QString defaultSocketPath();
    QString socketPath() const { return m_socketPath; }

    // Decides which case this process is; waits at most timeoutMs for a running instance.
    Outcome claim(int timeoutMs = 3000);

signals:
    // A later launch asked this instance to show its main window.
    void activationRequested();

private:
    void acceptConnections();

    QString m_socketPath;
    QLocalServer* m_server = nullptr;
};

} // namespace vireo
