/*
 * Starts a dbus-daemon child process, learns the bus address from the line it prints, and hands
 * that address to connections of this process and to programs it runs. The constructor returns
 * early on failure and leaves the address empty, which is what isRunning() tests, so callers check
 * it before connect() or run(). Each connection name is recorded so the destructor can drop the
 * connections before it stops the daemon.
 */
#include "PrivateSessionBus.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QTest>

namespace vireo::test {

PrivateSessionBus::PrivateSessionBus(Activation activation)
{
    QStringList arguments{QStringLiteral("--session")};
    if (activation == Activation::None) {
        // The session bus's own configuration without its service folders: a desktop service
        // installed here (a file chooser portal) can neither take a name nor hold up a call.
        m_configDir = std::make_unique<QTemporaryDir>();
        QFile config(m_configDir->filePath(QStringLiteral("session.conf")));
        if (!m_configDir->isValid() || !config.open(QIODevice::WriteOnly))
            return;
        config.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig>\n"
                     "  <type>session</type>\n"
                     "  <listen>unix:tmpdir=/tmp</listen>\n"
                     "  <auth>EXTERNAL</auth>\n"
                     "  <policy context=\"default\">\n"
                     "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                     "    <allow eavesdrop=\"true\"/>\n"
                     "    <allow own=\"*\"/>\n"
                     "  </policy>\n"
                     "</busconfig>\n");
        // Closing flushes the buffered text to disk; the daemon started below would otherwise read
        // an empty or partial configuration.
        config.close();
        arguments = QStringList{QStringLiteral("--config-file=") + config.fileName()};
    }
    m_daemon = std::make_unique<QProcess>();
    m_daemon->setProgram(QStringLiteral("dbus-daemon"));
    // Without forking, the daemon stays the direct child, so m_daemon's state and terminate()
    // concern the bus itself. The address goes to descriptor 1, the standard output read below.
    m_daemon->setArguments(arguments + QStringList{QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    m_daemon->start();
    if (!m_daemon->waitForStarted(60000))
        return;
    // Its address, once it has one: a busy machine may take long to start it, a broken one never.
    QByteArray line;
    QElapsedTimer waited;
    waited.start();
    // The line may arrive in pieces, so output is gathered until its newline. The loop also ends
    // when the daemon exits or 120 s pass.
    while (!line.contains('\n') && m_daemon->state() == QProcess::Running && waited.elapsed() < 120000) {
        m_daemon->waitForReadyRead(1000);
        line += m_daemon->readAllStandardOutput();
    }
    if (!line.contains('\n'))
        return;
    m_address = QString::fromUtf8(line).trimmed();
}

PrivateSessionBus::~PrivateSessionBus()
{
    for (const QString& name : m_connectionNames)
        QDBusConnection::disconnectFromBus(name);
    if (m_daemon && m_daemon->state() != QProcess::NotRunning) {
        // Asks politely first and kills after 3 s; the last wait collects the killed process
        // before QProcess is destroyed.
        m_daemon->terminate();
        if (!m_daemon->waitForFinished(3000))
            m_daemon->kill();
        m_daemon->waitForFinished(3000);
    }
}

QDBusConnection PrivateSessionBus::connect(const QString& name) const
{
    // Connection names are process-wide: tie them to this daemon's address.
    const QString full = name + QLatin1Char('@') + m_address;
    m_connectionNames.append(full);
    return QDBusConnection::connectToBus(m_address, full);
}

PrivateSessionBus::Result PrivateSessionBus::run(const QString& program, const QStringList& arguments,
                                                 int timeoutMs) const
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    Result result;
    if (!process.waitForStarted(5000))
        return result;
    // Waits by running the event loop, so D-Bus calls the program makes back into this process are
    // served; a blocking wait would stall them.
    QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs);
    // On timeout the exit code stays -1 and any output is dropped, the same result as a program
    // that never started.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(2000);
        return result;
    }
    result.exitCode = process.exitCode();
    result.output = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    result.error = QString::fromUtf8(process.readAllStandardError()).trimmed();
    return result;
}

} // namespace vireo::test
