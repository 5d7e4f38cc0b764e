#pragma once
#include <QCollatorSortKey>
#include <QString>

namespace vireo {

// Locale-aware comparison in the user's current locale that ignores letter case but not
// diacritics. Negative, 0 or positive. Safe on any thread (one collator per thread).
int localizedCaseInsensitiveCompare(const QString& a, const QString& b);

// Sort key with the same ordering as localizedCaseInsensitiveCompare; compare keys with
// QCollatorSortKey::compare. Only valid on the thread that made it.
QCollatorSortKey localizedCaseInsensitiveSortKey(const QString& text);

// Case-insensitive containment test used by the browser's search.
bool localizedCaseInsensitiveContains(const QString& haystack, const QString& needle);

// Drops the calling thread's collator so the next call picks up a changed default locale.
void resetCollatorForCurrentThread();

} // namespace vireo
