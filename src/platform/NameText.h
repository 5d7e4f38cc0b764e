#pragma once
#include <QString>
#include <QStringList>

namespace vireo {

// A name (a song's, an artist's, an album's, a tag's) set into a sentence or a line of other
// text, kept apart in its own direction: a right-to-left name then neither turns the whole
// line around (nor moves it to the far side), nor takes the quotes, bullets and figures beside
// it into its own run. Every text that joins a name with other words goes through here.
inline QString isolatedName(const QString& name)
{
    return QChar(0x2068) + name + QChar(0x2069); // first strong isolate ... pop directional isolate
}

// Names as one line, "<artist> • <album>", each kept apart.
inline QString nameLine(const QStringList& names, const QString& separator = QStringLiteral(" \u2022 "))
{
    QStringList parts;
    parts.reserve(names.size());
    for (const QString& name : names)
        parts.append(isolatedName(name));
    return parts.join(separator);
}

} // namespace vireo
