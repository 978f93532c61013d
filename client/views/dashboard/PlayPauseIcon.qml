// The play triangle (progress 0) morphing into the pause sign (progress 1): two shapes whose
// corners move from the triangle's halves to the two bars.
import QtQuick
import QtQuick.Shapes

Item {
    id: icon
    property real progress: 0
    property color color: "black"
    implicitWidth: 24
    implicitHeight: 24

    function lerp(a, b) { return a + (b - a) * progress }
    // In a 24 box: the triangle (8,5)-(19,12)-(8,19) cut at x = 13.5; the bars 6..10 and 14..18.
    readonly property real s: Math.min(width, height) / 24

    Shape {
        anchors.fill: parent
        ShapePath {
            fillColor: icon.color
            strokeWidth: -1
            startX: icon.lerp(8, 6) * icon.s; startY: icon.lerp(5, 5) * icon.s
            PathLine { x: icon.lerp(13.5, 10) * icon.s; y: icon.lerp(8.5, 5) * icon.s }
            PathLine { x: icon.lerp(13.5, 10) * icon.s; y: icon.lerp(15.5, 19) * icon.s }
            PathLine { x: icon.lerp(8, 6) * icon.s; y: icon.lerp(19, 19) * icon.s }
        }
        ShapePath {
            fillColor: icon.color
            strokeWidth: -1
            startX: icon.lerp(13.5, 14) * icon.s; startY: icon.lerp(8.5, 5) * icon.s
            PathLine { x: icon.lerp(19, 18) * icon.s; y: icon.lerp(12, 5) * icon.s }
            PathLine { x: icon.lerp(19, 18) * icon.s; y: icon.lerp(12, 19) * icon.s }
            PathLine { x: icon.lerp(13.5, 14) * icon.s; y: icon.lerp(15.5, 19) * icon.s }
        }
    }
}
