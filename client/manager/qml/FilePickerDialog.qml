// The single-file picker the application opens for the screens: one file of any type,
// starting in the folder the application gives (the downloads folder). The answer goes back
// to the application with the request's id; an empty address means cancelled.
import QtQuick
import QtQuick.Dialogs
import Zup.Theme

FileDialog {
    id: picker
    property QtObject target: null
    property int requestId: 0
    title: Texts.get("open")
    fileMode: FileDialog.OpenFile
    onAccepted: if (target) target.fileChosen(requestId, selectedFile)
    onRejected: if (target) target.fileChosen(requestId, "")
}
