#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <utility>

namespace vireo {

// Calls done(future) on the context's thread once the future has finished; never when the
// context is gone first. Use it instead of QFuture::then(context, ...): in Qt 6.4 a continuation
// attached while the worker is finishing runs twice, and its second run crashes (a moved-from
// promise), and the context is checked on the worker's thread while it may be being destroyed.
template <typename T, typename Done>
void whenFinished(const QFuture<T>& future, QObject* context, Done done)
{
    auto* watcher = new QFutureWatcher<T>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, context, [watcher, done = std::move(done)]() mutable {
        watcher->deleteLater();
        done(watcher->future());
    });
    watcher->setFuture(future);
}

} // namespace vireo
