#pragma once
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QTimer>
#include <QVariantMap>

namespace vireo::test {

// org.freedesktop.portal.FileChooser as a desktop offers it: OpenFile answers with a request
// object at once and reports the user's choice later through that object's Response signal.
class StandInPortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.FileChooser")
public:
    StandInPortal(QDBusConnection bus, uint response, QString chosenUri)
        : m_bus(std::move(bus)), m_response(response), m_uri(std::move(chosenUri))
    {
    }

    QString parent;
    QString title;
    QVariantMap options;
    int calls = 0;
    bool failsCalls = false; // answer OpenFile itself with an error
    bool answersByItself = true; // else the test sends the Response with respond()
    QString handle;              // the request object of the last OpenFile

    // The user's answer, sent by the portal on the request object.
    void respond()
    {
        QDBusMessage signal = QDBusMessage::createSignal(handle, QStringLiteral("org.freedesktop.portal.Request"),
                                                         QStringLiteral("Response"));
        QVariantMap results;
        if (!m_uri.isEmpty())
            results.insert(QStringLiteral("uris"), QStringList{m_uri});
        signal << m_response << results;
        m_bus.send(signal);
    }

public slots:
    QDBusObjectPath OpenFile(const QString& parentWindow, const QString& dialogTitle, const QVariantMap& dialogOptions,
                             const QDBusMessage& message)
    {
        parent = parentWindow;
        ++calls;
        if (failsCalls) {
            message.setDelayedReply(true);
            m_bus.send(message.createErrorReply(QDBusError::AccessDenied, QStringLiteral("no chooser here")));
            return {};
        }
        title = dialogTitle;
        options = dialogOptions;
        QString sender = message.service().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        handle = QStringLiteral("/org/freedesktop/portal/desktop/request/") + sender + QLatin1Char('/')
                 + dialogOptions.value(QStringLiteral("handle_token")).toString();
        if (answersByItself)
            QTimer::singleShot(50, this, [this] { respond(); });
        return QDBusObjectPath(handle);
    }

private:
    QDBusConnection m_bus;
    uint m_response;
    QString m_uri;
};

} // namespace vireo::test
