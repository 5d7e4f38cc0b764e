/*
 * Guesses artist, album, title, track, disc and year from the text of paths, file names and tag
 * values. A file name goes through a chain of layouts from the most specific to the least, and the
 * first that fits decides, so the order of the attempts is part of the result. Folder names take a
 * separate path: the part below the root is split at its slashes, cleaned, and read from the
 * deepest folder upwards. Text becomes a number through one strict parser, and whatever it refuses
 * ends up as an absent value. The only lasting data are constant patterns and separators, built on
 * first use and not changed afterwards.
 */
#include "NameHeuristics.h"

#include "library/store/NameKeys.h"

#include <QDir>
#include <QRegularExpression>
#include <QStringList>

namespace vireo {

namespace {
// With this option \d and \s also match digits and spaces outside ASCII. A pattern can therefore
// accept digits that asciiInteger refuses afterwards, so callers must still handle an absent
// number.
QRegularExpression unicodeRegex(const char* pattern)
{
    return QRegularExpression(QString::fromUtf8(pattern), QRegularExpression::UseUnicodePropertiesOption);
}

const QRegularExpression& whitespaceRun()
{
    static const QRegularExpression re = unicodeRegex(R"(\s+)");
    return re;
}

// Base-10 integer made only of the digits 0 to 9 (an optional sign allowed), no overflow.
std::optional<qint64> asciiInteger(const QString& text)
{
    if (text.isEmpty())
        return std::nullopt;
    qsizetype start = (text.front() == QLatin1Char('+') || text.front() == QLatin1Char('-')) ? 1 : 0;
    // A lone sign has no digits and is refused before the loop, which would otherwise find nothing
    // wrong with it.
    if (start == text.size())
        return std::nullopt;
    for (qsizetype i = start; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    }
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

// Composing first makes an accented letter stored as one character equal to the same letter stored
// as a base letter plus accent; folding then removes case differences.
QString foldedForMatching(const QString& text)
{
    return text.normalized(QString::NormalizationForm_C).toCaseFolded();
}

// Hyphen, en dash and em dash, in the order they are tried. The spaces belong to the separator, so
// a hyphen inside a word, as in "Jay-Z", does not split a name.
const QStringList& filenameSeparators()
{
    static const QStringList separators{QStringLiteral(" - "), QStringLiteral(" \u2013 "), QStringLiteral(" \u2014 ")};
    return separators;
}

QStringList trimmedParts(const QString& text, const QString& separator)
{
    // Empty parts are kept, because callers recognise a layout by the position and number of its
    // parts.
    QStringList parts = text.split(separator);
    for (QString& part : parts)
        part = part.trimmed();
    return parts;
}

// Both ends are inclusive. A range with from after to gives an empty text, which
// numberedFilenameParts takes as "no title here".
QString joinedTrimmed(const QStringList& parts, qsizetype from, qsizetype to, const QString& separator)
{
    if (from > to)
        return {};
    return parts.mid(from, to - from + 1).join(separator).trimmed();
}

std::optional<qint64> trackNumberPart(const QString& part)
{
    // The anchors require the whole part to be a number, so "3/12" gives 3 while "3 Doors" is no
    // track number. Zero is accepted here, unlike in positiveIntegerFromDigits.
    static const QRegularExpression re = unicodeRegex(R"(^\d{1,3}(?:\s*/\s*\d{1,3})?$)");
    const QString trimmed = part.trimmed();
    if (!re.match(trimmed).hasMatch())
        return std::nullopt;
    const qsizetype slash = trimmed.indexOf(QLatin1Char('/'));
    return asciiInteger(slash < 0 ? trimmed : trimmed.left(slash));
}
} // namespace

std::optional<QString> nonEmptyTrimmed(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    return nonEmptyTrimmed(*text);
}

std::optional<QString> nonEmptyTrimmed(const QString& text)
{
    QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

QString cleanedFolderName(const QString& name)
{
    QString text = name;
    text.replace(QLatin1Char('_'), QLatin1Char(' '));
    text.replace(QLatin1Char('.'), QLatin1Char(' '));
    // Must follow the two replacements, so that the gaps they leave collapse too: "CD_._2" becomes
    // "CD 2".
    text.replace(whitespaceRun(), QStringLiteral(" "));
    return text.trimmed();
}

std::optional<qint64> positiveIntegerFromDigits(const QString& text)
{
    QString digits;
    for (const QChar c : text) {
        // Digits are gathered across other characters, so "disc 2" gives 2 and "1a2" gives 12.
        if (c.isDigit())
            digits.append(c);
    }
    if (digits.isEmpty())
        return std::nullopt;
    const std::optional<qint64> value = asciiInteger(digits);
    if (!value || *value == 0)
        return std::nullopt;
    return value;
}

QString relativeFolderPath(const QString& filePath, const QString& rootPath)
{
    const qsizetype slash = filePath.lastIndexOf(QLatin1Char('/'));
    const QString parent = QDir::cleanPath(slash <= 0 ? QStringLiteral("/") : filePath.left(slash));
    const QString root = QDir::cleanPath(rootPath);
    if (parent == root || !parent.startsWith(root))
        return {};
    // For root "/m" and parent "/m/A/B" this leaves "/A/B", and the loops below drop the slash.
    // For root "/" there is no leading slash to drop.
    QString rest = parent.mid(root.size());
    qsizetype begin = 0;
    qsizetype end = rest.size();
    while (begin < end && rest.at(begin) == QLatin1Char('/'))
        ++begin;
    while (end > begin && rest.at(end - 1) == QLatin1Char('/'))
        --end;
    return rest.mid(begin, end - begin);
}

std::optional<qint64> discNumberFromFolderName(const QString& name)
{
    static const QRegularExpression numbered = unicodeRegex(R"((?:disc|disk|cd)\s*(\d+))");
    static const QRegularExpression roman = unicodeRegex(R"(^disc\s*[ivx]+$)");
    const QString lower = name.toLower();
    const QRegularExpressionMatch match = numbered.match(lower);
    // The captured text includes the word, which positiveIntegerFromDigits skips. Using the match
    // and not the whole name keeps later digits out: "disc 2 of 3" gives 2. A match also settles
    // the matter, so "disc 0" gives nothing.
    if (match.hasMatch())
        return positiveIntegerFromDigits(match.captured(0));
    if (roman.match(lower).hasMatch()) {
        QString rest = lower;
        rest.remove(QStringLiteral("disc"));
        return romanNumeralValue(rest.trimmed());
    }
    return std::nullopt;
}

std::optional<qint64> discNumberFromFolderPath(const QString& relativeFolder)
{
    const QStringList pieces = relativeFolder.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (qsizetype i = pieces.size() - 1; i >= 0; --i) {
        // Cleaning comes first because the pattern allows white space but no underscore before the
        // number: "CD_2" is read as "CD 2". A folder without a usable number passes the search on
        // to its parent.
        if (const auto disc = discNumberFromFolderName(cleanedFolderName(pieces.at(i))))
            return disc;
    }
    return std::nullopt;
}

// The whole name must be the disc label: "CD 2" counts, "Album CD 2" does not, although
// discNumberFromFolderName finds a 2 in it. This keeps artistAlbumFromFolders from skipping a
// folder that also holds the album's name.
bool isDiscFolderName(const QString& name)
{
    static const QRegularExpression numbered = unicodeRegex(R"(^(disc|disk|cd)\s*\d+$)");
    static const QRegularExpression roman = unicodeRegex(R"(^disc\s*[ivx]+$)");
    const QString lower = name.toLower();
    return numbered.match(lower).hasMatch() || roman.match(lower).hasMatch();
}

QString strippingYear(const QString& name)
{
    static const QRegularExpression atEnd = unicodeRegex(R"(\s*[\(\[\{]?(19|20)\d{2}[\)\]\}]?\s*$)");
    static const QRegularExpression atStart = unicodeRegex("^\\s*[\\(\\[\\{]?(19|20)\\d{2}[\\)\\]\\}]?\\s*[-\u2013\u2014:]?\\s*");
    QString text = name;
    text.remove(atEnd);
    text.remove(atStart);
    return text.trimmed();
}

FolderGuess artistAlbumFromFolders(const QString& relativeFolder)
{
    QStringList pieces;
    for (const QString& raw : relativeFolder.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        const QString trimmed = raw.trimmed();
        if (!trimmed.isEmpty())
            pieces << cleanedFolderName(trimmed);
    }
    const qsizetype n = pieces.size();
    FolderGuess guess;
    if (n == 0)
        return guess;
    if (n == 1) {
        guess.artist = nonEmptyTrimmed(pieces.at(0));
    } else if (n == 2) {
        guess.artist = nonEmptyTrimmed(pieces.at(0));
        guess.album = nonEmptyTrimmed(strippingYear(pieces.at(1)));
    } else if (isDiscFolderName(pieces.at(n - 1))) {
        // "Rock/Band/Album (2004)/CD 2" has four pieces: the last is the disc, so the artist is
        // "Band" and the album "Album". This case needs at least three pieces, which the branches
        // above ensure for the index n - 3.
        guess.artist = nonEmptyTrimmed(pieces.at(n - 3));
        guess.album = nonEmptyTrimmed(strippingYear(pieces.at(n - 2)));
    } else {
        guess.artist = nonEmptyTrimmed(pieces.at(n - 2));
        guess.album = nonEmptyTrimmed(strippingYear(pieces.at(n - 1)));
    }
    return guess;
}

NumberPair parseNumberPair(const QString& input)
{
    NumberPair pair;
    QString text = input.trimmed();
    if (text.isEmpty())
        return pair;
    text.replace(QStringLiteral("\\\\"), QStringLiteral("/"));
    QStringList pieces;
    const qsizetype slash = text.indexOf(QLatin1Char('/'));
    if (slash < 0) {
        pieces << text;
    } else {
        const QString before = text.left(slash);
        const QString after = text.mid(slash + 1);
        // Empty sides are left out, so "3/" gives the number 3 and no total.
        if (!before.isEmpty())
            pieces << before;
        if (!after.isEmpty())
            pieces << after;
    }
    pair.number = positiveIntegerFromDigits(pieces.isEmpty() ? text : pieces.at(0));
    if (pieces.size() > 1)
        pair.total = positiveIntegerFromDigits(pieces.at(1));
    return pair;
}

NumberPair parseNumberPair(const std::optional<QString>& text)
{
    return text ? parseNumberPair(*text) : NumberPair{};
}

std::optional<qint64> parseYear(const QString& text)
{
    static const QRegularExpression re = unicodeRegex(R"((18|19|20|21)\d{2})");
    const QRegularExpressionMatch match = re.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const std::optional<qint64> year = asciiInteger(match.captured(0));
    // The pattern also lets 2101 to 2199 through, and they are refused here. Later matches are not
    // tried: "2150, 1999" gives nothing.
    if (!year || *year < 1800 || *year > 2100)
        return std::nullopt;
    return year;
}

std::optional<qint64> parseYear(const std::optional<QString>& text)
{
    return text ? parseYear(*text) : std::nullopt;
}

std::optional<FilenameGuess> numberedFilenameParts(const QString& s)
{
    for (const QString& separator : filenameSeparators()) {
        const QStringList parts = trimmedParts(s, separator);
        const qsizetype n = parts.size();
        if (n < 3)
            continue;
        // The leading number is tested first and wins when several layouts fit: "1 - 2 - Title -
        // Artist" gives track 1 and title "2 - Title". When the title would be empty, the next
        // layout is tried.
        if (const auto track = trackNumberPart(parts.at(0))) {
            const QString title = joinedTrimmed(parts, 1, n - 2, separator);
            if (!title.isEmpty())
                return FilenameGuess{title, nonEmptyTrimmed(parts.at(n - 1)), std::nullopt, track};
        }
        // With three parts the two layouts below would have no part left for a title.
        if (n == 3)
            continue;
        if (const auto track = trackNumberPart(parts.at(1))) {
            const QString title = joinedTrimmed(parts, 2, n - 2, separator);
            if (!parts.at(0).isEmpty() && !title.isEmpty())
                return FilenameGuess{title, nonEmptyTrimmed(parts.at(n - 1)), parts.at(0), track};
        }
        if (const auto track = trackNumberPart(parts.at(2))) {
            const QString title = joinedTrimmed(parts, 3, n - 1, separator);
            if (!parts.at(0).isEmpty() && !parts.at(1).isEmpty() && !title.isEmpty())
                return FilenameGuess{title, parts.at(0), parts.at(1), track};
        }
    }
    return std::nullopt;
}

std::optional<FilenameGuess> artistTitleSplit(const QString& s)
{
    // The order of separators matters when a name mixes them: "A – B - C" is cut at the hyphen,
    // giving artist "A – B" and title "C".
    for (const QString& separator : filenameSeparators()) {
        const QStringList parts = s.split(separator);
        if (parts.size() < 2)
            continue;
        const QString artist = parts.at(0).trimmed();
        const QString title = parts.mid(1).join(separator).trimmed();
        if (!artist.isEmpty() && !title.isEmpty())
            return FilenameGuess{title, artist, std::nullopt, std::nullopt};
    }
    return std::nullopt;
}

FilenameGuess parseFilename(const QString& stem)
{
    static const QRegularExpression numberedTitle = unicodeRegex(R"(^\s*(\d{1,2})\s*[-_\.]?\s*(.+)$)");
    QString cleaned = stem;
    // Done before any layout is tried, so that "Artist_-_Title" turns into "Artist - Title" and
    // contains a separator.
    cleaned.replace(QLatin1Char('_'), QLatin1Char(' '));
    cleaned.replace(QLatin1Char('.'), QLatin1Char(' '));
    cleaned.replace(QStringLiteral("  "), QStringLiteral(" "));
    cleaned = cleaned.trimmed();
    if (cleaned.isEmpty())
        return {};
    // Must come before the leading-number pattern, which would also match "03 - Title - Artist"
    // but take "Title - Artist" as the title.
    if (auto numbered = numberedFilenameParts(cleaned))
        return *numbered;
    const QRegularExpressionMatch match = numberedTitle.match(cleaned);
    // This comes before the artist split, so "07 Band - Song" gives track 7 and title "Band -
    // Song" without an artist.
    if (match.hasMatch()) {
        FilenameGuess guess;
        guess.trackNumber = asciiInteger(match.captured(1));
        guess.title = nonEmptyTrimmed(match.captured(2));
        return guess;
    }
    if (auto split = artistTitleSplit(cleaned))
        return *split;
    FilenameGuess guess;
    guess.title = cleaned;
    return guess;
}

QString chooseTrackTitle(const std::optional<QString>& tagTitle, const std::optional<QString>& fileNameTitle,
                         const QString& stem)
{
    // Finds a track number joined to its hyphen, as in "03- Song", which the plain search for " -
    // " misses.
    static const QRegularExpression numberedHyphen = unicodeRegex(R"((^|\s)\d{1,3}\s*-\s+)");
    const std::optional<QString> f = nonEmptyTrimmed(fileNameTitle);
    const std::optional<QString> t = nonEmptyTrimmed(tagTitle);
    if (!f)
        return t ? *t : stem.trimmed();
    if (!t)
        return *f;
    const bool compound = t->contains(QStringLiteral(" - ")) || numberedHyphen.match(*t).hasMatch();
    const QString foldedTag = foldedForMatching(*t);
    const QString foldedFile = foldedForMatching(*f);
    // Tag "Band - Song" with file title "song" gives "song". If the two differ in case or accent
    // composition alone, the tag's spelling is kept.
    if (compound && foldedTag.contains(foldedFile) && foldedTag != foldedFile)
        return *f;
    return *t;
}

} // namespace vireo
