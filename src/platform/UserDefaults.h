#pragma once
#include <QMutex>
#include <QObject>
#include <QSettings>
#include <QVariant>
#include <memory>
#include <optional>

namespace vireo {

// The user's defaults: one INI file under the user's config location ("Vireo/defaults.ini",
// XDG_CONFIG_HOME moves it), readable by the user only because it holds secrets.
// Every write emits changed(key). Safe to call from any thread; the signal is emitted on the
// caller's thread.
class UserDefaults : public QObject {
    Q_OBJECT
public:
    static UserDefaults& instance();
    // Drops the shared instance so the next instance() re-reads the location (tests move it).
    static void resetForTesting();

    explicit UserDefaults(const QString& filePath, QObject* parent = nullptr);

    QString filePath() const;
    bool contains(const QString& key) const;
    QVariant value(const QString& key, const QVariant& fallback = {}) const;
    // The text under key, or nullopt when absent.
    std::optional<QString> string(const QString& key) const;
    bool boolValue(const QString& key, bool fallback = false) const;
    void setValue(const QString& key, const QVariant& value);
    void remove(const QString& key);

signals:
    void changed(const QString& key);

private:
    void persist();
    mutable QMutex m_mutex;
    std::unique_ptr<QSettings> m_settings;
};

} // namespace vireo
