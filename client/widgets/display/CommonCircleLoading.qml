// The spinning star: its point count swings between 3 and 9 every second (ease-in-out)
// while it turns clockwise once every 3 s, in the primary colour.
import QtQuick
import Zup.Display
import Zup.Theme

StarShape {
    id: star
    property bool running: visible
    implicitWidth: 32
    implicitHeight: 32
    color: Theme.colors.primary
    pointRounding: 0.5
    valleyRounding: 0.1
    squash: 0.5
    innerRadiusRatio: 0.8
    points: 3
    SequentialAnimation on points {
        running: star.running
        loops: Animation.Infinite
        NumberAnimation { from: 3; to: 9; duration: 1000; easing.type: Easing.BezierSpline; easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1] }
        NumberAnimation { from: 9; to: 3; duration: 1000; easing.type: Easing.BezierSpline; easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1] }
    }
    RotationAnimator on rotation {
        running: star.running
        loops: Animation.Infinite
        from: 0; to: 360; duration: 3000
    }
}
