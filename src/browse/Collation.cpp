/*
 * Compares and keys text with the current locale's case-ignoring collator; the containment test
 * uses Qt's own case-insensitive search instead and does not consult that collator.
 */
#include "Collation.h"

#include "library/scan/LocaleCollator.h"

namespace vireo {

int localizedCaseInsensitiveCompare(const QString& a, const QString& b)
{
    return LocaleCollator::current(LocaleCollator::IgnoreCase).compare(a, b);
}

QByteArray localizedCaseInsensitiveSortKey(const QString& text)
{
    return LocaleCollator::current(LocaleCollator::IgnoreCase).sortKey(text);
}

bool localizedCaseInsensitiveContains(const QString& haystack, const QString& needle)
{
    return haystack.contains(needle, Qt::CaseInsensitive);
}

} // namespace vireo
