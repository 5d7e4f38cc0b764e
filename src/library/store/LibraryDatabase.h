#pragma once
#include "library/store/FileStamps.h"
#include "library/store/LocalLibraryStore.h"

#include <memory>

namespace SQLite { class Database; }

namespace vireo {

// Commits made through any LibraryDatabase of this process, each counted once the store
// operation that made it has returned. While it reads the same, no connection of this process
// has committed, so what a reader last confirmed about the file still holds (other processes'
// commits are not counted). Safe on any thread.
quint64 libraryCommitCount();

// The store's synchronous core: one SQLite connection and the operations on it. Not
// thread-safe; LocalLibraryStore runs it on its serial executor and turns SQLite's exceptions
// (SQLite::Exception) into DatabaseError.
//
// Each operation runs as one transaction; called while the caller holds a transaction open on
// connection(), it runs as a savepoint inside it instead, so several operations can commit
// together.
// The collections file's text as a backup holds it; none when it is missing, unreadable or not
// UTF-8.
std::optional<QString> readCollectionsText();

// The file name of a metadata backup taken now ("metadata-backup-auto-<time>.json").
QString metadataBackupFileName(bool automatic);

class LibraryDatabase {
public:
    // Opens (creating the file when missing) with a busy time-out and runs the migrations.
    LibraryDatabase(const QString& databasePath, const QString& backupDirectory);
    ~LibraryDatabase();

    SQLite::Database& connection() { return *m_db; }
    // Hands back the pages the connection keeps cached between reads (up to 2 MiB), once a job is
    // over; the next read takes them from the system's file cache again.
    void releaseCachedPages();

    // Edits::LaidOver: the library as shown and served (the user's edits laid over the rows).
    // Edits::Left: the rows as stored, which is what every job reads and writes.
    enum class Edits { LaidOver, Left };
    LibrarySnapshot loadLibrarySnapshot(Edits edits = Edits::LaidOver);
    // The user's edits laid over rows as stored, as loadLibrarySnapshot lays them.
    void layEditsOver(QList<LocalTrack>& tracks);

    void setTrackOverride(const TrackOverrideChange& change);
    void setAlbumOverride(const AlbumOverrideChange& change);
    void setArtistOverrideForTracks(const QStringList& paths, const QString& artist);
    void setAlbumOverrideForTracks(const QStringList& paths, const QString& album);
    void setArtistNameOverride(const QString& artist, const QString& name);
    // One artist edit in one transaction: the tracks' artist overrides, and the artist's name
    // override under every key the artist is found by as shown: the shown name's, the stored
    // rows' (files found later) and the new name's (the tracks as overridden). So any chain of
    // renames ends at the last name, and a rename back shows the original again.
    void renameArtist(const QString& shownArtist, const QString& name, const QStringList& trackPaths);
    // One album edit in one transaction: the album's override row (found by the names it is
    // known by), the row its songs use now, the rows of its stored names and, for a new name,
    // the songs' album overrides and the row under the new name. So the songs show what was
    // saved last, whatever names the album had before. Renamed to the name of another album of
    // the artist, the songs join it and its saved values stand unless the edit sets them; rows
    // under names the album used on the way are removed.
    void saveAlbumEdit(const AlbumOverrideChange& change, const QStringList& trackPaths);

    // Makes `tracks` the whole library of rootFolder, each as its file was just read (the
    // library's first save, tests and tools that make a library); through writeTrackRows.
    // asScan: also stores the scan's completion time and the root folder's modification time.
    void replaceScannedTracks(const QString& rootFolder, const QList<LocalTrack>& tracks, bool asScan = true);
    // The last scan's completion time (now) and the root folder's modification time: only a scan
    // stores them.
    void storeScanTimes(const QString& rootFolder);
    void saveScanCheckpoint(const std::optional<QString>& path);

    // The `tracks` rows as stored (no override applied), by path.
    QHash<QString, LocalTrack> loadTrackRows();
    // The paths of the `tracks` rows.
    QSet<QString> loadTrackPaths();
    // What each file said when it was last read, by path.
    QHash<QString, LocalTrack> loadFileReads();
    // Stores exactly these reads (a failed save puts back what it found).
    void replaceFileReads(const QHash<QString, LocalTrack>& reads);

    // A job's find for one track (TrackRowRule.h, takeFoundFields).
    struct FoundTrackFields {
        LocalTrack read;   // the row as the job read it (or last wrote it)
        LocalTrack from;   // the track the job started from
        LocalTrack found;  // what it made of it
    };
    // The one way track rows are written, for every job, in one transaction (TrackRowRule.h):
    // files added (their rows and reads as read) or removed, files read again (each field the
    // file changed since its last read), then what jobs found (field by field, only where the
    // row still holds what the job read). Each `found[i].read` follows what was taken. Moves the
    // content-changed time only when a row changed. Gives the files read again whose tags
    // changed: they are owed their look-ups again.
    struct TrackRowChanges {
        QList<LocalTrack> added;
        QStringList removed;
        QList<LocalTrack> readAgain;
        QList<FoundTrackFields> found;
        bool isEmpty() const { return added.isEmpty() && removed.isEmpty() && readAgain.isEmpty() && found.isEmpty(); }
    };
    QStringList writeTrackRows(TrackRowChanges& changes);
    // What writeTrackRows would make of `found` (the rows that would change, as they would be);
    // writes nothing and leaves each `read` as it was given.
    QList<LocalTrack> foundTrackRows(const QList<FoundTrackFields>& found);
    // The library folder the tracks belong to (the selection a scan saves).
    void storeLibraryFolder(const QString& rootFolder);
    bool hasLibraryRootChanged(const QString& rootFolder);
    bool hasMissingTrackFiles(const QString& rootFolder);
    void clearLibrarySelection();
    void verifyMetadataIntegrity();

    // Tracks still awaiting their web look-ups, each as it stood before them, in the order given.
    // Not part of the metadata backups: a restore leaves them, and look-ups take up only those
    // still in the library.
    QList<LocalTrack> loadPendingLookups();
    void replacePendingLookups(const QList<LocalTrack>& tracks);
    void removePendingLookups(const QStringList& paths);

    // Files whose tags a scan still owes (their reads passed the time limit, so their tracks hold
    // only what their paths say), in the order given: the next scan reads them again. Not part of
    // the metadata backups.
    QStringList loadPendingTagReads();
    void replacePendingTagReads(const QStringList& paths);

    // What a scan last found of each file by path (size, time, no picture). Not part of the
    // metadata backups: they describe the files, not the library's metadata.
    FileStamps loadFileStamps();
    // Stores these files' stamps over the ones kept; files not named keep theirs.
    void recordFileStamps(const FileStamps& stamps);
    // Stores exactly these stamps (a failed save puts back what it found).
    void replaceFileStamps(const FileStamps& stamps);

    MetadataBackupPayload readMetadataBackupPayload(const QString& reason, bool automatic);
    void replaceAllMetadata(const MetadataBackupPayload& payload);
    QString createMetadataBackup(const QString& reason, bool automatic);
    QStringList listMetadataBackups();
    // Keeps 30 automatic and 50 manual backups, then syncs the folder, so that a backup just
    // named into it is on disk before the save it guards.
    void pruneMetadataBackups();
    void restoreMetadataBackup(const QString& backupPath);

    // Held around each piece of work on the connection: what it committed is added to
    // libraryCommitCount() when the work ends, also when it throws.
    class CommitCounting {
    public:
        explicit CommitCounting(LibraryDatabase& db) : m_db(db) {}
        ~CommitCounting() { m_db.countCommits(); }
        CommitCounting(const CommitCounting&) = delete;
        CommitCounting& operator=(const CommitCounting&) = delete;

    private:
        LibraryDatabase& m_db;
    };

    static constexpr int kBusyTimeoutMs = 5000;
    static constexpr int kAutomaticBackupsKept = 30;
    static constexpr int kManualBackupsKept = 50;

private:
    // What clients see of the library's content, as one number: equal before and after a write
    // that changed nothing of it.
    enum ContentParts { TrackContent = 1, OverrideContent = 2, AllContent = 3 };
    quint64 contentDigest(int parts);
    // At the end of a write, in its transaction: when the parts' digest is no longer `before`,
    // moves the content-changed time on (once per transaction), to now and past the last one.
    void noteContentChange(quint64 before, int parts);
    // The same for a write that knows it changed something.
    void noteContentChanged();

    void countCommits();
    // Removes backups written ahead that a crash or a kill left unnamed.
    void clearStaleBackupParts();

    std::unique_ptr<SQLite::Database> m_db;
    QString m_backupDirectory;
    bool m_uncountedCommit = false;  // set by SQLite's commit hook, on the connection's thread
    bool m_contentChangeNoted = false;  // in the open transaction; cleared when it ends
};

} // namespace vireo
