#include "PrivateSessionBus.h"

#include <QProcessEnvironment>
#include <QTest>

namespace vireo::test {

PrivateSessionBus::PrivateSessionBus()
{
    m_daemon = std::make_unique<QProcess>();
    m_daemon->setProgram(QStringLiteral("dbus-daemon"));
    m_daemon->setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    m_daemon->start();
    if (!m_daemon->waitForStarted(5000))
        return;
    QByteArray line;
    while (!line.contains('\n') && m_daemon->waitForReadyRead(5000))
        line += m_daemon->readAllStandardOutput();
    m_address = QString::fromUtf8(line).trimmed();
}

PrivateSessionBus::~PrivateSessionBus()
{
    for (const QString& name : m_connectionNames)
        QDBusConnection::disconnectFromBus(name);
    if (m_daemon && m_daemon->state() != QProcess::NotRunning) {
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
    QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs);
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
