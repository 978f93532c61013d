// The expand arrow: half a turn over 200 ms (standard easing) when `expand` changes; made
// expanded, it starts turned.
import QtQuick
import Zup.Theme
import Zup.Widgets

Icon {
    id: arrow
    property bool expand: false
    property real turns: expand ? 0.5 : 0
    name: "expand_more"
    rotation: 360 * Curves.transform("fastOutSlowIn", turns / 0.5) * 0.5
    property bool _ready: false
    Component.onCompleted: { turns = turns; _ready = true }
    onExpandChanged: {
        if (!_ready) return
        run.stop()
        run.to = expand ? 0.5 : 0
        run.duration = Math.max(1, Math.abs(run.to - turns) / 0.5 * 200)
        run.start()
    }
    NumberAnimation { id: run; target: arrow; property: "turns" }
}
