// The dragged row of a reorderable list: its copy grows from 1 to 1.02 (ease-in-out) as
// the drag starts.
import QtQuick

Item {
    id: deco
    property real progress: 0
    scale: 1 + 0.02 * progress
    NumberAnimation on progress {
        from: 0; to: 1; duration: 200
        easing.type: Easing.BezierSpline; easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1]
    }
}
