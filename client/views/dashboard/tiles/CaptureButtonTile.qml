// A one-row capture card: a switch that writes its setting at once (never held back, unlike
// the sheet's items), and a press elsewhere that opens a sheet with the detailed items.
// Only the switch follows the setting.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zup.Theme
import Zup.Widgets
import Zup.Display
import Zup.Input
import Zup.Config

Item {
    id: tile
    property SettingsModel settings: SettingsModel {}
    property string label
    property string iconName
    property string key
    property string sheetTitle: label
    // The sheet's rows: components of `itemSet`.
    property var sheetItems: []
    property bool shrinkSwitch: false
    readonly property NetworkItems itemSet: NetworkItems { settings: tile.settings }
    readonly property alias switchControl: toggle
    readonly property alias card: card
    implicitWidth: 220
    implicitHeight: Theme.ap(96 - 16)

    function openSheet() {
        var root = Sections.findRoot(tile)
        return root ? root.showSheet(sheetComponent, {}) : null
    }

    CommonCard {
        id: card
        anchors.fill: parent
        type: "plain"
        info: ({label: tile.label, iconData: tile.iconName})
        pressAction: tile.openSheet
        Item {
            anchors.fill: parent
            RowLayout {
                x: Theme.ap(16)
                y: 4
                width: parent.width - x - 8
                height: parent.height - 4 - 8
                spacing: 8
                TooltipText {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignVCenter
                    text: Texts.get("options")
                    font.family: tile.Theme.fonts.titleSmall.family
                    font.pixelSize: tile.Theme.fonts.titleSmall.pixelSize - 2
                    font.weight: tile.Theme.fonts.titleSmall.weight
                    color: tile.Theme.withAlpha(tile.Theme.colors.onSurface, 153)
                }
                CommonSwitch {
                    id: toggle
                    objectName: "tileSwitch"
                    readonly property var cell: tile.settings.cell(tile.key)
                    Layout.alignment: Qt.AlignVCenter
                    padding: 0
                    // The default tap target is the switch's own size grown by 8 on each side.
                    MouseArea {
                        visible: !tile.shrinkSwitch
                        anchors.fill: parent
                        anchors.margins: -8
                        onClicked: { toggle.toggle(); toggle.toggled() }
                    }
                    focusPolicy: Qt.StrongFocus
                    checked: cell !== null && cell.value === true
                    Accessible.name: tile.label
                    onToggled: {
                        var v = checked
                        checked = Qt.binding(function() { return toggle.cell !== null && toggle.cell.value === true })
                        tile.settings.write(tile.key, v)
                    }
                }
            }
        }
    }

    Component {
        id: sheetComponent
        AdaptiveSheetScaffold {
            id: scaffold
            title: tile.sheetTitle
            SettingsListView {
                objectName: "sheetList"
                width: scaffold.width
                height: contentHeight + bottomMargin
                interactive: false
                items: Sections.generateSection(tile.sheetItems)
            }
        }
    }
}
