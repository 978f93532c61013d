// A small circular progress mark: an arc of the value, or a turning quarter while
// indeterminate. Drawn by a Canvas only when its value changes, so a list of them costs
// nothing while nothing moves.
import QtQuick

Item {
    id: ring
    property real size: 24
    property real stroke: 2
    property real value: 0
    property bool indeterminate: true
    property color color: "white"
    width: size
    height: size

    Canvas {
        id: canvas
        anchors.fill: parent
        rotation: 0
        onPaint: {
            var ctx = getContext("2d")
            ctx.reset()
            ctx.lineWidth = ring.stroke
            ctx.strokeStyle = ring.color
            ctx.lineCap = "round"
            var r = (Math.min(width, height) - ring.stroke) / 2
            var span = ring.indeterminate ? Math.PI / 2 : Math.max(0.02, Math.min(1, ring.value)) * 2 * Math.PI
            ctx.beginPath()
            ctx.arc(width / 2, height / 2, r, -Math.PI / 2, -Math.PI / 2 + span)
            ctx.stroke()
        }
        RotationAnimation on rotation {
            running: ring.indeterminate && ring.visible
            from: 0
            to: 360
            duration: 1000
            loops: Animation.Infinite
        }
    }
    onValueChanged: canvas.requestPaint()
    onIndeterminateChanged: canvas.requestPaint()
    onColorChanged: canvas.requestPaint()
}
