#pragma once
// The jobs that look up part of the saved library and then save it whole: the first-run polish
// and the refresh of one artist or one album. Each is an object whose run is a short list of
// named steps; the model starts it and ends it when it fails.
//
// Such a job reads the rows as stored (no edit laid over them) and saves only what it found:
// its result is measured against where it started each track (TrackSaveRule.h, withJobResult),
// and the store takes a found field only where the row still holds what the job read
// (LibraryDatabase::writeTrackRows). So a look-up that finds nothing (a failing service, time run
// out) changes nothing, an owed track's stored start is never written back, and no edit enters a
// row.
#include "library/pipeline/LibraryScannerViewModel.h"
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

class WholeLibraryJob {
public:
    virtual ~WholeLibraryJob() = default;
    WholeLibraryJob(const WholeLibraryJob&) = delete;
    WholeLibraryJob& operator=(const WholeLibraryJob&) = delete;

    // Ends the job when it is done. Throws the job-cancelled error once the job is cancelled or
    // superseded, and any failure of its steps; the model ends a job that threw.
    virtual QCoro::Task<void> run() = 0;

protected:
    WholeLibraryJob(LibraryScannerViewModel& model, std::shared_ptr<LibraryJob> job, QString folder);

    // The rows as stored (no edit laid over them) and the look-ups a scan still owes, in one read.
    QCoro::Task<void> readStored();
    // A job that looks up anyway takes up the look-ups a scan still owes: the owed tracks still
    // in `library` are looked up from their stored starts, and what was found is laid over their
    // saved form (withFoundFields). Those no longer owed (not those a service failed) join
    // `m_settled`.
    QCoro::Task<QList<LocalTrack>> takeUpOwedLookups(QList<LocalTrack> library, QList<LocalTrack> owed);
    // The end every such job shares: what `result` changed of each track against the rows as
    // read, saved by the one row write behind a backup with `reason`, the owed rows settled (less
    // those a service failed), the saved library shown, the job ended. It records no scan.
    QCoro::Task<void> saveAndShow(QList<LocalTrack> read, QList<LocalTrack> startedFrom, QList<LocalTrack> result,
                                  QString reason);
    // Nothing to save: the job ends here.
    void endWithNothingToSave();
    void ensureCurrent() const; // throws the job-cancelled error

    LibraryScannerViewModel& m_model;
    const std::shared_ptr<LibraryJob> m_job;
    const QString m_folder;
    LibrarySnapshot m_stored;
    QList<LocalTrack> m_owedRows; // the look-ups a scan still owes, as stored
    QStringList m_settled;        // owed rows this job settles
    QSet<QString> m_incomplete;   // tracks a service failed or time cut short: they stay owed
};

// Fills the gaps of the whole library (after the look-ups a scan still owes).
class PolishJob : public WholeLibraryJob {
public:
    PolishJob(LibraryScannerViewModel& model, std::shared_ptr<LibraryJob> job, QString folder);
    QCoro::Task<void> run() override;

private:
    // False: no track has a gap and nothing owed was settled; nothing to save.
    bool selectTracksWithGaps();
    QCoro::Task<void> lookUpSelected();
    QCoro::Task<void> organisePolished();

    QList<LocalTrack> m_library; // as read, with the owed look-ups' finds laid over it
    QList<LocalTrack> m_selected;
    QList<LocalTrack> m_polished;  // the library with what the look-ups found merged in
    QList<LocalTrack> m_organised;
};

// Looks one artist's or one album's tracks up again (an album's artwork anew), and takes up the
// look-ups a scan still owes for the others.
class RefreshJob : public WholeLibraryJob {
public:
    RefreshJob(LibraryScannerViewModel& model, std::shared_ptr<LibraryJob> job, QString folder, QSet<QString> paths,
               LibraryScannerViewModel::RefreshKind kind);
    QCoro::Task<void> run() override;

private:
    // False: none of the paths is in the library; nothing to do.
    bool selectRefreshed();
    QCoro::Task<void> lookUpSelected();
    QCoro::Task<void> takeUpOthersOwed();
    QCoro::Task<void> organiseRefreshed();
    QString reason() const;

    const QSet<QString> m_paths;
    const bool m_artistJob;
    QList<LocalTrack> m_selected;
    QHash<QString, LocalTrack> m_refreshed; // by path
    QList<LocalTrack> m_library;            // as read, with the others' owed look-ups laid over it
    QList<LocalTrack> m_organised;
};

} // namespace vireo
