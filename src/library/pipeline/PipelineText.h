#pragma once
#include <QString>

namespace vireo::pipeline {

// Trims white space and line breaks at both ends.
QString trimmed(const QString& text);

// Case- and diacritic-folded, lower-cased text (no trimming, no white-space collapsing).
QString foldCaseAndDiacritics(const QString& text);

// Locale-aware comparison that ignores case (accents still count), in the user's current
// locale: negative, 0 or positive.
int localizedCaseInsensitiveCompare(const QString& a, const QString& b);

// True when `haystack` contains `needle` under the same comparison.
bool localizedCaseInsensitiveContains(const QString& haystack, const QString& needle);

} // namespace vireo::pipeline
