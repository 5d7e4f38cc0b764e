#include "LibraryMigrations.h"
#include "library/store/FileStamps.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

namespace vireo {

namespace {

void exec(SQLite::Database& db, const char* sql)
{
    db.exec(sql);
}

void addColumnIfMissing(SQLite::Database& db, const QString& table, const QString& column,
                        const QString& declaration)
{
    if (tableColumns(db, table).contains(column))
        return;
    db.exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3").arg(table, column, declaration).toStdString());
}

} // namespace

void DatabaseMigrator::registerMigration(const QString& identifier, std::function<void(SQLite::Database&)> apply)
{
    m_migrations.push_back({identifier, std::move(apply)});
}

QStringList DatabaseMigrator::appliedIdentifiers(SQLite::Database& db)
{
    QStringList ids;
    SQLite::Statement query(db, "SELECT identifier FROM schema_migrations");
    while (query.executeStep())
        ids << QString::fromUtf8(query.getColumn(0).getText());
    return ids;
}

void DatabaseMigrator::migrate(SQLite::Database& db) const
{
    db.exec("CREATE TABLE IF NOT EXISTS schema_migrations (identifier TEXT NOT NULL PRIMARY KEY)");
    const QStringList applied = appliedIdentifiers(db);
    for (const Migration& migration : m_migrations) {
        if (applied.contains(migration.identifier))
            continue;
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        // The other store on this file may have applied it since the list was read.
        SQLite::Statement recorded(db, "SELECT 1 FROM schema_migrations WHERE identifier = ?");
        recorded.bind(1, migration.identifier.toStdString());
        if (recorded.executeStep())
            continue;
        recorded.reset();
        migration.apply(db);
        SQLite::Statement record(db, "INSERT INTO schema_migrations (identifier) VALUES (?)");
        record.bind(1, migration.identifier.toStdString());
        record.exec();
        transaction.commit();
    }
}

QStringList tableColumns(SQLite::Database& db, const QString& table)
{
    QStringList names;
    SQLite::Statement query(db, QStringLiteral("PRAGMA table_info(%1)").arg(table).toStdString());
    while (query.executeStep())
        names << QString::fromUtf8(query.getColumn("name").getText());
    return names;
}

DatabaseMigrator makeLibraryMigrator()
{
    DatabaseMigrator migrator;

    migrator.registerMigration(QStringLiteral("createLibraryTables"), [](SQLite::Database& db) {
        exec(db, "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
        exec(db, "CREATE TABLE IF NOT EXISTS tracks (path TEXT PRIMARY KEY, title TEXT NOT NULL, "
                 "folder TEXT NOT NULL, file_extension TEXT NOT NULL, file_size INTEGER)");
        exec(db, "CREATE INDEX tracks_title_index ON tracks(title)");
    });

    migrator.registerMigration(QStringLiteral("addScanMetadataSettings"), [](SQLite::Database& db) {
        exec(db, "DELETE FROM settings WHERE key = 'scanCheckpointPath'");
    });

    migrator.registerMigration(QStringLiteral("addTrackMetadataColumns"), [](SQLite::Database& db) {
        const QString tracks = QStringLiteral("tracks");
        addColumnIfMissing(db, tracks, QStringLiteral("artist"), QStringLiteral("TEXT NOT NULL DEFAULT 'Unknown Artist'"));
        addColumnIfMissing(db, tracks, QStringLiteral("album"), QStringLiteral("TEXT NOT NULL DEFAULT 'Unknown Album'"));
        addColumnIfMissing(db, tracks, QStringLiteral("track_number"), QStringLiteral("INTEGER"));
        addColumnIfMissing(db, tracks, QStringLiteral("disc_number"), QStringLiteral("INTEGER"));
        addColumnIfMissing(db, tracks, QStringLiteral("disc_total"), QStringLiteral("INTEGER"));
        addColumnIfMissing(db, tracks, QStringLiteral("album_year"), QStringLiteral("INTEGER"));
        addColumnIfMissing(db, tracks, QStringLiteral("album_art_url"), QStringLiteral("TEXT"));
        exec(db, "UPDATE tracks SET artist = 'Unknown Artist' WHERE artist IS NULL OR artist = ''");
        exec(db, "UPDATE tracks SET album = 'Unknown Album' WHERE album IS NULL OR album = ''");
        exec(db, "CREATE INDEX IF NOT EXISTS tracks_artist_album_track_index "
                 "ON tracks(artist, album, disc_number, track_number, title)");
    });

    migrator.registerMigration(QStringLiteral("addAlbumYearColumn"), [](SQLite::Database& db) {
        addColumnIfMissing(db, QStringLiteral("tracks"), QStringLiteral("album_year"), QStringLiteral("INTEGER"));
    });

    migrator.registerMigration(QStringLiteral("addDurationSecondsColumn"), [](SQLite::Database& db) {
        addColumnIfMissing(db, QStringLiteral("tracks"), QStringLiteral("duration_seconds"), QStringLiteral("INTEGER"));
    });

    migrator.registerMigration(QStringLiteral("addDiscMetadataColumns"), [](SQLite::Database& db) {
        addColumnIfMissing(db, QStringLiteral("tracks"), QStringLiteral("disc_number"), QStringLiteral("INTEGER"));
        addColumnIfMissing(db, QStringLiteral("tracks"), QStringLiteral("disc_total"), QStringLiteral("INTEGER"));
        exec(db, "CREATE INDEX IF NOT EXISTS tracks_artist_album_disc_track_index "
                 "ON tracks(artist, album, disc_number, track_number, title)");
    });

    migrator.registerMigration(QStringLiteral("addUserMetadataOverrideTables"), [](SQLite::Database& db) {
        exec(db, "CREATE TABLE IF NOT EXISTS track_overrides (path TEXT PRIMARY KEY, artist_override TEXT, "
                 "album_override TEXT, title_override TEXT, track_number_override INTEGER)");
        exec(db, "CREATE TABLE IF NOT EXISTS album_overrides (artist_key TEXT NOT NULL, album_key TEXT NOT NULL, "
                 "album_name_override TEXT, album_year_override INTEGER, album_art_url_override TEXT, "
                 "PRIMARY KEY (artist_key, album_key))");
    });

    migrator.registerMigration(QStringLiteral("addArtistNameOverridesTable"), [](SQLite::Database& db) {
        exec(db, "CREATE TABLE IF NOT EXISTS artist_name_overrides (artist_key TEXT PRIMARY KEY, "
                 "artist_name_override TEXT NOT NULL)");
    });

    // Tracks whose web look-ups a scan still owes, each as it stood before them, so that look-ups
    // cut short (cancel, quit, a crash, an unreachable service) are taken up again later.
    migrator.registerMigration(QStringLiteral("addPendingLookupsTable"), [](SQLite::Database& db) {
        exec(db, "CREATE TABLE IF NOT EXISTS pending_lookups (path TEXT PRIMARY KEY, title TEXT NOT NULL, "
                 "folder TEXT NOT NULL, file_extension TEXT NOT NULL, file_size INTEGER, artist TEXT NOT NULL, "
                 "album TEXT NOT NULL, track_number INTEGER, disc_number INTEGER, disc_total INTEGER, "
                 "album_year INTEGER, album_art_url TEXT, duration_seconds INTEGER)");
    });

    // Files whose tags a scan still owes (their reads passed the time limit), read again by the
    // next scan.
    migrator.registerMigration(QStringLiteral("addPendingTagReadsTable"), [](SQLite::Database& db) {
        exec(db, "CREATE TABLE IF NOT EXISTS pending_tag_reads (path TEXT PRIMARY KEY)");
    });

    // Each file's size and modification time when its tags were last read, so that a scan reads a
    // file changed under its path again, and when it was last found without an embedded picture.
    // Rows saved before have none and are stamped by the next walk, unread. Entries of the text
    // record earlier versions kept beside the database are carried over.
    migrator.registerMigration(QStringLiteral("addFileStampsTable"), [](SQLite::Database& db) {
        exec(db, "CREATE TABLE IF NOT EXISTS file_stamps (path TEXT PRIMARY KEY, size INTEGER, modified_ns INTEGER, "
                 "coverless_size INTEGER, coverless_modified_ns INTEGER)");
        const QString database = QString::fromStdString(db.getFilename());
        if (database.isEmpty())
            return;
        const FileStamps carried = CoverlessFiles::readLegacyRecord(CoverlessFiles::legacyRecordPath(database));
        SQLite::Statement insert(db, "INSERT OR REPLACE INTO file_stamps (path, coverless_size, coverless_modified_ns) "
                                     "VALUES (?, ?, ?)");
        for (auto it = carried.cbegin(); it != carried.cend(); ++it) {
            insert.bind(1, it.key().toStdString());
            insert.bind(2, static_cast<int64_t>(it->coverlessAt->size));
            insert.bind(3, static_cast<int64_t>(it->coverlessAt->modifiedNs));
            insert.exec();
            insert.reset();
        }
    });

    // When what clients see of the library (tracks, the selected folder, overrides) last changed,
    // in whole seconds since 1970; until a change, the last scan's time.
    migrator.registerMigration(QStringLiteral("addLibraryContentTable"), [](SQLite::Database& db) {
        exec(db, "CREATE TABLE IF NOT EXISTS library_content (id INTEGER PRIMARY KEY CHECK (id = 1), "
                 "changed_at INTEGER NOT NULL)");
        exec(db, "INSERT OR IGNORE INTO library_content (id, changed_at) "
                 "SELECT 1, CAST(value AS INTEGER) FROM settings WHERE key = 'lastScanCompletedAt'");
    });

    // What each file's tags said when it was last read, so that a file read again changes only
    // the fields it changed. Rows saved before have none until their files are read again.
    migrator.registerMigration(QStringLiteral("addFileReadsTable"), [](SQLite::Database& db) {
        exec(db, "CREATE TABLE IF NOT EXISTS file_reads (path TEXT PRIMARY KEY, title TEXT NOT NULL, "
                 "folder TEXT NOT NULL, file_extension TEXT NOT NULL, file_size INTEGER, artist TEXT NOT NULL, "
                 "album TEXT NOT NULL, track_number INTEGER, disc_number INTEGER, disc_total INTEGER, "
                 "album_year INTEGER, album_art_url TEXT, duration_seconds INTEGER)");
    });

    // Earlier versions wrote a track's edits into its row as well, so clearing the edit kept
    // showing it. Rows that hold their own edit's value have their files read again by the next
    // scan, which takes back what the files say.
    migrator.registerMigration(QStringLiteral("rereadRowsHoldingEdits"), [](SQLite::Database& db) {
        exec(db, "INSERT OR IGNORE INTO pending_tag_reads (path) SELECT t.path FROM tracks t "
                 "JOIN track_overrides o ON o.path = t.path "
                 "WHERE (o.title_override IS NOT NULL AND t.title = o.title_override) "
                 "OR (o.artist_override IS NOT NULL AND t.artist = o.artist_override) "
                 "OR (o.album_override IS NOT NULL AND t.album = o.album_override) "
                 "OR (o.track_number_override IS NOT NULL AND t.track_number = o.track_number_override)");
    });

    return migrator;
}

} // namespace vireo
