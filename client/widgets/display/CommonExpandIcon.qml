// The expand arrow: half a turn over 200 ms (standard easing) when `expand` changes; made
// expanded, it starts turned. `key` names what the arrow shows: when a reused view gives it
// another key (another group), the arrow takes the new state at once instead of turning.
import QtQuick
import Zup.Theme
import Zup.Widgets

Icon {
    id: arrow
    property bool expand: false
    property var key: undefined
    property real turns: expand ? 0.5 : 0
    name: "expand_more"
    rotation: 360 * Curves.transform("fastOutSlowIn", turns / 0.5) * 0.5
    property bool _ready: false
    // The key the shown state belongs to; a key and its state may arrive in either order.
    property var _shownKey: undefined
    Component.onCompleted: { turns = turns; _shownKey = key; _ready = true }
    function _snap() {
        run.stop()
        turns = expand ? 0.5 : 0
    }
    onExpandChanged: {
        if (!_ready) return
        if (key !== _shownKey) { _snap(); return }
        run.stop()
        run.to = expand ? 0.5 : 0
        run.duration = Math.max(1, Math.abs(run.to - turns) / 0.5 * 200)
        run.start()
    }
    onKeyChanged: {
        if (!_ready) return
        _snap()
        Qt.callLater(arrow._settleKey)
    }
    function _settleKey() {
        _snap()
        _shownKey = key
    }
    NumberAnimation { id: run; target: arrow; property: "turns" }
}
