#pragma once
#include <QMutex>
#include <QObject>
#include <QVariant>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <optional>

namespace vireo {

// The user's defaults: one INI file under the user's config location ("Vireo/defaults.ini",
// XDG_CONFIG_HOME moves it), readable by the user only because it holds secrets.
// Every write emits changed(key). Safe to call from any thread; the signal is emitted on the
// caller's thread.
// Reads and writes work on the values held in memory and return at once: the shared disk writer
// replaces the file (whole, synced) shortly after a change, so quick changes become one write and
// no caller ever waits for the disk. flush() waits for it; the shared
// instance is flushed when the application object ends, any other one when it is destroyed.
class UserDefaults : public QObject {
    Q_OBJECT
public:
    static UserDefaults& instance();
    // Drops the shared instance so the next instance() re-reads the location (tests move it).
    static void resetForTesting();

    // How long the writer waits after a change for more before it writes.
    static constexpr std::chrono::milliseconds kCoalesce{100};

    explicit UserDefaults(const QString& filePath, QObject* parent = nullptr,
                          std::chrono::milliseconds coalesce = kCoalesce);
    ~UserDefaults() override;

    QString filePath() const;
    bool contains(const QString& key) const;
    QVariant value(const QString& key, const QVariant& fallback = {}) const;
    // The text under key, or nullopt when absent.
    std::optional<QString> string(const QString& key) const;
    bool boolValue(const QString& key, bool fallback = false) const;
    void setValue(const QString& key, const QVariant& value);
    void remove(const QString& key);

    // Returns once every change made before the call is in the file.
    void flush();

    // Called on the writer's thread after each replacement of the file (tests watch the writer).
    void setWrittenHookForTesting(std::function<void()> hook);

signals:
    void changed(const QString& key);

private:
    void changedLocked();
    void writeCurrent();
    void writeFile(const QVariantMap& values);

    const QString m_path;
    const std::chrono::milliseconds m_coalesce;
    mutable QMutex m_mutex;
    QVariantMap m_values;
    std::function<void()> m_writtenHook;
};

} // namespace vireo
