#pragma once
#include <QByteArray>
#include <QString>

#include <memory>

struct UCollator;

namespace vireo {

// A collator for the user's current locale, one per thread and mode, reopened when the default
// locale changes; the root collation stands in for a locale ICU cannot open.
class LocaleCollator {
public:
    enum Mode {
        IgnoreCase, // collated at secondary strength: case and width are ignored, accents count
        FoldCase,   // texts case-folded first, then collated: case is ignored, accents and width count
    };

    // This thread's collator for the mode. Reads the current locale at each call.
    static const LocaleCollator& current(Mode mode);

    // Negative, 0 or positive.
    int compare(const QString& a, const QString& b) const;

    // Binary key ordering like compare (compare keys with QByteArray::compare / operator<).
    // Without any collator: the case-folded text's UTF-16, big-endian.
    QByteArray sortKey(const QString& text) const;

    ~LocaleCollator();
    LocaleCollator(const LocaleCollator&) = delete;
    LocaleCollator& operator=(const LocaleCollator&) = delete;

private:
    explicit LocaleCollator(Mode mode);
    void open(const QString& localeName);

    struct Closer {
        void operator()(UCollator* c) const;
    };
    Mode m_mode;
    QString m_localeName = QStringLiteral("\x01");
    std::unique_ptr<UCollator, Closer> m_collator;
};

} // namespace vireo
