#include "UserDefaults.h"
#include "AppPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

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
} // namespace

UserDefaults& UserDefaults::instance()
{
    QMutexLocker lock(&sharedMutex);
    auto& shared = sharedInstance();
    if (!shared)
        shared = std::make_unique<UserDefaults>(defaultFilePath());
    return *shared;
}

void UserDefaults::resetForTesting()
{
    QMutexLocker lock(&sharedMutex);
    sharedInstance().reset();
}

UserDefaults::UserDefaults(const QString& filePath, QObject* parent)
    : QObject(parent)
{
    // The file holds secrets: a folder made for it is the user's alone.
    AppPaths::createPrivateDir(QFileInfo(filePath).absolutePath());
    m_settings = std::make_unique<QSettings>(filePath, QSettings::IniFormat);
}

QString UserDefaults::filePath() const
{
    QMutexLocker lock(&m_mutex);
    return m_settings->fileName();
}

bool UserDefaults::contains(const QString& key) const
{
    QMutexLocker lock(&m_mutex);
    return m_settings->contains(key);
}

QVariant UserDefaults::value(const QString& key, const QVariant& fallback) const
{
    QMutexLocker lock(&m_mutex);
    return m_settings->value(key, fallback);
}

std::optional<QString> UserDefaults::string(const QString& key) const
{
    QMutexLocker lock(&m_mutex);
    if (!m_settings->contains(key))
        return std::nullopt;
    return m_settings->value(key).toString();
}

bool UserDefaults::boolValue(const QString& key, bool fallback) const
{
    QMutexLocker lock(&m_mutex);
    const QVariant v = m_settings->value(key);
    if (!v.isValid())
        return fallback;
    return v.toBool();
}

void UserDefaults::setValue(const QString& key, const QVariant& value)
{
    {
        QMutexLocker lock(&m_mutex);
        m_settings->setValue(key, value);
        persist();
    }
    emit changed(key);
}

void UserDefaults::remove(const QString& key)
{
    {
        QMutexLocker lock(&m_mutex);
        if (!m_settings->contains(key))
            return;
        m_settings->remove(key);
        persist();
    }
    emit changed(key);
}

void UserDefaults::persist()
{
    m_settings->sync();
    QFile::setPermissions(m_settings->fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace vireo
