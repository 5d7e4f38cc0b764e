/*
 * Offers a few stored settings as properties with change signals. Nothing is cached: getters read
 * the store each time, setters only write to it, and the store's own changed signal, filtered by
 * key, raises the matching signal here, whoever made the change.
 */
#include "UserSettings.h"

#include "platform/AppSettingsKeys.h"
#include "platform/UserDefaults.h"

namespace vireo {

UserSettings::UserSettings(QObject* parent)
    : UserSettings(nullptr, parent)
{
}

UserSettings::UserSettings(UserDefaults* defaults, QObject* parent)
    : QObject(parent)
    , m_defaults(defaults)
{
    connect(&this->defaults(), &UserDefaults::changed, this, [this](const QString& key) {
        if (key == QLatin1String(AppSettingsKey::PrefersDarkMode))
            emit prefersDarkModeChanged();
        else if (key == QLatin1String(AppSettingsKey::EnableMiniPlayer))
            emit enableMiniPlayerChanged();
        else if (key == QLatin1String(AppSettingsKey::MiniPlayerPosition))
            emit miniPlayerPositionChanged();
    });
}

UserDefaults& UserSettings::defaults() const
{
    return m_defaults ? *m_defaults : UserDefaults::instance();
}

bool UserSettings::prefersDarkMode() const
{
    return defaults().boolValue(QString::fromLatin1(AppSettingsKey::PrefersDarkMode), true);
}

void UserSettings::setPrefersDarkMode(bool dark)
{
    const QString key = QString::fromLatin1(AppSettingsKey::PrefersDarkMode);
    // An absent key is written even when the value equals the default. With nothing stored,
    // prefersDarkMode() is already true, but skipping the write for true would leave
    // storedPrefersDarkMode() at false.
    if (defaults().contains(key) && prefersDarkMode() == dark)
        return;
    defaults().setValue(key, dark);
}

bool UserSettings::storedPrefersDarkMode() const
{
    return defaults().boolValue(QString::fromLatin1(AppSettingsKey::PrefersDarkMode), false);
}

bool UserSettings::enableMiniPlayer() const
{
    return defaults().boolValue(QString::fromLatin1(AppSettingsKey::EnableMiniPlayer), false);
}

void UserSettings::setEnableMiniPlayer(bool enabled)
{
    const QString key = QString::fromLatin1(AppSettingsKey::EnableMiniPlayer);
    if (defaults().contains(key) && enableMiniPlayer() == enabled)
        return;
    defaults().setValue(key, enabled);
}

QString UserSettings::miniPlayerPosition() const
{
    return defaults().string(QString::fromLatin1(AppSettingsKey::MiniPlayerPosition)).value_or(QStringLiteral("top_right"));
}

void UserSettings::setMiniPlayerPosition(const QString& position)
{
    const QString key = QString::fromLatin1(AppSettingsKey::MiniPlayerPosition);
    // An absent value is an empty optional and equals no text, so choosing "top_right" for the
    // first time is still stored, although the getter returned it before.
    if (defaults().string(key) == position)
        return;
    defaults().setValue(key, position);
}

} // namespace vireo
