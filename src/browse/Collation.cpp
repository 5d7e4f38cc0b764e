#include "Collation.h"

#include <QLocale>
#include <memory>

#include <unicode/ucol.h>

namespace vireo {

namespace {

struct CollatorCloser {
    void operator()(UCollator* c) const { ucol_close(c); }
};

// One collator per thread for the current locale, reopened when the default locale changes.
// Secondary strength: letter case is ignored, accents are not.
class ThreadCollator {
public:
    static UCollator* current()
    {
        thread_local ThreadCollator collator;
        const QString name = QLocale().name();
        if (name != collator.m_localeName)
            collator.open(name);
        return collator.m_collator.get();
    }

private:
    void open(const QString& localeName)
    {
        m_localeName = localeName;
        UErrorCode status = U_ZERO_ERROR;
        UCollator* c = ucol_open(localeName.toLatin1().constData(), &status);
        if (U_FAILURE(status)) {
            if (c)
                ucol_close(c);
            status = U_ZERO_ERROR;
            c = ucol_open("", &status);
        }
        if (U_FAILURE(status)) {
            if (c)
                ucol_close(c);
            c = nullptr;
        } else {
            ucol_setStrength(c, UCOL_SECONDARY);
            ucol_setAttribute(c, UCOL_NORMALIZATION_MODE, UCOL_ON, &status);
        }
        m_collator.reset(c);
    }

    QString m_localeName = QStringLiteral("\x01");
    std::unique_ptr<UCollator, CollatorCloser> m_collator;
};

const UChar* chars(const QString& s)
{
    return reinterpret_cast<const UChar*>(s.utf16());
}

} // namespace

int localizedCaseInsensitiveCompare(const QString& a, const QString& b)
{
    if (a == b)
        return 0;
    UCollator* c = ThreadCollator::current();
    if (!c)
        return a.compare(b, Qt::CaseInsensitive);
    const UCollationResult r = ucol_strcoll(c, chars(a), int(a.size()), chars(b), int(b.size()));
    return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

QByteArray localizedCaseInsensitiveSortKey(const QString& text)
{
    UCollator* c = ThreadCollator::current();
    if (!c) {
        const QString folded = text.toCaseFolded();
        QByteArray key;
        key.reserve(folded.size() * 2);
        for (const QChar ch : folded) {
            key.append(char(ch.unicode() >> 8));
            key.append(char(ch.unicode() & 0xff));
        }
        return key;
    }
    QByteArray key(qMax<qsizetype>(32, text.size() * 3 + 16), Qt::Uninitialized);
    int needed = ucol_getSortKey(c, chars(text), int(text.size()), reinterpret_cast<uint8_t*>(key.data()), int(key.size()));
    if (needed > key.size()) {
        key.resize(needed);
        needed = ucol_getSortKey(c, chars(text), int(text.size()), reinterpret_cast<uint8_t*>(key.data()), int(key.size()));
    }
    key.resize(qMax(0, needed - 1)); // without the terminating zero
    return key;
}

bool localizedCaseInsensitiveContains(const QString& haystack, const QString& needle)
{
    return haystack.contains(needle, Qt::CaseInsensitive);
}

} // namespace vireo
