// Short notices over the page, one at a time in the order they came.
import QtQuick
import QtQuick.Controls
import Zup.Theme

Item {
    id: area
    anchors.fill: parent
    property var queue: []
    property string current: ""
    property int showFor: 2000

    function show(text) {
        if (!text) return
        queue = queue.concat([text])
        if (current === "") next()
    }
    // Hides the notice on screen and those waiting, and shows this one.
    function replace(text) {
        queue = []
        current = ""
        show(text)
    }
    function next() {
        if (queue.length === 0) { current = ""; return }
        current = queue[0]
        queue = queue.slice(1)
        timer.restart()
    }
    Timer { id: timer; interval: area.showFor; onTriggered: area.next() }

    Rectangle {
        objectName: "notice"
        visible: area.current !== ""
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        width: Math.min(parent.width - 32, label.implicitWidth + 32)
        height: label.implicitHeight + 28
        radius: 4
        color: Theme.colors.inverseSurface
        Label {
            id: label
            anchors.centerIn: parent
            width: Math.min(implicitWidth, area.width - 64)
            text: area.current
            wrapMode: Text.Wrap
            font: Theme.fonts.bodyMedium
            color: Theme.colors.inverseOnSurface
        }
    }
}
