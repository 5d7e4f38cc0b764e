#include "UserDefaults.h"
#include "AppPaths.h"
#include "Logging.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <pthread.h>

namespace vireo {

namespace {
QString defaultFilePath()
{
    return AppPaths::configDir() + QStringLiteral("/defaults.ini");
}

std::unique_ptr<UserDefaults>& sharedInstance()
{
    static std::unique_ptr<UserDefaults> shared;
    return shared;
}
QMutex sharedMutex;

// At the application object's end, while Qt is still whole: the last changes reach the file.
void flushShared()
{
    QMutexLocker lock(&sharedMutex);
    if (auto& shared = sharedInstance())
        shared->flush();
}
} // namespace

UserDefaults& UserDefaults::instance()
{
    QMutexLocker lock(&sharedMutex);
    auto& shared = sharedInstance();
    if (!shared) {
        shared = std::make_unique<UserDefaults>(defaultFilePath());
        static bool flushAtQuit = false;
        if (!flushAtQuit && QCoreApplication::instance()) {
            flushAtQuit = true;
            qAddPostRoutine(flushShared);
        }
    }
    return *shared;
}

void UserDefaults::resetForTesting()
{
    QMutexLocker lock(&sharedMutex);
    sharedInstance().reset();
}

UserDefaults::UserDefaults(const QString& filePath, QObject* parent, std::chrono::milliseconds coalesce)
    : QObject(parent)
    , m_path(QFileInfo(filePath).absoluteFilePath())
    , m_coalesce(coalesce)
{
    // The file holds secrets: a folder made for it is the user's alone.
    AppPaths::createPrivateDir(QFileInfo(m_path).absolutePath());
    const QSettings stored(m_path, QSettings::IniFormat);
    for (const QString& key : stored.allKeys())
        m_values.insert(key, stored.value(key));
}

UserDefaults::~UserDefaults()
{
    {
        QMutexLocker lock(&m_mutex);
        m_stopping = true;
        m_wake.wakeAll();
    }
    if (m_writer.joinable())
        m_writer.join(); // writes what is still pending first
}

QString UserDefaults::filePath() const
{
    return m_path;
}

bool UserDefaults::contains(const QString& key) const
{
    QMutexLocker lock(&m_mutex);
    return m_values.contains(key);
}

QVariant UserDefaults::value(const QString& key, const QVariant& fallback) const
{
    QMutexLocker lock(&m_mutex);
    return m_values.value(key, fallback);
}

std::optional<QString> UserDefaults::string(const QString& key) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_values.constFind(key);
    if (it == m_values.cend())
        return std::nullopt;
    return it->toString();
}

bool UserDefaults::boolValue(const QString& key, bool fallback) const
{
    QMutexLocker lock(&m_mutex);
    const QVariant v = m_values.value(key);
    if (!v.isValid())
        return fallback;
    return v.toBool();
}

void UserDefaults::setValue(const QString& key, const QVariant& value)
{
    {
        QMutexLocker lock(&m_mutex);
        m_values.insert(key, value);
        changedLocked();
    }
    emit changed(key);
}

void UserDefaults::remove(const QString& key)
{
    {
        QMutexLocker lock(&m_mutex);
        if (m_values.remove(key) == 0)
            return;
        changedLocked();
    }
    emit changed(key);
}

void UserDefaults::flush()
{
    QMutexLocker lock(&m_mutex);
    const quint64 target = m_changes;
    if (m_writtenChanges >= target)
        return;
    ++m_flushesAsked;
    m_wake.wakeAll();
    while (m_writtenChanges < target)
        m_written.wait(&m_mutex);
    --m_flushesAsked;
}

void UserDefaults::setWrittenHookForTesting(std::function<void()> hook)
{
    QMutexLocker lock(&m_mutex);
    m_writtenHook = std::move(hook);
}

void UserDefaults::changedLocked()
{
    ++m_changes;
    if (!m_writer.joinable())
        m_writer = std::thread([this] { writeLoop(); });
    m_wake.wakeAll();
}

void UserDefaults::writeLoop()
{
    pthread_setname_np(pthread_self(), "defaults-writer");
    QMutexLocker lock(&m_mutex);
    for (;;) {
        while (!m_stopping && m_writtenChanges == m_changes)
            m_wake.wait(&m_mutex);
        if (m_writtenChanges == m_changes)
            return; // stopping with nothing left to write
        // Changes that come close together go into one write, unless someone waits for the file.
        const QDeadlineTimer until(m_coalesce);
        while (!m_stopping && m_flushesAsked == 0 && !until.hasExpired())
            m_wake.wait(&m_mutex, until);
        const QVariantMap values = m_values;
        const quint64 upTo = m_changes;
        const std::function<void()> hook = m_writtenHook;
        lock.unlock();
        writeFile(values);
        if (hook)
            hook();
        lock.relock();
        m_writtenChanges = upTo;
        m_written.wakeAll();
    }
}

void UserDefaults::writeFile(const QVariantMap& values)
{
    {
        // QSettings replaces the file through a synced temporary file renamed over it, so a
        // write cut short leaves the previous file whole.
        QSettings settings(m_path, QSettings::IniFormat);
        settings.clear();
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            settings.setValue(it.key(), it.value());
        settings.sync();
        if (settings.status() != QSettings::NoError)
            qCWarning(lcLibrary, "Could not write the user defaults to %s", qUtf8Printable(m_path));
    }
    QFile::setPermissions(m_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace vireo
