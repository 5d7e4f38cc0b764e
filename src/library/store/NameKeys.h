#pragma once
#include <QString>
#include <optional>

namespace vireo {

// Artist and album names are matched through lower-case keys: leading "The", featured
// artists, edition/remaster notes and disc suffixes are stripped, accents and case folded.
//
// Two variants differ only when stripping leaves nothing:
//  - Store: the store and the library model (override rows, album grouping, album
//    identifiers of the recent-discovery list, album override image names). Returns the
//    empty text then.
//  - Browsing: the main window's browsing model and pages (groups, tags, shelves, section
//    letters, dashboard). Returns the unstripped base key then.
enum class NameKeyVariant { Store, Browsing };

QString normalizedArtistKey(const QString& name, NameKeyVariant variant = NameKeyVariant::Store);
QString normalizedAlbumKey(const QString& name, NameKeyVariant variant = NameKeyVariant::Store);

// Artist key, "|", album key, both of the given variant.
QString albumIdentifier(const QString& artist, const QString& album,
                        NameKeyVariant variant = NameKeyVariant::Store);

// Trimmed, then case- and diacritic-folded (an accented letter folds to its base letter).
QString foldedName(const QString& text);

// Removes a trailing "(... Deluxe/Remastered/Edition/CD n ...)" group, case-insensitively,
// then collapses white space and trims. The parenthesis step of the album key on its own.
QString removeTrailingEditionGroup(const QString& text);

// Removes a trailing "(... Deluxe/Remastered/Edition/CD n ...)" group, then such a group in
// square brackets, then a trailing "cd"/"disc" word with an optional number, case-insensitively;
// then collapses white space and trims. The album key's stripping without its folding.
QString removeEditionSuffixes(const QString& text);

// Disc number named by a "/"-separated path: the last component that names one wins.
std::optional<qint64> inferredDiscNumber(const QString& path);

// Disc number named by one path component ("CD 2", "Disc_III", "disc.two").
std::optional<qint64> discNumberInFolderName(const QString& component);

// Value of a matched disc token such as "cd 2", "disc two" or "disc iv".
std::optional<qint64> discNumberFromToken(const QString& token);

// Lower-case roman numerals made of i, v and x; absent for anything else or below 1.
std::optional<qint64> romanNumeralValue(const QString& text);

} // namespace vireo
