#pragma once
#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

namespace vireo::test {

// A D-Bus session daemon of the test's own (dbus-daemon --session), so MPRIS and tray tests
// never touch the user's session. Stopped when destroyed.
class PrivateSessionBus {
public:
    // Whether a call to a name nobody owns may start a service installed on the machine (as the
    // user's session bus does), or fails at once whatever is installed.
    enum class Activation { Installed, None };

    explicit PrivateSessionBus(Activation activation = Activation::Installed);
    ~PrivateSessionBus();

    bool isRunning() const { return !m_address.isEmpty(); }
    QString address() const { return m_address; }
    // A new connection of this process to the bus (each name gives its own connection).
    QDBusConnection connect(const QString& name) const;

    // Runs a program with DBUS_SESSION_BUS_ADDRESS pointing here while the event loop keeps
    // running (the program may call back into this process). Returns its standard output.
    struct Result {
        int exitCode = -1;
        QString output;
        QString error;
    };
    Result run(const QString& program, const QStringList& arguments, int timeoutMs = 15000) const;

private:
    std::unique_ptr<QTemporaryDir> m_configDir;
    std::unique_ptr<QProcess> m_daemon;
    QString m_address;
    mutable QStringList m_connectionNames;
};

} // namespace vireo::test
