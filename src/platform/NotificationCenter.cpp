/*
 * Keeps observers in one list in the order they registered and calls their handlers directly from
 * post(). A post first drops observers whose context has died, then notes the matching ids and
 * looks each one up again just before its call. Handlers may therefore add or remove observers, or
 * post again, while a delivery is under way.
 */
#include "NotificationCenter.h"

namespace vireo {

NotificationCenter& NotificationCenter::defaultCenter()
{
    static NotificationCenter* centre = new NotificationCenter();
    return *centre;
}

NotificationCenter::NotificationCenter(QObject* parent)
    : QObject(parent)
{
}

int NotificationCenter::addObserver(const QString& name, QObject* context, Handler handler)
{
    Observer observer;
    observer.id = m_nextId++;
    observer.name = name;
    observer.context = context;
    // A QPointer turns null when its object dies; this flag tells a dead context from one that was
    // never given.
    observer.hasContext = context != nullptr;
    observer.handler = std::move(handler);
    m_observers.append(std::move(observer));
    return m_observers.last().id;
}

void NotificationCenter::removeObserver(int id)
{
    m_observers.removeIf([id](const Observer& o) { return o.id == id; });
}

void NotificationCenter::removeObservers(const QObject* context)
{
    m_observers.removeIf([context](const Observer& o) { return o.hasContext && o.context == context; });
}

int NotificationCenter::observerCount(const QString& name) const
{
    int count = 0;
    for (const Observer& o : m_observers)
        if (o.name == name && (!o.hasContext || o.context))
            ++count;
    return count;
}

void NotificationCenter::post(const QString& name, const QVariantMap& userInfo)
{
    // Observers whose context died are dropped here rather than through destroyed(): a context
    // may die inside a handler of this very post.
    m_observers.removeIf([](const Observer& o) { return o.hasContext && !o.context; });
    // Ids rather than iterators, since a handler may change the list. An observer added during
    // delivery is not in ids and waits for the next post.
    QList<int> ids;
    for (const Observer& o : m_observers)
        if (o.name == name)
            ids.append(o.id);
    for (int id : ids) {
        Handler handler;
        for (const Observer& o : m_observers) {
            if (o.id == id && (!o.hasContext || o.context)) {
                // Copied out, so a handler that removes its own observer does not destroy the
                // function being run.
                handler = o.handler;
                break;
            }
        }
        if (handler)
            handler(userInfo);
    }
    emit posted(name, userInfo);
}

} // namespace vireo
