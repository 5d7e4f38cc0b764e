/*
 * Reduces titles and artist names to a plain form, then compares or classifies them. The
 * similarity score and the live, demo and single checks pass their input through
 * normalizedMatchText first, so they see words parted by single spaces; the year, lead artist and
 * placeholder functions work on the text as given or merely trimmed. The regular expressions come
 * from patterns(), which keeps one set per thread.
 */
#include "TextMatching.h"

#include "library/store/NameKeys.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringList>

namespace vireo {

namespace {

constexpr auto kUnicode = QRegularExpression::UseUnicodePropertiesOption;
constexpr auto kUnicodeNoCase = QRegularExpression::UseUnicodePropertiesOption | QRegularExpression::CaseInsensitiveOption;

// Compiled once per thread: lookups run on the main thread and in tests on others.
struct Patterns {
    // Meant for folded text: a capital letter is outside this set and would become a space.
    QRegularExpression notMatchChar{QStringLiteral("[^a-z0-9 ]"), kUnicode};
    QRegularExpression whitespaceRun{QStringLiteral("\\s+"), kUnicode};
    QRegularExpression featured{QStringLiteral("\\s+(?:feat\\.?|ft\\.?|featuring|with|x|&|,|;).*$"), kUnicodeNoCase};
    QRegularExpression year{QStringLiteral("(19|20)\\d{2}"), kUnicode};
};

const Patterns& patterns()
{
    thread_local const Patterns p;
    return p;
}

QString removeMatch(const QString& text, const QRegularExpression& re)
{
    QString out = text;
    out.replace(re, QString());
    return out;
}

QSet<QString> wordSet(const QString& matchText)
{
    const QStringList words = matchText.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return QSet<QString>(words.begin(), words.end());
}

} // namespace

// The order matters: replaced characters leave new spaces, which are then collapsed and trimmed.
// "(What's) Up?" becomes " what s  up " and ends as "what s up".
QString normalizedMatchText(const QString& text)
{
    QString out = foldedName(text);
    out.replace(patterns().notMatchChar, QStringLiteral(" "));
    out.replace(patterns().whitespaceRun, QStringLiteral(" "));
    return out.trimmed();
}

// Word order and repeats do not count. "Back in Black" against "Back in Black Live" shares 3 words
// of 4 and gives 0.75. Emptiness is tested before equality, so two texts of mere punctuation give
// 0.0, not 1.0.
double textSimilarity(const QString& a, const QString& b)
{
    const QString left = normalizedMatchText(a);
    const QString right = normalizedMatchText(b);
    if (left.isEmpty() || right.isEmpty())
        return 0.0;
    if (left == right)
        return 1.0;
    const QSet<QString> leftWords = wordSet(left);
    const QSet<QString> rightWords = wordSet(right);
    qsizetype shared = 0;
    for (const QString& word : leftWords) {
        if (rightWords.contains(word))
            ++shared;
    }
    const qsizetype larger = std::max(leftWords.size(), rightWords.size());
    return larger == 0 ? 0.0 : double(shared) / double(larger);
}

QString stripEditionSuffix(const QString& albumTitle)
{
    return removeEditionSuffixes(albumTitle.trimmed());
}

// The pattern needs white space before the separator, so after the trim a name that opens with
// "with" keeps it. "A feat. B & C" gives "A".
QString leadArtistName(const QString& artistName)
{
    const QString trimmed = artistName.trimmed();
    if (trimmed.isEmpty())
        return trimmed;
    return removeMatch(trimmed, patterns().featured).trimmed();
}

bool isLiveRelease(const QString& title)
{
    const QString text = normalizedMatchText(title);
    // Found as parts of words too, so "concerts" counts; " at " needs a word on both sides.
    static const char* const words[] = {"live", "festival", "performance", "sessions", "bootleg", "concert", " at "};
    for (const char* word : words) {
        if (text.contains(QLatin1String(word)))
            return true;
    }
    return false;
}

bool isDemoOrOuttake(const QString& title)
{
    const QString text = normalizedMatchText(title);
    // "session" also finds "sessions", so such a title passes isLiveRelease as well. "B-Side"
    // matches because its hyphen has become a space.
    static const char* const words[] = {"demo", "session", "outtake", "b side"};
    for (const char* word : words) {
        if (text.contains(QLatin1String(word)))
            return true;
    }
    return false;
}

bool isSingleOrEP(const QString& title)
{
    // The leading space keeps "Deep" from counting as an EP; a title that is just "EP" does not
    // count either.
    const QString text = normalizedMatchText(title);
    return text.endsWith(QLatin1String(" ep")) || text.contains(QLatin1String(" ep "))
        || text.endsWith(QLatin1String(" single")) || text.contains(QLatin1String(" single "));
}

std::optional<qint64> yearFromDateText(const QString& dateText)
{
    const QRegularExpressionMatch match = patterns().year.match(dateText);
    if (!match.hasMatch())
        return std::nullopt;
    qint64 value = 0;
    // With Unicode properties on, \d also matches digits of other scripts, hence digitValue.
    // "1999-03-01" builds 1, 19, 199, 1999.
    for (QChar c : match.captured(0)) {
        const int digit = c.digitValue();
        if (digit < 0)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool isUnknownPlaceholder(const QString& text, const QString& placeholder)
{
    return QString::compare(text, placeholder, Qt::CaseInsensitive) == 0;
}

bool isUnknownArtist(const QString& text)
{
    return isUnknownPlaceholder(text, QString::fromLatin1(kUnknownArtistPlaceholder));
}

bool isUnknownAlbum(const QString& text)
{
    return isUnknownPlaceholder(text, QString::fromLatin1(kUnknownAlbumPlaceholder));
}

} // namespace vireo
