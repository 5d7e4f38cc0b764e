/*
 * Keeps a music library in one SQLite file: track rows as scanned, the user's edits in tables of
 * their own, settings, file stamps, queued work and JSON backups of the metadata. Snapshot loads
 * read rows and edits in one transaction and lay the edits over in memory: track edits first, then
 * artist names, then album edits. Operations open a TransactionScope, so one can call another and
 * the outermost decides whether the whole lands. Edits, scans and restores move the time in
 * library_content when the content really differs, found by digests before and after or by
 * counting changed rows.
 */
#include "LibraryDatabase.h"

#include "library/store/LibraryMigrations.h"
#include "library/store/TrackRowRule.h"
#include "library/store/NameKeys.h"
#include "platform/AppPaths.h"
#include "platform/DiskWriter.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QIODevice>
#include <QSet>
#include <QStringDecoder>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace vireo {

namespace {

// Keys of the settings table. Only selectedFolder enters contentDigest; the scan times and the
// checkpoint are left out, so storing them alone does not move the library's change time.
const char* const kSelectedFolder = "selectedFolder";
const char* const kLastScanCompletedAt = "lastScanCompletedAt";
const char* const kLastScanRootMTime = "lastScanRootMTime";
const char* const kScanCheckpointPath = "scanCheckpointPath";

// A missing disc number sorts as disc 1, so a track without one falls among those of disc 1. A
// missing track number sorts behind the numbered tracks of its disc. NOCASE folds ASCII letters
// only. The path comes last to settle ties, so the order is the same on each load.
const char* const kSelectTracksInOrder =
    "SELECT path, title, artist, album, album_year, disc_number, disc_total, track_number, folder, "
    "file_extension, file_size, duration_seconds, album_art_url\n"
    "FROM tracks\n"
    "ORDER BY artist COLLATE NOCASE ASC,\n"
    "         album COLLATE NOCASE ASC,\n"
    "         COALESCE(disc_number, 1) ASC,\n"
    "         COALESCE(track_number, 2147483647) ASC,\n"
    "         title COLLATE NOCASE ASC,\n"
    "         path ASC";

const char* const kSelectTrackOverride =
    "SELECT artist_override, album_override, title_override, track_number_override\n"
    "FROM track_overrides\n"
    "WHERE path = ?";

// Writes all four override columns, NULLs included, so a caller that changes one field must first
// read the stored row and pass the others back, or they are erased.
const char* const kUpsertTrackOverride =
    "INSERT INTO track_overrides (path, artist_override, album_override, title_override, track_number_override)\n"
    "VALUES (?, ?, ?, ?, ?)\n"
    "ON CONFLICT(path) DO UPDATE SET\n"
    "    artist_override = excluded.artist_override,\n"
    "    album_override = excluded.album_override,\n"
    "    title_override = excluded.title_override,\n"
    "    track_number_override = excluded.track_number_override";

// "INSERT[ OR REPLACE] INTO <table>" of a table with the track columns (tracks, file_reads), in
// the order bindTrackRow binds them.
std::string trackRowInsert(const char* insertInto)
{
    // The thirteen columns and placeholders are matched by position in bindTrackRow,
    // bindBackupTrack, makeLocalTrack and backupTrackRecord. A new column has to be added to each
    // of them, and to the UPDATE in writeTrackRows, at the same place.
    return std::string(insertInto)
        + " (path, title, artist, album, album_year, disc_number, disc_total, track_number, folder, "
          "file_extension, file_size, duration_seconds, album_art_url)\n"
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
}
// Without OR REPLACE, a second row for a path fails instead of overwriting the first;
// writeTrackRows relies on this to refuse a path added twice.
const std::string kInsertTrack = trackRowInsert("INSERT INTO tracks");

// The columns of a track row, in the order makeLocalTrack and backupTrackRecord read them.
const char* const kSelectTrackColumns =
    "SELECT path, title, artist, album, album_year, disc_number, disc_total, track_number, folder, "
    "file_extension, file_size, duration_seconds, album_art_url\n";

const std::string kInsertPendingLookup = trackRowInsert("INSERT OR REPLACE INTO pending_lookups");

// One store operation's transaction. Inside a transaction the caller already opened on the
// connection, it becomes a savepoint, so composite work can group several operations.
class TransactionScope {
public:
    // Write takes SQLite's write lock at the start; Read lets the lock and the view of the data
    // begin with the first query. The kind has no effect in a nested scope, where the outer
    // transaction has already settled it.
    enum Kind { Read, Write };
    TransactionScope(SQLite::Database& db, Kind kind) : m_db(db)
    {
        // Autocommit is off exactly while a transaction is open on the connection, so 0 means that
        // a caller has begun one. BEGIN would fail there; a savepoint does not.
        m_nested = sqlite3_get_autocommit(db.getHandle()) == 0;
        if (m_nested)
            m_db.exec("SAVEPOINT store_operation");
        else
            m_db.exec(kind == Write ? "BEGIN IMMEDIATE" : "BEGIN");
    }
    ~TransactionScope()
    {
        // Leaving the scope without commit(), by an exception or an early return, undoes its work.
        // Read operations that return early lose nothing by it.
        if (m_done)
            return;
        try {
            if (m_nested) {
                // ROLLBACK TO undoes the changes but leaves the savepoint open; the RELEASE after
                // it takes the savepoint off the stack. Nested scopes may share one name, as
                // SQLite picks the innermost savepoint of that name.
                m_db.exec("ROLLBACK TO store_operation");
                m_db.exec("RELEASE store_operation");
            } else {
                m_db.exec("ROLLBACK");
            }
        } catch (...) {
            // The connection already rolled back (SQLite does so itself on some errors).
        }
    }
    TransactionScope(const TransactionScope&) = delete;
    TransactionScope& operator=(const TransactionScope&) = delete;

    // In a nested scope this only hands the work to the outer transaction: nothing is durable or
    // visible to other connections until the outermost scope commits, and a rollback there still
    // undoes it.
    void commit()
    {
        m_db.exec(m_nested ? "RELEASE store_operation" : "COMMIT");
        // Set only after the statement succeeded. If COMMIT throws, for example because the
        // database is busy, the destructor still rolls back.
        m_done = true;
    }

private:
    // A reference, so the connection must outlive the scope.
    SQLite::Database& m_db;
    bool m_nested = false;
    bool m_done = false;
};

// --- binding and reading ---------------------------------------------------------------

void bindText(SQLite::Statement& s, int index, const QString& text)
{
    // The text goes in as UTF-8, and the std::string overload of bind makes SQLite copy it, so the
    // temporary may die at once. A null QString is stored as empty text, not as NULL; NULL needs
    // the optional overload.
    s.bind(index, text.toStdString());
}

void bindText(SQLite::Statement& s, int index, const std::optional<QString>& text)
{
    // bind with an index alone binds NULL. An empty optional thus clears the column, while an
    // optional holding an empty string stores empty text.
    if (text)
        bindText(s, index, *text);
    else
        s.bind(index);
}

void bindInt(SQLite::Statement& s, int index, const std::optional<qint64>& value)
{
    if (value)
        s.bind(index, static_cast<int64_t>(*value));
    else
        s.bind(index);
}

QString columnText(const SQLite::Statement& s, int index)
{
    const SQLite::Column c = s.getColumn(index);
    // NULL comes back as an empty string here; use columnOptionalText where the difference
    // matters. Passing the byte count keeps text that contains a zero byte whole.
    return QString::fromUtf8(c.getText(), c.getBytes());
}

std::optional<QString> columnOptionalText(const SQLite::Statement& s, int index)
{
    const SQLite::Column c = s.getColumn(index);
    if (c.isNull())
        return std::nullopt;
    return QString::fromUtf8(c.getText(), c.getBytes());
}

std::optional<qint64> columnOptionalInt(const SQLite::Statement& s, int index)
{
    const SQLite::Column c = s.getColumn(index);
    if (c.isNull())
        return std::nullopt;
    return static_cast<qint64>(c.getInt64());
}

// A column that a backup record requires: NULL fails the read of the whole query.
QString columnRequiredText(const SQLite::Statement& s, int index)
{
    const SQLite::Column c = s.getColumn(index);
    if (c.isNull())
        throw VireoError(QStringLiteral("The column \"%1\" holds NULL where text is required.")
                             .arg(QString::fromUtf8(c.getName())));
    return QString::fromUtf8(c.getText(), c.getBytes());
}

std::optional<QString> readSettingText(SQLite::Database& db, const char* key)
{
    SQLite::Statement query(db, "SELECT value FROM settings WHERE key = ?");
    query.bind(1, key);
    // No row gives nullopt, while a row with an empty value gives an empty string, so callers can
    // tell a setting never stored from an empty one.
    if (!query.executeStep())
        return std::nullopt;
    return columnText(query, 0);
}

std::optional<double> readSettingDouble(SQLite::Database& db, const char* key)
{
    SQLite::Statement query(db, "SELECT value FROM settings WHERE key = ?");
    query.bind(1, key);
    if (!query.executeStep())
        return std::nullopt;
    // SQLite converts on reading, so a number kept as text works too: "1700000000.5" reads as
    // 1700000000.5. This matters after a restore, since replaceAllMetadata binds the values as
    // text.
    return query.getColumn(0).getDouble();
}

void deleteSetting(SQLite::Database& db, const char* key)
{
    SQLite::Statement del(db, "DELETE FROM settings WHERE key = ?");
    del.bind(1, key);
    del.exec();
}

void insertOrReplaceSetting(SQLite::Database& db, const char* key, double value)
{
    SQLite::Statement insert(db, "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)");
    insert.bind(1, key);
    insert.bind(2, value);
    insert.exec();
}

// New text trimmed (empty clears); no new text keeps the stored value as it is.
std::optional<QString> resolveOverrideText(const std::optional<QString>& newText,
                                           const std::optional<QString>& stored)
{
    if (!newText)
        return stored;
    // With "Red" stored, a new text " Blue " gives "Blue" and a new text of spaces gives no
    // override at all. Whitespace alone therefore never ends up as a name on screen.
    const QString trimmed = newText->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

// One track's edits. An empty field means that the scanned value shows through; a row with four
// empty fields says nothing, and setTrackOverride deletes it.
struct TrackOverrideRow {
    std::optional<QString> artist;
    std::optional<QString> album;
    std::optional<QString> title;
    std::optional<qint64> trackNumber;
};

std::optional<TrackOverrideRow> readTrackOverrideRow(SQLite::Database& db, const QString& path)
{
    SQLite::Statement query(db, kSelectTrackOverride);
    bindText(query, 1, path);
    // No row is told apart from a row of empty fields; the callers turn it into an empty
    // TrackOverrideRow before they lay a change over it.
    if (!query.executeStep())
        return std::nullopt;
    return TrackOverrideRow{columnOptionalText(query, 0), columnOptionalText(query, 1),
                            columnOptionalText(query, 2), columnOptionalInt(query, 3)};
}

// Every track override row by path.
QHash<QString, TrackOverrideRow> readAllTrackOverrides(SQLite::Database& db)
{
    QHash<QString, TrackOverrideRow> rows;
    SQLite::Statement query(db, "SELECT path, artist_override, album_override, title_override, "
                                "track_number_override\nFROM track_overrides");
    while (query.executeStep())
        rows.insert(columnText(query, 0), TrackOverrideRow{columnOptionalText(query, 1), columnOptionalText(query, 2),
                                                           columnOptionalText(query, 3), columnOptionalInt(query, 4)});
    return rows;
}

// Every artist name override by artist key.
QHash<QString, QString> readAllArtistNameOverrides(SQLite::Database& db)
{
    QHash<QString, QString> names;
    SQLite::Statement query(db, "SELECT artist_key, artist_name_override\nFROM artist_name_overrides");
    while (query.executeStep()) {
        // A row whose name is NULL is skipped. Inserted as empty text, it would blank the artist
        // of the tracks it matches.
        if (auto name = columnOptionalText(query, 1))
            names.insert(columnText(query, 0), *name);
    }
    return names;
}

void upsertTrackOverride(SQLite::Database& db, const QString& path, const TrackOverrideRow& row)
{
    SQLite::Statement upsert(db, kUpsertTrackOverride);
    bindText(upsert, 1, path);
    bindText(upsert, 2, row.artist);
    bindText(upsert, 3, row.album);
    bindText(upsert, 4, row.title);
    bindInt(upsert, 5, row.trackNumber);
    upsert.exec();
}

// One album's edits, with an empty field meaning that each track keeps its own value. The album is
// named by the pair of keys the row is stored under, not by anything in here.
struct AlbumOverrideRow {
    std::optional<QString> name;
    std::optional<qint64> year;
    std::optional<QString> artURL;
};

// The texts an album's tracks repeat (artist, album, folder, type, picture), one copy each over
// a read of many rows: at 10,000 tracks the repeats were over a third of a library's texts.
class SharedTexts {
public:
    void share(QString& text)
    {
        if (text.isEmpty())
            return;
        // Assigning a QString shares its buffer, so the text just read from SQLite is dropped and
        // both tracks point at the copy in the set. The texts stay valid after the set is gone,
        // because the buffer is reference counted.
        if (const auto it = m_texts.constFind(text); it != m_texts.cend())
            text = *it;
        else
            m_texts.insert(text);
    }
    void share(std::optional<QString>& text)
    {
        if (text)
            share(*text);
    }

private:
    QSet<QString> m_texts;
};

// Reads by position, so the query must select the columns in the order of kSelectTrackColumns. The
// path column lands in url. Pass a SharedTexts when reading many rows; single-row reads leave it
// null.
LocalTrack makeLocalTrack(const SQLite::Statement& row, SharedTexts* shared = nullptr)
{
    LocalTrack t;
    t.url = columnText(row, 0);
    t.title = columnText(row, 1);
    t.artist = columnText(row, 2);
    t.album = columnText(row, 3);
    t.albumYear = columnOptionalInt(row, 4);
    t.discNumber = columnOptionalInt(row, 5);
    t.discTotal = columnOptionalInt(row, 6);
    t.trackNumber = columnOptionalInt(row, 7);
    t.folder = columnText(row, 8);
    t.fileExtension = columnText(row, 9);
    t.fileSize = columnOptionalInt(row, 10);
    t.durationSeconds = columnOptionalInt(row, 11);
    t.albumArtURL = columnOptionalText(row, 12);
    // Title and path are left out of the sharing: they differ from track to track, and the set
    // would only grow by them.
    if (shared) {
        shared->share(t.artist);
        shared->share(t.album);
        shared->share(t.folder);
        shared->share(t.fileExtension);
        shared->share(t.albumArtURL);
    }
    return t;
}

// The strict counterpart of makeLocalTrack: a NULL in a text column that a backup requires throws
// and ends the backup, where makeLocalTrack would read it as an empty string.
BackupTrackRecord backupTrackRecord(const SQLite::Statement& row)
{
    BackupTrackRecord r;
    r.path = columnRequiredText(row, 0);
    r.title = columnRequiredText(row, 1);
    r.artist = columnRequiredText(row, 2);
    r.album = columnRequiredText(row, 3);
    r.albumYear = columnOptionalInt(row, 4);
    r.discNumber = columnOptionalInt(row, 5);
    r.discTotal = columnOptionalInt(row, 6);
    r.trackNumber = columnOptionalInt(row, 7);
    r.folder = columnRequiredText(row, 8);
    r.fileExtension = columnRequiredText(row, 9);
    r.fileSize = columnOptionalInt(row, 10);
    r.durationSeconds = columnOptionalInt(row, 11);
    r.albumArtURL = columnOptionalText(row, 12);
    return r;
}

// Fills the same thirteen slots as bindTrackRow, from a backup record instead of a LocalTrack. The
// two must stay in step, as both feed statements built by trackRowInsert.
void bindBackupTrack(SQLite::Statement& insert, const BackupTrackRecord& r)
{
    bindText(insert, 1, r.path);
    bindText(insert, 2, r.title);
    bindText(insert, 3, r.artist);
    bindText(insert, 4, r.album);
    bindInt(insert, 5, r.albumYear);
    bindInt(insert, 6, r.discNumber);
    bindInt(insert, 7, r.discTotal);
    bindInt(insert, 8, r.trackNumber);
    bindText(insert, 9, r.folder);
    bindText(insert, 10, r.fileExtension);
    bindInt(insert, 11, r.fileSize);
    bindInt(insert, 12, r.durationSeconds);
    bindText(insert, 13, r.albumArtURL);
}

// Key computations repeat for every track of an album; a load computes each name once.
class KeyCache {
public:
    // Each kind of key has a map of its own, since one name gives different keys as an artist and
    // as an album. The returned reference holds only until the next lookup in the same map; copy
    // it if it must live longer.
    const QString& artistKey(const QString& name) { return lookup(m_artistKeys, name, [](const QString& n) { return normalizedArtistKey(n); }); }
    const QString& albumKey(const QString& name) { return lookup(m_albumKeys, name, [](const QString& n) { return normalizedAlbumKey(n); }); }
    const QString& foldedArtist(const QString& name) { return lookup(m_foldedArtists, name, [](const QString& n) { return foldedName(n); }); }
    const QString& foldedAlbum(const QString& name)
    {
        return lookup(m_foldedAlbums, name, [](const QString& n) { return removeTrailingEditionGroup(foldedName(n)); });
    }

private:
    template <typename F>
    static const QString& lookup(QHash<QString, QString>& cache, const QString& name, F compute)
    {
        // A name not seen before is computed and inserted, which may rehash the map and move the
        // values that earlier references point at.
        auto it = cache.find(name);
        if (it == cache.end())
            it = cache.insert(name, compute(name));
        return it.value();
    }

    QHash<QString, QString> m_artistKeys;
    QHash<QString, QString> m_albumKeys;
    QHash<QString, QString> m_foldedArtists;
    QHash<QString, QString> m_foldedAlbums;
};

// The map key of the album-override row of a track's artist and album: the first candidate
// key found; empty when none is.
// The keys a track's artist and album may select a row by, in the order they are tried.
std::array<QString, 4> albumOverrideCandidates(const QString& artist, const QString& album, KeyCache& keys)
{
    // The four references come from four different maps, so none of these lookups can invalidate
    // another's result. Two lookups in the same map would need a copy of the first.
    const QString& a = keys.artistKey(artist);
    const QString& b = keys.albumKey(album);
    const QString& fa = keys.foldedArtist(artist);
    const QString& fb = keys.foldedAlbum(album);
    const QChar bar = QLatin1Char('|');
    // The exact pair is tried first, then both names folded, then the two mixed pairs, so an exact
    // row wins over a looser match. The lower case has to match the map keys built in
    // readEditTables and saveAlbumEdit.
    return {(a + bar + b).toLower(), (fa + bar + fb).toLower(), (a + bar + fb).toLower(), (fa + bar + b).toLower()};
}

template <typename Row>
QString findAlbumOverrideKey(const QString& artist, const QString& album, const QHash<QString, Row>& albumOverrides,
                             KeyCache& keys)
{
    // The first candidate with a row decides and later ones are not looked at. With rows under the
    // second and the fourth candidate, the second is used and the fourth stays without effect for
    // this track.
    for (const QString& candidate : albumOverrideCandidates(artist, album, keys)) {
        if (albumOverrides.contains(candidate))
            return candidate;
    }
    return {};
}

const AlbumOverrideRow* findAlbumOverride(const QString& artist, const QString& album,
                                          const QHash<QString, AlbumOverrideRow>& albumOverrides, KeyCache& keys)
{
    const QString key = findAlbumOverrideKey(artist, album, albumOverrides, keys);
    // An empty key can only mean that nothing was found, because each candidate contains at least
    // the bar.
    if (key.isEmpty())
        return nullptr;
    // The pointer leads into the map itself, so it is good only while albumOverrides lives and is
    // not changed.
    return &albumOverrides.find(key).value();
}

void applyAlbumOverrides(LocalTrack& track, const QHash<QString, AlbumOverrideRow>& albumOverrides, KeyCache& keys,
                         QHash<std::pair<QString, QString>, const AlbumOverrideRow*>& matches)
{
    // Every track of an album asks the same question; answer it once per artist and album.
    const std::pair<QString, QString> names(track.artist, track.album);
    // The names are copied before the track is changed, so the entry stays filed under the names
    // that were asked about. A null pointer is remembered too: an album without an override is
    // searched once, not once for each of its tracks.
    auto it = matches.constFind(names);
    if (it == matches.cend())
        it = matches.insert(names, findAlbumOverride(track.artist, track.album, albumOverrides, keys));
    const AlbumOverrideRow* row = it.value();
    if (!row)
        return;
    // Only the fields set in the row replace the track's own. A row with just a year of 1999
    // changes the year and leaves album name and picture alone.
    if (row->name)
        track.album = *row->name;
    if (row->year)
        track.albumYear = row->year;
    if (row->artURL)
        track.albumArtURL = row->artURL;
}

} // namespace

// --- opening -------------------------------------------------------------------------------

namespace {
// Shared by all LibraryDatabase objects of the process and starting at zero in each run, so it is
// of use only for comparing two readings within one run.
std::atomic<quint64> commitsInProcess{0};
} // namespace

quint64 libraryCommitCount()
{
    // The acquire load pairs with the release in countCommits: a reader that sees the new number
    // also sees what the writing thread did before raising it.
    return commitsInProcess.load(std::memory_order_acquire);
}

void LibraryDatabase::countCommits()
{
    // The hook runs just before a commit lands; only now, after the work, is it visible to
    // other connections, so only now may readers learn of it.
    if (m_uncountedCommit) {
        // Several commits since the last call raise the number by one only. It tells that
        // something has landed, not how many transactions did.
        m_uncountedCommit = false;
        commitsInProcess.fetch_add(1, std::memory_order_acq_rel);
    }
}

// Opens the file or creates it, installs the hooks, brings the schema up to date and clears
// leftovers. The hooks are in place before the migration, so its commits are noticed as well.
LibraryDatabase::LibraryDatabase(const QString& databasePath, const QString& backupDirectory)
    : m_backupDirectory(backupDirectory)
{
    m_db = std::make_unique<SQLite::Database>(databasePath.toStdString(),
                                              SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // SQLite keeps the this pointer for as long as the connection is open, so the object must stay
    // at its address and must not be moved.
    sqlite3_commit_hook(
        m_db->getHandle(),
        [](void* self) {
            // The hook only sets flags: the commit has not landed yet, and the connection must not
            // be used from inside its own hook.
            static_cast<LibraryDatabase*>(self)->m_uncountedCommit = true;
            // The next transaction starts with a clean flag, so its first change writes a new
            // time.
            static_cast<LibraryDatabase*>(self)->m_contentChangeNoted = false;
            // Zero lets the commit go on; any other value would turn it into a rollback.
            return 0;
        },
        this);
    // A rollback also undoes the change time written in that transaction. Were the flag left set,
    // the next change would take the time as written and skip it.
    sqlite3_rollback_hook(
        m_db->getHandle(), [](void* self) { static_cast<LibraryDatabase*>(self)->m_contentChangeNoted = false; }, this);
    CommitCounting counting(*this);
    // The library model's store and the server's store share the file: wait for the other's
    // lock instead of failing at once.
    m_db->setBusyTimeout(kBusyTimeoutMs);
    // Comes before the removal of the old text record: if the migration throws, the constructor
    // ends here and the record is still there for the next start.
    makeLibraryMigrator().migrate(*m_db);
    // Its entries are in the database now.
    QFile::remove(CoverlessFiles::legacyRecordPath(databasePath));
    clearStaleBackupParts();
}

void LibraryDatabase::clearStaleBackupParts()
{
    // A backup written ahead sits under ".part" until its save names it; a crash or a kill in
    // between leaves a copy of the whole library behind. Parts older than this process's first
    // store are such leftovers; a newer one may belong to a job of this process still running.
    static const QDateTime firstStoreOpened = QDateTime::currentDateTimeUtc();
    // The pattern takes in names that go on after ".part" as well, while finished backups ending
    // in ".json" do not match. Hidden and system files are listed so that no leftover is passed
    // over for its attributes.
    const QFileInfoList parts = QDir(m_backupDirectory).entryInfoList({QStringLiteral("metadata-backup-*.part*")},
                                                                      QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& part : parts) {
        // The start time is a function-local static, set once on the first call. Stores opened
        // later in the process compare with that same moment, not with their own.
        if (part.lastModified().toUTC() < firstStoreOpened)
            QFile::remove(part.absoluteFilePath());
    }
}

LibraryDatabase::~LibraryDatabase() = default;

void LibraryDatabase::releaseCachedPages()
{
    // Gives back the memory of cached pages that are not in use. No data is lost; the next queries
    // read those pages from the file again.
    sqlite3_db_release_memory(m_db->getHandle());
}

// --- content changes -------------------------------------------------------------------------

namespace {
// The rows of a query as one number that does not depend on their order.
quint64 rowsDigest(SQLite::Database& db, const char* sql)
{
    // Reads the whole result of the query, so the cost grows with the table. Two results with an
    // equal sum are taken as equal.
    quint64 sum = 0;
    SQLite::Statement query(db, sql);
    const int columns = query.getColumnCount();
    while (query.executeStep()) {
        size_t row = 0;
        for (int i = 0; i < columns; ++i) {
            const SQLite::Column column = query.getColumn(i);
            // Each column is hashed with the result so far as its seed, so swapping two values
            // within a row changes the hash. The type goes in too, which keeps NULL apart from
            // empty text, both of which have zero bytes.
            row = qHashBits(column.getBlob(), size_t(column.getBytes()), qHashMulti(row, column.getType()));
        }
        // Row hashes of 3 and 5 add up to 8 in either order, so no ORDER BY is needed; overflow
        // simply wraps. Two identical rows count twice, where an XOR would make them cancel out.
        sum += row;
    }
    return sum;
}
} // namespace

quint64 LibraryDatabase::contentDigest(int parts)
{
    // Parts is a set of flags naming the content to cover. Callers take one digest before they
    // write and hand it to noteContentChange with the same parts.
    SQLite::Database& db = *m_db;
    quint64 digest = 0;
    if (parts & TrackContent) {
        // The leading number in each query becomes part of the row's hash, so a row moved from one
        // table to another with the same values still changes the digest.
        digest += rowsDigest(db, "SELECT 1, * FROM tracks");
        // The chosen folder counts as track content, so picking another folder is a change even
        // when no row differs.
        digest += rowsDigest(db, "SELECT 2, value FROM settings WHERE key = 'selectedFolder'");
    }
    if (parts & OverrideContent) {
        digest += rowsDigest(db, "SELECT 3, * FROM track_overrides");
        digest += rowsDigest(db, "SELECT 4, * FROM album_overrides");
        digest += rowsDigest(db, "SELECT 5, * FROM artist_name_overrides");
    }
    return digest;
}

void LibraryDatabase::noteContentChange(quint64 before, int parts)
{
    // The earlier digest must come from the same transaction, taken before the first write and
    // with the same parts. Once a change is noted in this transaction, the second full read of the
    // tables is skipped.
    if (!m_contentChangeNoted && contentDigest(parts) != before)
        noteContentChanged();
}

void LibraryDatabase::noteContentChanged()
{
    // One time is enough for a transaction, however many operations are grouped in it. Without
    // this check each of them would push the time another second ahead.
    if (m_contentChangeNoted)
        return;
    SQLite::Database& db = *m_db;
    // Clients compare the time as whole seconds: two changes never read the same.
    qint64 changedAt = QDateTime::currentSecsSinceEpoch();
    {
        // With 1000 stored and the clock still at 1000, 1001 is written; with the clock set back
        // to 900, it is 1001 as well. The time therefore rises with each change, but can run
        // slightly ahead of the clock after quick edits.
        SQLite::Statement last(db, "SELECT changed_at FROM library_content WHERE id = 1");
        if (last.executeStep())
            changedAt = std::max<qint64>(changedAt, last.getColumn(0).getInt64() + 1);
    }
    SQLite::Statement write(db, "INSERT OR REPLACE INTO library_content (id, changed_at) VALUES (1, ?)");
    write.bind(1, static_cast<int64_t>(changedAt));
    write.exec();
    // Stays set until the commit or rollback hook clears it, so this method belongs inside a write
    // transaction together with the change it reports.
    m_contentChangeNoted = true;
}

// --- snapshot --------------------------------------------------------------------------------

namespace {

// The user's edits as stored, read in one transaction (the snapshot's, with its rows).
struct EditTables {
    // The three maps use different keys: the track's path, the artist key, and "artist key|album
    // key" in lower case.
    QHash<QString, TrackOverrideRow> tracks;
    QHash<QString, QString> artistNames;
    QHash<QString, AlbumOverrideRow> albums;
};

EditTables readEditTables(SQLite::Database& db)
{
    // Opens no transaction itself. The caller holds one over this call, so the three tables are
    // read from the same state.
    EditTables edits;
    edits.tracks = readAllTrackOverrides(db);
    edits.artistNames = readAllArtistNameOverrides(db);
    SQLite::Statement query(db, "SELECT artist_key, album_key, album_name_override, album_year_override, "
                                "album_art_url_override\nFROM album_overrides");
    while (query.executeStep()) {
        // Must be built just as albumOverrideCandidates builds its candidates, bar and lower case
        // included, or the row would never be found.
        const QString key = (columnText(query, 0) + QLatin1Char('|') + columnText(query, 1)).toLower();
        edits.albums.insert(key, AlbumOverrideRow{columnOptionalText(query, 2), columnOptionalInt(query, 3),
                                                  columnOptionalText(query, 4)});
    }
    return edits;
}

void layEditTablesOver(const EditTables& edits, QList<LocalTrack>& tracks)
{
    // Without edits the rows stay as they are, still shared with any copy of them.
    if (edits.tracks.isEmpty() && edits.artistNames.isEmpty() && edits.albums.isEmpty())
        return;
    // Both caches live for one pass only. The matches point into edits.albums, which is const here
    // and outlives them.
    KeyCache keys;
    QHash<std::pair<QString, QString>, const AlbumOverrideRow*> albumMatches;
    for (LocalTrack& track : tracks) {
        if (!edits.tracks.isEmpty()) {
            // The track's own edits go first, as the artist and album they set are the names that
            // the two later steps search by.
            const auto it = edits.tracks.constFind(track.url);
            if (it != edits.tracks.cend()) {
                if (it->title)
                    track.title = *it->title;
                if (it->artist)
                    track.artist = *it->artist;
                if (it->album)
                    track.album = *it->album;
                if (it->trackNumber)
                    track.trackNumber = it->trackNumber;
            }
        }
        if (!edits.artistNames.isEmpty()) {
            // Looked up under the artist as it stands after the track's own edit: a track moved
            // from A to B takes the name saved for B, not the one saved for A.
            const auto it = edits.artistNames.constFind(keys.artistKey(track.artist));
            if (it != edits.artistNames.cend())
                track.artist = *it;
        }
        // Comes last, so the row is found under the renamed artist. saveAlbumEdit rebuilds names
        // in this same order; a change here has to be made there too.
        if (!edits.albums.isEmpty())
            applyAlbumOverrides(track, edits.albums, keys, albumMatches);
    }
}

} // namespace

void LibraryDatabase::layEditsOver(QList<LocalTrack>& tracks)
{
    SQLite::Database& db = *m_db;
    // Expects rows with their stored names. Over rows that already carry the edits, renames can
    // chain: with A shown as B and B shown as C, a second pass turns B into C.
    TransactionScope transaction(db, TransactionScope::Read);
    const EditTables edits = readEditTables(db);
    // The edits are copied out by now, so the transaction ends before the work on the tracks,
    // which may be long.
    transaction.commit();
    layEditTablesOver(edits, tracks);
}

LibrarySnapshot LibraryDatabase::loadLibrarySnapshot(Edits edits)
{
    SQLite::Database& db = *m_db;
    // Settings, change time, rows and edits are all read in this one transaction, so a scan
    // committing meanwhile cannot mix new rows with old edits or an old change time.
    TransactionScope transaction(db, TransactionScope::Read);

    LibrarySnapshot snapshot;
    snapshot.selectedFolder = readSettingText(db, kSelectedFolder);
    // Stored as seconds with a fraction and turned into whole milliseconds: 1700000000.25 becomes
    // 1700000000250. Without a stored value the field stays as it was, which marks that no scan
    // has completed.
    if (auto completed = readSettingDouble(db, kLastScanCompletedAt))
        snapshot.lastScanCompletedAt = QDateTime::fromMSecsSinceEpoch(qRound64(*completed * 1000.0), Qt::UTC);
    snapshot.lastScanRootMTime = readSettingDouble(db, kLastScanRootMTime);
    {
        SQLite::Statement changed(db, "SELECT changed_at FROM library_content WHERE id = 1");
        if (changed.executeStep())
            snapshot.contentChangedAt = QDateTime::fromSecsSinceEpoch(changed.getColumn(0).getInt64(), Qt::UTC);
    }

    QList<LocalTrack> tracks;
    {
        // The block ends the statement before the commit, so no open read outlasts the
        // transaction.
        SharedTexts shared;
        SQLite::Statement query(db, kSelectTracksInOrder);
        while (query.executeStep())
            tracks.append(makeLocalTrack(query, &shared));
    }

    // The caller asked for the rows as stored; it can add the edits later with layEditsOver.
    if (edits == Edits::Left) {
        transaction.commit();
        snapshot.tracks = std::move(tracks);
        return snapshot;
    }
    // Read before the commit so that the edits belong to the same state as the rows; laying them
    // over needs only memory and is done afterwards.
    const EditTables laid = readEditTables(db);
    transaction.commit();
    layEditTablesOver(laid, tracks);
    snapshot.tracks = std::move(tracks);
    return snapshot;
}

// --- override writes -----------------------------------------------------------------------

void LibraryDatabase::setTrackOverride(const TrackOverrideChange& change)
{
    // A change names only the fields it touches. It is merged with the stored row inside the write
    // transaction, so no other writer can alter that row between the read and the write.
    SQLite::Database& db = *m_db;
    TransactionScope transaction(db, TransactionScope::Write);
    const quint64 before = contentDigest(OverrideContent);
    const TrackOverrideRow stored = readTrackOverrideRow(db, change.path).value_or(TrackOverrideRow{});
    TrackOverrideRow row;
    row.artist = resolveOverrideText(change.artist, stored.artist);
    row.album = resolveOverrideText(change.album, stored.album);
    row.title = resolveOverrideText(change.title, stored.title);
    // The flag separates two cases that an empty number alone could not: given without a number
    // clears the override, not given keeps the stored one.
    row.trackNumber = change.trackNumberGiven ? change.trackNumber : stored.trackNumber;
    // Nothing is left to override, so the row goes. Deleting a row that never existed does no
    // harm, and the digest then shows no change.
    if (!row.artist && !row.album && !row.title && !row.trackNumber) {
        SQLite::Statement del(db, "DELETE FROM track_overrides WHERE path = ?");
        bindText(del, 1, change.path);
        del.exec();
    } else {
        upsertTrackOverride(db, change.path, row);
    }
    noteContentChange(before, OverrideContent);
    transaction.commit();
}

namespace {

// Upserts the row, or deletes it when nothing is left in it.
void writeAlbumOverrideRow(SQLite::Database& db, const QString& artistKey, const QString& albumKey,
                           const AlbumOverrideRow& row)
{
    // An empty row is the way to ask for a deletion; saveAlbumEdit passes one for rows that should
    // go.
    if (!row.name && !row.year && !row.artURL) {
        SQLite::Statement del(db, "DELETE FROM album_overrides WHERE artist_key = ? AND album_key = ?");
        bindText(del, 1, artistKey);
        bindText(del, 2, albumKey);
        del.exec();
        return;
    }
    SQLite::Statement upsert(
        db, "INSERT INTO album_overrides (artist_key, album_key, album_name_override, album_year_override, "
            "album_art_url_override)\n"
            "VALUES (?, ?, ?, ?, ?)\n"
            "ON CONFLICT(artist_key, album_key) DO UPDATE SET\n"
            "    album_name_override = excluded.album_name_override,\n"
            "    album_year_override = excluded.album_year_override,\n"
            "    album_art_url_override = excluded.album_art_url_override");
    bindText(upsert, 1, artistKey);
    bindText(upsert, 2, albumKey);
    bindText(upsert, 3, row.name);
    bindInt(upsert, 4, row.year);
    bindText(upsert, 5, row.artURL);
    upsert.exec();
}

// The change laid over a stored row (texts trimmed, empty clears; flags off keep).
AlbumOverrideRow mergedAlbumOverride(const AlbumOverrideChange& change, const AlbumOverrideRow& stored)
{
    // Returns the complete row that should stand afterwards, since writeAlbumOverrideRow
    // overwrites all three values.
    AlbumOverrideRow row;
    row.name = resolveOverrideText(change.albumName, stored.name);
    row.year = change.yearGiven ? change.year : stored.year;
    // Given but empty, or only spaces, removes the picture override; the tracks then show their
    // own picture again.
    if (change.artURLGiven) {
        const QString trimmed = change.artURL.value_or(QString()).trimmed();
        row.artURL = trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
    } else {
        row.artURL = stored.artURL;
    }
    return row;
}

} // namespace

void LibraryDatabase::setAlbumOverride(const AlbumOverrideChange& change)
{
    // A name that gives no key cannot be found again by the lookup, so nothing is stored for it.
    const QString artistKey = normalizedArtistKey(change.artist);
    const QString albumKey = normalizedAlbumKey(change.album);
    if (artistKey.isEmpty() || albumKey.isEmpty())
        return;

    SQLite::Database& db = *m_db;
    TransactionScope transaction(db, TransactionScope::Write);
    const quint64 before = contentDigest(OverrideContent);
    // Stays empty when there is no row yet, so the change then forms the whole row. Only the row
    // under exactly these keys is read, without the looser matches a snapshot load tries.
    AlbumOverrideRow stored;
    {
        SQLite::Statement query(db, "SELECT album_name_override, album_year_override, album_art_url_override\n"
                                    "FROM album_overrides\n"
                                    "WHERE artist_key = ? AND album_key = ?");
        bindText(query, 1, artistKey);
        bindText(query, 2, albumKey);
        if (query.executeStep())
            stored = {columnOptionalText(query, 0), columnOptionalInt(query, 1), columnOptionalText(query, 2)};
    }
    writeAlbumOverrideRow(db, artistKey, albumKey, mergedAlbumOverride(change, stored));
    noteContentChange(before, OverrideContent);
    transaction.commit();
}

namespace {
enum class TrackColumn { Artist, Album };

void updateOverridesForTracks(SQLite::Database& db, const QStringList& paths, const QString& value, TrackColumn column)
{
    // An empty value leaves the tracks as they are; it does not clear their overrides. The text is
    // trimmed once here for all paths.
    const QString trimmed = value.trimmed();
    if (trimmed.isEmpty())
        return;
    TransactionScope transaction(db, TransactionScope::Write);
    for (const QString& path : paths) {
        // The stored row is read first because the upsert writes all fields; only the artist or
        // the album is exchanged and the other edits of the track survive.
        TrackOverrideRow row = readTrackOverrideRow(db, path).value_or(TrackOverrideRow{});
        (column == TrackColumn::Artist ? row.artist : row.album) = trimmed;
        upsertTrackOverride(db, path, row);
    }
    transaction.commit();
}
} // namespace

void LibraryDatabase::setArtistOverrideForTracks(const QStringList& paths, const QString& artist)
{
    // The outer scope holds both digests and the nested update, so the change time and the edits
    // land together or not at all.
    TransactionScope transaction(*m_db, TransactionScope::Write);
    const quint64 before = contentDigest(OverrideContent);
    updateOverridesForTracks(*m_db, paths, artist, TrackColumn::Artist);
    noteContentChange(before, OverrideContent);
    transaction.commit();
}

void LibraryDatabase::setAlbumOverrideForTracks(const QStringList& paths, const QString& album)
{
    // Works like setArtistOverrideForTracks, with the album column.
    TransactionScope transaction(*m_db, TransactionScope::Write);
    const quint64 before = contentDigest(OverrideContent);
    updateOverridesForTracks(*m_db, paths, album, TrackColumn::Album);
    noteContentChange(before, OverrideContent);
    transaction.commit();
}

void LibraryDatabase::saveAlbumEdit(const AlbumOverrideChange& change, const QStringList& trackPaths)
{
    // All decisions are made in memory from tables read at the start, and the writes come at the
    // end. Take an album tagged "Red" and renamed to "Blue": the songs get "Blue" as their album
    // override, a row is stored under "Blue", and the row under "Red" shows "Blue" too, so a song
    // tagged "Red" later joins them. A further rename to "Green" adds a row for "Green", updates
    // the one for "Red" and drops the one for "Blue".
    SQLite::Database& db = *m_db;
    TransactionScope transaction(db, TransactionScope::Write);
    const quint64 before = contentDigest(OverrideContent);

    // Keeps the keys as stored beside the row, because the map key is in lower case and may not
    // match the row in a DELETE or an upsert.
    struct StoredAlbumRow {
        QString artistKey;
        QString albumKey;
        AlbumOverrideRow row;
    };
    QHash<QString, StoredAlbumRow> rows; // keyed as the snapshot load matches them
    {
        SQLite::Statement query(db, "SELECT artist_key, album_key, album_name_override, album_year_override, "
                                    "album_art_url_override\nFROM album_overrides");
        while (query.executeStep()) {
            StoredAlbumRow stored{columnText(query, 0), columnText(query, 1),
                                  {columnOptionalText(query, 2), columnOptionalInt(query, 3), columnOptionalText(query, 4)}};
            rows.insert((stored.artistKey + QLatin1Char('|') + stored.albumKey).toLower(), stored);
        }
    }

    // Every song's names as they stand before the album overrides: stored names, then the track
    // and artist-name overrides. The songs of other albums tell which rows belong to them.
    struct SongNames {
        QString artist;
        QString album;       // after the song's own album override
        QString storedAlbum; // as the scan saved it
    };
    QHash<QString, SongNames> editedSongs;
    QSet<std::pair<QString, QString>> otherSongs;
    KeyCache keys;
    {
        const QHash<QString, TrackOverrideRow> trackOverrides = readAllTrackOverrides(db);
        const QHash<QString, QString> artistNames = readAllArtistNameOverrides(db);
        // A set, so that asking for each track of the library whether it is edited stays cheap.
        const QSet<QString> edited(trackPaths.cbegin(), trackPaths.cend());
        SQLite::Statement trackQuery(db, "SELECT path, artist, album FROM tracks");
        while (trackQuery.executeStep()) {
            const QString path = columnText(trackQuery, 0);
            SongNames names{columnText(trackQuery, 1), columnText(trackQuery, 2), QString()};
            // Taken before the track override is applied, so the name from the scan is still known
            // after earlier renames.
            names.storedAlbum = names.album;
            const auto own = trackOverrides.constFind(path);
            if (own != trackOverrides.cend()) {
                if (own->artist)
                    names.artist = *own->artist;
                if (own->album)
                    names.album = *own->album;
            }
            // The artist-name override is looked up after the track override, as a snapshot load
            // does. Another order would select other album rows than the ones on screen.
            const auto renamed = artistNames.constFind(keys.artistKey(names.artist));
            if (renamed != artistNames.cend())
                names.artist = *renamed;
            // Songs of other albums are kept as distinct name pairs, so an album of twelve tracks
            // is asked about once rather than twelve times.
            if (edited.contains(path))
                editedSongs.insert(path, names);
            else
                otherSongs.insert({names.artist, names.album});
        }
    }

    // What the album's songs show now: the rows their names select. The rows their stored names
    // select are the album's too: they carry the album's values to songs added later.
    QStringList appliedKeys;
    // Holds rows that exist. The set below it holds the four candidate keys of each song whether
    // or not a row exists, so settle can also create a row under a stored name.
    QStringList storedNameKeys;
    QSet<QString> storedNameCandidates;
    QStringList songArtistKeys;
    for (const QString& path : trackPaths) {
        // A path that is no longer in the tracks table has no names to go by and is skipped.
        const auto song = editedSongs.constFind(path);
        if (song == editedSongs.cend())
            continue;
        const QString artistKey = keys.artistKey(song->artist);
        // Songs of one album may have different artists, and each artist needs a row of its own.
        // The list keeps the order of trackPaths and holds no key twice.
        if (!artistKey.isEmpty() && !songArtistKeys.contains(artistKey))
            songArtistKeys.append(artistKey);
        const QString applied = findAlbumOverrideKey(song->artist, song->album, rows, keys);
        if (!applied.isEmpty() && !appliedKeys.contains(applied))
            appliedKeys.append(applied);
        const QString stored = findAlbumOverrideKey(song->artist, song->storedAlbum, rows, keys);
        if (!stored.isEmpty() && !storedNameKeys.contains(stored))
            storedNameKeys.append(stored);
        for (const QString& candidate : albumOverrideCandidates(song->artist, song->storedAlbum, keys))
            storedNameCandidates.insert(candidate);
    }

    const QString ownArtistKey = normalizedArtistKey(change.artist);
    const QString ownAlbumKey = normalizedAlbumKey(change.album);
    // The names the editor was opened with may give no key; then no row is read or written under
    // them.
    const bool ownRowUsable = !ownArtistKey.isEmpty() && !ownAlbumKey.isEmpty();
    const QString ownKey = (ownArtistKey + QLatin1Char('|') + ownAlbumKey).toLower();
    auto keyOf = [](const QString& artistKey, const QString& albumKey) {
        return (artistKey + QLatin1Char('|') + albumKey).toLower();
    };

    // The edit starts from the values on screen: the row the songs use, which after an earlier
    // rename is not always the row of the name the editor was opened with.
    AlbumOverrideRow base;
    // If the editor was opened as "Red" while the songs take their values from the row of "Blue",
    // the edit starts from "Blue". If the editor's own row is among those in use, that row is the
    // base. A row that does not exist counts as empty.
    if (!appliedKeys.isEmpty() && !appliedKeys.contains(ownKey))
        base = rows.value(appliedKeys.first()).row;
    else if (ownRowUsable)
        base = rows.value(ownKey).row;
    const AlbumOverrideRow updated = mergedAlbumOverride(change, base);

    const QString newName = change.albumName.value_or(QString()).trimmed();
    const QString newAlbumKey = newName.isEmpty() ? QString() : normalizedAlbumKey(newName);
    // True for any new name that gives a key, even the name the album already has. Its row is then
    // written by the block for renames, and settle passes over the key.
    const bool renamed = !newAlbumKey.isEmpty();

    // Rows other albums' songs select, with the rows under the new name in place.
    QSet<QString> rowKeysAfter(rows.keyBegin(), rows.keyEnd());
    // Counting the coming rows matters because a new row may be an earlier candidate for some song
    // than the row it uses now.
    if (renamed) {
        for (const QString& artistKey : std::as_const(songArtistKeys))
            rowKeysAfter.insert(keyOf(artistKey, newAlbumKey));
    }
    // Follows the lookup of a snapshot load for each other name pair: only the first candidate
    // with a row counts, hence the break. It goes through all the pairs on each call, so keep the
    // calls few.
    auto usedByOtherSongs = [&](const QString& key) {
        for (const auto& [artist, album] : std::as_const(otherSongs)) {
            for (const QString& candidate : albumOverrideCandidates(artist, album, keys)) {
                if (rowKeysAfter.contains(candidate)) {
                    if (candidate == key)
                        return true;
                    break;
                }
            }
        }
        return false;
    };

    // Also records keys chosen for deletion, so the first decision about a row is final for this
    // edit.
    QHash<QString, std::pair<QString, QString>> writes; // key -> (artist key, album key)
    QHash<QString, AlbumOverrideRow> values;
    // Hashes have no fixed order; the list makes the writes run in the order in which they were
    // decided.
    QStringList order;
    auto write = [&](const QString& artistKey, const QString& albumKey, const AlbumOverrideRow& row) {
        const QString key = keyOf(artistKey, albumKey);
        // The calls are ordered by weight: rows under the new name come first and cannot be
        // replaced by a later, weaker choice.
        if (writes.contains(key))
            return;
        writes.insert(key, {artistKey, albumKey});
        values.insert(key, row);
        order.append(key);
    };

    // The values the songs show after the edit, per artist. Renamed to the name of another album
    // of the artist, they join that album: its own saved values stand unless the edit sets them.
    QHash<QString, AlbumOverrideRow> shownAfter;
    if (renamed) {
        for (const QString& artistKey : std::as_const(songArtistKeys)) {
            const QString key = keyOf(artistKey, newAlbumKey);
            // Joining an existing album starts from that album's row. If it has the year 1999 and
            // the edit gives only a name, 1999 stays; if nobody else uses the row, the values of
            // the edited album are taken along.
            const AlbumOverrideRow row =
                usedByOtherSongs(key) ? mergedAlbumOverride(change, rows.value(key).row) : updated;
            shownAfter.insert(artistKey, row);
            write(artistKey, newAlbumKey, row);
        }
    }
    // Without a rename the map is empty and the result is the updated row. The same holds for an
    // artist key that none of the songs has.
    auto shownFor = [&](const QString& artistKey) { return shownAfter.value(artistKey, updated); };

    // The album's other rows. Without a new name, the rows the songs use and the editor's row
    // take the edit. Rows under the songs' stored names follow what the songs show, so songs
    // added later under those names join the album. After a rename, a row left under a name the
    // album used on the way goes, so that it never takes in the songs of an album of that name
    // added later. Rows other albums' songs use stay as they are.
    QList<std::pair<QString, QString>> deletes;
    // Decides the fate of one old row. The tests run from strongest to weakest, and a row that
    // fits none of them is left alone.
    auto settle = [&](const QString& artistKey, const QString& albumKey, bool usedByAlbum) {
        const QString key = keyOf(artistKey, albumKey);
        if (writes.contains(key))
            return;
        // Without a rename the songs go on reading this row, so the edit has to be stored in it to
        // be seen.
        if (!renamed && usedByAlbum) {
            write(artistKey, albumKey, updated);
        } else if (usedByOtherSongs(key)) {
            return;
        } else if (storedNameCandidates.contains(key)) {
            // The row is created if it is not there yet, so that a song added later with the old
            // tags gets the album's present values.
            write(artistKey, albumKey, shownFor(artistKey));
        } else if (renamed) {
            // Entered in writes as well, so that a later call for the same key does not write the
            // row that is about to be deleted.
            writes.insert(key, {artistKey, albumKey});
            deletes.append({artistKey, albumKey});
        }
    };
    // Comes before the rows in use, and works for a row that does not exist yet, as the first edit
    // of an album needs.
    if (ownRowUsable)
        settle(ownArtistKey, ownAlbumKey, true);
    for (const QString& key : std::as_const(appliedKeys))
        settle(rows.value(key).artistKey, rows.value(key).albumKey, true);
    // Passed as not in use: without a rename these rows are changed only through the test for
    // stored names, never by the first one.
    for (const QString& key : std::as_const(storedNameKeys))
        settle(rows.value(key).artistKey, rows.value(key).albumKey, false);

    // Nothing touches the table before this point, so usedByOtherSongs and the merges above have
    // worked on the unchanged rows.
    for (const QString& key : std::as_const(order))
        writeAlbumOverrideRow(db, writes.value(key).first, writes.value(key).second, values.value(key));
    for (const auto& [artistKey, albumKey] : std::as_const(deletes))
        writeAlbumOverrideRow(db, artistKey, albumKey, AlbumOverrideRow{});

    // Sets the songs' own album name to the new one, which is what makes them select the row
    // stored under it. Clearing the name leaves these track overrides as they are.
    if (!newName.isEmpty())
        updateOverridesForTracks(db, trackPaths, newName, TrackColumn::Album);

    noteContentChange(before, OverrideContent);
    transaction.commit();
}

void LibraryDatabase::setArtistNameOverride(const QString& artist, const QString& name)
{
    // The override is filed under the artist's key, so it applies to all tracks whose artist gives
    // that key, including ones scanned later. An empty name changes nothing; it does not remove an
    // override.
    const QString key = normalizedArtistKey(artist);
    const QString trimmed = name.trimmed();
    if (key.isEmpty() || trimmed.isEmpty())
        return;
    SQLite::Database& db = *m_db;
    TransactionScope transaction(db, TransactionScope::Write);
    const quint64 before = contentDigest(OverrideContent);
    SQLite::Statement upsert(db, "INSERT INTO artist_name_overrides (artist_key, artist_name_override)\n"
                                 "VALUES (?, ?)\n"
                                 "ON CONFLICT(artist_key) DO UPDATE SET\n"
                                 "    artist_name_override = excluded.artist_name_override");
    bindText(upsert, 1, key);
    bindText(upsert, 2, trimmed);
    upsert.exec();
    noteContentChange(before, OverrideContent);
    transaction.commit();
}

void LibraryDatabase::renameArtist(const QString& shownArtist, const QString& name, const QStringList& trackPaths)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return;
    SQLite::Database& db = *m_db;
    TransactionScope transaction(db, TransactionScope::Write);
    // The new name is in the list too. If B was once renamed to C and A now becomes B, the old row
    // for B would turn these songs into C; writing B for B's own key prevents that.
    QStringList names{shownArtist, trimmed};
    {
        SQLite::Statement query(db, "SELECT artist FROM tracks WHERE path = ?");
        // Adds the artists as scanned, which can differ from the shown one after earlier renames.
        // Songs added later with those tags then appear under the new name.
        for (const QString& path : trackPaths) {
            bindText(query, 1, path);
            if (query.executeStep())
                names << columnText(query, 0);
            // A statement has to be reset before the next path can be bound to it.
            query.reset();
        }
    }
    QSet<QString> keys;
    for (const QString& n : std::as_const(names)) {
        const QString key = normalizedArtistKey(n);
        // Different spellings may share one key, and one row serves them all.
        if (!key.isEmpty() && !keys.contains(key)) {
            keys.insert(key);
            setArtistNameOverride(n, trimmed);
        }
    }
    // The tracks get the name as their own override as well. This and the calls above run as
    // savepoints in this transaction, so a failure leaves no half-renamed artist.
    setArtistOverrideForTracks(trackPaths, trimmed);
    transaction.commit();
}

// --- scan results, change detection, integrity ---------------------------------------------

std::optional<double> rootFolderModificationTime(const QString& folderPath)
{
    struct stat info {};
    if (::stat(QFile::encodeName(folderPath).constData(), &info) != 0) {
        // Saved first, as building the message may itself change errno.
        const int error = errno;
        throw VireoError(QStringLiteral("Cannot read the folder \"%1\": %2.")
                             .arg(folderPath, QString::fromLocal8Bit(std::strerror(error))));
    }
    // Seconds with a fraction. A double holds present-day times to well under a microsecond but
    // not to the nanosecond, so two such values should be compared with a tolerance.
    return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

namespace {

// The positions serve both the inserts from trackRowInsert and the numbered parameters ?1 to ?13
// of the UPDATE in writeTrackRows, where ?1 is the path.
void bindTrackRow(SQLite::Statement& insert, const LocalTrack& t)
{
    bindText(insert, 1, t.url);
    bindText(insert, 2, t.title);
    bindText(insert, 3, t.artist);
    bindText(insert, 4, t.album);
    bindInt(insert, 5, t.albumYear);
    bindInt(insert, 6, t.discNumber);
    bindInt(insert, 7, t.discTotal);
    bindInt(insert, 8, t.trackNumber);
    bindText(insert, 9, t.folder);
    bindText(insert, 10, t.fileExtension);
    bindInt(insert, 11, t.fileSize);
    bindInt(insert, 12, t.durationSeconds);
    bindText(insert, 13, t.albumArtURL);
}

} // namespace

void LibraryDatabase::storeLibraryFolder(const QString& rootFolder)
{
    SQLite::Database& db = *m_db;
    TransactionScope transaction(db, TransactionScope::Write);
    const quint64 before = contentDigest(TrackContent);
    // The checkpoint goes in the same transaction that stores the folder, so no checkpoint from
    // before can be read together with the new folder. It is dropped even if the folder is the
    // same as before.
    deleteSetting(db, kScanCheckpointPath);
    SQLite::Statement insert(db, "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)");
    insert.bind(1, kSelectedFolder);
    bindText(insert, 2, rootFolder);
    insert.exec();
    noteContentChange(before, TrackContent);
    transaction.commit();
}

void LibraryDatabase::replaceScannedTracks(const QString& rootFolder, const QList<LocalTrack>& tracks, bool asScan)
{
    SQLite::Database& db = *m_db;
    TransactionScope transaction(db, TransactionScope::Write);
    // Nested, like storeScanTimes and writeTrackRows below. If the folder cannot be read or a path
    // comes twice, the exception undoes the whole replacement and the old library stays.
    storeLibraryFolder(rootFolder);
    if (asScan)
        storeScanTimes(rootFolder);
    TrackRowChanges changes;
    QSet<QString> kept;
    kept.reserve(tracks.size());
    // Whatever is stored but not in the new list counts as removed. An empty list therefore
    // empties the library.
    for (const LocalTrack& t : tracks)
        kept.insert(t.url);
    {
        SQLite::Statement query(db, "SELECT path FROM tracks");
        while (query.executeStep()) {
            const QString path = columnText(query, 0);
            if (!kept.contains(path))
                changes.removed.append(path);
        }
    }
    // Rows that already exist are handed over as added too; writeTrackRows compares them and
    // counts only those that differ, so an unchanged library keeps its change time.
    changes.added = tracks;
    writeTrackRows(changes);
    // writeTrackRows drops the stamps and reads of the rows it removes; these two statements catch
    // entries whose path had no row in the first place.
    db.exec("DELETE FROM file_stamps WHERE path NOT IN (SELECT path FROM tracks)");
    db.exec("DELETE FROM file_reads WHERE path NOT IN (SELECT path FROM tracks)");
    transaction.commit();
}

FileStamps LibraryDatabase::loadFileStamps()
{
    SQLite::Database& db = *m_db;
    TransactionScope transaction(db, TransactionScope::Read);
    FileStamps stamps;
    {
        SQLite::Statement query(db, "SELECT path, size, modified_ns, coverless_size, coverless_modified_ns "
                                    "FROM file_stamps");
        // A stamp needs both size and time; with either of them NULL it counts as none.
        // CoverlessFiles::note can create rows that have only the second pair, columns 3 and 4.
        auto stampAt = [&](int column) -> std::optional<FileStamp> {
            if (query.getColumn(column).isNull() || query.getColumn(column + 1).isNull())
                return std::nullopt;
            return FileStamp{query.getColumn(column).getInt64(), query.getColumn(column + 1).getInt64()};
        };
        while (query.executeStep())
            stamps.insert(columnText(query, 0), StoredFileStamp{stampAt(1), stampAt(3)});
    }
    transaction.commit();
    return stamps;
}

void LibraryDatabase::recordFileStamps(const FileStamps& stamps)
{
    SQLite::Database& db = *m_db;
    TransactionScope transaction(db, TransactionScope::Write);
    SQLite::Statement upsert(db, "INSERT OR REPLACE INTO file_stamps (path, size, modified_ns, coverless_size, "
                                 "coverless_modified_ns) VALUES (?, ?, ?, ?, ?)");
    // The row is replaced as a whole, so an empty stamp is stored as NULL and erases an earlier
    // one. A caller that wants to keep the coverless stamp must pass it again.
    auto bindStamp = [&](int index, const std::optional<FileStamp>& stamp) {
        bindInt(upsert, index, stamp ? std::optional<qint64>(stamp->size) : std::nullopt);
        bindInt(upsert, index + 1, stamp ? std::optional<qint64>(stamp->modifiedNs) : std::nullopt);
    };
    for (auto it = stamps.cbegin(); it != stamps.cend(); ++it) {
        bindText(upsert, 1, it.key());
        bindStamp(2, it->stamp);
        bindStamp(4, it->coverlessAt);
        upsert.exec();
        upsert.reset();
    }
    transaction.commit();
}

void LibraryDatabase::replaceFileStamps(const FileStamps& stamps)
{
    SQLite::Database& db = *m_db;
    TransactionScope transaction(db, TransactionScope::Write);
    // Deleting and filling share one transaction, so other connections see either the old set or
    // the new one, never an empty table in between.
    db.exec("DELETE FROM file_stamps");
    recordFileStamps(stamps);
    transaction.commit();
}

namespace {

// Every row of a table with the track columns (tracks, file_reads), by path.
QHash<QString, LocalTrack> trackRowsOf(SQLite::Database& db, const char* table)
{
    QHash<QString, LocalTrack> rows;
    SharedTexts shared;
    // A table name cannot be bound as a parameter, so it becomes part of the SQL text; pass only
    // fixed names from the code.
    SQLite::Statement query(db, std::string(kSelectTrackColumns) + "FROM " + table);
    while (query.executeStep()) {
        LocalTrack t = makeLocalTrack(query, &shared);
        // Copied out first, since the track is moved in the same call that needs its path as the
        // key.
        const QString path = t.url;
        rows.insert(path, std::move(t));
    }
    return rows;
}

} // namespace

QHash<QString, LocalTrack> LibraryDatabase::loadTrackRows()
{
    // The rows carry the names from the scan, without the user's edits.
    TransactionScope transaction(*m_db, TransactionScope::Read);
    QHash<QString, LocalTrack> rows = trackRowsOf(*m_db, "tracks");
    transaction.commit();
    return rows;
}

QSet<QString> LibraryDatabase::loadTrackPaths()
{
    SQLite::Database& db = *m_db;
    TransactionScope transaction(db, TransactionScope::Read);
    QSet<QString> paths;
    {
        SQLite::Statement query(db, "SELECT path FROM tracks");
        while (query.executeStep())
            paths.insert(columnText(query, 0));
    }
    transaction.commit();
    return paths;
}

QHash<QString, LocalTrack> LibraryDatabase::loadFileReads()
{
    // These are the values the last read of each file gave. writeTrackRows hands them to
    // takeFileChanges beside the library row and the new read.
    TransactionScope transaction(*m_db, TransactionScope::Read);
    QHash<QString, LocalTrack> reads = trackRowsOf(*m_db, "file_reads");
    transaction.commit();
    return reads;
}

void LibraryDatabase::replaceFileReads(const QHash<QString, LocalTrack>& reads)
{
    SQLite::Database& db = *m_db;
    TransactionScope transaction(db, TransactionScope::Write);
    db.exec("DELETE FROM file_reads");
    SQLite::Statement insert(db, trackRowInsert("INSERT INTO file_reads"));
    // The keys of the map are not used; each track is stored under its own url.
    for (const LocalTrack& t : reads) {
        bindTrackRow(insert, t);
        insert.exec();
        insert.reset();
    }
    transaction.commit();
}

namespace {

std::optional<LocalTrack> selectTrackRow(SQLite::Statement& query, const QString& path)
{
    bindText(query, 1, path);
    // Returns a copy of the row and resets the statement whether or not there was one, so callers
    // can use one prepared statement in a loop.
    std::optional<LocalTrack> row;
    if (query.executeStep())
        row = makeLocalTrack(query);
    query.reset();
    return row;
}

} // namespace

QList<LocalTrack> LibraryDatabase::foundTrackRows(const QList<FoundTrackFields>& found)
{
    SQLite::Database& db = *m_db;
    TransactionScope transaction(db, TransactionScope::Read);
    // Works out what the found fields would make of the current rows without writing anything;
    // writeTrackRows does the same merge and stores it. Rows that the merge leaves alone are not
    // returned.
    QList<LocalTrack> rows;
    SQLite::Statement query(db, std::string(kSelectTrackColumns) + "FROM tracks WHERE path = ?");
    for (const FoundTrackFields& f : found) {
        std::optional<LocalTrack> row = selectTrackRow(query, f.read.url);
        if (!row)
            continue; // gone from the library since
        // A copy goes into the merge, so the caller's list is not altered.
        LocalTrack read = f.read;
        if (takeFoundFields(*row, read, f.from, f.found))
            rows.append(std::move(*row));
    }
    transaction.commit();
    return rows;
}

QStringList LibraryDatabase::writeTrackRows(TrackRowChanges& changes)
{
    // Works in a fixed order: removals, additions, files read again, found fields. A later step
    // sees the rows left by the earlier ones. The result lists only paths read again for which
    // takeFileChanges reported a change.
    QStringList tagsChanged;
    if (changes.isEmpty())
        return tagsChanged;
    SQLite::Database& db = *m_db;
    TransactionScope transaction(db, TransactionScope::Write);
    int changed = 0;
    {
        SQLite::Statement removeRow(db, "DELETE FROM tracks WHERE path = ?");
        SQLite::Statement removeRead(db, "DELETE FROM file_reads WHERE path = ?");
        SQLite::Statement removeStamp(db, "DELETE FROM file_stamps WHERE path = ?");
        for (const QString& path : std::as_const(changes.removed)) {
            for (SQLite::Statement* s : {&removeRow, &removeRead, &removeStamp})
                bindText(*s, 1, path);
            // Only changes to tracks are counted. Reads and stamps are bookkeeping, and a
            // difference in them alone must not tell clients that the library changed.
            changed += removeRow.exec();
            removeRead.exec();
            removeStamp.exec();
            for (SQLite::Statement* s : {&removeRow, &removeRead, &removeStamp})
                s->reset();
        }
    }
    SQLite::Statement upsertRow(db, trackRowInsert("INSERT OR REPLACE INTO tracks"));
    SQLite::Statement upsertRead(db, trackRowInsert("INSERT OR REPLACE INTO file_reads"));
    // Only rows that differ are written, so the count tells whether anything changed.
    SQLite::Statement update(db, "UPDATE tracks SET title = ?2, artist = ?3, album = ?4, album_year = ?5, "
                                 "disc_number = ?6, disc_total = ?7, track_number = ?8, folder = ?9, "
                                 "file_extension = ?10, file_size = ?11, duration_seconds = ?12, album_art_url = ?13\n"
                                 "WHERE path = ?1 AND NOT (title IS ?2 AND artist IS ?3 AND album IS ?4 "
                                 "AND album_year IS ?5 AND disc_number IS ?6 AND disc_total IS ?7 AND track_number IS ?8 "
                                 "AND folder IS ?9 AND file_extension IS ?10 AND file_size IS ?11 "
                                 "AND duration_seconds IS ?12 AND album_art_url IS ?13)");
    // Returns the number of rows changed and resets the statement for the next track.
    auto write = [](SQLite::Statement& s, const LocalTrack& t) {
        bindTrackRow(s, t);
        const int n = s.exec();
        s.reset();
        return n;
    };
    SQLite::Statement selectRow(db, std::string(kSelectTrackColumns) + "FROM tracks WHERE path = ?");
    SQLite::Statement selectRead(db, std::string(kSelectTrackColumns) + "FROM file_reads WHERE path = ?");
    {
        // A path added twice in one change breaks the key, as two files cannot share one.
        SQLite::Statement insertRow(db, kInsertTrack);
        QSet<QString> addedNow;
        addedNow.reserve(changes.added.size());
        for (const LocalTrack& t : std::as_const(changes.added)) {
            // For a repeated path the lookup is skipped on purpose of the key check: the plain
            // insert then fails and the transaction rolls back. With the lookup, the first copy
            // would be found and quietly overwritten.
            const bool again = addedNow.contains(t.url);
            addedNow.insert(t.url);
            const std::optional<LocalTrack> before = again ? std::nullopt : selectTrackRow(selectRow, t.url);
            if (!before)
                changed += write(insertRow, t);
            else if (*before != t)
                changed += write(upsertRow, t);
            // Stored even when the library row is unchanged, so that the next comparison has this
            // read to start from.
            write(upsertRead, t);
        }
    }
    for (const LocalTrack& now : std::as_const(changes.readAgain)) {
        std::optional<LocalTrack> row = selectTrackRow(selectRow, now.url);
        if (!row) {
            // The path has no library row, so there is nothing to merge with and the read becomes
            // the row.
            changed += write(upsertRow, now);
        } else {
            // Must be fetched before the new read is stored below; afterwards it would equal the
            // new read. A null pointer stands for a file with no earlier read.
            const std::optional<LocalTrack> last = selectTrackRow(selectRead, now.url);
            if (takeFileChanges(*row, last ? &*last : nullptr, now))
                tagsChanged.append(now.url);
            changed += write(update, *row);
        }
        write(upsertRead, now);
    }
    // Found fields go into the library row only and not into file_reads, which keeps what the file
    // itself said. A row removed meanwhile is not brought back.
    for (FoundTrackFields& f : changes.found) {
        std::optional<LocalTrack> row = selectTrackRow(selectRow, f.read.url);
        if (row && takeFoundFields(*row, f.read, f.from, f.found))
            changed += write(update, *row);
    }
    // The count replaces the digests that other writers use, so no full read of the table is
    // needed here.
    if (changed > 0)
        noteContentChanged();
    transaction.commit();
    return tagsChanged;
}

void LibraryDatabase::storeScanTimes(const QString& rootFolder)
{
    SQLite::Database& db = *m_db;
    TransactionScope transaction(db, TransactionScope::Write);
    // Kept in seconds, as loadLibrarySnapshot expects: 1700000000250 ms is stored as
    // 1700000000.25.
    insertOrReplaceSetting(db, kLastScanCompletedAt, static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0);
    // Throws if the folder cannot be read, and the completion time just written is then undone
    // with it.
    if (auto mtime = rootFolderModificationTime(rootFolder))
        insertOrReplaceSetting(db, kLastScanRootMTime, *mtime);
    transaction.commit();
}

QList<LocalTrack> LibraryDatabase::loadPendingLookups()
{
    SQLite::Database& db = *m_db;
    TransactionScope transaction(db, TransactionScope::Read);
    QList<LocalTrack> tracks;
    {
        SharedTexts shared;
        // The row id gives back the order in which replacePendingLookups stored the queue.
        SQLite::Statement query(db, std::string(kSelectTrackColumns) + "FROM pending_lookups\nORDER BY rowid");
        while (query.executeStep())
            tracks.append(makeLocalTrack(query, &shared));
    }
    transaction.commit();
    return tracks;
}

void LibraryDatabase::replacePendingLookups(const QList<LocalTrack>& tracks)
{
    SQLite::Database& db = *m_db;
    TransactionScope transaction(db, TransactionScope::Write);
    // The list given is the whole queue from now on; an empty list clears it.
    db.exec("DELETE FROM pending_lookups");
    SQLite::Statement insert(db, kInsertPendingLookup);
    for (const LocalTrack& t : tracks) {
        bindTrackRow(insert, t);
        insert.exec();
        insert.reset();
    }
    transaction.commit();
}

void LibraryDatabase::removePendingLookups(const QStringList& paths)
{
    // Avoids taking the write lock for nothing.
    if (paths.isEmpty())
        return;
    SQLite::Database& db = *m_db;
    TransactionScope transaction(db, TransactionScope::Write);
    SQLite::Statement remove(db, "DELETE FROM pending_lookups WHERE path = ?");
    for (const QString& path : paths) {
        bindText(remove, 1, path);
        remove.exec();
        remove.reset();
    }
    transaction.commit();
}

QStringList LibraryDatabase::loadPendingTagReads()
{
    SQLite::Database& db = *m_db;
    TransactionScope transaction(db, TransactionScope::Read);
    QStringList paths;
    {
        // Ordered by row id like the look-ups, so the paths come back in the order they were
        // stored.
        SQLite::Statement query(db, "SELECT path FROM pending_tag_reads ORDER BY rowid");
        while (query.executeStep())
            paths.append(columnText(query, 0));
    }
    transaction.commit();
    return paths;
}

void LibraryDatabase::replacePendingTagReads(const QStringList& paths)
{
    SQLite::Database& db = *m_db;
    TransactionScope transaction(db, TransactionScope::Write);
    // As with the look-ups, the new list replaces the old one in a single transaction.
    db.exec("DELETE FROM pending_tag_reads");
    SQLite::Statement insert(db, "INSERT OR REPLACE INTO pending_tag_reads (path) VALUES (?)");
    for (const QString& path : paths) {
        bindText(insert, 1, path);
        insert.exec();
        insert.reset();
    }
    transaction.commit();
}

void LibraryDatabase::saveScanCheckpoint(const std::optional<QString>& path)
{
    SQLite::Database& db = *m_db;
    TransactionScope transaction(db, TransactionScope::Write);
    // No path means that there is no scan to take up again, so the setting is removed rather than
    // stored empty.
    if (path) {
        SQLite::Statement insert(db, "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)");
        insert.bind(1, kScanCheckpointPath);
        bindText(insert, 2, *path);
        insert.exec();
    } else {
        deleteSetting(db, kScanCheckpointPath);
    }
    transaction.commit();
}

bool LibraryDatabase::hasLibraryRootChanged(const QString& rootFolder)
{
    SQLite::Database& db = *m_db;
    TransactionScope transaction(db, TransactionScope::Read);
    // Whatever is not known counts as changed: no folder stored, another folder, or no time
    // stored. The early returns leave a read transaction to be rolled back, which costs nothing.
    const std::optional<QString> stored = readSettingText(db, kSelectedFolder);
    if (!stored || *stored != rootFolder)
        return true;
    const std::optional<double> storedTime = readSettingDouble(db, kLastScanRootMTime);
    if (!storedTime)
        return true;
    // Only the root's own time is looked at. Adding or removing an entry directly in it changes
    // that time; a change deeper in the tree does not.
    const std::optional<double> current = rootFolderModificationTime(rootFolder);
    if (!current)
        return true;
    transaction.commit();
    // The tolerance absorbs rounding in the stored number: 100.00000 against 100.00005 is
    // unchanged, 100.00000 against 100.00100 is changed.
    return std::abs(*current - *storedTime) > 0.0001;
}

bool LibraryDatabase::hasMissingTrackFiles(const QString& rootFolder)
{
    // The closing slash keeps a neighbour out: "/music/" matches "/music/a.flac" but not
    // "/music2/a.flac".
    const QString prefix = rootFolder.endsWith(QLatin1Char('/')) ? rootFolder : rootFolder + QLatin1Char('/');
    SQLite::Database& db = *m_db;
    TransactionScope transaction(db, TransactionScope::Read);
    // A literal prefix comparison: "%" and "_" in folder names are ordinary characters, and
    // letter case counts, unlike in a LIKE pattern.
    SQLite::Statement query(db, "SELECT path\nFROM tracks\nWHERE path = ? OR substr(path, 1, length(?2)) = ?2");
    bindText(query, 1, rootFolder);
    bindText(query, 2, prefix);
    // Stops at the first file that is missing; only when all are present does it go through the
    // whole list. Tracks outside the folder are not looked at.
    while (query.executeStep()) {
        if (!QFileInfo::exists(columnText(query, 0)))
            return true;
    }
    return false;
}

void LibraryDatabase::clearLibrarySelection()
{
    SQLite::Database& db = *m_db;
    TransactionScope transaction(db, TransactionScope::Write);
    // The digest covers the selected folder, so removing it counts as a change; if none was set,
    // nothing is noted. The track rows themselves stay.
    const quint64 before = contentDigest(TrackContent);
    deleteSetting(db, kSelectedFolder);
    deleteSetting(db, kScanCheckpointPath);
    noteContentChange(before, TrackContent);
    transaction.commit();
}

void LibraryDatabase::verifyMetadataIntegrity()
{
    SQLite::Database& db = *m_db;
    TransactionScope transaction(db, TransactionScope::Read);
    QString result;
    {
        // A sound database answers with the single row "ok". Otherwise only the first problem
        // reported goes into the error.
        SQLite::Statement check(db, "PRAGMA integrity_check");
        if (check.executeStep() && !check.getColumn(0).isNull())
            result = columnText(check, 0);
    }
    transaction.commit();
    if (result == QLatin1String("ok"))
        return;
    // The check gave no row or NULL, which is treated as a failure too.
    if (result.isEmpty())
        result = QStringLiteral("unknown result");
    throw LocalLibraryStoreError(LocalLibraryStoreError::IntegrityCheckFailed,
                                 QStringLiteral("Metadata integrity check failed: ") + result);
}

// --- backups ---------------------------------------------------------------------------------

std::optional<QString> readCollectionsText()
{
    // A save still on its way to the file is the collections as they are now.
    QByteArray bytes;
    // Asked before the file is opened, because until the queued save is written the file still
    // holds the older collections.
    if (const auto pending = DiskWriter::shared().pendingContent(collectionsFileURL())) {
        bytes = *pending;
    } else {
        QFile collections(collectionsFileURL());
        // No text is returned if the file is missing or cannot be read. The backup is then made
        // without collections, and a restore of it leaves the collections file alone.
        if (!collections.open(QIODevice::ReadOnly))
            return std::nullopt;
        bytes = collections.readAll();
        if (collections.error() != QFileDevice::NoError)
            return std::nullopt;
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(bytes);
    // Text that is not valid UTF-8 is refused; stored with replacement characters, it would
    // overwrite the real names on a restore.
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

QString metadataBackupFileName(bool automatic)
{
    // Colons are not allowed in file names on some systems, so T10:20:30.123Z becomes
    // T10-20-30.123Z. The fixed-width UTC stamp makes names sort by time within one kind, and
    // pruneMetadataBackups tells the kinds apart by the word before it.
    QString stamp = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    stamp.replace(QLatin1Char(':'), QLatin1Char('-'));
    return QStringLiteral("metadata-backup-%1-%2.json")
        .arg(automatic ? QStringLiteral("auto") : QStringLiteral("manual"), stamp);
}

MetadataBackupPayload LibraryDatabase::readMetadataBackupPayload(const QString& reason, bool automatic)
{
    SQLite::Database& db = *m_db;
    // Rows, edits and settings as they stood at one moment, whoever asks.
    TransactionScope transaction(db, TransactionScope::Read);
    MetadataBackupPayload p;
    {
        SQLite::Statement query(db, "SELECT value FROM settings WHERE key = ?");
        query.bind(1, kSelectedFolder);
        if (query.executeStep())
            p.selectedFolderPath = columnRequiredText(query, 0);
    }
    {
        SQLite::Statement query(db, std::string(kSelectTrackColumns) + "FROM tracks\nORDER BY path ASC");
        while (query.executeStep())
            p.tracks.append(backupTrackRecord(query));
    }
    {
        // Set even when the queue is empty, so that a restore can tell an empty queue, which it
        // restores, from a backup that does not mention one.
        QList<BackupTrackRecord> owed;
        SQLite::Statement query(db, std::string(kSelectTrackColumns) + "FROM pending_lookups\nORDER BY rowid");
        while (query.executeStep())
            owed.append(backupTrackRecord(query));
        p.pendingLookups = std::move(owed);
    }
    {
        SQLite::Statement query(db, "SELECT path, artist_override, album_override, title_override, "
                                    "track_number_override\nFROM track_overrides\nORDER BY path ASC");
        while (query.executeStep())
            p.trackOverrides.append({columnRequiredText(query, 0), columnOptionalText(query, 1),
                                     columnOptionalText(query, 2), columnOptionalText(query, 3),
                                     columnOptionalInt(query, 4)});
    }
    {
        SQLite::Statement query(db, "SELECT artist_key, album_key, album_name_override, album_year_override, "
                                    "album_art_url_override\nFROM album_overrides\n"
                                    "ORDER BY artist_key ASC, album_key ASC");
        while (query.executeStep())
            p.albumOverrides.append({columnRequiredText(query, 0), columnRequiredText(query, 1),
                                     columnOptionalText(query, 2), columnOptionalInt(query, 3),
                                     columnOptionalText(query, 4)});
    }
    {
        QList<BackupArtistNameOverrideRecord> names;
        SQLite::Statement query(db, "SELECT artist_key, artist_name_override\nFROM artist_name_overrides\n"
                                    "ORDER BY artist_key ASC");
        while (query.executeStep())
            names.append({columnRequiredText(query, 0), columnRequiredText(query, 1)});
        p.artistNameOverrides = std::move(names);
    }
    {
        // All settings go in as text, numbers included; readSettingDouble turns them back into
        // numbers after a restore.
        SQLite::Statement query(db, "SELECT key, value FROM settings ORDER BY key ASC");
        while (query.executeStep())
            p.settings.insert(columnText(query, 0), columnText(query, 1));
    }
    transaction.commit();

    // Read after the commit, since the collections are a file of their own and no database
    // transaction covers them.
    p.collectionsJSON = readCollectionsText();

    p.schemaVersion = 1;
    p.createdAt = QDateTime::currentDateTimeUtc();
    p.reason = reason;
    p.automatic = automatic;
    return p;
}

void LibraryDatabase::replaceAllMetadata(const MetadataBackupPayload& p)
{
    // Opens no transaction of its own. The caller must hold one, as restoreMetadataBackup does, or
    // a failure halfway would leave the tables emptied.
    SQLite::Database& db = *m_db;
    db.exec("DELETE FROM tracks");
    db.exec("DELETE FROM track_overrides");
    db.exec("DELETE FROM album_overrides");
    db.exec("DELETE FROM artist_name_overrides");
    db.exec("DELETE FROM settings");
    {
        SQLite::Statement insert(db, "INSERT INTO settings (key, value) VALUES (?, ?)");
        for (auto it = p.settings.cbegin(); it != p.settings.cend(); ++it) {
            bindText(insert, 1, it.key());
            bindText(insert, 2, it.value());
            insert.exec();
            insert.reset();
        }
    }
    // Written after the general settings and with OR REPLACE, so the separate field wins over an
    // entry for the same key among them.
    if (p.selectedFolderPath && !p.selectedFolderPath->isEmpty()) {
        SQLite::Statement insert(db, "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)");
        insert.bind(1, kSelectedFolder);
        bindText(insert, 2, *p.selectedFolderPath);
        insert.exec();
    }
    {
        // The plain insert makes a backup that names a path twice fail as a whole, and the
        // caller's rollback brings the former library back.
        SQLite::Statement insert(db, kInsertTrack);
        for (const BackupTrackRecord& r : p.tracks) {
            bindBackupTrack(insert, r);
            insert.exec();
            insert.reset();
        }
    }
    // What was owed then is owed again: the tracks come back as they were before their look-ups.
    // An older backup does not say, and the rows stay as they are.
    if (p.pendingLookups) {
        db.exec("DELETE FROM pending_lookups");
        SQLite::Statement insert(db, kInsertPendingLookup);
        for (const BackupTrackRecord& r : *p.pendingLookups) {
            bindBackupTrack(insert, r);
            insert.exec();
            insert.reset();
        }
    }
    {
        SQLite::Statement insert(db, "INSERT INTO track_overrides (path, artist_override, album_override, "
                                     "title_override, track_number_override)\nVALUES (?, ?, ?, ?, ?)");
        for (const BackupTrackOverrideRecord& r : p.trackOverrides) {
            bindText(insert, 1, r.path);
            bindText(insert, 2, r.artistOverride);
            bindText(insert, 3, r.albumOverride);
            bindText(insert, 4, r.titleOverride);
            bindInt(insert, 5, r.trackNumberOverride);
            insert.exec();
            insert.reset();
        }
    }
    {
        SQLite::Statement insert(db, "INSERT INTO album_overrides (artist_key, album_key, album_name_override, "
                                     "album_year_override, album_art_url_override)\nVALUES (?, ?, ?, ?, ?)");
        for (const BackupAlbumOverrideRecord& r : p.albumOverrides) {
            bindText(insert, 1, r.artistKey);
            bindText(insert, 2, r.albumKey);
            bindText(insert, 3, r.albumNameOverride);
            bindInt(insert, 4, r.albumYearOverride);
            bindText(insert, 5, r.albumArtURLOverride);
            insert.exec();
            insert.reset();
        }
    }
    // Unlike the look-ups, the table has already been emptied above, so restoring a backup without
    // this list removes the artist names.
    if (p.artistNameOverrides) {
        SQLite::Statement insert(db, "INSERT INTO artist_name_overrides (artist_key, artist_name_override)\n"
                                     "VALUES (?, ?)");
        for (const BackupArtistNameOverrideRecord& r : *p.artistNameOverrides) {
            bindText(insert, 1, r.artistKey);
            bindText(insert, 2, r.artistNameOverride);
            insert.exec();
            insert.reset();
        }
    }
}

QString LibraryDatabase::createMetadataBackup(const QString& reason, bool automatic)
{
    // The rows are copied into memory first, so no transaction is open while the file is written.
    const MetadataBackupPayload payload = readMetadataBackupPayload(reason, automatic);
    const QString path = QDir(m_backupDirectory).filePath(metadataBackupFileName(automatic));
    AppPaths::writeFileAtomically(path, [&payload](QIODevice& file) { writeMetadataBackup(payload, file); });
    // Pruning follows the write, so an old backup goes only once the new one is in place. It also
    // syncs the folder, so the new name is on disk before the path is returned.
    pruneMetadataBackups();
    return path;
}

QStringList LibraryDatabase::listMetadataBackups()
{
    const QFileInfo folder(m_backupDirectory);
    // A missing folder is an error and not an empty list, so a caller cannot mistake it for having
    // no backups.
    if (!folder.isDir())
        throw VireoError(QStringLiteral("Cannot list the metadata backups: the folder \"%1\" does not exist.")
                             .arg(m_backupDirectory));
    if (!folder.isReadable())
        throw VireoError(QStringLiteral("Cannot list the metadata backups: the folder \"%1\" cannot be read.")
                             .arg(m_backupDirectory));

    struct Entry {
        QString path;
        QString name;
        QDateTime modified;
    };
    QList<Entry> entries;
    // Folders are listed too; restoreMetadataBackup answers one with a message of its own.
    const QFileInfoList infos = QDir(m_backupDirectory).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QFileInfo& info : infos) {
        // Tested on the last suffix and without regard to case, which also leaves out unfinished
        // files ending in ".part".
        if (info.suffix().toLower() != QLatin1String("json"))
            continue;
        if (!info.fileName().startsWith(QLatin1String("metadata-backup-")))
            continue;
        entries.append({info.absoluteFilePath(), info.fileName(), info.lastModified()});
    }
    // Newest first; unreadable dates last; equal dates by name, the later stamp first.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        // Invalid dates are set apart first, so the comparison of dates below has either two valid
        // ones or two invalid ones and the sort order stays consistent.
        if (a.modified.isValid() != b.modified.isValid())
            return a.modified.isValid();
        if (a.modified != b.modified)
            return a.modified > b.modified;
        return a.name > b.name;
    });
    QStringList paths;
    paths.reserve(entries.size());
    for (const Entry& e : entries)
        paths.append(e.path);
    return paths;
}

void LibraryDatabase::pruneMetadataBackups()
{
    const QStringList backups = listMetadataBackups();
    // The list runs from newest to oldest, so counting up and deleting past the limit removes the
    // oldest. With a limit of 3 and five automatic backups, the fourth and fifth go. The kinds are
    // counted apart, so frequent automatic backups do not push out manual ones; a name with
    // neither word is kept.
    int automatic = 0;
    int manual = 0;
    for (const QString& path : backups) {
        const QString name = QFileInfo(path).fileName();
        if (name.contains(QLatin1String("-auto-"))) {
            if (++automatic > kAutomaticBackupsKept)
                QFile::remove(path);  // a failed deletion is retried at the next prune
        } else if (name.contains(QLatin1String("-manual-"))) {
            if (++manual > kManualBackupsKept)
                QFile::remove(path);
        }
    }
    // A backup named into the folder just before (written here or ahead by the look-ups) must
    // not be lost to a power cut while the save it guards is kept.
    AppPaths::syncFolder(m_backupDirectory);
}

void LibraryDatabase::restoreMetadataBackup(const QString& backupPath)
{
    // Checked first to give a clear message, since what opening a folder as a file reports differs
    // between systems.
    if (QFileInfo(backupPath).isDir())
        throw VireoError(QStringLiteral("Cannot read the metadata backup \"%1\": it is a folder.").arg(backupPath));
    QFile file(backupPath);
    if (!file.open(QIODevice::ReadOnly))
        throw VireoError(QStringLiteral("Cannot read the metadata backup \"%1\": %2").arg(backupPath, file.errorString()));
    const QByteArray bytes = file.readAll();
    // readAll returns whatever it got before an error, so the error has to be asked for; a cut-off
    // file must not reach the decoder.
    if (file.error() != QFileDevice::NoError)
        throw VireoError(QStringLiteral("Cannot read the metadata backup \"%1\": %2").arg(backupPath, file.errorString()));
    file.close();

    // Decoded before the transaction opens: a backup that cannot be decoded throws here, with the
    // library untouched.
    const MetadataBackupPayload payload = decodeMetadataBackup(bytes);

    {
        TransactionScope transaction(*m_db, TransactionScope::Write);
        // Covers tracks and edits alike. Restoring a backup equal to the present content leaves
        // the change time as it is.
        const quint64 before = contentDigest(AllContent);
        replaceAllMetadata(payload);
        noteContentChange(before, AllContent);
        transaction.commit();
    }

    // Comes after the commit, so collections are replaced only once the library has been. If this
    // write fails, the restored library stays. A backup without collections leaves the present
    // file in place.
    if (payload.collectionsJSON && !payload.collectionsJSON->isEmpty()) {
        const QString target = collectionsFileURL();
        const QByteArray bytes = payload.collectionsJSON->toUtf8();
        // In line behind the window's saves of the same file, so none of them lands after it.
        DiskWriter::shared().run(target, [&] {
            AppPaths::ensureDir(QFileInfo(target).absolutePath());
            AppPaths::writeFileAtomically(target, bytes);
        }, bytes);
    }
}

} // namespace vireo
