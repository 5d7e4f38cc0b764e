#pragma once

#include <QThreadPool>
#include <type_traits>
#include <utility>

namespace vireo {

// Dropping the last reference to a whole library's records frees tens of thousands of them:
// let a pool thread do it, not the event-loop thread.
template <typename T>
void releaseOffThread(T&& value)
{
    QThreadPool::globalInstance()->start([held = std::forward<T>(value)]() mutable { held = std::decay_t<T>(); });
}

} // namespace vireo
