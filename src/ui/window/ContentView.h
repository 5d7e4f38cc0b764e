#pragma once
#include "browse/BrowseTypes.h"
#include "browse/CollectionTypes.h"
#include "server/api/ApiRecords.h"
#include "ui/window/PanelTypes.h"
#include "ui/window/WindowPlayer.h"
#include "ui/window/WindowText.h"

#include <QHash>
#include <QObject>
#include <QVariant>
#include <optional>

namespace vireo {

class ArtistPageModel;
class BrowsingModel;
class LibraryApiHandler;
class LibraryScannerViewModel;
class LocalHTTPServerService;
class NotificationCenter;
class SidebarModel;
class UserCollectionsStore;
class UserDefaults;

// The main window's state and actions: selection, search, side panel and drafts, the settings it
// shows, the derived pages (router, dashboard, Discover, search results) and the play actions.
// QML only draws what it publishes and calls its invokables. Main thread only.
//
// The browsing model holds the groupings, search texts, selection and shelves; the window wires
// it to the library model, the server, the listening history and the player.
class ContentView : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* library READ libraryObject CONSTANT)
    Q_PROPERTY(QObject* browsing READ browsingObject CONSTANT)
    Q_PROPERTY(QObject* server READ serverObject CONSTANT)
    Q_PROPERTY(QObject* collections READ collectionsObject CONSTANT)
    Q_PROPERTY(QObject* sidebarModel READ sidebarModelObject CONSTANT)
    Q_PROPERTY(QObject* artistPageModel READ artistPageModelObject CONSTANT)

    // ---- content area ----
    Q_PROPERTY(QString contentState READ contentState NOTIFY contentStateChanged)
    Q_PROPERTY(QString folderRequiredDescription READ folderRequiredDescription NOTIFY contentStateChanged)
    Q_PROPERTY(bool scannerErrorAlertIsPresented READ scannerErrorAlertIsPresented WRITE setScannerErrorAlertIsPresented NOTIFY scannerErrorChanged)
    Q_PROPERTY(QString scannerErrorMessage READ scannerErrorMessage NOTIFY scannerErrorChanged)
    Q_PROPERTY(QString scannerErrorTitle READ scannerErrorTitle NOTIFY scannerErrorChanged)
    Q_PROPERTY(bool hasCurrentTrack READ hasCurrentTrack NOTIFY playerStateChanged)
    Q_PROPERTY(QString currentTrackID READ currentTrackID NOTIFY playerStateChanged)
    Q_PROPERTY(double bottomInset READ bottomInset NOTIFY playerStateChanged)

    // ---- search and selection (the browsing model's, forwarded) ----
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    Q_PROPERTY(QString debouncedSearchText READ debouncedSearchText NOTIFY debouncedSearchTextChanged)
    Q_PROPERTY(QString selectedArtistKey READ selectedArtistKey WRITE setSelectedArtistKey NOTIFY selectedArtistKeyChanged)

    // ---- page router ----
    Q_PROPERTY(QString detailPage READ detailPage NOTIFY detailPageChanged)
    Q_PROPERTY(QString shownArtistKey READ shownArtistKey NOTIFY detailPageChanged)
    Q_PROPERTY(QString shownCollectionID READ shownCollectionID NOTIFY detailPageChanged)
    Q_PROPERTY(QVariantList collectionSearchResults READ collectionSearchResultsList NOTIFY detailPageChanged)
    Q_PROPERTY(bool searchHasAlbums READ searchHasAlbums NOTIFY detailPageChanged)
    Q_PROPERTY(QVariantMap backToTag READ backToTag NOTIFY detailPageChanged)
    Q_PROPERTY(QString pendingAlbumScrollTarget READ pendingAlbumScrollTarget NOTIFY pendingAlbumScrollTargetChanged)

    // ---- side panel host ----
    Q_PROPERTY(QString activePanel READ activePanelName WRITE setActivePanelName NOTIFY activePanelChanged)
    Q_PROPERTY(int activePanelWidth READ activePanelWidth NOTIFY activePanelChanged)
    Q_PROPERTY(QString collectionDraftKind READ collectionDraftKindText NOTIFY collectionDraftChanged)
    Q_PROPERTY(QString collectionRenameID READ collectionRenameIDText NOTIFY collectionDraftChanged)
    Q_PROPERTY(QString newCollectionName READ newCollectionName WRITE setNewCollectionName NOTIFY collectionDraftChanged)
    Q_PROPERTY(QString pendingAlbumIDForNewTag READ pendingAlbumIDForNewTagText NOTIFY collectionDraftChanged)
    Q_PROPERTY(QString pendingTrackPathForNewPlaylist READ pendingTrackPathForNewPlaylistText NOTIFY collectionDraftChanged)
    Q_PROPERTY(QString pendingSettingsScrollTarget READ pendingSettingsScrollTargetText WRITE setPendingSettingsScrollTargetText NOTIFY pendingSettingsScrollTargetChanged)
    Q_PROPERTY(QVariantMap libraryPolishSummary READ libraryPolishSummaryMap NOTIFY libraryPolishSummaryChanged)

    // ---- settings (user defaults; a write anywhere shows up here) ----
    Q_PROPERTY(bool prefersDarkMode READ prefersDarkMode WRITE setPrefersDarkMode NOTIFY prefersDarkModeChanged)
    Q_PROPERTY(bool enableMiniPlayer READ enableMiniPlayer WRITE setEnableMiniPlayer NOTIFY enableMiniPlayerChanged)
    Q_PROPERTY(QString miniPlayerPosition READ miniPlayerPosition WRITE setMiniPlayerPosition NOTIFY miniPlayerPositionChanged)
    Q_PROPERTY(bool cloudStreamingEnabled READ cloudStreamingEnabled WRITE setCloudStreamingEnabled NOTIFY cloudStreamingEnabledChanged)
    Q_PROPERTY(QString cloudBaseURL READ cloudBaseURL WRITE setCloudBaseURL NOTIFY cloudBaseURLChanged)
    Q_PROPERTY(QString libraryName READ libraryName WRITE setLibraryName NOTIFY libraryNameChanged)
    Q_PROPERTY(QString libraryPolishWizardShownFolderPath READ libraryPolishWizardShownFolderPath WRITE setLibraryPolishWizardShownFolderPath NOTIFY libraryPolishWizardShownFolderPathChanged)

    // ---- home dashboard ----
    Q_PROPERTY(bool isLibraryHealthy READ isLibraryHealthy NOTIFY dashboardChanged)
    Q_PROPERTY(QString healthMessage READ healthMessage NOTIFY dashboardChanged)
    Q_PROPERTY(QString libraryDisplayName READ libraryDisplayNameText NOTIFY dashboardChanged)
    Q_PROPERTY(QVariantList dashboardStatusCards READ dashboardStatusCardList NOTIFY dashboardChanged)
    Q_PROPERTY(QVariantList connectionHealthRows READ connectionHealthRowList NOTIFY dashboardChanged)

    // ---- Discover page ----
    Q_PROPERTY(QVariantList discoverShelves READ discoverShelvesList NOTIFY discoverShelvesChanged)
    Q_PROPERTY(QString selectedDiscoverTab READ selectedDiscoverTabName WRITE setSelectedDiscoverTabName NOTIFY selectedDiscoverTabChanged)

public:
    struct Services {
        LibraryScannerViewModel* library = nullptr;
        BrowsingModel* browsing = nullptr;
        LocalHTTPServerService* server = nullptr;
        LibraryApiHandler* history = nullptr; // the server's library routes: listening history
        WindowPlayer* player = nullptr;
        UserDefaults* defaults = nullptr;     // the shared defaults when null
        // Whether the window gives the player its stream addresses when it appears (the
        // application installs its own choice of source and turns this off).
        bool installStreamURLProvider = true;
    };

    explicit ContentView(Services services, QObject* parent = nullptr);
    ~ContentView() override;

    LibraryScannerViewModel* library() const { return m_library; }
    BrowsingModel* browsing() const { return m_browsing; }
    LocalHTTPServerService* server() const { return m_server; }
    UserCollectionsStore* collections() const;
    WindowPlayer* player() const { return m_player; }
    // The player tells of every play that really starts and the listening history records it
    // then: the pages leave the "started" events to it.
    bool playerRecordsStarts() const { return m_playerRecordsStarts; }
    SidebarModel* sidebarModel() const { return m_sidebarModel; }
    ArtistPageModel* artistPageModel() const { return m_artistPageModel; }

    // ---- lifecycle ----
    Q_INVOKABLE void handleMainWindowAppear();
    Q_INVOKABLE void handleMainWindowDisappear();
    // The window has drawn every kind of thing it draws once: the shader compiler's code is not
    // needed until something new is drawn, and its pages go back (releaseShaderCompilerPages).
    Q_INVOKABLE void graphicsWarmedUp();
    void ensureValidSelection();
    // Asks the server for the per-album summaries; true when they changed (shelves rebuilt).
    bool refreshListeningHistorySummaries();
    void refreshDiscoverShelves();
    // Tells the page of new shelves in a turn of its own, once for the changes of one turn and
    // only when what it shows differs: each telling rebuilds the page's tabs and cards.
    void noteDiscoverShelvesChanged();
    void presentLibraryPolishWizardIfNeeded();
    std::optional<QUrl> makeLocalStreamURL(const LocalTrack& track) const;
    const QHash<QString, LocalListeningHistoryAlbumSummary>& listeningHistorySummaryByAlbumID() const
    {
        return m_summaries;
    }

    // ---- content area ----
    QString contentState() const;
    QString folderRequiredDescription() const;
    bool scannerErrorAlertIsPresented() const;
    void setScannerErrorAlertIsPresented(bool presented);
    QString scannerErrorMessage() const;
    QString scannerErrorTitle() const;
    Q_INVOKABLE void dismissScannerError() { setScannerErrorAlertIsPresented(false); }
    Q_INVOKABLE void requestLibraryFolder();
    Q_INVOKABLE void cancelScanAction();
    bool hasCurrentTrack() const;
    // The space pages and the sidebar leave below their last row, so the now-playing dock
    // (72 high, 30 above the window's foot) covers none of it.
    double bottomInset() const { return hasCurrentTrack() ? 114 : 16; }
    QString currentTrackID() const;

    // ---- search and navigation ----
    QString searchText() const;
    void setSearchText(const QString& text);
    QString debouncedSearchText() const;
    QString selectedArtistKey() const;
    void setSelectedArtistKey(const QString& key);
    Q_INVOKABLE void selectSidebarKey(const QString& key);
    Q_INVOKABLE void selectArtistRow(const QString& groupKey);
    Q_INVOKABLE void clearSearchField();
    Q_INVOKABLE void clearSearchOnEscape();
    Q_INVOKABLE void togglePreferencesPanel();
    Q_INVOKABLE void openCollectionSearchResult(const QString& resultID);
    Q_INVOKABLE void backToTagAction();
    Q_INVOKABLE void revealNowPlayingArtist();
    Q_INVOKABLE void selectNowPlayingArtist();
    // The artist page scrolled to the pending album.
    Q_INVOKABLE void clearPendingAlbumScrollTarget();

    DetailPage detailPageKind() const;
    QString detailPage() const { return detailPageName(detailPageKind()); }
    QString shownArtistKey() const;
    QString shownCollectionID() const;
    QList<CollectionSearchResult> collectionSearchResults() const;
    QVariantList collectionSearchResultsList() const;
    bool searchHasAlbums() const;
    QVariantMap backToTag() const;
    QString pendingAlbumScrollTarget() const;

    // ---- side panel host ----
    std::optional<SidePanel> activePanel() const { return m_activePanel; }
    QString activePanelName() const { return m_activePanel ? sidePanelName(*m_activePanel) : QString(); }
    void setActivePanelName(const QString& name) { setActivePanel(sidePanelFromName(name)); }
    int activePanelWidth() const { return m_activePanel ? sidePanelWidth(*m_activePanel) : 370; }
    void setActivePanel(std::optional<SidePanel> panel);
    Q_INVOKABLE void closeSidePanel();
    Q_INVOKABLE void closeSidePanelAction() { closeSidePanel(); }
    Q_INVOKABLE void beginNewCollectionDraft(const QString& kind);
    Q_INVOKABLE void beginCollectionDraft(const QString& kind, const QString& renameID, const QString& name);
    Q_INVOKABLE void openArtistEditor(const QString& groupKey);
    Q_INVOKABLE void refreshArtistMetadataAction(const QString& groupKey);
    Q_INVOKABLE void newPlaylistFromTrack(const QString& trackPath);
    // The playlist part of a song's menu: [{id, title, enabled}] after "New Playlist from Song...".
    Q_INVOKABLE QVariantList trackPlaylistMenu(const QString& trackPath) const;
    Q_INVOKABLE void appendTrackToPlaylist(const QString& trackPath, const QString& playlistID);
    Q_INVOKABLE void startNewTagForAlbum(const QString& albumID);
    Q_INVOKABLE void addAlbumToTag(const QString& albumID, const QString& tagID);
    Q_INVOKABLE QVariantList albumTagMenu() const;
    // The editors' openers (the panels) answer these: album and artwork by the shown page's
    // group and album key, the track editor by the song's path.
    Q_INVOKABLE void openAlbumEditorRequested(const QString& albumKey);
    Q_INVOKABLE void openArtworkFixRequested(const QString& albumKey);
    Q_INVOKABLE void openTrackEditorRequested(const QString& trackPath);
    // Whether a "qrc:/..." file is built in (the panels module is optional).
    Q_INVOKABLE bool hasResource(const QString& url) const;

    const std::optional<TrackEditDraft>& trackEditDraft() const { return m_trackEditDraft; }
    const std::optional<AlbumEditDraft>& albumEditDraft() const { return m_albumEditDraft; }
    const std::optional<ArtistEditDraft>& artistEditDraft() const { return m_artistEditDraft; }
    const std::optional<ArtworkFixDraft>& artworkFixDraft() const { return m_artworkFixDraft; }
    // Openers store the draft first, then the panel.
    void setTrackEditDraft(std::optional<TrackEditDraft> draft);
    void setAlbumEditDraft(std::optional<AlbumEditDraft> draft);
    void setArtistEditDraft(std::optional<ArtistEditDraft> draft);
    void setArtworkFixDraft(std::optional<ArtworkFixDraft> draft);

    std::optional<CollectionDraftKind> collectionDraftKind() const { return m_collectionDraftKind; }
    QString collectionDraftKindText() const
    {
        return m_collectionDraftKind ? collectionDraftKindName(*m_collectionDraftKind) : QString();
    }
    std::optional<QString> collectionRenameID() const { return m_collectionRenameID; }
    QString collectionRenameIDText() const { return m_collectionRenameID.value_or(QString()); }
    QString newCollectionName() const { return m_newCollectionName; }
    void setNewCollectionName(const QString& name);
    std::optional<QString> pendingAlbumIDForNewTag() const { return m_pendingAlbumIDForNewTag; }
    QString pendingAlbumIDForNewTagText() const { return m_pendingAlbumIDForNewTag.value_or(QString()); }
    std::optional<QString> pendingTrackPathForNewPlaylist() const { return m_pendingTrackPathForNewPlaylist; }
    QString pendingTrackPathForNewPlaylistText() const { return m_pendingTrackPathForNewPlaylist.value_or(QString()); }
    std::optional<QString> pendingSettingsScrollTarget() const { return m_pendingSettingsScrollTarget; }
    QString pendingSettingsScrollTargetText() const { return m_pendingSettingsScrollTarget.value_or(QString()); }
    void setPendingSettingsScrollTargetText(const QString& target);

    const std::optional<LibraryPolishSummary>& libraryPolishSummary() const { return m_polishSummary; }
    // The counts of a polish offer are being made (the offer follows them).
    bool isPreparingLibraryPolishSummary() const { return m_polishSummariesPending > 0; }
    QVariantMap libraryPolishSummaryMap() const;
    Q_INVOKABLE void polishWizardPolish();
    Q_INVOKABLE void polishWizardDismiss();
    // The sheet went away without either button (Escape): remembered like "Not Now".
    Q_INVOKABLE void polishWizardClosed();

    // ---- settings ----
    bool prefersDarkMode() const { return m_prefersDarkMode; }
    void setPrefersDarkMode(bool value);
    bool enableMiniPlayer() const { return m_enableMiniPlayer; }
    void setEnableMiniPlayer(bool value);
    QString miniPlayerPosition() const { return m_miniPlayerPosition; }
    void setMiniPlayerPosition(const QString& value);
    bool cloudStreamingEnabled() const { return m_cloudStreamingEnabled; }
    void setCloudStreamingEnabled(bool value);
    QString cloudBaseURL() const { return m_cloudBaseURL; }
    void setCloudBaseURL(const QString& value);
    QString libraryName() const { return m_libraryName; }
    void setLibraryName(const QString& value);
    QString libraryPolishWizardShownFolderPath() const { return m_polishShownFolderPath; }
    void setLibraryPolishWizardShownFolderPath(const QString& value);

    // ---- home dashboard ----
    DashboardInputs dashboardInputs() const;
    bool isLibraryHealthy() const { return libraryHealthSummary(dashboardInputs()).isHealthy; }
    QString healthMessage() const { return libraryHealthSummary(dashboardInputs()).message; }
    QString libraryDisplayNameText() const { return libraryDisplayName(m_libraryName); }
    QVariantList dashboardStatusCardList() const;
    QVariantList connectionHealthRowList() const;

    // ---- Discover page ----
    QVariantList discoverShelvesList() const;
    QString selectedDiscoverTabName() const;
    void setSelectedDiscoverTabName(const QString& name);
    Q_INVOKABLE double discoverShelfWidthFor(double detailWidth) const;
    std::optional<DiscoverAlbum> discoverAlbum(const QString& albumID) const;
    Q_INVOKABLE void openDiscoverAlbum(const QString& albumID);
    Q_INVOKABLE void playDiscoverAlbum(const QString& albumID);
    Q_INVOKABLE void shuffleDiscoverAlbum(const QString& albumID);
    void recordDesktopAlbumPlay(const QString& albumID, const std::optional<LocalTrack>& first);
    void recordStartedAlbumPlay(const QString& albumID, const std::optional<LocalTrack>& first);
    void recordStartedTrack(const LocalTrack& track);

    // ---- artist page ----
    Q_INVOKABLE void playArtistPageAlbum(const QString& albumKey);
    Q_INVOKABLE void shuffleArtistPageAlbum(const QString& albumKey);
    Q_INVOKABLE void playArtistPageTrack(const QString& albumKey, const QString& trackPath);
    void playTrackInList(const LocalTrack& track, const QList<LocalTrack>& list);
    // The group the artist page shows (the "All" group on the search and all-artists pages).
    std::optional<ArtistGroup> shownArtistGroup() const;

    // The two preference requests; the application relays the playback commands and the
    // rescan itself.
    void observePreferenceNotifications(NotificationCenter& centre);

public slots:
    // ---- app-wide notifications ----
    void handleOpenPreferences();
    void handleOpenPreferencesShowQRCode();
    void handlePlaybackPrevious();
    void handlePlaybackTogglePlayPause();
    void handlePlaybackNext();
    void handlePlaybackSeekRatio(const QVariantMap& userInfo);
    void handleRescanLibraryRequested();
    // The player announces a change of its current track or collapse state.
    void notifyPlayerStateChanged();

signals:
    void contentStateChanged();
    void scannerErrorChanged();
    void playerStateChanged();
    void searchTextChanged();
    void debouncedSearchTextChanged();
    void selectedArtistKeyChanged();
    void detailPageChanged();
    void pendingAlbumScrollTargetChanged();
    void activePanelChanged();
    void draftsChanged();
    void collectionDraftChanged();
    void pendingSettingsScrollTargetChanged();
    void libraryPolishSummaryChanged();
    void prefersDarkModeChanged();
    void enableMiniPlayerChanged();
    void miniPlayerPositionChanged();
    void cloudStreamingEnabledChanged();
    void cloudBaseURLChanged();
    void libraryNameChanged();
    void libraryPolishWizardShownFolderPathChanged();
    void dashboardChanged();
    void discoverShelvesChanged();
    void selectedDiscoverTabChanged();
    void albumEditorRequested(const QString& groupKey, const QString& groupArtist, const QString& albumKey);
    void artworkFixRequested(const QString& groupKey, const QString& groupArtist, const QString& albumKey);
    void trackEditorRequested(const QString& trackPath);
    // After each play action has recorded its play and handed the queue to the player.
    void albumPlayStarted(const QString& albumID);

private:
    QObject* libraryObject() const;
    QObject* browsingObject() const;
    QObject* serverObject() const;
    QObject* collectionsObject() const;
    QObject* sidebarModelObject() const;
    QObject* artistPageModelObject() const;

    void wireLibrary();
    void wireBrowsing();
    void wireServer();
    void readSettings(bool react);
    void handleDefaultsChanged(const QString& key);
    void handleTracksPublished();
    void carryEditedAlbumIDs(const QList<LocalTrack>& before);
    void clearSearchAndRegroup();
    void updateArtistPage();
    std::optional<AlbumGroup> shownAlbum(const QString& albumKey) const;

    LibraryScannerViewModel* m_library;
    BrowsingModel* m_browsing;
    LocalHTTPServerService* m_server;
    LibraryApiHandler* m_history;
    WindowPlayer* m_player;
    UserDefaults* m_defaults;
    bool m_installStreamURLProvider;
    bool m_playerRecordsStarts = false;
    SidebarModel* m_sidebarModel;
    ArtistPageModel* m_artistPageModel;

    std::optional<SidePanel> m_activePanel;
    std::optional<TrackEditDraft> m_trackEditDraft;
    std::optional<AlbumEditDraft> m_albumEditDraft;
    std::optional<ArtistEditDraft> m_artistEditDraft;
    std::optional<ArtworkFixDraft> m_artworkFixDraft;
    std::optional<LibraryPolishSummary> m_polishSummary;
    int m_polishSummariesPending = 0;
    std::optional<QString> m_pendingSettingsScrollTarget;
    std::optional<CollectionDraftKind> m_collectionDraftKind;
    std::optional<QString> m_collectionRenameID;
    QString m_newCollectionName;
    std::optional<QString> m_pendingAlbumIDForNewTag;
    std::optional<QString> m_pendingTrackPathForNewPlaylist;
    QHash<QString, LocalListeningHistoryAlbumSummary> m_summaries;
    QVariantList m_toldDiscoverShelves;
    bool m_discoverShelvesToTell = false;

    bool m_prefersDarkMode = true;
    bool m_enableMiniPlayer = false;
    QString m_miniPlayerPosition = QStringLiteral("top_right");
    bool m_cloudStreamingEnabled = true;
    QString m_cloudBaseURL;
    QString m_libraryName = QStringLiteral("My Library");
    QString m_polishShownFolderPath;

    QString m_lastDetailSignature;
    QString m_shownPageGroupKey;
    QStringList m_groupKeys;
};

} // namespace vireo
