// One choice out of `options` as radio rows; a choice closes the dialog at once. A tap on
// the selected radio closes it with undefined, a tap on that row with the option. After
// the rows are laid out the current choice's row stands at the top of the body.
import QtQuick
import Zup.Theme
import Zup.Widgets

CommonDialog {
    id: dialog
    property var options: []
    property var value
    property var textBuilder: function(option) { return String(option) }
    readonly property alias group: radioGroup
    contentPadding: 16

    // The current choice's row, until it is scrolled to the top once the rows stand where
    // they are drawn (the group positions them in a polish pass) and the body has its height.
    property Item _scrollTarget: null
    property bool _positioned: false
    function _scrollToTarget() {
        var row = dialog._scrollTarget
        var box = dialog.bodyBox
        if (!row || !_positioned || !box || box.height <= 0) return
        dialog._scrollTarget = null
        var y = row.mapToItem(box.contentItem, 0, 0).y
        box.contentY = Math.max(0, Math.min(y, box.contentHeight - box.height))
    }
    Connections {
        target: dialog._scrollTarget ? dialog.bodyBox : null
        function onHeightChanged() { dialog._scrollToTarget() }
    }

    RadioGroup {
        id: radioGroup
        width: dialog.bodyWidth
        value: dialog.value
        onChanged: function(v) { dialog.close(v) }
        onPositioningComplete: { dialog._positioned = true; dialog._scrollToTarget() }
        Repeater {
            model: dialog.options.length
            ListItem {
                id: optionRow
                required property int index
                readonly property var option: dialog.options[index]
                width: radioGroup.width
                title: dialog.textBuilder(option)
                contentPadding: ({left: 12, right: 16, top: 0, bottom: 0})
                horizontalTitleGap: 8
                delegate: RadioDelegate {
                    value: optionRow.option
                    onTapped: dialog.close(optionRow.option)
                }
                Component.onCompleted: if (option === dialog.value) dialog._scrollTarget = optionRow
            }
        }
    }
}
