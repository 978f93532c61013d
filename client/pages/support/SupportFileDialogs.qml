// The chat's two system dialogs: several files to attach, and the target of a saved copy.
// Each call hands its answer to the callback once; a cancelled dialog calls nothing.
import QtQuick
import QtQuick.Dialogs
import QtCore

Item {
    id: dialogs
    property var _onFiles: null
    property var _onTarget: null

    function openFiles(callback) {
        _onFiles = callback
        openDialog.open()
    }
    function saveFile(name, callback) {
        _onTarget = callback
        saveDialog.selectedFile = saveDialog.currentFolder + "/" + name
        saveDialog.open()
    }

    FileDialog {
        id: openDialog
        fileMode: FileDialog.OpenFiles
        onAccepted: { var f = dialogs._onFiles; dialogs._onFiles = null; if (f) f(selectedFiles) }
        onRejected: dialogs._onFiles = null
    }
    FileDialog {
        id: saveDialog
        fileMode: FileDialog.SaveFile
        currentFolder: StandardPaths.writableLocation(StandardPaths.DownloadLocation)
        onAccepted: { var f = dialogs._onTarget; dialogs._onTarget = null; if (f) f(selectedFile) }
        onRejected: dialogs._onTarget = null
    }
}
