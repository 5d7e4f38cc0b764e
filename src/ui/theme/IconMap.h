#pragma once
#include <QString>
#include <QStringList>

namespace vireo::IconMap {

// The resource file ("qrc:" path without the scheme, e.g. ":/Vireo/Theme/icons/...svg") drawn
// for a symbol name of the interface ("play.fill", "music.note", ...). Unknown names give an
// empty text.
QString resourceFor(const QString& symbolName);

} // namespace vireo::IconMap
