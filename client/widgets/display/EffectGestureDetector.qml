// Shrinks its content to 95 % while a long press is held (200 ms, ease-out) and calls
// `onLongPress` as the press is recognised.
import QtQuick

Item {
    id: d
    default property alias content: holder.data
    property var onLongPress: null
    property real pressScale: 1
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    Item {
        id: holder
        anchors.fill: parent
        scale: d.pressScale
        Behavior on scale { NumberAnimation { duration: 200; easing.type: Easing.BezierSpline; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] } }
    }
    TapHandler {
        id: tap
        onLongPressed: { d.pressScale = 0.95; if (d.onLongPress) d.onLongPress() }
        onPressedChanged: if (!pressed) d.pressScale = 1
    }
}
