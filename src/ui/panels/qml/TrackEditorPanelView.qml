import QtQuick
import QtQuick.Layouts

// "Edit Details": artist, album, title and track number of one song.
EditorPanel {
    id: panel
    required property var editor
    objectName: "trackEditorPanel"
    title: "Edit Details"
    hasDraft: editor.hasDraft
    emptyText: "Pick a song to edit."
    onCloseRequested: editor.cancel()
    onConfirmed: editor.save()

    PanelTextFieldRow { title: "Band / Artist"; text: panel.editor.artist; onEdited: (t) => panel.editor.artist = t; onSubmitted: panel.confirmed() }
    PanelTextFieldRow { title: "Album"; text: panel.editor.album; onEdited: (t) => panel.editor.album = t; onSubmitted: panel.confirmed() }
    PanelTextFieldRow { title: "Track Title"; text: panel.editor.title; onEdited: (t) => panel.editor.title = t; onSubmitted: panel.confirmed() }
    PanelTextFieldRow { title: "Track Number"; text: panel.editor.trackNumber; onEdited: (t) => panel.editor.trackNumber = t; onSubmitted: panel.confirmed() }
}
