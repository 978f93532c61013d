// The one-row outbound-mode card: the segmented bar over the offered modes, its thumb
// coloured by the mode. `direct` is passed as the selected value although it has no
// segment, so no thumb shows. A choice goes only to the controller's mode change.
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
    readonly property alias bar: tabBar
    implicitWidth: 220
    implicitHeight: Theme.ap(96 - 16)

    // The primary container blended 30 % towards black (towards white in the dark).
    function darken3PrimaryContainer() {
        var c = Theme.colors.primaryContainer
        var t = Theme.dark ? 1 : 0
        return Qt.rgba(c.r + (t - c.r) * 0.3, c.g + (t - c.g) * 0.3, c.b + (t - c.b) * 0.3, c.a)
    }
    readonly property color thumbColor: mode === "rule" ? Theme.colors.secondaryContainer
                                      : mode === "global" ? darken3PrimaryContainer()
                                      : Theme.colors.tertiaryContainer

    CommonCard {
        anchors.fill: parent
        type: "plain"
        // A card without an action is disabled, and the bar with it.
        pressAction: function() {}
        Item {
            anchors.fill: parent
            CommonTabBar {
                id: tabBar
                objectName: "modeBar"
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width
                entries: tile.offered.map(function(m) { return {value: m, text: Texts.get(m)} })
                groupValue: tile.mode
                thumbColor: tile.thumbColor
                padding: ({left: 8, top: 0, right: 8, bottom: 0})
                onValueChanged: function(value) { if (value !== undefined) tile.settings.changeMode(value) }
            }
        }
    }
}
