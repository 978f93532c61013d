// The download's progress: the release's label, a bar (the share received while the total
// is known, running otherwise, also while verifying) and a status line. Its one button
// cancels the download without closing the dialog; the dialog closes itself, after the
// current frame, the first time the download is ready or failed.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets

CommonDialog {
    id: dialog
    // The flow's state holder: label, title, cancelText, progress (-1: running),
    // statusText, finished, cancel().
    property QtObject model: null
    property bool closing: false

    title: model ? model.title : ""

    Column {
        width: dialog.bodyWidth
        Label {
            objectName: "progressLabel"
            width: parent.width
            text: dialog.model ? dialog.model.label : ""
            wrapMode: Text.Wrap
            font: Theme.fonts.bodyMedium
            color: Theme.colors.onSurface
        }
        Item { width: 1; height: 16 }
        Rectangle {
            id: track
            objectName: "progressBar"
            readonly property bool indeterminate: !dialog.model || dialog.model.progress < 0
            readonly property real value: indeterminate ? 0 : dialog.model.progress
            width: parent.width
            height: 8
            radius: 4
            color: Theme.colors.secondaryContainer
            Rectangle {
                objectName: "progressFill"
                visible: !track.indeterminate
                width: track.width * track.value
                height: track.height
                radius: 4
                color: Theme.colors.primary
            }
            // The running segment, cut to the track so that both its ends stay round.
            Rectangle {
                id: runner
                objectName: "progressRunner"
                property real head: -0.35
                readonly property real segmentStart: Math.max(0, head) * track.width
                readonly property real segmentEnd: Math.min(1, head + 0.35) * track.width
                visible: track.indeterminate
                x: segmentStart
                width: Math.max(0, segmentEnd - segmentStart)
                height: track.height
                radius: 4
                color: Theme.colors.primary
                NumberAnimation on head {
                    running: track.indeterminate && dialog.visible
                    from: -0.35
                    to: 1
                    duration: 1400
                    loops: Animation.Infinite
                    easing.type: Easing.InOutCubic
                }
            }
        }
        Item { width: 1; height: 8 }
        Label {
            objectName: "progressStatus"
            width: parent.width
            text: dialog.model ? dialog.model.statusText : ""
            wrapMode: Text.Wrap
            font: Theme.fonts.labelSmall
            color: Theme.colors.onSurfaceVariant
        }
    }

    actions: [
        TextAction {
            objectName: "cancel"
            text: dialog.model ? dialog.model.cancelText : ""
            onClicked: if (dialog.model) dialog.model.cancel()
        }
    ]

    function closeWhenDone() {
        if (closing || !model || !model.finished) return
        closing = true
        Qt.callLater(function() { dialog.close(true) })
    }
    Connections {
        target: dialog.model
        function onStateChanged() { dialog.closeWhenDone() }
    }
    Component.onCompleted: closeWhenDone()
}
