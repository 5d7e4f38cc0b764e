#include "FileStamps.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QFile>
#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

namespace vireo {

std::optional<FileStamp> fileStampOf(const QString& path)
{
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return FileStamp{qint64(status.st_size), qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
}

namespace CoverlessFiles {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// A connection to an existing database that has the stamps table; none otherwise.
std::optional<SQLite::Database> openStore(const QString& databasePath, int flags)
{
    if (databasePath.isEmpty() || !QFileInfo::exists(databasePath))
        return std::nullopt;
    try {
        SQLite::Database db(QFile::encodeName(databasePath).toStdString(), flags);
        db.setBusyTimeout(kBusyTimeoutMs);
        if (!db.tableExists("file_stamps"))
            return std::nullopt;
        return db;
    } catch (...) {
        return std::nullopt;
    }
}

std::string pathText(const QString& path)
{
    return path.toStdString();
}

} // namespace

bool isKnown(const QString& databasePath, const QString& path, const FileStamp& stamp)
{
    std::optional<SQLite::Database> db = openStore(databasePath, SQLite::OPEN_READONLY);
    if (!db)
        return false;
    try {
        SQLite::Statement query(*db, "SELECT 1 FROM file_stamps WHERE path = ? AND coverless_size = ? "
                                     "AND coverless_modified_ns = ?");
        query.bind(1, pathText(path));
        query.bind(2, static_cast<int64_t>(stamp.size));
        query.bind(3, static_cast<int64_t>(stamp.modifiedNs));
        return query.executeStep();
    } catch (...) {
        return false;
    }
}

void note(const QString& databasePath, const QString& path, const FileStamp& stamp)
{
    std::optional<SQLite::Database> db = openStore(databasePath, SQLite::OPEN_READWRITE);
    if (!db)
        return;
    try {
        // The stamp its tags were read at stays: only a scan that reads them again moves it.
        SQLite::Statement upsert(*db, "INSERT INTO file_stamps (path, coverless_size, coverless_modified_ns) "
                                      "VALUES (?, ?, ?) ON CONFLICT(path) DO UPDATE SET "
                                      "coverless_size = excluded.coverless_size, "
                                      "coverless_modified_ns = excluded.coverless_modified_ns");
        upsert.bind(1, pathText(path));
        upsert.bind(2, static_cast<int64_t>(stamp.size));
        upsert.bind(3, static_cast<int64_t>(stamp.modifiedNs));
        upsert.exec();
    } catch (...) {
        // Only costs a read of the file for a picture again.
    }
}

QString legacyRecordPath(const QString& databasePath)
{
    return QFileInfo(databasePath).absoluteDir().filePath(QStringLiteral("CoverlessFiles"));
}

FileStamps readLegacyRecord(const QString& file)
{
    // One line a file: "<size> <modification time in ns> <path>", the path's bytes below 0x20,
    // 0x7f and '%' as %XX; a later line for a path stood over an earlier one.
    FileStamps entries;
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return entries;
    while (!in.atEnd()) {
        const QByteArray line = in.readLine();
        if (!line.endsWith('\n'))
            break; // cut short
        const qsizetype first = line.indexOf(' ');
        const qsizetype second = first < 0 ? -1 : line.indexOf(' ', first + 1);
        if (second < 0)
            continue;
        bool sizeOk = false;
        bool timeOk = false;
        const FileStamp stamp{line.left(first).toLongLong(&sizeOk), line.mid(first + 1, second - first - 1).toLongLong(&timeOk)};
        const QByteArray name = QByteArray::fromPercentEncoding(line.mid(second + 1).chopped(1));
        if (!sizeOk || !timeOk || name.isEmpty())
            continue;
        entries.insert(QFile::decodeName(name), StoredFileStamp{std::nullopt, stamp});
    }
    return entries;
}

} // namespace CoverlessFiles

} // namespace vireo
