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
    confirmEnabled: editor.canSave
    onCloseRequested: editor.cancel()
    onConfirmed: editor.save()

    PanelTextFieldRow {
        title: "Band / Artist"
        text: panel.editor.artistName
        note: panel.editor.hasDraft && !panel.editor.canSave ? "Artist name cannot be empty." : ""
        onEdited: (t) => panel.editor.artistName = t
        onSubmitted: if (panel.confirmEnabled) panel.confirmed()
    }
}
