#include "UserDefaults.h"
#include "AppPaths.h"
#include "DiskWriter.h"
#include "Logging.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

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
    flush(); // the writer holds this object until its last change is in the file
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
    DiskWriter::shared().flush(m_path);
}

void UserDefaults::setWrittenHookForTesting(std::function<void()> hook)
{
    QMutexLocker lock(&m_mutex);
    m_writtenHook = std::move(hook);
}

void UserDefaults::changedLocked()
{
    // Changes close together become one write: the queued write takes the values as they are
    // when it runs.
    DiskWriter::Options options;
    options.pause = m_coalesce;
    options.coalesce = true;
    DiskWriter::shared().post(m_path, [this] { writeCurrent(); }, options);
}

void UserDefaults::writeCurrent()
{
    QMutexLocker lock(&m_mutex);
    const QVariantMap values = m_values;
    const std::function<void()> hook = m_writtenHook;
    lock.unlock();
    writeFile(values);
    if (hook)
        hook();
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
