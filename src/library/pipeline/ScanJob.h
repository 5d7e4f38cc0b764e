#pragma once
// A scan as a job of its own: the saved rows read, the folder walked when anything may have
// changed, and what its files changed handed to the model's local steps, which save it through
// the one row write and show what was saved (the web look-ups follow in the background).
#include "library/scan/LibraryScanner.h"
#include "library/store/FileStamps.h"
#include "library/store/LocalTrack.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <memory>

namespace vireo {

class LibraryJob;
class LibraryScannerViewModel;
class LibraryStoreAccess;
struct LookupPlan;
struct ReadSoFar;
struct WalkArtwork;

class ScanJob {
public:
    // seenChanged: saved files the folder watcher saw written, read again whatever their stamps
    // say (a tag editor may keep a file's size and time).
    ScanJob(LibraryScannerViewModel& model, std::shared_ptr<LibraryJob> job, QString folder, bool fullRescan,
            bool forceEnumeration, QSet<QString> seenChanged = {});
    ~ScanJob();
    ScanJob(const ScanJob&) = delete;
    ScanJob& operator=(const ScanJob&) = delete;

    // Throws the job-cancelled error once the job is cancelled or superseded, and any failure of
    // its steps; the model ends a job that threw.
    QCoro::Task<void> run();

private:
    // The rows as stored (no edit laid over them), what is still owed and the files' stamps, in
    // one read.
    QCoro::Task<void> readSaved();
    // False: the folder is unchanged at its root, no saved file is missing and nothing is owed.
    QCoro::Task<bool> needsWalk();
    // The saved library shown at once; its look-ups follow in the background.
    QCoro::Task<void> showSaved();
    QCoro::Task<void> walk();
    // What the walk changed against the saved rows: files added, removed and read again, each
    // read again laid over its row field by field against its last read; and the look-ups owed.
    QCoro::Task<std::shared_ptr<LookupPlan>> planChanges();
    void ensureCurrent() const;
    // A first scan saves and shows what it has read while it reads, so the library fills in as
    // it goes and what was read survives a cancel or a crash (the next scan goes on from it).
    void takeReadSoFar(QList<LocalTrack> batch);
    static QCoro::Task<void> saveReadSoFar(std::shared_ptr<ReadSoFar> state);

    LibraryScannerViewModel& m_model;
    const std::shared_ptr<LibraryJob> m_job;
    const QString m_folder;
    const bool m_fullRescan;
    const bool m_forceEnumeration;
    const QSet<QString> m_seenChanged;
    std::shared_ptr<LibraryStoreAccess> m_store;

    QList<LocalTrack> m_rows;                 // as stored
    QHash<QString, LocalTrack> m_owed;        // the look-ups an earlier scan still owes, by path
    QSet<QString> m_tagReadsOwed;             // files an earlier scan could not read in time
    FileStamps m_stamps;
    QHash<QString, LocalTrack> m_lastReads;   // what each file said when last read
    QSet<QString> m_handedAsSaved;            // files the walk may reuse unread

    QList<LocalTrack> m_scanned;
    std::shared_ptr<LibraryScanner::FileFacts> m_facts;
    std::shared_ptr<WalkArtwork> m_walkArtwork;
    std::shared_ptr<QStringList> m_unread;    // reads given up by the walk
    std::shared_ptr<ReadSoFar> m_readSoFar;   // set for a first scan
};

} // namespace vireo
