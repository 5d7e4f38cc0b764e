#pragma once
#include <QByteArray>
#include <QString>

namespace vireo {

// Locale-aware comparison in the user's current locale that ignores letter case but not
// diacritics. Negative, 0 or positive. Safe on any thread (one collator per thread).
int localizedCaseInsensitiveCompare(const QString& a, const QString& b);

// Binary sort key ordering like localizedCaseInsensitiveCompare (compare with
// QByteArray::compare / operator<); equal keys mean the texts compare the same.
QByteArray localizedCaseInsensitiveSortKey(const QString& text);

// Case-insensitive containment test used by the browser's search.
bool localizedCaseInsensitiveContains(const QString& haystack, const QString& needle);

} // namespace vireo
