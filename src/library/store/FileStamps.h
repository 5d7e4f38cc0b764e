#pragma once
#include <QHash>
#include <QString>
#include <optional>

namespace vireo {

// A file's size and modification time: while both stay, its contents are taken to be the same.
struct FileStamp {
    qint64 size = 0;
    qint64 modifiedNs = 0;

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The file's stamp now, following links; none when it is not a regular file or cannot be looked
// at. The file is not opened for it.
std::optional<FileStamp> fileStampOf(const QString& path);

// What the library keeps of one file beside its row: the stamp it had when its tags were last
// read (none for a file saved before stamps were kept: taken as unchanged, and stamped by the
// next walk), and the stamp it had when it was last found without an embedded picture.
struct StoredFileStamp {
    std::optional<FileStamp> stamp;
    std::optional<FileStamp> coverlessAt;

    friend bool operator==(const StoredFileStamp&, const StoredFileStamp&) = default;
};

using FileStamps = QHash<QString, StoredFileStamp>;

// Files read and found without an embedded picture, as the library database at databasePath
// keeps them: a file is not read for a picture again while its stamp stays, so a launch or a
// rescan of an unchanged library opens none of them. For readers on any thread; each call uses a
// short connection of its own and waits for the store's other writers. Nothing here throws or
// logs: a database that is missing or cannot be read knows no file.
namespace CoverlessFiles {

// True when the file was read with this stamp and found without a picture.
bool isKnown(const QString& databasePath, const QString& path, const FileStamp& stamp);
// Notes that the file, read with this stamp, has no picture. A file read only in part (a read
// that failed or passed its time limit) is not to be noted. Never creates the database.
void note(const QString& databasePath, const QString& path, const FileStamp& stamp);

// The text record kept beside the database by earlier versions ("CoverlessFiles"): read once
// by the migration that carries its entries into the database, then removed.
QString legacyRecordPath(const QString& databasePath);
FileStamps readLegacyRecord(const QString& file);

} // namespace CoverlessFiles

} // namespace vireo
