#pragma once
// The client end of the real app's test driver (VIREO_TEST_DRIVER): one JSON command a line, one
// JSON answer a line. Shared by the benches that start the real `vireo`.
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocalSocket>
#include <QProcess>
#include <QThread>

#include <cstdio>

namespace vireo::bench {

// The client end of the test driver.
class Driver {
public:
    bool connect(const QString& path, const QProcess& app)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 60000 && app.state() != QProcess::NotRunning) {
            m_socket.abort();
            m_socket.connectToServer(path);
            if (m_socket.waitForConnected(500))
                return true;
            QThread::msleep(100);
        }
        return false;
    }

    QJsonObject send(const QJsonObject& command)
    {
        m_socket.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
        m_socket.flush();
        while (!m_socket.canReadLine()) {
            if (!m_socket.waitForReadyRead(30000)) {
                m_failed = true;
                return {};
            }
        }
        const QJsonObject answer = QJsonDocument::fromJson(m_socket.readLine()).object();
        if (!answer.value(QStringLiteral("ok")).toBool()) {
            std::fprintf(stderr, "driver: %s -> %s\n", QJsonDocument(command).toJson(QJsonDocument::Compact).constData(),
                         qPrintable(answer.value(QStringLiteral("error")).toString()));
        }
        return answer;
    }
    QJsonValue get(const QString& object, const QString& property)
    {
        return send({{"cmd", "get"}, {"object", object}, {"property", property}}).value(QStringLiteral("value"));
    }
    bool shows(const QString& name)
    {
        return send({{"cmd", "item"}, {"name", name}}).value(QStringLiteral("found")).toBool();
    }
    bool failed() const { return m_failed; }

private:
    QLocalSocket m_socket;
    bool m_failed = false;
};

} // namespace vireo::bench
