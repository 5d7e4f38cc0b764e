#pragma once
#include <QString>
#include <QtGlobal>
#include <optional>

namespace vireo {

// Guesses read from file and folder names. All functions are pure: no file-system access,
// no failure, no state. "Trimmed" means Unicode white space and line breaks removed at both ends.

struct NumberPair {
    std::optional<qint64> number;
    std::optional<qint64> total;
    friend bool operator==(const NumberPair&, const NumberPair&) = default;
};

struct FolderGuess {
    std::optional<QString> artist;
    std::optional<QString> album;
    friend bool operator==(const FolderGuess&, const FolderGuess&) = default;
};

struct FilenameGuess {
    std::optional<QString> title;
    std::optional<QString> artist;
    std::optional<QString> album;
    std::optional<qint64> trackNumber;
    friend bool operator==(const FilenameGuess&, const FilenameGuess&) = default;
};

// The text trimmed; absent when absent or when nothing is left.
std::optional<QString> nonEmptyTrimmed(const std::optional<QString>& text);
std::optional<QString> nonEmptyTrimmed(const QString& text);

// "_" and "." become spaces, white-space runs one space, trimmed.
QString cleanedFolderName(const QString& name);

// The decimal digits of the text read as one number; absent when none, 0, or out of range.
std::optional<qint64> positiveIntegerFromDigits(const QString& text);

// Folder of filePath relative to rootPath ("A/B"); empty for a file directly in the root or outside it.
QString relativeFolderPath(const QString& filePath, const QString& rootPath);

std::optional<qint64> discNumberFromFolderName(const QString& name);
// The deepest folder of a relative path that names a disc ("Album/CD 2" gives 2).
std::optional<qint64> discNumberFromFolderPath(const QString& relativeFolder);
bool isDiscFolderName(const QString& name);
// Removes one year at the end and one at the start: "Album (2004)" gives "Album".
QString strippingYear(const QString& name);
// Artist and album from the two (below a disc folder three) deepest folders.
FolderGuess artistAlbumFromFolders(const QString& relativeFolder);

// "3/12" gives 3 and 12; "03" gives 3; "0/10" gives no number and 10.
NumberPair parseNumberPair(const QString& text);
NumberPair parseNumberPair(const std::optional<QString>& text);
// First "(18|19|20|21)dd" in the text when it lies in 1800...2100.
std::optional<qint64> parseYear(const QString& text);
std::optional<qint64> parseYear(const std::optional<QString>& text);

// Title, artist, album and track number from a file name without its extension.
FilenameGuess parseFilename(const QString& stem);
// "NN - Title - Artist", "Album - NN - Title - Artist", "Artist - Album - NN - Title".
std::optional<FilenameGuess> numberedFilenameParts(const QString& cleanedStem);
// "Artist - Title" (title holds the remaining parts).
std::optional<FilenameGuess> artistTitleSplit(const QString& cleanedStem);
// The tag title unless it is a compound name that contains the file-name title.
QString chooseTrackTitle(const std::optional<QString>& tagTitle, const std::optional<QString>& fileNameTitle,
                         const QString& stem);

} // namespace vireo
