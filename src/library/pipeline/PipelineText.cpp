/*
 * Text helpers that differ in what they ignore: folding drops case and accents, while comparing
 * and searching drop case only. Comparison follows the current locale through a collator kept per
 * thread; folding and searching work on normalized text without it.
 */
#include "library/pipeline/PipelineText.h"

#include <QCollator>
#include <QLocale>

namespace vireo::pipeline {

QString trimmed(const QString& text)
{
    return text.trimmed();
}

QString foldCaseAndDiacritics(const QString& text)
{
    // Decomposing splits "é" into "e" and a separate accent, which the loop can then drop:
    // "Beyoncé" ends as "beyonce". Spacing marks are kept.
    const QString decomposed = text.normalized(QString::NormalizationForm_KD);
    QString out;
    out.reserve(decomposed.size());
    for (const QChar c : decomposed) {
        const auto category = c.category();
        if (category == QChar::Mark_NonSpacing || category == QChar::Mark_Enclosing)
            continue;
        out.append(c);
    }
    return out.normalized(QString::NormalizationForm_C).toCaseFolded().toLower();
}

namespace {
QCollator& collator()
{
    // QCollator is not safe to share between threads; one per thread, rebuilt when the
    // locale changes.
    thread_local QCollator instance;
    thread_local QLocale locale;
    thread_local bool initialised = false;
    // A default-built QLocale is the one in force now, so a changed locale is noticed at the
    // thread's next comparison.
    const QLocale current;
    if (!initialised || current != locale) {
        instance = QCollator(current);
        instance.setCaseSensitivity(Qt::CaseInsensitive);
        instance.setNumericMode(false);
        instance.setIgnorePunctuation(false);
        locale = current;
        initialised = true;
    }
    return instance;
}
} // namespace

int localizedCaseInsensitiveCompare(const QString& a, const QString& b)
{
    const int r = collator().compare(a, b);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

bool localizedCaseInsensitiveContains(const QString& haystack, const QString& needle)
{
    if (needle.isEmpty())
        return true;
    // Accents count, case does not: compare case-folded texts in composed form.
    const QString h = haystack.normalized(QString::NormalizationForm_C).toCaseFolded();
    // Composing both sides lets an "é" stored as one character match one stored as letter plus
    // accent.
    const QString n = needle.normalized(QString::NormalizationForm_C).toCaseFolded();
    return h.contains(n);
}

} // namespace vireo::pipeline
