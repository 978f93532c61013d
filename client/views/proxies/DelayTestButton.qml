// The page's floating delay-test button: a press hides it (shrinks and fades over 400 ms)
// while the action runs and brings it back when the action calls `done`. A press while it
// animates or while the action runs is ignored.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets

Item {
    id: fab
    // function(done): starts the test and calls done() when it has ended.
    property var action: null
    property real value: 1
    readonly property bool busy: anim.running || _waiting
    property bool _waiting: false
    width: 56
    height: 56

    function press() {
        if (busy) return
        _waiting = true
        anim.from = 1; anim.to = 0
        anim.restart()
        var self = fab
        var finished = false
        var done = function() {
            if (finished) return
            finished = true
            if (!self) return
            self._waiting = false
            anim.from = self.value; anim.to = 1
            anim.restart()
        }
        if (action) action(done)
        else done()
    }

    NumberAnimation {
        id: anim
        target: fab
        property: "value"
        duration: 400
        easing.type: Easing.BezierSpline
        // ease-in-out-back
        easing.bezierCurve: [0.68, -0.55, 0.265, 1.55, 1, 1]
    }

    AbstractButton {
        id: button
        objectName: "delayTestFab"
        anchors.fill: parent
        opacity: Math.max(0, Math.min(1, fab.value))
        scale: Math.max(0, fab.value)
        enabled: !fab.busy
        focusPolicy: Qt.StrongFocus
        Accessible.role: Accessible.Button
        Accessible.name: Texts.get("delay")
        onClicked: fab.press()
        Keys.onReturnPressed: fab.press()
        background: Rectangle {
            radius: 16
            color: button.Theme.colors.primaryContainer
            border.width: button.visualFocus ? 2 : 0
            border.color: button.Theme.colors.secondary
            Rectangle {
                anchors.fill: parent
                radius: parent.radius
                color: button.Theme.colors.onPrimaryContainer
                opacity: button.pressed ? 0.12 : button.hovered ? 0.08 : 0
            }
        }
        contentItem: Icon { name: "network_ping"; color: button.Theme.colors.onPrimaryContainer }
    }
}
