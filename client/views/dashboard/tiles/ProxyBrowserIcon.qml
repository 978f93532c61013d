// The found browser's mark, 20 x 20: a simple drawing of our own for each kind (a ring in
// three colours around a blue centre for "chrome", a blue-green swirl for any other).
// (Straight-line drawing code: Qt 6.4's qmlcachegen crashes on a loop here.)
import QtQuick

Canvas {
    id: icon
    property string kind: "chrome"
    implicitWidth: 20
    implicitHeight: 20
    width: 20
    height: 20
    antialiasing: true
    onKindChanged: requestPaint()
    Accessible.ignored: true

    function sector(ctx, from, colour) {
        ctx.beginPath()
        ctx.moveTo(width / 2, height / 2)
        ctx.arc(width / 2, height / 2, width / 2 - 0.5, from, from + 2 * Math.PI / 3, false)
        ctx.closePath()
        ctx.fillStyle = colour
        ctx.fill()
    }
    function disc(ctx, radius, colour) {
        ctx.beginPath()
        ctx.arc(width / 2, height / 2, radius, 0, 2 * Math.PI, false)
        ctx.fillStyle = colour
        ctx.fill()
    }
    function paintChrome(ctx) {
        sector(ctx, -2 * Math.PI / 3, "#DB4437")
        sector(ctx, 0, "#F4B400")
        sector(ctx, 2 * Math.PI / 3, "#0F9D58")
        disc(ctx, width * 0.23, "#FFFFFF")
        disc(ctx, width * 0.17, "#4285F4")
    }
    function paintEdge(ctx) {
        var gradient = ctx.createLinearGradient(0, height, width, 0)
        gradient.addColorStop(0, "#0C59A4")
        gradient.addColorStop(0.6, "#1B9DE2")
        gradient.addColorStop(1, "#52D681")
        disc(ctx, width / 2 - 0.5, gradient)
        // The swirl's opening: a light wave across the lower half.
        var r = width / 2 - 0.5
        var c = width / 2
        ctx.beginPath()
        ctx.moveTo(c - r * 0.75, c + r * 0.1)
        ctx.bezierCurveTo(c - r * 0.3, c - r * 0.55, c + r * 0.7, c - r * 0.35, c + r * 0.55, c + r * 0.25)
        ctx.bezierCurveTo(c + r * 0.2, c + r * 0.05, c - r * 0.2, c + r * 0.2, c - r * 0.1, c + r * 0.55)
        ctx.bezierCurveTo(c - r * 0.45, c + r * 0.5, c - r * 0.7, c + r * 0.35, c - r * 0.75, c + r * 0.1)
        ctx.closePath()
        ctx.fillStyle = "#D9FFFFFF"
        ctx.fill()
    }
    onPaint: {
        var ctx = getContext("2d")
        ctx.reset()
        if (kind === "chrome") paintChrome(ctx)
        else paintEdge(ctx)
    }
}
