// The dashboard's edit mode: the tiles of `gridItems` ({name, span}) in the tile grid, each
// wobbling with a delete badge. A press and move drags a tile; 300 ms after it last entered
// another tile the others glide to the places of the new order; on release the tile springs
// into its slot and the list is replaced. `updated()` follows every change of the list, and
// once at creation; owners read `latest`. `tileDelegate` draws a tile from its `gridItem`.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Display
import Zup.SuperGrid

Item {
    id: grid
    property var gridItems: []
    property int crossAxisCount: 8
    property real mainAxisSpacing: 0
    property real crossAxisSpacing: 0
    property Component tileDelegate: null
    // The scroll view around the grid, for scrolling near its edges while dragging.
    property Flickable flickable: null
    readonly property var latest: _latest
    readonly property int crossCount: crossAxisCount
    readonly property int length: _items.length
    readonly property bool animating: _animating
    readonly property int draggedIndex: _dragged
    signal updated()

    implicitHeight: layout.implicitHeight

    property var _items: []
    property var _latest: []
    property var _order: []
    property var _sizes: []
    property var _offsets: []
    property size _gridSize: Qt.size(0, 0)
    property int _dragged: -1
    property size _draggedSize: Qt.size(0, 0)
    property int _target: -1
    property point _targetOffset: Qt.point(0, 0)
    property var _from: []
    property var _to: []
    property real _progress: 1
    property bool _animating: false
    property var _drop: null          // {from, to} of the flying tile
    property var _completer: null     // {promise} of the last drop
    property point _pointer: Qt.point(0, 0)
    property point _anchor: Qt.point(0, 0)
    property int _entered: -1
    property var _transformDone: []
    property real _shake: 0

    function _setItems(list) {
        _items = list
        _latest = list.slice()
        updated()
    }
    function handleAdd(item) { _setItems(_items.concat([item])) }
    function isTransformCompleter() {
        return _completer ? _completer.promise : Promise.resolve(true)
    }
    function cellAt(i) { return repeater.itemAt(i) }

    function _resetDrag() {
        _progress = 0
        _sizes = _items.map(function() { return Qt.size(0, 0) })
        _offsets = []
        _from = []
        _to = []
        _gridSize = Qt.size(0, 0)
        _dragged = -1
        _draggedSize = Qt.size(0, 0)
        _targetOffset = Qt.point(0, 0)
        _target = -1
        _entered = -1
    }
    function _measure() {
        var sizes = [], offsets = []
        for (var i = 0; i < _items.length; ++i) {
            var c = repeater.itemAt(i)
            sizes.push(c ? Qt.size(c.width, c.height) : Qt.size(0, 0))
            offsets.push(c ? Qt.point(c.x, c.y) : Qt.point(0, 0))
        }
        _sizes = sizes
        _offsets = offsets
        _gridSize = Qt.size(layout.width, layout.height)
    }
    function displacement(i) {
        var a = _from[i], b = _to[i]
        if (!b) return Qt.point(0, 0)
        a = a || Qt.point(0, 0)
        return Qt.point(a.x + (b.x - a.x) * _progress, a.y + (b.y - a.y) * _progress)
    }
    // Lays the tentative order out and glides every tile from where it is now to its place.
    function _layoutAndAnimate() {
        var sizes = _sizes.map(function(s) { return {width: s.width, height: s.height} })
        var places = SuperGridLogic.layout(sizes, _order, _gridSize.width, _gridSize.height,
                                           mainAxisSpacing, crossAxisSpacing)
        var from = [], to = []
        for (var p = 0; p < _order.length; ++p) {
            var q = _order[p]
            from[q] = displacement(q)
            to[q] = Qt.point(places[p].x - _offsets[q].x, places[p].y - _offsets[q].y)
        }
        if (_target >= 0 && places[_target]) _targetOffset = Qt.point(places[_target].x, places[_target].y)
        _from = from
        _to = to
        return new Promise(function(resolve) {
            grid._transformDone.push(resolve)
            transformAnim.restart()
        })
    }

    function _dragStart(i, pointer) {
        _resetDrag()
        _measure()
        _order = SuperGridLogic.identityOrder(_items.length)
        _dragged = i
        _draggedSize = _sizes[i]
        _target = i
        _targetOffset = _offsets[i]
        _anchor = Qt.point(pointer.x - _offsets[i].x, pointer.y - _offsets[i].y)
        _pointer = pointer
    }
    function _dragMove(pointer) {
        _pointer = pointer
        var hit = -1
        for (var i = 0; i < _items.length; ++i) {
            if (i === _dragged || !_offsets[i]) continue
            var d = displacement(i)
            var x = _offsets[i].x + d.x, y = _offsets[i].y + d.y
            if (pointer.x >= x && pointer.x < x + _sizes[i].width && pointer.y >= y && pointer.y < y + _sizes[i].height) {
                hit = i
                break
            }
        }
        if (hit !== _entered) {
            _entered = hit
            if (hit >= 0) hover.call(hit, 300)
        }
        scroller.check()
    }
    function _hover(h) {
        var d = _dragged
        if (d < 0 || d > _offsets.length - 1) return
        var t2 = _order.indexOf(h)
        if (t2 === _target || t2 < 0) return
        _order = SuperGridLogic.moveInOrder(_order, d, _target, t2)
        _target = t2
        _layoutAndAnimate()
    }
    function _dropNow() {
        hover.cancel()
        scroller.running = false
        if (_target < 0) return
        var moved = SuperGridLogic.moveItem(_items, _dragged, _target)
        var start = Qt.point(_pointer.x - _anchor.x, _pointer.y - _anchor.y)
        _drop = {from: start, to: _targetOffset}
        var resolveDrop = null
        _completer = {promise: new Promise(function(resolve) { resolveDrop = resolve })}
        _animating = true
        spring.onDone = function() {
            resolveDrop(true)
            grid._animating = false
            grid._drop = null
            grid._from = []
            grid._to = []
            grid._setItems(moved)
            grid._resetDrag()
        }
        spring.start()
    }
    function _delete(i) {
        _measure()
        _order = SuperGridLogic.identityOrder(_items.length)
        _order.splice(_order.indexOf(i), 1)
        _layoutAndAnimate().then(function() {
            var rest = grid._items.slice()
            rest.splice(i, 1)
            grid._from = []
            grid._to = []
            grid._setItems(rest)
            grid._resetDrag()
        })
    }

    Component.onCompleted: {
        _resetDrag()
        _setItems(gridItems.slice())
    }

    HoverDebounce { id: hover; onFired: function(index) { grid._hover(index) } }
    NumberAnimation {
        id: transformAnim
        target: grid
        property: "_progress"
        from: 0
        to: 1
        duration: 300
        // Emphasized accelerate.
        easing.type: Easing.BezierSpline
        easing.bezierCurve: [0.3, 0.0, 0.8, 0.15, 1, 1]
        onStopped: {
            var done = grid._transformDone
            grid._transformDone = []
            for (var i = 0; i < done.length; ++i) done[i]()
        }
    }
    DropSpring {
        id: spring
        property var onDone: null
        onFinished: if (onDone) { var f = onDone; onDone = null; f() }
    }
    FrameAnimation {
        running: spring.running
        onTriggered: spring.advance(frameTime)
    }
    SequentialAnimation {
        running: grid.visible
        loops: Animation.Infinite
        NumberAnimation { target: grid; property: "_shake"; from: -0.012; to: 0.012; duration: 120; easing.type: Easing.InOutQuad }
        NumberAnimation { target: grid; property: "_shake"; from: 0.012; to: -0.012; duration: 120; easing.type: Easing.InOutQuad }
    }
    // Scrolls the surrounding view while the dragged tile is near its top or bottom edge.
    Timer {
        id: scroller
        interval: 16
        repeat: true
        function overlap() {
            var f = grid.flickable
            if (!f || grid._dragged < 0) return 0
            var top = grid.mapToItem(f, 0, grid._pointer.y - grid._anchor.y).y
            var bottom = top + grid._draggedSize.height
            var edge = 40
            if (top < edge) return top - edge
            if (bottom > f.height - edge) return bottom - (f.height - edge)
            return 0
        }
        function check() { running = overlap() !== 0 }
        onTriggered: {
            var f = grid.flickable
            var o = overlap()
            if (!f || o === 0) { running = false; return }
            var step = Math.max(-40, Math.min(40, o * 40 / 60))
            var maxY = Math.max(0, f.contentHeight - f.height)
            var y = Math.max(0, Math.min(maxY, f.contentY + step))
            var moved = y - f.contentY
            if (moved === 0) return
            f.contentY = y
            // The pointer stays where it is on the screen, so it moves within the grid.
            grid._dragMove(Qt.point(grid._pointer.x, grid._pointer.y + moved))
        }
    }

    Grid {
        id: layout
        width: parent.width
        height: implicitHeight
        crossAxisCount: grid.crossAxisCount
        mainAxisSpacing: grid.mainAxisSpacing
        crossAxisSpacing: grid.crossAxisSpacing
        enabled: !grid._animating
        Repeater {
            id: repeater
            model: grid._items
            delegate: Item {
                id: cell
                required property var modelData
                required property int index
                objectName: "superCell_" + modelData.name
                GridItem.crossAxisCellCount: modelData.span
                implicitHeight: tileLoader.item ? tileLoader.item.implicitHeight : 0
                readonly property bool dragged: grid._dragged === index
                readonly property real wobble: 0.7 + 0.3 * Math.random()
                readonly property point shift: grid.displacement(index)
                transform: Translate { x: cell.shift.x; y: cell.shift.y }
                z: dragged ? 0 : 1

                DeletableContainer {
                    id: deletable
                    anchors.fill: parent
                    visible: !(cell.dragged && grid._animating)
                    opacity: cell.dragged ? 0.6 : 1
                    badgeShown: !cell.dragged
                    rotation: cell.dragged || grid._animating ? 0 : grid._shake * cell.wobble * 180 / Math.PI
                    onDeleteRequested: grid._delete(cell.index)
                    Loader {
                        id: tileLoader
                        width: parent.width
                        height: cell.height
                        enabled: false
                        sourceComponent: grid.tileDelegate
                        onLoaded: item.gridItem = cell.modelData
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    z: -1
                    preventStealing: true
                    property point pressAt
                    property bool dragging: false
                    onPressed: function(mouse) { pressAt = Qt.point(mouse.x, mouse.y); dragging = false }
                    onPositionChanged: function(mouse) {
                        var p = mapToItem(layout, mouse.x, mouse.y)
                        if (!dragging) {
                            if (Math.abs(mouse.x - pressAt.x) + Math.abs(mouse.y - pressAt.y) < 6) return
                            dragging = true
                            grid._dragStart(cell.index, mapToItem(layout, pressAt.x, pressAt.y))
                        }
                        grid._dragMove(p)
                    }
                    onReleased: if (dragging) { dragging = false; grid._dropNow() }
                    onCanceled: if (dragging) { dragging = false; grid._dropNow() }
                }
            }
        }
    }

    // The dragged copy under the pointer, raised over the grid.
    Item {
        id: feedback
        objectName: "dragFeedback"
        visible: grid._dragged >= 0 && !grid._animating
        x: grid._pointer.x - grid._anchor.x
        y: grid._pointer.y - grid._anchor.y
        width: grid._draggedSize.width
        height: grid._draggedSize.height
        z: 3
        Rectangle {
            anchors.fill: parent
            anchors.topMargin: 3
            anchors.leftMargin: 1
            anchors.rightMargin: -1
            anchors.bottomMargin: -6
            radius: 16
            color: Theme.withAlpha(Theme.colors.shadow, 46)
        }
        CommonCard {
            anchors.fill: parent
            enabled: false
            Loader {
                width: feedback.width
                height: feedback.height
                active: feedback.visible
                sourceComponent: grid.tileDelegate
                onLoaded: item.gridItem = grid._items[grid._dragged]
            }
        }
    }
    // The dropped tile flying to its slot on the spring.
    Item {
        id: flying
        objectName: "flyingTile"
        visible: grid._animating && grid._drop !== null && grid._dragged >= 0
        x: grid._drop ? grid._drop.from.x + (grid._drop.to.x - grid._drop.from.x) * spring.value : 0
        y: grid._drop ? grid._drop.from.y + (grid._drop.to.y - grid._drop.from.y) * spring.value : 0
        width: grid._draggedSize.width
        height: grid._draggedSize.height
        z: 3
        Loader {
            anchors.fill: parent
            enabled: false
            active: flying.visible
            sourceComponent: grid.tileDelegate
            onLoaded: item.gridItem = grid._items[grid._dragged]
        }
    }
}
