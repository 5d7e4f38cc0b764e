/*
 * Gathers the panel and page models of a window behind one object that QML reads through constant
 * properties. The constructor makes the models once and their pointers stay the same for the
 * controller's life, so bindings need to follow only the signals of the models themselves. Pages
 * open an editor by passing keys or a path: the album openers look the album up first, while the
 * track opener hands its path straight to the track editor.
 */
#pragma once
#include "ui/panels/ArtworkOptions.h"
#include "ui/panels/CollectionModels.h"
#include "ui/panels/EditorModels.h"
#include "ui/panels/PolishWizard.h"
#include "ui/panels/PreferencesModel.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace vireo {

class ContentView;
class LibraryApiHandler;

// Every side panel, collection page and the polish wizard of one main window, over the
// window's state (ContentView). `history` records the pages' "started" events (may be null).
class PanelsController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the window's panels")
    Q_PROPERTY(QObject* view READ viewObject CONSTANT)
    Q_PROPERTY(vireo::ArtworkOptionsModel* artworkOptions READ artworkOptions CONSTANT)
    Q_PROPERTY(vireo::TrackEditorModel* trackEditor READ trackEditor CONSTANT)
    Q_PROPERTY(vireo::AlbumEditorModel* albumEditor READ albumEditor CONSTANT)
    Q_PROPERTY(vireo::ArtworkFixerModel* artworkFixer READ artworkFixer CONSTANT)
    Q_PROPERTY(vireo::ArtistEditorModel* artistEditor READ artistEditor CONSTANT)
    Q_PROPERTY(vireo::CollectionCreatorModel* collectionCreator READ collectionCreator CONSTANT)
    Q_PROPERTY(vireo::TagPageModel* tagPage READ tagPage CONSTANT)
    Q_PROPERTY(vireo::PlaylistPageModel* playlistPage READ playlistPage CONSTANT)
    Q_PROPERTY(vireo::CollectionsOverviewModel* tagsOverview READ tagsOverview CONSTANT)
    Q_PROPERTY(vireo::CollectionsOverviewModel* playlistsOverview READ playlistsOverview CONSTANT)
    Q_PROPERTY(vireo::PreferencesModel* preferences READ preferences CONSTANT)
    Q_PROPERTY(vireo::PairingSectionModel* pairing READ pairing CONSTANT)
    Q_PROPERTY(vireo::PolishWizardModel* polishWizard READ polishWizard CONSTANT)
public:
    // The view must not be null, as the constructor reads its library, browsing model and player
    // at once. PanelsLookup searches only the direct children of the content view, so a controller
    // it should find needs the view as its parent.
    PanelsController(ContentView* view, LibraryApiHandler* history = nullptr, QObject* parent = nullptr);

    ContentView* view() const { return m_view; }
    QObject* viewObject() const;
    ArtworkOptionsModel* artworkOptions() const { return m_artworkOptions; }
    TrackEditorModel* trackEditor() const { return m_trackEditor; }
    AlbumEditorModel* albumEditor() const { return m_albumEditor; }
    ArtworkFixerModel* artworkFixer() const { return m_artworkFixer; }
    ArtistEditorModel* artistEditor() const { return m_artistEditor; }
    CollectionCreatorModel* collectionCreator() const { return m_collectionCreator; }
    TagPageModel* tagPage() const { return m_tagPage; }
    PlaylistPageModel* playlistPage() const { return m_playlistPage; }
    CollectionsOverviewModel* tagsOverview() const { return m_tagsOverview; }
    CollectionsOverviewModel* playlistsOverview() const { return m_playlistsOverview; }
    PreferencesModel* preferences() const { return m_preferences; }
    PairingSectionModel* pairing() const { return m_pairing; }
    PolishWizardModel* polishWizard() const { return m_polishWizard; }

    // Replaces the hooks of both the tag page and the playlist page. The constructor has already
    // set hooks built from the window's player, so a later call overrides those.
    void setPlayback(const PagePlayback& playback);

    // Openers the pages call with plain keys (QML holds no C++ group values).
    Q_INVOKABLE bool openAlbumEditor(const QString& artistKey, const QString& albumKey);
    // Like openAlbumEditor, returns false and opens nothing when the key pair matches no album.
    Q_INVOKABLE bool openArtworkFix(const QString& artistKey, const QString& albumKey);
    Q_INVOKABLE bool openTrackEditor(const QString& path) { return m_trackEditor->openPath(path); }

private:
    // Gives copies of the group and the album, so the result outlives the temporary list it was
    // found in; nullopt when no group holds both keys.
    std::optional<std::pair<ArtistGroup, AlbumGroup>> findAlbum(const QString& artistKey, const QString& albumKey) const;

    // Not owned; it must be alive whenever a method here uses it, as there is no null check.
    ContentView* m_view;
    // This and the models below are created with the controller as parent, so Qt deletes them with
    // it.
    ArtworkOptionsModel* m_artworkOptions;
    TrackEditorModel* m_trackEditor;
    AlbumEditorModel* m_albumEditor;
    ArtworkFixerModel* m_artworkFixer;
    ArtistEditorModel* m_artistEditor;
    CollectionCreatorModel* m_collectionCreator;
    TagPageModel* m_tagPage;
    PlaylistPageModel* m_playlistPage;
    CollectionsOverviewModel* m_tagsOverview;
    CollectionsOverviewModel* m_playlistsOverview;
    PreferencesModel* m_preferences;
    PairingSectionModel* m_pairing;
    PolishWizardModel* m_polishWizard;
};

} // namespace vireo
