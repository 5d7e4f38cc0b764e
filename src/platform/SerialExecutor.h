#pragma once
#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoroFuture>
#include <QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>

namespace vireo {

// Runs submitted work one item at a time, in submission order, on a worker thread of its own;
// callers co_await the result on their own thread. Exceptions thrown by the work are
// re-thrown at the co_await.
class SerialExecutor {
public:
    SerialExecutor()
    {
        m_pool.setMaxThreadCount(1);
        m_pool.setExpiryTimeout(-1); // keep the one thread, so thread-bound handles stay valid
    }
    ~SerialExecutor() { m_pool.waitForDone(); }
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    template <typename F>
    auto run(F work) -> QCoro::Task<std::invoke_result_t<F>>
    {
        using R = std::invoke_result_t<F>;
        if constexpr (std::is_void_v<R>) {
            QFuture<std::exception_ptr> future = QtConcurrent::run(&m_pool, [work = std::move(work)]() mutable {
                try {
                    work();
                    return std::exception_ptr{};
                } catch (...) {
                    return std::current_exception();
                }
            });
            std::exception_ptr ex = co_await future;
            if (ex)
                std::rethrow_exception(ex);
        } else {
            struct Outcome {
                std::optional<R> value;
                std::exception_ptr error;
            };
            QFuture<Outcome> future = QtConcurrent::run(&m_pool, [work = std::move(work)]() mutable {
                Outcome out;
                try {
                    out.value.emplace(work());
                } catch (...) {
                    out.error = std::current_exception();
                }
                return out;
            });
            Outcome out = co_await future;
            if (out.error)
                std::rethrow_exception(out.error);
            co_return std::move(*out.value);
        }
    }

    // Blocks the calling thread until the work has run (for start-up paths and tools).
    template <typename F>
    auto runBlocking(F work) -> std::invoke_result_t<F>
    {
        using R = std::invoke_result_t<F>;
        std::exception_ptr error;
        if constexpr (std::is_void_v<R>) {
            QtConcurrent::run(&m_pool, [&] {
                try { work(); } catch (...) { error = std::current_exception(); }
            }).waitForFinished();
            if (error)
                std::rethrow_exception(error);
        } else {
            std::optional<R> value;
            QtConcurrent::run(&m_pool, [&] {
                try { value.emplace(work()); } catch (...) { error = std::current_exception(); }
            }).waitForFinished();
            if (error)
                std::rethrow_exception(error);
            return std::move(*value);
        }
    }

private:
    QThreadPool m_pool;
};

} // namespace vireo
