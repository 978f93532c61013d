// The top bar's action buttons laid out by Ui.genActions: a gap between each two and a
// trailing gap.
import QtQuick

Row {
    id: row
    property var items: []
    property var space: 4
    height: 48

    Item { id: parking; visible: false }
    Component { id: gapComponent; Item { height: 1 } }
    property var _gaps: []
    property var _shown: []

    onItemsChanged: relayout()
    onSpaceChanged: relayout()
    Component.onCompleted: relayout()

    function relayout() {
        for (var g = 0; g < _gaps.length; ++g) _gaps[g].destroy()
        var gaps = []
        for (var s = 0; s < _shown.length; ++s) {
            if (_shown[s] && items.indexOf(_shown[s]) < 0) _shown[s].parent = parking
        }
        var sequence = Ui.genActions(items, space)
        for (var i = 0; i < sequence.length; ++i) {
            var entry = sequence[i]
            if (entry.gap !== undefined) {
                gaps.push(gapComponent.createObject(row, {width: entry.gap}))
            } else {
                entry.parent = null  // re-adding appends, so the children follow the sequence
                entry.parent = row
                entry.anchors.verticalCenter = row.verticalCenter
            }
        }
        _gaps = gaps
        _shown = items.slice()
    }
}
