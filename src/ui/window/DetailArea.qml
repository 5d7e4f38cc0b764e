import QtQuick
import QtQuick.Layouts
import Vireo.Theme

// The page of the detail area, as the router decides it.
Rectangle {
    id: root
    required property var view
    color: Theme.windowBackground

    Loader {
        anchors.fill: parent
        sourceComponent: {
            switch (root.view.detailPage) {
            case "search": return search
            case "home": return home
            case "discover": return discover
            case "allArtists":
            case "artist": return artist
            case "tags": return tags
            case "playlists": return playlists
            case "tag": return tag
            case "playlist": return playlist
            default: return noArtist
            }
        }
    }
    Component { id: search; SearchResultsPage { view: root.view } }
    Component { id: home; HomeDashboard { view: root.view } }
    Component { id: discover; DiscoverPage { view: root.view } }
    Component { id: artist; ArtistPage { view: root.view } }
    Component { id: tags; CollectionPageHost { view: root.view; pageFile: "TagsOverviewPage.qml" } }
    Component { id: playlists; CollectionPageHost { view: root.view; pageFile: "PlaylistsOverviewPage.qml" } }
    Component { id: tag; CollectionPageHost { view: root.view; pageFile: "TagPage.qml"; collectionID: root.view.shownCollectionID } }
    Component { id: playlist; CollectionPageHost { view: root.view; pageFile: "PlaylistPage.qml"; collectionID: root.view.shownCollectionID } }
    Component {
        id: noArtist
        ContentUnavailable {
            symbol: "music.mic"
            title: "No Artist Selected"
            description: "Choose an artist to browse albums and songs."
        }
    }
}
