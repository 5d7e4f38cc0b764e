/*
 * Compares strings and builds binary sort keys by the rules of the current locale, using ICU.
 * Callers get a per-thread object from current, which reopens its ICU collator when the locale
 * name has changed, and then use compare or sortKey on it. Both apply the same case folding in
 * FoldCase mode, and both fall back to plain case-folded or case-insensitive ordering when ICU
 * gave no collator.
 */
#include "LocaleCollator.h"

#include <QLocale>

#include <unicode/ucol.h>

namespace vireo {

namespace {

const UChar* chars(const QString& s)
{
    return reinterpret_cast<const UChar*>(s.utf16());
}

} // namespace

void LocaleCollator::Closer::operator()(UCollator* c) const
{
    ucol_close(c);
}

LocaleCollator::LocaleCollator(Mode mode) : m_mode(mode) {}

LocaleCollator::~LocaleCollator() = default;

const LocaleCollator& LocaleCollator::current(Mode mode)
{
    // Each thread owns its pair, so no locking is needed. The returned reference must not outlive
    // its thread, and a later call there may reopen the same object.
    thread_local LocaleCollator ignoreCase(IgnoreCase);
    thread_local LocaleCollator foldCase(FoldCase);
    LocaleCollator& collator = mode == IgnoreCase ? ignoreCase : foldCase;
    const QString name = QLocale().name();
    // The initial name "\x01" matches no locale, so the first call opens the collator.
    if (name != collator.m_localeName)
        collator.open(name);
    return collator;
}

void LocaleCollator::open(const QString& localeName)
{
    // Recorded before opening, so a locale that fails is not tried again on each call.
    m_localeName = localeName;
    UErrorCode status = U_ZERO_ERROR;
    UCollator* collator = ucol_open(localeName.toLatin1().constData(), &status);
    if (U_FAILURE(status)) {
        if (collator)
            ucol_close(collator);
        // ICU calls return at once when handed a failed status, so it must be cleared before the
        // second attempt.
        status = U_ZERO_ERROR;
        collator = ucol_open("", &status);
    }
    if (U_FAILURE(status)) {
        if (collator)
            ucol_close(collator);
        collator = nullptr;
    } else {
        if (m_mode == IgnoreCase)
            ucol_setStrength(collator, UCOL_SECONDARY);
        // Canonically equivalent spellings collate the same.
        ucol_setAttribute(collator, UCOL_NORMALIZATION_MODE, UCOL_ON, &status);
    }
    m_collator.reset(collator);
}

int LocaleCollator::compare(const QString& a, const QString& b) const
{
    if (a == b)
        return 0;
    const QString fa = m_mode == FoldCase ? a.toCaseFolded() : a;
    const QString fb = m_mode == FoldCase ? b.toCaseFolded() : b;
    if (!m_collator)
        return m_mode == FoldCase ? fa.compare(fb) : a.compare(b, Qt::CaseInsensitive);
    const UCollationResult r = ucol_strcoll(m_collator.get(), chars(fa), int(fa.size()), chars(fb), int(fb.size()));
    return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

QByteArray LocaleCollator::sortKey(const QString& text) const
{
    const QString input = m_mode == FoldCase ? text.toCaseFolded() : text;
    if (!m_collator) {
        const QString folded = m_mode == FoldCase ? input : text.toCaseFolded();
        QByteArray key;
        key.reserve(folded.size() * 2);
        for (const QChar c : folded) {
            // High byte first makes byte order equal to code unit order: U+00E9 becomes 00 E9 and
            // sorts before U+0101, 01 01.
            key.append(char(c.unicode() >> 8));
            key.append(char(c.unicode() & 0xff));
        }
        return key;
    }
    QByteArray key(qMax<qsizetype>(32, input.size() * 4 + 16), Qt::Uninitialized);
    int needed = ucol_getSortKey(m_collator.get(), chars(input), int(input.size()),
                                 reinterpret_cast<uint8_t*>(key.data()), int(key.size()));
    // ICU returns the full length needed even when the buffer is too small, so the second call
    // fits.
    if (needed > key.size()) {
        key.resize(needed);
        needed = ucol_getSortKey(m_collator.get(), chars(input), int(input.size()),
                                 reinterpret_cast<uint8_t*>(key.data()), int(key.size()));
    }
    // A result of 0 signals failure and gives an empty key.
    key.resize(qMax(0, needed - 1)); // drop the terminating zero byte
    return key;
}

} // namespace vireo
