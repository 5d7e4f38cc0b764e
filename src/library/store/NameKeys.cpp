/*
 * Turns artist and album names into keys that compare equal despite case, accents and edition
 * notes, and reads disc numbers out of paths. Both key builders start from the same folded base
 * key, then peel parts off it with regular expressions, each behind a cheap text check. Disc
 * numbers are narrowed down from path to folder name to token to value, and a step that finds
 * nothing returns an empty optional. The compiled patterns are kept between calls, one set per
 * thread.
 */
#include "NameKeys.h"

#include <QRegularExpression>
#include <QStringList>

#include <limits>

namespace vireo {

namespace {

constexpr auto kUnicode = QRegularExpression::UseUnicodePropertiesOption;
constexpr auto kUnicodeNoCase = QRegularExpression::UseUnicodePropertiesOption
    | QRegularExpression::CaseInsensitiveOption;

// One compiled set per thread: keys are computed on the store's worker thread and on the
// main thread at the same time.
struct Patterns {
    // The white space is required, so "theory" keeps its start and a name that is just "the" stays
    // whole.
    QRegularExpression leadingThe{QStringLiteral("^the\\s+"), kUnicodeNoCase};
    // Drops everything from the featuring word to the end. White space is needed on both sides of
    // the word, so "fire without smoke" is left alone.
    QRegularExpression featuring{QStringLiteral("\\s+(?:feat\\.?|ft\\.?|featuring|with)\\s+.*$"), kUnicodeNoCase};
    // The edition word must follow the parenthesis directly or after a four-digit year: "(2011
    // remaster)" goes, "(live)" stays.
    QRegularExpression parenEdition{
        QStringLiteral("\\s*\\((?:\\d{4}\\s+)?(?:deluxe|expanded|special|collector'?s|anniversary|"
                       "remaster(?:ed)?|version|edition|cd|disc\\s*\\d+)[^\\)]*\\)$"),
        kUnicodeNoCase};
    QRegularExpression bracketEdition{
        QStringLiteral("\\s*\\[(?:\\d{4}\\s+)?(?:deluxe|expanded|special|collector'?s|anniversary|"
                       "remaster(?:ed)?|version|edition|cd|disc\\s*\\d+)[^\\]]*\\]$"),
        kUnicodeNoCase};
    // Only digits may follow the word before the end, so "blue cd 2" becomes "blue" while "blue
    // disco" is kept.
    QRegularExpression discSuffix{QStringLiteral("\\s+(?:cd|disc)\\s*\\d*$"), kUnicodeNoCase};
    QRegularExpression mediaSuffix{
        QStringLiteral("\\s+(?:disk|cassette|tape)\\s*(?:\\d+|one|two|three|four|five|six|seven|eight|"
                       "nine|ten|[ivx]+)?\\s*$"),
        kUnicodeNoCase};
    // Case-sensitive, because discNumberInFolderName lower-cases its text first. It is not
    // anchored, so the token may stand anywhere in the name.
    QRegularExpression discToken{
        QStringLiteral("(?:disc|disk|cd|cassette|tape)\\s*(\\d+|one|two|three|four|five|six|seven|eight|"
                       "nine|ten|[ivx]+)"),
        kUnicode};
    QRegularExpression discTokenPrefix{QStringLiteral("^(?:disc|disk|cd|cassette|tape)\\s*"), kUnicodeNoCase};
};

const Patterns& patterns()
{
    // The reference belongs to the calling thread: use it there and do not hand it to another.
    thread_local const Patterns p;
    return p;
}

bool isAscii(const QString& text)
{
    for (QChar c : text) {
        if (c.unicode() >= 0x80)
            return false;
    }
    return true;
}

// Every run of white space becomes one plain space (what replacing "\\s+" does).
QString collapse(const QString& text)
{
    // A first pass looks for white space that needs work, so text already in shape is returned
    // without building a new string. Leading and trailing runs shrink to one space rather than
    // vanish, which is why callers trim afterwards.
    const qsizetype n = text.size();
    qsizetype i = 0;
    for (; i < n; ++i) {
        if (text[i].isSpace() && (text[i] != QLatin1Char(' ') || (i + 1 < n && text[i + 1].isSpace())))
            break;
    }
    if (i == n)
        return text;  // already collapsed
    QString out;
    out.reserve(n);
    bool inRun = false;
    for (QChar c : text) {
        if (c.isSpace()) {
            if (!inRun)
                out.append(QLatin1Char(' '));
            inRun = true;
        } else {
            out.append(c);
            inRun = false;
        }
    }
    return out;
}

// Texts are collapsed and lower-cased before these checks, so a pattern that needs a word
// after a space cannot match when " word" is absent.
bool containsAny(const QString& text, std::initializer_list<const char*> words)
{
    for (const char* w : words) {
        if (text.contains(QLatin1String(w)))
            return true;
    }
    return false;
}

QString removePattern(const QString& text, const QRegularExpression& re)
{
    QString out = text;
    out.replace(re, QString());
    return out;
}

QString fold(const QString& text)
{
    // ASCII has no marks to strip, so lower-casing alone gives what the long way would.
    if (isAscii(text))
        return text.toLower();
    // Decomposition splits "é" into "e" and a combining mark, which the loop drops. A letter with
    // no decomposition, such as "ø", stays distinct from its plain look-alike.
    const QString decomposed = text.normalized(QString::NormalizationForm_D);
    QString stripped;
    stripped.reserve(decomposed.size());
    for (QChar c : decomposed) {
        const auto category = c.category();
        if (category == QChar::Mark_NonSpacing || category == QChar::Mark_Enclosing)
            continue;
        stripped.append(c);
    }
    // Recompose what is left (Hangul syllables, for one, decompose into letters, not marks).
    return stripped.normalized(QString::NormalizationForm_C).toCaseFolded();
}

// Steps shared by both keys: trim, fold, lower-case, collapse, trim.
QString baseKey(const QString& name)
{
    return collapse(fold(name.trimmed()).toLower()).trimmed();
}

} // namespace

QString foldedName(const QString& text)
{
    return fold(text.trimmed());
}

QString removeTrailingEditionGroup(const QString& text)
{
    if (!text.trimmed().endsWith(QLatin1Char(')')))
        return collapse(text).trimmed();
    return collapse(removePattern(text, patterns().parenEdition)).trimmed();
}

// Case and accents survive, and "disk", "cassette" and "tape" endings stay, though
// normalizedAlbumKey drops those too.
QString removeEditionSuffixes(const QString& text)
{
    const Patterns& p = patterns();
    QString out = removePattern(text, p.parenEdition);
    out = removePattern(out, p.bracketEdition);
    out = removePattern(out, p.discSuffix);
    return collapse(out).trimmed();
}

// "The Élan feat. Guest" has the base "the elan feat. guest", loses "the " and then " feat.
// guest", and ends as "elan".
QString normalizedArtistKey(const QString& name, NameKeyVariant variant)
{
    const Patterns& p = patterns();
    const QString base = baseKey(name);
    QString key = base;
    if (key.startsWith(QLatin1String("the")))
        key = removePattern(key, p.leadingThe);
    if (containsAny(key, {" feat", " ft", " with"}))
        key = removePattern(key, p.featuring);
    key = collapse(key).trimmed();
    if (key.isEmpty() && variant == NameKeyVariant::Browsing)
        return base;
    return key;
}

QString normalizedAlbumKey(const QString& name, NameKeyVariant variant)
{
    const Patterns& p = patterns();
    const QString base = baseKey(name);
    QString key = base;
    // The order matters, as each removal can expose the next ending: "blue cd 2 [deluxe]
    // (remastered)" loses the parentheses, then the brackets, then "cd 2".
    if (key.endsWith(QLatin1Char(')')))
        key = removePattern(key, p.parenEdition);
    if (key.endsWith(QLatin1Char(']')))
        key = removePattern(key, p.bracketEdition);
    if (containsAny(key, {" cd", " disc"}))
        key = removePattern(key, p.discSuffix);
    if (containsAny(key, {" disk", " cassette", " tape"}))
        key = removePattern(key, p.mediaSuffix);
    key = collapse(key).trimmed();
    // An album called just "(Deluxe Edition)" strips to nothing: Browsing gets "(deluxe edition)",
    // Store the empty text.
    if (key.isEmpty() && variant == NameKeyVariant::Browsing)
        return base;
    return key;
}

// Compare identifiers only when both were built with the same variant, since an album key that
// strips to nothing differs between the two.
QString albumIdentifier(const QString& artist, const QString& album, NameKeyVariant variant)
{
    return normalizedArtistKey(artist, variant) + QLatin1Char('|') + normalizedAlbumKey(album, variant);
}

std::optional<qint64> inferredDiscNumber(const QString& path)
{
    const QStringList pieces = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Goes from the end, so the deepest component wins: in "Box CD 1/Disc 2/01 Intro.flac" the
    // last piece names no disc and "Disc 2" gives 2 before "Box CD 1" is reached.
    for (auto it = pieces.crbegin(); it != pieces.crend(); ++it) {
        if (auto number = discNumberInFolderName(it->trimmed()))
            return number;
    }
    return std::nullopt;
}

std::optional<qint64> discNumberInFolderName(const QString& component)
{
    QString text = component;
    // The pattern allows only white space between word and number, so "disc_iii" and "disc.two"
    // need their separators turned into spaces.
    text.replace(QLatin1Char('_'), QLatin1Char(' '));
    text.replace(QLatin1Char('.'), QLatin1Char(' '));
    text = collapse(text).trimmed().toLower();
    const QRegularExpressionMatch match = patterns().discToken.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    return discNumberFromToken(match.captured(0));
}

namespace {
// Optional sign and ASCII digits only; absent on anything else or on overflow.
std::optional<qint64> parseDecimal(const QString& text)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        // Tests before multiplying, so value * 10 + digit cannot pass the maximum and the negation
        // at the end cannot overflow.
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}
} // namespace

std::optional<qint64> discNumberFromToken(const QString& token)
{
    const QString rest = removePattern(token, patterns().discTokenPrefix).trimmed();
    // Zero is no disc number: "cd 0" falls through to the words and numerals, which reject it.
    if (auto number = parseDecimal(rest); number && *number > 0)
        return number;
    static const char* const kWords[] = {"one", "two", "three", "four", "five",
                                         "six", "seven", "eight", "nine", "ten"};
    for (int i = 0; i < 10; ++i) {
        if (rest == QLatin1String(kWords[i]))
            return i + 1;
    }
    return romanNumeralValue(rest);
}

std::optional<qint64> romanNumeralValue(const QString& text)
{
    qint64 total = 0;
    qint64 largest = 0;
    // Read from the right, a letter smaller than the largest seen is subtracted: "xiv" gives 5,
    // then 4, then 14. The order of letters is not checked, so "iiv" gives 3.
    for (auto it = text.crbegin(); it != text.crend(); ++it) {
        qint64 value = 0;
        switch (it->unicode()) {
        case u'i': value = 1; break;
        case u'v': value = 5; break;
        case u'x': value = 10; break;
        default: return std::nullopt;
        }
        if (value >= largest) {
            total += value;
            largest = value;
        } else {
            total -= value;
        }
    }
    // Catches empty text as well as letters that cancel out, such as "iiiiiv".
    if (total < 1)
        return std::nullopt;
    return total;
}

} // namespace vireo
