#pragma once
#include <QCoroTask>
#include <QtGlobal>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>

namespace vireo::test {

// Root of this test binary's scratch area (removed at exit). XDG_DATA_HOME, XDG_CONFIG_HOME,
// XDG_CACHE_HOME and XDG_RUNTIME_DIR point into it before the application object exists.
QString scratchRoot();

// Points XDG_DATA_HOME and XDG_CONFIG_HOME at new empty folders and drops the shared user
// defaults, so a test starts with no data folder and no defaults. Returns the data home.
QString freshDataHome();

// A new empty folder under the scratch root.
QString makeTempDir(const QString& hint = QStringLiteral("dir"));

// Runs ffmpeg (found like any helper program) with -y -loglevel error and the given arguments;
// when it fails, the running test fails with its error output and false is returned.
bool runFfmpeg(const QStringList& arguments);

// Makes a short sine tone at outputPath; the format follows the extension. Extra arguments
// (metadata, codecs) go before the output path. Fails the running test like runFfmpeg.
bool makeTone(const QString& outputPath, const QStringList& extraArguments = {}, double seconds = 1.0);

// Runs a shell script (sh -c) in folder, as another program changing files would; true when it
// exits with 0. When it does not, the running test fails with its error output.
bool runShell(const QString& folder, const QString& script);

// Writes text to a file, creating parent folders. When that fails the running test fails too
// (a fixture that is not there must not make a test pass or fail for another reason).
bool writeFile(const QString& path, const QByteArray& bytes);
// Makes an empty file at a path given as bytes, which may name it with bytes that are no text
// (QFile cannot name those).
bool makeEmptyFileAt(const QByteArray& path);

// A small filesystem of its own (tmpfs) mounted over a folder, so a test can fill it up; unmounted
// when it goes. Mounting needs root: when it is impossible, mounted() is false and why() says why.
class SmallFilesystem {
public:
    SmallFilesystem(const QString& folder, qint64 bytes);
    ~SmallFilesystem();
    SmallFilesystem(const SmallFilesystem&) = delete;
    SmallFilesystem& operator=(const SmallFilesystem&) = delete;
    bool mounted() const { return m_mounted; }
    QString why() const { return m_why; }
    // Writes a filler file until the filesystem has no room left; true when it is full.
    bool fill();

private:
    QString m_folder;
    bool m_mounted = false;
    QString m_why;
};

// A shell script named name in dir, runnable by its owner: "#!/bin/sh", then body. Its path.
QString writeScript(const QString& dir, const QString& name, const QByteArray& body);

// Runs a task to its end and returns its value, or rethrows its exception here. QCoro::waitFor
// never returns when the task throws (its helper coroutine swallows the exception and never
// quits the loop), so tasks that may fail are awaited through this.
template <typename T>
T await(QCoro::Task<T>&& task)
{
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        QCoro::waitFor([&]() -> QCoro::Task<void> {
            try {
                co_await task;
            } catch (...) {
                error = std::current_exception();
            }
        }());
        if (error)
            std::rethrow_exception(error);
    } else {
        std::optional<T> value;
        QCoro::waitFor([&]() -> QCoro::Task<void> {
            try {
                value.emplace(co_await task);
            } catch (...) {
                error = std::current_exception();
            }
        }());
        if (error)
            std::rethrow_exception(error);
        return std::move(*value);
    }
}

template <typename T>
T await(QCoro::Task<T>& task)
{
    return await(std::move(task));
}

// The lines logged while it lives, from any thread, that `keep` keeps (all, without it); the
// others go on to the log as before. One lives at a time.
class LogLines {
public:
    using Keep = std::function<bool(QtMsgType type, const char* category, const QString& message)>;
    // Lines of `category` (any, when null) that start with `prefix`.
    static Keep startingWith(const char* category, const QString& prefix);

    explicit LogLines(Keep keep = {});
    ~LogLines();
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;
    // The lines kept so far (those that start with `prefix`, when given).
    QStringList lines(const QString& prefix = {}) const;

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message);
    Keep m_keep;
    QtMessageHandler m_previous = nullptr;
    QStringList m_lines; // under the handler's lock
};

} // namespace vireo::test
