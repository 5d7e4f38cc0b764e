#include "Collation.h"

#include <QCollator>
#include <QLocale>
#include <memory>

namespace vireo {

namespace {
thread_local std::unique_ptr<QCollator> t_collator;

QCollator& collator()
{
    if (!t_collator) {
        t_collator = std::make_unique<QCollator>(QLocale());
        t_collator->setCaseSensitivity(Qt::CaseInsensitive);
        t_collator->setNumericMode(false);
        t_collator->setIgnorePunctuation(false);
    }
    return *t_collator;
}
} // namespace

int localizedCaseInsensitiveCompare(const QString& a, const QString& b)
{
    if (a.isEmpty() || b.isEmpty())
        return a.isEmpty() ? (b.isEmpty() ? 0 : -1) : 1;
    return collator().compare(a, b);
}

QCollatorSortKey localizedCaseInsensitiveSortKey(const QString& text)
{
    return collator().sortKey(text);
}

bool localizedCaseInsensitiveContains(const QString& haystack, const QString& needle)
{
    return haystack.contains(needle, Qt::CaseInsensitive);
}

void resetCollatorForCurrentThread()
{
    t_collator.reset();
}

} // namespace vireo
