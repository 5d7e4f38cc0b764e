#pragma once
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <functional>

namespace vireo {

// The process's app-wide notification centre: a name plus a QVariantMap, delivered
// synchronously on the posting (main) thread to every observer of that name, in the order the
// observers registered, before post() returns. Surfaces that must not know each other (the
// tray window, the mini player, the player, the main window) talk through it. Main thread only.
class NotificationCenter : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(const QVariantMap& userInfo)>;

    // The centre every part of the application uses.
    static NotificationCenter& defaultCenter();

    explicit NotificationCenter(QObject* parent = nullptr);

    // Registers handler for name. The observer is dropped when context is destroyed (context may
    // be null: then only removeObserver drops it). Returns the observer's id.
    int addObserver(const QString& name, QObject* context, Handler handler);
    void removeObserver(int id);
    // Drops every observer registered with this context.
    void removeObservers(const QObject* context);
    int observerCount(const QString& name) const;

    // Delivers the notification to the observers registered when the post starts; an observer
    // removed during delivery is not called any more.
    Q_INVOKABLE void post(const QString& name, const QVariantMap& userInfo = {});

signals:
    // After every delivery (for logging and tests).
    void posted(const QString& name, const QVariantMap& userInfo);

private:
    struct Observer {
        int id = 0;
        QString name;
        QPointer<QObject> context;
        bool hasContext = false;
        Handler handler;
    };
    QList<Observer> m_observers;
    int m_nextId = 1;
};

} // namespace vireo
