#pragma once
#include <QString>
#include <QtGlobal>
#include <optional>

// nonEmptyTrimmed comes from the scanner's name helpers and is shared with the web matching.
#include "library/scan/NameHeuristics.h"

namespace vireo {

// Small pure text functions behind every comparison of a web answer with the library.
// "Trimmed" means Unicode white space and line breaks removed at both ends.

inline constexpr const char* kUnknownArtistPlaceholder = "Unknown Artist";
inline constexpr const char* kUnknownAlbumPlaceholder = "Unknown Album";

// Case- and diacritic-folded, every character other than a-z, 0-9 and space turned into a
// space, white-space runs collapsed, trimmed ("  AC/DC — Back in Black!  " gives
// "ac dc back in black"). May be empty.
QString normalizedMatchText(const QString& text);

// Shared distinct words of the two matching forms divided by the word count of the larger
// set; 0.0 when either form is empty, 1.0 when both are equal.
double textSimilarity(const QString& a, const QString& b);

// The album title without one trailing edition/remaster group in parentheses, one in square
// brackets and a trailing "cd"/"disc" word with an optional number.
QString stripEditionSuffix(const QString& albumTitle);

// The artist name without a trailing "feat."/"ft."/"featuring"/"with"/"x"/"&"/","/";" part.
QString leadArtistName(const QString& artistName);

bool isLiveRelease(const QString& title);
bool isDemoOrOuttake(const QString& title);
bool isSingleOrEP(const QString& title);

// First "(19|20)dd" anywhere in the text; no range check.
std::optional<qint64> yearFromDateText(const QString& dateText);

// Case-insensitive equality with the placeholder ("Unknown Artist" / "Unknown Album"); the
// text is not trimmed.
bool isUnknownPlaceholder(const QString& text, const QString& placeholder);
bool isUnknownArtist(const QString& text);
bool isUnknownAlbum(const QString& text);

} // namespace vireo
