#pragma once
#include "library/pipeline/FolderChooser.h"
#include "library/scan/TagReader.h"
#include "library/store/LocalTrack.h"
#include "metadata/MusicBrainzMetadataService.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QNetworkAccessManager;

namespace vireo {

class AlbumArtCacheService;
class FolderWatcher;
class RepeatedLogLine;
class LibraryDatabase;
class LibraryJob;
class LibraryStoreAccess;
class LookupSteps;
class StoreSlot;
class WholeLibraryJob;
struct LookupPlan;

// The library model the main window shows. Lives on the event-loop thread; every published
// field changes there and announces itself through its NOTIFY signal. The folder walk and tag
// reading run on a thread of their own, the store on its serial executor.
//
// A scan, a metadata refresh and the first-run polish each change the saved rows through the one
// row write (LibraryDatabase::writeTrackRows: what their files or look-ups changed, never an edit)
// and then show what was saved; one of them runs at a time, and a restore waits for it. A new scan supersedes the running job (which then ends without
// saving or publishing); a refresh or the polish started while a job runs is refused with a
// message in errorMessage. cancelScan stops whichever job runs.
class LibraryScannerViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<vireo::LocalTrack> tracks READ tracks NOTIFY tracksChanged)
    Q_PROPERTY(QString selectedFolder READ selectedFolderPath NOTIFY selectedFolderChanged)
    Q_PROPERTY(bool isScanning READ isScanning NOTIFY isScanningChanged)
    Q_PROPERTY(bool showsScanAsItReads READ showsScanAsItReads NOTIFY showsScanAsItReadsChanged)
    Q_PROPERTY(bool isLoadingLibrary READ isLoadingLibrary NOTIFY isLoadingLibraryChanged)
    Q_PROPERTY(QDateTime lastScanCompletedAt READ lastScanCompletedAtValue NOTIFY lastScanCompletedAtChanged)
    Q_PROPERTY(qint64 metadataProgressCurrent READ metadataProgressCurrent NOTIFY metadataProgressCurrentChanged)
    Q_PROPERTY(qint64 metadataProgressTotal READ metadataProgressTotal NOTIFY metadataProgressTotalChanged)
    Q_PROPERTY(QString scanProgressMessage READ scanProgressMessage NOTIFY scanProgressMessageChanged)
    Q_PROPERTY(qint64 shownScanID READ shownScanID NOTIFY shownScanIDChanged)
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY errorMessageChanged)
    Q_PROPERTY(bool requiresLibrarySelection READ requiresLibrarySelection NOTIFY requiresLibrarySelectionChanged)
    Q_PROPERTY(QString librarySelectionPrompt READ librarySelectionPrompt NOTIFY librarySelectionPromptChanged)
    Q_PROPERTY(bool isLookingUp READ isLookingUp NOTIFY isLookingUpChanged)
    Q_PROPERTY(bool isFinishingScan READ isFinishingScan NOTIFY isLookingUpChanged)
    Q_PROPERTY(qint64 finishedScanID READ finishedScanID NOTIFY finishedScanIDChanged)

public:
    struct Options {
        // The library database; empty: "Library.sqlite" in the application data folder.
        QString databasePath;
        // Session for web lookups and artwork downloads; null: one owned by the model.
        QNetworkAccessManager* session = nullptr;
        // Replaces the metadata service made from the session and the environment (tests).
        std::optional<MusicBrainzMetadataService> metadataService;
        // Per-album release-year and artwork look-ups in flight at once.
        int albumLookupsInFlight = 4;
        // Track enrichments in flight at once, and the time one may take.
        int enrichmentsInFlight = 6;
        int enrichmentTimeLimitMs = 20000;
        // Rests a look-up job waits out for services that keep failing, and the time they may
        // take in all; past either, what those services owe is put off to the next launch or scan.
        int lookupRestsAtMost = 4;
        std::chrono::milliseconds lookupRestTimeAtMost = std::chrono::minutes(3);
        // Quiet time after the last folder event before the rescan.
        int folderRescanDebounceMs = 1500;
        // False: a launch does not look at the folder for files changed while Vireo was closed
        // (tests whose saved library names files that were never written).
        bool followFolderAtLaunch = true;
        // A first scan saves and shows what it has read after this long, then at this interval.
        int firstScanShowsAfterMs = 200;
        int firstScanShowsEveryMs = 1500;
        // Tests: the tag probe helper the scans keep running (empty: the one found beside the
        // executable) and the processor time it may spend on one file.
        QString probeHelper;
        int probeTimeLimitMs = kProbeTimeLimitMs;
        // Tests: seams of the look-ups' save, run on the store's thread: as it begins, before it
        // checks that it is still wanted (held there, a cancel or a newer job can come in
        // between); as part of its integrity check (throwing there fails the check); as it ends.
        struct LookupSaveHooks {
            std::function<void()> starting;
            std::function<void()> check;
            std::function<void()> finished;
        };
        LookupSaveHooks lookupSaveHooks;
    };

    // Parameters of an album edit; absent optional values leave that value as it is.
    struct AlbumOverrideEdit {
        QString artist;      // the album's artist as shown (names the override image)
        QString album;       // the album's name as shown (names the override image)
        QString artistKey;   // the album's artist key as the browser grouped it
        QString albumKey;    // the album's key as the browser grouped it
        QStringList trackPaths;
        std::optional<QString> albumName;
        std::optional<QString> releaseYear;
        std::optional<QString> artOverrideSourceURL;  // a local image file path
        std::optional<QUrl> artOverrideRemoteURL;     // an image chosen from the artwork choices
        bool clearArtOverride = false;
    };

    static constexpr const char* kDefaultSelectionPrompt = "Choose a folder to scan your local music library.";
    static constexpr const char* kMissingFolderPrompt =
        "Your previously selected library folder is missing. Choose a new folder to continue.";
    static constexpr const char* kIdleProgressMessage = "Collecting metadata for your music";
    static constexpr const char* kJobBusyMessage =
        "The library is being updated. Wait until that finishes, or cancel it, and try again.";

    explicit LibraryScannerViewModel(QObject* parent = nullptr);
    explicit LibraryScannerViewModel(Options options, QObject* parent = nullptr);
    ~LibraryScannerViewModel() override;

    // ---- Published state ----
    const QList<LocalTrack>& tracks() const { return m_tracks; }
    std::optional<QString> selectedFolder() const { return m_selectedFolder; }
    QString selectedFolderPath() const { return m_selectedFolder.value_or(QString()); }
    bool isScanning() const { return m_isScanning; }
    // A first scan shows what it has read so far: the library is shown while the scan runs.
    bool showsScanAsItReads() const { return m_isScanning && m_showsScanAsItReads; }
    bool isLoadingLibrary() const { return m_isLoadingLibrary; }
    std::optional<QDateTime> lastScanCompletedAt() const { return m_lastScanCompletedAt; }
    QDateTime lastScanCompletedAtValue() const { return m_lastScanCompletedAt.value_or(QDateTime()); }
    qint64 metadataProgressCurrent() const { return m_progressCurrent; }
    qint64 metadataProgressTotal() const { return m_progressTotal; }
    QString scanProgressMessage() const { return m_progressMessage; }
    // Raised by one each time a scan's library is shown (its look-ups may still run; finishedScanID
    // tells when the scan has ended as a whole).
    qint64 shownScanID() const { return m_shownScanID; }
    std::optional<QString> errorMessage() const { return m_errorMessage; }
    QString errorMessageText() const { return m_errorMessage.value_or(QString()); }
    // The alert's own title for the message, when it is not a failure of the usual kind.
    std::optional<QString> errorTitle() const { return m_errorTitle; }
    bool requiresLibrarySelection() const { return m_requiresLibrarySelection; }
    QString librarySelectionPrompt() const { return m_librarySelectionPrompt; }
    // The web look-ups that follow a scan or a load run in the background over the library
    // already shown; the progress fields tell their stage while no job runs. cancelScan stops them.
    bool isLookingUp() const { return m_isLookingUp; }
    // The look-ups running are a scan's own: its library is shown, but the scan is not over.
    bool isFinishingScan() const { return m_isLookingUp && (m_lookupsFinishScan || m_scanEndsLater); }
    // Raised by one when a scan has ended as a whole: its look-ups ended or were cut short
    // (by a cancel, an edit, a restore; not by a newer scan, which ends in its own turn).
    qint64 finishedScanID() const { return m_finishedScanID; }
    // The scan that ended last failed to save (its error is in errorMessage, the library shown is
    // the one saved): it is not complete, and nothing is offered for it.
    bool lastScanFailed() const { return m_lastScanFailed; }

    // The web services the last look-ups could not reach (or that kept failing), and the tracks
    // they left owed for a later launch or scan; none when they reached what they needed.
    struct LookupsPutOff {
        QStringList services;
        qsizetype owedTracks = 0;
    };
    const std::optional<LookupsPutOff>& lookupsPutOff() const { return m_lookupsPutOff; }

    // ---- Owned services ----
    const MusicBrainzMetadataService& metadataService() const { return *m_metadataService; }
    const std::shared_ptr<AlbumArtCacheService>& artCache() const { return m_artCache; }
    QNetworkAccessManager* session() const { return m_session; }
    // The watched folder's descriptor; -1 when none, negative after a failed watch.
    int watchedFolderDescriptor() const;

    // ---- Folder choice, scan start and cancel ----
    void setFolderChooser(FolderChooser* chooser) { m_folderChooser = chooser; }
    Q_INVOKABLE void chooseLibraryFolder();
    Q_INVOKABLE void startScan(const QString& folder, bool fullRescan = false, bool forceEnumeration = false);
    // The rescan command: the selected folder with enumeration forced, or the folder chooser.
    Q_INVOKABLE void rescanLibrary();
    Q_INVOKABLE void cancelScan();
    // The window's error alert was confirmed or dismissed.
    Q_INVOKABLE void clearErrorMessage() { setErrorMessage(std::nullopt); }

    // ---- Manual edits and restore (failures end in errorMessage) ----
    QCoro::Task<void> saveTrackOverride(LocalTrack track, std::optional<QString> artist, std::optional<QString> album,
                                        std::optional<QString> title, std::optional<QString> trackNumber);
    QCoro::Task<void> saveAlbumOverride(AlbumOverrideEdit edit);
    QCoro::Task<void> saveArtistNameOverride(QString artistName, QString artistKey, QStringList trackPaths);
    QCoro::Task<void> restoreLatestMetadataBackup();

    // ---- Whole-library jobs besides the scan ----
    Q_INVOKABLE void refreshArtistMetadata(const QStringList& trackPaths);
    Q_INVOKABLE void refreshAlbumMetadata(const QStringList& trackPaths);
    Q_INVOKABLE void startFirstRunPolish();
    // Messages of the panels, shown by the window's alert like the model's own, under a title
    // that says what failed when given.
    void reportError(const QString& message, std::optional<QString> title = std::nullopt)
    {
        setErrorMessage(message, std::move(title));
    }

    // ---- Shared steps ----
    void updateProgress(qint64 current, qint64 total, const QString& message);
    // Publishes the saved library again (organised). Throws the store's error.
    QCoro::Task<void> reloadLibraryFromStore();

signals:
    void tracksChanged();
    void selectedFolderChanged();
    void isScanningChanged();
    void showsScanAsItReadsChanged();
    void isLoadingLibraryChanged();
    void lastScanCompletedAtChanged();
    void metadataProgressCurrentChanged();
    void metadataProgressTotalChanged();
    void scanProgressMessageChanged();
    void shownScanIDChanged();
    void errorMessageChanged();
    void requiresLibrarySelectionChanged();
    void librarySelectionPromptChanged();
    void isLookingUpChanged();
    void finishedScanIDChanged();
    // An edit was saved and the library reloaded; `before` is what was shown before it. Whoever
    // keeps album IDs of their own (play history) carries the ones the edit changed.
    void editReloaded(const QList<vireo::LocalTrack>& before);

private:
    friend class LookupsJob;  // the look-ups that follow a scan or a load
    friend class LookupRound; // one round of them, with its steps
    friend class WholeLibraryJob; // the polish and the refreshes, with their steps
    friend class PolishJob;
    friend class RefreshJob;
    friend class ScanJob;         // a scan's walk and its plan
    enum class RefreshKind { Artist, Album };
    using JobPtr = std::shared_ptr<LibraryJob>;

    // setters that announce changes
    void setTracks(QList<LocalTrack> tracks);
    void setSelectedFolder(std::optional<QString> folder);
    void setIsScanning(bool value);
    void showScanAsItReads();
    void setIsLoadingLibrary(bool value);
    void setLastScanCompletedAt(std::optional<QDateTime> value);
    void setProgressCurrent(qint64 value);
    void setProgressTotal(qint64 value);
    void setProgressMessage(const QString& message);
    void setShownScanID(qint64 value);
    void setErrorMessage(std::optional<QString> message, std::optional<QString> title = std::nullopt);
    void setRequiresLibrarySelection(bool value);
    void setLibrarySelectionPrompt(const QString& prompt);
    void showStage(const QString& message) { updateProgress(0, 0, message); }

    QCoro::Task<std::shared_ptr<LibraryStoreAccess>> store();

    // Jobs
    JobPtr beginJob(int kind);
    bool isCurrent(const JobPtr& job) const;
    bool mayReport(const JobPtr& job) const;
    void ensureCurrent(const JobPtr& job) const;   // throws the job-cancelled error
    void endJob(const JobPtr& job, bool clearScanning);
    // After a job's work threw: a cancellation or superseded job ends quietly, any other error
    // is shown and ends the job.
    void endFailedJob(const JobPtr& job, std::exception_ptr error);
    // A manual edit's store write, then the reload that shows it; a failure ends in errorMessage.
    QCoro::Task<void> writeEditThenReload(std::function<void(LibraryDatabase&)> work);
    // After an edit or a restore that stopped the look-ups: when it wrote nothing, they go on from
    // what they saved (its reload took them up otherwise); the strip held for it is let go.
    QCoro::Task<void> resumeStoppedLookups(bool stopped, bool reloaded);

    // Each job's work lives in a class or file of its own: ScanJob (a scan's walk and plan),
    // LookupsJob (the look-ups that follow a scan or a load), WholeLibraryJob (the refreshes and
    // the polish), LibraryEdits.cpp, LibraryRestore.cpp; the look-up steps they share in
    // LookupSteps, the reloads in LibraryJobSteps.cpp, the scan's cancel in LibraryScanRun.cpp.
    // Runs ScanJob; a scan that failed ends here. seenChanged: saved files the folder watcher saw
    // written, read again whatever their stamps say.
    QCoro::Task<void> runScan(JobPtr job, QString folder, bool fullRescan, bool forceEnumeration,
                              QSet<QString> seenChanged);
    // Scan steps of LibraryScanLookups.cpp: the library from the local steps is saved and shown
    // first, the web look-ups follow in the background and save and publish their result.
    QCoro::Task<void> publishLocalLibrary(JobPtr job, std::shared_ptr<LookupPlan> plan);
    void startScanLookups(std::shared_ptr<LookupPlan> plan);
    // Runs LookupsJob, then publishes what it saved (or, when its save failed, the library as
    // stored and the error).
    QCoro::Task<void> runScanLookups(JobPtr job, std::shared_ptr<LookupPlan> plan);
    void publishScanLookups(const JobPtr& job, QList<LocalTrack> library, bool sameAsShown,
                            std::optional<QDateTime> lastScanCompletedAt);
    QCoro::Task<void> endFailedScanLookups(JobPtr job, std::exception_ptr error);
    void setLookupsPutOff(std::optional<LookupsPutOff> putOff) { m_lookupsPutOff = std::move(putOff); }
    // The scan whose look-ups were running has ended (completed or cut short).
    // walked: the scan walked its folder (the unchanged-folder path logs no completion).
    // Failed: its look-ups' save failed; no completion is offered (see lastScanFailed).
    enum class ScanEnd { Completed, CutShort, Failed };
    void finishScan(ScanEnd end, qsizetype trackCount, bool walked);
    static constexpr int kReleaseAfterScanMs = 1000;
    // Once no job and no look-ups run: the heap pages their records freed go back to the system
    // when a core is free (the look-ups after a launch free as much as a scan).
    void releaseHeapWhenWorkEnds();
    // The store's cached pages go back once the work that needed them is over.
    void releaseStoreCache();
    // The look-ups `job` have ended (done or failed): their state is reset, `publish` shown when
    // given, and the scan they finish ends as a whole. Nothing when they are no longer current.
    void endLookups(const JobPtr& job, std::optional<QList<LocalTrack>> publish = std::nullopt);
    void logWebRequests(const JobPtr& job) const;
    void updateLookingUp();
    QCoro::Task<void> runCancelCleanup(JobPtr job);
    void runMetadataRefresh(const QStringList& trackPaths, RefreshKind kind);
    // Runs a refresh or the polish (WholeLibraryJob.h); a job that failed ends here.
    QCoro::Task<void> runWholeLibraryJob(JobPtr job, std::unique_ptr<WholeLibraryJob> work);
    QCoro::Task<void> loadPersistedLibrary();
    // After the launch has shown the saved library: the folder is looked at (no file opened); a
    // rescan reads what changed while Vireo was closed (new, changed and gone files), or else the
    // look-ups over `saved` start.
    QCoro::Task<void> followChangesSinceLastRun(QList<LocalTrack> saved);
    // The look-ups over the saved library (after the launch load, a reload, or a scan of an
    // unchanged folder): the look-ups a scan still owes taken up (LookupsJob), else the per-album
    // look-ups over the rows, whose finds are saved through the one row write before they are
    // shown. endsScan: the look-ups are the last part of a scan (the unchanged-folder path).
    void startLookupsOverSaved(QList<LocalTrack> saved, bool endsScan = false);
    QCoro::Task<void> runLookupsOverSaved(JobPtr job, QList<LocalTrack> saved);
    // Stops whichever look-ups run in the background (a scan's or those over the saved library).
    // NewerScan: a scan starts that will end in its own turn. TakingUpAgain: an edit or a restore
    // stops them and takes them up again; a scan they finish ends when those end.
    enum class StopFor { Other, NewerScan, TakingUpAgain };
    void stopBackgroundLookups(StopFor why = StopFor::Other);

    QCoro::Task<void> reloadLibraryFor(JobPtr job);
    // The look-up steps the jobs are given.
    LookupSteps& steps() { return *m_steps; }

    // Folder watching
    void startWatchingFolder(const QString& folder);
    void stopWatchingFolder();
    void handleFolderEvent(int events);
    void scheduleDebouncedRescan();

    Options m_options;
    QList<LocalTrack> m_tracks;
    std::optional<QString> m_selectedFolder;
    bool m_isScanning = false;
    bool m_showsScanAsItReads = false; // for the scan running now
    bool m_isLoadingLibrary = true;
    std::optional<QDateTime> m_lastScanCompletedAt;
    qint64 m_progressCurrent = 0;
    qint64 m_progressTotal = 0;
    QString m_progressMessage;
    qint64 m_shownScanID = 0;
    std::optional<QString> m_errorMessage;
    std::optional<QString> m_errorTitle;
    bool m_requiresLibrarySelection = false;
    QString m_librarySelectionPrompt;

    QNetworkAccessManager* m_session = nullptr;
    std::unique_ptr<MusicBrainzMetadataService> m_metadataService;
    std::shared_ptr<AlbumArtCacheService> m_artCache;
    std::unique_ptr<LookupSteps> m_steps;
    StoreSlot* m_storeSlot = nullptr;
    FolderChooser* m_folderChooser = nullptr;
    FolderWatcher* m_watcher = nullptr;
    QTimer m_debouncedRescan;
    // "File watcher detected changes": one line per burst of events, with their number.
    std::unique_ptr<RepeatedLogLine> m_folderChangesLog;
    // Files the watcher saw written that no scan has read and saved since.
    QSet<QString> m_filesSeenChanged;

    JobPtr m_activeJob;
    quint64 m_jobCounter = 0;
    // Counts publications of tracks, so work started before one can tell it was overtaken.
    quint64 m_tracksGeneration = 0;
    // The web look-ups running in the background after a library is shown (after the launch
    // load, a reload, or a scan's local steps); none when done.
    JobPtr m_lookupJob;
    bool m_isLookingUp = false;
    // An edit or a restore stopped the look-ups and its reload takes them up again: the strip
    // stays meanwhile, so the window does not jump under the user.
    bool m_holdLookingUp = false;
    // The launch looks at the folder for files changed while Vireo was closed; its look-ups follow.
    bool m_lookingAtFolder = false;
    bool m_lookupsFinishScan = false; // m_lookupJob is a scan's look-ups
    bool m_lookupsScanWalked = false; // ... of a scan that walked its folder
    // A scan whose look-ups an edit or a restore stopped, ending with the look-ups it takes up
    // again (set: whether it walked its folder).
    std::optional<bool> m_scanEndsLater;
    qint64 m_finishedScanID = 0;
    bool m_lastScanFailed = false;
    bool m_lookupSaveFailed = false; // the look-ups' save failed since the last scan began
    std::optional<LookupsPutOff> m_lookupsPutOff;
};

} // namespace vireo
