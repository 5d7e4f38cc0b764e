#pragma once
// The web look-ups that follow a scan, the launch load or a reload, as a job of their own: the
// library is shown first, and these fill it in the background, saving as they go.
//
// What any job saves of a track is decided in one place, library/store/TrackRowRule.h. Every
// save here (one album's, a round's last) hands over only where each track started and what its
// look-up found, and the store lays the found fields over the row as it stands then; the files
// whose reads were given up, read again in full, are saved as any file read again. So a look-up
// that finds nothing (a failing service, time run out) changes nothing, an owed track's stored
// start is never written back, and an edit made meanwhile stands.
#include "library/store/LocalTrack.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <optional>

namespace vireo {

class LibraryJob;
class LibraryScannerViewModel;
class LibraryStoreAccess;
class LookupRound;
struct LookupRows;
struct LookupSave;
struct LookupPlan;
struct TagReadsAgain;

class LookupsJob {
public:
    // What the job leaves for the model to show: the library as saved, organised.
    struct Result {
        QList<LocalTrack> library;
        bool sameAsShown = false; // nothing to publish again
        std::optional<QDateTime> lastScanCompletedAt;
    };

    // job: the model's handle of these look-ups (identity, cancellation, web session); the job
    // is overtaken once the model is gone, the handle cancelled or no longer the model's look-ups.
    LookupsJob(LibraryScannerViewModel& model, std::shared_ptr<LibraryJob> job, std::shared_ptr<LookupPlan> plan);
    ~LookupsJob();
    LookupsJob(const LookupsJob&) = delete;
    LookupsJob& operator=(const LookupsJob&) = delete;

    // Goes in rounds (LookupRound) until nothing is owed that a later round could find: a
    // round a service failed is followed, once the service's rest is over, by another over what
    // is still owed, a few times at most; the files whose reads the walk gave up are read again
    // once and looked up in a round of their own. Throws the job-cancelled error when overtaken
    // (what was saved before stays), and a save's error.
    QCoro::Task<Result> run();

private:
    friend class LookupRound;

    // ---- the steps of run ----
    QCoro::Task<void> takeStore();
    // One round over what is still owed (all of it, or `m_retrying`); gives the tracks a service
    // failed or time cut short.
    QCoro::Task<QSet<QString>> lookUpRound();
    // The albums as the look-ups named them, in place of those the scan's local steps put first
    // in the recent discoveries.
    QCoro::Task<void> updateDiscover(QList<LocalTrack> found);
    // Once per job: the files whose tags the walk still owes, read again and joined to the
    // library. True: a round over those read in full follows.
    QCoro::Task<bool> joinFilesReadAgain();
    QCoro::Task<TagReadsAgain> readOwedFilesAgain();
    // The files read in full saved as files read again (LibraryDatabase::writeTrackRows), with
    // the files still owed; gives those still in `library`.
    QCoro::Task<QSet<QString>> saveFilesReadAgain(QList<LocalTrack> library, TagReadsAgain again);
    // True: a rest for the failing services fits the job's bounds, was waited out, and a round
    // over the tracks they left incomplete follows. False: what they owe is put off.
    QCoro::Task<bool> restBeforeRetrying(QStringList failing, QSet<QString> incomplete);
    // What the store holds now, and what the services that could not be reached still owe.
    QCoro::Task<void> readWhatWasSaved();
    // The saved library organised as it will be shown, without look-ups: only what was saved.
    QCoro::Task<Result> organiseForShowing();
    // The lists held for the rounds hold the last references to many of the library's records.
    void releaseWhatIsDone();

    // ---- what the rounds share ----
    // The rows as stored (no edit laid over them), the same rows by path (kept in `m_rows`) and
    // the owed rows, in one read.
    QCoro::Task<std::pair<LibrarySnapshot, QList<LocalTrack>>> readStored();
    // Writes the job's backup ahead, before the first save that may change the library, so that
    // save holds the store only to name it.
    QCoro::Task<void> prepareBackup();
    // A save of the job with its shared fields set; the caller adds what it found.
    LookupSave newSave() const;
    // Saves through the one rule; false: stopped (nothing written). A save held for a restore is
    // made again once the restore has decided (one that goes ahead stops the job).
    QCoro::Task<bool> save(LookupSave work);
    bool overtaken() const;
    void check() const; // throws the job-cancelled error once overtaken
    void report(qint64 current, qint64 total, const QString& message) const;
    bool mayRestFor(const QStringList& failing) const;

    const QPointer<LibraryScannerViewModel> m_model;
    const std::shared_ptr<LibraryJob> m_job;
    const std::shared_ptr<LookupPlan> m_plan;
    std::shared_ptr<LibraryStoreAccess> m_store;
    std::shared_ptr<LookupRows> m_rows;
    QString m_backupFolder;

    // Set: the next round looks up only these (what a failing service left, or the files read
    // again); unset: everything owed.
    std::optional<QSet<QString>> m_retrying;
    // The tracks as the enrichment named them, over all rounds (for the recent discoveries).
    QList<LocalTrack> m_named;
    bool m_owedFilesRead = false;
    // Rests taken for failing services, and their time in all (bounded by the model's options).
    int m_rests = 0;
    std::chrono::milliseconds m_rested{0};
    // Services past their rests: what they owe is put off to the next launch or scan.
    QStringList m_putOff;
    // What the store holds once the rounds are done.
    std::optional<LibrarySnapshot> m_saved;
};

} // namespace vireo
