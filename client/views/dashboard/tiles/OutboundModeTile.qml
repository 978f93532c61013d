// The two-row outbound-mode card: a radio row per offered mode (rule, global). It rebuilds
// only on the mode; a choice goes only to the controller's mode change. With the mode
// `direct` (set elsewhere) no row is selected.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Display
import Zup.Input
import Zup.Config

Item {
    id: tile
    property SettingsModel settings: SettingsModel {}
    readonly property var modeCell: settings.cell("mode")
    readonly property string mode: modeCell ? String(modeCell.value) : ""
    readonly property var offered: settings.options("mode")
    readonly property alias group: radios
    implicitWidth: 220
    implicitHeight: Theme.ap(2 * 96 - 16)

    CommonCard {
        id: card
        anchors.fill: parent
        type: "plain"
        info: ({label: Texts.get("outboundMode"), iconData: "call_split"})
        pressAction: function() {}
        Item {
            anchors.fill: parent
            RadioGroup {
                id: radios
                objectName: "modeRadios"
                y: 12
                width: parent.width
                height: Math.max(0, parent.height - 12 - 16)
                value: tile.mode
                onChanged: function(value) { if (value !== undefined) tile.settings.changeMode(value) }
                Repeater {
                    model: tile.offered
                    ListItem {
                        required property string modelData
                        objectName: "mode_" + modelData
                        width: radios.width
                        height: radios.height / Math.max(1, tile.offered.length)
                        title: Texts.get(modelData)
                        dense: true
                        horizontalTitleGap: 4
                        contentPadding: ({left: Theme.ap(12), right: Theme.ap(16), top: 0, bottom: 0})
                        delegate: RadioDelegate {
                            value: modelData
                            onTapped: tile.settings.changeMode(modelData)
                        }
                    }
                }
            }
        }
    }
}
