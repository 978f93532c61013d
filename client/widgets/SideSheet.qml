// A modal panel that slides in from the right over a dimmed (0x8A000000, faded by the ease
// curve) and optionally blurred backdrop. Its width comes from its content up to
// `maxWidth`, its height from its content up to the window's; x = W - w x decelerate(t)
// with the standard decelerate curve (0, 0, 0, 1), 300 ms in and 200 ms out. A tap on the
// barrier closes it without a value. The content is made once and keeps its state.
import QtQuick
import Zup.Theme

Item {
    id: side
    anchors.fill: parent
    property real maxWidth: 360
    property bool blur: true
    property bool dismissible: true
    property Item blurSource: null
    // The raw route progress, 0 closed to 1 open.
    property real progress: 0
    property Item content: null
    property var result: undefined
    property bool closing: false
    signal finished(var value)

    readonly property real eased: Curves.transform("standardDecelerate", progress)
    readonly property alias panel: panel

    function open() { closeAnimation.stop(); openAnimation.start() }
    function close(value) {
        if (closing) return
        closing = true
        result = value
        openAnimation.stop()
        closeAnimation.start()
    }

    Backdrop {
        anchors.fill: parent
        source: side.blur ? side.blurSource : null
        opacity: Curves.transform("ease", side.progress)
    }
    Rectangle {
        id: barrier
        objectName: "sheetBarrier"
        anchors.fill: parent
        color: "#8A000000"
        opacity: Curves.transform("ease", side.progress)
        Accessible.role: Accessible.Button
        Accessible.name: Texts.get("dismiss")
        MouseArea {
            anchors.fill: parent
            enabled: side.dismissible
            onClicked: side.close(undefined)
        }
    }
    Rectangle {
        id: panel
        objectName: "sheetPanel"
        width: Math.min(side.maxWidth, side.content && side.content.implicitWidth > 0 ? side.content.implicitWidth : side.maxWidth)
        height: Math.min(side.content && side.content.implicitHeight > 0 ? side.content.implicitHeight : side.height, side.height)
        x: side.width - width * side.eased
        y: 0
        color: Theme.colors.surface
        clip: true
        MouseArea { anchors.fill: parent }  // taps on the panel do not reach the barrier
    }
    onContentChanged: if (content) { content.parent = panel; content.anchors.fill = panel }

    NumberAnimation { id: openAnimation; target: side; property: "progress"; to: 1; duration: 300 }
    NumberAnimation {
        id: closeAnimation
        target: side
        property: "progress"
        to: 0
        duration: 200
        onFinished: side.finished(side.result)
    }
}
