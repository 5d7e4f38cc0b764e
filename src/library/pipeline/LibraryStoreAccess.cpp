#include "library/pipeline/LibraryStoreAccess.h"
#include "library/store/NameKeys.h"
#include "library/store/StoreErrors.h"
#include "platform/AppPaths.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <QFile>
#include <QFileInfo>

namespace vireo {

namespace {

DatabaseError databaseError(const SQLite::Exception& e)
{
    return DatabaseError(QString::fromUtf8(e.what()), e.getErrorCode(), e.getExtendedErrorCode());
}

// Runs store work, turning SQLite's exceptions into the store's own error type.
template <typename F>
auto translated(F&& work)
{
    try {
        return work();
    } catch (const SQLite::Exception& e) {
        throw databaseError(e);
    }
}

void bindText(SQLite::Statement& s, int index, const std::optional<QString>& text)
{
    if (text)
        s.bind(index, text->toStdString());
    else
        s.bind(index); // NULL
}

void bindInt(SQLite::Statement& s, int index, const std::optional<qint64>& value)
{
    if (value)
        s.bind(index, static_cast<int64_t>(*value));
    else
        s.bind(index);
}

std::optional<QString> columnText(SQLite::Statement& s, int index)
{
    const SQLite::Column c = s.getColumn(index);
    if (c.isNull())
        return std::nullopt;
    return QString::fromStdString(c.getString());
}

std::optional<qint64> columnInt(SQLite::Statement& s, int index)
{
    const SQLite::Column c = s.getColumn(index);
    if (c.isNull())
        return std::nullopt;
    return c.getInt64();
}

std::optional<QString> resolveOverrideText(const std::optional<QString>& given, const std::optional<QString>& stored)
{
    if (!given)
        return stored;
    const QString t = given->trimmed();
    return t.isEmpty() ? std::nullopt : std::optional<QString>(t);
}

enum class TrackColumn { Artist, Album };

// One path's track override row with one column set; the other columns keep their values.
void setTrackColumn(SQLite::Database& db, const QString& path, const QString& value, TrackColumn column)
{
    std::optional<QString> artist, album, title;
    std::optional<qint64> number;
    {
        SQLite::Statement query(db, "SELECT artist_override, album_override, title_override, track_number_override\n"
                                    "FROM track_overrides\n"
                                    "WHERE path = ?");
        bindText(query, 1, path);
        if (query.executeStep()) {
            artist = columnText(query, 0);
            album = columnText(query, 1);
            title = columnText(query, 2);
            number = columnInt(query, 3);
        }
    }
    (column == TrackColumn::Artist ? artist : album) = value;
    SQLite::Statement upsert(db, "INSERT INTO track_overrides (path, artist_override, album_override, title_override, "
                                 "track_number_override)\n"
                                 "VALUES (?, ?, ?, ?, ?)\n"
                                 "ON CONFLICT(path) DO UPDATE SET\n"
                                 "    artist_override = excluded.artist_override,\n"
                                 "    album_override = excluded.album_override,\n"
                                 "    title_override = excluded.title_override,\n"
                                 "    track_number_override = excluded.track_number_override");
    bindText(upsert, 1, path);
    bindText(upsert, 2, artist);
    bindText(upsert, 3, album);
    bindText(upsert, 4, title);
    bindInt(upsert, 5, number);
    upsert.exec();
}

void setTrackColumnForPaths(SQLite::Database& db, const QStringList& paths, const QString& value, TrackColumn column)
{
    const QString trimmed = value.trimmed();
    if (trimmed.isEmpty())
        return;
    for (const QString& path : paths)
        setTrackColumn(db, path, trimmed, column);
}

void writeAlbumRow(SQLite::Database& db, const AlbumOverrideChange& change)
{
    const QString artistKey = normalizedArtistKey(change.artist);
    const QString albumKey = normalizedAlbumKey(change.album);
    if (artistKey.isEmpty() || albumKey.isEmpty())
        return;
    std::optional<QString> storedName, storedArt;
    std::optional<qint64> storedYear;
    {
        SQLite::Statement query(db, "SELECT album_name_override, album_year_override, album_art_url_override\n"
                                    "FROM album_overrides\n"
                                    "WHERE artist_key = ? AND album_key = ?");
        bindText(query, 1, artistKey);
        bindText(query, 2, albumKey);
        if (query.executeStep()) {
            storedName = columnText(query, 0);
            storedYear = columnInt(query, 1);
            storedArt = columnText(query, 2);
        }
    }
    const std::optional<QString> name = resolveOverrideText(change.albumName, storedName);
    const std::optional<qint64> year = change.yearGiven ? change.year : storedYear;
    std::optional<QString> art = storedArt;
    if (change.artURLGiven) {
        const QString t = change.artURL.value_or(QString()).trimmed();
        art = t.isEmpty() ? std::nullopt : std::optional<QString>(t);
    }
    if (!name && !year && !art) {
        SQLite::Statement del(db, "DELETE FROM album_overrides WHERE artist_key = ? AND album_key = ?");
        bindText(del, 1, artistKey);
        bindText(del, 2, albumKey);
        del.exec();
        return;
    }
    SQLite::Statement upsert(db, "INSERT INTO album_overrides (artist_key, album_key, album_name_override, "
                                 "album_year_override, album_art_url_override)\n"
                                 "VALUES (?, ?, ?, ?, ?)\n"
                                 "ON CONFLICT(artist_key, album_key) DO UPDATE SET\n"
                                 "    album_name_override = excluded.album_name_override,\n"
                                 "    album_year_override = excluded.album_year_override,\n"
                                 "    album_art_url_override = excluded.album_art_url_override");
    bindText(upsert, 1, artistKey);
    bindText(upsert, 2, albumKey);
    bindText(upsert, 3, name);
    bindInt(upsert, 4, year);
    bindText(upsert, 5, art);
    upsert.exec();
}

bool sameLibraryContent(const MetadataBackupPayload& a, const MetadataBackupPayload& b)
{
    using Names = QList<BackupArtistNameOverrideRecord>;
    return a.selectedFolderPath == b.selectedFolderPath && a.settings == b.settings && a.tracks == b.tracks
        && a.trackOverrides == b.trackOverrides && a.albumOverrides == b.albumOverrides
        && a.artistNameOverrides.value_or(Names()) == b.artistNameOverrides.value_or(Names())
        && a.collectionsJSON.value_or(QString()) == b.collectionsJSON.value_or(QString());
}

} // namespace

QString chooseBackupToRestore(LibraryDatabase& db, const QStringList& newestFirst)
{
    if (newestFirst.isEmpty())
        return {};
    const MetadataBackupPayload current = translated([&] { return db.readMetadataBackupPayload(QString(), true); });
    for (const QString& path : newestFirst) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return path; // the restore reports why it cannot be read
        MetadataBackupPayload stored;
        try {
            stored = decodeMetadataBackup(file.readAll());
        } catch (...) {
            return path;
        }
        if (!sameLibraryContent(stored, current))
            return path;
    }
    return newestFirst.first();
}

LibraryStoreAccess::LibraryStoreAccess(const QString& databasePath)
    : m_databasePath(QFileInfo(databasePath).absoluteFilePath())
    , m_backupDirectory(QFileInfo(m_databasePath).absolutePath() + QStringLiteral("/MetadataBackups"))
{
}

LibraryStoreAccess::~LibraryStoreAccess() = default;

QCoro::Task<std::shared_ptr<LibraryStoreAccess>> LibraryStoreAccess::open(QString databasePath)
{
    std::shared_ptr<LibraryStoreAccess> access(new LibraryStoreAccess(databasePath));
    LibraryStoreAccess* raw = access.get();
    co_await access->m_executor.run([raw] {
        AppPaths::ensureDir(QFileInfo(raw->m_databasePath).absolutePath());
        AppPaths::ensureDir(raw->m_backupDirectory);
        try {
            raw->m_db = std::make_unique<LibraryDatabase>(raw->m_databasePath, raw->m_backupDirectory);
        } catch (const SQLite::Exception& e) {
            throw DatabaseError(QStringLiteral("Cannot open the library database \"%1\": %2")
                                    .arg(raw->m_databasePath, QString::fromUtf8(e.what())),
                                e.getErrorCode(), e.getExtendedErrorCode());
        }
    });
    co_return access;
}

void saveLibraryWithBackup(LibraryDatabase& db, const QList<LocalTrack>& tracks, const QString& folder,
                           const QString& reason)
{
    const QString backup = translated([&] { return db.createMetadataBackup(reason, true); });
    try {
        translated([&] {
            db.replaceScannedTracks(folder, tracks);
            db.verifyMetadataIntegrity();
        });
    } catch (...) {
        try {
            translated([&] { db.restoreMetadataBackup(backup); });
        } catch (...) {
            // the write's or the check's error is the one to report
        }
        throw;
    }
}

void saveAlbumOverrideRows(LibraryDatabase& db, const AlbumOverrideChange& change, const QStringList& trackPaths)
{
    translated([&] {
        SQLite::Transaction transaction(db.connection(), SQLite::TransactionBehavior::IMMEDIATE);
        writeAlbumRow(db.connection(), change);
        if (change.albumName)
            setTrackColumnForPaths(db.connection(), trackPaths, *change.albumName, TrackColumn::Album);
        transaction.commit();
    });
}

void saveArtistOverrideRows(LibraryDatabase& db, const QString& artistKey, const QString& name,
                            const QStringList& trackPaths)
{
    translated([&] {
        const QString key = normalizedArtistKey(artistKey);
        const QString trimmed = name.trimmed();
        SQLite::Transaction transaction(db.connection(), SQLite::TransactionBehavior::IMMEDIATE);
        if (!key.isEmpty() && !trimmed.isEmpty()) {
            SQLite::Statement upsert(db.connection(), "INSERT INTO artist_name_overrides (artist_key, artist_name_override)\n"
                                                      "VALUES (?, ?)\n"
                                                      "ON CONFLICT(artist_key) DO UPDATE SET\n"
                                                      "    artist_name_override = excluded.artist_name_override");
            bindText(upsert, 1, key);
            bindText(upsert, 2, trimmed);
            upsert.exec();
        }
        setTrackColumnForPaths(db.connection(), trackPaths, trimmed, TrackColumn::Artist);
        transaction.commit();
    });
}

} // namespace vireo
