import QtQuick

// The panel the window's side panel host shows for `activePanel`.
Loader {
    id: host
    required property var panels
    readonly property string panel: panels.view.activePanel
    sourceComponent: {
        switch (panel) {
        case "settings": return preferences;
        case "editTrack": return trackEditor;
        case "editAlbum": return albumEditor;
        case "editArtist": return artistEditor;
        case "fixArtwork": return artworkFixer;
        case "createCollection": return collectionCreator;
        }
        return null;
    }
    Component { id: preferences; PreferencesPanelView { prefs: host.panels.preferences; pairing: host.panels.pairing; closePanel: function() { host.panels.view.closeSidePanel() } } }
    Component { id: trackEditor; TrackEditorPanelView { editor: host.panels.trackEditor } }
    Component { id: albumEditor; AlbumEditorPanelView { editor: host.panels.albumEditor; options: host.panels.artworkOptions } }
    Component { id: artistEditor; ArtistEditorPanelView { editor: host.panels.artistEditor } }
    Component { id: artworkFixer; ArtworkFixerPanelView { fixer: host.panels.artworkFixer; options: host.panels.artworkOptions } }
    Component { id: collectionCreator; CollectionCreatorPanelView { creator: host.panels.collectionCreator } }
}
