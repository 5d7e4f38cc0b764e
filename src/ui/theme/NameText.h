#pragma once
#include <QString>

namespace vireo {

// A name set into a line of other text ("<artist> • 3 songs • 2010"), kept apart in its own
// direction: a right-to-left name then neither turns the whole line around nor takes the
// figures that follow it into its own run.
inline QString isolatedName(const QString& name)
{
    return QChar(0x2068) + name + QChar(0x2069); // first strong isolate ... pop directional isolate
}

} // namespace vireo
