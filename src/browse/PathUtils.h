#pragma once
#include <QString>

namespace vireo {

// Lexical path clean-up used for every playlist path and every path the browser looks up:
// a leading "~" or "~user" is expanded, empty and "." components are dropped, ".." is
// resolved in absolute paths (kept in relative ones; never above "/"), and a trailing "/" is
// removed. Touches no file system entry.
QString stringByStandardizingPath(const QString& path);

} // namespace vireo
