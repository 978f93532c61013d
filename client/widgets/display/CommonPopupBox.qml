// A target (usually an icon button) that opens a pop-up menu anchored to its top-right
// corner in window coordinates plus an offset. The menu's wanted top-right corner is the
// anchor moved 48 right and 8 up; it hangs down-left from there, kept at least 16 from the
// right and bottom edges and never left of or above the window (0 where the bounds
// cross). While open the anchor is measured again after each frame in which the window or
// the target moved. The entrance is 250 ms of ease-out-back: opacity (clamped), scale about
// the top-right corner and a slide from 2 % of its height above.
import QtQuick
import QtQuick.Controls
import Zup.Theme

Item {
    id: box
    default property alias target: holder.data
    // Made anew on every opening, so a menu always starts on its main list. It may use
    // `popupHandle.close()`.
    property Component popup: null
    readonly property bool isOpen: _popup !== null
    property point anchor: Qt.point(0, 0)
    property point _offset: Qt.point(0, 0)
    property var _popup: null
    readonly property var popupItem: _popup

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    Item { id: holder; anchors.fill: parent }

    function open(offset) {
        _offset = offset || Qt.point(0, 0)
        _updateOffset()
        var win = box.Window.window
        if (!win || !popup) return
        _popup = routeComponent.createObject(box.Overlay.overlay, {parent: box.Overlay.overlay})
        _popup.open()
    }
    function close() { if (_popup) _popup.close() }

    // The menu's place for a menu of size (w, h) in an area (areaW, areaH).
    function placement(wantedX, wantedY, w, h, areaW, areaH) {
        function clampTo(v, hi) { return Math.max(0, Math.min(v, hi)) }
        return Qt.point(clampTo(wantedX - w, areaW - 16 - w), clampTo(wantedY, areaH - 16 - h))
    }
    function _updateOffset() {
        if (!box.Window.window) return
        var p = box.mapToItem(null, box.width, 0)
        anchor = Qt.point(p.x + _offset.x, p.y + _offset.y)
    }
    function _follow() { if (isOpen) Qt.callLater(_updateOffset) }
    onXChanged: _follow()
    onYChanged: _follow()
    onWidthChanged: _follow()
    Connections {
        target: box.Window.window
        function onWidthChanged() { box._follow() }
        function onHeightChanged() { box._follow() }
    }

    Component {
        id: routeComponent
        Popup {
            id: route
            property real progress: 0
            readonly property real areaWidth: parent ? parent.width : 0
            readonly property real areaHeight: parent ? parent.height : 0
            readonly property point place: box.placement(box.anchor.x + 48, box.anchor.y - 8,
                                                         implicitWidth, implicitHeight, areaWidth, areaHeight)
            readonly property var popupHandle: ({close: function() { route.close() }})
            modal: true
            dim: false
            padding: 0
            margins: -1
            focus: true
            closePolicy: Popup.CloseOnPressOutside
            x: place.x
            y: place.y - 0.02 * implicitHeight * (1 - progress)
            opacity: Math.max(0, Math.min(1, progress))
            scale: progress
            transformOrigin: Popup.TopRight
            background: null
            contentItem: Loader {
                id: loader
                focus: true
                sourceComponent: box.popup
                onLoaded: {
                    if (item.popupHandle !== undefined) item.popupHandle = route.popupHandle
                    item.forceActiveFocus()
                }
            }
            enter: Transition {
                NumberAnimation {
                    property: "progress"; from: 0; to: 1; duration: 250
                    easing.type: Easing.BezierSpline; easing.bezierCurve: [0.175, 0.885, 0.32, 1.275, 1, 1]
                }
            }
            exit: Transition {
                NumberAnimation {
                    property: "progress"; from: 1; to: 0; duration: 250
                    easing.type: Easing.BezierSpline; easing.bezierCurve: [0.68, -0.275, 0.825, 0.115, 1, 1]
                }
            }
            onClosed: {
                if (box._popup === route) box._popup = null
                route.destroy()
            }
        }
    }
}
