// A settings row with a switch bound to one setting. A gated row (the capture switches)
// reads the readiness of the first connection when it builds; before it is ready a change
// stores nothing and shows the hint for 4 s, and hovering the row shows the same hint.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Input
import Zup.Config

ListItem {
    id: row
    property var settings: null
    property string key
    property string iconName
    property bool gated: false
    // Shows the gate's tooltip without hovering (for screenshots).
    property bool forceTooltip: false
    readonly property var cell: settings ? settings.cell(key) : null
    readonly property var readyCell: gated && settings ? settings.cell("ready") : null
    readonly property bool ready: !gated || (readyCell !== null && readyCell.value === true)
    readonly property string tooltipText: gated && !ready && settings ? settings.preReadyHint : ""
    objectName: "setting_" + key
    leading: iconName.length > 0 ? iconComponent : null
    delegate: SwitchDelegate {
        value: row.cell !== null && row.cell.value === true
        onChanged: function(value) { row.store(value) }
    }

    function store(value) {
        if (!settings) return
        if (!gated) { settings.write(key, value); return }
        if (!settings.writeGated(key, value, ready)) {
            if (!ready) ConfigUi.showSnackBar(row, settings.preReadyHint, 4000)
        }
    }

    Component { id: iconComponent; Icon { name: row.iconName } }
    readonly property alias hintTip: hint
    HoverHandler { id: hover }
    ToolTip {
        id: hint
        parent: row
        x: Math.max(0, row.width - width - 16)
        y: -height + 8
        text: row.tooltipText
        visible: row.tooltipText.length > 0 && (hover.hovered || row.forceTooltip)
        delay: row.forceTooltip ? 0 : 500
    }
}
