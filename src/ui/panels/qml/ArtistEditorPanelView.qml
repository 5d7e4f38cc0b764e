import QtQuick
import QtQuick.Layouts

// "Edit Artist": one name for every song of the artist; a blank name keeps the panel open.
EditorPanel {
    id: panel
    required property var editor
    objectName: "artistEditorPanel"
    title: "Edit Artist"
    hasDraft: editor.hasDraft
    emptyText: "Pick an artist to edit."
    onCloseRequested: editor.cancel()
    onConfirmed: editor.save()

    PanelTextFieldRow { title: "Band / Artist"; text: panel.editor.artistName; onEdited: (t) => panel.editor.artistName = t; onSubmitted: panel.confirmed() }
}
