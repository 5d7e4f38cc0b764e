#pragma once
#include <QString>
#include <optional>

namespace vireo::CoverlessFiles {

// A file's size and modification time: while both stay, its contents are taken to be the same.
struct Stamp {
    qint64 size = 0;
    qint64 modifiedNs = 0;

    friend bool operator==(const Stamp&, const Stamp&) = default;
};

// The file's stamp now; none when it cannot be looked at (the file is not opened for it).
std::optional<Stamp> stampOf(const QString& path);

// Audio files that were read and found without an embedded picture, each with the stamp it had
// when read, kept across launches in "CoverlessFiles" under the application data folder. A file
// is not read for a picture again while its stamp stays: a launch or a rescan of an unchanged
// library opens none of them. Thread-safe; nothing here throws or logs.

// True when the file was read with this stamp and found without a picture.
bool isKnown(const QString& path, const Stamp& stamp);
// Notes that the file, read with this stamp, has no picture. A file read only in part (a read
// that failed or passed its time limit) is not to be noted.
void note(const QString& path, const Stamp& stamp);

// The record's file under the data folder as it is now.
QString recordPath();

} // namespace vireo::CoverlessFiles
