// The account pages' snack bar: one text at a time for 3 s, then the next. Texts from the
// panel are shown as plain text, never as markup.
import QtQuick
import QtQuick.Controls
import Zup.Theme

Item {
    id: area
    anchors.fill: parent
    z: 100
    property var queue: []
    property string current: ""
    property int showFor: 3000
    // Every text shown, for tests and for the page's own checks.
    property int shownCount: 0

    function show(text) {
        if (!text) return
        queue = queue.concat([text])
        shownCount++
        if (current === "") next()
    }
    function next() {
        if (queue.length === 0) { current = ""; return }
        current = queue[0]
        queue = queue.slice(1)
        timer.restart()
    }
    Timer { id: timer; interval: area.showFor; onTriggered: area.next() }

    Rectangle {
        objectName: "pageNotice"
        visible: area.current.length > 0
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        width: Math.min(parent.width - 32, label.implicitWidth + 32)
        height: label.implicitHeight + 28
        radius: 4
        color: Theme.colors.inverseSurface
        Label {
            id: label
            objectName: "pageNoticeText"
            anchors.centerIn: parent
            width: Math.min(implicitWidth, area.width - 64)
            text: area.current
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.fonts.bodyMedium
            color: Theme.colors.inverseOnSurface
        }
    }
}
