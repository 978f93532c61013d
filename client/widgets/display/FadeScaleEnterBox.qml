// A one-time entrance: 300 ms on ease-in-out, opacity over the first 30 %, scale from 70 %
// on the decelerate curve. A new child does not replay it.
import QtQuick
import Zup.Theme

Item {
    id: box
    default property alias content: holder.data
    property real progress: 0
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Item {
        id: holder
        anchors.fill: parent
        opacity: Math.min(1, box.progress / 0.3)
        scale: 0.7 + 0.3 * Curves.transform("decelerate", box.progress)
    }
    NumberAnimation on progress {
        from: 0; to: 1; duration: 300
        easing.type: Easing.BezierSpline; easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1]
    }
}
