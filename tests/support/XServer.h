#pragma once
// Child processes that tests and benchmarks start themselves: a way to stop one, and an X server.
#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

namespace vireo::test {

// Stops a child process, however it was left.
inline void stopProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

// An X server of the caller's own on the first free display (Xvfb -displayfd); display() is
// empty when none could be started. extraArgs go to Xvfb (e.g. "-br" for a black root).
class XServer {
public:
    explicit XServer(const QStringList& extraArgs = {})
    {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (program.isEmpty())
            return;
        const QStringList args{QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                               QStringLiteral("0"), QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                               QStringLiteral("tcp")};
        // Servers started at the same moment by other tests can race for one display, and the
        // loser exits: start again. A busy machine can take long to start one, so the wait is
        // for the display line or the server's end, bounded only against a hung server.
        for (int attempt = 0; attempt < 3 && m_display.isEmpty(); ++attempt) {
            m_process.start(program, args + extraArgs);
            if (!m_process.waitForStarted(30000))
                continue;
            QByteArray line;
            QDeadlineTimer deadline(120000);
            while (!line.contains('\n') && m_process.state() == QProcess::Running && !deadline.hasExpired()) {
                m_process.waitForReadyRead(1000);
                line += m_process.readAllStandardOutput();
            }
            bool ok = false;
            const int number = line.trimmed().toInt(&ok);
            if (ok && line.contains('\n'))
                m_display = QStringLiteral(":%1").arg(number);
            else
                stopProcess(m_process);
        }
    }
    ~XServer() { stopProcess(m_process); }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    QString display() const { return m_display; }

private:
    QProcess m_process;
    QString m_display;
};

} // namespace vireo::test
