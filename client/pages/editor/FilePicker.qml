// The file picker of the import, in the downloads folder; a separate file so the editor
// still loads where the dialogs module is missing.
import QtQuick
import QtQuick.Dialogs
import Zup.Theme
import QtCore

FileDialog {
    id: picker
    signal picked(url file)
    title: Texts.get("import")
    currentFolder: StandardPaths.writableLocation(StandardPaths.DownloadLocation)
    fileMode: FileDialog.OpenFile
    onAccepted: picked(selectedFile)
}
