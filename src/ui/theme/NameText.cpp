/*
 * Exposes the platform's name helpers to QML by plain forwarding, without any state or text rules
 * of its own.
 */
#include "ui/theme/NameText.h"

#include "platform/NameText.h"

namespace vireo {

NameTextForQml::NameTextForQml(QObject* parent)
    : QObject(parent)
{
}

QString NameTextForQml::isolated(const QString& name) const
{
    return isolatedName(name);
}

QString NameTextForQml::line(const QStringList& names) const
{
    return nameLine(names);
}

} // namespace vireo
