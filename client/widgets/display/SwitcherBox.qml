// The switcher behind the fade boxes: a new `key` (or a new `sourceComponent`) makes a
// new instance that animates in while the old one animates out, both stacked; the same key
// leaves the instance in place, where its bindings update it. Each instance has its own
// animation value `a` (0 to 1 entering, back to 0 leaving) driven through the box's
// entering and leaving Bézier curves over 300 ms; `kind` says how `a` shows.
import QtQuick

Item {
    id: box
    property var key: undefined
    property Component sourceComponent: null
    // "fadeThrough", "fadeScale" or "fadeRotationScale"
    property string kind: "fadeThrough"
    // Cubic Bézier control points [x1, y1, x2, y2]; empty for linear.
    property var enterCurve: []
    property var exitCurve: []
    property int alignment: Qt.AlignLeft | Qt.AlignVCenter
    property int duration: 300
    readonly property Item current: _current
    readonly property int childCount: layer.children.length

    implicitWidth: _current ? _current.implicitWidth : 0
    implicitHeight: _current ? _current.implicitHeight : 0

    property Item _current: null
    property var _lastKey: undefined
    property Component _lastComponent: null

    // Going out along a curve traversed backwards is the curve turned about its centre.
    function _reversed(c) { return c.length === 4 ? [1 - c[2], 1 - c[3], 1 - c[0], 1 - c[1], 1, 1] : [] }
    function _spline(c) { return c.length === 4 ? [c[0], c[1], c[2], c[3], 1, 1] : [] }

    function _switch() {
        if (!sourceComponent) return
        if (_current && key === _lastKey && sourceComponent === _lastComponent) return
        _lastKey = key
        _lastComponent = sourceComponent
        var old = _current
        var holder = holderComponent.createObject(layer, {first: old === null})
        holder.content = sourceComponent.createObject(holder.slot)
        _current = holder
        if (old) old.leave()
    }
    onKeyChanged: if (_ready) _switch()
    onSourceComponentChanged: if (_ready) _switch()
    property bool _ready: false
    Component.onCompleted: { _ready = true; _switch() }

    Item {
        id: layer
        anchors.fill: parent
    }

    Component {
        id: holderComponent
        Item {
            id: holder
            property bool first: false
            property Item content: null
            property alias slot: slot
            property real a: first ? 1 : 0
            property bool leaving: false
            width: content ? content.implicitWidth : 0
            height: content ? content.implicitHeight : 0
            x: (box.alignment & Qt.AlignRight) ? box.width - width
               : (box.alignment & Qt.AlignHCenter) ? (box.width - width) / 2 : 0
            y: (box.alignment & Qt.AlignTop) ? 0
               : (box.alignment & Qt.AlignBottom) ? box.height - height : (box.height - height) / 2

            // The fade-through pattern: out during the first 30 %, in over the rest while
            // growing from 92 %.
            readonly property real _inPart: Math.max(0, Math.min(1, (a - 0.3) / 0.7))
            opacity: Math.max(0, Math.min(1, box.kind === "fadeScale" ? a
                     : box.kind === "fadeRotationScale" ? 0.6 + 0.4 * a
                     : leaving ? Math.max(0, (a - 0.7) / 0.3) : _inPart))
            scale: box.kind === "fadeScale" ? 0.4 + 0.6 * a
                   : box.kind === "fadeRotationScale" ? a
                   : leaving ? 1 : 0.92 + 0.08 * _inPart
            rotation: box.kind === "fadeRotationScale" ? 360 * (0.8 + 0.2 * a) : 0
            transformOrigin: Item.Center

            Item { id: slot; anchors.fill: parent }
            onContentChanged: if (content) { content.width = Qt.binding(function() { return holder.width }) }

            function leave() {
                leaving = true
                enter.stop()
                exit.from = a
                exit.start()
            }
            NumberAnimation {
                id: enter
                target: holder; property: "a"; from: 0; to: 1; duration: box.duration
                easing.type: box.enterCurve.length === 4 ? Easing.BezierSpline : Easing.Linear
                easing.bezierCurve: box._spline(box.enterCurve)
            }
            NumberAnimation {
                id: exit
                target: holder; property: "a"; to: 0; duration: box.duration
                easing.type: box.exitCurve.length === 4 ? Easing.BezierSpline : Easing.Linear
                easing.bezierCurve: box._reversed(box.exitCurve)
                onFinished: holder.destroy()
            }
            Component.onCompleted: if (!first) enter.start()
        }
    }
}
